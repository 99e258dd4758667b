// The front-end kit that lumbrac's, saffrin's and vortel's log-mel front ends
// compose: each table pairs the three services' configurations.

#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <mlx/mlx.h>

#include "OstrelCore/MelFilterBank.h"
#include "OstrelCore/Spectrum.h"
#include "OstrelCore/Windows.h"

namespace mx = mlx::core;
using ostrel::MelScale;
using ostrel::Padding;
using ostrel::WindowKind;

namespace {

// Reads an array back as float32, whatever its element type, so half-precision results can be
// compared with plain floats. MLX computes lazily, so eval() has to run before data() is read.
std::vector<float> values(const mx::array& a) {
  mx::array f = mx::copy(mx::astype(a, mx::float32));
  mx::eval(f);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// The complex counterpart of values(): it evaluates first, then converts element by element to the
// standard complex type.
std::vector<std::complex<float>> complexValues(const mx::array& a) {
  mx::array c = mx::copy(a);
  mx::eval(c);
  const auto* p = c.data<mx::complex64_t>();
  std::vector<std::complex<float>> out;
  for (size_t i = 0; i < c.size(); ++i) out.emplace_back(p[i].real(), p[i].imag());
  return out;
}

// A repeatable test signal: a sine of amplitude 0.4 plus noise from a linear congruential
// generator. The unsigned arithmetic wraps by definition, and with a 32-bit seed, seed >> 8 is
// below 2^24, so the noise stays within ±0.05 and the samples within ±0.45. The same n and seed
// give the same samples.
std::vector<float> signal(int n, unsigned seed) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[static_cast<size_t>(i)] = static_cast<float>(0.4 * std::sin(0.05 * i) + 0.1 * ((seed >> 8) / 16777216.0 - 0.5));
  }
  return x;
}

// The textbook symmetric windows in double precision, where point n runs from 0 to size - 1. A
// periodic window of size N equals the first N points of a symmetric one of size N + 1, so callers
// pass size + 1 for it. Sizes 0 and 1 are not meant for the cosine kinds, whose divisor would be
// -1 or 0.
double windowReference(WindowKind kind, double n, double size) {
  const double a = 2 * M_PI * n / (size - 1);
  switch (kind) {
    case WindowKind::hann:
      return 0.5 - 0.5 * std::cos(a);
    case WindowKind::hamming:
      return 0.54 - 0.46 * std::cos(a);
    case WindowKind::blackman:
      return 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a);
    case WindowKind::bartlett:
      return 1 - std::abs(n - (size - 1) / 2) / std::max((size - 1) / 2, 1.0);
  }
  return 0;
}

}  // namespace

TEST(FrontEndKit, WindowsInTheirFrames) {
  // zerosBefore is half the spare room, rounded down: 400 in 512 gives 112 / 2 = 56, and 401 in
  // 512 gives 111 / 2 = 55, leaving 56 zeros behind. A window longer than count is cut, not
  // squeezed: Blackman 600 keeps its first 512 values.
  struct Row {
    const char* style;
    WindowKind kind;
    bool periodic;
    int64_t size, count, frame;
    int64_t zerosBefore;  // then min(size, count) window values, zeros to the frame
  };
  const std::vector<Row> rows = {
      {"lumbrac: Hann 400 centred in 512", WindowKind::hann, false, 400, 400, 512, 56},
      {"lumbrac: Hann as long as the frame", WindowKind::hann, false, 512, 512, 512, 0},
      {"saffrin: Hamming 3 in 6, the odd zero at the end", WindowKind::hamming, false, 3, 6, 6, 1},
      {"saffrin: Blackman 600 keeps its first 512", WindowKind::blackman, false, 600, 512, 512, 0},
      {"saffrin: Bartlett 401 in 512", WindowKind::bartlett, false, 401, 512, 512, 55},
      {"vortel: periodic Hann 400", WindowKind::hann, true, 400, 400, 400, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.style);
    const std::vector<float> w = row.periodic ? ostrel::periodicHannValues(row.size)
                                              : ostrel::windowValues(row.kind, row.size, row.count);
    ASSERT_EQ(static_cast<int64_t>(w.size()), std::min(row.size, row.count));
    const std::vector<float> framed = ostrel::centredInFrame(w, row.frame);
    ASSERT_EQ(static_cast<int64_t>(framed.size()), row.frame);
    for (int64_t i = 0; i < row.frame; ++i) {
      // Position in the window of frame position i; outside 0 to w.size() - 1 the frame must hold
      // exact zeros.
      const int64_t n = i - row.zerosBefore;
      if (n < 0 || n >= static_cast<int64_t>(w.size())) {
        ASSERT_EQ(framed[static_cast<size_t>(i)], 0.0f) << i;
        continue;
      }
      ASSERT_EQ(framed[static_cast<size_t>(i)], w[static_cast<size_t>(n)]) << i;
      // The reference takes the full row.size even when the window was cut, so a window recomputed
      // for the shorter count would fail here.
      const double want = row.periodic ? windowReference(row.kind, static_cast<double>(n), row.size + 1.0)
                                       : windowReference(row.kind, static_cast<double>(n), static_cast<double>(row.size));
      ASSERT_NEAR(w[static_cast<size_t>(n)], want, 2e-6) << n;
    }
  }
  // A cosine formula would divide by zero at size 1, so sizes 0 and 1 are a case of their own:
  // both give a single 1.
  for (WindowKind kind : {WindowKind::hann, WindowKind::hamming, WindowKind::blackman, WindowKind::bartlett}) {
    EXPECT_EQ(values(ostrel::windowArray(kind, 0)), std::vector<float>{1.0f});
    EXPECT_EQ(values(ostrel::windowArray(kind, 1)), std::vector<float>{1.0f});
  }
  // The periodic window peaks at exactly 1 in its middle.
  EXPECT_EQ(ostrel::periodicHannValues(400)[200], 1.0f);
}

