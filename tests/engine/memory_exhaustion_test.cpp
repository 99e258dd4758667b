// Running out of address space or threads ends in an exception the caller
// can report, never in a signal. Each case runs in a child process under an
// address-space cap and must exit normally.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../engine/src/internal.h"
#include "mlx/mlx.h"

namespace eng = ostrel::engine;
namespace mx = mlx::core;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

size_t address_space_in_use() {
  size_t pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu", &pages) != 1) {
      pages = 0;
    }
    std::fclose(f);
  }
  return pages * static_cast<size_t>(::sysconf(_SC_PAGE_SIZE));
}

// Runs `body` in a forked child whose address space is capped at what it
// uses now plus `headroom`. The child exits with body's result, 100 when body
// threw; a crash shows as a signal in the returned description.
std::string run_capped(size_t headroom, const std::function<int()>& body) {
  const size_t cap = address_space_in_use() + headroom;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit r{cap, cap};
    if (::setrlimit(RLIMIT_AS, &r) != 0) {
      ::_exit(101);
    }
    int code = 100;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    return "no child";
  }
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status));
  }
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// Holds every block until an allocation fails; the blocks are freed while the
// failure unwinds. Mixed sizes reach both heap and mapped blocks.
[[noreturn]] void allocate_until_failure() {
  std::vector<std::shared_ptr<eng::Storage>> held;
  held.reserve(1 << 16);
  const size_t sizes[] = {size_t{3} << 20, size_t{1} << 20, 100000, size_t{5} << 20};
  for (size_t i = 0;; ++i) {
    held.push_back(eng::Storage::allocate(sizes[i % 4]));
  }
}

class MemoryExhaustion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) {
      GTEST_SKIP() << "sanitizers reserve more address space than any cap allows";
    }
  }
};

}  // namespace

TEST_F(MemoryExhaustion, APoolStartsTheThreadsItCanAndLeavesRoom) {
  EXPECT_EQ(run_capped(size_t{256} << 20,
                       [] {
                         eng::ThreadPool pool(100000);
                         if (pool.size() < 1 || pool.size() >= 100000) {
                           return 1;
                         }
                         std::atomic<int64_t> sum{0};
                         pool.parallel_for(100000, 1, [&](int64_t b, int64_t e) {
                           for (int64_t i = b; i < e; ++i) {
                             sum.fetch_add(i, std::memory_order_relaxed);
                           }
                         });
                         if (sum.load() != int64_t{100000} * 99999 / 2) {
                           return 2;
                         }
                         // Room is left for a thread started elsewhere.
                         std::thread other([] {});
                         other.join();
                         return 0;
                       }),
            "exit 0");
}

TEST_F(MemoryExhaustion, FailedAllocationsThrowAndFreeingNeverAborts) {
  EXPECT_EQ(run_capped(size_t{512} << 20,
                       [] {
                         // Twice: the cache must serve again after a failure.
                         for (int round = 0; round < 2; ++round) {
                           try {
                             allocate_until_failure();
                           } catch (const std::bad_alloc&) {
                           } catch (const std::runtime_error& e) {
                             if (std::string(e.what()).rfind("[malloc] ", 0) != 0) {
                               return 1;
                             }
                           }
                         }
                         // Ops on the freed memory work and report failure the same way.
                         mx::array a = mx::ones({1 << 20});
                         if (mx::sum(a).item<float>() != float(1 << 20)) {
                           return 2;
                         }
                         try {
                           mx::array huge = mx::zeros({1 << 30});
                           return 3;
                         } catch (const std::runtime_error& e) {
                           return std::string(e.what()).rfind("[malloc] ", 0) == 0 ? 0 : 4;
                         }
                       }),
            "exit 0");
}
