/*
 * Checks a cache that makes an array at the first request for a key and hands back the stored one
 * later, and then the shared helpers built on named keys. Equal contents would not prove reuse, so
 * the tests compare data pointers or count the calls of make. The scalar and zeros tests use names
 * of their own, because an entry stays in the shared cache after the call that made it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>

#include <mlx/mlx.h>

#include "OstrelCore/TensorCache.h"

namespace mx = mlx::core;
using ostrel::TensorCache;
namespace shared = ostrel::SharedTensorCache;

TEST(TensorCache, MakesOncePerKey) {
  TensorCache<std::string> cache;
  int calls = 0;
  // Each array holds the number of the call that made it, so the 2 read for "other" shows it came
  // from the second call.
  auto make = [&] {
    ++calls;
    return mx::array(static_cast<float>(calls));
  };
  mx::array a = cache.value("k", true, make);
  mx::array b = cache.value("k", false, make);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.data<float>(), b.data<float>());  // the stored array itself
  mx::array c = cache.value("other", false, make);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(c.item<float>(), 2.0f);
}

TEST(TensorCache, TwoThreadsMissingTheSameKeyBothMakeAndTheLaterStoreWins) {
  TensorCache<int> cache;
  std::atomic<int> calls{0};
  // Waits for two arrivals. If the cache let only one thread make the array, that thread would
  // wait here for good, so such a change shows up as a hang, not as a failed check.
  std::barrier bothInside(2);
  // The placeholders are overwritten, and each thread writes only its own slot, so the results
  // need no lock.
  mx::array results[2] = {mx::array(0.0f), mx::array(0.0f)};
  auto worker = [&](int slot) {
    results[slot] = cache.value(7, true, [&] {
      ++calls;
      bothInside.arrive_and_wait();  // neither make can finish before the other started
      return mx::full({3}, 1.5f);
    });
  };
  std::thread t0(worker, 0), t1(worker, 1);
  t0.join();
  t1.join();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_NE(results[0].data<float>(), results[1].data<float>());  // each returns its own
  for (auto& r : results) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.data<float>()[i], 1.5f);
  }
  // The key is filled by now, so this make must not run and no 9 may appear. Which thread stored
  // last depends on timing, hence either pointer is accepted below.
  mx::array later = cache.value(7, true, [&] {
    ++calls;
    return mx::full({3}, 9.0f);
  });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(later.data<float>() == results[0].data<float>() || later.data<float>() == results[1].data<float>());
}

TEST(TensorCache, MakeRunsWithoutTheLock) {
  // A make that itself uses the cache would deadlock if the lock were held.
  TensorCache<int> cache;
  mx::array outer = cache.value(1, false, [&] { return cache.value(2, false, [] { return mx::array(2.0f); }); });
  EXPECT_EQ(outer.item<float>(), 2.0f);
}

TEST(SharedTensorCache, ScalarKeyIsNameAndTypeNotValue) {
  mx::array a = shared::scalar(2.0f, mx::float32, "tc_scalar_x");
  // The entry for this name and type already holds 2, so the 3 is ignored. Callers need a separate
  // name for each constant.
  mx::array b = shared::scalar(3.0f, mx::float32, "tc_scalar_x");
  EXPECT_EQ(a.ndim(), 0u);
  EXPECT_EQ(a.item<float>(), 2.0f);
  EXPECT_EQ(b.item<float>(), 2.0f);
  // Another type is another entry, so this time the 3 is used.
  mx::array c = shared::scalar(3.0f, mx::bfloat16, "tc_scalar_x");
  EXPECT_EQ(c.dtype(), mx::bfloat16);
  EXPECT_EQ(c.item<float>(), 3.0f);
}

TEST(SharedTensorCache, ZerosAreKeyedByShapeAndType) {
  mx::array a = shared::zeros({2, 3}, mx::float32, "tc_zeros");
  // Also six zeros, but the order of the dimensions is part of the key.
  mx::array b = shared::zeros({3, 2}, mx::float32, "tc_zeros");
  mx::array c = shared::zeros({2, 3}, mx::float16, "tc_zeros");
  EXPECT_EQ(a.shape(), (mx::Shape{2, 3}));
  EXPECT_EQ(b.shape(), (mx::Shape{3, 2}));
  EXPECT_EQ(c.dtype(), mx::float16);
  EXPECT_EQ(shared::zeros({2, 3}, mx::float32, "tc_zeros").data<float>(), a.data<float>());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a.data<float>()[i], 0.0f);

  // blank_embedding-1x1x640-float32 is the same entry as the explicit call.
  mx::array blank = shared::blankEmbedding(640);
  EXPECT_EQ(blank.shape(), (mx::Shape{1, 1, 640}));
  EXPECT_EQ(blank.dtype(), mx::float32);
  EXPECT_EQ(shared::blankEmbedding(640).data<float>(), blank.data<float>());
  EXPECT_EQ(shared::zeros({1, 1, 640}, mx::float32, "blank_embedding").data<float>(), blank.data<float>());
}

TEST(SharedTensorCache, TokenInputIsInt32OneByOne) {
  mx::array t = shared::tokenInput(7);
  EXPECT_EQ(t.shape(), (mx::Shape{1, 1}));
  EXPECT_EQ(t.dtype(), mx::int32);
  EXPECT_EQ(t.data<int32_t>()[0], 7);
  // Here the value does belong to the key, unlike for scalar: 7 comes back from the same buffer,
  // and 8 must not find the entry of 7.
  EXPECT_EQ(shared::tokenInput(7).data<int32_t>(), t.data<int32_t>());
  EXPECT_EQ(shared::tokenInput(8).item<int>(), 8);
}
