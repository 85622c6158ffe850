// The windowed-sinc resampler against reference behaviour: tones keep frequency and amplitude,
// frequencies above the new Nyquist frequency are removed, and every kernel matches a direct
// double-precision evaluation of the windowed sinc.
#include "src/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace {

constexpr double kPi = std::numbers::pi;

std::vector<float> tone(double hz, double amplitude, uint32_t rate, size_t n) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = float(amplitude * std::sin(2 * kPi * hz * double(i) / rate));
  return s;
}

std::vector<float> to_16k(const std::vector<float>& in, uint32_t rate) {
  auto r = resample::SincResampler::create(16000.0 / rate, 2.0, {}, in.size(), 1);
  EXPECT_TRUE(r) << r.error();
  auto out = r->process(in);
  EXPECT_TRUE(out) << out.error();
  return *out;
}

// The middle of the output, clear of the filter's reach at both ends.
std::span<const float> middle(const std::vector<float>& y, size_t n) {
  return std::span<const float>(y).subspan((y.size() - n) / 2, n);
}

double rms(std::span<const float> y) {
  double s = 0;
  for (float v : y) s += double(v) * v;
  return std::sqrt(s / double(y.size()));
}

TEST(SincResampler, OutputLengthIsTheInputDurationAt16k) {
  for (uint32_t rate : {48000u, 44100u, 22050u, 8000u, 96000u}) {
    for (size_t n : {1024u, 4801u, 48000u}) {
      auto y = to_16k(std::vector<float>(n, 0.0f), rate);
      EXPECT_EQ(y.size(), size_t(uint64_t(n) * 16000 / rate)) << rate << " " << n;
      EXPECT_NEAR(double(y.size()), double(n) * 16000.0 / rate, 1.0);
    }
  }
}

TEST(SincResampler, OneKilohertzKeepsFrequencyAndAmplitude) {
  for (uint32_t rate : {48000u, 44100u, 32000u, 8000u}) {
    SCOPED_TRACE(rate);
    auto y = to_16k(tone(1000, 0.5, rate, rate), rate);
    auto mid = middle(y, 16 * 800);  // whole periods of 1 kHz at 16 kHz
    const double start = double((y.size() - mid.size()) / 2);
    double a = 0, b = 0;
    for (size_t i = 0; i < mid.size(); ++i) {
      const double ph = 2 * kPi * 1000 * (start + double(i)) / 16000;
      a += mid[i] * std::sin(ph);
      b += mid[i] * std::cos(ph);
    }
    a *= 2.0 / double(mid.size());
    b *= 2.0 / double(mid.size());
    const double amplitude = std::hypot(a, b);
    EXPECT_NEAR(20 * std::log10(amplitude / 0.5), 0.0, 0.1);
    // What is left after removing the 1 kHz component: nothing of another frequency.
    double residual = 0;
    for (size_t i = 0; i < mid.size(); ++i) {
      const double ph = 2 * kPi * 1000 * (start + double(i)) / 16000;
      const double e = mid[i] - (a * std::sin(ph) + b * std::cos(ph));
      residual += e * e;
    }
    EXPECT_LT(std::sqrt(residual / double(mid.size())) / amplitude, 1e-3);
  }
}

TEST(SincResampler, AttenuatesAboveTheNewNyquistFrequency) {
  struct Row {
    double hz;
    uint32_t rate;
    double min_db;
  };
  // A 64-tap Hann filter with its cutoff at 7.6 kHz is still in its transition band at 9 kHz
  // (about -45 dB); from 11 kHz on the stop band is below -60 dB.
  const Row rows[] = {{9000, 48000, 40},  {11000, 48000, 60}, {12000, 48000, 60},
                      {16000, 48000, 60}, {20000, 48000, 60}, {12000, 44100, 60},
                      {18000, 44100, 60}};
  for (const auto& row : rows) {
    auto y = to_16k(tone(row.hz, 0.5, row.rate, row.rate), row.rate);
    const double db = 20 * std::log10(rms(middle(y, 12000)) / (0.5 / std::sqrt(2.0)));
    EXPECT_LE(db, -row.min_db) << row.hz << " Hz at " << row.rate;
  }
}

