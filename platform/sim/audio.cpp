/*
 * Simulates audio input: each device turns a signal function, such as a sine or the samples of a
 * WAVE file, into blocks in the stream's sample format and hands them to the stream's data
 * callback. Blocks are generated either when the host is asked to deliver them or, at real-time
 * pace, by a thread the stream runs between play and pause. The stream owns the core that holds
 * the callbacks, while the device only refers to it weakly. Locks are taken in the order core,
 * then device, and callbacks run under the core's lock alone.
 */
#include "platform/sim/audio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <thread>

namespace platform::sim {

using audio::Block;
using audio::DataCallback;
using audio::ErrorCallback;
using audio::StreamConfig;
using audio::StreamError;
using audio::StreamErrorKind;

Signal silence() {
  return [](uint64_t, uint16_t) -> std::optional<double> { return 0.0; };
}

// The phase comes from the frame number alone, so consecutive blocks join without a jump, and all
// channels get the same value. At 1000 Hz and a rate of 48000, one cycle takes 48 frames.
Signal sine(double hz, double amplitude, uint32_t rate) {
  return [=](uint64_t frame, uint16_t) -> std::optional<double> {
    return amplitude * std::sin(2.0 * std::numbers::pi * hz * double(frame) / double(rate));
  };
}

// Copies of the returned signal share one sample buffer. With two channels, frame 3 of channel 1
// reads index 3 * 2 + 1 = 7; an index past the end gives nullopt, which ends the signal.
Signal from_samples(std::vector<double> interleaved, uint16_t channels) {
  auto data = std::make_shared<std::vector<double>>(std::move(interleaved));
  uint16_t c = std::max<uint16_t>(channels, 1);
  return [data, c](uint64_t frame, uint16_t channel) -> std::optional<double> {
    uint64_t i = frame * c + channel;
    if (i >= data->size()) return std::nullopt;
    return (*data)[i];
  };
}

namespace {

uint32_t le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

template <class T>
T clamp_round(double v, double lo, double hi) {
  // NaN passes through std::clamp unchanged, and converting it to an integer is undefined, so it
  // is replaced first.
  if (std::isnan(v)) v = 0;
  return static_cast<T>(std::clamp(std::round(v), lo, hi));
}

// Writes one value (-1..1 nominal) as a sample of the format.
void write_sample(SampleFormat f, double v, unsigned char* out) {
  switch (f) {
    case SampleFormat::I8: {
      auto s = clamp_round<int8_t>(v * 127.0, -128, 127);
      std::memcpy(out, &s, 1);
      break;
    }
    // Full scale is 32767 on both sides: 1.0 gives 32767, -1.0 gives -32767, and 0.5 gives
    // 16383.5, rounded to 16384. Only input below -1 can reach -32768.
    case SampleFormat::I16: {
      auto s = clamp_round<int16_t>(v * 32767.0, -32768, 32767);
      std::memcpy(out, &s, 2);
      break;
    }
    // A 24-bit sample takes four bytes: a sign-extended 32-bit integer with the value in its low
    // bits.
    case SampleFormat::I24: {
      auto s = clamp_round<int32_t>(v * 8388607.0, -8388608, 8388607);
      std::memcpy(out, &s, 4);
      break;
    }
    // The factor is 2^31, so -1.0 maps exactly to the minimum, while 1.0 lands one past the
    // maximum and is clamped.
    case SampleFormat::I32: {
      auto s = clamp_round<int32_t>(v * 2147483648.0, -2147483648.0, 2147483647.0);
      std::memcpy(out, &s, 4);
      break;
    }
    // As a double the factor rounds to 2^63, which int64_t cannot hold. The upper limit is
    // therefore 2^63 - 1024, the largest double below it, which keeps the cast defined.
    case SampleFormat::I64: {
      auto s = clamp_round<int64_t>(v * 9223372036854775807.0, -9223372036854775808.0,
                                    9223372036854774784.0);
      std::memcpy(out, &s, 8);
      break;
    }
    // Unsigned formats are centred on half their range: 0 gives 128, -1.0 gives 0, and 1.0 gives
    // 256, clamped to 255.
    case SampleFormat::U8: {
      auto s = clamp_round<uint8_t>(v * 128.0 + 128.0, 0, 255);
      std::memcpy(out, &s, 1);
      break;
    }
    case SampleFormat::U16: {
      auto s = clamp_round<uint16_t>(v * 32768.0 + 32768.0, 0, 65535);
      std::memcpy(out, &s, 2);
      break;
    }
    case SampleFormat::U32: {
      auto s = clamp_round<uint32_t>(v * 2147483648.0 + 2147483648.0, 0, 4294967295.0);
      std::memcpy(out, &s, 4);
      break;
    }
    // The upper limit is 2^64 - 2048, the largest double below 2^64, for the same reason as in
    // I64.
    case SampleFormat::U64: {
      auto s = clamp_round<uint64_t>(v * 9223372036854775808.0 + 9223372036854775808.0, 0,
                                     18446744073709549568.0);
      std::memcpy(out, &s, 8);
      break;
    }
    // Floating-point formats are not clamped, so values beyond -1..1 reach the callback as they
    // are.
    case SampleFormat::F32: {
      auto s = static_cast<float>(v);
      std::memcpy(out, &s, 4);
      break;
    }
    case SampleFormat::F64:
      std::memcpy(out, &v, 8);
      break;
  }
}

// The part of a stream shared with the device (delivery, vanishing) and the real-time thread.
// Callbacks run with `mutex` held, so closing the stream waits for a running callback.
struct StreamCore {
  std::mutex mutex;
  bool playing = false;
  // Set once, when the stream is destroyed. A delivery that still holds the core checks it before
  // calling back.
  bool closed = false;
  DataCallback data;
  ErrorCallback error;
  StreamConfig config;
  SampleFormat format = SampleFormat::F32;
  // Generated blocks point into this buffer, so their data lasts only until the next generated
  // delivery overwrites it.
  std::vector<unsigned char> buffer;
};

}  // namespace

// Shared ownership lets a stream keep its device alive even after the host has dropped it in
// reset().
class SimAudioHost::SimDevice final : public audio::Device,
                                      public std::enable_shared_from_this<SimDevice> {
 public:
  explicit SimDevice(DeviceSpec spec) : spec_(std::move(spec)), signal_(silence()) {}

  Result<std::string> name() const override {
    std::lock_guard lock(mutex_);
    if (!spec_.name_readable) return fail("device name unavailable");
    return spec_.name;
  }
  bool supports_input() const override {
    std::lock_guard lock(mutex_);
    return spec_.input;
  }
  Result<InputConfig> default_input_config() const override {
    std::lock_guard lock(mutex_);
    if (vanished_) return fail("device not available");
    if (!spec_.input) return fail("device does not support input");
    if (!spec_.config_error.empty()) return fail(spec_.config_error);
    return spec_.config;
  }
  Result<std::unique_ptr<audio::InputStream>> build_input_stream(const StreamConfig& config,
                                                                 SampleFormat format,
                                                                 DataCallback data,
                                                                 ErrorCallback error) override;

  // Delivery of one generated block; false when nothing was delivered.
  bool deliver_one();
  bool deliver_raw(const void* data, size_t samples);
  void vanish();
  bool playing() const;
  size_t streams_built() const {
    std::lock_guard lock(mutex_);
    return streams_built_;
  }
  size_t blocks_delivered() const {
    std::lock_guard lock(mutex_);
    return blocks_delivered_;
  }
  void set_signal(Signal s) {
    std::lock_guard lock(mutex_);
    signal_ = std::move(s);
    frame_ = 0;
  }
  void set_pace(Pace p) {
    std::lock_guard lock(mutex_);
    pace_ = p;
  }
  void set_format(uint32_t rate, uint16_t channels) {
    std::lock_guard lock(mutex_);
    spec_.config.sample_rate = rate;
    spec_.config.channels = channels;
  }
  Pace pace() const {
    std::lock_guard lock(mutex_);
    return pace_;
  }
  size_t block_frames() const {
    std::lock_guard lock(mutex_);
    return std::max<size_t>(spec_.block_frames, 1);
  }
  // Hands out a strong reference and releases the device lock before the caller locks the core,
  // which keeps the lock order.
  std::shared_ptr<StreamCore> core() const {
    std::lock_guard lock(mutex_);
    return core_.lock();
  }
  void detach(const std::shared_ptr<StreamCore>& core) {
    std::lock_guard lock(mutex_);
    if (core_.lock() == core) core_.reset();
  }

  bool vanished() const {
    std::lock_guard lock(mutex_);
    return vanished_;
  }
  bool usable_input() const {
    std::lock_guard lock(mutex_);
    return !vanished_ && spec_.input;
  }

 private:
  mutable std::mutex mutex_;  // taken after a StreamCore's mutex, never before
  DeviceSpec spec_;
  Signal signal_;
  uint64_t frame_ = 0;
  // Set when the signal runs out and cleared only when a new stream is built.
  bool ended_ = false;
  bool vanished_ = false;
  Pace pace_ = Pace::Manual;
  // Can be locked only while something holds the core, normally the stream; build_input_stream
  // uses this to tell whether the device is busy.
  std::weak_ptr<StreamCore> core_;
  size_t streams_built_ = 0;
  size_t blocks_delivered_ = 0;
};

namespace {

class SimStream final : public audio::InputStream {
 public:
  SimStream(std::shared_ptr<SimAudioHost::SimDevice> device, std::shared_ptr<StreamCore> core,
            std::string play_error)
      : device_(std::move(device)), core_(std::move(core)), play_error_(std::move(play_error)) {}

