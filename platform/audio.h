// The audio input layer: a host, its devices, their default input configuration and input
// streams that deliver interleaved blocks to a data callback on the host's callback thread.
// Two hosts: the simulated one (platform/sim/audio.h) and PortAudio (real microphones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::audio {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
const char* short_name(SampleFormat format);
// Bytes per sample in a block (I24 is carried in 4 bytes, the value in the low 24 bits).
size_t sample_bytes(SampleFormat format);

struct InputConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// How a stream is opened: channel count and rate; the buffer size is always the host's default
// and there is no timeout.
struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
};

// One block of interleaved samples of the stream's format; valid only during the callback.
struct Block {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  size_t samples = 0;  // samples, not frames
};

enum class StreamErrorKind { DeviceNotAvailable, BackendSpecific };

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::BackendSpecific;
  std::string message;
  // "device not available: ..." / "backend error: ..."
  std::string text() const;
};

using DataCallback = std::function<void(const Block&)>;
using ErrorCallback = std::function<void(const StreamError&)>;

// An open input stream. Destroying it stops the callbacks: no callback runs once the
// destructor has returned.
class InputStream {
 public:
  virtual ~InputStream() = default;
  [[nodiscard]] virtual Status play() = 0;
  [[nodiscard]] virtual Status pause() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // The device's name; may fail (an unreadable name).
  [[nodiscard]] virtual Result<std::string> name() const = 0;
  // The sound system's description of the device for people (ALSA's for a plug-in device such
  // as "pulse" or "default"); its name where the system gives none.
  [[nodiscard]] virtual std::string description() const {
    auto n = name();
    return n ? *n : std::string();
  }
  virtual bool supports_input() const = 0;
  // Whether the device list the user chooses from shows it: false for what is no microphone of
  // the user's (ALSA's plug-in pseudo-devices, a sound server's monitor of its output). Such a
  // device is still found by its name.
  virtual bool listed() const { return true; }
  [[nodiscard]] virtual Result<InputConfig> default_input_config() const = 0;
  // Opens an input stream in the given sample format; it starts paused.
  [[nodiscard]] virtual Result<std::unique_ptr<InputStream>> build_input_stream(
      const StreamConfig& config, SampleFormat format, DataCallback data, ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  // Every device of the host in its enumeration order (input or not).
  [[nodiscard]] virtual Result<std::vector<DevicePtr>> devices() = 0;
  // The system's default input device, or null when there is none.
  virtual DevicePtr default_input_device() = 0;
  // Makes the device list again where the host keeps one from its start (PortAudio), so that
  // devices plugged in or gone since show; nothing where the list is always current. Left alone
  // while a stream is open.
  virtual void refresh_devices() {}
  // Does the host's one-time start-up work (PortAudio's initialisation and device list) now,
  // so that the first stream does not wait for it. Opens no stream; nothing where there is
  // no such work.
  virtual void prepare() {}
};

// Where the sound libraries' own messages go (ALSA and JACK write them to the terminal
// otherwise); nothing set: dropped. library_log is the backends' side. Any thread.
void set_library_log(std::function<void(const std::string&)> sink);
void library_log(const std::string& text);

// The host of the selected platform: the simulated one under Kind::Sim, PortAudio otherwise.
// Any thread.
Host& default_host();

}  // namespace platform::audio
