// The buffer cache behind Storage::allocate and the shape of parallel_for.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "../../engine/src/internal.h"

namespace eng = ostrel::engine;
namespace cache = ostrel::engine::buffer_cache;

namespace {

constexpr size_t kHuge = size_t{2} << 20;

bool aligned(const void* p, size_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }

// Restores the bound a test changes, so tests stay independent.
class BufferCache : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = cache::limit();
    if (saved_ == 0) {
      GTEST_SKIP() << "caching is off in this build";
    }
  }
  void TearDown() override {
    if (saved_ != 0) {
      cache::set_limit(saved_);
    }
  }
  size_t saved_ = 0;
};

bool all_zero(const eng::Storage& s) {
  const auto* p = static_cast<const unsigned char*>(s.data);
  for (size_t i = 0; i < s.nbytes; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

TEST(BufferCacheCapacity, BucketsBoundWasteAndKeepAlignment) {
  std::mt19937_64 rng(7);
  std::vector<size_t> sizes = {1, 63, 64, 65, 4095, 4096, 4097, 5000, 65536, 65537, kHuge - 1, kHuge, kHuge + 1,
                               197u << 20};
  for (int i = 0; i < 2000; ++i) {
    sizes.push_back(1 + rng() % (size_t{1} << (1 + rng() % 32)));
  }
  for (size_t n : sizes) {
    size_t cap = cache::capacity_for(n);
    EXPECT_GE(cap, n) << n;
    EXPECT_EQ(cap % 64, 0u) << n;
    EXPECT_LE(cap, n + n / 8 + 64) << n;
    if (cap >= kHuge) {
      EXPECT_EQ(cap % 4096, 0u) << n;
    }
  }
  // Neighbouring sizes share a bucket, so reuse is likely.
  EXPECT_EQ(cache::capacity_for(100000), cache::capacity_for(100100));
}

TEST_F(BufferCache, FreedBlockIsReusedForAFittingSize) {
  struct Case {
    size_t first, second;
  };
  const Case cases[] = {{1, 1}, {100, 100}, {5000, 5000}, {300000, 300100}, {3 * kHuge + 5, 3 * kHuge + 5},
                        {40 << 20, (40 << 20) - 4096}, {kHuge, 1800000} /* mapped block, heap-sized request */};
  for (const Case& c : cases) {
    cache::clear();
    void* first = nullptr;
    {
      auto s = eng::Storage::allocate(c.first);
      first = s->data;
      ASSERT_NE(first, nullptr);
      EXPECT_TRUE(aligned(first, 64)) << c.first;
      if (cache::capacity_for(c.first) >= kHuge) {
        EXPECT_TRUE(aligned(first, kHuge)) << c.first;
      }
      std::memset(first, 0x5a, c.first);
    }
    EXPECT_EQ(cache::cached_bytes(), cache::capacity_for(c.first));
    auto again = eng::Storage::allocate(c.second);
    EXPECT_EQ(again->data, first) << c.first << " -> " << c.second;
    EXPECT_EQ(again->nbytes, c.second);
    EXPECT_EQ(cache::cached_bytes(), 0u);
    again.reset();
    EXPECT_EQ(cache::cached_bytes(), cache::capacity_for(c.first));
  }
  // A much smaller request does not take a large block.
  cache::clear();
  { auto big = eng::Storage::allocate(8 << 20); }
  auto small = eng::Storage::allocate(4096);
  EXPECT_EQ(cache::cached_bytes(), cache::capacity_for(8 << 20));
}

// Small blocks a thread frees are kept for it; when the thread ends they go
// back to the heap and no longer count as cached.
TEST_F(BufferCache, SmallBlocksOfAnEndedThreadAreReleased) {
  cache::clear();
  std::thread([] {
    for (size_t n : {100, 2048, 4096}) {
      const size_t before = cache::cached_bytes();
      void* first = nullptr;
      {
        auto s = eng::Storage::allocate(n);
        first = s->data;
      }
      EXPECT_EQ(cache::cached_bytes(), before + cache::capacity_for(n));
      auto again = eng::Storage::allocate(n);
      EXPECT_EQ(again->data, first) << n;
      EXPECT_EQ(cache::cached_bytes(), before);
    }
    auto kept = eng::Storage::allocate(1000);
  }).join();
  EXPECT_EQ(cache::cached_bytes(), 0u);
}

TEST_F(BufferCache, BoundHoldsUnderChurnAndOldestGoFirst) {
  const size_t bound = 6 << 20;
  cache::clear();
  cache::set_limit(bound);
  std::mt19937_64 rng(11);
  std::vector<std::shared_ptr<eng::Storage>> live;
  for (int i = 0; i < 3000; ++i) {
    if (live.size() < 40 && rng() % 3 != 0) {
      size_t n = 1 + rng() % (size_t{1} << (4 + rng() % 19));
      auto s = eng::Storage::allocate(n);
      static_cast<unsigned char*>(s->data)[n - 1] = 1;
      live.push_back(std::move(s));
    } else if (!live.empty()) {
      live.erase(live.begin() + static_cast<long>(rng() % live.size()));
      ASSERT_LE(cache::cached_bytes(), bound);
    }
  }
  live.clear();
  EXPECT_LE(cache::cached_bytes(), bound);

  // Three 2 MB blocks against a bound of two: the first freed is released.
  cache::clear();
  cache::set_limit(2 * kHuge);
  std::vector<std::shared_ptr<eng::Storage>> blocks;
  std::vector<void*> ptrs;
  for (int i = 0; i < 3; ++i) {
    blocks.push_back(eng::Storage::allocate(kHuge));
    ptrs.push_back(blocks.back()->data);
  }
  for (auto& blk : blocks) {
    blk.reset();  // frees in order 0, 1, 2
  }
  EXPECT_EQ(cache::cached_bytes(), 2 * kHuge);
  auto a = eng::Storage::allocate(kHuge);
  auto b = eng::Storage::allocate(kHuge);
  EXPECT_EQ(a->data, ptrs[2]);  // newest first
  EXPECT_EQ(b->data, ptrs[1]);

  // A block larger than the bound is never held; lowering the bound evicts.
  a.reset();
  b.reset();
  { auto huge = eng::Storage::allocate(3 * kHuge); }
  EXPECT_EQ(cache::cached_bytes(), 2 * kHuge);
  cache::set_limit(0);
  EXPECT_EQ(cache::cached_bytes(), 0u);
}

TEST_F(BufferCache, ConcurrentAllocateAndFreeKeepBlocksPrivate) {
  const size_t bound = 16 << 20;
  cache::clear();
  cache::set_limit(bound);
  std::atomic<int> corrupt{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &corrupt] {
      std::mt19937_64 rng(100 + t);
      std::vector<std::shared_ptr<eng::Storage>> live;
      const unsigned char mark = static_cast<unsigned char>(t + 1);
      for (int i = 0; i < 1500; ++i) {
        if (live.size() < 8 && rng() % 2 == 0) {
          size_t n = 1 + rng() % (size_t{1} << (6 + rng() % 16));
          auto s = eng::Storage::allocate(n);
          std::memset(s->data, mark, n);
          live.push_back(std::move(s));
        } else if (!live.empty()) {
          size_t k = rng() % live.size();
          const auto* p = static_cast<const unsigned char*>(live[k]->data);
          for (size_t j = 0; j < live[k]->nbytes; j += 97) {
            if (p[j] != mark) {
              corrupt.fetch_add(1);
              break;
            }
          }
          live.erase(live.begin() + static_cast<long>(k));
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(corrupt.load(), 0);
  EXPECT_LE(cache::cached_bytes(), bound);
}

// Freed blocks beyond the idle bound go back to the system once the cache
// has gone unused for the idle delay; a block in use is never touched.
TEST_F(BufferCache, IdleCacheIsTrimmedToItsIdleBound) {
  cache::set_idle(size_t{1} << 20, std::chrono::milliseconds(20));
  auto live = eng::Storage::allocate(3 * kHuge);
  std::memset(live->data, 7, live->nbytes);
  {
    std::vector<std::shared_ptr<eng::Storage>> blocks;
    for (int i = 0; i < 6; ++i) {
      blocks.push_back(eng::Storage::allocate(kHuge + static_cast<size_t>(i) * 4096 * 64));
    }
  }
  EXPECT_GT(cache::cached_bytes(), size_t{1} << 20);
  // The trimmer runs on its own thread: wait for it (a hang here is the failure).
  while (cache::cached_bytes() > (size_t{1} << 20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(static_cast<unsigned char*>(live->data)[live->nbytes - 1], 7);
  // Working again after the trim.
  auto again = eng::Storage::allocate(kHuge);
  std::memset(again->data, 1, again->nbytes);
  cache::set_idle(size_t{64} << 20, std::chrono::milliseconds(1000));
}

// Zero-filled storage reads as zeros whether its block is fresh from the
// system (not written) or a freed one holding old values (written).
TEST_F(BufferCache, ZeroFilledStorageIsZeroFreshOrReused) {
  for (size_t n : {size_t{100}, size_t{5000}, size_t{300000}, size_t{1179648}, 3 * kHuge + 5}) {
    cache::clear();
    auto fresh = eng::Storage::allocate_zeroed(n);
    EXPECT_TRUE(all_zero(*fresh)) << n;
    std::memset(fresh->data, 0x5a, n);
    void* dirty = fresh->data;
    fresh.reset();
    auto reused = eng::Storage::allocate_zeroed(n);
    EXPECT_EQ(reused->data, dirty) << n;
    EXPECT_TRUE(all_zero(*reused)) << n;
  }
}

// Fresh mapped blocks, zero-filled ones included, come from the reserve until
// it runs short. The rest of it goes at the first idle trim after it was
// drawn from, or at clear().
TEST_F(BufferCache, ReserveServesFreshBlocksUntilTheNextIdleTrim) {
  cache::clear();
  cache::set_idle(size_t{1} << 20, std::chrono::milliseconds(20));
  cache::prefault(5 * kHuge - 1);
  EXPECT_EQ(cache::cached_bytes(), 5 * kHuge);
  auto inside = [](const void* p, const void* base) {
    const auto d = static_cast<const char*>(p) - static_cast<const char*>(base);
    return d >= 0 && static_cast<size_t>(d) < 5 * kHuge;
  };
  // Nothing is drawn yet: an idle cache keeps the reserve.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(cache::cached_bytes(), 5 * kHuge);

  auto first = eng::Storage::allocate(3 * kHuge);
  const void* base = first->data;
  std::memset(first->data, 1, first->nbytes);
  auto zeroed = eng::Storage::allocate_zeroed(kHuge);
  EXPECT_TRUE(inside(zeroed->data, base));
  EXPECT_TRUE(all_zero(*zeroed));
  auto second = eng::Storage::allocate(400000);
  EXPECT_TRUE(inside(second->data, base));
  auto small = eng::Storage::allocate(1000);  // heap-sized: never carved
  EXPECT_FALSE(inside(small->data, base));
  auto too_big = eng::Storage::allocate(3 * kHuge);  // more than is left
  EXPECT_FALSE(inside(too_big->data, base));
  std::memset(second->data, 2, second->nbytes);
  EXPECT_EQ(static_cast<unsigned char*>(first->data)[first->nbytes - 1], 1);

  // Carved blocks are freed like any other; the idle trim releases them and
  // the rest of the reserve (a hang here is the failure).
  first.reset();
  second.reset();
  while (cache::cached_bytes() > (size_t{1} << 20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cache::clear();
  cache::prefault(kHuge);
  cache::prefault(2 * kHuge);  // replaces the earlier one
  EXPECT_EQ(cache::cached_bytes(), 2 * kHuge);
  cache::clear();
  EXPECT_EQ(cache::cached_bytes(), 0u);
  cache::set_idle(size_t{64} << 20, std::chrono::milliseconds(1000));
}

// A thread's scratch grows into memory written ahead (the reserve) rather
// than fresh pages, and keeps what it was last written with between calls.
TEST_F(BufferCache, ThreadScratchGrowsFromTheReserve) {
  cache::clear();
  cache::prefault(4 * kHuge);
  std::thread([] {
    const size_t before = cache::cached_bytes();
    float* s = eng::thread_scratch(3 * kHuge / sizeof(float), 1);
    EXPECT_GE(before - cache::cached_bytes(), 3 * kHuge);
    s[0] = 5.0f;
    s[3 * kHuge / sizeof(float) - 1] = 6.0f;
    EXPECT_NE(eng::thread_scratch(16, 0), s);  // the other slot is its own
    EXPECT_EQ(eng::thread_scratch(16, 1), s);
    EXPECT_EQ(s[0], 5.0f);
    EXPECT_EQ(s[3 * kHuge / sizeof(float) - 1], 6.0f);
  }).join();
  cache::clear();
}

TEST(BufferCacheFailure, ImpossibleAllocationThrowsMalloc) {
  for (size_t n : {size_t{1} << 60, ~size_t{0} - 10}) {
    try {
      eng::Storage::allocate(n);
      FAIL() << n;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("[malloc] ", 0), 0u) << e.what();
    }
  }
  auto zero = eng::Storage::allocate(0);
  EXPECT_EQ(zero->nbytes, 0u);
}

TEST(ParallelFor, EveryIndexOnceWhateverTheSplitAndNested) {
  struct Case {
    int64_t n, grain;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {7, 1}, {8, 1}, {9, 1}, {1000, 1}, {1000, 300}, {1000, 5000}, {12345, 17}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(c.n));
    std::atomic<int> nested_bad{0};
    eng::parallel_for(c.n, c.grain, [&](int64_t b, int64_t e) {
      ASSERT_LT(b, e);
      for (int64_t i = b; i < e; ++i) {
        hits[static_cast<size_t>(i)].fetch_add(1);
      }
      // Inside a region the inner loop runs whole on this thread.
      if (eng::ThreadPool::in_piece()) {
        int calls = 0;
        eng::parallel_for(100, 1, [&](int64_t ib, int64_t ie) {
          ++calls;
          if (ib != 0 || ie != 100) {
            nested_bad.fetch_add(1);
          }
        });
        if (calls != 1) {
          nested_bad.fetch_add(1);
        }
      }
    });
    for (int64_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << c.n << "/" << c.grain << " at " << i;
    }
    EXPECT_EQ(nested_bad.load(), 0) << c.n << "/" << c.grain;
  }
}
