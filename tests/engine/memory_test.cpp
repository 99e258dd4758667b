// MLX's memory calls over the engine's buffer cache.

#include <gtest/gtest.h>

#include <mlx/mlx.h>
#include <ostrel/engine_memory.h>

#include <cstdint>
#include <vector>

namespace mx = mlx::core;

TEST(MemoryCalls, BoundAndReleaseTheBuffersKeptForReuse) {
  const size_t before = mx::set_cache_limit(size_t{1} << 30);
  if (before == 0) GTEST_SKIP() << "caching is off in this build";
  mx::clear_cache();
  EXPECT_EQ(mx::get_cache_memory(), 0u);
  { mx::eval(mx::add(mx::full({1 << 20}, 1.0f), mx::full({1 << 20}, 2.0f))); }
  EXPECT_GE(mx::get_cache_memory(), size_t{4} << 20);  // at least the freed result

  // A lower bound releases what is over it and reports the one it replaced.
  EXPECT_EQ(mx::set_cache_limit(size_t{1} << 20), size_t{1} << 30);
  EXPECT_LE(mx::get_cache_memory(), size_t{1} << 20);
  mx::set_cache_limit(size_t{1} << 30);
  { mx::eval(mx::add(mx::full({1 << 20}, 1.0f), mx::full({1 << 20}, 2.0f))); }
  mx::clear_cache();
  EXPECT_EQ(mx::get_cache_memory(), 0u);
  mx::set_cache_limit(before);
}

// Small weights gathered onto huge pages: same values, shapes and types; one
// copy per set of shared bytes; views, large arrays and a set too small to
// fill a huge page left where they are.
TEST(GatherSmallArrays, MovesSmallContiguousArraysIntoOneBlockAndKeepsTheRest) {
  auto values = [](mx::Shape shape, mx::Dtype dtype, float start) {
    int n = 1;
    for (int d : shape) n *= d;
    return mx::astype(mx::reshape(mx::arange(start, start + static_cast<float>(n), 1.0f), shape), dtype);
  };
  auto same = [](const mx::array& a, const mx::array& b) { return mx::min(mx::astype(mx::equal(a, b), mx::int32), false).item<int>() == 1; };
  std::vector<mx::array> in;
  for (int i = 0; i < 12; ++i) in.push_back(values({256, 256}, mx::float32, 100.0f * i));  // 256 KB each
  in.push_back(values({3, 5}, mx::bfloat16, 7.0f));
  in.push_back(mx::reshape(in[0], {65536}));                      // the bytes of in[0] again
  in.push_back(mx::transpose(in[1]));                             // not row-contiguous
  in.push_back(values({1024, 1024}, mx::float32, 0.0f));          // 4 MB: on huge pages already
  const std::vector<mx::array> out = ostrel::engine::gather_small_arrays(in);

  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i].shape(), in[i].shape()) << i;
    EXPECT_EQ(out[i].dtype(), in[i].dtype()) << i;
    EXPECT_TRUE(same(out[i], in[i])) << i;
  }
  auto address = [](const mx::array& a) { return reinterpret_cast<uintptr_t>(a.data<void>()); };
  const uintptr_t lo = address(out[0]);
  for (size_t i = 0; i <= 12; ++i) {
    EXPECT_NE(address(out[i]), address(in[i])) << i;
    EXPECT_EQ(address(out[i]) % 64, 0u) << i;
    EXPECT_GE(address(out[i]), lo);
    EXPECT_LT(address(out[i]), lo + (size_t{4} << 20)) << i;
  }
  EXPECT_EQ(address(out[13]), address(out[0]));
  EXPECT_EQ(address(out[14]), address(in[14]));
  EXPECT_EQ(address(out[15]), address(in[15]));

  // The copies outlive the originals.
  in.clear();
  EXPECT_TRUE(same(out[5], values({256, 256}, mx::float32, 500.0f)));
  EXPECT_TRUE(same(out[12], values({3, 5}, mx::bfloat16, 7.0f)));

  // Less than a huge page in all: nothing moves.
  const std::vector<mx::array> few = {values({16, 16}, mx::float32, 1.0f)};
  EXPECT_EQ(address(ostrel::engine::gather_small_arrays(few)[0]), address(few[0]));
}
