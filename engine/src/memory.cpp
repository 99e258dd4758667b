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
  constexpr size_t kHugePage = size_t{2} << 20;
  constexpr size_t kAlign = 64;
  std::vector<array> out(arrays);
  // Arrays over the same bytes share one copy.
  std::map<std::pair<const void*, size_t>, size_t> placed;
  std::vector<size_t> first;  // index of the array each copy is made from
  std::vector<size_t> copy_of(arrays.size(), SIZE_MAX);
  std::vector<size_t> offsets;
  size_t total = 0;
  for (size_t i = 0; i < arrays.size(); ++i) {
    const array& a = arrays[i];
    const auto& st = ArrayAccess::storage(a);
    if (!a.flags().row_contiguous || a.nbytes() == 0 || st == nullptr || st->nbytes >= kHugePage) {
      continue;
    }
    auto [it, fresh] = placed.emplace(std::make_pair(a.data<void>(), a.nbytes()), first.size());
    if (fresh) {
      first.push_back(i);
      offsets.push_back(total);
      total += (a.nbytes() + kAlign - 1) / kAlign * kAlign;
    }
    copy_of[i] = it->second;
  }
  if (total < kHugePage) {
    return out;
  }
  void* block = buffer_cache::own_block(total);
  if (block == nullptr) {
    return out;  // they stay where they are
  }
  std::shared_ptr<void> owner(block, [total](void* p) { buffer_cache::free_own_block(p, total); });
  auto* base = static_cast<char*>(block);
  parallel_for(static_cast<int64_t>(first.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t c = b; c < e; ++c) {
      const array& a = arrays[first[static_cast<size_t>(c)]];
      std::memcpy(base + offsets[static_cast<size_t>(c)], a.data<void>(), a.nbytes());
    }
  });
  std::vector<std::shared_ptr<Storage>> storages(first.size());
  for (size_t i = 0; i < arrays.size(); ++i) {
    const size_t c = copy_of[i];
    if (c == SIZE_MAX) {
      continue;
    }
    const array& a = arrays[i];
    if (storages[c] == nullptr) {
      storages[c] = Storage::wrap(base + offsets[c], a.nbytes(), owner);
    }
    out[i] = ArrayAccess::make(storages[c], a.shape(), row_strides(a.shape()), 0, a.dtype());
  }
  return out;
}

}  // namespace ostrel::engine
