/*
 * Turns accelerator strings into system-wide hot keys and passes their key events to one handler.
 * A Builder collects the strings, the handler and optionally a backend; build makes the plug-in
 * from them, and initialize registers the combinations with the desktop. parse reduces a string to
 * modifier bits, a key code and an identifier, and that identifier is the key of registered_, so
 * different spellings of one combination share an entry. mutex_ guards registered_, which the
 * callers and the backend's events, through on_key, both use.
 */
#include "shell/plugins/global_shortcut.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/ascii.h"
#include "platform/platform.h"
#include "shell/log.h"

namespace shell::plugins::global_shortcut {
namespace {

auto logger() { return log::get("shell::global_shortcut"); }

// Every main key the parser knows, by canonical code. The position in this list (plus one) is
// the key's part of the identifier, so the order must not change.
const std::vector<std::string>& key_codes() {
  // Built once, on the first call; C++ makes the initialisation of a local static thread-safe.
  // Some positions: KeyA is 0, Digit0 26, F1 36, Numpad0 60 and NumpadAdd 70.
  static const std::vector<std::string> codes = [] {
    std::vector<std::string> v;
    for (char c = 'A'; c <= 'Z'; ++c) v.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) v.push_back(std::string("Digit") + c);
    for (int i = 1; i <= 24; ++i) v.push_back("F" + std::to_string(i));
    for (char c = '0'; c <= '9'; ++c) v.push_back(std::string("Numpad") + c);
    for (const char* s :
         {"NumpadAdd",      "NumpadDecimal",  "NumpadDivide", "NumpadEnter", "NumpadEqual",
          "NumpadMultiply", "NumpadSubtract", "ArrowUp",      "ArrowDown",   "ArrowLeft",
          "ArrowRight",     "Space",          "Enter",        "Tab",         "Backspace",
          "Delete",         "Escape",         "Home",         "End",         "PageUp",
          "PageDown",       "Insert",         "Backquote",    "Backslash",   "BracketLeft",
          "BracketRight",   "Comma",          "Equal",        "Minus",       "Period",
          "Quote",          "Semicolon",      "Slash"}) {
      v.emplace_back(s);
    }
    return v;
  }();
  return codes;
}

// Single punctuation characters and the codes of their keys.
constexpr std::array<std::pair<char, std::string_view>, 11> kPunctuation{{
    {'`', "Backquote"},
    {'\\', "Backslash"},
    {'[', "BracketLeft"},
    {']', "BracketRight"},
    {',', "Comma"},
    {'=', "Equal"},
    {'-', "Minus"},
    {'.', "Period"},
    {'\'', "Quote"},
    {';', "Semicolon"},
    {'/', "Slash"},
}};

// Expects the name already in lower case. Nothing means that the name is no modifier, and parse
// then tries it as a main key.
std::optional<uint32_t> modifier_of(const std::string& name, CmdOrCtrl cmd_or_ctrl) {
  if (name == "cmd" || name == "command" || name == "meta" || name == "super")
    return platform::kSuper;
  if (name == "ctrl" || name == "control") return platform::kControl;
  if (name == "alt" || name == "option") return platform::kAlt;
  if (name == "shift") return platform::kShift;
  if (name == "cmdorctrl") {
    return cmd_or_ctrl == CmdOrCtrl::Command ? platform::kSuper : platform::kControl;
  }
  return std::nullopt;
}

// The index of a main key name in key_codes(), or nothing.
std::optional<size_t> key_index(std::string_view part) {
  const auto& codes = key_codes();
  std::string name = ascii::lower(part);
  std::string code;
  // A single character is first turned into its code: "c" gives KeyC (index 2), "5" gives Digit5
  // (31) and "," gives Comma. Longer names leave code empty and are compared as a whole, so "f5"
  // finds F5 (40).
  if (part.size() == 1) {
    // The cast matters: isalpha, isdigit and toupper are undefined for negative values, which a
    // signed char holds for bytes above 0x7F.
    auto c = static_cast<unsigned char>(part[0]);
    if (std::isalpha(c)) code = std::string("Key") + static_cast<char>(std::toupper(c));
    if (std::isdigit(c)) code = std::string("Digit") + part[0];
    for (const auto& [ch, pc] : kPunctuation) {
      if (part[0] == ch) code = pc;
    }
  }
  for (size_t i = 0; i < codes.size(); ++i) {
    if ((!code.empty() && codes[i] == code) || ascii::lower(codes[i]) == name) return i;
  }
  return std::nullopt;
}

}  // namespace

CmdOrCtrl platform_cmd_or_ctrl() {
  return platform::selected() == platform::Kind::Sim ? CmdOrCtrl::Command : CmdOrCtrl::Control;
}

