#pragma once

#include <string_view>

namespace ostrel {

// Writes one line to standard output and flushes it, so that readers on a
// pipe see it at once. Safe to call from several threads.
void printLine(std::string_view line);

// Writes one line to standard error.
void printErrorLine(std::string_view line);

}  // namespace ostrel
