/*
 * Names where an operation should run: a stream, a device, or by default neither.
 */
#pragma once

#include <variant>

#include "mlx/device.h"

namespace mlx::core {

struct Stream {
  int index;
  Device device;
  explicit Stream(int i, Device d) : index(i), device(d) {}
};

// Only the index counts; the device is not compared.
inline bool operator==(const Stream& a, const Stream& b) { return a.index == b.index; }

Stream default_stream(Device d);
Stream new_stream(Device d);

using StreamOrDevice = std::variant<std::monostate, Stream, Device>;

}  // namespace mlx::core
