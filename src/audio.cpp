#include "src/audio.h"

#include <fmt/format.h>
#include <immintrin.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/base64.h"
#include "platform/cpu.h"
#include "platform/huge_pages.h"
#include "shell/app.h"
#include "shell/trace.h"
#include "src/log_targets.h"
#include "src/resample.h"

namespace audio {

namespace pa = platform::audio;

shell::ordered_json to_json(RecordingResult r) {
  // The members' storage is made once: growing it would copy each member (an ordered object's
  // entries have a const key, so they are copied rather than moved), the recording's
  // megabytes of text among them.
  shell::ordered_json j = shell::ordered_json::object();
  j.get_ref<shell::ordered_json::object_t&>().reserve(7);
  j["pcm_base64"] = std::move(r.pcm_base64);  // megabytes for a long recording: not copied
  j["sample_rate"] = r.sample_rate;
  j["channels"] = r.channels;
  j["frames"] = r.frames;
  j["duration_ms"] = r.duration_ms;
  j["source_rate"] = r.source_rate;
  j["source_channels"] = r.source_channels;
  return j;
}

namespace {

auto log() { return core_log::module("audio"); }

}  // namespace

std::string escape_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

// ---- Capture callbacks ----

namespace {

inline float to_float(int16_t v) { return float(v) / 32767.0f; }
inline float to_float(int32_t v) { return float(v) * 0x1p-31f; }
inline float to_float(uint16_t v) { return float(int32_t(v) - 32768) * 0x1p-15f; }
inline float to_float(float v) { return v; }

// Room for `extra` more samples in one step, growing geometrically so that a long recording
// does not copy its whole buffer on every block.
void reserve_more(std::vector<float>& v, size_t extra) {
  const size_t need = v.size() + extra;
  if (need > v.capacity()) v.reserve(std::max(need, v.capacity() * 2));
}

// Grows the buffer by `n` samples in one step and returns where they go.
float* append_room(std::vector<float>& out, size_t n) {
  reserve_more(out, n);
  const size_t old = out.size();
  out.resize(old + n);
  return out.data() + old;
}

template <class T>
float append_mono_impl(CaptureBuffer& buffer, std::span<const T> block, uint16_t channels) {
  std::lock_guard lock(buffer.mutex);
  auto& out = buffer.samples;
  float peak = 0.0f;
  const T* in = block.data();
  if (channels <= 1) {
    float* dst = append_room(out, block.size());
    for (size_t i = 0; i < block.size(); ++i) {
      const float v = to_float(in[i]);
      const float a = std::fabs(v);
      peak = a > peak ? a : peak;  // a NaN leaves the peak as it is
      dst[i] = v;
    }
    return peak;
  }
  const size_t frames = block.size() / channels;
  float* dst = append_room(out, frames);
  if (channels == 2) {
    for (size_t f = 0; f < frames; ++f) {
      const float v = ((0.0f + to_float(in[2 * f])) + to_float(in[2 * f + 1])) / 2.0f;
      const float a = std::fabs(v);
      peak = a > peak ? a : peak;
      dst[f] = v;
    }
    return peak;
  }
  const float c = float(channels);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (size_t ch = 0; ch < channels; ++ch) sum += to_float(in[f * channels + ch]);
    const float v = sum / c;
    const float a = std::fabs(v);
    peak = a > peak ? a : peak;
    dst[f] = v;
  }
  return peak;
}

// The level as a JSON number written the way a 32-bit float prints (0.2, not 0.2000000029...).
double level_number(float level) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, level);
  double d = level;
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return d;
}

}  // namespace

float append_mono(CaptureBuffer& b, std::span<const int16_t> x, uint16_t c) {
  return append_mono_impl(b, x, c);
}
float append_mono(CaptureBuffer& b, std::span<const int32_t> x, uint16_t c) {
  return append_mono_impl(b, x, c);
}
float append_mono(CaptureBuffer& b, std::span<const uint16_t> x, uint16_t c) {
  return append_mono_impl(b, x, c);
}
float append_mono(CaptureBuffer& b, std::span<const float> x, uint16_t c) {
  return append_mono_impl(b, x, c);
}

