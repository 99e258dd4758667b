/*
 * Both hooks keep no state, ignore their input and return 0.
 */
#include "vortel_common/MetalBudget.h"

namespace vortel_common::MetalBudget {

int64_t pinMemory(double) { return 0; }

int64_t unpinMemory() { return 0; }

}  // namespace vortel_common::MetalBudget
