/*
 * Forwards the public cache controls to buffer_cache and repacks small arrays side by side in one
 * block. gather_small_arrays first picks the arrays that fill their whole storage, merging those
 * over the same bytes, then gets memory from pack_small, copies in parallel and builds new arrays
 * over the copies. Results keep the input order, and an array that gets no packed storage is
 * returned as it came.
 */
#include "mlx/memory.h"
#include "ostrel/engine_memory.h"

#include <cstring>
#include <map>
#include <utility>

#include "internal.h"
#include "thread_pool.h"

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

using mlx::core::array;

void prefault_buffers(size_t bytes) { buffer_cache::prefault(bytes); }

std::vector<array> gather_small_arrays(const std::vector<array>& arrays) {
  std::vector<array> out(arrays);
  // Arrays over the same bytes share one copy.
  std::map<std::pair<const void*, size_t>, size_t> placed;
  std::vector<size_t> first;  // the array each copy is made from
  std::vector<size_t> sizes;
  std::vector<size_t> copy_of(arrays.size(), SIZE_MAX);
  for (size_t i = 0; i < arrays.size(); ++i) {
    const array& a = arrays[i];
    const auto& st = ArrayAccess::storage(a);
    if (!a.flags().row_contiguous || st == nullptr || st->nbytes != a.nbytes()) {
      continue;  // a view into something larger stays with it
    }
    // first.size() is the index a new copy will get, so it has to be read before the push_back
    // below. Inputs X, Y, X give copy_of 0, 1, 0 and two copies.
    auto [it, fresh] = placed.emplace(std::make_pair(a.data<void>(), a.nbytes()), first.size());
    if (fresh) {
      first.push_back(i);
      sizes.push_back(a.nbytes());
    }
    copy_of[i] = it->second;
  }
  const std::vector<std::shared_ptr<Storage>> storages = pack_small(sizes);
  parallel_for(static_cast<int64_t>(first.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t c = b; c < e; ++c) {
      if (const auto& st = storages[static_cast<size_t>(c)]) {
        std::memcpy(st->data, arrays[first[static_cast<size_t>(c)]].data<void>(), st->nbytes);
      }
    }
  });
  for (size_t i = 0; i < arrays.size(); ++i) {
    if (copy_of[i] != SIZE_MAX && storages[copy_of[i]]) {
      const array& a = arrays[i];
      // Shape and dtype come from each array itself, since arrays sharing a copy agree only in
      // address and byte count.
      out[i] = ArrayAccess::make(storages[copy_of[i]], a.shape(), row_strides(a.shape()), 0, a.dtype());
    }
  }
  return out;
}

}  // namespace ostrel::engine