PeakEmitter::PeakEmitter(shell::App* app, std::shared_ptr<shell::Clock> clock)
    : app_(app), clock_(std::move(clock)), last_emit_(clock_->now()) {}

void PeakEmitter::update(float peak) {
  float level;
  {
    std::lock_guard lock(mutex_);
    if (peak > pending_peak_) pending_peak_ = peak;  // NaN compares false and changes nothing
    const auto now = clock_->now();
    const auto elapsed = now >= last_emit_ ? now - last_emit_ : shell::Clock::duration::zero();
    if (elapsed < kInterval) return;
    last_emit_ = now;
    level = std::max(pending_peak_, 0.0f);
    pending_peak_ = 0.0f;
  }
  if (!app_) return;
  try {
    app_->emit(kLevelEvent, shell::json(level_number(std::min(level, 1.0f))));
  } catch (...) {
    // A level event that cannot be sent is dropped.
  }
}

void handle_stream_error(const pa::StreamError& error) {
  log()->error("audio: input stream error: {}", error.text());
}

// ---- Stop processing ----

namespace {
constexpr float kVoicedRms = 0.005f;
constexpr size_t kMinSincSamples = 1024;
constexpr size_t kScanGroup = 8;

// RMS test of windows [k, k + count) (count ≤ kScanGroup); bit l set when window k + l is
// voiced. Each window's squares are added in order; the windows run side by side.
unsigned voiced_mask(const float* x, size_t w, size_t k, size_t count) {
  float acc[kScanGroup] = {};
  const float* base = x + k * w;
  for (size_t i = 0; i < w; ++i) {
    for (size_t l = 0; l < kScanGroup; ++l) {
      if (l < count) {
        const float s = base[l * w + i];
        acc[l] += s * s;
      }
    }
  }
  unsigned mask = 0;
  for (size_t l = 0; l < count; ++l) {
    if (std::sqrt(acc[l] / float(w)) >= kVoicedRms) mask |= 1u << l;
  }
  return mask;
}
}  // namespace

TrimRange trim_silence(std::span<const float> samples, uint32_t source_rate) {
  const size_t n = samples.size();
  const size_t w = source_rate / 50;
  if (source_rate < 50 || n <= w) return {0, n};
  const size_t windows = n / w;
  // Only the first and the last voiced window matter: scan from the front, then from the back.
  std::optional<size_t> first;
  for (size_t k = 0; k < windows && !first; k += kScanGroup) {
    const size_t count = std::min(kScanGroup, windows - k);
    if (unsigned m = voiced_mask(samples.data(), w, k, count))
      first = k + size_t(std::countr_zero(m));
  }
  if (!first) return {0, 0};
  size_t last = *first;
  for (size_t end = windows; end > *first + 1;) {
    const size_t k = end >= kScanGroup && end - kScanGroup > *first ? end - kScanGroup : *first + 1;
    const size_t count = end - k;
    if (unsigned m = voiced_mask(samples.data(), w, k, count)) {
      last = k + size_t(31 - std::countl_zero(m));
      break;
    }
    end = k;
  }
  return {*first * w, std::min(n, (last + 1) * w)};
}

std::vector<float> resample_linear(std::span<const float> s, uint32_t source_rate) {
  const double step = double(source_rate) / double(kTargetRate);
  const size_t t = s.size();
  const auto count = size_t(std::floor(double(t) / step));
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) {
    const double p = double(i) * step;
    const auto j = size_t(std::floor(p));
    if (j + 1 < t) {
      const float f = float(p - double(j));
      out[i] = s[j] + (s[j + 1] - s[j]) * f;
    } else {
      out[i] = s[t - 1];
    }
  }
  return out;
}

