// The simulated desktop's verbs on the control channel: thin layers over the sim facilities so an
// end-to-end run can act as the user and the other applications would.
//
// Hot keys and the keyboard
//   hotkeys.press    {shortcut: "CmdOrCtrl+Shift+Space"}  → {delivered: bool}
//   hotkeys.release  {shortcut: ...}                      → {delivered: bool}
//       The accelerator is read by the global-shortcut plug-in's parser; delivered says whether a
//       registration received it.
//   modifiers.down   {key: "fn"}                          → {reachedFocused: bool}
//   modifiers.up     {key: ...}                           → {reachedFocused: bool}
//       Keys: "fn", "leftCommand", "rightCommand", "leftShift", "rightShift", "leftOption",
//       "rightOption", "leftControl", "rightControl", "capsLock" (case-insensitive).
//   keys.tap         {key: "Escape"}                      → {reachedFocused: bool}
//   permissions.set  {inputMonitoring?: bool, accessibility?: bool}  → null (at least one key)
//       Accessibility sets the trust of the event taps and of the accessibility interface alike.
//
// Applications and their focused text fields
//   desktop.app      {pid?: int, bundleId?, name?, role?, subrole?, value?: string|number,
//                     selectionStart?: int, selectionLength?: int}   → {pid: int}
//       Without pid a new application is launched; either way it is brought to the front with a
//       newly focused element of that role, subrole and value (caret at the end by default).
//   desktop.value    {pid?: int}  → string | number | null
//       The value of the focused element of that application (default: the frontmost one).
//   desktop.selection {start: int, length: int, pid?: int}  → null (byte offsets in the text)
//   desktop.advance  {ms: number}  → {nowMs: number}  moves the desktop's timeline forward.
//
// Clipboard
//   clipboard.set    {text: string}  → null
//   clipboard.get    {}              → string | null (null when it holds no text)
//
// Microphone
//   mic.add     {name: string, hz?: number, amplitude?: number (0.5), rate?: int (48000),
//                channels?: int (1), wav?: path}  → {id: int}
//       Exactly one of hz (a sine signal) and wav (a WAV file); the device plays in real time.
//   mic.vanish  {id: int}  → null
//
// Keychain
//   keychain.fail_next {op: "open"|"find"|"add"|"modify"|"delete", times?: int (1)}  → null
//       The next operations of that kind fail as a locked keychain answers.
//
// Opener
//   opener.opened  {}  → [string]  every target opened so far, in order.
#include "src/control.h"

#ifdef TALVO_WITH_SIM

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/sim/audio.h"
#include "platform/sim/desktop.h"
#include "platform/sim/hotkeys.h"
#include "platform/sim/keychain.h"
#include "platform/sim/opener.h"
#include "shell/plugins/global_shortcut.h"
#include "src/control_sim.h"

