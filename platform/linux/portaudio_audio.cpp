#include "platform/linux/portaudio_audio.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/handle.h"

namespace platform::audio {
namespace {

std::string pa_text(PaError e) { return Pa_GetErrorText(e); }

// An input stream that cannot be opened for want of a device: no sound server answers, or the
// device is gone. Said as the user meets it, with PortAudio's own cause.
std::string open_error_text(PaError e) {
  if (e == paBadIODeviceCombination || e == paInvalidDevice || e == paDeviceUnavailable)
    return "микрофон не найден: звуковая система (PulseAudio, PipeWire или ALSA) не дала "
           "устройства записи (" +
           pa_text(e) + ")";
  return pa_text(e);
}

// PortAudio's API is not thread-safe: the worker opens streams while the main thread may list
// devices. Every call outside the callbacks goes through this lock.
std::mutex& pa_mutex() {
  static std::mutex m;
  return m;
}

void report(const std::string& text) { library_log(text); }

// ALSA's and JACK's messages while PortAudio probes the sound system (no card, no JACK server)
// go to the diagnostics sink instead of the terminal.
void on_alsa_message(const char* file, int line, const char* function, int err, const char* fmt,
                     ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  report(std::string("ALSA ") + file + ":" + std::to_string(line) + " (" + function + "): " + text +
         (err ? std::string(": ") + snd_strerror(err) : std::string()));
}
void on_jack_message(const char* text) { report(std::string("JACK: ") + text); }

// PortAudio prints its own probing failures ("Expression ... failed in ...") straight to standard
// error and offers no handler for them in its public interface. While it probes, standard error
// goes to a memory file whose lines then go to the diagnostics sink.
template <class F>
auto with_stderr_to_log(F&& probe) {
  std::fflush(stderr);
  UniqueFd saved(::dup(STDERR_FILENO));
  const UniqueFd file(::memfd_create("talvo-portaudio", MFD_CLOEXEC));
  if (!saved || !file || ::dup2(file.get(), STDERR_FILENO) < 0) return probe();
  auto result = probe();
  std::fflush(stderr);
  ::dup2(saved.get(), STDERR_FILENO);
  saved.reset();
  std::string text;
  char buffer[4096];
  ::lseek(file.get(), 0, SEEK_SET);
  for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, size_t(n));
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) report("PortAudio: " + text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

// PortAudio lists the devices once, when it is initialised. The list is made again each time it
// is asked for while no stream is open, so that a device plugged in (or gone) since shows; the
// generation counts the lists, and a device of an earlier one is found again by its name.
// All under pa_mutex().
struct Session {
  bool initialized = false;
  PaError result = paNotInitialized;
  unsigned generation = 0;
  int open_streams = 0;
  // ALSA's descriptions of its named devices, read with each list.
  std::map<std::string, std::string> descriptions;
};
Session& session() {
  static Session s;
  return s;
}

// ALSA's hint texts are malloc'd.
void free_text(char* text) { std::free(text); }

// ALSA's hints for its PCM devices: the name PortAudio lists a plug-in device by ("pulse",
// "default", "sysdefault:CARD=PCH") and its description, whose lines ("HDA Intel PCH, ALC892
// Analog" / "Default Audio Device") are joined with ", ".
std::map<std::string, std::string> alsa_descriptions() {
  std::map<std::string, std::string> out;
  void** raw = nullptr;
  if (snd_device_name_hint(-1, "pcm", &raw) < 0 || !raw) return out;
  const Handle<void*, snd_device_name_free_hint> hints(raw);
  for (void** h = hints.get(); *h; ++h) {
    const Handle<char, free_text> name(snd_device_name_get_hint(*h, "NAME"));
    const Handle<char, free_text> desc(snd_device_name_get_hint(*h, "DESC"));
    if (name && desc) {
      std::string text = desc.get();
      for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, ", ");
      out.emplace(name.get(), std::move(text));
    }
  }
  return out;
}

// ALSA's own plug-in devices, which PortAudio lists by name beside the cards' hardware devices
// ("HDA Intel PCH: ALC892 Analog (hw:0,0)"): routes to the same cards, mixers, converters and
// sound servers, none of them a microphone of its own. A name of the user's own configuration
// (~/.asoundrc) is not among them.
bool alsa_plugin_device(const std::string& name) {
  static const std::vector<std::string> plugins{
      "a52",        "center_lfe", "default",    "dmix",       "dpl",        "dsnoop",
      "front",      "hdmi",       "iec958",     "jack",       "lavrate",    "lavcrate",
      "modem",      "null",       "oss",        "phoneline",  "pipewire",   "plug",
      "plughw",     "pulse",      "rear",       "samplerate", "side",       "spdif",
      "speex",      "speexrate",  "surround21", "surround40", "surround41", "surround50",
      "surround51", "surround71", "sysdefault", "upmix",      "usbstream",  "vdownmix"};
  std::string base = name.substr(0, name.find(':'));
  return std::find(plugins.begin(), plugins.end(), base) != plugins.end();
}

PaError ensure_initialized() {
  Session& s = session();
  if (!s.initialized) {
    snd_lib_error_set_handler(on_alsa_message);
    jack_set_error_function(on_jack_message);
    jack_set_info_function(on_jack_message);
    // Probing must not start a JACK server of its own.
    setenv("JACK_NO_START_SERVER", "1", 0);
    s.result = with_stderr_to_log([] { return Pa_Initialize(); });
    s.descriptions = with_stderr_to_log([] { return alsa_descriptions(); });
    s.initialized = true;
    ++s.generation;
  }
  return s.result;
}

// A fresh device list, unless a stream is open (PortAudio cannot list again under one).
PaError refresh_devices() {
  Session& s = session();
  if (s.initialized && s.open_streams == 0) {
    if (s.result == paNoError) Pa_Terminate();
    s.initialized = false;
  }
  return ensure_initialized();
}

// The index of the input device of this name in the current list, or paNoDevice.
PaDeviceIndex find_by_name(const std::string& name) {
  PaDeviceIndex n = Pa_GetDeviceCount();
  for (PaDeviceIndex i = 0; i < n; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info && info->name && name == info->name) return i;
  }
  return paNoDevice;
}