std::vector<float> resample_to_target(std::span<const float> kept, uint32_t source_rate,
                                      std::vector<float> room) {
  if (kept.empty()) return {};
  if (source_rate == kTargetRate) {
    std::vector<float> out = huge_pages::room_for(std::move(room), kept.size());
    out.assign(kept.begin(), kept.end());
    return out;
  }
  if (kept.size() < kMinSincSamples) return resample_linear(kept, source_rate);
  auto sinc = [&]() -> shell::Result<std::vector<float>> {
    auto r = resample::SincResampler::create(double(kTargetRate) / double(source_rate), 2.0,
                                             resample::SincParams{}, kept.size(), 1);
    if (!r) return shell::fail(r.error());
    return r->process(kept, std::move(room));
  }();
  if (sinc) return std::move(*sinc);
  log()->warn("audio: sinc resampling failed ({}); using linear resampling", sinc.error());
  return resample_linear(kept, source_rate);
}

namespace {

inline int16_t pcm_value(float x) {
  x = x == x ? x : 0.0f;  // NaN becomes 0
  x = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  return static_cast<int16_t>(x * 32767.0f);  // truncates toward zero
}

void pcm_scalar(const float* in, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<uint16_t>(pcm_value(in[i]));
    out[2 * i] = uint8_t(v & 0xff);
    out[2 * i + 1] = uint8_t(v >> 8);
  }
}

// Sixteen samples a step; the stores are little-endian like the format (x86 is little-endian).
__attribute__((target("avx2"))) void pcm_avx2(const float* in, size_t n, uint8_t* out) {
  const __m256 lo = _mm256_set1_ps(-1.0f), hi = _mm256_set1_ps(1.0f),
               scale = _mm256_set1_ps(32767.0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 a = _mm256_loadu_ps(in + i), b = _mm256_loadu_ps(in + i + 8);
    a = _mm256_and_ps(a, _mm256_cmp_ps(a, a, _CMP_ORD_Q));  // NaN lanes to 0
    b = _mm256_and_ps(b, _mm256_cmp_ps(b, b, _CMP_ORD_Q));
    a = _mm256_min_ps(_mm256_max_ps(a, lo), hi);
    b = _mm256_min_ps(_mm256_max_ps(b, lo), hi);
    const __m256i ia = _mm256_cvttps_epi32(_mm256_mul_ps(a, scale));
    const __m256i ib = _mm256_cvttps_epi32(_mm256_mul_ps(b, scale));
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(ia, ib), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), packed);
  }
  pcm_scalar(in + i, n - i, out + 2 * i);
}

void pcm(const float* in, size_t n, uint8_t* out) {
  static const bool avx2 = cpu::features().avx2;
  if (avx2) {
    pcm_avx2(in, n, out);
  } else {
    pcm_scalar(in, n, out);
  }
}

}  // namespace

std::vector<uint8_t> encode_pcm16(std::span<const float> samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  pcm(samples.data(), samples.size(), out.data());
  return out;
}

std::string encode_pcm16_base64(std::span<const float> samples, std::string room) {
  // Pieces of 1536 samples: 3072 bytes (a multiple of 3, so the pieces' texts join), converted
  // into a buffer that stays in the cache and encoded straight into the text.
  constexpr size_t kPiece = 1536;
  constexpr size_t kPieceText = base64::encoded_size(2 * kPiece);
  // The callback returns the size wanted: the library may pass it more room than was asked for.
  const size_t size = base64::encoded_size(2 * samples.size());
  // The room given, or megabytes of fresh memory in huge pages, asked for before the first write.
  std::string text = huge_pages::room_for(std::move(room), size);
  text.resize_and_overwrite(size, [&](char* dst, size_t) {
    alignas(32) uint8_t bytes[2 * kPiece];
    for (size_t i = 0; i < samples.size(); i += kPiece) {
      const size_t count = std::min(kPiece, samples.size() - i);
      pcm(samples.data() + i, count, bytes);
      base64::encode_to(std::span<const uint8_t>(bytes, 2 * count), dst + i / kPiece * kPieceText);
    }
    return size;
  });
  return text;
}

StopSizes stop_sizes(uint64_t frames, uint32_t rate) {
  StopSizes s;
  // The sinc and linear resamplers give at most frames · 16000 / rate samples, rounded down.
  s.resampled = rate ? size_t(frames * kTargetRate / rate) + 1 : 0;
  s.text = base64::encoded_size(2 * s.resampled);
  s.upload = 2 * s.resampled + (size_t{64} << 10);
  return s;
}

