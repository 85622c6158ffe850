// The selection of the desktop's facility set and the accessors that answer from it.
#include "platform/facilities.h"

#include <atomic>
#include <mutex>

#include "platform/platform.h"

namespace platform {
namespace {

// Refuses at create_source, the one call here that can report a failure; post returns nothing, so
// it drops its event silently.
class UnavailableKeyboard final : public Keyboard {
 public:
  explicit UnavailableKeyboard(std::string reason) : reason_(std::move(reason)) {}
  Result<std::unique_ptr<EventSource>> create_source() override { return fail(reason_); }
  void post(const KeyEvent& /*event*/) override {}

 private:
  std::string reason_;
};

// Fails at open, so a caller gets the reason before it holds any session.
class UnavailableClipboard final : public Clipboard {
 public:
  explicit UnavailableClipboard(std::string reason) : reason_(std::move(reason)) {}
  Result<std::unique_ptr<ClipboardSession>> open() override { return fail(reason_); }

 private:
  std::string reason_;
};

// Takes no reason, since these calls have no message to return: absence shows as nullopt, an empty
// list or false.
class UnavailableWorkspace final : public Workspace {
 public:
  std::optional<RunningApplication> frontmost_application() override { return std::nullopt; }
  std::vector<RunningApplication> running_applications(std::string_view /*bundle_id*/) override {
    return {};
  }
  bool activate(const RunningApplication& /*application*/, uint64_t /*options*/) override {
    return false;
  }
};

// With no system-wide element to start from and no trust, callers see plain absence, again without
// a message.
class UnavailableAccessibility final : public Accessibility {
 public:
  bool is_process_trusted() override { return false; }
  std::optional<AxElement> create_system_wide() override { return std::nullopt; }
  std::optional<AxValue> copy_attribute_value(AxElement /*element*/,
                                              std::string_view /*attribute*/) override {
    return std::nullopt;
  }
};

// Only available() carries the reason. The grants answer false and both creations answer null, so
// a caller that wants to explain the failure must ask available().
class UnavailableEventTaps final : public EventTaps {
 public:
  explicit UnavailableEventTaps(std::string reason) : reason_(std::move(reason)) {}
  Status available() override { return fail(reason_); }
  bool preflight_listen_event_access() override { return false; }
  bool request_listen_event_access() override { return false; }
  bool is_process_trusted() override { return false; }
  bool is_process_trusted_with_prompt(bool /*prompt*/) override { return false; }
  std::unique_ptr<EventTap> create_tap(const TapSpec& /*spec*/, TapCallback /*cb*/) override {
    return nullptr;
  }
  std::unique_ptr<RunLoopSource> create_run_loop_source(EventTap& /*tap*/, int /*order*/) override {
    return nullptr;
  }
  void add_to_current_run_loop(RunLoopSource& /*source*/) override {}
  // Returns at once instead of blocking until stop is requested, so a caller can't count on it to
  // wait.
  void run_current_run_loop(std::stop_token /*stop*/) override {}

 private:
  std::string reason_;
};

// The handler is discarded unstored: every registration fails, so no key event could ever reach
// it.
class RefusingHotkeys final : public GlobalHotkeys {
 public:
  explicit RefusingHotkeys(std::string reason) : reason_(std::move(reason)) {}
  void set_handler(Handler /*handler*/) override {}
  Status register_combo(const KeyCombo& /*combo*/) override { return fail(reason_); }
  Status unregister_combo(const KeyCombo& /*combo*/) override { return fail(reason_); }

 private:
  std::string reason_;
};

// Connecting succeeds even here. The caller gets a real object, not null, and meets the reason at
// register_combo. Each connection holds its own copy of the reason, independent of this
// registrar's lifetime.
class UnavailableHotkeys final : public HotkeyRegistrar {
 public:
  explicit UnavailableHotkeys(std::string reason) : reason_(std::move(reason)) {}
  std::unique_ptr<GlobalHotkeys> connect() override {
    return std::make_unique<RefusingHotkeys>(reason_);
  }

 private:
  std::string reason_;
};

// Reports a keychain status instead of a reason of its own; keychain_error gets no detail here and
// so fills in the text for kNotAvailable.
class UnavailableKeychains final : public KeychainStore {
 public:
  KeychainResult<std::unique_ptr<Keychain>> open(const std::string& /*path*/) override {
    return std::unexpected(keychain_error(keychain_status::kNotAvailable));
  }
};

// The reason comes from devices() alone. default_input_device answers null, which callers must
// test before use.
class UnavailableAudio final : public audio::Host {
 public:
  explicit UnavailableAudio(std::string reason) : reason_(std::move(reason)) {}
  Result<std::vector<audio::DevicePtr>> devices() override { return fail(reason_); }
  audio::DevicePtr default_input_device() override { return nullptr; }