  ~SimStream() override {
    // The thread is joined before the core is locked, because its delivery needs that same lock to
    // finish.
    stop_thread();
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
      core_->playing = false;
    }
    device_->detach(core_);
  }

  Status play() override {
    if (!play_error_.empty()) return fail(play_error_);
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed) return fail("stream closed");
      if (!device_alive()) return fail("device not available");
      core_->playing = true;
    }
    // The pace is looked at only here, so a later change takes effect at the next play. While a
    // thread is still joinable, no second one is started.
    if (device_->pace() == Pace::Realtime && !thread_.joinable()) start_thread();
    return {};
  }

  Status pause() override {
    // Joining comes before locking, as in the destructor: the thread may be waiting for the core's
    // mutex.
    stop_thread();
    std::lock_guard lock(core_->mutex);
    core_->playing = false;
    return {};
  }

 private:
  bool device_alive() const;

  void start_thread() {
    // An earlier pause leaves the flag set, which would end the new thread at once. No thread is
    // running here, so no lock is needed.
    stop_ = false;
    thread_ = std::thread([this] {
      using clock = std::chrono::steady_clock;
      const auto rate = std::max<uint32_t>(core_->config.sample_rate, 1);
      // The time one block lasts: 480 frames at 48000 Hz give 10,000,000 ns, or 10 ms.
      const auto period = std::chrono::nanoseconds(
          static_cast<int64_t>(1e9 * double(device_->block_frames()) / double(rate)));
      auto next = clock::now() + period;
      std::unique_lock lock(thread_mutex_);
      while (!stop_) {
        if (thread_cv_.wait_until(lock, next, [this] { return stop_; })) break;
        // The lock is released during delivery so that stop_thread can set the flag while a
        // callback runs; the next wait then sees it.
        lock.unlock();
        bool more = device_->deliver_one();
        lock.lock();
        // Delivery returns false once the stream is paused or closed, the device has vanished or
        // the signal has ended, and the thread then finishes.
        if (!more) break;
        // Deadlines advance from the previous deadline, not from the current time, so delays do
        // not add up; blocks that are late follow one another without waiting.
        next += period;
      }
    });
  }

  void stop_thread() {
    {
      // Changing the flag under the mutex keeps the thread from missing the notification between
      // testing the flag and going to sleep.
      std::lock_guard lock(thread_mutex_);
      stop_ = true;
    }
    thread_cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  std::shared_ptr<SimAudioHost::SimDevice> device_;
  std::shared_ptr<StreamCore> core_;
  std::string play_error_;
  std::thread thread_;
  std::mutex thread_mutex_;
  std::condition_variable thread_cv_;
  bool stop_ = false;
};

}  // namespace

