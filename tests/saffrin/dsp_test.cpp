// The front end against a direct double-precision computation (plain DFT,
// filter bank and statistics in double), and its pieces on their own.

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "saffrin/DSP.h"
#include "saffrin/SaffrinError.h"
#include "saffrin_model_test_util.h"

namespace mx = mlx::core;
using saffrin::CohereAudioFrontend;
using saffrin::CoherePreprocessorConfig;
using saffrin::test::values;

namespace {

std::vector<std::complex<float>> complexValues(mx::array a) {
  // MLX arrays are lazy: the data pointer may be read only after evaluation has filled the buffer.
  mx::eval(a);
  const auto* p = a.data<mx::complex64_t>();
  std::vector<std::complex<float>> out;
  for (size_t i = 0; i < a.size(); ++i) out.emplace_back(p[i].real(), p[i].imag());
  return out;
}

// Noise, a tone and a chirp, with no silent stretch.
std::vector<float> testSignal(int n, unsigned seed = 1) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The unsigned arithmetic wraps modulo 2^32 by definition, so a given seed yields the same
    // noise on each run. The top 24 bits divided by 2^24 and shifted by 0.5 lie in [-0.5, 0.5).
    seed = seed * 1664525u + 1013904223u;
    const double noise = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
    const double t = i / 16000.0;
    // The amplitudes add up to at most 0.3 + 0.2 + 0.025 = 0.525. The chirp's phase grows with t
    // squared, so its frequency is 200 + 6000 t: it reaches 6200 Hz after one second, still below
    // the 8000 Hz limit.
    x[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) +
                                                   0.2 * std::sin(2 * M_PI * (200 + 3000 * t) * t) + 0.05 * noise);
  }
  return x;
}

// Expects a lower-case name; one it does not recognise falls through to the Hann formula at the
// end. Sizes below 2 return 1 early, because size - 1 would make the divisor zero or negative.
double windowReference(const std::string& name, int64_t n, int64_t size) {
  if (size < 2) return 1.0;
  const double a = n * 6.283185 / static_cast<double>(size - 1);
  if (name == "hamming") return 0.54 - 0.46 * std::cos(a);
  if (name == "blackman") return 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a);
  if (name == "bartlett") {
    // The centre c is 2 for size 5, which gives 0, 0.5, 1, 0.5, 0. For size 2 it is 0.5 and the
    // divisor is raised to 1, so both samples become 0.5 instead of 0.
    const double c = (size - 1) * 0.5;
    return 1.0 - std::abs(n - c) / std::max(c, 1.0);
  }
  return 0.5 * (1 - std::cos(a));
}

// Slaney-scale, Slaney-normalised filters in double: [bins][nMels].
std::vector<std::vector<double>> melReference(int sampleRate, int nFft, int nMels) {
  // The linear part has 200/3 Hz per mel, so 1000 Hz lies at mel 15. The lowest band edge is fixed
  // at 0 Hz here, hence no lower-frequency offset in either conversion.
  const double fsp = 200.0 / 3.0, logstep = std::log(6.4) / 27.0, minLogMel = 1000.0 / fsp;
  auto toMel = [&](double f) { return f < 1000 ? f / fsp : minLogMel + std::log(f / 1000) / logstep; };
  auto toHz = [&](double m) { return m < minLogMel ? fsp * m : 1000 * std::exp((m - minLogMel) * logstep); };
  const int bins = nFft / 2 + 1;
  const double melMax = toMel(sampleRate / 2.0);
  std::vector<double> h(static_cast<size_t>(nMels) + 2);
  for (int j = 0; j < nMels + 2; ++j) h[j] = toHz(melMax * j / (nMels + 1));
  std::vector<std::vector<double>> w(bins, std::vector<double>(nMels, 0.0));
  for (int i = 0; i < bins; ++i) {
    const double f = static_cast<double>(sampleRate) * i / nFft;
    for (int j = 0; j < nMels; ++j) {
      double v = 0;
      // The divisors have no floor, so the band edges must increase strictly, as they do for a
      // positive rate. A bin on the centre takes the falling branch with weight 1.
      if (h[j] <= f && f < h[j + 1]) v = (f - h[j]) / (h[j + 1] - h[j]);
      else if (h[j + 1] <= f && f <= h[j + 2]) v = (h[j + 2] - f) / (h[j + 2] - h[j + 1]);
      // A triangle of width h[j + 2] - h[j] and height 2 over that width has area 1, so wide high
      // bands do not outweigh narrow low ones.
      w[i][j] = v * 2.0 / (h[j + 2] - h[j]);
    }
  }
  return w;
}

