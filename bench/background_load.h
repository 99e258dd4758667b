#pragma once

// K busy processes, each spinning on one core, for as long as the object
// lives: the load of a desktop where other programs run. Each child dies with
// the benchmark should the benchmark die first.

#include <signal.h>
#include <sys/prctl.h>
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
    for (int i = 0; i < k; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned long x = 1;
        for (;;) {
          x = x * 6364136223846793005ul + 1442695040888963407ul;
        }
      }
      if (pid > 0) {
        pids_.push_back(pid);
      } else {
        std::perror("fork");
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
