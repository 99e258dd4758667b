// Feeds arbitrary bytes to the safetensors reader through a real file, since
// the reader maps files. Every accepted tensor is read end to end so a bad
// bound shows up as a fault.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "mlx/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    // Memory-backed when available: the file is rewritten for every input.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp ? tmp : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    return dir + "/ostrel_safetensors_fuzz_" + std::to_string(getpid()) + ".safetensors";
  }();
  static const bool cleanup_registered = [] {
    std::atexit([] { unlink(path.c_str()); });
    return true;
  }();
  (void)cleanup_registered;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    return 0;
  }
  if (size > 0) {
    std::fwrite(data, 1, size, f);
  }
  std::fclose(f);
  try {
    auto loaded = mlx::core::load_safetensors(path);
    volatile unsigned sum = 0;
    for (const auto& [name, a] : loaded.first) {
      const auto* p = a.data<unsigned char>();
      for (size_t i = 0; i < a.nbytes(); ++i) {
        sum = sum + p[i];
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