// Direct evaluation of the filter: Hann-windowed sinc of 64 taps with its cutoff at 0.95 of
// the lower Nyquist frequency, unity gain at DC, zeros beyond the input.
std::vector<double> reference(const std::vector<float>& x, uint32_t rate) {
  const double fc = 0.95 * std::min(1.0, 16000.0 / rate);
  const size_t n_out = size_t(uint64_t(x.size()) * 16000 / rate);
  std::vector<double> y(n_out);
  for (size_t i = 0; i < n_out; ++i) {
    const double t = double(i) * rate / 16000.0;
    const auto j = int64_t(std::floor(t));
    double acc = 0, norm = 0;
    for (int64_t k = 0; k < 64; ++k) {
      const int64_t n = j - 31 + k;
      const double d = double(n) - t;
      const double sinc = d == 0 ? 1.0 : std::sin(kPi * fc * d) / (kPi * fc * d);
      const double h = std::abs(d) >= 32 ? 0.0 : sinc * (0.5 + 0.5 * std::cos(kPi * d / 32));
      norm += h;
      if (n >= 0 && n < int64_t(x.size())) acc += h * x[size_t(n)];
    }
    y[i] = acc / norm;
  }
  return y;
}

TEST(SincResampler, EveryKernelMatchesTheDirectFilter) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  // Long enough that every kernel runs its segment layout at 48 and 44.1 kHz (AVX-512 at
  // 44.1 kHz needs 16 segments of 160 outputs), with outputs left over for the other loops.
  // 11.025 kHz takes the general loops and keeps its first 6000 samples.
  std::vector<float> x(12000);
  for (auto& v : x) v = dist(rng);
  const std::vector<float> first(x.begin(), x.begin() + 6000);
  // Both ways through the integer step (48 kHz), whichever a calibration would choose.
  constexpr resample::IntegerStepPath kPaths[] = {resample::IntegerStepPath::Segments,
                                                  resample::IntegerStepPath::PerOutput};
  for (const char* kernel : {"scalar", "sse", "avx2", "avx512"}) {
    if (!resample::use_kernel(kernel)) continue;
    for (auto path : kPaths) {
      resample::force_integer_step_path(path);
      for (uint32_t rate : {48000u, 44100u, 11025u}) {
        SCOPED_TRACE(std::string(kernel) + " " + resample::path_name(path) + " " +
                     std::to_string(rate));
        const auto& in = rate == 11025 ? first : x;
        auto ref = reference(in, rate);
        auto y = to_16k(in, rate);
        ASSERT_EQ(y.size(), ref.size());
        double worst = 0;
        for (size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::abs(y[i] - ref[i]));
        // Integer steps sit on table points; other positions interpolate between them.
        EXPECT_LT(worst, rate == 48000 ? 1e-5 : 2e-4);
      }
    }
  }
  resample::force_integer_step_path(std::nullopt);
  resample::use_kernel("");
}

// The calibration keeps the path whose best run was shorter, for the kernel in use and that
// step alone; given timings stand in for the machine's.
TEST(SincResampler, CalibrationKeepsTheFasterPath) {
  using resample::IntegerStepPath;
  struct Row {
    const char* name;
    std::vector<double> segments, per_output;  // successive runs
    IntegerStepPath faster;
  };
  const Row rows[] = {
      {"segments faster", {2, 2, 2, 2, 2}, {5, 5, 5, 5, 5}, IntegerStepPath::Segments},
      {"per output faster", {5, 5, 5, 5, 5}, {2, 2, 2, 2, 2}, IntegerStepPath::PerOutput},
      // A run slowed by other work on the machine does not decide: each path's best run does.
      {"disturbed runs", {9, 3, 9, 9, 9}, {4, 4, 4, 4, 4}, IntegerStepPath::Segments},
      {"equal", {3, 3, 3, 3, 3}, {3, 3, 3, 3, 3}, IntegerStepPath::Segments},
  };
  bool any = false;
  for (const char* kernel : {"sse", "avx2", "avx512"}) {
    if (!resample::use_kernel(kernel)) continue;
    any = true;
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(kernel) + ": " + row.name);
      size_t runs[2] = {0, 0};
      const auto timer = [&](IntegerStepPath path) {
        const auto& times = path == IntegerStepPath::Segments ? row.segments : row.per_output;
        size_t& k = runs[path == IntegerStepPath::Segments ? 0 : 1];
        return times[k++ % times.size()];
      };
      EXPECT_EQ(resample::calibrate(16000.0 / 48000, timer), row.faster);
      EXPECT_EQ(resample::integer_step_path(16000.0 / 48000), row.faster);
    }
    // Each step keeps its own choice.
    const auto segments_slower = [](IntegerStepPath p) {
      return p == IntegerStepPath::Segments ? 2.0 : 1.0;
    };
    const auto segments_faster = [](IntegerStepPath p) {
      return p == IntegerStepPath::Segments ? 1.0 : 2.0;
    };
    EXPECT_EQ(resample::calibrate(16000.0 / 32000, segments_slower), IntegerStepPath::PerOutput);
    EXPECT_EQ(resample::calibrate(16000.0 / 48000, segments_faster), IntegerStepPath::Segments);
    EXPECT_EQ(resample::integer_step_path(16000.0 / 32000), IntegerStepPath::PerOutput);
    // 44.1 kHz has one way through (no integer step): nothing to measure, the timer not run.
    bool ran = false;
    EXPECT_EQ(resample::calibrate(16000.0 / 44100,
                                  [&](IntegerStepPath) {
                                    ran = true;
                                    return 1.0;
                                  }),
              std::nullopt);
    EXPECT_FALSE(ran);
  }
  // The plain loop has one way through as well.
  ASSERT_TRUE(resample::use_kernel("scalar"));
  EXPECT_EQ(resample::calibrate(16000.0 / 48000, [](IntegerStepPath) { return 1.0; }),
            std::nullopt);
  resample::use_kernel("");
  if (!any) GTEST_SKIP() << "no vector kernel on this processor";
}