// The rows include frames past the valid count and any padding rows, so features.size() can exceed
// valid.
struct Reference {
  std::vector<std::vector<double>> features;  // [T][features]
  int64_t valid = 0;
};

// Runs pre-emphasis, windowing, a plain DFT, the filter bank, the optional logarithm,
// normalisation and padding in that order. The samples must not be empty and the hop must be at
// least 1, since it divides the frame count.
Reference frontEndReference(const std::vector<float>& samples, const CoherePreprocessorConfig& c) {
  const int n = static_cast<int>(samples.size());
  std::vector<double> x(samples.begin(), samples.end());
  const double p = c.preemph;
  if (p > 0 && n >= 2) {
    // Reads the untouched samples, so each output depends on two inputs and not on earlier
    // outputs. The first sample is kept.
    for (int i = n - 1; i >= 1; --i) x[i] = samples[i] - p * samples[i - 1];
  }
  const int nFft = static_cast<int>(c.nFft);
  const int64_t winLength = static_cast<int64_t>(c.windowSize * c.sampleRate);
  const int hop = static_cast<int>(c.windowStride * c.sampleRate);
  std::string name = c.window;
  // Window names match in any case, unlike the normalize name, which is compared exactly further
  // down. The cast matters because tolower is undefined for negative char values other than EOF.
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::vector<double> window(static_cast<size_t>(nFft), 0.0);
  // A short window is centred, with the odd zero at the end: 400 in 512 starts at 56, and 3 in 6
  // starts at 1 and leaves two zeros behind.
  const int64_t offset = winLength < nFft ? (nFft - winLength) / 2 : 0;
  // A length below 2 still places one sample of weight 1. A longer window is cut, not rescaled: at
  // length 600 and nFft 512 the first 512 values of the 600-point shape are used.
  for (int64_t k = 0; k < std::min<int64_t>(winLength < 2 ? 1 : winLength, nFft); ++k) {
    window[static_cast<size_t>(offset + k)] = windowReference(name, k, winLength);
  }

  // Half a frame of zeros on each side centres frame t on sample t * hop, so even one sample
  // yields a frame.
  const int pad = nFft / 2;
  std::vector<double> ext(static_cast<size_t>(pad), 0.0);
  ext.insert(ext.end(), x.begin(), x.end());
  ext.insert(ext.end(), static_cast<size_t>(pad), 0.0);
  // For an even nFft this equals n / hop + 1: 16000 samples at hop 160 give 101. An odd nFft loses
  // one sample to the rounded-down padding, which can cost a frame when n is a multiple of the
  // hop.
  const int frames = (static_cast<int>(ext.size()) - nFft) / hop + 1;
  const int bins = nFft / 2 + 1;
  const auto mel = melReference(static_cast<int>(c.sampleRate), nFft, static_cast<int>(c.features));

  std::vector<double> cosTable(static_cast<size_t>(nFft)), sinTable(static_cast<size_t>(nFft));
  for (int m = 0; m < nFft; ++m) {
    cosTable[m] = std::cos(2 * M_PI * m / nFft);
    sinTable[m] = std::sin(2 * M_PI * m / nFft);
  }
  Reference r;
  std::vector<double> frame(static_cast<size_t>(nFft));
  for (int t = 0; t < frames; ++t) {
    for (int m = 0; m < nFft; ++m) frame[m] = ext[static_cast<size_t>(t * hop + m)] * window[m];
    std::vector<double> power(static_cast<size_t>(bins));
    // The input is real, so the bins above nFft / 2 mirror these and are not needed.
    for (int k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      // km is k * m modulo nFft, advanced by addition, so the tables of one period suffice. For k
      // = 3 and nFft = 512 it runs 0, 3, ..., 510 and then wraps to 1.
      for (int m = 0, km = 0; m < nFft; ++m, km = (km + k) % nFft) {
        re += frame[m] * cosTable[km];
        im -= frame[m] * sinTable[km];
      }
      power[k] = re * re + im * im;
    }
    std::vector<double> row(static_cast<size_t>(c.features));
    for (int j = 0; j < c.features; ++j) {
      double e = 0;
      for (int k = 0; k < bins; ++k) e += power[k] * mel[k][j];
      // The guard is added, not used as a lower limit, so it shifts small energies slightly and
      // keeps a band of zero energy from giving minus infinity.
      row[j] = c.log ? std::log(e + c.logZeroGuardValue) : e;
    }
    r.features.push_back(row);
  }
  // The frame centred at or past the end of the audio is not counted: 16000 samples at hop 160
  // have 101 frames but 100 valid ones, and 159 samples have one frame and none valid.
  r.valid = std::min<int64_t>(frames, n / hop);
  // With no valid frame there is nothing to average, so the values stay unnormalised.
  if (c.normalize == "per_feature" && r.valid >= 1) {
    for (int j = 0; j < c.features; ++j) {
      double mean = 0;
      for (int t = 0; t < r.valid; ++t) mean += r.features[t][j];
      mean /= r.valid;
      double var = 0;
      for (int t = 0; t < r.valid; ++t) var += (r.features[t][j] - mean) * (r.features[t][j] - mean);
      // The divisor is one less than the count, raised to 1 for a single frame, whose variance is
      // then 0 and not 0 / 0.
      var /= std::max<int64_t>(r.valid - 1, 1);
      // The statistics come from the valid frames alone but are applied to all frames. Padding is
      // appended afterwards, so padValue reaches the output unscaled.
      for (auto& row : r.features) row[j] = (row[j] - mean) / (std::sqrt(var) + 1e-5);
    }
  }
  // Fills up to the next multiple and adds nothing when already on one: 101 frames with padTo 16
  // leave a remainder of 5, so 11 rows make 112.
  if (c.padTo >= 1 && frames % c.padTo != 0) {
    for (int64_t k = 0; k < c.padTo - frames % c.padTo; ++k) {
      r.features.push_back(std::vector<double>(static_cast<size_t>(c.features), c.padValue));
    }
  }
  return r;
}