// Allows one stream at a time per device and starts the signal again from frame 0. The requested
// configuration only has to be non-zero; it is not compared with the device's default one.
Result<std::unique_ptr<audio::InputStream>> SimAudioHost::SimDevice::build_input_stream(
    const StreamConfig& config, SampleFormat format, DataCallback data, ErrorCallback error) {
  std::lock_guard lock(mutex_);
  if (vanished_) return fail("device not available");
  if (!spec_.input) return fail("device does not support input");
  if (!spec_.build_error.empty()) return fail(spec_.build_error);
  if (config.channels == 0 || config.sample_rate == 0) return fail("invalid stream configuration");
  if (core_.lock()) return fail("device busy");
  auto core = std::make_shared<StreamCore>();
  core->data = std::move(data);
  core->error = std::move(error);
  core->config = config;
  core->format = format;
  // Reserves a whole block up front, so the resize in deliver_one does not reallocate during
  // delivery.
  core->buffer.reserve(std::max<size_t>(spec_.block_frames, 1) * config.channels *
                       audio::sample_bytes(format));
  core_ = core;
  ++streams_built_;
  frame_ = 0;
  ended_ = false;
  return std::unique_ptr<audio::InputStream>(
      new SimStream(shared_from_this(), core, spec_.play_error));
}