TEST(FrontEndKit, MelScalesAndFilterBanks) {
  struct Row {
    const char* style;
    int sampleRate, nFft, nMels;
    float fMin;
    std::optional<float> fMax;
    bool normalised;
    MelScale scale;
  };
  const std::vector<Row> rows = {
      {"lumbrac and saffrin: Slaney, 128 bands to 8 kHz", 16000, 512, 128, 0.0f, std::nullopt, true, MelScale::slaney},
      {"saffrin: Slaney from 30 Hz to 7600 Hz", 16000, 512, 80, 30.0f, 7600.0f, true, MelScale::slaney},
      {"saffrin: HTK, not normalised", 8000, 256, 40, 50.0f, 4000.0f, false, MelScale::htk},
      {"vortel-sized: Slaney, 128 bands, 22.05 kHz", 22050, 1024, 128, 0.0f, std::nullopt, true, MelScale::slaney},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.style);
    // Slaney's scale rises by 3/200 per Hz below 1000 Hz and logarithmically above it. In this
    // form, it is counted from fMin: with fMin 0, 1000 Hz maps to 15 and 3000 Hz to about 30.98,
    // while with fMin 30, 1000 Hz maps to 14.55. The HTK formula ignores fMin.
    auto toMel = [&](double f) {
      if (r.scale == MelScale::htk) return 2595 * std::log10(1 + f / 700);
      return f < 1000 ? (f - r.fMin) * 3 / 200 : (1000 - r.fMin) * 3 / 200 + std::log(f / 1000) * 27 / std::log(6.4);
    };
    // The inverse of toMel. It switches branch at the mel value of 1000 Hz, which itself moves
    // with fMin.
    auto toHz = [&](double m) {
      if (r.scale == MelScale::htk) return 700 * (std::pow(10, m / 2595) - 1);
      const double minLogMel = (1000 - r.fMin) * 3 / 200;
      return m < minLogMel ? m * 200 / 3 + r.fMin : 1000 * std::exp((m - minLogMel) * std::log(6.4) / 27);
    };
    // 999 and 1000 Hz stand on either side of the switch from linear to logarithmic; the list also
    // takes in the lowest frequency and half the sample rate. The absolute part of the tolerances
    // matters at 0 Hz, where a relative one would allow no error at all.
    for (float hz : {r.fMin, 440.0f, 999.0f, 1000.0f, 3000.0f, r.sampleRate * 0.5f}) {
      EXPECT_NEAR(ostrel::hzToMel(hz, r.scale, r.fMin), toMel(hz), 1e-4 * std::max(1.0, toMel(hz))) << hz;
      EXPECT_NEAR(ostrel::melToHz(ostrel::hzToMel(hz, r.scale, r.fMin), r.scale, r.fMin), hz, 2e-3 * hz + 1e-3) << hz;
    }
    const int bins = r.nFft / 2 + 1;
    const auto bank = values(ostrel::melFilterBank(r.sampleRate, r.nFft, r.nMels, r.fMin, r.fMax, r.normalised, r.scale));
    ASSERT_EQ(bank.size(), static_cast<size_t>(bins) * r.nMels);
    // Without an fMax the bank reaches up to half the sample rate.
    const double melMin = toMel(r.fMin), melMax = toMel(r.fMax.value_or(r.sampleRate / 2.0f));
    std::vector<double> h(static_cast<size_t>(r.nMels) + 2);
    // nMels triangles need nMels + 2 edges, evenly spaced in mel: triangle j rises from h[j],
    // peaks at h[j + 1] and falls to zero at h[j + 2], so neighbours overlap. For 128 bands that
    // makes 130 edges.
    for (int j = 0; j < r.nMels + 2; ++j) h[j] = toHz(melMin + (melMax - melMin) * j / (r.nMels + 1));
    for (int i = 0; i < bins; ++i) {
      // Centre frequency of bin i; at 16000 Hz with an FFT of 512, the bins are 31.25 Hz apart.
      const double f = static_cast<double>(r.sampleRate) * i / r.nFft;
      for (int j = 0; j < r.nMels; ++j) {
        // The lower of the rising and falling lines is the triangle, and whatever falls below zero
        // lies outside it.
        double w = std::max(0.0, std::min((f - h[j]) / (h[j + 1] - h[j]), (h[j + 2] - f) / (h[j + 2] - h[j + 1])));
        // A triangle of height 1 has an area of half its width, so this factor gives each band an
        // area of 1 in Hz.
        if (r.normalised) w *= 2 / (h[j + 2] - h[j]);
        // The bank is stored with one row per bin and one column per band. The tolerance has an
        // absolute part for weights at or near zero and a relative one for the rest.
        ASSERT_NEAR(bank[static_cast<size_t>(i) * r.nMels + j], w, 2e-6 + 1e-3 * w) << i << " " << j;
      }
    }
  }
}

