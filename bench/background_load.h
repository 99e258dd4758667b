#pragma once

// K busy processes, each spinning on one core, for as long as the object
// lives: the load of a desktop where other programs run. Each one ends by
// itself once the benchmark is gone.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ostrel::bench {

class BackgroundLoad {
 public:
  explicit BackgroundLoad(int k) {
    std::fflush(nullptr);
    // Spawned, not forked: a fork would mark every page of this (large)
    // process copy-on-write, and the benchmark would then time its own page
    // faults instead of the competition for cores.
    const std::string loop = "while kill -0 " + std::to_string(getpid()) + " 2>/dev/null; do :; done";
    for (int i = 0; i < k; ++i) {
      const char* args[] = {"sh", "-c", loop.c_str(), nullptr};
      pid_t pid = 0;
      if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char* const*>(args), environ) == 0) {
        pids_.push_back(pid);
      } else {
        std::perror("posix_spawnp");
      }
    }
  }
  ~BackgroundLoad() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
    }
    for (pid_t pid : pids_) {
      waitpid(pid, nullptr, 0);
    }
  }
  BackgroundLoad(const BackgroundLoad&) = delete;
  BackgroundLoad& operator=(const BackgroundLoad&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Parses "--background-load K" out of argv (removing it); 0 when absent.
inline int take_background_load(int& argc, char** argv) {
  int k = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--background-load" && i + 1 < argc) {
      k = std::max(0, std::atoi(argv[i + 1]));
      for (int j = i; j + 2 <= argc; ++j) {
        argv[j] = argv[j + 2];
      }
      argc -= 2;
      break;
    }
  }
  return k;
}

}  // namespace ostrel::bench
