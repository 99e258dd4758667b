#pragma once

// Tests run once per instruction set the build carries, each forced in turn
// on this machine; a set its CPU lacks is skipped.

#include <gtest/gtest.h>

#include <string>

#include "../../engine/src/cpu.h"

namespace ostrel::test_util {

class CpuTargetTest : public ::testing::TestWithParam<ostrel::engine::CpuTarget> {
 protected:
  void SetUp() override {
    if (!ostrel::engine::cpu_supports(GetParam())) {
      GTEST_SKIP() << "this CPU has no " << ostrel::engine::cpu_target_name(GetParam());
    }
    ostrel::engine::limit_cpu_target(GetParam());
    ASSERT_EQ(ostrel::engine::cpu_target(), GetParam());
  }
  void TearDown() override { ostrel::engine::limit_cpu_target(ostrel::engine::CpuTarget::avx512); }
};

inline const auto kEveryCpuTarget =
    ::testing::Values(ostrel::engine::CpuTarget::avx2, ostrel::engine::CpuTarget::avx512);

inline std::string cpuTargetName(const ::testing::TestParamInfo<ostrel::engine::CpuTarget>& info) {
  return ostrel::engine::cpu_target_name(info.param);
}

}  // namespace ostrel::test_util
