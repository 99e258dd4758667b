// Safetensors files: an 8-byte little-endian header length, a JSON header
// describing each tensor's type, shape and byte range, then the data. Loading
// copies every tensor out of the file into memory of its own, so a file that
// is truncated or rewritten while the service runs changes nothing it holds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal.h"
#include "mlx/io.h"

namespace ostrel::engine {
namespace {

using json = nlohmann::json;

// Reads exactly `n` bytes at `offset`; false when the file ends first.
bool read_at(int fd, void* dst, size_t n, uint64_t offset) {
  auto* p = static_cast<char*>(dst);
  while (n > 0) {
    // One pread may deliver fewer bytes than asked, hence the loop. Each request is capped at 1
    // GiB, and a larger read takes several rounds. The offset is passed explicitly and the
    // descriptor's own position is never used, so the parallel tensor reads in load_safetensors
    // can share one descriptor.
    ssize_t got = ::pread(fd, p, std::min<size_t>(n, size_t{1} << 30), static_cast<off_t>(offset));
    // A signal arrived before any byte was read; nothing has advanced, so the same request is
    // repeated.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero means end of file and a negative value a read error; both give false, and dst may then
    // be partly filled.
    if (got <= 0) {
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Reads one byte of every page. The kernel filled them; on a virtual machine
// a page's first touch from the process itself can still trap to the
// hypervisor, which slowed the first request here by about a fifth.
void touch_pages(const void* data, size_t n) {
  // volatile keeps the compiler from dropping loads whose results are unused.
  const auto* p = static_cast<const volatile unsigned char*>(data);
  for (size_t i = 0; i < n; i += 4096) {
    (void)p[i];
  }
}

// Closes the descriptor on every way out of the scope, including the exceptions fail() throws. It
// must not be copied, since each copy would close the same descriptor.
struct FileCloser {
  int fd;
  ~FileCloser() { close(fd); }
};

// Matching is exact and case-sensitive. The names must mirror dtype_to_name, or a file written by
// save_safetensors could not be loaded again.
std::optional<Dtype> dtype_from_name(const std::string& s) {
  if (s == "F32") return mlx::core::float32;
  if (s == "F16") return mlx::core::float16;
  if (s == "BF16") return mlx::core::bfloat16;
  if (s == "I32") return mlx::core::int32;
  if (s == "I64") return mlx::core::int64;
  if (s == "U32") return mlx::core::uint32;
  if (s == "U8") return mlx::core::uint8;
  if (s == "BOOL") return mlx::core::bool_;
  return std::nullopt;
}

// Returns null for a type without a name here, which save_safetensors turns into an exception
// before it opens the file.
const char* dtype_to_name(Dtype t) {
  switch (t.val) {
    case Dtype::Val::float32: return "F32";
    case Dtype::Val::float16: return "F16";
    case Dtype::Val::bfloat16: return "BF16";
    case Dtype::Val::int32: return "I32";
    case Dtype::Val::int64: return "I64";
    case Dtype::Val::uint32: return "U32";
    case Dtype::Val::uint8: return "U8";
    case Dtype::Val::bool_: return "BOOL";
    default: return nullptr;
  }
}

// The format's reference reader refuses longer headers; bounding the length
// before reading keeps a damaged file from costing gigabytes.
constexpr uint64_t kMaxHeaderBytes = 100000000;

// Because this never returns, code after a check may rely on it, as parse_entry does when it
// dereferences the dtype right after testing it.
[[noreturn]] void fail(const std::string& path, const std::string& problem) {
  throw std::runtime_error(msg("load_safetensors", "Invalid safetensors file '", path, "': ", problem));
}

// A non-negative integer JSON value that fits in uint64.
bool as_count(const json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  // Covers values held as signed integers. A number written with a fraction, such as 4.0, is
  // neither kind and is refused.
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) {
      return false;
    }
    out = static_cast<uint64_t>(i);
    return true;
  }
  return false;
}

// begin and end are byte positions counted from the start of the data section, not of the file,
// and end is exclusive.
struct Entry {
  std::string name;
  Dtype dtype = mlx::core::float32;
  Shape shape;
  uint64_t begin = 0;
  uint64_t end = 0;
};

// Turns one header entry into an Entry or throws. On return the range lies inside the data section
// and its length equals the element count times the item size, so the loader can allocate and read
// without further checks.
Entry parse_entry(const std::string& path, const std::string& name, const json& info, uint64_t data_size) {
  if (!info.is_object()) {
    fail(path, "entry '" + name + "' is not an object");
  }
  Entry e;
  e.name = name;
  auto dt = info.find("dtype");
  if (dt == info.end() || !dt->is_string()) {
    fail(path, "tensor '" + name + "' has no dtype");
  }
  auto t = dtype_from_name(dt->get<std::string>());
  if (!t) {
    fail(path, "tensor '" + name + "' has unsupported dtype '" + dt->get<std::string>() + "'");
  }
  e.dtype = *t;
  auto sh = info.find("shape");
  if (sh == info.end() || !sh->is_array()) {
    fail(path, "tensor '" + name + "' has no shape");
  }
  // Starting at 1 makes an empty shape a scalar: an F32 scalar needs exactly 4 bytes.
  uint64_t count = 1;
  bool overflow = false;
  for (const auto& d : *sh) {
    uint64_t v = 0;
    if (!as_count(d, v)) {
      fail(path, "tensor '" + name + "' has a shape entry that is not a non-negative integer");
    }
    // Checked before the cast below, which would otherwise change the value.
    if (v > static_cast<uint64_t>(std::numeric_limits<mlx::core::ShapeElem>::max())) {
      fail(path, "tensor '" + name + "' has a dimension too large (" + std::to_string(v) + ")");
    }
    e.shape.push_back(static_cast<mlx::core::ShapeElem>(v));
    // Unsigned multiplication wraps silently, so the test comes before it. The flag stays set even
    // if a later dimension of 0 brings count back to 0.
    if (v != 0 && count > std::numeric_limits<uint64_t>::max() / v) {
      overflow = true;
    }
    count *= v;
  }
  auto off = info.find("data_offsets");
  if (off == info.end() || !off->is_array() || off->size() != 2 || !as_count((*off)[0], e.begin) ||
      !as_count((*off)[1], e.end)) {
    fail(path, "tensor '" + name + "' needs data_offsets [begin, end] of non-negative integers");
  }
  // Must precede the size comparison below, where end - begin would wrap for a reversed range.
  if (e.begin > e.end) {
    fail(path, "tensor '" + name + "' has data_offsets out of order");
  }
  if (e.end > data_size) {
    fail(path, "tensor '" + name + "' ends at byte " + std::to_string(e.end) + " past the data section of " +
                   std::to_string(data_size) + " bytes");
  }
  // The division guards the product against wrapping. Shape [2, 3] with F16 gives 6 * 2 = 12, so
  // offsets [0, 12] pass and [0, 24] fail; a shape containing 0 needs an empty range.
  if (overflow || (count != 0 && count > std::numeric_limits<uint64_t>::max() / e.dtype.size) ||
      count * e.dtype.size != e.end - e.begin) {
    fail(path, "tensor '" + name + "' has " + std::to_string(e.end - e.begin) +
                   " bytes, which does not match its shape " + shape_str(e.shape) + " and dtype");
  }
  return e;
}

}  // namespace
}  // namespace ostrel::engine

namespace mlx::core {

using namespace ostrel::engine;

SafetensorsLoad load_safetensors(const std::string& file, StreamOrDevice) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error(msg("load_safetensors", "Failed to open file '", file, "': ", std::strerror(errno)));
  }
  FileCloser closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    fail(file, std::string("cannot stat: ") + std::strerror(errno));
  }
  // Everything below relies on st_size being the number of readable bytes, which holds for regular
  // files but not for pipes or devices.
  if (!S_ISREG(st.st_mode)) {
    fail(file, "not a regular file");
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < 8) {
    fail(file, "file is shorter than the 8-byte header length");
  }
  unsigned char len[8];
  if (!read_at(fd, len, 8, 0)) {
    fail(file, "file is shorter than the 8-byte header length");
  }
  uint64_t n = 0;
  // Assembles the little-endian value from the highest byte down, whatever the host's byte order:
  // bytes 16, 1, 0, 0, 0, 0, 0, 0 give 1 * 256 + 16 = 272.
  for (int i = 7; i >= 0; --i) {
    n = (n << 8) | len[i];
  }
  if (n > kMaxHeaderBytes) {
    fail(file, "header length " + std::to_string(n) + " is over the limit of " + std::to_string(kMaxHeaderBytes) +
                   " bytes");
  }
  // The minimum of 8 bytes checked earlier keeps size - 8 from wrapping.
  if (n > size - 8) {
    fail(file, "header length " + std::to_string(n) + " runs past the end of the file (" + std::to_string(size) +
                   " bytes)");
  }
  std::string header_text(static_cast<size_t>(n), '\0');
  if (!read_at(fd, header_text.data(), header_text.size(), 8)) {
    fail(file, "file ended while reading the header");
  }
  json header;
  try {
    header = json::parse(header_text);
  } catch (const json::exception& e) {
    fail(file, std::string("header is not valid JSON: ") + e.what());
  }
  if (!header.is_object()) {
    fail(file, "header is not a JSON object");
  }
  // A file of 1000 bytes with a 272-byte header has 720 data bytes starting at byte 280.
  const uint64_t data_size = size - 8 - n;
  const uint64_t data_start = 8 + n;

  std::unordered_map<std::string, std::string> metadata;
  std::vector<Entry> entries;
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (it.key() == "__metadata__") {
      if (!it->is_object()) {
        fail(file, "__metadata__ is not an object");
      }
      for (auto m = it->begin(); m != it->end(); ++m) {
        if (!m->is_string()) {
          fail(file, "__metadata__ value '" + m.key() + "' is not a string");
        }
        metadata[m.key()] = m->get<std::string>();
      }
      continue;
    }
    entries.push_back(parse_entry(file, it.key(), *it, data_size));
  }

  // Byte ranges must not share any byte (empty ranges share none).
  std::vector<const Entry*> order;
  // The pointers refer into entries, which must not grow from here on.
  for (const auto& e : entries) {
    if (e.end > e.begin) {
      order.push_back(&e);
    }
  }
  // Once sorted by begin, comparing neighbours is enough: if each range starts at or after the end
  // of the one before, no two can meet. [0, 8) and [8, 12) pass, while [0, 8) and [4, 12) fail.
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->begin < b->begin; });
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i]->begin < order[i - 1]->end) {
      fail(file, "tensors '" + order[i - 1]->name + "' and '" + order[i]->name + "' overlap");
    }
  }

  // Small tensors side by side on huge pages, the others in memory of their
  // own; read in parallel (page-cache copies are faster on several cores).
  std::vector<size_t> sizes;
  // sizes, storages and entries share one index from here to the end of the function.
  for (const Entry& e : entries) {
    sizes.push_back(static_cast<size_t>(e.end - e.begin));
  }
  std::vector<std::shared_ptr<Storage>> storages = pack_small(sizes);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!storages[i]) {
      storages[i] = Storage::allocate(sizes[i]);
    }
  }
  // The tasks write to separate storages and only read shared state. The descriptor has to stay
  // open until all of them are done, so closer must outlive this call.
  parallel_for(static_cast<int64_t>(entries.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const Entry& en = entries[static_cast<size_t>(i)];
      Storage& st = *storages[static_cast<size_t>(i)];
      if (st.nbytes > 0 && !read_at(fd, st.data, st.nbytes, data_start + en.begin)) {
        fail(file, "file ended while reading tensor '" + en.name + "'");
      }
      touch_pages(st.data, st.nbytes);
      // A C++ bool holding anything but 0 or 1 is undefined behaviour, so such bytes are refused
      // before an array exposes them.
      if (en.dtype == bool_) {
        const auto* p = static_cast<const unsigned char*>(st.data);
        for (size_t k = 0; k < st.nbytes; ++k) {
          if (p[k] > 1) {
            fail(file, "tensor '" + en.name + "' holds a BOOL byte that is neither 0 nor 1");
          }
        }
      }
    }
  });
  std::unordered_map<std::string, array> tensors;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // The array takes over the storage, leaving storages[i] null. The file's data is row-major, so
    // strides follow from the shape alone and the element offset is 0.
    tensors.insert_or_assign(e.name, ArrayAccess::make(std::move(storages[i]), e.shape, row_strides(e.shape), 0, e.dtype));
  }
  return {std::move(tensors), std::move(metadata)};
}