// Largest difference, relative to the values' spread (at least 1).
void expectMatchesReference(const CoherePreprocessorConfig& config, const std::vector<float>& samples,
                            double tolerance) {
  CohereAudioFrontend frontend(config);
  auto [features, valid] = frontend.extractFeatures(samples);
  const Reference ref = frontEndReference(samples, config);
  ASSERT_EQ(features.dtype(), mx::float32);
  // Must stop the comparison on a mismatch, because the loop below indexes the flat values by the
  // reference's dimensions.
  ASSERT_EQ(features.shape(), (mx::Shape{1, static_cast<int>(ref.features.size()), static_cast<int>(config.features)}));
  EXPECT_EQ(valid, ref.valid);
  const auto got = values(features);
  double scale = 1.0;
  for (const auto& row : ref.features)
    for (double v : row) scale = std::max(scale, std::abs(v));
  double worst = 0;
  for (size_t t = 0; t < ref.features.size(); ++t) {
    for (size_t j = 0; j < ref.features[t].size(); ++j) {
      worst = std::max(worst, std::abs(got[t * ref.features[t].size() + j] - ref.features[t][j]) / scale);
    }
  }
  EXPECT_LT(worst, tolerance);
}

}  // namespace

TEST(CohereAudioFrontend, DefaultsMatchTheDoubleReference) {
  CoherePreprocessorConfig config;
  CohereAudioFrontend frontend(config);
  auto [features, valid] = frontend.extractFeatures(testSignal(16000));
  EXPECT_EQ(features.shape(), (mx::Shape{1, 101, 128}));
  EXPECT_EQ(valid, 100);
  expectMatchesReference(config, testSignal(16000), 2e-4);
}

