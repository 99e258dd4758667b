/*
 * Writes whole lines to the two standard streams under one shared mutex, so lines from different
 * threads do not mix, even when both streams lead to the same place.
 */
#include "OstrelCore/Console.h"

#include <cstdio>
#include <mutex>

namespace ostrel {

namespace {
std::mutex& consoleMutex() {
  // Built on the first call, so printing works during static initialisation too.
  static std::mutex mutex;
  return mutex;
}
}  // namespace

void printLine(std::string_view line) {
  std::lock_guard lock(consoleMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void printErrorLine(std::string_view line) {
  std::lock_guard lock(consoleMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace ostrel
