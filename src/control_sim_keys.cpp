// The modifier-key and grant verbs of the simulated desktop (listed in src/control_sim.cpp).
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#ifdef TALVO_WITH_SIM

#include "platform/ascii.h"
#include "platform/event_tap.h"
#include "platform/sim/event_tap.h"
#include "src/control_sim.h"

namespace control::sim_verbs {
namespace {

// Turns the "key" parameter into a key code. Case is ignored, so "LeftShift" finds "leftshift",
// but spaces are not trimmed, and a bare "shift" fails because the side is part of the name.
Result<uint16_t> modifier_key(const json& params) {
  namespace kc = platform::keycode;
  auto name = need_string(params, "key");
  if (!name) return fail(name.error());
  static constexpr std::pair<const char*, uint16_t> kKeys[] = {
      {"fn", kc::kFunction},
      {"leftcommand", kc::kLeftCommand},
      {"rightcommand", kc::kRightCommand},
      {"leftshift", kc::kLeftShift},
      {"rightshift", kc::kRightShift},
      {"leftoption", kc::kLeftOption},
      {"rightoption", kc::kRightOption},
      {"leftcontrol", kc::kLeftControl},
      {"rightcontrol", kc::kRightControl},
      {"capslock", kc::kCapsLock},
  };
  const std::string lower = ascii::lower(*name);
  for (const auto& [key, code] : kKeys) {
    if (lower == key) return code;
  }
  // The error quotes the name as the caller spelled it, not the lowered copy.
  return fail("unknown key name: " + *name);
}

}  // namespace

// The handlers keep no state of their own: each validates its parameters before it touches the
// simulated taps, so a failed call changes nothing.
void add_key_verbs(Registry& registry) {
  registry.add("modifiers.down", [](shell::App&, const json& params) -> Result<json> {
    auto key = modifier_key(params);
    if (!key) return fail(key.error());
    return json{{"reachedFocused", platform::sim::event_taps().modifier_down(*key)}};
  });
  registry.add("modifiers.up", [](shell::App&, const json& params) -> Result<json> {
    auto key = modifier_key(params);
    if (!key) return fail(key.error());
    return json{{"reachedFocused", platform::sim::event_taps().modifier_up(*key)}};
  });
  // A plain key pressed and released (only Esc so far): what a tap sees of a keystroke.
  registry.add("keys.tap", [](shell::App&, const json& params) -> Result<json> {
    auto name = need_string(params, "key");
    if (!name) return fail(name.error());
    if (ascii::lower(*name) != "escape") return fail("unknown key name: " + *name);
    auto& taps = platform::sim::event_taps();
    // The answer describes the press alone; what key_up returns is not reported.
    bool reached = taps.key_down(platform::keycode::kEscape);
    taps.key_up(platform::keycode::kEscape);
    return json{{"reachedFocused", reached}};
  });
  // Both values are parsed before either is applied, so a malformed "accessibility" cannot leave
  // "inputMonitoring" already changed.
  registry.add("permissions.set", [](shell::App&, const json& params) -> Result<json> {
    auto input = opt_bool(params, "inputMonitoring");
    if (!input) return fail(input.error());
    auto ax = opt_bool(params, "accessibility");
    if (!ax) return fail(ax.error());
    // This tests presence, not value: {"accessibility": false} is a valid request that withdraws
    // the grant, and the grant left out stays as it was.
    if (!*input && !*ax) return fail("inputMonitoring or accessibility missing");
    if (*input) platform::sim::event_taps().set_input_monitoring(**input);
    if (*ax) {
      // The taps and the desktop are each told of the accessibility grant, so both must be set
      // together or they would disagree.
      platform::sim::event_taps().set_accessibility(**ax);
      set_desktop_trusted(**ax);
    }
    return nullptr;
  });
}

}  // namespace control::sim_verbs

#endif
