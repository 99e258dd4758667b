#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mlx/mlx.h"

namespace mx = mlx::core;
namespace fs = std::filesystem;

namespace {

class SafetensorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ostrel_safetensors_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A file of the 8-byte length, the header text and the data bytes.
  std::string write(const std::string& name, const std::string& header, size_t data_bytes,
                    std::optional<uint64_t> length = std::nullopt) {
    std::string p = path(name);
    std::ofstream out(p, std::ios::binary);
    uint64_t n = length.value_or(header.size());
    for (int i = 0; i < 8; ++i) {
      out.put(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    out << header;
    out << std::string(data_bytes, '\0');
    return p;
  }

  fs::path dir_;
};

std::vector<unsigned char> bytes_of(const mx::array& a) {
  const auto* p = a.data<unsigned char>();
  return std::vector<unsigned char>(p, p + a.nbytes());
}

}  // namespace

TEST_F(SafetensorsTest, RoundTripsEveryTypeWithMetadata) {
  std::vector<float> f = {1.5f, -2.0f, 3.25f, 0.0f, 1e-3f, 7.0f};
  std::vector<int64_t> i64 = {-5, 1LL << 40, 3};
  std::vector<int32_t> i32 = {-1, 2, 3, 4};
  std::vector<uint32_t> u32 = {0xdeadbeefu, 1u};
  std::vector<uint8_t> u8 = {0, 255, 7};
  std::vector<uint8_t> b = {1, 0, 1};
  std::unordered_map<std::string, mx::array> in = {
      {"f32", mx::array(f.data(), {2, 3})},
      {"f16", mx::array(f.data(), {3, 2}, mx::float16)},
      {"bf16", mx::array(f.data(), {6}, mx::bfloat16)},
      {"i32", mx::array(i32.data(), {2, 2})},
      {"i64", mx::array(i64.data(), {3})},
      {"u32", mx::array(u32.data(), {2})},
      {"a_u8", mx::array(u8.data(), {3})},  // first and of odd size: the next tensor starts unaligned
      {"v_bool", mx::array(b.data(), {3}, mx::bool_)},
      {"empty", mx::array(f.data(), {0, 4})},
      {"scalar", mx::array(2.5f)},
  };
  std::unordered_map<std::string, std::string> meta = {{"format", "mlx"}, {"note", "round trip"}};
  std::string p = path("all.safetensors");
  mx::save_safetensors(p, in, meta);

  // The header is padded with spaces to a multiple of 8.
  std::ifstream raw(p, std::ios::binary);
  unsigned char len[8];
  raw.read(reinterpret_cast<char*>(len), 8);
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) {
    n = (n << 8) | len[i];
  }
  EXPECT_EQ(n % 8, 0u);

  auto [out, out_meta] = mx::load_safetensors(p);
  EXPECT_EQ(out_meta, meta);
  ASSERT_EQ(out.size(), in.size());
  for (const auto& [name, a] : in) {
    SCOPED_TRACE(name);
    auto it = out.find(name);
    ASSERT_NE(it, out.end());
    EXPECT_EQ(it->second.dtype(), a.dtype());
    EXPECT_EQ(it->second.shape(), a.shape());
    EXPECT_EQ(bytes_of(it->second), bytes_of(a));
  }

  // Loaded arrays keep the file's mapping alive on their own.
  mx::array kept = out.at("f32");
  out.clear();
  EXPECT_EQ(kept.data<float>()[2], 3.25f);

  // Like MLX, the writer adds the extension when it is missing.
  mx::save_safetensors(path("plain"), {{"x", in.at("a_u8")}});
  EXPECT_TRUE(fs::exists(path("plain.safetensors")));
}

TEST_F(SafetensorsTest, MalformedFilesAreRejectedWithThePath) {
  struct Case {
    const char* name;
    std::string header;
    size_t data;
    std::optional<uint64_t> length;
  };
  const std::string ok_entry = R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
  const Case cases[] = {
      {"header length past the end", "{}", 0, 1000},
      {"huge header length", "{}", 0, ~uint64_t{0}},
      {"bad JSON", "{\"a\":", 0, std::nullopt},
      {"not an object", "[1,2]", 0, std::nullopt},
      {"offsets past the end", "{" + ok_entry + "}", 4, std::nullopt},
      {"offsets out of order", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 8, std::nullopt},
      {"overlapping", "{" + ok_entry + R"(,"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})", 12,
       std::nullopt},
      {"size mismatch", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8, std::nullopt},
      {"negative dimension", R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8, std::nullopt},
      {"fractional dimension", R"({"a":{"dtype":"F32","shape":[2.5],"data_offsets":[0,8]}})", 8, std::nullopt},
      {"unknown dtype", R"({"a":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", 8, std::nullopt},
      {"missing offsets", R"({"a":{"dtype":"F32","shape":[2]}})", 8, std::nullopt},
      {"element count overflow",
       R"({"a":{"dtype":"F32","shape":[2147483647,2147483647,2147483647,2147483647],"data_offsets":[0,0]}})", 0,
       std::nullopt},
      {"metadata not strings", R"({"__metadata__":{"k":1}})", 0, std::nullopt},
      {"bool byte not 0 or 1", R"({"a":{"dtype":"BOOL","shape":[1],"data_offsets":[0,1]}})", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string file = std::string(c.name) + ".safetensors";
    for (auto& ch : file) {
      ch = ch == ' ' ? '_' : ch;
    }
    std::string p = write(file, c.header, c.data, c.length);
    if (std::string(c.name) == "bool byte not 0 or 1") {
      std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out | std::ios::app);
      f.put(2);
    }
    try {
      mx::load_safetensors(p);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << c.name << ": " << e.what();
    }
  }

  // Too short to hold the header length, and a missing file.
  std::string shortp = path("short.safetensors");
  std::ofstream(shortp, std::ios::binary) << "abc";
  for (const auto& p : {shortp, path("missing.safetensors")}) {
    try {
      mx::load_safetensors(p);
      ADD_FAILURE() << p << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
    }
  }

  // Empty tensors may share an offset with anything; a file with no data is fine.
  std::string good = write("good.safetensors",
                           "{" + ok_entry + R"(,"e":{"dtype":"U8","shape":[0,3],"data_offsets":[4,4]}})", 8);
  auto [t, meta] = mx::load_safetensors(good);
  EXPECT_EQ(t.at("e").shape(), mx::Shape({0, 3}));
  EXPECT_EQ(t.at("a").shape(), mx::Shape({2}));
  EXPECT_TRUE(mx::load_safetensors(write("none.safetensors", "{}", 0)).first.empty());
}