Result<PaSampleFormat> pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
      return paInt8;
    case SampleFormat::U8:
      return paUInt8;
    case SampleFormat::I16:
      return paInt16;
    case SampleFormat::I32:
      return paInt32;
    case SampleFormat::F32:
      return paFloat32;
    default:
      return fail(std::string("sample format not supported by PortAudio: ") + short_name(f));
  }
}

// Callback state; owned by the stream object, which outlives the PortAudio stream.
struct StreamState {
  DataCallback data;
  ErrorCallback error;
  SampleFormat format;
  uint16_t channels;
  std::atomic<bool> stopping{false};
};

int on_data(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
            PaStreamCallbackFlags, void* user) {
  // No exception may cross PortAudio's C frames: a failing consumer ends the stream, which
  // on_finished then reports.
  try {
    auto* s = static_cast<StreamState*>(user);
    if (input) s->data(Block{s->format, input, size_t(frames) * s->channels});
    return paContinue;
  } catch (...) {
    return paAbort;
  }
}

// PortAudio has no device-lost notification: a stream that finishes without being stopped by us
// has lost its device.
void on_finished(void* user) {
  auto* s = static_cast<StreamState*>(user);
  if (!s->stopping.load() && s->error) {
    try {
      s->error(
          StreamError{StreamErrorKind::DeviceNotAvailable, "the input stream ended unexpectedly"});
    } catch (...) {  // nothing more to tell; the stream is over either way
    }
  }
}

class PaInputStream final : public InputStream {
 public:
  PaInputStream(PaStream* stream, std::unique_ptr<StreamState> state)
      : stream_(stream), state_(std::move(state)) {}
  ~PaInputStream() override {
    state_->stopping = true;
    std::lock_guard lock(pa_mutex());
    Pa_CloseStream(stream_);  // waits for a running callback
    --session().open_streams;
  }
  Status play() override {
    state_->stopping = false;
    std::lock_guard lock(pa_mutex());
    if (PaError e = Pa_StartStream(stream_); e != paNoError) return fail(pa_text(e));
    return {};
  }
  Status pause() override {
    state_->stopping = true;
    std::lock_guard lock(pa_mutex());
    if (PaError e = Pa_StopStream(stream_); e != paNoError) return fail(pa_text(e));
    return {};
  }

 private:
  PaStream* stream_;
  std::unique_ptr<StreamState> state_;
};