RecordingResult process_recording(std::span<const float> samples, uint32_t source_rate,
                                  uint16_t source_channels, StopRoom&& room) {
  return process_recording(samples, source_rate, source_channels, room);
}

RecordingResult process_recording(std::span<const float> samples, uint32_t source_rate,
                                  uint16_t source_channels, StopRoom& room) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto& clock = shell::clock();
  const size_t captured = samples.size();
  const TrimRange keep = trim_silence(samples, source_rate);
  const std::span<const float> kept = samples.subspan(keep.begin, keep.end - keep.begin);

  shell::trace("trimmed");
  const auto resample_start = clock.now();
  std::vector<float> out = resample_to_target(kept, source_rate, std::move(room.resampled));
  const auto resample_ms = duration_cast<milliseconds>(clock.now() - resample_start).count();

  shell::trace("resampled");
  const auto encode_start = clock.now();
  RecordingResult r;
  r.pcm_base64 = encode_pcm16_base64(out, std::move(room.text));
  const auto encode_ms = duration_cast<milliseconds>(clock.now() - encode_start).count();

  shell::trace("encoded");
  r.sample_rate = kTargetRate;
  r.channels = 1;
  r.frames = out.size();
  r.duration_ms = duration_ms_for(r.frames);
  r.source_rate = source_rate;
  r.source_channels = source_channels;
  log()->info(
      "audio: recording stopped; captured_frames={} trimmed_frames={} resampled_frames={} "
      "duration_ms={} resample_ms={} encode_ms={}",
      captured, kept.size(), r.frames, r.duration_ms, resample_ms, encode_ms);
  room.resampled = std::move(out);
  shell::trace("logged");
  return r;
}

// ---- Channels ----

namespace {

// A rendezvous reply channel (capacity zero): send hands the value over only when the receiver
// takes it. Either end may go away; the other then sees the channel closed.
template <class T>
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool taken = false;
  bool sender_gone = false;
  bool receiver_gone = false;
};

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<Rendezvous<T>> ch) : ch_(std::move(ch)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ~ReplySender() {
    if (!ch_) return;
    std::lock_guard lock(ch_->mutex);
    ch_->sender_gone = true;
    ch_->cv.notify_all();
  }
  // Blocks until the receiver has taken the value; false (value dropped) when it is gone.
  bool send(T value) {
    std::unique_lock lock(ch_->mutex);
    if (ch_->receiver_gone) return false;
    ch_->value = std::move(value);
    ch_->cv.notify_all();
    ch_->cv.wait(lock, [&] { return ch_->taken || ch_->receiver_gone; });
    return ch_->taken;
  }

 private:
  std::shared_ptr<Rendezvous<T>> ch_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<Rendezvous<T>> ch) : ch_(std::move(ch)) {}
  ~ReplyReceiver() {
    std::lock_guard lock(ch_->mutex);
    ch_->receiver_gone = true;
    ch_->cv.notify_all();
  }
  shell::Result<T> recv() {
    std::unique_lock lock(ch_->mutex);
    ch_->cv.wait(lock, [&] { return ch_->value.has_value() || ch_->sender_gone; });
    if (!ch_->value) return shell::fail("reply channel closed without an answer");
    T v = std::move(*ch_->value);
    ch_->value.reset();
    ch_->taken = true;
    ch_->cv.notify_all();
    return v;
  }

 private:
  std::shared_ptr<Rendezvous<T>> ch_;
};

using StartReply = shell::Status;
using StopReply = shell::Result<RecordingResult>;

struct StartJob {
  ReplySender<StartReply> reply;
};
struct StopJob {
  ReplySender<StopReply> reply;
};
// The host's one-time start-up (PortAudio's initialisation and device list) done ahead of the
// first press; no reply.
struct PrepareJob {};
using Job = std::variant<StartJob, StopJob, PrepareJob>;

}  // namespace

