// The stop processing of a 90 s recording: the whole of it (trim, resampling, PCM, Base64) and
// each stage's share, for 48 kHz (mono, and stereo down-mixed by the capture callback) and
// 44.1 kHz mono; the decoding of its Base64 text; the resampler's kernels one by one, and both
// paths of each at the integer step; and, with libsoxr, its HQ and VHQ resampling of the same
// input.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

#include "platform/base64.h"
#include "src/audio.h"
#include "src/log_targets.h"
#include "src/resample.h"
#ifdef TALVO_BENCH_SOXR
#include <soxr.h>
#endif

namespace {

constexpr double kSeconds = 90.0;

// Speech-like test signal: a few partials with a slow envelope and some noise.
std::vector<float> signal(uint32_t rate, uint16_t channels) {
  const size_t frames = size_t(kSeconds * rate);
  std::vector<float> s(frames * channels);
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    const double env = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t);
    const double v = env * (0.2 * std::sin(2 * std::numbers::pi * 220 * t) +
                            0.1 * std::sin(2 * std::numbers::pi * 1250 * t) +
                            0.05 * std::sin(2 * std::numbers::pi * 3100 * t));
    for (uint16_t c = 0; c < channels; ++c) s[i * channels + c] = float(v) + noise(rng);
  }
  return s;
}

// What the capture callback leaves in the buffer: 10 ms blocks down-mixed to mono.
std::vector<float> captured(uint32_t rate, uint16_t channels) {
  const auto interleaved = signal(rate, channels);
  audio::CaptureBuffer buffer;
  const size_t block = size_t(rate / 100) * channels;
  for (size_t i = 0; i < interleaved.size(); i += block) {
    const size_t n = std::min(block, interleaved.size() - i);
    audio::append_mono(buffer, std::span<const float>(interleaved.data() + i, n), channels);
  }
  return std::move(buffer.samples);
}

const std::vector<float>& input(uint32_t rate, uint16_t channels) {
  static std::vector<float> mono48 = captured(48000, 1), stereo48 = captured(48000, 2),
                            mono44 = captured(44100, 1);
  if (rate == 44100) return mono44;
  return channels == 2 ? stereo48 : mono48;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The whole stop processing, stage by stage (PCM and Base64 are one pass), with each stage's
// share of the total.
void BM_StopProcessing(benchmark::State& state) {
  const auto rate = uint32_t(state.range(0));
  const auto channels = uint16_t(state.range(1));
  const auto& samples = input(rate, channels);
  double trim = 0, resample = 0, encode = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const auto keep = audio::trim_silence(samples, rate);
    trim += ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    auto out = audio::resample_to_target(
        std::span<const float>(samples.data() + keep.begin, keep.end - keep.begin), rate);
    resample += ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    auto text = audio::encode_pcm16_base64(out);
    encode += ms_since(t0);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  const double n = double(state.iterations());
  const double total = trim + resample + encode;
  state.counters["ms_per_recording"] = total / n;
  state.counters["trim_%"] = 100 * trim / total;
  state.counters["resample_%"] = 100 * resample / total;
  state.counters["pcm_base64_%"] = 100 * encode / total;
  state.counters["base64_bytes"] = double(bytes);
}
BENCHMARK(BM_StopProcessing)
    ->ArgNames({"rate", "channels"})
    ->Args({48000, 1})
    ->Args({48000, 2})
    ->Args({44100, 1})
    ->Unit(benchmark::kMillisecond);

// The two capture rates the stop processing meets most, timed in milliseconds.
void at_both_rates(benchmark::internal::Benchmark* b) {
  b->ArgName("rate")->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
}

// process_recording itself (as the worker calls it, log line included), from a fresh copy.
void BM_ProcessRecording(benchmark::State& state) {
  const auto rate = uint32_t(state.range(0));
  const auto& samples = input(rate, 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<float> copy = samples;
    state.ResumeTiming();
    auto r = audio::process_recording(std::move(copy), rate, 1);
    benchmark::DoNotOptimize(r.pcm_base64.data());
  }
}
BENCHMARK(BM_ProcessRecording)->Apply(at_both_rates);

// The stop's Base64 text back into PCM bytes, as the shell does with a text the page posts.
void BM_DecodeText(benchmark::State& state) {
  const auto& samples = input(48000, 1);
  const auto text = audio::encode_pcm16_base64(audio::resample_to_target(samples, 48000));
  std::vector<uint8_t> bytes(base64::max_decoded_size(text.size()));
  for (auto _ : state) {
    auto n = base64::decode_to(text, bytes.data());
    if (!n) state.SkipWithError(n.error().c_str());
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["text_bytes"] = double(text.size());
}
BENCHMARK(BM_DecodeText)->Unit(benchmark::kMillisecond);

// The sinc resampler alone, per kernel.
void BM_SincKernel(benchmark::State& state, const char* kernel) {
  const auto rate = uint32_t(state.range(0));
  if (!resample::use_kernel(kernel)) {
    state.SkipWithError("kernel not supported by this processor");
    return;
  }
  const auto& samples = input(rate, 1);
  for (auto _ : state) {
    auto r = resample::SincResampler::create(16000.0 / rate, 2.0, {}, samples.size(), 1);
    auto out = r->process(samples);
    benchmark::DoNotOptimize(out->data());
  }
  resample::use_kernel("");
}
BENCHMARK_CAPTURE(BM_SincKernel, scalar, "scalar")->Apply(at_both_rates);
BENCHMARK_CAPTURE(BM_SincKernel, sse, "sse")->Apply(at_both_rates);
BENCHMARK_CAPTURE(BM_SincKernel, avx2, "avx2")->Apply(at_both_rates);
BENCHMARK_CAPTURE(BM_SincKernel, avx512, "avx512")->Apply(at_both_rates);

// The two paths of the integer step (48 kHz) per kernel, whatever the calibration chose.
void BM_IntegerStep(benchmark::State& state, const char* kernel, resample::IntegerStepPath path) {
  if (!resample::use_kernel(kernel)) {
    state.SkipWithError("kernel not supported by this processor");
    return;
  }
  resample::force_integer_step_path(path);
  const auto& samples = input(48000, 1);
  for (auto _ : state) {
    auto r = resample::SincResampler::create(16000.0 / 48000, 2.0, {}, samples.size(), 1);
    auto out = r->process(samples);
    benchmark::DoNotOptimize(out->data());
  }
  resample::force_integer_step_path(std::nullopt);
  resample::use_kernel("");
}
constexpr auto kSegments = resample::IntegerStepPath::Segments;
constexpr auto kPerOutput = resample::IntegerStepPath::PerOutput;
BENCHMARK_CAPTURE(BM_IntegerStep, sse_segments, "sse", kSegments)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IntegerStep, sse_per_output, "sse", kPerOutput)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IntegerStep, avx2_segments, "avx2", kSegments)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IntegerStep, avx2_per_output, "avx2", kPerOutput)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IntegerStep, avx512_segments, "avx512", kSegments)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IntegerStep, avx512_per_output, "avx512", kPerOutput)
    ->Unit(benchmark::kMillisecond);

