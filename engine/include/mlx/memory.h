#pragma once

#include <cstddef>

namespace mlx::core {

// The engine keeps freed buffers for reuse; these bound and release them.
// Bytes held by freed buffers kept for reuse.
size_t get_cache_memory();
// Bounds the bytes kept for reuse (releasing the oldest over it) and
// returns the previous bound.
size_t set_cache_limit(size_t limit);
// Releases every buffer kept for reuse.
void clear_cache();

}  // namespace mlx::core