bool SimStream::device_alive() const { return !device_->vanished(); }

// Generates and delivers one block with the core locked throughout, so closing or pausing waits
// for the callback. The device lock covers only the generation, which leaves the callback free to
// call methods that take just that lock.
bool SimAudioHost::SimDevice::deliver_one() {
  auto c = core();
  if (!c) return false;
  std::lock_guard lock(c->mutex);
  if (!c->playing || c->closed) return false;
  const size_t bytes = audio::sample_bytes(c->format);
  const uint16_t channels = c->config.channels;
  size_t frames = 0;
  {
    std::lock_guard dlock(mutex_);
    if (vanished_ || ended_) return false;
    const size_t want = std::max<size_t>(spec_.block_frames, 1);
    c->buffer.resize(want * channels * bytes);
    for (; frames < want; ++frames) {
      bool end = false;
      for (uint16_t ch = 0; ch < channels; ++ch) {
        auto v = signal_(frame_, ch);
        if (!v) {
          end = true;
          break;
        }
        // Samples are interleaved: in 16-bit stereo, frame 2 of channel 1 starts at byte (2 * 2 +
        // 1) * 2 = 10.
        write_sample(c->format, *v, c->buffer.data() + (frames * channels + ch) * bytes);
      }
      // A frame missing any channel is dropped, and the frames before it go out as a short block.
      // With blocks of 480, a mono signal of 1000 samples gives 480, 480 and 40 frames, and the
      // next call returns false.
      if (end) {
        ended_ = true;
        break;
      }
      ++frame_;
    }
    if (frames > 0) ++blocks_delivered_;
  }
  if (frames == 0) return false;
  // The length is counted in samples across all channels, not in frames.
  c->data(Block{c->format, c->buffer.data(), frames * channels});
  return true;
}

// Passes the caller's memory on unconverted, labelled with the stream's format, so it must already
// hold that many samples in that format. The signal position and the block count stay as they
// were.
bool SimAudioHost::SimDevice::deliver_raw(const void* data, size_t samples) {
  auto c = core();
  if (!c) return false;
  std::lock_guard lock(c->mutex);
  if (!c->playing || c->closed) return false;
  {
    std::lock_guard dlock(mutex_);
    if (vanished_) return false;
  }
  c->data(Block{c->format, data, samples});
  return true;
}

