#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// A-Z to a-z, every other byte kept: how header names are matched, and how
// values named case-insensitively (switches, window and activation names)
// are compared.
std::string lowerASCII(std::string_view s);

}  // namespace ostrel