// The unbounded FIFO queue of the worker. The recorder is its one sender.
struct JobQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Job>> jobs;
  bool sender_gone = false;
  bool receiver_gone = false;

  shell::Status send(std::unique_ptr<Job> job) {
    std::lock_guard lock(mutex);
    if (receiver_gone) return shell::fail("the worker's queue is closed");
    jobs.push_back(std::move(job));
    cv.notify_one();
    return {};
  }
  // The next job; none once the sender is gone and the queue is drained, nor when `until` comes
  // first (then `timed_out` is set).
  std::unique_ptr<Job> recv(std::optional<std::chrono::steady_clock::time_point> until,
                            bool& timed_out) {
    std::unique_lock lock(mutex);
    const auto ready = [&] { return !jobs.empty() || sender_gone; };
    timed_out = false;
    if (!until) {
      cv.wait(lock, ready);
    } else if (!cv.wait_until(lock, *until, ready)) {
      timed_out = true;
    }
    if (jobs.empty()) return nullptr;
    auto j = std::move(jobs.front());
    jobs.pop_front();
    return j;
  }
};

struct Slots {
  std::mutex app_mutex;
  shell::App* app = nullptr;
  std::mutex device_mutex;
  std::optional<std::string> device;
  std::shared_ptr<shell::Clock> clock;
};

// ---- The worker ----

namespace {

struct ActiveRecording {
  std::unique_ptr<pa::InputStream> stream;
  std::shared_ptr<CaptureBuffer> buffer;
  uint32_t source_rate = 0;
  uint16_t source_channels = 0;
};

template <class T>
pa::DataCallback data_callback(std::shared_ptr<CaptureBuffer> buffer,
                               std::shared_ptr<PeakEmitter> emitter, uint16_t channels,
                               pa::SampleFormat format) {
  return [buffer = std::move(buffer), emitter = std::move(emitter), channels,
          format](const pa::Block& block) {
    if (block.format != format) return;
    handle_input_data<T>(*buffer, *emitter,
                         std::span<const T>(static_cast<const T*>(block.data), block.samples),
                         channels);
  };
}

shell::Result<ActiveRecording> start_recording(Slots& slots) {
  shell::App* app;
  {
    std::lock_guard lock(slots.app_mutex);
    app = slots.app;
  }
  std::optional<std::string> preferred;
  {
    std::lock_guard lock(slots.device_mutex);
    preferred = slots.device;
  }
  pa::Host& host = pa::default_host();
  pa::DevicePtr device;
  if (preferred) {
    auto find_preferred = [&]() -> pa::DevicePtr {
      auto devices = host.devices();
      if (!devices) return nullptr;
      for (const auto& d : *devices) {
        if (!d->supports_input()) continue;
        auto name = d->name();
        if (name && *name == *preferred) return d;
      }
      return nullptr;
    };
    device = find_preferred();
    if (!device) {
      // Perhaps plugged in since the host's list was made (at start-up): a fresh list.
      host.refresh_devices();
      device = find_preferred();
    }
    if (!device) {
      log()->warn("audio: input device {} not found, falling back to default",
                  escape_quoted(*preferred));
    }
  }
  if (!device) device = host.default_input_device();
  if (!device) return shell::fail("no input device");
  std::string device_name;
  if (auto n = device->name()) {
    device_name = *n;
  } else {
    device_name = "<unknown>";
  }
  auto config = device->default_input_config();
  if (!config) return shell::fail("default_input_config: " + config.error());

  auto buffer = std::make_shared<CaptureBuffer>();
  auto emitter = std::make_shared<PeakEmitter>(app, slots.clock);
  const pa::StreamConfig stream_config{config->channels, config->sample_rate};
  pa::DataCallback data;
  switch (config->format) {
    case pa::SampleFormat::I16:
      data = data_callback<int16_t>(buffer, emitter, config->channels, config->format);
      break;
    case pa::SampleFormat::I32:
      data = data_callback<int32_t>(buffer, emitter, config->channels, config->format);
      break;
    case pa::SampleFormat::U16:
      data = data_callback<uint16_t>(buffer, emitter, config->channels, config->format);
      break;
    case pa::SampleFormat::F32:
      data = data_callback<float>(buffer, emitter, config->channels, config->format);
      break;
    default:
      return shell::fail(
          fmt::format("unsupported sample format: {}", pa::short_name(config->format)));
  }
  auto stream = device->build_input_stream(stream_config, config->format, std::move(data),
                                           handle_stream_error);
  if (!stream) return shell::fail("build_input_stream: " + stream.error());
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    return shell::fail("stream.play: " + played.error());
  }
  log()->info("audio: recording started; device={} source_rate={} source_channels={} format={}",
              escape_quoted(device_name), config->sample_rate, config->channels,
              pa::short_name(config->format));
  return ActiveRecording{std::move(*stream), std::move(buffer), config->sample_rate,
                         config->channels};
}