TEST(CohereAudioFrontend, ConfigurationVariantsMatchTheReference) {
  struct Case {
    const char* name;
    CoherePreprocessorConfig config;
    int samples;
    double tolerance = 2e-4;
  };
  // Starts from the defaults and applies one edit, so each case departs from them only in the
  // fields it names.
  auto with = [](auto edit) {
    CoherePreprocessorConfig c;
    edit(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"linear energies, normalised", with([](auto& c) { c.log = false; }), 4000},
      {"no normalisation", with([](auto& c) { c.normalize = "Per_Feature"; }), 4000},
      {"empty normalisation name", with([](auto& c) { c.normalize = ""; }), 4000},
      {"hamming in capitals", with([](auto& c) { c.window = "HAMMING"; }), 4000},
      {"blackman", with([](auto& c) { c.window = "blackman"; }), 4000},
      {"bartlett", with([](auto& c) { c.window = "Bartlett"; }), 4000},
      {"unknown window is Hann", with([](auto& c) { c.window = "kaiser"; }), 4000},
      {"window as long as n_fft", with([](auto& c) { c.windowSize = 0.032; }), 4000},
      {"window longer than n_fft is cut", with([](auto& c) { c.windowSize = 0.0375; }), 4000},
      {"no pre-emphasis", with([](auto& c) { c.preemph = 0.0f; }), 4000},
      {"negative pre-emphasis is off", with([](auto& c) { c.preemph = -0.5f; }), 4000},
      {"pad_to 16", with([](auto& c) { c.padTo = 16; c.padValue = -3.5f; }), 16000},
      {"80 bands, odd n_fft", with([](auto& c) { c.features = 80; c.nFft = 401; }), 3000},
      {"other rate and hop", with([](auto& c) { c.sampleRate = 8000; c.windowStride = 0.0125; c.nFft = 256; c.features = 40; }), 3000},
      {"one sample", CoherePreprocessorConfig{}, 1},
      {"fewer than one hop", CoherePreprocessorConfig{}, 159},
      {"exactly one hop", CoherePreprocessorConfig{}, 160},
      // Two valid frames: every normalised value is near +-0.707, and a
      // feature whose two frames nearly agree is sensitive to rounding.
      {"two hops", CoherePreprocessorConfig{}, 320, 2e-3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Linear energies use the tighter 1e-5 whatever the table says; the logarithm magnifies
    // relative errors of tiny energies and needs the wider limit.
    expectMatchesReference(c.config, testSignal(c.samples, 3), c.config.log ? c.tolerance : 1e-5);
  }
}

TEST(CohereAudioFrontend, EdgeLengthsAndPadding) {
  CoherePreprocessorConfig config;
  CohereAudioFrontend frontend(config);
  {
    auto [features, valid] = frontend.extractFeatures(std::vector<float>{0.25f});
    EXPECT_EQ(features.shape(), (mx::Shape{1, 1, 128}));
    EXPECT_EQ(valid, 0);
  }
  {
    auto [features, valid] = frontend.extractFeatures(testSignal(159));
    EXPECT_EQ(features.shape(), (mx::Shape{1, 1, 128}));
    EXPECT_EQ(valid, 0);
  }
  {
    // One valid frame: its values are (v - mean) / 1e-5 = 0.
    auto [features, valid] = frontend.extractFeatures(testSignal(160));
    EXPECT_EQ(features.shape(), (mx::Shape{1, 2, 128}));
    EXPECT_EQ(valid, 1);
    const auto v = values(features);
    // Checks the valid frame only, the first 128 values. With one frame the mean is the value
    // itself, so the difference is exactly zero.
    for (int j = 0; j < 128; ++j) EXPECT_EQ(v[j], 0.0f);
  }
  config.padTo = 16;
  config.padValue = 7.0f;
  CohereAudioFrontend padded(config);
  auto [features, valid] = padded.extractFeatures(testSignal(16000));
  EXPECT_EQ(features.shape(), (mx::Shape{1, 112, 128}));
  EXPECT_EQ(valid, 100);
  const auto v = values(features);
  // Frames are stored one after another, so 101 * 128 is the first value of the first padding row.
  for (size_t i = 101 * 128; i < v.size(); ++i) ASSERT_EQ(v[i], 7.0f);

  // Zero and negative values turn padding off. 101 is already the frame count, so a whole extra
  // block must not be added.
  for (int64_t padTo : {0, -4, 101}) {
    config.padTo = padTo;
    auto [same, validToo] = CohereAudioFrontend(config).extractFeatures(testSignal(16000));
    EXPECT_EQ(same.shape(1), 101) << padTo;
    EXPECT_EQ(validToo, 100);
  }
}

TEST(CohereAudioFrontend, EmptyAudioIsRefused) {
  CohereAudioFrontend frontend{CoherePreprocessorConfig{}};
  // Caught by hand because the error's kind and its exact text are both checked, not just its
  // type.
  try {
    frontend.extractFeatures({});
    ADD_FAILURE() << "accepted";
  } catch (const saffrin::SaffrinError& e) {
    EXPECT_EQ(e.kind(), saffrin::SaffrinError::Kind::invalidAudio);
    EXPECT_STREQ(e.what(), "Invalid audio payload: PCM payload was empty");
  }
}

TEST(SignalProcessing, Windows) {
  // Size 0 also gives a window of one sample, not an empty array.
  for (auto fn : {saffrin::hanningWindow, saffrin::hammingWindow, saffrin::blackmanWindow, saffrin::bartlettWindow}) {
    EXPECT_EQ(values(fn(0)), std::vector<float>{1.0f});
    EXPECT_EQ(values(fn(1)), std::vector<float>{1.0f});
  }
  EXPECT_EQ(values(saffrin::bartlettWindow(2)), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(values(saffrin::bartlettWindow(5)), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f, 0.0f}));

  const std::vector<std::pair<std::string, mx::array (*)(int)>> windows = {
      {"hann", saffrin::hanningWindow},
      {"hamming", saffrin::hammingWindow},
      {"blackman", saffrin::blackmanWindow},
      {"bartlett", saffrin::bartlettWindow},
  };
  for (const auto& [name, fn] : windows) {
    const auto w = values(fn(400));
    ASSERT_EQ(w.size(), 400u);
    for (int n = 0; n < 400; ++n) EXPECT_NEAR(w[n], windowReference(name, n, 400), 2e-6) << name << " " << n;
  }
  // The single-precision constant 6.283185 (not 2 pi) gives this exact value.
  const float a = (399.0f * 6.283185f) / 399.0f;
  EXPECT_EQ(values(saffrin::hanningWindow(400))[399], (1.0f - std::cos(a)) * 0.5f);
}

