#pragma once

#include <string>

namespace lumbrac {

// Renames a checkpoint key (NeMo naming) to the model's parameter path by a
// fixed, ordered list of rules. Never fails; a key no rule touches is kept.
std::string mapKey(const std::string& key);

}  // namespace lumbrac