// The stop's large buffers, written ahead while the recording runs: the resampled samples and
// their text (the worker's own), and the upload's bytes (the application's, taken by the call
// that uploads the recording). Buffers of 1 MiB and more are fresh memory each time (the
// allocator maps them anew, src/main.cpp), which a virtual machine's stop paid for by the
// megabyte; smaller ones come from the allocator's heap and are left to it.
//
// The capture buffer's next room is written ahead the same way and swapped in by the worker, so
// that the device's real-time callback does not grow the buffer itself: that copies the whole
// recording into fresh memory (about 40 ms at 82 s where fresh memory is slow; the swap holds
// the lock about 1 ms there), time in which the device's own buffer may overrun and samples be
// lost. The callback still grows it when the worker falls behind.
struct StopSpares {
  huge_pages::Spare<std::vector<float>> capture;
  huge_pages::Spare<std::vector<float>> resampled;
  huge_pages::Spare<std::string> text;
  std::shared_ptr<huge_pages::Spare<std::string>> upload;  // none without an application
};

constexpr size_t kMinSpare = size_t{1} << 20;
// Bytes written a step: a stop that comes meanwhile waits for one step at most.
constexpr size_t kSpareSlice = huge_pages::kSize;
constexpr auto kStockEvery = std::chrono::seconds(1);
// The first step: dictations shorter than this, most of them, write nothing ahead.
constexpr auto kStockFirst = std::chrono::seconds(2);
constexpr auto kStockNext = std::chrono::milliseconds(100);  // while a room is left to write
// An upload's room that no call took (the dictation was cancelled) goes after this long.
constexpr auto kUploadRoomKept = std::chrono::seconds(30);

// Swaps the written room in when it is larger than the capture buffer's own: the samples are
// copied into it under the buffer's lock (memory already written: a few milliseconds at the
// most), the old buffer let go outside it.
void grow_capture(CaptureBuffer& buffer, huge_pages::Spare<std::vector<float>>& spare) {
  std::vector<float> room = spare.take(0);
  const size_t grown = room.capacity();
  {
    std::lock_guard lock(buffer.mutex);
    if (grown <= buffer.samples.capacity()) return;
    room.assign(buffer.samples.begin(), buffer.samples.end());
    room.swap(buffer.samples);
  }
  shell::trace("capture_grown", long(grown));
}

// One step of the writing ahead. The capture buffer must have room for 8 s more; when it has
// not, room for half as long again plus 16 s is written and swapped in. Each of the stop's rooms
// must hold what the recording would need 4 s from now; one that does not is replaced by room
// for half as long again plus 8 s, so that a long recording is stocked a few times, not every
// second. One slice in all is written a step. Returns when the next step is due.
std::chrono::steady_clock::duration stock_step(const ActiveRecording& rec, StopSpares& spares) {
  size_t frames = 0, capacity = 0;
  {
    std::lock_guard lock(rec.buffer->mutex);
    frames = rec.buffer->samples.size();
    capacity = rec.buffer->samples.capacity();
  }
  const uint64_t rate = rec.source_rate;
  size_t written = 0;
  if (capacity < frames + 8 * rate) {
    written = spares.capture.stock(frames + 8 * rate, frames + frames / 2 + 16 * rate, kSpareSlice);
    if (!written) grow_capture(*rec.buffer, spares.capture);
  } else {
    const StopSizes need = stop_sizes(frames + 4 * rate, rec.source_rate);
    const StopSizes target = stop_sizes(frames + frames / 2 + 8 * rate, rec.source_rate);
    if (need.resampled * sizeof(float) >= kMinSpare)
      written = spares.resampled.stock(need.resampled, target.resampled, kSpareSlice);
    if (!written && need.text >= kMinSpare)
      written = spares.text.stock(need.text, target.text, kSpareSlice);
    if (!written && spares.upload && need.upload >= kMinSpare)
      written = spares.upload->stock(need.upload, target.upload, kSpareSlice);
  }
  if (written) shell::trace("stocked", long(written));
  return written || capacity < frames + 8 * rate ? std::chrono::steady_clock::duration(kStockNext)
                                                 : kStockEvery;
}