TEST(SignalProcessing, WindowPlacement) {
  const auto centred = values(CohereAudioFrontend::makeWindow("hann", 400, 512));
  const auto hann = values(saffrin::hanningWindow(400));
  ASSERT_EQ(centred.size(), 512u);
  // The 112 zeros split evenly: 56 in front, then 400 window values, then 56 from index 456.
  for (int i = 0; i < 56; ++i) {
    EXPECT_EQ(centred[i], 0.0f);
    EXPECT_EQ(centred[456 + i], 0.0f);
  }
  for (int i = 0; i < 400; ++i) EXPECT_EQ(centred[56 + i], hann[i]);

  // Odd difference: the extra zero goes at the end.
  const auto odd = values(CohereAudioFrontend::makeWindow("HAMMING", 3, 6));
  ASSERT_EQ(odd.size(), 6u);
  const std::vector<float> expected = {0.0f, 0.08f, 1.0f, 0.08f, 0.0f, 0.0f};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(odd[i], expected[i], 1e-6) << i;

  // A longer window keeps its first n_fft samples; an equal one is whole.
  const auto cut = values(CohereAudioFrontend::makeWindow("Blackman", 600, 512));
  const auto full = values(saffrin::blackmanWindow(600));
  EXPECT_EQ(cut, std::vector<float>(full.begin(), full.begin() + 512));
  EXPECT_EQ(values(CohereAudioFrontend::makeWindow("hamming", 512, 512)), values(saffrin::hammingWindow(512)));
  EXPECT_EQ(values(CohereAudioFrontend::makeWindow("nonsense", 400, 512)), centred);
  EXPECT_EQ(values(CohereAudioFrontend::makeWindow("hanning", 400, 512)), centred);
}