namespace control {
namespace {

using namespace sim_verbs;

Result<platform::KeyCombo> combo_param(const json& params) {
  auto text = need_string(params, "shortcut");
  if (!text) return fail(text.error());
  auto parsed = shell::plugins::global_shortcut::parse(*text);
  if (!parsed) return fail(parsed.error());
  return parsed->combo();
}

json value_json(const platform::sim::ElementValue& value) {
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  if (auto* d = std::get_if<double>(&value)) return *d;
  return nullptr;
}

// The application a verb names with "pid", or the frontmost one.
Result<int64_t> target_app(const json& params) {
  auto pid = opt_int(params, "pid", 0, INT64_MAX);
  if (!pid) return fail(pid.error());
  if (*pid) return **pid;
  auto front = platform::sim::desktop().frontmost();
  if (!front) return fail("no application is frontmost");
  return *front;
}

void add_hotkey_verbs(Registry& registry) {
  registry.add("hotkeys.press", [](shell::App&, const json& params) -> Result<json> {
    auto combo = combo_param(params);
    if (!combo) return fail(combo.error());
    return json{{"delivered", platform::sim::hotkeys().press(*combo)}};
  });
  registry.add("hotkeys.release", [](shell::App&, const json& params) -> Result<json> {
    auto combo = combo_param(params);
    if (!combo) return fail(combo.error());
    return json{{"delivered", platform::sim::hotkeys().release(*combo)}};
  });
}

void add_desktop_verbs(Registry& registry) {
  registry.add("desktop.app", [](shell::App&, const json& params) -> Result<json> {
    auto& desk = platform::sim::desktop();
    auto pid = opt_int(params, "pid", 0, INT64_MAX);
    if (!pid) return fail(pid.error());
    auto bundle = opt_string(params, "bundleId");
    if (!bundle) return fail(bundle.error());
    auto name = opt_string(params, "name");
    if (!name) return fail(name.error());
    auto role = opt_string(params, "role");
    if (!role) return fail(role.error());
    auto subrole = opt_string(params, "subrole");
    if (!subrole) return fail(subrole.error());
    auto start = opt_int(params, "selectionStart", 0, INT64_MAX);
    if (!start) return fail(start.error());
    auto length = opt_int(params, "selectionLength", 0, INT64_MAX);
    if (!length) return fail(length.error());

    platform::sim::ElementSpec element;
    element.role = *role;
    element.subrole = *subrole;
    if (auto it = params.find("value"); it != params.end() && !it->is_null()) {
      if (it->is_string()) {
        element.value = it->get<std::string>();
      } else if (it->is_number()) {
        element.value = it->get<double>();
      } else {
        return fail("value must be a string or a number");
      }
    }
    if (*start) element.selection_start = size_t(**start);
    if (*length) element.selection_length = size_t(**length);

    int64_t id;
    if (*pid) {
      if (*bundle || *name) return fail("bundleId and name belong to a new application (no pid)");
      id = **pid;
      try {
        desk.focus(id, element);
      } catch (const std::out_of_range&) {
        return fail("no application with pid " + std::to_string(id));
      }
    } else {
      platform::sim::AppSpec spec;
      spec.bundle_id = *bundle;
      spec.name = *name;
      id = desk.launch(std::move(spec));
      desk.focus(id, element);
    }
    desk.bring_to_front(id);
    return json{{"pid", id}};
  });
  registry.add("desktop.value", [](shell::App&, const json& params) -> Result<json> {
    auto pid = target_app(params);
    if (!pid) return fail(pid.error());
    auto element = platform::sim::desktop().focused_element(*pid);
    if (!element) return fail("application " + std::to_string(*pid) + " has no focused element");
    return value_json(element->value);
  });
  registry.add("desktop.selection", [](shell::App&, const json& params) -> Result<json> {
    auto pid = target_app(params);
    if (!pid) return fail(pid.error());
    auto start = need_int(params, "start", 0, INT64_MAX);
    if (!start) return fail(start.error());
    auto length = need_int(params, "length", 0, INT64_MAX);
    if (!length) return fail(length.error());
    auto& desk = platform::sim::desktop();
    auto element = desk.focused_element(*pid);
    if (!element) return fail("application " + std::to_string(*pid) + " has no focused element");
    auto* text = std::get_if<std::string>(&element->value);
    size_t size = text ? text->size() : 0;
    if (size_t(*start) > size || size_t(*length) > size - size_t(*start)) {
      return fail("selection is outside the text");
    }
    element->selection_start = size_t(*start);
    element->selection_length = size_t(*length);
    desk.focus(*pid, *element);
    return nullptr;
  });
  registry.add("desktop.advance", [](shell::App&, const json& params) -> Result<json> {
    auto ms = opt_number(params, "ms");
    if (!ms) return fail(ms.error());
    if (!*ms) return fail("ms missing");
    if (**ms < 0 || **ms > 1e12) return fail("ms is out of range");
    auto& desk = platform::sim::desktop();
    desk.advance(std::chrono::duration_cast<platform::sim::Duration>(
        std::chrono::duration<double, std::milli>(**ms)));
    return json{{"nowMs", std::chrono::duration<double, std::milli>(desk.now()).count()}};
  });
  registry.add("clipboard.set", [](shell::App&, const json& params) -> Result<json> {
    auto text = need_string(params, "text");
    if (!text) return fail(text.error());
    platform::sim::desktop().set_clipboard(*text);
    return nullptr;
  });
  registry.add("clipboard.get", [](shell::App&, const json&) -> Result<json> {
    auto content = platform::sim::desktop().clipboard_content();
    if (auto* s = platform::sim::text_of(content)) return json(*s);
    return nullptr;
  });
}

// The microphones added here that have not vanished.
std::mutex g_mics_mutex;
std::set<size_t> g_mics;

void add_device_verbs(Registry& registry) {
  registry.add("mic.add", [](shell::App&, const json& params) -> Result<json> {
    auto name = need_string(params, "name");
    if (!name) return fail(name.error());
    auto hz = opt_number(params, "hz");
    if (!hz) return fail(hz.error());
    auto amplitude = opt_number(params, "amplitude");
    if (!amplitude) return fail(amplitude.error());
    auto rate = opt_int(params, "rate", 1000, 384000);
    if (!rate) return fail(rate.error());
    auto channels = opt_int(params, "channels", 1, 32);
    if (!channels) return fail(channels.error());
    auto wav = opt_string(params, "wav");
    if (!wav) return fail(wav.error());
    if (bool(*hz) == bool(*wav)) return fail("give exactly one of hz and wav");
    if (*hz && **hz <= 0) return fail("hz must be above zero");

    auto& host = platform::sim::audio_host();
    if (*wav) {
      // Read first so a bad file adds no device.
      auto data = platform::sim::read_wav(**wav);
      if (!data) return fail(data.error());
    }
    platform::sim::DeviceSpec spec;
    spec.name = *name;
    spec.config.sample_rate = uint32_t(rate->value_or(48000));
    spec.config.channels = uint16_t(channels->value_or(1));
    size_t id = host.add_device(std::move(spec));
    if (*wav) {
      if (auto played = host.play_wav(id, **wav); !played) {
        host.vanish(id);
        return fail(played.error());
      }
    } else {
      host.set_signal(
          id, platform::sim::sine(**hz, amplitude->value_or(0.5), uint32_t(rate->value_or(48000))));
    }
    host.set_pace(id, platform::sim::Pace::Realtime);
    std::lock_guard lock(g_mics_mutex);
    g_mics.insert(id);
    return json{{"id", id}};
  });
  registry.add("mic.vanish", [](shell::App&, const json& params) -> Result<json> {
    auto id = need_int(params, "id", 0, INT64_MAX);
    if (!id) return fail(id.error());
    {
      std::lock_guard lock(g_mics_mutex);
      if (g_mics.erase(size_t(*id)) == 0)
        return fail("no microphone with id " + std::to_string(*id));
    }
    platform::sim::audio_host().vanish(size_t(*id));
    return nullptr;
  });
  registry.add("keychain.fail_next", [](shell::App&, const json& params) -> Result<json> {
    auto op = need_string(params, "op");
    if (!op) return fail(op.error());
    static const std::set<std::string> kOps = {"open", "find", "add", "modify", "delete"};
    if (!kOps.contains(*op)) return fail("unknown keychain operation: " + *op);
    auto times = opt_int(params, "times", 1, 100);
    if (!times) return fail(times.error());
    for (int64_t i = 0; i < times->value_or(1); ++i)
      platform::sim::keychain().fail_next(*op, platform::keychain_status::kInteractionNotAllowed);
    return nullptr;
  });
  registry.add("opener.opened", [](shell::App&, const json&) -> Result<json> {
    return json(platform::sim::opener().opened());
  });
}

}  // namespace

namespace sim_verbs {
void set_desktop_trusted(bool trusted) { platform::sim::desktop().set_trusted(trusted); }
}  // namespace sim_verbs

void add_sim_verbs(Registry& registry) {
  add_hotkey_verbs(registry);
  sim_verbs::add_key_verbs(registry);
  add_desktop_verbs(registry);
  add_device_verbs(registry);
}

}  // namespace control

#else

namespace control {
void add_sim_verbs(Registry&) {}
}  // namespace control

#endif
