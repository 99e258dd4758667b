/*
 * Checks the mx::fast normalisation, rotary position and attention operations numerically and for
 * the arguments they must refuse. The table-driven tests fill plain vectors with seeded random
 * values, hand them to the operation as arrays, and recompute the result from those same vectors
 * in double. Results come back through to_floats, which flattens them to row-major order so that
 * they line up with the reference index by index. The attention tests share SdpaCase and
 * reference_sdpa, while the cache view test compares the operation with itself on float32 copies.
 * The last test also switches the engine's CPU target and has to restore it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../../engine/src/cpu.h"
#include "engine/test_util.h"
#include "mlx/mlx.h"

namespace mx = mlx::core;
using namespace ostrel::test_util;

namespace {

// Converts to float32 first, so one reader serves the 16-bit results too. The flattened array may
// still have a stride other than one, hence the multiplication by strides()[0] instead of a plain
// copy. An empty array skips the loop and gives an empty vector.
std::vector<float> to_floats(const mx::array& a) {
  mx::array c = mx::astype(a, mx::float32);
  c = mx::reshape(c, {static_cast<int>(c.size())});  // row-major order
  std::vector<float> out(c.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = c.data<float>()[i * c.strides()[0]];
  return out;
}

}  // namespace

TEST(FastNorm, RmsAndLayerNormMatchReference) {
  // One row per combination to try. The bias flag belongs with layer only: rms_norm takes no bias,
  // yet the reference below would add one, so an rms row with bias set would fail.
  struct Case {
    const char* name;
    mx::Shape shape;
    bool weight, bias, layer, bf16;
  };
  const Case cases[] = {
      {"rms plain", {3, 7}, false, false, false, false},
      {"rms weight", {2, 3, 64}, true, false, false, false},
      {"rms bf16", {4, 33}, true, false, false, true},
      {"layer plain", {5, 16}, false, false, true, false},
      {"layer weight", {2, 9}, true, false, true, false},
      {"layer weight bias", {3, 2, 100}, true, true, true, false},
      {"layer bias only", {3, 8}, false, true, true, false},
      {"layer bf16", {2, 48}, true, true, true, true},
  };
  // Goes inside the square root, added to the mean square, in the operation and in the reference
  // alike.
  const float eps = 1e-5f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t size = 1;
    for (int d : c.shape) size *= d;
    const int dim = c.shape.back();
    auto x = random_values(size, 1, -2.f, 3.f);  // offset mean exercises the centring
    auto w = random_values(dim, 2);
    auto b = random_values(dim, 3);
    mx::Dtype dt = c.bf16 ? mx::bfloat16 : mx::float32;
    // Rounds the host copies to bfloat16 as well. The reference reads these vectors, so it starts
    // from exactly the values the operation sees, and the tolerance need not cover input rounding.
    if (c.bf16) {
      for (auto* v : {&x, &w, &b})
        for (auto& e : *v) e = static_cast<float>(mx::bfloat16_t(e));
    }
    mx::array xa(x.data(), c.shape, dt);
    // Left empty when the case has no weight or bias, which tests the operation's own path for a
    // missing argument and not a multiplication by ones.
    std::optional<mx::array> wa, ba;
    if (c.weight) wa = mx::array(w.data(), {dim}, dt);
    if (c.bias) ba = mx::array(b.data(), {dim}, dt);
    mx::array y = c.layer ? mx::fast::layer_norm(xa, wa, ba, eps) : mx::fast::rms_norm(xa, wa, eps);
    EXPECT_EQ(y.dtype(), dt);
    EXPECT_EQ(y.shape(), c.shape);
    auto got = to_floats(y);
    // Each run along the last axis is normalised on its own. Shape {2, 3, 64} has 384 values and
    // so 384 / 64 = 6 rows.
    for (size_t r = 0; r < size / dim; ++r) {
      const float* row = x.data() + r * dim;
      // The mean is computed for both kinds but subtracted only for layer norm. For rms norm sq is
      // the plain sum of squares.
      double mean = 0, sq = 0;
      for (int i = 0; i < dim; ++i) mean += row[i];
      mean /= dim;
      for (int i = 0; i < dim; ++i) {
        double v = c.layer ? row[i] - mean : row[i];
        sq += v * v;
      }
      double inv = 1.0 / std::sqrt(sq / dim + eps);
      for (int i = 0; i < dim; ++i) {
        // The order matters: centre, scale by the inverse deviation, multiply by the weight, then
        // add the bias. A missing weight counts as 1 and a missing bias as 0.
        double ref = ((c.layer ? row[i] - mean : row[i]) * inv) * (c.weight ? w[i] : 1.0) + (c.bias ? b[i] : 0.0);
        // Relative plus absolute, so references near zero still get some room. For a reference of
        // 2 this allows 3e-5 in float32 and 0.03 in bfloat16.
        double tol = c.bf16 ? 1e-2 * std::abs(ref) + 1e-2 : 1e-5 * std::abs(ref) + 1e-5;
        ASSERT_NEAR(got[r * dim + i], ref, tol) << "row " << r << " col " << i;
      }
    }
  }
}

// The features number 8, so these calls must throw: a weight of 7, a weight with two dimensions, a
// scalar input, a bias of 9 beside a valid weight, and integer input.
TEST(FastNorm, RejectsBadArguments) {
  mx::array x = mx::zeros({2, 8});
  expect_throw_op([&] { mx::fast::rms_norm(x, mx::zeros({7}), 1e-5f); }, "rms_norm");
  expect_throw_op([&] { mx::fast::rms_norm(x, mx::zeros({1, 8}), 1e-5f); }, "rms_norm");
  expect_throw_op([&] { mx::fast::rms_norm(mx::array(1.f), std::nullopt, 1e-5f); }, "rms_norm");
  expect_throw_op([&] { mx::fast::layer_norm(x, mx::zeros({8}), mx::zeros({9}), 1e-5f); }, "layer_norm");
  expect_throw_op([&] { mx::fast::layer_norm(mx::zeros({2, 8}, mx::int32), std::nullopt, std::nullopt, 1e-5f); },
                  "layer_norm");
}

// Rotary positions against a double-precision rotation: every layout the
// engine takes (halves or consecutive pairs, part of the features, strided
// input, 16-bit, per-batch offsets, explicit frequencies, positions past the
// shared table's reach).
TEST(FastRope, MatchesDoubleReference) {
  // The input is [b, h, l, d], and only the first dims of the d features are rotated. dims has to
  // be even, since features turn in pairs.
  struct Case {
    const char* name;
    int b, h, l, d, dims;
    bool traditional;
    float scale;
    std::vector<int> offsets;  // one, or one per batch entry (given as an array)
    bool freqs, transposed, bf16;
  };
  const Case cases[] = {
      {"halves, whole head", 1, 4, 5, 32, 32, false, 1.f, {0}, false, false, false},
      {"one position at an offset", 1, 16, 1, 128, 128, false, 1.f, {201}, false, false, false},
      {"consecutive pairs, part", 2, 2, 3, 16, 8, true, 1.f, {7}, false, false, false},
      {"halves, part, scaled", 2, 3, 4, 24, 16, false, 0.5f, {3}, false, false, false},
      {"per-batch offsets", 3, 2, 4, 8, 8, false, 1.f, {0, 5, 40}, false, false, false},
      {"frequencies given", 1, 2, 6, 16, 16, true, 1.f, {2}, true, false, false},
      {"strided [B, L, H, D] view", 2, 4, 5, 16, 16, false, 1.f, {9}, false, true, false},
      {"bfloat16", 1, 3, 7, 64, 64, false, 1.f, {30}, false, false, true},
      {"negative offset", 1, 2, 4, 8, 8, false, 1.f, {-3}, false, false, false},
      {"past the shared table", 1, 1, 2, 2048, 2048, false, 1.f, {5000}, false, false, false},
  };
  const float base = 10000.f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast comes first so that the whole product is computed in size_t.
    const size_t n = static_cast<size_t>(c.b) * c.h * c.l * c.d;
    auto x = random_values(n, 11);
    if (c.bf16)
      for (auto& e : x) e = static_cast<float>(mx::bfloat16_t(e));
    const mx::Dtype dt = c.bf16 ? mx::bfloat16 : mx::float32;
    mx::array xa(x.data(), {c.b, c.h, c.l, c.d}, dt);
    if (c.transposed) {
      // Stores the same values in [B, L, H, D] order and swaps the middle axes back, so the
      // operation gets a strided view whose logical content equals x. With H = 4, L = 5, D = 16,
      // head 1 at position 2 moves from x[112] to blhd[144]. The reference can go on indexing x as
      // [B, H, L, D].
      std::vector<float> blhd(n);
      for (int b = 0; b < c.b; ++b)
        for (int h = 0; h < c.h; ++h)
          for (int l = 0; l < c.l; ++l)
            for (int e = 0; e < c.d; ++e)
              blhd[((static_cast<size_t>(b) * c.l + l) * c.h + h) * c.d + e] =
                  x[((static_cast<size_t>(b) * c.h + h) * c.l + l) * c.d + e];
      xa = mx::transpose(mx::array(blhd.data(), {c.b, c.l, c.h, c.d}, dt), {0, 2, 1, 3});
    }
    const int half = c.dims / 2;
    std::vector<float> f(half);
    // Gives 1.5, 2.5, 5.5, 10.5 and so on. They act as divisors of the position: the reference
    // takes 1 / f[i] as the angle per step, so larger entries turn more slowly.
    for (int i = 0; i < half; ++i) f[i] = 1.5f + static_cast<float>(i * i);
    std::optional<mx::array> fa;
    std::optional<float> ba = base;
    // Base and frequencies exclude each other, so base must be cleared here. Passing both is one
    // of the rejected calls in the next test.
    if (c.freqs) {
      fa = mx::array(f.data(), {half});
      ba = std::nullopt;
    }
    // A single offset uses the integer overload. Several go in as an int32 array that must hold
    // one entry per batch.
    mx::array y = c.offsets.size() == 1
                      ? mx::fast::rope(xa, c.dims, c.traditional, ba, c.scale, c.offsets[0], fa)
                      : mx::fast::rope(xa, c.dims, c.traditional, ba, c.scale,
                                       mx::array(c.offsets.data(), {static_cast<int>(c.offsets.size())}, mx::int32),
                                       fa);
    EXPECT_EQ(y.dtype(), dt);
    ASSERT_EQ(y.shape(), mx::Shape({c.b, c.h, c.l, c.d}));
    auto got = to_floats(y);
    for (int b = 0; b < c.b; ++b)
      for (int h = 0; h < c.h; ++h)
        for (int l = 0; l < c.l; ++l) {
          const size_t row = ((static_cast<size_t>(b) * c.h + h) * c.l + l) * c.d;
          // The position counts from the batch's own offset. In the per-batch case, batch 2 at l =
          // 3 is at 40 + 3 = 43. The offset -3 runs through positions -3 to 0.
          const double pos = static_cast<double>(c.offsets[c.offsets.size() == 1 ? 0 : b]) + l;
          // Starts as a copy of the input row, so features from dims onwards are expected to come
          // back unchanged.
          std::vector<double> want(x.begin() + row, x.begin() + row + c.d);
          for (int i = 0; i < half; ++i) {
            // For dims = 8 and i = 1 this is 10000^(-0.25) = 0.1, which at position 43 and scale 1
            // gives an angle of 4.3 radians.
            const double theta = c.freqs ? 1.0 / f[i] : std::pow(static_cast<double>(base), -2.0 * i / c.dims);
            const double angle = pos * c.scale * theta;
            // Picks the two features that turn together. With dims = 8 and i = 1 these are 2 and 3
            // for consecutive pairs, but 1 and 5 for halves.
            const int ia = c.traditional ? 2 * i : i, ib = c.traditional ? 2 * i + 1 : i + half;
            // Both inputs are read from x and not from want, so writing the first of the pair
            // cannot disturb the second.
            const double a = x[row + ia], bb = x[row + ib];
            want[ia] = a * std::cos(angle) - bb * std::sin(angle);
            want[ib] = a * std::sin(angle) + bb * std::cos(angle);
          }
          // A float32 angle is off by up to its size times the rounding.
          const double tol = c.bf16 ? 1e-2 : 2e-6 + 5e-7 * std::abs(pos);
          // The tolerance grows with the position: about 2e-6 at position 0, but about 2.5e-3 at
          // position 5001, before the factor for the size of the value.
          for (int e = 0; e < c.d; ++e) {
            ASSERT_NEAR(got[row + e], want[e], tol * (1 + std::abs(want[e])))
                << "batch " << b << " head " << h << " position " << l << " feature " << e;
          }
        }
  }
}

// In order: too few dimensions, odd dims, dims above the 8 features, neither base nor frequencies,
// both of them, 3 frequencies where dims / 2 = 4 are needed, integer input, a fractional offset
// type, and two offsets for one batch.
TEST(FastRope, RejectsBadArguments) {
  mx::array x = mx::zeros({1, 2, 3, 8});
  expect_throw_op([&] { mx::fast::rope(mx::zeros({3, 8}), 8, false, 1e4f, 1.f, 0); }, "rope");
  expect_throw_op([&] { mx::fast::rope(x, 7, false, 1e4f, 1.f, 0); }, "rope");
  expect_throw_op([&] { mx::fast::rope(x, 10, false, 1e4f, 1.f, 0); }, "rope");
  expect_throw_op([&] { mx::fast::rope(x, 8, false, std::nullopt, 1.f, 0); }, "rope");
  expect_throw_op([&] { mx::fast::rope(x, 8, false, 1e4f, 1.f, 0, mx::ones({4})); }, "rope");
  expect_throw_op([&] { mx::fast::rope(x, 8, false, std::nullopt, 1.f, 0, mx::ones({3})); }, "rope");
  expect_throw_op([&] { mx::fast::rope(mx::zeros({1, 2, 3, 8}, mx::int32), 8, false, 1e4f, 1.f, 0); }, "rope");
  expect_throw_op([&] { mx::fast::rope(x, 8, false, 1e4f, 1.f, mx::array(0.5f)); }, "rope");
  expect_throw_op([&] { mx::fast::rope(x, 8, false, 1e4f, 1.f, mx::array({1, 2}, mx::int32)); }, "rope");
}

namespace {

// One attention problem: queries are [b, hq, lq, d], keys [b, hkv, lk, d] and values [b, hkv, lk,
// dv]. hq must be a multiple of hkv, because each key/value head serves hq / hkv query heads. Only
// the values' feature size may differ, and it sets that of the output.
struct SdpaCase {
  const char* name;
  int b, hq, hkv, lq, lk, d, dv;
  std::string mode;       // "", "array", "causal"
  mx::Shape mask_shape;   // for "array"
  bool bool_mask;
  bool transposed_q;      // q given as a [B, L, H, D] view
  bool bf16;
};

// Direct attention in double. Masked-out (bool false, causal) scores take the
// lowest float, like the engine and MLX.
std::vector<double> reference_sdpa(const SdpaCase& c, const std::vector<float>& q, const std::vector<float>& k,
                                   const std::vector<float>& v, const std::vector<float>& mask, float scale) {
  std::vector<double> out(static_cast<size_t>(c.b) * c.hq * c.lq * c.dv);
  // With hq = 4 and hkv = 2 the group is 2, so query heads 0 and 1 read key head 0, and heads 2
  // and 3 read key head 1.
  const int group = c.hq / c.hkv;
  // Aligns the queries with the last keys, as when earlier keys come from a cache. For lq = 3 and
  // lk = 8 the offset is 5: query 0 sees keys 0 to 5 and query 2 sees all eight. With more queries
  // than keys it stays 0.
  const int q_off = std::max(0, c.lk - c.lq);
  // Aligns the mask shape to the right and fills with ones, so {6, 9} becomes {1, 1, 6, 9}. The
  // lambda then reads index 0 on each axis of size 1, which is the usual broadcasting.
  mx::Shape ms(4, 1);
  for (size_t i = 0; i < c.mask_shape.size(); ++i) ms[4 - c.mask_shape.size() + i] = c.mask_shape[i];
  auto mask_at = [&](int b, int h, int i, int j) {
    int idx[4] = {ms[0] == 1 ? 0 : b, ms[1] == 1 ? 0 : h, ms[2] == 1 ? 0 : i, ms[3] == 1 ? 0 : j};
    return mask[((static_cast<size_t>(idx[0]) * ms[1] + idx[1]) * ms[2] + idx[2]) * ms[3] + idx[3]];
  };
  // Finite on purpose: a row with every key blocked then has equal scores and even weights, where
  // negative infinity would give NaN.
  const double lowest = std::numeric_limits<float>::lowest();
  std::vector<double> s(c.lk);
  for (int b = 0; b < c.b; ++b)
    for (int h = 0; h < c.hq; ++h)
      for (int i = 0; i < c.lq; ++i) {
        int kh = h / group;
        double mx_s = -INFINITY;
        for (int j = 0; j < c.lk; ++j) {
          double acc = 0;
          for (int e = 0; e < c.d; ++e)
            acc += static_cast<double>(q[((static_cast<size_t>(b) * c.hq + h) * c.lq + i) * c.d + e]) *
                   k[((static_cast<size_t>(b) * c.hkv + kh) * c.lk + j) * c.d + e];
          acc *= scale;
          if (c.mode == "array") {
            float m = mask_at(b, h, i, j);
            // A bool mask replaces the score, whereas an additive mask shifts the score after
            // scaling.
            acc = c.bool_mask ? (m != 0 ? acc : lowest) : acc + m;
          } else if (c.mode == "causal" && j > i + q_off) {
            acc = lowest;
          }
          s[j] = acc;
          mx_s = std::max(mx_s, acc);
        }
        double sum = 0;
        // Subtracting the row maximum first makes the largest exponential exactly 1, so large
        // scores cannot overflow. s now holds weights that are not yet normalised; the division by
        // sum happens once per output value below.
        for (int j = 0; j < c.lk; ++j) sum += (s[j] = std::exp(s[j] - mx_s));
        for (int e = 0; e < c.dv; ++e) {
          double acc = 0;
          for (int j = 0; j < c.lk; ++j)
            acc += s[j] * v[((static_cast<size_t>(b) * c.hkv + kh) * c.lk + j) * c.dv + e];
          out[((static_cast<size_t>(b) * c.hq + h) * c.lq + i) * c.dv + e] = acc / sum;
        }
      }
  return out;
}

}  // namespace

TEST(FastAttention, MatchesDirectReference) {
  const SdpaCase cases[] = {
      // name                       b  hq hkv lq   lk   d   dv  mode      mask shape     bool  tq     bf16
      {"plain, value dim differs",  2, 4, 2,  5,   7,   8,  6,  "",       {},            false, false, false},
      {"additive mask over heads",  2, 4, 4,  6,   9,   16, 16, "array",  {6, 9},        false, false, false},
      {"additive per batch",        2, 2, 1,  3,   5,   8,  8,  "array",  {2, 1, 3, 5},  false, false, false},
      {"bool keep mask",            1, 4, 2,  4,   6,   8,  8,  "array",  {1, 4, 4, 6},  true,  false, false},
      {"causal, fewer queries",     1, 6, 2,  3,   8,   16, 16, "causal", {},            false, false, false},
      {"causal, more queries",      1, 2, 2,  7,   4,   8,  8,  "causal", {},            false, false, false},
      {"transposed queries",        2, 4, 2,  9,   9,   32, 32, "",       {},            false, true,  false},
      {"bf16",                      1, 2, 1,  5,   11,  16, 16, "",       {},            false, false, true},
      {"long, blocked",             1, 4, 2,  600, 600, 32, 32, "",       {},            false, false, false},
      {"long causal, blocked",      1, 3, 3,  600, 600, 16, 16, "causal", {},            false, true,  false},
      {"sharp softmax",             1, 2, 2,  8,   40,  64, 8,  "",       {},            false, false, false},
      // Few queries against 16-bit keys and values read in place.
      {"bf16 one query, causal",    1, 4, 2,  1,   37,  16, 16, "causal", {},            false, false, true},
      {"bf16 few, bool mask",       2, 4, 2,  3,   20,  8,  8,  "array",  {2, 1, 3, 20}, true,  false, true},
      {"bf16 few, additive",        1, 2, 1,  2,   15,  16, 8,  "array",  {2, 15},       false, true,  true},
  };
  // Each row goes through the same steps: build the inputs, optionally a mask and a strided query
  // view, run the operation, then compare with reference_sdpa.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mx::Dtype dt = c.bf16 ? mx::bfloat16 : mx::float32;
    // Takes the vector by value and returns it rounded to bfloat16 when the case asks for it, so
    // the reference works on the values the operation is given.
    auto round = [&](std::vector<float> x) {
      if (c.bf16)
        for (auto& e : x) e = static_cast<float>(mx::bfloat16_t(e));
      return x;
    };
    auto q = round(random_values(static_cast<size_t>(c.b) * c.hq * c.lq * c.d, 1));
    auto k = round(random_values(static_cast<size_t>(c.b) * c.hkv * c.lk * c.d, 2));
    auto v = round(random_values(static_cast<size_t>(c.b) * c.hkv * c.lk * c.dv, 3));
    std::vector<float> mask;
    std::optional<mx::array> mask_arr;
    if (c.mode == "array") {
      size_t msize = 1;
      for (int e : c.mask_shape) msize *= e;
      mask = random_values(msize, 4, -3.f, 1.f);
      if (c.bool_mask) {
        // Turns the random values into 1 for keep and 0 for block. The reference tests this float
        // vector for nonzero, while the operation gets it as a bool array.
        for (auto& e : mask) e = e > -1.f ? 1.f : 0.f;
        // Keep at least one key per row.
        for (size_t r = 0; r < msize / c.mask_shape.back(); ++r) mask[r * c.mask_shape.back()] = 1.f;
        mask_arr = mx::array(mask.data(), c.mask_shape, mx::bool_);
      } else {
        // Index 1 is query 0, key 1 of the first mask block. The other keys of that row stay
        // finite, so the row maximum is finite and this key's weight becomes exp(-inf) = 0.
        mask[1] = -INFINITY;  // a blocked position among finite ones
        mask_arr = mx::array(mask.data(), c.mask_shape);
      }
    }
    mx::array qa = mx::array(q.data(), {c.b, c.hq, c.lq, c.d}, dt);
    if (c.transposed_q) {
      std::vector<float> blhd(q.size());
      for (int b = 0; b < c.b; ++b)
        for (int h = 0; h < c.hq; ++h)
          for (int l = 0; l < c.lq; ++l)
            for (int e = 0; e < c.d; ++e)
              blhd[((static_cast<size_t>(b) * c.lq + l) * c.hq + h) * c.d + e] =
                  q[((static_cast<size_t>(b) * c.hq + h) * c.lq + l) * c.d + e];
      qa = mx::transpose(mx::array(blhd.data(), {c.b, c.lq, c.hq, c.d}, dt), {0, 2, 1, 3});
    }
    mx::array ka(k.data(), {c.b, c.hkv, c.lk, c.d}, dt);
    mx::array va(v.data(), {c.b, c.hkv, c.lk, c.dv}, dt);
    // The sharp case spreads the scores over tens of units, through many
    // binades of exp.
    const float scale = std::string(c.name) == "sharp softmax" ? 3.f : 1.f / std::sqrt(static_cast<float>(c.d));
    mx::array y = mx::fast::scaled_dot_product_attention(qa, ka, va, scale, c.mode, mask_arr);
    EXPECT_EQ(y.dtype(), dt);
    ASSERT_EQ(y.shape(), mx::Shape({c.b, c.hq, c.lq, c.dv}));
    auto ref = reference_sdpa(c, q, k, v, mask, scale);
    auto got = to_floats(y);
    double tol = c.bf16 ? 1e-2 : 2e-5;
    for (size_t i = 0; i < ref.size(); ++i) {
      ASSERT_NEAR(got[i], ref[i], tol * (1 + std::abs(ref[i]))) << "at " << i;
    }
  }
}

TEST(FastAttention, FullyMaskedRows) {
  // A bool mask that blocks a whole row averages V (the lowest float
  // everywhere); an additive -inf row gives NaN like a plain softmax.
  std::vector<float> v = {1.f, 2.f, 3.f, 5.f};
  // Zero queries and keys make every score 0, so the mask alone decides the weights.
  mx::array q = mx::zeros({1, 1, 1, 1});
  mx::array k = mx::zeros({1, 1, 4, 1});
  mx::array va(v.data(), {1, 1, 4, 1});
  float keep[4] = {0.f, 0.f, 0.f, 0.f};
  mx::array y = mx::fast::scaled_dot_product_attention(q, k, va, 1.f, "array", mx::array(keep, {1, 4}, mx::bool_));
  // Four equal weights give (1 + 2 + 3 + 5) / 4 = 2.75.
  EXPECT_NEAR(y.data<float>()[0], 2.75f, 1e-6f);
  mx::array ninf = mx::full({4}, -INFINITY);
  mx::array z = mx::fast::scaled_dot_product_attention(q, k, va, 1.f, "array", ninf);
  EXPECT_TRUE(std::isnan(z.data<float>()[0]));
}

// q4 has 4 heads over 2, which is valid, so each later call fails for its own reason: three
// dimensions, key features of 7, value length 6 against 5 keys, an unknown mode, "array" without a
// mask, a mask that cannot broadcast to 4 by 5, and a mask with five dimensions.
TEST(FastAttention, RejectsBadArguments) {
  mx::array q = mx::zeros({1, 3, 4, 8});
  mx::array k = mx::zeros({1, 2, 5, 8});
  mx::array q4 = mx::zeros({1, 4, 4, 8});
  const char* op = "scaled_dot_product_attention";
  expect_throw_op([&] { mx::fast::scaled_dot_product_attention(q, k, k, 1.f); }, op);  // 3 heads over 2
  expect_throw_op([&] { mx::fast::scaled_dot_product_attention(mx::zeros({4, 4, 8}), k, k, 1.f); }, op);
  expect_throw_op([&] { mx::fast::scaled_dot_product_attention(q4, mx::zeros({1, 2, 5, 7}), k, 1.f); }, op);
  expect_throw_op([&] { mx::fast::scaled_dot_product_attention(q4, k, mx::zeros({1, 2, 6, 8}), 1.f); }, op);
  expect_throw_op([&] { mx::fast::scaled_dot_product_attention(q4, k, k, 1.f, "sliding"); }, op);
  expect_throw_op([&] { mx::fast::scaled_dot_product_attention(q4, k, k, 1.f, "array"); }, op);
  expect_throw_op([&] { mx::fast::scaled_dot_product_attention(q4, k, k, 1.f, "array", mx::zeros({3, 5})); }, op);
  expect_throw_op([&] { mx::fast::scaled_dot_product_attention(q4, k, k, 1.f, "array", mx::zeros({1, 1, 1, 4, 5})); },
                  op);
}

// Keys and values as the first positions of a larger 16-bit cache (strided
// views): one decoding query reads them in place and agrees with the same
// attention on float32 copies.
TEST(FastAttention, OneQueryOverACacheViewEqualsTheFloat32Computation) {
  // Head size 128 takes the vector passes (45 keys: five blocks of eight and
  // a tail), 32 the scalar loops.
  for (int d : {32, 128}) {
    for (mx::Dtype t : {mx::bfloat16, mx::float16}) {
      auto cache_k = mx::astype(mx::array(random_values(2 * 4 * 64 * d, 7).data(), {2, 4, 64, d}), t);
      auto cache_v = mx::astype(mx::array(random_values(2 * 4 * 64 * d, 8).data(), {2, 4, 64, d}), t);
      // Takes 45 of the 64 cached positions. The next head therefore starts 64 rows on, not 45,
      // and a kernel that assumed packed heads would read the wrong keys.
      auto k = mx::slice(cache_k, {0, 0, 0, 0}, {2, 4, 45, d});
      auto v = mx::slice(cache_v, {0, 0, 0, 0}, {2, 4, 45, d});
      // Eight query heads over four key heads, so two queries share each head of the cache.
      auto q = mx::astype(mx::array(random_values(2 * 8 * 1 * d, 9).data(), {2, 8, 1, d}), t);
      auto y = mx::fast::scaled_dot_product_attention(q, k, v, 0.2f);
      auto want = mx::fast::scaled_dot_product_attention(mx::astype(q, mx::float32), mx::astype(k, mx::float32),
                                                         mx::astype(v, mx::float32), 0.2f);
      EXPECT_EQ(y.dtype(), t);
      auto got = to_floats(y), ref = to_floats(want);
      for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_NEAR(got[i], ref[i], 1e-2 * (1 + std::abs(ref[i]))) << "head size " << d << " at " << i;
      }
    }
  }
}

// The few-query passes of every kernel target the CPU has (float32 queries
// over 16-bit keys and values read in place): each against the
// double-precision reference, and all targets equal to the bit, as decoding
// relies on. Head sizes take one or several column blocks; query rows per
// key/value head are one, an odd number and several; key counts leave tails.
TEST(FastAttention, FewQueriesOnEveryKernelTargetMatchTheReferenceAndEachOther) {
  namespace eng = ostrel::engine;
  struct Case {
    int hq, hkv, lq, lk, d, dv;
    mx::Dtype t;
    const char* mode;
  };
  const Case cases[] = {
      {16, 8, 1, 45, 128, 128, mx::bfloat16, ""},
      {6, 2, 1, 37, 64, 64, mx::float16, ""},
      {4, 4, 1, 8, 16, 64, mx::bfloat16, ""},
      {8, 2, 2, 29, 32, 192, mx::bfloat16, "causal"},
      {2, 1, 3, 3, 48, 128, mx::float16, "causal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hq) + " heads over " + std::to_string(c.hkv) + ", " + std::to_string(c.lk) +
                 " keys, head " + std::to_string(c.d));
    auto q = random_values(static_cast<size_t>(c.hq) * c.lq * c.d, 31);
    // Returns the 16-bit array along with its values read back as floats. The reference needs the
    // stored, already rounded numbers; the queries stay float32 and need no such step.
    auto stored = [&](size_t n, uint32_t seed) {
      mx::array a = mx::astype(mx::array(random_values(n, seed).data(), {static_cast<int>(n)}), c.t);
      return std::make_pair(a, to_floats(a));
    };
    auto [ka, k] = stored(static_cast<size_t>(c.hkv) * c.lk * c.d, 32);
    auto [va, v] = stored(static_cast<size_t>(c.hkv) * c.lk * c.dv, 33);
    const float scale = 1.f / std::sqrt(static_cast<float>(c.d));
    const SdpaCase sc{"", 1, c.hq, c.hkv, c.lq, c.lk, c.d, c.dv, c.mode, {}, false, false, false};
    const auto ref = reference_sdpa(sc, q, k, v, {}, scale);
    std::vector<float> first;
    for (eng::CpuTarget target : {eng::CpuTarget::avx2, eng::CpuTarget::avx512}) {
      // A target the CPU lacks is skipped. With only one supported, the comparison between targets
      // has nothing to compare, but the check against the reference still runs.
      if (!eng::cpu_supports(target)) continue;
      eng::limit_cpu_target(target);
      mx::array y = mx::fast::scaled_dot_product_attention(
          mx::array(q.data(), {1, c.hq, c.lq, c.d}), mx::reshape(ka, {1, c.hkv, c.lk, c.d}),
          mx::reshape(va, {1, c.hkv, c.lk, c.dv}), scale, c.mode);
      // Lifts the limit before any assertion, since a failing ASSERT_NEAR leaves the test at once
      // and would carry the lower target into later tests.
      eng::limit_cpu_target(eng::CpuTarget::avx512);
      const auto got = to_floats(y);
      for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_NEAR(got[i], ref[i], 2e-5 * (1 + std::abs(ref[i]))) << eng::cpu_target_name(target) << " at " << i;
      }
      if (first.empty()) {
        first = got;
      } else {
        // Exact equality, unlike the tolerance above: two targets that are both close to the
        // reference but round differently still fail.
        EXPECT_EQ(got, first) << eng::cpu_target_name(target) << " differs from the first target";
      }
    }
  }
}
