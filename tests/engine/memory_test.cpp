// MLX's memory calls over the engine's buffer cache.

#include <gtest/gtest.h>

#include <mlx/mlx.h>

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