class PaDevice final : public Device {
 public:
  // Under pa_mutex(), with PortAudio initialised.
  explicit PaDevice(PaDeviceIndex index) : index_(index), generation_(session().generation) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info && info->name) name_ = info->name;
    auto known = session().descriptions.find(name_);
    description_ = known != session().descriptions.end() ? known->second : name_;
  }

  Result<std::string> name() const override {
    if (name_.empty()) return fail("device name unavailable");
    return name_;
  }
  std::string description() const override { return description_; }
  bool supports_input() const override {
    std::lock_guard lock(pa_mutex());
    const PaDeviceInfo* info = current();
    return info && info->maxInputChannels > 0;
  }
  bool listed() const override { return !alsa_plugin_device(name_); }
  Result<InputConfig> default_input_config() const override {
    std::lock_guard lock(pa_mutex());
    const PaDeviceInfo* info = current();
    if (!info) return fail("device not available");
    if (info->maxInputChannels <= 0) return fail("device does not support input");
    InputConfig c;
    c.sample_rate = static_cast<uint32_t>(info->defaultSampleRate);
    c.channels = static_cast<uint16_t>(std::min(info->maxInputChannels, 2));
    c.format = SampleFormat::F32;
    return c;
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                          SampleFormat format, DataCallback data,
                                                          ErrorCallback error) override {
    auto pf = pa_format(format);
    if (!pf) return fail(pf.error());
    std::lock_guard lock(pa_mutex());
    const PaDeviceInfo* info = current();
    if (!info) return fail("device not available");
    PaStreamParameters in{};
    in.device = index_;  // current() brought it up to date
    in.channelCount = config.channels;
    in.sampleFormat = *pf;
    in.suggestedLatency = info->defaultLowInputLatency;
    auto state = std::make_unique<StreamState>();
    state->data = std::move(data);
    state->error = std::move(error);
    state->format = format;
    state->channels = config.channels;
    PaStream* stream = nullptr;
    PaError e = with_stderr_to_log([&] {
      return Pa_OpenStream(&stream, &in, nullptr, config.sample_rate, paFramesPerBufferUnspecified,
                           paNoFlag, on_data, state.get());
    });
    if (e != paNoError) return fail(open_error_text(e));
    ++session().open_streams;
    Pa_SetStreamFinishedCallback(stream, on_finished);
    return std::unique_ptr<InputStream>(new PaInputStream(stream, std::move(state)));
  }

 private:
  // The device's information in the current list: found again by name after a new list, null
  // when it is gone.
  const PaDeviceInfo* current() const {
    Session& s = session();
    if (ensure_initialized() != paNoError) return nullptr;
    if (generation_ != s.generation) {
      index_ = find_by_name(name_);
      generation_ = s.generation;
    }
    return index_ == paNoDevice ? nullptr : Pa_GetDeviceInfo(index_);
  }

  mutable PaDeviceIndex index_;
  mutable unsigned generation_;
  std::string name_;
  std::string description_;
};

class PortAudioHost final : public Host {
 public:
  Result<std::vector<DevicePtr>> devices() override {
    std::lock_guard lock(pa_mutex());
    if (PaError e = ensure_initialized(); e != paNoError) return fail(pa_text(e));
    PaDeviceIndex n = Pa_GetDeviceCount();
    if (n < 0) return fail(pa_text(n));
    std::vector<DevicePtr> out;
    out.reserve(size_t(n));
    for (PaDeviceIndex i = 0; i < n; ++i) out.push_back(std::make_shared<PaDevice>(i));
    return out;
  }
  DevicePtr default_input_device() override {
    std::lock_guard lock(pa_mutex());
    if (ensure_initialized() != paNoError) return nullptr;
    PaDeviceIndex i = Pa_GetDefaultInputDevice();
    if (i == paNoDevice) return nullptr;
    return std::make_shared<PaDevice>(i);
  }
  void refresh_devices() override {
    std::lock_guard lock(pa_mutex());
    (void)platform::audio::refresh_devices();
  }
  void prepare() override {
    std::lock_guard lock(pa_mutex());
    (void)ensure_initialized();  // a failure is told again by the first start
  }
};

}  // namespace

Host& portaudio_host() {
  static auto* host = new PortAudioHost();
  return *host;
}

}  // namespace platform::audio
