#pragma once

#include <cstdint>

namespace vortel_common {

// GPU memory budget hooks. There is no GPU here, so they change nothing and
// report 0; model loading still calls pinMemory once.
namespace MetalBudget {

inline constexpr int64_t activeMemory = 0;
int64_t pinMemory(double fraction);
int64_t unpinMemory();

}  // namespace MetalBudget

}  // namespace vortel_common