// A header length over the format's limit is refused before anything is
// read, even when the (sparse) file is long enough to hold it.
TEST_F(SafetensorsTest, HeaderLengthOverTheLimitIsRefusedBeforeReading) {
  struct Case {
    uint64_t length;
    bool refused_for_length;
  };
  const Case cases[] = {{uint64_t{3} << 30, true}, {100000001, true}, {100000000, false}};
  for (const Case& c : cases) {
    std::string p = write("sparse.safetensors", "", 0, c.length);
    fs::resize_file(p, 8 + c.length);
    try {
      mx::load_safetensors(p);
      ADD_FAILURE() << c.length << ": no error";
    } catch (const std::runtime_error& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find(p), std::string::npos) << m;
      EXPECT_EQ(m.find("header length " + std::to_string(c.length) + " is over the limit of 100000000 bytes") !=
                    std::string::npos,
                c.refused_for_length)
          << m;
    }
  }
}

// A checkpoint rewritten or truncated under a running service: the loaded
// arrays keep their values and stay readable (no SIGBUS from a cut mapping).
TEST_F(SafetensorsTest, LoadedArraysOutliveChangesToTheFile) {
  std::vector<float> big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<float>(i % 1000) * 0.5f;
  }
  std::unordered_map<std::string, mx::array> in = {{"w", mx::array(big.data(), {1024, 1024})},
                                                   {"b", mx::array(big.data(), {16})}};
  std::string p = path("model.safetensors");
  mx::save_safetensors(p, in);
  auto [out, meta] = mx::load_safetensors(p);
  const auto before_w = bytes_of(out.at("w"));

  // Rewritten in place with other weights...
  {
    std::vector<float> other(big.size(), -1.0f);
    mx::save_safetensors(p, {{"w", mx::array(other.data(), {1024, 1024})}, {"b", mx::array(other.data(), {16})}});
  }
  EXPECT_EQ(bytes_of(out.at("w")), before_w);
  // ...then cut to a few bytes.
  fs::resize_file(p, 8);
  EXPECT_EQ(bytes_of(out.at("w")), before_w);
  mx::array y = mx::matmul(mx::reshape(out.at("b"), {1, 16}), mx::slice(out.at("w"), {0, 0}, {16, 1024}));
  EXPECT_EQ(y.shape(), (mx::Shape{1, 1024}));
  EXPECT_TRUE(std::isfinite(mx::sum(y).item<float>()));
}

// A checkpoint's small tensors are read side by side into one block (one
// TLB entry per 2 MB when decoding reads them all), the large ones and the
// empty ones on their own; every byte as written, and the block lives as
// long as any tensor from it.
TEST_F(SafetensorsTest, SmallTensorsShareOneBlockAndOutliveTheirNeighbours) {
  std::unordered_map<std::string, mx::array> in;
  for (int i = 0; i < 12; ++i) {
    std::vector<float> v(256 * 256);
    for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>(i * 1000 + static_cast<int>(k % 997));
    in.insert_or_assign("s" + std::to_string(i), mx::array(v.data(), {256, 256}));  // 256 KB each
  }
  std::vector<float> tiny = {1.5f, -2.0f, 3.25f};
  in.insert_or_assign("tiny", mx::array(tiny.data(), {3}));
  std::vector<float> large(1 << 20, 0.25f);
  in.insert_or_assign("large", mx::array(large.data(), {1024, 1024}));  // 4 MB
  in.insert_or_assign("empty", mx::zeros({0, 4}, mx::float32));
  const std::string p = path("model.safetensors");
  mx::save_safetensors(p, in);
  auto out = mx::load_safetensors(p).first;

  for (const auto& [name, a] : in) {
    ASSERT_EQ(out.at(name).shape(), a.shape()) << name;
    EXPECT_EQ(bytes_of(out.at(name)), bytes_of(a)) << name;
  }
  auto address = [&](const std::string& name) { return reinterpret_cast<uintptr_t>(out.at(name).data<void>()); };
  uintptr_t lo = address("tiny"), hi = address("tiny");
  for (int i = 0; i < 12; ++i) {
    const uintptr_t a = address("s" + std::to_string(i));
    EXPECT_EQ(a % 64, 0u) << i;
    lo = std::min(lo, a);
    hi = std::max(hi, a);
  }
  EXPECT_LT(hi - lo, size_t{4} << 20);
  EXPECT_EQ(lo % (size_t{2} << 20), 0u);  // the block starts on a huge page
  EXPECT_TRUE(address("large") + (size_t{4} << 20) <= lo || address("large") >= hi + (256 << 10));

  // One tensor kept alone keeps its bytes.
  const mx::array kept = out.at("s7");
  const std::vector<unsigned char> want = bytes_of(in.at("s7"));
  out.clear();
  in.clear();
  EXPECT_EQ(bytes_of(kept), want);
}