void save_safetensors(std::string file, std::unordered_map<std::string, array> a,
                      std::unordered_map<std::string, std::string> metadata) {
  // MLX's writer adds the extension when it is missing.
  const std::string ext = ".safetensors";
  // The length test comes first because the subtraction would wrap for a shorter name. "model"
  // becomes "model.safetensors".
  if (file.size() < ext.size() || file.compare(file.size() - ext.size(), ext.size(), ext) != 0) {
    file += ext;
  }
  // Sorting by name makes the layout independent of the hash map's iteration order; ordered_json
  // then keeps the insertion order in the header.
  std::map<std::string, array> sorted(a.begin(), a.end());
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata.empty()) {
    std::map<std::string, std::string> m(metadata.begin(), metadata.end());
    header["__metadata__"] = m;
  }
  std::vector<array> contents;
  uint64_t offset = 0;
  for (const auto& [name, arr] : sorted) {
    // This key is reserved for the metadata, and a tensor under it would replace that entry.
    if (name == "__metadata__") {
      throw std::invalid_argument(msg("save_safetensors", "A tensor cannot be named __metadata__."));
    }
    const char* dt = dtype_to_name(arr.dtype());
    if (dt == nullptr) {
      throw std::invalid_argument(msg("save_safetensors", "Tensor '", name, "' has type ", arr.dtype(),
                                      ", which safetensors files cannot hold."));
    }
    // Gives row-major data without gaps, so nbytes() is the exact length of the block written
    // later.
    array c = contiguous(arr);
    // Ranges are packed back to back: a first F32 tensor of shape [2, 3] gets [0, 24], and the
    // next begins at 24.
    header[name] = {{"dtype", dt}, {"shape", c.shape()}, {"data_offsets", {offset, offset + c.nbytes()}}};
    offset += c.nbytes();
    contents.push_back(std::move(c));
  }
  std::string text = header.dump();
  // Pads with spaces, which JSON allows after the value, so that the data starts at a multiple of
  // 8: 61 characters get 3 spaces, 64 get none.
  text.append((8 - text.size() % 8) % 8, ' ');
  // Opening truncates an existing file, so it waits until every name and type has been accepted.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::runtime_error(msg("save_safetensors", "Failed to open file '", file, "' for writing."));
  }
  unsigned char len[8];
  uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) {
    len[i] = static_cast<unsigned char>(n >> (8 * i));
  }
  out.write(reinterpret_cast<const char*>(len), 8);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Must follow the order in which the offsets were assigned above.
  for (const auto& c : contents) {
    if (c.nbytes() > 0) {
      out.write(c.data<char>(), static_cast<std::streamsize>(c.nbytes()));
    }
  }
  // Pushes out buffered bytes before the check. Stream errors persist, so this one test covers all
  // the writes above.
  out.flush();
  if (!out) {
    throw std::runtime_error(msg("save_safetensors", "Failed to write file '", file, "'."));
  }
}

}  // namespace mlx::core