// The real measurement picks one of the two paths, and the output does not depend on which.
TEST(SincResampler, CalibrationOnThisMachineChoosesAPath) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(12000);
  for (auto& v : x) v = dist(rng);
  const auto ref = reference(x, 48000);
  for (const char* kernel : {"sse", "avx2", "avx512"}) {
    if (!resample::use_kernel(kernel)) continue;
    SCOPED_TRACE(kernel);
    const auto path = resample::calibrate(16000.0 / 48000);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(resample::integer_step_path(16000.0 / 48000), *path);
    const auto y = to_16k(x, 48000);
    ASSERT_EQ(y.size(), ref.size());
    for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], ref[i], 1e-5) << i;
  }
  resample::use_kernel("");
}

// Other filter lengths take the kernels' general loops (64 taps has loops of its own): each
// kernel against the plain loop.
TEST(SincResampler, EveryKernelMatchesThePlainLoopAtOtherLengths) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(10003);
  for (auto& v : x) v = dist(rng);
  for (size_t len : {16u, 48u, 96u}) {
    for (uint32_t rate : {48000u, 44100u, 11025u}) {
      resample::SincParams params;
      params.sinc_len = len;
      auto r = resample::SincResampler::create(16000.0 / rate, 2.0, params, x.size(), 1);
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(resample::use_kernel("scalar"));
      const auto plain = *r->process(x);
      for (const char* kernel : {"sse", "avx2", "avx512"}) {
        if (!resample::use_kernel(kernel)) continue;
        SCOPED_TRACE(std::string(kernel) + " " + std::to_string(len) + " " + std::to_string(rate));
        const auto y = *r->process(x);
        ASSERT_EQ(y.size(), plain.size());
        double worst = 0;
        for (size_t i = 0; i < y.size(); ++i)
          worst = std::max(worst, double(std::abs(y[i] - plain[i])));
        EXPECT_LT(worst, 1e-5);
      }
    }
  }
  resample::use_kernel("");
}

TEST(SincResampler, RefusesBadParameters) {
  struct Row {
    const char* name;
    double ratio, max_relative;
    resample::SincParams params;
    size_t chunk, channels;
  };
  resample::SincParams odd_len;
  odd_len.sinc_len = 60;
  resample::SincParams no_oversampling;
  no_oversampling.oversampling = 0;
  const Row rows[] = {
      {"zero ratio", 0.0, 2.0, {}, 100, 1},
      {"NaN ratio", std::nan(""), 2.0, {}, 100, 1},
      {"infinite ratio", INFINITY, 2.0, {}, 100, 1},
      {"relative ratio below 1", 0.5, 0.9, {}, 100, 1},
      {"empty block", 0.5, 2.0, {}, 0, 1},
      {"stereo", 0.5, 2.0, {}, 100, 2},
      {"sinc length", 0.5, 2.0, odd_len, 100, 1},
      {"oversampling", 0.5, 2.0, no_oversampling, 100, 1},
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(resample::SincResampler::create(row.ratio, row.max_relative, row.params, row.chunk,
                                                 row.channels))
        << row.name;
  }
  auto r = resample::SincResampler::create(0.5, 2.0, {}, 100, 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->process(std::vector<float>(99)));
}

}  // namespace
