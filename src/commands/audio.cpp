// Recorder commands.
#include "src/audio.h"

#include "shell/trace.h"
#include "src/commands/handlers.h"

namespace commands {

Result<json> start_recording(Call& call) {
  // The recorder is shared application state, so stop_recording and set_input_device act on the
  // same object.
  if (auto s = call.app.state<audio::AudioRecorder>().start(); !s) return shell::fail(s.error());
  return json(nullptr);
}

Result<json> stop_recording(Call& call) {
  // The trace marks separate the time spent stopping from the time spent building the JSON; a
  // failed stop leaves out the last one.
  shell::trace("stop_task");
  auto r = call.app.state<audio::AudioRecorder>().stop();
  shell::trace("stop_returned");
  if (!r) return shell::fail(r.error());
  auto j = audio::to_json(std::move(*r));
  shell::trace("stop_json");
  return j;
}

Result<json> list_input_devices(Call& /*call*/) {
  auto names = audio::list_input_devices();
  if (!names) return shell::fail(names.error());
  return json(*names);
}

// Each input device's name (the value the page stores) with the description it shows.
Result<json> describe_input_devices(Call& /*call*/) {
  auto devices = audio::describe_input_devices();
  if (!devices) return shell::fail(devices.error());
  // Starting from an array makes an empty device list answer as [] and not null.
  json out = json::array();
  for (const auto& d : *devices) out.push_back({{"name", d.name}, {"description", d.description}});
  return out;
}

Result<json> set_input_device(Call& call) {
  // A missing name arrives as an empty optional and is passed on as such.
  call.app.state<audio::AudioRecorder>().set_device(call.args.opt_str("name"));
  return json(nullptr);
}

}  // namespace commands
