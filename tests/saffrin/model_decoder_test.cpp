// The transformer decoder: cached decoding step by step against one
// uncached pass, the masks, the cross-attention cache, the position table
// and the position bound.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include <mlx/mlx.h>

#include "saffrin/CohereASRModel.h"
#include "saffrin/CohereTransformerDecoder.h"
#include "saffrin_model_test_util.h"

namespace mx = mlx::core;
using namespace saffrin;
using saffrin::test::maxAbsDiff;
using saffrin::test::values;

namespace {

mx::array ids(const std::vector<int32_t>& v) { return mx::array(v.begin(), {1, static_cast<int>(v.size())}, mx::int32); }

// The time axis is kept, giving {1, 1, width}, because maxAbsDiff expects equal shapes and a
// single decoding step returns this one.
mx::array row(const mx::array& x, int t) { return mx::slice(x, {0, t, 0}, {1, t + 1, x.shape(2)}); }

}  // namespace

TEST(CohereDecoder, CachedStepsMatchOneUncachedPass) {
  for (const char* act : {"relu", "SiLU"}) {
    auto config = saffrin::test::smallConfig(
        {{"transf_decoder", {{"config_dict", {{"num_layers", 2}, {"hidden_act", act}}}}}});
    CohereTransformerDecoderWrapper decoder(config);
    saffrin::test::randomize(decoder, 9);
    std::mt19937 rng(2);
    mx::array encoder = saffrin::test::randomArray({1, 6, 64}, rng, 1.0f);
    const std::vector<int32_t> tokens = {3, 7, 1, 20, 5, 11, 2};

    // This pass is the reference: with no cache it sees all seven tokens at once, and the cached
    // runs must reproduce its rows.
    auto [full, fullCache] = decoder(ids(tokens), encoder, std::nullopt, 0);
    ASSERT_EQ(full.shape(), (mx::Shape{1, 7, 64}));

    // A prompt of three, one step of two tokens (mask [2, 3 + 2]), then single steps.
    auto [prompt, cache] = decoder(ids({3, 7, 1}), encoder, std::nullopt, 0);
    EXPECT_LT(maxAbsDiff(prompt, mx::slice(full, {0, 0, 0}, {1, 3, 64})), 1e-4);
    // The last argument is the position of the first new token. Three tokens are cached, so 20 and
    // 5 sit at positions 3 and 4 and are compared with those rows of the full pass.
    auto [pair, pairCache] = decoder(ids({20, 5}), encoder, cache, 3);
    EXPECT_LT(maxAbsDiff(pair, mx::slice(full, {0, 3, 0}, {1, 5, 64})), 1e-4);
    cache = pairCache;
    for (int t = 5; t < 7; ++t) {
      auto [step, next] = decoder(ids({tokens[t]}), encoder, cache, t);
      EXPECT_LT(maxAbsDiff(step, row(full, t)), 1e-4) << act << " step " << t;
      ASSERT_EQ(next.size(), 2u);
      // The self-attention keys grow by one position a step: at t = 5 they cover 6 positions, in 4
      // heads of 16 that make up the width of 64.
      EXPECT_EQ(next[0]->selfAttention->key.shape(), (mx::Shape{1, 4, t + 1, 16}));
      // The cross keys and values pass through unchanged.
      EXPECT_EQ(next[1]->crossAttention->key.data<float>(), cache[1]->crossAttention->key.data<float>());
      cache = next;
    }
  }
}

TEST(CohereDecoder, CrossAttentionCacheIgnoresContext) {
  CohereDecoderAttention attention(16, 2);
  saffrin::test::randomize(attention, 4);
  std::mt19937 rng(8);
  mx::array x = saffrin::test::randomArray({1, 1, 16}, rng, 1.0f);
  mx::array context = saffrin::test::randomArray({1, 5, 16}, rng, 1.0f);
  auto [first, cache] = attention(x, context, DecoderMask::none, std::nullopt);
  EXPECT_EQ(cache.key.shape(), (mx::Shape{1, 2, 5, 8}));
  // The second call gets a context with other values and another length, 3 instead of 5. Had it
  // been projected again, the output would differ.
  auto [again, same] = attention(x, mx::zeros({1, 3, 16}, mx::float32), DecoderMask::none, cache);
  EXPECT_LT(maxAbsDiff(first, again), 1e-6);
  EXPECT_EQ(same.key.data<float>(), cache.key.data<float>());
  EXPECT_EQ(same.value.data<float>(), cache.value.data<float>());
}

TEST(CohereDecoder, PositionTableScaledAndOddWidth) {
  for (int H : {8, 7}) {
    CohereFixedPositionalEncoding table(H, 5);
    ASSERT_EQ(table.posEnc.shape(), (mx::Shape{5, H}));
    auto v = values(table.posEnc);
    const double s = std::sqrt(double(H));
    for (int p = 0; p < 5; ++p) {
      for (int j = 0; j < H; ++j) {
        // Columns 2k and 2k + 1 share one frequency. For H = 8, p = 1, j = 2 the angle is
        // 10000^(-2/8) = 0.1. With H = 7 the last column is a sine without its cosine.
        const double angle = p * std::exp(-std::log(10000.0) / H * (j - j % 2));
        const double want = (j % 2 == 0 ? std::sin(angle) : std::cos(angle)) / s;
        EXPECT_NEAR(v[static_cast<size_t>(p) * H + j], want, 1e-5) << H << " " << p << " " << j;
      }
    }
  }
}

TEST(CohereDecoder, RefusesPositionsBeyondTheTable) {
  auto config = saffrin::test::smallConfig({{"transf_decoder", {{"config_dict", {{"max_sequence_length", 4}}}}}});
  CohereTransformerDecoderWrapper decoder(config);
  mx::array encoder = mx::zeros({1, 2, 64}, mx::float32);
  // The offset plus the number of tokens may reach 4 but not pass it: 0 + 4 and 3 + 1 fit, 4 + 1
  // and 0 + 5 do not.
  EXPECT_NO_THROW(decoder(ids({1, 2, 3, 4}), encoder, std::nullopt, 0));
  EXPECT_NO_THROW(decoder(ids({1}), encoder, std::nullopt, 3));
  EXPECT_THROW(decoder(ids({1}), encoder, std::nullopt, 4), std::out_of_range);
  EXPECT_THROW(decoder(ids({1, 2, 3, 4, 5}), encoder, std::nullopt, 0), std::out_of_range);
  EXPECT_THROW(decoder(ids({1}), encoder, std::nullopt, -1), std::out_of_range);
}

TEST(CohereASRModel, ProjectionOnlyWhenWidthsDiffer) {
  CohereASRModel projected(saffrin::test::smallConfig());
  ASSERT_TRUE(projected.encoderDecoderProj);
  EXPECT_EQ(projected.encoderDecoderProj->weight.shape(), (mx::Shape{64, 32}));
  CohereASRModel same(saffrin::test::smallConfig({{"encoder", {{"d_model", 64}}}}));
  EXPECT_FALSE(same.encoderDecoderProj);
  for (const auto& [key, value] : same.parameters()) EXPECT_EQ(key.find("encoder_decoder_proj"), std::string::npos);
}
