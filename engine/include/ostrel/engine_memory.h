#pragma once

// Engine settings beyond MLX's memory calls, for a service's start-up.

#include <cstddef>
#include <vector>

#include "mlx/array.h"

namespace ostrel::engine {

// Maps and writes `bytes` of memory now. The fresh buffers of the next
// computations are taken from it, so a service's first request after
// start-up does not wait for the system to supply and clear pages. Zero-filled
// arrays are taken from it too while it lasts (it was written with zeros);
// beyond it their pages are only taken as they are written. What is left
// unused goes back at the first idle trim after some was used, or at
// mlx::core::clear_cache(); until then it counts in
// mlx::core::get_cache_memory().
void prefault_buffers(size_t bytes);

// The same arrays, those that own their memory and are smaller than a huge
// page (2 MB) copied side by side into one block advised for huge pages;
// views, larger arrays and arrays over bytes already moved are kept or share
// that copy. A model's many small weights, read at every decode step, then
// cost one TLB entry per 2 MB instead of one per 4 KB page. The checkpoint
// reader already places a file's small tensors this way; this is for weights
// made in memory. Returns the arrays unchanged when together they fill less
// than a huge page.
std::vector<mlx::core::array> gather_small_arrays(const std::vector<mlx::core::array>& arrays);

}  // namespace ostrel::engine