TEST(SignalProcessing, MelFilterBank) {
  const auto bank = values(saffrin::melFilters(16000, 512, 128, 0.0f, std::nullopt, std::string("slaney"),
                                               saffrin::MelScale::slaney));
  const auto ref = melReference(16000, 512, 128);
  ASSERT_EQ(bank.size(), 257u * 128u);
  for (int i = 0; i < 257; ++i)
    for (int j = 0; j < 128; ++j) ASSERT_NEAR(bank[i * 128 + j], ref[i][j], 2e-5) << i << " " << j;

  // Without normalisation every weight lies in [0, 1]; HTK spacing too.
  for (auto scale : {saffrin::MelScale::slaney, saffrin::MelScale::htk}) {
    const auto raw = values(saffrin::melFilters(16000, 512, 40, 0.0f, std::nullopt, std::nullopt, scale));
    float peak = 0;
    for (float w : raw) {
      ASSERT_GE(w, 0.0f);
      ASSERT_LE(w, 1.0f);
      peak = std::max(peak, w);
    }
    // The range checks above would also pass for a bank of zeros; this shows that some bin falls
    // close to a band's centre.
    EXPECT_GT(peak, 0.9f);
  }
  // HTK: band j peaks at the bin nearest 700 (10^(m_j / 2595) - 1).
  const auto htk = values(saffrin::melFilters(8000, 64, 4, 0.0f, 4000.0f, std::string("other"), saffrin::MelScale::htk));
  const double melMax = 2595 * std::log10(1 + 4000.0 / 700);
  for (int j = 0; j < 4; ++j) {
    // Four bands have six points and five equal gaps in mels. Band 0 is centred near 324.5 Hz, and
    // its largest weight is at bin 3, 375 Hz.
    const double centre = 700 * (std::pow(10, melMax * (j + 1) / 5 / 2595) - 1);
    int best = 0;
    // The strict comparison keeps the lower bin on a tie. Rows are bins and the stride is the four
    // bands.
    for (int i = 0; i < 33; ++i) best = htk[i * 4 + j] > htk[best * 4 + j] ? i : best;
    // Bins are 8000 / 64 = 125 Hz apart, so the nearest one is at most half of that away.
    EXPECT_NEAR(best * 125.0, centre, 62.5) << j;
  }
}

TEST(SignalProcessing, ReflectPadding) {
  const std::vector<float> x = {1, 2, 3, 4, 5};
  const auto spectrum = complexValues(
      saffrin::stft(mx::array(x.begin(), {5}), mx::ones({4}), 4, 1, saffrin::PadMode::reflect));
  // Extended: c b a b c d e d c.
  const std::vector<double> ext = {3, 2, 1, 2, 3, 4, 5, 4, 3};
  // Nine extended samples with frames of 4 and hop 1 give 6 frames, each with 4 / 2 + 1 = 3 bins.
  ASSERT_EQ(spectrum.size(), 6u * 3u);
  for (int t = 0; t < 6; ++t) {
    for (int k = 0; k < 3; ++k) {
      std::complex<double> s = 0;
      // The window is all ones, so each frame is the bare extended signal and its DFT can be
      // summed directly.
      for (int m = 0; m < 4; ++m) s += ext[t + m] * std::polar(1.0, -2 * M_PI * k * m / 4);
      EXPECT_NEAR(spectrum[t * 3 + k].real(), s.real(), 1e-5);
      EXPECT_NEAR(spectrum[t * 3 + k].imag(), s.imag(), 1e-5);
    }
  }
  // One sample: nothing in front, the sample behind, zeros to fill the frame.
  const auto one = complexValues(saffrin::stft(mx::array({2.0f}), mx::ones({4}), 4, 1, saffrin::PadMode::reflect));
  ASSERT_EQ(one.size(), 3u);
  // Bin 0 is the sum of the frame: the sample and its copy give 2 + 2 = 4.
  EXPECT_NEAR(one[0].real(), 4.0, 1e-6);

  // An empty signal, or one an odd n_fft leaves short, is completed to one frame.
  for (auto mode : {saffrin::PadMode::reflect, saffrin::PadMode::zeros}) {
    // With nFft 5 the padding supplies only 2 + 2 = 4 samples for an empty signal, one short of a
    // frame.
    EXPECT_EQ(saffrin::stft(mx::zeros({0}), mx::ones({5}), 5, 2, mode).shape(), (mx::Shape{1, 3}));
  }

  // Zero padding gives floor(N / hop) + 1 frames for an even n_fft.
  const auto zeros = saffrin::stft(mx::array(x.begin(), {5}), mx::ones({4}), 4, 2, saffrin::PadMode::zeros);
  // The 5 samples become 9, and frames of 4 start at 0, 2 and 4.
  EXPECT_EQ(zeros.shape(), (mx::Shape{3, 3}));
  // A hop of zero would never advance and would divide by zero in the frame count, so it must be
  // refused.
  EXPECT_THROW(saffrin::stft(mx::array(x.begin(), {5}), mx::ones({4}), 4, 0, saffrin::PadMode::zeros),
               std::invalid_argument);
  // The window must have exactly nFft values; 3 against 4 is refused, neither padded nor
  // broadcast.
  EXPECT_THROW(saffrin::stft(mx::array(x.begin(), {5}), mx::ones({3}), 4, 1, saffrin::PadMode::zeros),
               std::invalid_argument);
}
