/*
 * Turns a name, dtype and shape, or a token id, into a key and asks a process-wide cache for the
 * array, which is made and evaluated on the first request.
 */
#include "OstrelCore/TensorCache.h"

#include <mlx/ops.h>

#include "OstrelCore/DTypeName.h"

namespace ostrel::SharedTensorCache {

namespace {

// A function-local static is built on the first call, and C++ makes that safe when several threads
// arrive together.
TensorCache<std::string>& scalarCache() {
  static TensorCache<std::string> cache;
  return cache;
}

TensorCache<std::string>& zeroCache() {
  static TensorCache<std::string> cache;
  return cache;
}

TensorCache<int>& tokenCache() {
  static TensorCache<int> cache;
  return cache;
}

}  // namespace

mlx::core::array scalar(float value, mlx::core::Dtype dtype, const std::string& name) {
  std::string key = name + "-" + dtypeName(dtype);
  return scalarCache().value(key, true, [&] { return mlx::core::array(value, dtype); });
}

mlx::core::array zeros(const mlx::core::Shape& shape, mlx::core::Dtype dtype, const std::string& name) {
  std::string key = name + "-";
  // Shape {1, 1, 640} named "blank_embedding" gives "blank_embedding-1x1x640-" and then the dtype
  // name.
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) key += "x";
    key += std::to_string(shape[i]);
  }
  key += "-";
  key += dtypeName(dtype);
  return zeroCache().value(key, true, [&] { return mlx::core::zeros(shape, dtype); });
}

mlx::core::array blankEmbedding(int predHidden) {
  return zeros({1, 1, predHidden}, mlx::core::float32, "blank_embedding");
}

mlx::core::array tokenInput(int token) {
  return tokenCache().value(token, true, [&] {
    // The array constructor copies the element, so a pointer to this local is enough.
    const int32_t id = token;
    return mlx::core::array(&id, mlx::core::Shape{1, 1}, mlx::core::int32);
  });
}

}  // namespace ostrel::SharedTensorCache
