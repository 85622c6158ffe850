// The simulated audio host: the test sets up the devices (name, input or not, default input
// configuration, block size, failures) and what each one plays (a generated signal or a WAV
// file), then delivers blocks as fast as it asks (Pace::Manual) or lets a device play in real
// time on its own callback thread (Pace::Realtime). A device can be made to vanish: its stream
// pauses and the error callback receives a device-not-available error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace platform::sim {

using audio::InputConfig;
using audio::SampleFormat;

// A generated signal: the value of one channel at one frame, nominally -1 to 1 (converted to
// the device's format with clamping). No value ends the signal.
using Signal = std::function<std::optional<double>(uint64_t frame, uint16_t channel)>;

Signal silence();
Signal sine(double hz, double amplitude, uint32_t rate);
// Plays interleaved samples once, then ends.
Signal from_samples(std::vector<double> interleaved, uint16_t channels);

struct WavData {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::vector<double> samples;  // interleaved, -1 to 1
};
// Reads a RIFF/WAVE file with 8-, 16-, 24- or 32-bit integer PCM or 32-bit float samples.
[[nodiscard]] Result<WavData> read_wav(const std::string& path);

struct DeviceSpec {
  std::string name;
  bool name_readable = true;
  bool input = true;
  InputConfig config{48000, 1, SampleFormat::F32};
  size_t block_frames = 480;
  // Non-empty: the matching operation fails with this text.
  std::string config_error;
  std::string build_error;
  std::string play_error;
};

enum class Pace { Manual, Realtime };

class SimAudioHost final : public audio::Host {
 public:
  SimAudioHost();
  ~SimAudioHost() override;

  Result<std::vector<audio::DevicePtr>> devices() override;
  audio::DevicePtr default_input_device() override;

  // Removes every device and failure. Streams still open keep running dry (no more blocks).
  void reset();
  // Adds a device at the end of the enumeration; returns its id. The first input device added
  // becomes the default input device.
  size_t add_device(DeviceSpec spec);
  void set_default_input(std::optional<size_t> id);
  // Non-empty: devices() fails with this text.
  void set_enumeration_error(std::string error);
  void set_signal(size_t id, Signal signal);
  // Plays a WAV file; the device's rate and channel count become the file's.
  [[nodiscard]] Status play_wav(size_t id, const std::string& path);
  void set_pace(size_t id, Pace pace);
  // Manual pace: delivers up to `blocks` blocks to the device's playing stream on the calling
  // thread. Returns how many were delivered (fewer when the signal ends or nothing plays).
  size_t deliver(size_t id, size_t blocks);
  // Delivers one block of exact samples (already in the device's format) to its playing stream.
  bool deliver_raw(size_t id, const void* data, size_t samples);
  // The device disappears: it leaves the enumeration and the default, its stream pauses and the
  // error callback gets a device-not-available error.
  void vanish(size_t id);
  // True while the device has an open stream that plays.
  bool playing(size_t id) const;
  // How many blocks the device has delivered so far (any pace).
  size_t blocks_delivered(size_t id) const;
  // How many input streams were built on the device so far.
  size_t streams_built(size_t id) const;

  class SimDevice;

 private:
  std::shared_ptr<SimDevice> find(size_t id) const;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimDevice>> devices_;
  std::optional<size_t> default_;
  std::string enumeration_error_;
};

// The process's simulated host (never destroyed).
SimAudioHost& audio_host();

}  // namespace platform::sim
