/*
 * Turns arrays, shapes and floats into text and writes one summary line per array to standard
 * error. ArraySummaryTrace passes a stage's output to debugArraySummary, which gathers the
 * statistics, cuts a short sample of at most eight values from a non-scalar array, and joins the
 * pieces with the format functions.
 */
#include "lumbrac/TraceFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "OstrelCore/Console.h"
#include "OstrelCore/DTypeName.h"

namespace lumbrac {

namespace mx = mlx::core;

std::string formatFloat(float value) {
  // NaN and the infinities are spelled out here, so to_chars only sees finite values.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a format or precision argument to_chars picks the shortest round-trip text, which fits
  // well within 64 bytes; it writes no terminator, so r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, r.ptr);
}

std::string formatShape(const mx::Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

namespace {

// Recurses one axis per level and prints nested brackets. The offset is the row-major index of the
// current sub-array in flat: for shape [2, 3] the stride at axis 0 is 3, so row 1 starts at 3 and
// its last element is at 5.
void appendElements(std::string& out, const mx::array& a, size_t dim, int64_t offset, bool isFloat,
                    const mx::array& flat) {
  out += "[";
  int n = a.shape(static_cast<int>(dim));
  int64_t stride = 1;
  for (size_t d = dim + 1; d < a.ndim(); ++d) stride *= a.shape(static_cast<int>(d));
  for (int i = 0; i < n; ++i) {
    if (i) out += ", ";
    int64_t at = offset + i * stride;
    if (dim + 1 < a.ndim()) {
      appendElements(out, a, dim + 1, at, isFloat, flat);
    } else {
      float v = flat.data<float>()[at];
      if (isFloat) {
        out += formatFloat(v);
      } else {
        out += std::to_string(static_cast<long long>(v));
      }
    }
  }
  out += "]";
}

}  // namespace

std::string formatArray(const mx::array& a) {
  // Other types, bool included, are printed as whole numbers.
  bool isFloat = a.dtype() == mx::float32 || a.dtype() == mx::float16 || a.dtype() == mx::bfloat16;
  mx::array flat = mx::astype(mx::reshape(a, {-1}), mx::float32);
  std::string body;
  if (a.ndim() == 0) {
    float v = flat.size() ? flat.data<float>()[0] : 0.0f;
    body = isFloat ? formatFloat(v) : std::to_string(static_cast<long long>(v));
  } else {
    appendElements(body, a, 0, 0, isFloat, flat);
  }
  return "array(" + body + ", dtype=" + ostrel::dtypeName(a.dtype()) + ")";
}

std::pair<float, float> meanAndStd(const mx::array& a) {
  // An empty array has no mean, so both values are NaN and the trace shows "nan".
  if (a.size() == 0) return {std::nanf(""), std::nanf("")};
  mx::array x = mx::astype(a, mx::float32);
  mx::array m = mx::mean(x);
  mx::array sd = mx::sqrt(mx::mean(mx::square(x - m)));
  return {m.item<float>(), sd.item<float>()};
}

void debugArraySummary(const std::string& name, const mx::array& x) {
  auto [mean, stdev] = meanAndStd(x);

  mx::array first = x;
  if (x.ndim() >= 3) {
    const int last = x.shape(-1);
    if (x.shape(0) > 0 && x.shape(1) > 0) {
      // Index 0 on every axis but the last, where up to 8 values are kept: [1, 13, 1024] is sliced
      // to [1, 1, 8] and reshaped to [8].
      mx::Shape start(x.ndim(), 0), stop(x.ndim(), 1);
      stop.back() = std::min(last, 8);
      first = mx::reshape(mx::slice(x, start, stop), {stop.back()});
    } else {
      first = mx::zeros({0}, x.dtype());
    }
  } else if (x.ndim() == 2) {
    if (x.shape(0) > 0) {
      first = mx::reshape(mx::slice(x, {0, 0}, {1, std::min(x.shape(1), 8)}), {std::min(x.shape(1), 8)});
    } else {
      first = mx::zeros({0}, x.dtype());
    }
  } else if (x.ndim() == 1) {
    first = mx::slice(x, {0}, {std::min(x.shape(0), 8)});
  }

  std::ostringstream line;
  line << "debug " << name << " shape=" << formatShape(x.shape()) << " mean=" << formatFloat(mean)
       << " std=" << formatFloat(stdev) << " first=" << formatArray(first);
  ostrel::printErrorLine(line.str());
}

void ArraySummaryTrace::stageDone(std::string_view stage, const std::optional<mx::array>& output) {
  // A stage reported without an output leaves no line.
  if (output) debugArraySummary(std::string(stage), *output);
}

}  // namespace lumbrac
