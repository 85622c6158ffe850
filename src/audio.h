// The recorder: microphone capture on the worker thread "talvo-audio".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/json.h"
#include "shell/result.h"

namespace shell {
class App;
}

namespace audio {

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
shell::ordered_json to_json(const RecordingResult& r);

class AudioRecorder {
 public:
  // Creates the recorder and its request queue.
  static std::shared_ptr<AudioRecorder> create();

  // Gives the recorder the application handle for level events. Main thread.
  void attach_app(shell::App& app);
  // Chooses the input device for the next start (empty: the system default). Never fails.
  void set_device(std::optional<std::string> name);
  std::optional<std::string> device() const;

  // Blocking request exchanges with the worker.
  [[nodiscard]] shell::Status start();
  [[nodiscard]] shell::Result<RecordingResult> stop();

 private:
  AudioRecorder() = default;
  mutable std::mutex app_mutex_;
  shell::App* app_ = nullptr;
  mutable std::mutex device_mutex_;
  std::optional<std::string> device_;
};

// The names of the input devices.
[[nodiscard]] shell::Result<std::vector<std::string>> list_input_devices();

}  // namespace audio
