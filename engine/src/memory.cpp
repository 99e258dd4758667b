#include "mlx/memory.h"
#include "ostrel/engine_memory.h"

#include "internal.h"

namespace mlx::core {

size_t get_cache_memory() { return ostrel::engine::buffer_cache::cached_bytes(); }

size_t set_cache_limit(size_t limit) {
  const size_t previous = ostrel::engine::buffer_cache::limit();
  ostrel::engine::buffer_cache::set_limit(limit);
  return previous;
}

void clear_cache() { ostrel::engine::buffer_cache::clear(); }

}  // namespace mlx::core

namespace ostrel::engine {

void prefault_buffers(size_t bytes) { buffer_cache::prefault(bytes); }

}  // namespace ostrel::engine