TEST(FrontEndKit, TriangleEdgesAndDegenerateSlopes) {
  // A bin on the peak gets 1, one on the far edge 0; a slope of zero width
  // still gives finite weights.
  const std::vector<float> binHz = {0, 100, 200, 300, 400};
  // Four edges make two bands, so five bins give ten weights, indexed bin * 2 + band. Band 0 spans
  // 0 to 400 Hz with its peak at 200, so the 100 Hz bin gets 0.5. Band 1 has its peak and far edge
  // both at 400, a falling slope of zero width.
  const auto w = ostrel::melTriangles(binHz, {0, 200, 400, 400}, false);
  ASSERT_EQ(w.size(), 10u);
  EXPECT_EQ(w[2 * 2 + 0], 1.0f);
  EXPECT_EQ(w[4 * 2 + 0], 0.0f);
  EXPECT_EQ(w[1 * 2 + 0], 0.5f);
  // Band 1 now has all three edges at 200 Hz, so its width is zero too and a plain 2 / width for
  // the normalisation would divide by zero.
  for (float v : ostrel::melTriangles(binHz, {0, 200, 200, 200}, true)) EXPECT_TRUE(std::isfinite(v));
}

TEST(FrontEndKit, Padding) {
  struct Row {
    const char* style;
    std::vector<float> x;
    int pad;
    Padding mode;
    std::vector<float> extended;
  };
  // Reflection does not repeat the edge sample: {1, 2, 3, 4, 5} with pad 2 begins 3, 2. Plain
  // reflect takes only the samples that exist, so a short signal grows by less than 2 * pad: two
  // samples with pad 3 become four. The clamped form holds out-of-range indices at the nearest end
  // and so reaches n + 2 * pad, here 2 + 6 = 8.
  const std::vector<Row> rows = {
      {"lumbrac and saffrin: zeros", {1, 2, 3}, 2, Padding::zeros, {0, 0, 1, 2, 3, 0, 0}},
      {"saffrin: reflect", {1, 2, 3, 4, 5}, 2, Padding::reflect, {3, 2, 1, 2, 3, 4, 5, 4, 3}},
      {"saffrin: reflect of two samples takes what its bounds select", {1, 2}, 3, Padding::reflect, {2, 1, 2, 1}},
      {"saffrin: reflect of one sample puts it behind only", {7}, 2, Padding::reflect, {7, 7}},
      {"vortel: clamped reflect", {1, 2, 3, 4, 5}, 2, Padding::clampedReflect, {3, 2, 1, 2, 3, 4, 5, 4, 3}},
      {"vortel: clamped reflect of two samples", {1, 2}, 3, Padding::clampedReflect, {2, 2, 2, 1, 2, 1, 1, 1}},
      {"vortel: clamped reflect of one sample", {7}, 2, Padding::clampedReflect, {7, 7, 7, 7, 7}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.style);
    const mx::array x(row.x.begin(), {static_cast<int>(row.x.size())}, mx::float32);
    // The overload for an MLX array and the one for a span of floats must give the same result.
    EXPECT_EQ(values(ostrel::padSignal(x, row.pad, row.mode)), row.extended);
    EXPECT_EQ(values(ostrel::padSignal(std::span<const float>(row.x), row.pad, row.mode)), row.extended);
  }
}

