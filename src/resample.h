// The windowed-sinc resampler of the stop processing: a fixed-input resampler that takes one
// block of mono samples and returns one block at the target rate. The filter is an oversampled
// table of windowed sinc sub-filters; values between table points are interpolated linearly.
// Each output lies at the exact input position i / ratio, so the filter delay is compensated
// and the output has floor(T · ratio) samples (zeros are assumed beyond both ends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace resample {

enum class Interpolation { Linear };
enum class Window { Hann };

struct SincParams {
  size_t sinc_len = 64;      // taps of each sub-filter (a multiple of 16)
  double f_cutoff = 0.95;    // of the Nyquist frequency of the lower of the two rates
  size_t oversampling = 64;  // sub-filters per input sample
  Interpolation interpolation = Interpolation::Linear;
  Window window = Window::Hann;
};

struct Table;

class SincResampler {
 public:
  // ratio = output rate / input rate. Fails on a ratio that is not positive and finite, a
  // maximum relative ratio below 1, a zero block size, a channel count other than 1, or an
  // unusable filter length or oversampling factor.
  [[nodiscard]] static shell::Result<SincResampler> create(double ratio, double max_relative_ratio,
                                                           SincParams params, size_t chunk_size,
                                                           size_t channels);

  // Resamples exactly one block of chunk_size samples; returns the single output block, in
  // `room` when it is large enough (memory written ahead, see huge_pages::Spare).
  [[nodiscard]] shell::Result<std::vector<float>> process(std::span<const float> input,
                                                          std::vector<float> room = {}) const;

  // Output samples produced for the block size.
  size_t output_frames() const;

 private:
  SincResampler() = default;
  std::shared_ptr<const Table> table_;
  uint64_t num_ = 1;  // input position of output i is i · num_ / den_
  uint64_t den_ = 1;
  size_t chunk_size_ = 0;
};

// Which dot-product kernel this processor uses ("avx512", "avx2" or "sse"; "scalar" is the
// plain loop, kept as a reference).
const char* kernel_name();
// Chooses the kernel by name ("avx512", "avx2", "sse", "scalar"; empty: the best this
// processor has).
// False when the processor lacks it. For tests and benchmarks that compare the kernels.
bool use_kernel(std::string_view name);

// An integer step (the input rate a whole multiple of the output rate, as 48 to 16 kHz) has
// one filter for every output, and two ways through each vector kernel: the segment layout
// (W runs of outputs side by side in the lanes), or one dot product per output with the filter
// held in registers where they hold it. Which is faster depends on the processor, so it is
// measured where the resampler runs: calibrate() times both on this machine and keeps the
// faster for the kernel in use; until then each kernel takes a default.
enum class IntegerStepPath { Segments, PerOutput };
const char* path_name(IntegerStepPath path);

// The path process() takes for this ratio (output rate / input rate) with the kernel in use.
IntegerStepPath integer_step_path(double ratio);

// Times both paths for this ratio with the kernel in use, a few runs of 4 s of output each in
// turn on memory that is not cached, and keeps the one with the shorter best run. Nothing
// (nullopt) for a ratio that is not an integer step or for the scalar kernel (one way only).
// Takes a few milliseconds (6-12 on an Intel Xeon guest); any thread.
std::optional<IntegerStepPath> calibrate(double ratio);
// The same with the given timer of one run (any unit), for tests.
using PathTimer = std::function<double(IntegerStepPath)>;
std::optional<IntegerStepPath> calibrate(double ratio, const PathTimer& time_run);

// Makes process() take this path at every integer step whatever was calibrated (nullopt: back
// to the calibrated or default ones). For tests and benchmarks that compare the paths.
void force_integer_step_path(std::optional<IntegerStepPath> path);

}  // namespace resample