// The flag is set under the device lock, which is released before the core is locked, to respect
// the lock order. A callback already running finishes first; then the error callback runs on the
// calling thread.
void SimAudioHost::SimDevice::vanish() {
  std::shared_ptr<StreamCore> c;
  {
    std::lock_guard lock(mutex_);
    vanished_ = true;
    c = core_.lock();
  }
  if (!c) return;
  std::lock_guard lock(c->mutex);
  if (c->closed) return;
  c->playing = false;
  if (c->error) {
    c->error(StreamError{StreamErrorKind::DeviceNotAvailable,
                         "the requested device is no longer available"});
  }
}

bool SimAudioHost::SimDevice::playing() const {
  auto c = core();
  if (!c) return false;
  std::lock_guard lock(c->mutex);
  return c->playing && !c->closed;
}

SimAudioHost::SimAudioHost() = default;
SimAudioHost::~SimAudioHost() = default;

Result<std::vector<audio::DevicePtr>> SimAudioHost::devices() {
  std::lock_guard lock(mutex_);
  if (!enumeration_error_.empty()) return fail(enumeration_error_);
  std::vector<audio::DevicePtr> out;
  for (const auto& d : devices_) {
    // Vanished devices are skipped here but keep their place in devices_, so a position in this
    // list can differ from the device's id.
    if (!d->vanished()) out.push_back(d);
  }
  return out;
}

audio::DevicePtr SimAudioHost::default_input_device() {
  std::lock_guard lock(mutex_);
  if (!default_ || *default_ >= devices_.size()) return nullptr;
  auto d = devices_[*default_];
  // A default that has vanished or has no input counts as no default.
  return d->usable_input() ? d : nullptr;
}

void SimAudioHost::reset() {
  std::lock_guard lock(mutex_);
  // Ids start from 0 again afterwards. A device still held by a stream lives on, but can no longer
  // be reached by id.
  devices_.clear();
  default_.reset();
  enumeration_error_.clear();
}

size_t SimAudioHost::add_device(DeviceSpec spec) {
  std::lock_guard lock(mutex_);
  bool input = spec.input;
  devices_.push_back(std::make_shared<SimDevice>(std::move(spec)));
  size_t id = devices_.size() - 1;
  // The first input device added becomes the default, unless one is already set.
  if (!default_ && input) default_ = id;
  return id;
}

void SimAudioHost::set_default_input(std::optional<size_t> id) {
  std::lock_guard lock(mutex_);
  // The id is not checked here; default_input_device returns null while it is out of range.
  default_ = id;
}

void SimAudioHost::set_enumeration_error(std::string error) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(error);
}

// Returns a shared pointer and releases the host lock, so deliveries and their callbacks run
// without it and may call the host themselves.
std::shared_ptr<SimAudioHost::SimDevice> SimAudioHost::find(size_t id) const {
  std::lock_guard lock(mutex_);
  return id < devices_.size() ? devices_[id] : nullptr;
}

void SimAudioHost::set_signal(size_t id, Signal signal) {
  if (auto d = find(id)) d->set_signal(std::move(signal));
}

Status SimAudioHost::play_wav(size_t id, const std::string& path) {
  auto d = find(id);
  if (!d) return fail("no such device");
  // The file is read before the device is touched, so a failure leaves its format and signal
  // unchanged.
  auto wav = read_wav(path);
  if (!wav) return fail(wav.error());
  // This changes the default configuration only; a stream already built keeps the rate and channel
  // count it was opened with.
  d->set_format(wav->sample_rate, wav->channels);
  d->set_signal(from_samples(std::move(wav->samples), wav->channels));
  return {};
}

void SimAudioHost::set_pace(size_t id, Pace pace) {
  if (auto d = find(id)) d->set_pace(pace);
}

// Runs the data callback on the calling thread and returns how many blocks went out, fewer than
// asked when the stream stops or the signal ends.
size_t SimAudioHost::deliver(size_t id, size_t blocks) {
  auto d = find(id);
  if (!d) return 0;
  size_t n = 0;
  while (n < blocks && d->deliver_one()) ++n;
  return n;
}