Result<Shortcut> parse(std::string_view accelerator, CmdOrCtrl cmd_or_ctrl) {
  Shortcut out;
  std::optional<size_t> key;
  std::string_view rest = accelerator;
  while (true) {
    auto plus = rest.find('+');
    std::string_view raw = rest.substr(0, plus);
    auto first = raw.find_first_not_of(" \t\r\n");
    std::string_view part = first == std::string_view::npos
                                ? std::string_view{}
                                : raw.substr(first, raw.find_last_not_of(" \t\r\n") - first + 1);
    // An empty part comes from an empty string or from a leading, doubled or trailing plus, as in
    // "Ctrl++"; so the character "+" cannot name a key.
    if (part.empty()) return fail(fmt::format("empty key name in \"{}\"", accelerator));
    if (auto m = modifier_of(ascii::lower(part), cmd_or_ctrl)) {
      if (key) return fail(fmt::format("modifier \"{}\" after the main key", part));
      out.modifiers |= *m;
    } else if (auto k = key_index(part)) {
      if (key) return fail(fmt::format("more than one main key in \"{}\"", accelerator));
      key = k;
    } else {
      return fail(fmt::format("unknown key name \"{}\"", part));
    }
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  if (!key) return fail(fmt::format("no main key in \"{}\"", accelerator));
  out.code = key_codes()[*key];
  // The key's position plus one goes above the low eight bits, which are left to the modifiers:
  // KeyC has index 2, so 3 << 8 = 768 is combined with the modifier bits. The plus one keeps the
  // key's part from being zero.
  out.id = (static_cast<uint32_t>(*key + 1) << 8) | out.modifiers;
  return out;
}

Result<Shortcut> parse(std::string_view accelerator) {
  return parse(accelerator, platform_cmd_or_ctrl());
}

GlobalShortcut::GlobalShortcut(std::vector<Shortcut> initial, Handler handler,
                               std::unique_ptr<platform::GlobalHotkeys> backend,
                               CmdOrCtrl cmd_or_ctrl)
    : initial_(std::move(initial)),
      handler_(std::move(handler)),
      backend_(std::move(backend)),
      cmd_or_ctrl_(cmd_or_ctrl) {}

Status GlobalShortcut::initialize(App& app) {
  app_ = &app;
  // Set before the first combination is registered, so that its key events already have a
  // receiver.
  backend_->set_handler(
      [this](const platform::KeyCombo& combo, platform::KeyState state) { on_key(combo, state); });
  // A combination the desktop refuses (another application holds it) fails only itself: the
  // plug-in stays, and the other combinations register later as they come.
  for (const auto& s : initial_) {
    if (auto r = backend_->register_combo(s.combo()); !r) {
      logger()->error("register {}: {}", platform::describe(s.combo()), r.error());
      continue;
    }
    std::lock_guard lock(mutex_);
    registered_[s.id] = s;
  }
  return {};
}

Status GlobalShortcut::register_shortcut(std::string_view accelerator) {
  auto s = parse(accelerator, cmd_or_ctrl_);
  if (!s) return fail(s.error());
  // The lock stays held across the check, the backend call and the insert, so two threads cannot
  // both register the same combination.
  std::lock_guard lock(mutex_);
  if (registered_.contains(s->id))
    return fail(fmt::format("shortcut {} is already registered", accelerator));
  if (auto r = backend_->register_combo(s->combo()); !r) return r;
  registered_[s->id] = *s;
  return {};
}

Status GlobalShortcut::unregister_shortcut(std::string_view accelerator) {
  auto s = parse(accelerator, cmd_or_ctrl_);
  if (!s) return fail(s.error());
  std::lock_guard lock(mutex_);
  if (!registered_.contains(s->id))
    return fail(fmt::format("shortcut {} is not registered", accelerator));
  // The entry goes only once the backend has released the combination; after a failure it stays
  // registered here and the call can be repeated.
  if (auto r = backend_->unregister_combo(s->combo()); !r) return r;
  registered_.erase(s->id);
  return {};
}

bool GlobalShortcut::is_registered(std::string_view accelerator) const {
  auto s = parse(accelerator, cmd_or_ctrl_);
  if (!s) return false;
  std::lock_guard lock(mutex_);
  return registered_.contains(s->id);
}

void GlobalShortcut::on_key(const platform::KeyCombo& combo, platform::KeyState state) {
  // The shortcut is copied out under the lock and the handler is called after its release. mutex_
  // is not recursive, so a handler that calls is_registered, for example, would otherwise block on
  // it.
  std::optional<Shortcut> shortcut;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, s] : registered_) {
      if (s.combo() == combo) shortcut = s;
    }
  }
  if (!shortcut || !handler_ || !app_) return;
  try {
    handler_(
        *app_, *shortcut,
        state == platform::KeyState::Pressed ? ShortcutState::Pressed : ShortcutState::Released);
  } catch (const std::exception& e) {
    // The handler runs on the desktop's thread; nothing may escape into it.
    logger()->error("global shortcut handler failed: {}", e.what());
  }
}

Builder::Builder() : cmd_or_ctrl_(platform_cmd_or_ctrl()) {}

Status Builder::with_shortcuts(const std::vector<std::string>& accelerators) {
  // All strings are checked before any is stored, so after an error the builder keeps its former
  // list.
  for (const auto& a : accelerators) {
    if (auto s = parse(a, cmd_or_ctrl_); !s) return fail(s.error());
  }
  accelerators_.insert(accelerators_.end(), accelerators.begin(), accelerators.end());
  return {};
}

Builder& Builder::with_handler(Handler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::with_backend(std::unique_ptr<platform::GlobalHotkeys> backend) {
  backend_ = std::move(backend);
  return *this;
}

Builder& Builder::with_cmd_or_ctrl(CmdOrCtrl cmd_or_ctrl) {
  cmd_or_ctrl_ = cmd_or_ctrl;
  return *this;
}

std::shared_ptr<GlobalShortcut> Builder::build() {
  std::vector<Shortcut> initial;
  // Parsed again here, because with_cmd_or_ctrl may have been called after with_shortcuts, and the
  // last setting counts. It changes only what "CmdOrCtrl" means, not whether a string parses, so
  // no accepted string is lost here.
  for (const auto& a : accelerators_) {
    if (auto s = parse(a, cmd_or_ctrl_)) initial.push_back(*s);
  }
  auto backend = backend_ ? std::move(backend_) : platform::make_global_hotkeys();
  // Plain new, because the constructor is private: Builder is a friend, make_shared is not.
  return std::shared_ptr<GlobalShortcut>(new GlobalShortcut(std::move(initial), std::move(handler_),
                                                            std::move(backend), cmd_or_ctrl_));
}

}  // namespace shell::plugins::global_shortcut