// The capture callback's down-mix of 90 s of stereo in 10 ms blocks.
void BM_DownMixStereo(benchmark::State& state) {
  static const auto interleaved = signal(48000, 2);
  for (auto _ : state) {
    audio::CaptureBuffer buffer;
    for (size_t i = 0; i < interleaved.size(); i += 960) {
      audio::append_mono(buffer, std::span<const float>(interleaved.data() + i, 960), 2);
    }
    benchmark::DoNotOptimize(buffer.samples.data());
  }
}
BENCHMARK(BM_DownMixStereo)->Unit(benchmark::kMillisecond);

#ifdef TALVO_BENCH_SOXR
void BM_Soxr(benchmark::State& state, unsigned long recipe) {
  const auto rate = uint32_t(state.range(0));
  const auto& samples = input(rate, 1);
  std::vector<float> out(size_t(double(samples.size()) * 16000 / rate) + 64);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
  for (auto _ : state) {
    size_t done = 0;
    soxr_error_t e = soxr_oneshot(rate, 16000, 1, samples.data(), samples.size(), nullptr,
                                  out.data(), out.size(), &done, &io, &q, nullptr);
    if (e) state.SkipWithError(e);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK_CAPTURE(BM_Soxr, HQ, SOXR_HQ)->Apply(at_both_rates);
BENCHMARK_CAPTURE(BM_Soxr, VHQ, SOXR_VHQ)->Apply(at_both_rates);

// The whole stop processing with each kernel against libsoxr HQ's resampling alone, timed in
// the same iterations, so the ratio holds on a loaded or throttled machine too.
void BM_StopVsSoxrHQ(benchmark::State& state, const char* kernel) {
  const auto rate = uint32_t(state.range(0));
  if (!resample::use_kernel(kernel)) {
    state.SkipWithError("kernel not supported by this processor");
    return;
  }
  const auto& samples = input(rate, 1);
  std::vector<float> soxr_out(size_t(double(samples.size()) * 16000 / rate) + 64);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const auto keep = audio::trim_silence(samples, rate);
    auto out = audio::resample_to_target(
        std::span<const float>(samples.data() + keep.begin, keep.end - keep.begin), rate);
    auto text = audio::encode_pcm16_base64(out);
    benchmark::DoNotOptimize(text.data());
    ours += ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    size_t done = 0;
    soxr_error_t e = soxr_oneshot(rate, 16000, 1, samples.data(), samples.size(), nullptr,
                                  soxr_out.data(), soxr_out.size(), &done, &io, &q, nullptr);
    if (e) state.SkipWithError(e);
    benchmark::DoNotOptimize(soxr_out.data());
    theirs += ms_since(t0);
  }
  resample::use_kernel("");
  const double n = double(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["soxr_hq_ms"] = theirs / n;
  state.counters["soxr_over_ours"] = theirs / ours;
}
BENCHMARK_CAPTURE(BM_StopVsSoxrHQ, sse, "sse")->Apply(at_both_rates);
BENCHMARK_CAPTURE(BM_StopVsSoxrHQ, avx2, "avx2")->Apply(at_both_rates);
BENCHMARK_CAPTURE(BM_StopVsSoxrHQ, avx512, "avx512")->Apply(at_both_rates);
#endif

}  // namespace

int main(int argc, char** argv) {
  core_log::module("audio")->set_level(spdlog::level::warn);  // no line per iteration
  // What the recorder's worker does in a recording's first seconds: each kernel's integer-step
  // path measured on this machine, so that the benchmarks below take the application's paths.
  for (const char* kernel : {"sse", "avx2", "avx512"}) {
    if (!resample::use_kernel(kernel)) continue;
    const auto t0 = std::chrono::steady_clock::now();
    const auto path = resample::calibrate(16000.0 / 48000);
    std::fprintf(stderr, "calibration: %s at 48 kHz takes %s (%.2f ms)\n", kernel,
                 path ? resample::path_name(*path) : "-", ms_since(t0));
  }
  resample::use_kernel("");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