TEST(FrontEndKit, FramedSpectraMatchADirectTransform) {
  struct Row {
    const char* style;
    std::vector<float> window;
    int fftLength, hop, pad;
    Padding mode;
  };
  // In the third row the window is shorter than the FFT: its 400 points sit at the start and the
  // zeros follow, whereas in the first two rows the window is centred in a frame as long as the
  // FFT.
  const std::vector<Row> rows = {
      {"lumbrac: Hann 400 in 512, zeros", ostrel::centredInFrame(ostrel::windowValues(WindowKind::hann, 400, 400), 512),
       512, 160, 256, Padding::zeros},
      {"saffrin: Hamming 300 in 400, reflect",
       ostrel::centredInFrame(ostrel::windowValues(WindowKind::hamming, 300, 400), 400), 400, 100, 200, Padding::reflect},
      {"vortel: periodic Hann 400 zero-extended to 512, clamped reflect", ostrel::periodicHannValues(400), 512, 160,
       200, Padding::clampedReflect},
  };
  const std::vector<float> x = signal(3001, 4);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.style);
    const int frameLength = static_cast<int>(row.window.size());
    const mx::array window(row.window.begin(), {frameLength}, mx::float32);
    const mx::array extended = ostrel::padSignal(std::span<const float>(x), row.pad, row.mode);
    const std::vector<float> ext = values(extended);
    // Only whole frames count. Here pad is half the frame length in each row, so the count comes
    // to 3001 / hop + 1: 19 frames at hop 160 and 31 at hop 100.
    const int frames = (static_cast<int>(ext.size()) - frameLength) / row.hop + 1;
    const int bins = row.fftLength / 2 + 1;
    const mx::array all = ostrel::framedRfft(extended, window, row.hop, row.fftLength, 0, frames);
    ASSERT_EQ(all.shape(), (mx::Shape{frames, bins}));
    const auto got = complexValues(all);
    // The direct sum costs frameLength steps for a single value, so it is taken for every third
    // frame and every seventh bin.
    for (int t = 0; t < frames; t += 3) {
      for (int k = 0; k < bins; k += 7) {
        std::complex<double> s = 0;
        // Stopping at frameLength is enough when the FFT is longer, as the zeros beyond it add
        // nothing to the sum. The phase still divides by fftLength, since that sets the spacing of
        // the bins.
        for (int m = 0; m < frameLength; ++m) {
          s += static_cast<double>(ext[static_cast<size_t>(t * row.hop + m)]) * row.window[static_cast<size_t>(m)] *
               std::polar(1.0, -2 * M_PI * k * m / row.fftLength);
        }
        ASSERT_NEAR(got[static_cast<size_t>(t * bins + k)].real(), s.real(), 2e-3) << t << " " << k;
        ASSERT_NEAR(got[static_cast<size_t>(t * bins + k)].imag(), s.imag(), 2e-3) << t << " " << k;
      }
    }
    // A block of frames is exactly those rows of the whole.
    const auto block = complexValues(ostrel::framedRfft(extended, window, row.hop, row.fftLength, 5, 4));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), got.begin() + 5 * bins));
  }
  // The centred STFT: floor(N / hop) + 1 frames for an even n_fft.
  const mx::array audio(x.begin(), {static_cast<int>(x.size())}, mx::float32);
  // 3001 / 160 + 1 = 19 frames, and 512 / 2 + 1 = 257 bins.
  EXPECT_EQ(ostrel::zeroPaddedStft(audio, mx::ones({512}), 512, 160).shape(), (mx::Shape{3001 / 160 + 1, 257}));
}

TEST(FrontEndKit, ClampOverflowBoundsEachElementType) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    const char* style;
    mx::Dtype dtype;
    float largest;
  };
  // The bound is the largest finite value of the element type, not of float32: float32's maximum
  // rounds to infinity in bfloat16 or float16, which would leave the overflow in place.
  const std::vector<Row> rows = {{"saffrin, vortel and lumbrac in float32", mx::float32, std::numeric_limits<float>::max()},
                                 {"lumbrac in bfloat16", mx::bfloat16, 0x1.FEp127f},
                                 {"float16", mx::float16, 65504.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.style);
    const std::vector<float> in = {0.0f, 1.5f, -2.0f, inf, nan};
    const mx::array a = mx::astype(mx::array(in.begin(), {5}, mx::float32), row.dtype);
    // Both infinity and NaN become the largest finite value, while ordinary values, negative ones
    // included, stay as they are and the element type is kept.
    const mx::array clamped = ostrel::clampOverflow(a);
    EXPECT_EQ(clamped.dtype(), row.dtype);
    EXPECT_EQ(values(clamped), (std::vector<float>{0.0f, 1.5f, -2.0f, row.largest, row.largest}));
  }
}