bool SimAudioHost::deliver_raw(size_t id, const void* data, size_t samples) {
  auto d = find(id);
  return d && d->deliver_raw(data, samples);
}

void SimAudioHost::vanish(size_t id) {
  auto d = find(id);
  if (!d) return;
  {
    // The default is cleared first and the host lock released, so the error callback can already
    // ask the host for another device.
    std::lock_guard lock(mutex_);
    if (default_ == id) default_.reset();
  }
  d->vanish();
}

bool SimAudioHost::playing(size_t id) const {
  auto d = find(id);
  return d && d->playing();
}

size_t SimAudioHost::blocks_delivered(size_t id) const {
  auto d = find(id);
  return d ? d->blocks_delivered() : 0;
}

size_t SimAudioHost::streams_built(size_t id) const {
  auto d = find(id);
  return d ? d->streams_built() : 0;
}

SimAudioHost& audio_host() {
  static auto* host = new SimAudioHost();  // never destroyed: detached threads may use it late
  return *host;
}

Result<WavData> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return fail("not a RIFF/WAVE file: " + path);
  }
  uint16_t fmt_tag = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  const unsigned char* data = nullptr;
  size_t data_len = 0;
  size_t pos = 12;
  // Walks the chunks, each with a four-byte name and a four-byte length, until the data chunk. The
  // format chunk must come before it, otherwise the channel count is still 0 and the file is
  // reported as incomplete.
  while (pos + 8 <= bytes.size()) {
    uint32_t len = le32(&bytes[pos + 4]);
    const unsigned char* body = &bytes[pos + 8];
    size_t avail = bytes.size() - pos - 8;
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && len >= 16 && avail >= 16) {
      fmt_tag = le16(body);
      channels = le16(body + 2);
      rate = le32(body + 4);
      bits = le16(body + 14);
      // In the extensible header, the actual encoding tag is in the first two bytes of the
      // sub-format at offset 24.
      if (fmt_tag == 0xFFFE && len >= 26 && avail >= 26) fmt_tag = le16(body + 24);
    } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      data = body;
      // A length beyond the end of the file is cut to the bytes present, so a truncated recording
      // still loads.
      data_len = std::min<size_t>(len, avail);
      break;
    }
    // Chunks are padded to an even length: a body of 5 bytes advances the position by 8 + 5 + 1 =
    // 14.
    pos += 8 + size_t(len) + (len & 1);
  }
  if (!data || channels == 0 || rate == 0) return fail("incomplete WAVE file: " + path);
  bool pcm = fmt_tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  bool flt = fmt_tag == 3 && bits == 32;
  // Past this check bits is at least 8, so the step below cannot be zero.
  if (!pcm && !flt) return fail("unsupported WAVE encoding: " + path);
  const size_t step = bits / 8;
  WavData out{rate, channels, {}};
  out.samples.reserve(data_len / step);
  // Trailing bytes that do not fill a whole sample are ignored.
  for (size_t i = 0; i + step <= data_len; i += step) {
    const unsigned char* p = data + i;
    double v = 0;
    if (flt) {
      float f;
      std::memcpy(&f, p, 4);
      v = f;
    } else if (bits == 8) {
      // 8-bit samples are unsigned: 0 becomes -1.0, 128 becomes 0 and 255 becomes 0.9921875.
      v = (double(p[0]) - 128.0) / 128.0;
    } else if (bits == 16) {
      v = double(int16_t(le16(p))) / 32768.0;
    } else if (bits == 24) {
      // The three bytes are placed at the top of the word so that shifting right by 8 extends the
      // sign: 00 00 80 becomes -8388608, which gives -1.0.
      int32_t s = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
      v = double(s) / 8388608.0;
    } else {
      v = double(int32_t(le32(p))) / 2147483648.0;
    }
    out.samples.push_back(v);
  }
  return out;
}

}  // namespace platform::sim