// Measures the resampler's faster path for this rate on this machine (resample::calibrate),
// once per rate, in the first recording long enough to need it: 2 s in, while the worker has
// nothing else to do (a few milliseconds; a stop that comes meanwhile waits for it).
void calibrate_resampler(uint32_t rate) {
  const double ratio = double(kTargetRate) / double(rate);
  const auto t0 = std::chrono::steady_clock::now();
  if (auto path = resample::calibrate(ratio)) {
    log()->debug(
        "audio: resampling from {} Hz takes the {} path ({} kernel, measured in {} us)", rate,
        resample::path_name(*path), resample::kernel_name(),
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count());
  }
  shell::trace("calibrated");
}

void worker_loop(const std::shared_ptr<JobQueue>& queue, const std::shared_ptr<Slots>& slots) {
  using steady = std::chrono::steady_clock;
  std::optional<ActiveRecording> active;
  StopSpares spares;
  // The next stocking step while recording; after a stop, when the upload's room is let go.
  std::optional<steady::time_point> wake;
  // Source rates whose resampling path has been measured on this machine.
  std::vector<uint32_t> calibrated;
  for (;;) {
    bool timed_out = false;
    auto job = queue->recv(wake, timed_out);
    if (timed_out) {
      if (active) {
        if (std::ranges::find(calibrated, active->source_rate) == calibrated.end()) {
          calibrated.push_back(active->source_rate);
          calibrate_resampler(active->source_rate);
        }
        wake = steady::now() + stock_step(*active, spares);
      } else {
        if (spares.upload) spares.upload->drop();
        wake.reset();
      }
      continue;
    }
    if (!job) break;
    if (std::holds_alternative<PrepareJob>(*job)) {
      pa::default_host().prepare();
    } else if (auto* start = std::get_if<StartJob>(&*job)) {
      if (active) {
        start->reply.send(shell::fail("already recording"));
        continue;
      }
      auto rec = start_recording(*slots);
      if (!rec) {
        start->reply.send(shell::fail(rec.error()));
        continue;
      }
      active = std::move(*rec);
      start->reply.send(StartReply{});
      {
        std::lock_guard lock(slots->app_mutex);
        spares.upload = slots->app ? slots->app->bytes_room() : nullptr;
      }
      wake = steady::now() + kStockFirst;
    } else {
      auto& stop = std::get<StopJob>(*job);
      if (!active) {
        stop.reply.send(shell::fail("not recording"));
        continue;
      }
      shell::trace("worker_stop");
      ActiveRecording rec = std::move(*active);
      active.reset();
      rec.stream.reset();  // no callback runs after this
      shell::trace("stream_closed");
      std::vector<float> samples;
      {
        std::lock_guard lock(rec.buffer->mutex);
        samples.swap(rec.buffer->samples);
      }
      // The captured and the resampled samples (tens of megabytes for a long recording) are
      // let go after the answer, at the end of this block. The stop takes its rooms whatever
      // their size (one too small is let go there); a capture room still being written goes
      // after the answer; the upload's is kept for the call that sends the recording, for a
      // while.
      StopRoom room{spares.resampled.take(0), spares.text.take(0)};
      auto processed = process_recording(samples, rec.source_rate, rec.source_channels, room);
      shell::trace("processed");
      stop.reply.send(std::move(processed));
      shell::trace("reply_taken");
      spares.capture.drop();
      wake = steady::now() + kUploadRoomKept;
    }
  }
  // Every sender is gone: the active recording is closed and its samples dropped.
  active.reset();
  std::lock_guard lock(queue->mutex);
  queue->receiver_gone = true;
}

}  // namespace

