#pragma once

// The core's Unicode text helpers under the names the Qwen3 code uses.

#include "OstrelCore/UnicodeText.h"

namespace qwen_audio_common {

using ostrel::graphemeClusters;
using ostrel::isValidUTF8;
using ostrel::repairUTF8;
using ostrel::trimHorizontalWhitespace;
using ostrel::trimWhitespaceAndNewlines;

}  // namespace qwen_audio_common
