/*
 * Checks the quantized text decoder against independent calculations: rotary tables against sines
 * and cosines, attention against a loop in double precision, and cached decoding against one
 * uncached pass. Weights are random but seeded, since the comparisons concern the arithmetic and
 * not meaningful output. Whole-model tests pass one cache per layer, and each call continues at
 * the offset the previous one left, so the order of calls matters. Exact equality is asked where
 * two paths should do the same arithmetic, and a small tolerance where the order or precision of
 * operations differs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <mlx/mlx.h>

#include "qwen_asr/QuantizedTextDecoder.h"
#include "tests/vortel/model_helpers.h"

namespace mx = mlx::core;
using namespace qwen_asr;
using namespace vortel_test;

namespace {

// Four query heads share two key/value heads, so grouping is exercised. The widths 64 and 128 are
// multiples of the group size 32, because quantization needs whole groups.
TextDecoderConfig tinyConfig() {
  TextDecoderConfig c;
  c.vocabSize = 64;
  c.hiddenSize = 64;
  c.numLayers = 2;
  c.numHeads = 4;
  c.numKVHeads = 2;
  c.headDim = 16;
  c.intermediateSize = 128;
  c.ropeTheta = 10000;
  c.groupSize = 32;
  c.bits = 4;
  return c;
}

// The hand reference runs in double precision to keep its own rounding well below the tolerance.
std::vector<double> asDouble(const mx::array& a) {
  std::vector<float> f = hostValues(a);
  return std::vector<double>(f.begin(), f.end());
}

// Every layer needs its own cache object, as each stores different keys and values.
QuantizedKVCacheList freshCaches(int layers, int capacity) {
  QuantizedKVCacheList caches;
  for (int i = 0; i < layers; ++i) caches.push_back(std::make_shared<QuantizedKVCache>(capacity));
  return caches;
}

// Positions from up to but not including to, for the single sequence in the batch.
std::vector<float> rows(const mx::array& h, int from, int to) {
  return hostValues(mx::slice(h, {0, from, 0}, {1, to, h.shape(2)}));
}

}  // namespace

TEST(QuantizedTextDecoder, RotaryTablesInClosedFormFromOneGrowingTable) {
  // The table is shared by the whole process, so other tests may already have grown it; the checks
  // hold for any starting length.
  auto& cache = QwenRoPECache::shared();
  auto check = [](const std::pair<mx::array, mx::array>& t, int seqLen, int offset) {
    // 64 columns are half the head size of 128, one angle for each rotated pair.
    ASSERT_EQ(t.first.shape(), (mx::Shape{1, 1, seqLen, 64}));
    std::vector<float> c = hostValues(t.first), s = hostValues(t.second);
    for (int p = 0; p < seqLen; ++p) {
      for (int j = 0; j < 64; ++j) {
        // Column j turns by position times 1000000^(-j/64). At offset 5 the first column has angle
        // 5, which the separate check against cos(5) repeats.
        const double a = (offset + p) * std::pow(1000000.0, -j / 64.0);
        // float32 angles: the error grows with the position.
        const double tol = 1e-6 * (offset + p + 1) + 1e-6;
        EXPECT_NEAR(c[p * 64 + j], std::cos(a), tol) << p << "," << j;
        EXPECT_NEAR(s[p * 64 + j], std::sin(a), tol) << p << "," << j;
      }
    }
  };
  check(cache.rotaryTables(128, 1000000, 1, 5), 1, 5);
  EXPECT_NEAR(hostValues(cache.rotaryTables(128, 1000000, 1, 5).first)[0], std::cos(5.0), 1e-6);
  // A longer request grows the table; earlier positions read the same.
  auto before = hostValues(cache.rotaryTables(128, 1000000, 3, 2).first);
  // Positions 300 to 999 go past what the small requests needed.
  check(cache.rotaryTables(128, 1000000, 700, 300), 700, 300);
  // Exact equality: growing must not disturb values already handed out for positions 2 to 4.
  EXPECT_EQ(hostValues(cache.rotaryTables(128, 1000000, 3, 2).first), before);
}

// The decoder rotates with the engine's fused rope; its outputs are those of
// the split-half rotation over the shared tables to the bit, for strided
// 16-bit and float32 heads, prefill lengths and far positions.
TEST(QuantizedTextDecoder, FusedRotationEqualsTheSplitHalfFormulaBitForBit) {
  for (mx::Dtype t : {mx::bfloat16, mx::float32}) {
    for (int L : {1, 7}) {
      for (int offset : {0, 300, 4999}) {
        // The transpose puts heads before positions without copying, which is what makes the input
        // strided.
        mx::array x = mx::transpose(mx::astype(randomArray({1, L, 16, 128}, 21 + L), t), {0, 2, 1, 3});
        auto [cos, sin] = QwenRoPECache::shared().rotaryTables(128, 1000000, L, offset);
        mx::array want = QuantizedTextAttention::applySplitHalfRoPE(x, cos, sin);
        // The false argument selects pairs (i, i + 64) instead of neighbours, matching the
        // split-half formula.
        mx::array got = mx::fast::rope(x, 128, false, 1000000.0f, 1.0f, offset);
        // hostValues returns float32 whatever the input, so a changed type would slip through the
        // value comparison.
        ASSERT_EQ(got.dtype(), t);
        EXPECT_EQ(hostValues(got), hostValues(want)) << "length " << L << " offset " << offset;
      }
    }
  }
}

TEST(QuantizedTextDecoder, AttentionMatchesHandReferenceWithGroupedHeads) {
  const TextDecoderConfig config = tinyConfig();
  QuantizedTextAttention attn(config);
  randomizeParameters(attn, 3);
  const int L = 5, H = 64, Nq = 4, Nkv = 2, D = 16;
  mx::array x = randomArray({1, L, H}, 9);
  // With no cache, positions start at 0, which is why the reference can use p itself as the
  // rotation position.
  mx::array got = attn(x, AttentionMask::causal(), nullptr);

  // The projections come from the module under test, so the reference recomputes norm, rotation,
  // grouping and softmax but not the quantized products.
  const std::vector<double> q = asDouble((*attn.qProj)(x)), k = asDouble((*attn.kProj)(x)),
                            v = asDouble((*attn.vProj)(x));
  const std::vector<double> qw = asDouble(attn.qNorm->weight), kw = asDouble(attn.kNorm->weight);
  // RMS norm per head, then rotation of pairs (i, i + D/2) by position p.
  auto prepare = [&](const std::vector<double>& a, const std::vector<double>& w, int heads) {
    std::vector<double> out(a.size());
    for (int p = 0; p < L; ++p) {
      for (int h = 0; h < heads; ++h) {
        // Values lie position first, then head: with 4 heads, position 1 and head 2 start at (1 *
        // 4 + 2) * 16 = 96.
        const double* row = &a[(p * heads + h) * D];
        double ms = 0;
        for (int i = 0; i < D; ++i) ms += row[i] * row[i];
        // The epsilon sits inside the root, so a row of zeros does not divide by zero.
        const double r = 1.0 / std::sqrt(ms / D + config.rmsNormEps);
        double* o = &out[(p * heads + h) * D];
        for (int i = 0; i < D / 2; ++i) {
          // For D = 16, pair 0 turns by p radians and pair 4 by p * 10000^(-0.5), or p / 100.
          const double theta = p * std::pow(10000.0, -2.0 * i / D);
          const double x1 = row[i] * r * w[i], x2 = row[i + D / 2] * r * w[i + D / 2];
          o[i] = x1 * std::cos(theta) - x2 * std::sin(theta);
          o[i + D / 2] = x2 * std::cos(theta) + x1 * std::sin(theta);
        }
      }
    }
    return out;
  };
  const std::vector<double> qr = prepare(q, qw, Nq), kr = prepare(k, kw, Nkv);
  std::vector<float> o(static_cast<size_t>(L) * Nq * D);
  for (int h = 0; h < Nq; ++h) {
    const int g = h / (Nq / Nkv);  // query heads 0, 1 read key/value head 0
    for (int i = 0; i < L; ++i) {
      // Position i scores only positions 0 to i; stopping there takes the place of a causal mask.
      std::vector<double> s(i + 1);
      double mx_ = -INFINITY, sum = 0;
      for (int j = 0; j <= i; ++j) {
        double dot = 0;
        for (int e = 0; e < D; ++e) dot += qr[(i * Nq + h) * D + e] * kr[(j * Nkv + g) * D + e];
        s[j] = dot / std::sqrt(static_cast<double>(D));
        mx_ = std::max(mx_, s[j]);
      }
      // Subtracting the maximum makes the largest exponent 0, so nothing overflows, and the factor
      // cancels in s[j] / sum. The scores are overwritten by their exponentials here.
      for (double& t : s) sum += (t = std::exp(t - mx_));
      for (int e = 0; e < D; ++e) {
        double acc = 0;
        // Values enter as projected, neither normalized nor rotated, and are read from the same
        // group g as the keys.
        for (int j = 0; j <= i; ++j) acc += s[j] / sum * v[(j * Nkv + g) * D + e];
        o[(i * Nq + h) * D + e] = static_cast<float>(acc);
      }
    }
  }
  // The heads of a position already lie side by side in o, so 4 * 16 values form one row of 64
  // without a transpose.
  mx::array want = (*attn.oProj)(mx::array(o.data(), {1, L, Nq * D}, mx::float32));
  EXPECT_LT(maxAbsDiff(hostValues(got), hostValues(want)), 1e-4);
}

TEST(QuantizedTextDecoder, CachedStepsMatchUncachedForward) {
  const TextDecoderConfig config = tinyConfig();
  QuantizedTextModel model(config);
  randomizeParameters(model, 5);
  const int P = 7;
  mx::array input = randomArray({1, P + 1, 64}, 21);
  // Serves as the reference for all the cached and masked runs below.
  mx::array full = model(std::nullopt, input, std::nullopt, nullptr);

  // Prefill of P, then one step: offsets P and P + 1, rows match.
  QuantizedKVCacheList caches = freshCaches(2, P + 1);
  mx::array prefill = model(std::nullopt, mx::slice(input, {0, 0, 0}, {1, P, 64}), std::nullopt, &caches);
  EXPECT_EQ(caches[0]->offset(), P);
  EXPECT_LT(maxAbsDiff(hostValues(prefill), rows(full, 0, P)), 1e-4);
  mx::array step = model(std::nullopt, mx::slice(input, {0, P, 0}, {1, P + 1, 64}), std::nullopt, &caches);
  // The second layer's cache is checked here and the first layer's above, so both must advance.
  EXPECT_EQ(caches[1]->offset(), P + 1);
  EXPECT_LT(maxAbsDiff(hostValues(step), rows(full, P, P + 1)), 1e-4);

  // A call of several positions on a filled cache sees the keys up to its own.
  QuantizedKVCacheList chunked = freshCaches(2, P + 1);
  (void)model(std::nullopt, mx::slice(input, {0, 0, 0}, {1, 3, 64}), std::nullopt, &chunked);
  // Five new positions meet three cached ones, so the mask must span 8 keys; a square 5 by 5 mask
  // would not fit.
  mx::array rest = model(std::nullopt, mx::slice(input, {0, 3, 0}, {1, P + 1, 64}), std::nullopt, &chunked);
  EXPECT_LT(maxAbsDiff(hostValues(rest), rows(full, 3, P + 1)), 1e-4);

  // The causal rule equals the explicit mask of -1e9 above the diagonal.
  std::vector<float> mask(static_cast<size_t>(P + 1) * (P + 1), 0.0f);
  for (int r = 0; r <= P; ++r)
    for (int c = r + 1; c <= P; ++c) mask[r * (P + 1) + c] = -1e9f;
  // The two leading dimensions of 1 let one mask serve every batch entry and head.
  mx::array masked = model(std::nullopt, input, mx::array(mask.data(), {1, 1, P + 1, P + 1}, mx::float32), nullptr);
  EXPECT_LT(maxAbsDiff(hostValues(masked), hostValues(full)), 1e-5);
}

TEST(QuantizedTextDecoder, InputsEmbedsWinOverIdsAndOneIsRequired) {
  QuantizedTextModel model(tinyConfig());
  randomizeParameters(model, 8);
  std::vector<int32_t> ids{1, 2, 3};
  mx::array idArray(ids.data(), {1, 3}, mx::int32);
  mx::array embeds = randomArray({1, 3, 64}, 4);
  // Passing ids along with embeddings must change nothing, not even a last bit.
  EXPECT_EQ(hostValues(model(idArray, embeds, std::nullopt, nullptr)),
            hostValues(model(std::nullopt, embeds, std::nullopt, nullptr)));
  EXPECT_EQ(hostValues(model(idArray, std::nullopt, std::nullopt, nullptr)),
            hostValues(model(std::nullopt, (*model.embedTokens)(idArray), std::nullopt, nullptr)));
  // A plain try block is used because the message is compared as well as the exception type.
  try {
    (void)model(std::nullopt, std::nullopt, std::nullopt, nullptr);
    FAIL() << "no input accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Either inputIds or inputsEmbeds must be provided");
  }
}

TEST(QuantizedKVCache, ResetReusesOrGrowsAndOverflowIsAnError) {
  QuantizedKVCache cache(4);
  mx::array k = randomArray({1, 2, 3, 8}, 1), v = randomArray({1, 2, 3, 8}, 2);
  auto [ks, vs] = cache.update(k, v);
  // The returned view covers only the 3 filled positions, while the stored array has the full
  // capacity of 4.
  EXPECT_EQ(ks.shape(), (mx::Shape{1, 2, 3, 8}));
  EXPECT_EQ(hostValues(vs), hostValues(v));
  EXPECT_EQ(cache.keysArray()->shape(), (mx::Shape{1, 2, 4, 8}));
  // Two more positions do not fit the fourth; nothing is truncated silently.
  EXPECT_THROW(cache.update(randomArray({1, 2, 2, 8}, 3), randomArray({1, 2, 2, 8}, 4)), KVCacheOverflow);
  // 3 + 2 exceeds 4, and the failed update must leave the offset where it was.
  EXPECT_EQ(cache.offset(), 3);

  const void* buffer = cache.keysArray()->data<float>();
  cache.reset(4);
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_EQ(cache.capacity(), 4);
  ASSERT_TRUE(cache.keysArray().has_value());
  // Resetting to a capacity that fits only rewinds the offset; the same memory is written again.
  EXPECT_EQ(cache.keysArray()->data<float>(), buffer);
  cache.reset(6);
  EXPECT_EQ(cache.capacity(), 6);
  // A larger capacity discards the arrays, and the next update allocates them at length 6.
  EXPECT_FALSE(cache.keysArray().has_value());
  (void)cache.update(k, v);
  EXPECT_EQ(cache.keysArray()->shape(), (mx::Shape{1, 2, 6, 8}));
}