std::shared_ptr<AudioRecorder> AudioRecorder::create() {
  // The sound libraries' probing noise (no card, no JACK server) belongs in the log, not on the
  // terminal.
  static std::once_flag once;
  std::call_once(once, [] {
    platform::audio::set_library_log(
        [](const std::string& text) { core_log::module("audio")->debug("{}", text); });
  });
  return create(shell::shared_clock());
}

std::shared_ptr<AudioRecorder> AudioRecorder::create(std::shared_ptr<shell::Clock> clock) {
  std::shared_ptr<AudioRecorder> r(new AudioRecorder());
  r->slots_ = std::make_shared<Slots>();
  r->slots_->clock = std::move(clock);
  r->jobs_ = std::make_shared<JobQueue>();
  try {
    r->worker_ = std::thread([queue = r->jobs_, slots = r->slots_] {
      pthread_setname_np(pthread_self(), "talvo-audio");
      worker_loop(queue, slots);
    });
  } catch (const std::exception&) {
    std::fputs("spawn talvo-audio thread\n", stderr);
    std::abort();
  }
  return r;
}

AudioRecorder::~AudioRecorder() {
  {
    std::lock_guard lock(jobs_->mutex);
    jobs_->sender_gone = true;
    jobs_->cv.notify_all();
  }
  // The worker ends a recording still running (its stream first) and returns.
  if (worker_.joinable()) worker_.join();
}

void AudioRecorder::attach_app(shell::App& app) {
  {
    std::lock_guard lock(slots_->app_mutex);
    slots_->app = &app;
  }
  prepare();
}

void AudioRecorder::prepare() {
  // The worker does it, so that a press while it runs waits only for what is left of it.
  std::lock_guard lock(jobs_mutex_);
  (void)jobs_->send(std::make_unique<Job>(PrepareJob{}));
}

void AudioRecorder::set_device(std::optional<std::string> name) {
  std::lock_guard lock(slots_->device_mutex);
  slots_->device = std::move(name);
}

std::optional<std::string> AudioRecorder::device() const {
  std::lock_guard lock(slots_->device_mutex);
  return slots_->device;
}

namespace {
template <class Reply, class JobT>
Reply exchange(std::mutex& jobs_mutex, JobQueue& queue) {
  auto ch = std::make_shared<Rendezvous<Reply>>();
  ReplyReceiver<Reply> receiver(ch);
  {
    std::lock_guard lock(jobs_mutex);
    if (auto sent = queue.send(std::make_unique<Job>(JobT{ReplySender<Reply>(ch)})); !sent) {
      return shell::fail("audio worker gone: " + sent.error());
    }
  }
  auto answer = receiver.recv();
  if (!answer) return shell::fail("audio reply: " + answer.error());
  return std::move(*answer);
}
}  // namespace

shell::Status AudioRecorder::start() { return exchange<StartReply, StartJob>(jobs_mutex_, *jobs_); }

shell::Result<RecordingResult> AudioRecorder::stop() {
  return exchange<StopReply, StopJob>(jobs_mutex_, *jobs_);
}

shell::Result<std::vector<InputDeviceDescription>> describe_input_devices() {
  // Asked for by the microphone screen: a device plugged in since the last list shows.
  pa::default_host().refresh_devices();
  auto devices = pa::default_host().devices();
  if (!devices) return shell::fail("input_devices: " + devices.error());
  std::vector<InputDeviceDescription> out;
  for (const auto& d : *devices) {
    if (!d->supports_input() || !d->listed()) continue;
    if (auto n = d->name()) out.push_back({std::move(*n), d->description()});
  }
  return out;
}

shell::Result<std::vector<std::string>> list_input_devices() {
  auto devices = describe_input_devices();
  if (!devices) return shell::fail(devices.error());
  std::vector<std::string> names;
  for (auto& d : *devices) names.push_back(std::move(d.name));
  return names;
}

}  // namespace audio
