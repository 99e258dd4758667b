#pragma once

// Engine settings beyond MLX's memory calls, for a service's start-up.

#include <cstddef>

namespace ostrel::engine {

// Maps and writes `bytes` of memory now. The fresh buffers of the next
// computations are taken from it, so a service's first request after
// start-up does not wait for the system to supply and clear pages. Zero-filled
// arrays are not taken from it (their pages are only taken as they are
// written). What is left unused goes back at the first idle trim after some
// was used, or at mlx::core::clear_cache(); until then it counts in
// mlx::core::get_cache_memory().
void prefault_buffers(size_t bytes);

}  // namespace ostrel::engine
