// The engine's thread pool: every piece once, nested calls, errors reaching
// the caller, ops that finish while a worker is kept busy elsewhere, and
// read-ahead hints that point anywhere.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../../engine/src/thread_pool.h"
#include "engine/test_util.h"

namespace eng = ostrel::engine;
namespace mx = mlx::core;

namespace {

TEST(ThreadPool, EveryIndexExactlyOnceForAnySplitAndSize) {
  const int64_t sizes[] = {0, 1, 2, 3, 7, 64, 1000, 4099};
  const int64_t pieces[] = {1, 2, 3, 5, 16, 100, 5000};
  for (int threads : {1, 2, 3, 5}) {
    eng::ThreadPool pool(threads);
    for (int64_t n : sizes) {
      for (int64_t p : pieces) {
        std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
        struct Ctx {
          std::vector<std::atomic<int>>* hits;
          std::atomic<int> empty{0};
        } ctx{&hits};
        pool.run(n, p, [](const void* c, int64_t b, int64_t e) {
          auto* x = static_cast<Ctx*>(const_cast<void*>(c));
          if (b >= e) {
            x->empty.fetch_add(1);
          }
          for (int64_t i = b; i < e; ++i) {
            (*x->hits)[static_cast<size_t>(i)].fetch_add(1);
          }
        }, &ctx);
        EXPECT_EQ(ctx.empty.load(), 0) << threads << " threads, n " << n << ", pieces " << p;
        for (int64_t i = 0; i < n; ++i) {
          ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1)
              << threads << " threads, n " << n << ", pieces " << p << ", index " << i;
        }
      }
    }
  }
}

TEST(ThreadPool, NestedCallsRunWholeInsideTheirPiece) {
  eng::ThreadPool pool(4);
  std::atomic<int64_t> total{0};
  std::atomic<int> bad{0};
  pool.parallel_for(64, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      int calls = 0;
      pool.parallel_for(100, 1, [&](int64_t ib, int64_t ie) {
        ++calls;
        total.fetch_add(ie - ib);
      });
      // The global pool nests the same way.
      eng::parallel_for(50, 1, [&](int64_t ib, int64_t ie) { total.fetch_add(ie - ib); });
      if (calls != 1) {
        bad.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(total.load(), 64 * 150);
  EXPECT_EQ(bad.load(), 0);
}

TEST(ThreadPool, AnExceptionFromAPieceReachesTheCaller) {
  eng::ThreadPool pool(3);
  for (int64_t bad_piece : {0, 5, 31}) {
    std::atomic<int> ran{0};
    try {
      pool.parallel_for(32, 1, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
          ran.fetch_add(1);
          if (i == bad_piece) {
            throw std::invalid_argument("piece " + std::to_string(i));
          }
        }
      });
      FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "piece " + std::to_string(bad_piece));
    }
    EXPECT_GE(ran.load(), 1);
    // The pool still works afterwards.
    std::atomic<int64_t> sum{0};
    pool.parallel_for(1000, 1, [&](int64_t b, int64_t e) { sum.fetch_add(e - b); });
    EXPECT_EQ(sum.load(), 1000);
  }
}

// More callers at once than the pool has room for jobs: each op still runs
// every index exactly once, whether workers join it or its caller runs it
// alone.
TEST(ThreadPool, ManyCallersAtOnceEachGetEveryIndexOnce) {
  eng::ThreadPool pool(4);
  constexpr int kCallers = 40;
  constexpr int64_t kN = 3000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        std::vector<std::atomic<int>> hits(kN);
        pool.parallel_for(kN, 1 + (c + round) % 7, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) {
            hits[static_cast<size_t>(i)].fetch_add(1, std::memory_order_relaxed);
          }
        });
        for (const auto& h : hits) {
          if (h.load() != 1) {
            wrong.fetch_add(1);
          }
        }
      }
    });
  }
  for (auto& t : callers) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

// One worker is kept inside a piece of another caller's job until the end of
// the test; ops on this thread must still finish (the caller and the other
// workers take every piece), with the right values.
TEST(ThreadPool, OpsFinishWhileAWorkerIsHeldBusy) {
  eng::ThreadPool& pool = eng::ThreadPool::global();
  if (pool.size() < 2) {
    GTEST_SKIP() << "a pool of one thread has no workers";
  }
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread other([&] {
    const auto self = std::this_thread::get_id();
    pool.parallel_for(4 * pool.size(), 1, [&](int64_t, int64_t) {
      if (std::this_thread::get_id() == self) {
        // The caller waits until some worker has taken a piece and stays.
        while (!held.load()) {
          std::this_thread::yield();
        }
        return;
      }
      bool expected = false;
      if (held.compare_exchange_strong(expected, true)) {
        while (!release.load()) {
          std::this_thread::yield();
        }
      }
    });
  });
  while (!held.load()) {
    std::this_thread::yield();
  }
  mx::array a = ostrel::test_util::random({96, 70}, 1);
  mx::array b = ostrel::test_util::random({70, 130}, 2);
  mx::array c = mx::matmul(a, b);
  std::vector<double> want(96 * 130, 0.0);
  std::vector<double> av = ostrel::test_util::values(a), bv = ostrel::test_util::values(b);
  for (int i = 0; i < 96; ++i) {
    for (int j = 0; j < 130; ++j) {
      for (int k = 0; k < 70; ++k) {
        want[i * 130 + j] += av[i * 70 + k] * bv[k * 130 + j];
      }
    }
  }
  ostrel::test_util::expect_near_all(ostrel::test_util::values(c), want, 1e-3, "matmul while a worker is held");
  std::atomic<int64_t> count{0};
  eng::parallel_for(100000, 1, [&](int64_t b0, int64_t e) { count.fetch_add(e - b0); });
  EXPECT_EQ(count.load(), 100000);
  EXPECT_TRUE(held.load());
  release.store(true);
  other.join();
}

// A read-ahead is a hint: rows at unmapped or missing addresses are not
// fetched, and jobs posted meanwhile run every piece once.
TEST(ThreadPool, ReadAheadAnywhereLeavesJobsWhole) {
  eng::ThreadPool pool(4);
  const size_t len = size_t{8} << 20;
  void* gone = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  ::munmap(gone, len);
  std::vector<char> live(len, 1);
  eng::ThreadPool::ReadAhead r;
  r.sets = 3;
  r.lanes = 4;
  r.set[0] = {1024, {gone, nullptr, gone}, {4096, 0, 64}};
  r.set[1] = {512, {live.data(), live.data() + 4096, nullptr}, {8192, 8, 0}};
  r.set[2] = {1 << 20, {nullptr, nullptr, nullptr}, {0, 0, 0}};
  for (int round = 0; round < 200; ++round) {
    pool.read_ahead(r);
    if (round % 3 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    std::vector<std::atomic<int>> hits(1000);
    pool.run(1000, 16, [](const void* c, int64_t b, int64_t e) {
      auto& h = *static_cast<std::vector<std::atomic<int>>*>(const_cast<void*>(c));
      for (int64_t i = b; i < e; ++i) h[static_cast<size_t>(i)].fetch_add(1);
    }, &hits);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << "round " << round << ", index " << i;
    }
  }
}

}  // namespace
