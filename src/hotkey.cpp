/*
 * Binds three roles (push-to-talk, copy-last and Command Mode) to global key combinations and
 * turns key reports into application events. A requested combination is normalised and parsed to
 * an id, checked against other roles where needed, then swapped in through the plug-in while the
 * role's lock is held. The stored text is the only record of a role. When a key fires, the handler
 * parses the stored texts again and compares ids to choose the event. install() sets up the
 * plug-in that the register functions look up.
 */
#include "src/hotkey.h"

#include <fmt/format.h>

#include "shell/app.h"
#include "src/log_targets.h"

namespace hotkey {

namespace gs = shell::plugins::global_shortcut;

namespace active_ptt {
Guarded<std::string>& ACTIVE_PTT() {
  // Allocated once and never deleted, so the reference stays valid for threads still running while
  // the process exits.
  static auto* value = new Guarded<std::string>("");
  return *value;
}
}  // namespace active_ptt
namespace active_copy {
Guarded<std::string>& ACTIVE_COPY() {
  // The text is set before anything is registered, so a non-empty value does not prove that the
  // plug-in holds the combination; register_role asks the plug-in.
  static auto* value = new Guarded<std::string>(kDefaultCopyHotkey);
  return *value;
}
}  // namespace active_copy
namespace active_command {
Guarded<std::string>& ACTIVE_COMMAND() {
  static auto* value = new Guarded<std::string>("");
  return *value;
}
}  // namespace active_command

namespace {

auto logger() { return core_log::module("hotkey"); }

// Length of a Unicode White_Space character encoded at the start (or, with `back`, at the
// end) of `s`, or 0.
size_t white_space_len(std::string_view s, bool back) {
  static constexpr std::string_view kMulti[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                                "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                                "\u2029", "\u202F", "\u205F", "\u3000"};
  if (s.empty()) return 0;
  char c = back ? s.back() : s.front();
  // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
  // return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : kMulti) {
    // The result is a length in bytes, not characters: 2 for U+00A0 and 3 for U+2003 in UTF-8.
    // trim() removes exactly that many, so it never cuts a character in half.
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = white_space_len(s, false)) s.remove_prefix(n);
  while (size_t n = white_space_len(s, true)) s.remove_suffix(n);
  return s;
}

// True when the role's value parses to `id`. An empty, unparsable or poisoned value is no match.
bool holds(Guarded<std::string>& role, uint32_t id) {
  auto guard = role.lock();
  if (!guard) return false;
  if ((*guard)->empty()) return false;
  // Ids are compared rather than texts, so two spellings that parse to the same id count as one
  // combination.
  auto current = shortcut_id(**guard);
  return current && *current == id;
}

std::shared_ptr<gs::GlobalShortcut> plugin_of(shell::App& app) {
  return app.plugin<gs::GlobalShortcut>();
}

constexpr std::string_view kNoPlugin = "global shortcut plugin is not installed";

// Registration before release: the role is never without a working combination, and every
// failure leaves the previous one in place.
shell::Result<std::string> register_role(shell::App& app, Guarded<std::string>& role,
                                         const std::string& shortcut, uint32_t id) {
  // Held across the plug-in calls, so no other thread can read or replace the value between
  // registration and the final assignment.
  auto guard = role.lock();
  if (!guard) return shell::fail("hotkey state poisoned");
  std::string& value = **guard;
  auto plugin = plugin_of(app);
  // A value the plug-in does not hold (the start-up copy-last combination, when another
  // application had it) is registered afresh and has nothing to release.
  const std::string previous =
      plugin && !value.empty() && !plugin->is_registered(value) ? std::string() : value;
  if (!previous.empty()) {
    // The same id means the combination is already in place, so only the stored spelling changes
    // and the plug-in is not called.
    if (auto prev_id = shortcut_id(previous); prev_id && *prev_id == id) {
      value = shortcut;
      return shortcut;
    }
  }
  if (!plugin) return shell::fail(fmt::format("register hotkey: {}", kNoPlugin));
  if (auto r = plugin->register_shortcut(shortcut); !r) {
    return shell::fail("register hotkey: " + r.error());
  }
  if (!previous.empty()) {
    // If the old combination cannot be released, the new one is taken back and `value` stays
    // untouched, so the role still names the old one.
    if (auto r = plugin->unregister_shortcut(previous); !r) {
      (void)plugin->unregister_shortcut(shortcut);
      return shell::fail("unregister previous hotkey: " + r.error());
    }
  }
  value = shortcut;
  return shortcut;
}

// The plug-in's answer is ignored and the value is cleared regardless, so the role stops matching.
// An empty role succeeds without a plug-in call.
shell::Status unregister_role(shell::App& app, Guarded<std::string>& role) {
  auto guard = role.lock();
  if (!guard) return shell::fail("hotkey state poisoned");
  std::string& value = **guard;
  if (!value.empty()) {
    if (auto plugin = plugin_of(app)) (void)plugin->unregister_shortcut(value);
  }
  value.clear();
  return {};
}

struct Checked {
  std::string shortcut;
  uint32_t id;
};

// The id is taken from the normalised text, so it belongs to exactly the string that register_role
// stores.
shell::Result<Checked> check(std::string_view text) {
  auto normalized = normalize_shortcut(text);
  if (!normalized) return shell::fail(normalized.error());
  auto id = shortcut_id(*normalized);
  if (!id) return shell::fail(id.error());
  return Checked{*normalized, *id};
}

// An exception from emit ends here as a log entry, so it does not pass through the plug-in's key
// handler or back to the caller.
void send(shell::App& app, const std::string& event, const shell::json& payload,
          std::string_view what) {
  try {
    app.emit(event, payload);
  } catch (const std::exception& e) {
    logger()->error("{} failed: {}", what, e.what());
  }
}

}  // namespace

// " Ctrl + + A " gives the parts "Ctrl", "" and "A", and so "Ctrl+A". The parse only validates:
// the caller gets the joined text with its own letter case.
shell::Result<std::string> normalize_shortcut(std::string_view text) {
  std::string joined;
  std::string_view rest = text;
  while (true) {
    auto plus = rest.find('+');
    auto part = trim(rest.substr(0, plus));
    if (!part.empty()) {
      if (!joined.empty()) joined += '+';
      joined += part;
    }
    // The last part has no "+" after it. Without this exit, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (joined.empty()) return shell::fail("hotkey is empty");
  if (auto parsed = gs::parse(joined); !parsed)
    return shell::fail("invalid hotkey: " + parsed.error());
  return joined;
}

shell::Result<uint32_t> shortcut_id(std::string_view text) {
  auto parsed = gs::parse(text);
  if (!parsed) return shell::fail("invalid hotkey: " + parsed.error());
  return parsed->id;
}

bool is_copy_shortcut(uint32_t id) { return holds(active_copy::ACTIVE_COPY(), id); }
bool is_command_shortcut(uint32_t id) { return holds(active_command::ACTIVE_COMMAND(), id); }

void emit_combo(shell::App& app, std::string_view state) {
  logger()->debug("hotkey: combo {}", state);
  send(app, "talvo://hotkey", HotkeyEvent{std::string(state), "combo"}.to_json(), "hotkey emit");
}

void emit_command(shell::App& app, std::string_view state) {
  logger()->debug("hotkey: command-combo {}", state);
  send(app, "talvo://hotkey", HotkeyEvent{std::string(state), "command-combo"}.to_json(),
       "command hotkey emit");
}

void emit_copy(shell::App& app) {
  logger()->debug("hotkey: copy-last");
  send(app, "talvo://copy-last", nullptr, "copy-last emit");
}

// Push-to-talk is the fallback: its role is not consulted, and an id that matches neither of the
// others goes out as "combo". A copy-last release is swallowed, so one keystroke copies once.
void handle_shortcut(shell::App& app, const gs::Shortcut& shortcut, gs::ShortcutState state) {
  const bool pressed = state == gs::ShortcutState::Pressed;
  if (is_copy_shortcut(shortcut.id)) {
    if (pressed) emit_copy(app);
    return;
  }
  const std::string_view text = pressed ? "pressed" : "released";
  if (is_command_shortcut(shortcut.id)) {
    emit_command(app, text);
    return;
  }
  emit_combo(app, text);
}

shell::Result<std::string> register_ptt(shell::App& app, std::string_view shortcut) {
  auto c = check(shortcut);
  if (!c) return shell::fail(c.error());
  return register_role(app, active_ptt::ACTIVE_PTT(), c->shortcut, c->id);
}

shell::Status unregister_ptt(shell::App& app) {
  return unregister_role(app, active_ptt::ACTIVE_PTT());
}

shell::Result<std::string> register_copy(shell::App& app, std::string_view shortcut) {
  auto c = check(shortcut);
  if (!c) return shell::fail(c.error());
  // holds() lets go of the push-to-talk lock before register_role takes the copy-last one, so the
  // two are not held together.
  if (holds(active_ptt::ACTIVE_PTT(), c->id)) return shell::fail("combo занят push-to-talk");
  return register_role(app, active_copy::ACTIVE_COPY(), c->shortcut, c->id);
}

shell::Result<std::string> register_command(shell::App& app, std::string_view shortcut) {
  auto c = check(shortcut);
  if (!c) return shell::fail(c.error());
  // Both other roles are checked before anything is registered, so a conflict leaves the current
  // Command Mode combination working.
  if (holds(active_ptt::ACTIVE_PTT(), c->id)) return shell::fail("combo занят push-to-talk");
  if (holds(active_copy::ACTIVE_COPY(), c->id)) return shell::fail("combo занят copy-last");
  return register_role(app, active_command::ACTIVE_COMMAND(), c->shortcut, c->id);
}

shell::Status unregister_command(shell::App& app) {
  return unregister_role(app, active_command::ACTIVE_COMMAND());
}

// ACTIVE_COPY already starts with this same default, so nothing is stored here. The shortcut and
// handler go into the builder before build() makes the plug-in.
shell::Status install(shell::App& app) {
  gs::Builder builder;
  if (auto s = builder.with_shortcuts({kDefaultCopyHotkey}); !s) {
    return shell::fail("register copy shortcut: " + s.error());
  }
  builder.with_handler(handle_shortcut);
  if (auto s = app.add_plugin(builder.build()); !s)
    return shell::fail("plugin install: " + s.error());
  return {};
}

}  // namespace hotkey
