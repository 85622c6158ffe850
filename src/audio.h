// The recorder: microphone capture on the worker thread "talvo-audio", the capture callbacks
// with the live level event, and the stop processing (silence trim, resampling to 16 kHz,
// 16-bit PCM, Base64).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio.h"
#include "shell/clock.h"
#include "shell/json.h"
#include "shell/result.h"
#include "shell/schema.h"

namespace shell {
class App;
}

namespace audio {

inline constexpr uint32_t kTargetRate = 16000;
inline constexpr const char* kLevelEvent = "talvo://audio-level";

// The result of stop_recording: 16 kHz mono 16-bit PCM, Base64.
struct RecordingResult {
  std::string pcm_base64;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint64_t frames = 0;
  uint64_t duration_ms = 0;
  uint32_t source_rate = 0;
  uint16_t source_channels = 0;
};

// JSON form with the keys in field order.
shell::ordered_json to_json(RecordingResult r);
inline constexpr shell::FieldSchema kRecordingResultFields[] = {
    {"pcm_base64", "string"},     {"sample_rate", "number"}, {"channels", "number"},
    {"frames", "number"},         {"duration_ms", "number"}, {"source_rate", "number"},
    {"source_channels", "number"}};
inline constexpr shell::Schema kRecordingResultSchema{
    "RecordingResult",
    "The answer of `stop_recording`: 16 kHz mono 16-bit PCM as Base64 and its measures.",
    kRecordingResultFields};

// ---- Capture callbacks (the audio layer's callback thread) ----

// One recording's captured mono samples; shared by the data callback and the worker.
struct CaptureBuffer {
  std::mutex mutex;
  std::vector<float> samples;
};

// Converts and down-mixes one interleaved block (channel count 0 or 1: as is; c ≥ 2: the mean
// of each whole frame, a trailing incomplete frame ignored) and appends it under the buffer's
// lock. Returns the block's peak (the largest absolute mono value, at least 0).
float append_mono(CaptureBuffer& buffer, std::span<const int16_t> block, uint16_t channels);
float append_mono(CaptureBuffer& buffer, std::span<const int32_t> block, uint16_t channels);
float append_mono(CaptureBuffer& buffer, std::span<const uint16_t> block, uint16_t channels);
float append_mono(CaptureBuffer& buffer, std::span<const float> block, uint16_t channels);

// Sends "talvo://audio-level" at most once every 33 ms with the largest block peak since the
// previous event. Without an application handle nothing is sent.
class PeakEmitter {
 public:
  static constexpr std::chrono::nanoseconds kInterval{33'000'000};
  PeakEmitter(shell::App* app, std::shared_ptr<shell::Clock> clock);
  // Callback thread.
  void update(float peak);

