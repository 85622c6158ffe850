// Recorder commands.
#include "src/commands/handlers.h"
#include "src/audio.h"

namespace commands {

Result<json> start_recording(Call& /*call*/) { return not_built("start_recording"); }

Result<json> stop_recording(Call& /*call*/) { return not_built("stop_recording"); }

Result<json> list_input_devices(Call& /*call*/) { return not_built("list_input_devices"); }

Result<json> set_input_device(Call& call) {
  call.app.state<audio::AudioRecorder>().set_device(call.args.opt_str("name"));
  return json(nullptr);
}

}  // namespace commands
