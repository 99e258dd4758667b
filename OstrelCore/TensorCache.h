#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <mlx/array.h>
#include <mlx/dtype.h>
#include <mlx/transforms.h>

namespace ostrel {

// A thread-safe map from a key to an array that is made once and handed out
// from then on. Entries are never removed. The lock is held only to look up
// and to store, never while an array is made: two threads missing the same
// key both make it, the later store wins, and each returns its own array.
template <typename Key, typename Hash = std::hash<Key>>
class TensorCache {
 public:
  TensorCache() = default;
  TensorCache(const TensorCache&) = delete;
  TensorCache& operator=(const TensorCache&) = delete;

  // The stored array for `key`, made by `make()` (and evaluated when
  // `evaluate` is true) on the first request.
  template <typename Make>
  mlx::core::array value(const Key& key, bool evaluate, Make&& make) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = values_.find(key);
      if (it != values_.end()) return it->second;
    }
    mlx::core::array made = std::forward<Make>(make)();
    if (evaluate) mlx::core::eval(made);
    {
      std::lock_guard<std::mutex> guard(lock_);
      values_.insert_or_assign(key, made);
    }
    return made;
  }

 private:
  std::mutex lock_;
  std::unordered_map<Key, mlx::core::array, Hash> values_;
};

// Process-wide caches of constants, created on first use.
namespace SharedTensorCache {

// Zero-dimensional `value` in `dtype`. Key: name-dtype; the value is not
// part of the key, so a name stands for one constant.
mlx::core::array scalar(float value, mlx::core::Dtype dtype, const std::string& name);
// Zeros of `shape` and `dtype`. Key: name-<dims joined by "x">-dtype.
mlx::core::array zeros(const mlx::core::Shape& shape, mlx::core::Dtype dtype, const std::string& name);
// float32 zeros [1, 1, predHidden] named "blank_embedding".
mlx::core::array blankEmbedding(int predHidden);
// The int32 array [[token]] of shape [1, 1].
mlx::core::array tokenInput(int token);

}  // namespace SharedTensorCache

}  // namespace ostrel
