#pragma once

namespace mlx::core {

struct Device {
  enum class DeviceType { cpu, gpu };
  static constexpr DeviceType cpu = DeviceType::cpu;
  static constexpr DeviceType gpu = DeviceType::gpu;

  Device(DeviceType t, int i = 0) : type(t), index(i) {}  // NOLINT

  DeviceType type;
  int index;
};

inline bool operator==(const Device& a, const Device& b) {
  return a.type == b.type && a.index == b.index;
}
inline bool operator!=(const Device& a, const Device& b) { return !(a == b); }

// Everything runs on the CPU; a GPU request is accepted and served there.
const Device& default_device();
void set_default_device(const Device& d);

namespace metal {
inline bool is_available() { return false; }
}  // namespace metal

}  // namespace mlx::core