 private:
  shell::App* const app_;
  const std::shared_ptr<shell::Clock> clock_;
  std::mutex mutex_;
  shell::Clock::time_point last_emit_;
  float pending_peak_ = 0.0f;
};

// The data callback of one sample format: append_mono, then the emitter's update.
template <class T>
void handle_input_data(CaptureBuffer& buffer, PeakEmitter& emitter, std::span<const T> block,
                       uint16_t channels) {
  emitter.update(append_mono(buffer, block, channels));
}

// The stream's error callback: logs only.
void handle_stream_error(const platform::audio::StreamError& error);

// ---- Stop processing (the worker thread) ----

struct TrimRange {
  size_t begin = 0;
  size_t end = 0;
};
// Leading and trailing silence in whole 20 ms windows (RMS below 0.005); an all-quiet
// recording gives an empty range.
TrimRange trim_silence(std::span<const float> samples, uint32_t source_rate);

// Linear interpolation to 16 kHz: floor(T / step) samples, step = R / 16000.
std::vector<float> resample_linear(std::span<const float> samples, uint32_t source_rate);

// Resampling of the kept samples to 16 kHz by the stop processing's rules (empty, copy at
// 16 kHz, linear below 1024 samples, windowed sinc otherwise with linear as the fall-back). The
// copy and the sinc output go into `room` when it is large enough.
std::vector<float> resample_to_target(std::span<const float> samples, uint32_t source_rate,
                                      std::vector<float> room = {});

// Signed 16-bit little-endian PCM: clamped to -1..1, times 32767, truncated; NaN becomes 0.
std::vector<uint8_t> encode_pcm16(std::span<const float> samples);
// base64::encode(encode_pcm16(samples)) in one pass, without the whole PCM buffer; written into
// `room` when it is large enough.
std::string encode_pcm16_base64(std::span<const float> samples, std::string room = {});

// Whole milliseconds of 16 kHz frames, rounded down.
constexpr uint64_t duration_ms_for(uint64_t frames) { return frames * 1000 / kTargetRate; }

// Room for the stop's two large buffers, written while the recording ran (huge_pages::Spare);
// what is too small is not used.
struct StopRoom {
  std::vector<float> resampled;
  std::string text;
};

// Upper bounds of the stop's large buffers for a recording of `frames` mono frames at `rate`:
// the resampled samples, their Base64 text, and the bytes of the upload that carries them (the
// PCM and up to 64 KiB of form parts around it).
struct StopSizes {
  size_t resampled = 0;  // samples
  size_t text = 0;       // bytes
  size_t upload = 0;     // bytes
};
StopSizes stop_sizes(uint64_t frames, uint32_t rate);

// The whole stop processing; never fails. Logs the "recording stopped" line.
RecordingResult process_recording(std::span<const float> samples, uint32_t source_rate,
                                  uint16_t source_channels, StopRoom&& room = {});
// The same, handing the resampled samples back in `room.resampled`, for a caller that lets
// them go once the result is on its way (freeing megabytes takes a while).
RecordingResult process_recording(std::span<const float> samples, uint32_t source_rate,
                                  uint16_t source_channels, StopRoom& room);

// ---- The recorder ----

struct Slots;
struct JobQueue;

class AudioRecorder {
 public:
  // Creates the recorder and starts its worker "talvo-audio" (owned by the recorder: it ends,
  // and is joined, when the recorder is gone). The clock is the level events' clock (the core's
  // clock by default).
  static std::shared_ptr<AudioRecorder> create();
  static std::shared_ptr<AudioRecorder> create(std::shared_ptr<shell::Clock> clock);
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // Gives the recorder the application handle for level events and prepares the audio host
  // (see prepare()). Main thread (start-up hook).
  void attach_app(shell::App& app);
  // Has the worker do the audio host's one-time start-up (the sound system's initialisation
  // and device list) now rather than at the first start. Opens no stream. Returns at once.
  // Any thread.
  void prepare();
  // Chooses the input device for the next start (empty: the system default); stored as given.
  // Never fails. Any thread.
  void set_device(std::optional<std::string> name);
  std::optional<std::string> device() const;

  // Blocking request exchanges with the worker. Any thread.
  [[nodiscard]] shell::Status start();
  [[nodiscard]] shell::Result<RecordingResult> stop();

 private:
  AudioRecorder() = default;
  std::shared_ptr<Slots> slots_;    // `app` and `device`, shared with the worker
  std::mutex jobs_mutex_;           // held only while one job is queued
  std::shared_ptr<JobQueue> jobs_;  // the sending end of the worker's queue
  std::thread worker_;
};

// The names of the host's input devices whose name can be read, in enumeration order.
[[nodiscard]] shell::Result<std::vector<std::string>> list_input_devices();

// The same devices as list_input_devices, each with the sound system's description of it.
struct InputDeviceDescription {
  std::string name;
  std::string description;
};
[[nodiscard]] shell::Result<std::vector<InputDeviceDescription>> describe_input_devices();

// A text as a quoted string with escapes, for log lines ("Mic \"A\"").
std::string escape_quoted(std::string_view text);

}  // namespace audio