 private:
  std::string reason_;
};

// Atomic because selection and lookups may happen on different threads. It stays Native until
// select accepts another kind.
std::atomic<Kind> g_kind{Kind::Native};

// Builds the set on the first call, under the static's thread-safe initialization, and keeps it,
// so references into it outlast any later change of kind.
const Facilities& native_set() {
  static const Facilities set = linux_facilities();
  return set;
}

// Guards g_opener_override, since a shared_ptr must not be read while another thread assigns it.
std::mutex g_opener_mutex;
// Null means no override, and opener() then answers from the selected set.
std::shared_ptr<Opener> g_opener_override;

}  // namespace

std::shared_ptr<Keyboard> unavailable_keyboard(std::string reason) {
  return std::make_shared<UnavailableKeyboard>(std::move(reason));
}
std::shared_ptr<Clipboard> unavailable_clipboard(std::string reason) {
  return std::make_shared<UnavailableClipboard>(std::move(reason));
}
std::shared_ptr<EventTaps> unavailable_event_taps(std::string reason) {
  return std::make_shared<UnavailableEventTaps>(std::move(reason));
}
std::shared_ptr<HotkeyRegistrar> unavailable_hotkeys(std::string reason) {
  return std::make_shared<UnavailableHotkeys>(std::move(reason));
}
std::shared_ptr<audio::Host> unavailable_audio(std::string reason) {
  return std::make_shared<UnavailableAudio>(std::move(reason));
}
std::shared_ptr<Workspace> unavailable_workspace() {
  return std::make_shared<UnavailableWorkspace>();
}
std::shared_ptr<Accessibility> unavailable_accessibility() {
  return std::make_shared<UnavailableAccessibility>();
}
std::shared_ptr<KeychainStore> unavailable_keychains() {
  return std::make_shared<UnavailableKeychains>();
}

// The opener is the one member that does not come from an unavailable_ builder: it is a tool
// opener for xdg-open, and it stays in the set unless a desktop's builder replaces it.
Facilities unavailable_facilities(std::string name) {
  return Facilities{
      .name = std::move(name),
      .keyboard = unavailable_keyboard("keyboard events are not available on this desktop"),
      .clipboard = unavailable_clipboard("the clipboard is not available on this desktop"),
      .workspace = unavailable_workspace(),
      .accessibility = unavailable_accessibility(),
      .event_taps = unavailable_event_taps("modifier hot keys are not available on this desktop"),
      .hotkeys = unavailable_hotkeys("global hot keys are not available on this desktop"),
      .keychains = unavailable_keychains(),
      .audio = unavailable_audio("audio input is not available in this build"),
      .opener = make_tool_opener("xdg-open"),
  };
}

bool sim_available() {
#ifdef TALVO_WITH_SIM
  return true;
#else
  return false;
#endif
}

// A refused kind leaves the earlier selection in force: without TALVO_WITH_SIM, select(Kind::Sim)
// returns false and g_kind is untouched. An accepted one affects later lookups only; references
// already handed out still point into the earlier set.
bool select(Kind kind) {
  if (kind == Kind::Sim && !sim_available()) return false;
  g_kind = kind;
  return true;
}

Kind selected() { return g_kind; }

// Reads the kind on each call, while each set is built once, when its kind is first asked for.
// Switching back and forth therefore returns the same objects with their state, not new ones.
const Facilities& facilities() {
#ifdef TALVO_WITH_SIM
  if (g_kind == Kind::Sim) {
    static const Facilities set = sim_facilities();
    return set;
  }
#endif
  return native_set();
}

// The facility accessors of the interfaces' headers.
Keyboard& keyboard() { return *facilities().keyboard; }
Clipboard& clipboard() { return *facilities().clipboard; }
Workspace& workspace() { return *facilities().workspace; }
Accessibility& accessibility() { return *facilities().accessibility; }
EventTaps& event_taps() { return *facilities().event_taps; }
// Each call makes a new connection, owned by the caller, unlike the accessors above, which share
// the set's object.
std::unique_ptr<GlobalHotkeys> make_global_hotkeys() { return facilities().hotkeys->connect(); }
KeychainResult<std::unique_ptr<Keychain>> open_keychain(const std::string& path) {
  return facilities().keychains->open(path);
}
namespace audio {
Host& default_host() { return *facilities().audio; }
}  // namespace audio

// The override wins over the selected set. The lock is still held while facilities() runs, which
// may build the set on first use, so a set builder must not call opener() or set_opener(): the
// mutex is not recursive.
Opener& opener() {
  std::lock_guard lock(g_opener_mutex);
  if (g_opener_override) return *g_opener_override;
  return *facilities().opener;
}

// Passing null removes the override and brings back the selected set's opener.
void set_opener(std::shared_ptr<Opener> opener) {
  std::lock_guard lock(g_opener_mutex);
  g_opener_override = std::move(opener);
}

}  // namespace platform
