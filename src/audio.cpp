#include "src/audio.h"

// Capture itself (the worker thread, the input stream and the stop processing) is not part of
// this build yet: the operations that would touch a device say so instead of pretending.

namespace audio {

shell::ordered_json to_json(const RecordingResult& r) {
  shell::ordered_json j;
  j["pcm_base64"] = r.pcm_base64;
  j["sample_rate"] = r.sample_rate;
  j["channels"] = r.channels;
  j["frames"] = r.frames;
  j["duration_ms"] = r.duration_ms;
  j["source_rate"] = r.source_rate;
  j["source_channels"] = r.source_channels;
  return j;
}

std::shared_ptr<AudioRecorder> AudioRecorder::create() {
  return std::shared_ptr<AudioRecorder>(new AudioRecorder());
}

void AudioRecorder::attach_app(shell::App& app) {
  std::lock_guard lock(app_mutex_);
  app_ = &app;
}

void AudioRecorder::set_device(std::optional<std::string> name) {
  std::lock_guard lock(device_mutex_);
  device_ = std::move(name);
}

std::optional<std::string> AudioRecorder::device() const {
  std::lock_guard lock(device_mutex_);
  return device_;
}

shell::Status AudioRecorder::start() { return shell::fail("audio capture is not available in this build"); }

shell::Result<RecordingResult> AudioRecorder::stop() {
  return shell::fail("audio capture is not available in this build");
}

shell::Result<std::vector<std::string>> list_input_devices() {
  return shell::fail("input_devices: audio input is not available in this build");
}

}  // namespace audio
