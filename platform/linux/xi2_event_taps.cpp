#include "platform/linux/xi2_event_taps.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/linux/x11_desktop.h"
#undef Status
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>
#include <vector>

namespace platform::x11 {
namespace {

constexpr uint16_t kUnknownKey = 0xFFFF;

// Opens a connection and checks for XInput 2; its opcode, or none.
std::optional<int> xi2_opcode(Display* display) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
  int major = 2, minor = 0;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return std::nullopt;
  return opcode;
}

class Xi2Tap final : public EventTap {
 public:
  Xi2Tap(DisplayPtr display, int opcode, TapSpec spec, TapCallback callback)
      : display_(std::move(display)), opcode_(opcode), spec_(spec), callback_(std::move(callback)) {
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask_bits, XI_RawKeyPress);
    XISetMask(mask_bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
    XISelectEvents(display_.get(), DefaultRootWindow(display_.get()), &mask, 1);
    XSync(display_.get(), False);
  }

  void enable(bool on) override { enabled_ = on; }

  int fd() const { return ConnectionNumber(display_.get()); }

  // Reads every pending event and hands the key events to the callback.
  void drain() {
    Display* d = display_.get();
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode_) continue;
      if (!XGetEventData(d, cookie)) continue;
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        auto* raw = static_cast<XIRawEvent*>(cookie->data);
        on_key(static_cast<unsigned int>(raw->detail), cookie->evtype == XI_RawKeyPress);
      }
      XFreeEventData(d, cookie);
    }
  }

 private:
  void on_key(unsigned int keycode, bool press) {
    KeySym keysym = XkbKeycodeToKeysym(display_.get(), static_cast<KeyCode>(keycode), 0, 0);
    MacKey key = mac_key_for(keysym);
    TapEvent event;
    event.key_code = key.key_code;
    if (key.modifier) {
      // A held modifier does not repeat; a second press without release changes nothing.
      if (press == (down_.count(keycode) > 0)) return;
      // Only a tap that reports modifiers masks: a listener of other keys is no hot key.
      if (press && down_.empty() && (keysym == XK_Alt_R || keysym == XK_Meta_R) &&
          (spec_.events_of_interest & event_mask_bit(TapEventType::FlagsChanged)))
        mask_alt_tap();
      if (press) {
        down_[keycode] = key.flag;
      } else {
        down_.erase(keycode);
      }
      event.type = TapEventType::FlagsChanged;
    } else {
      event.type = press ? TapEventType::KeyDown : TapEventType::KeyUp;
    }
    for (const auto& [code, flag] : down_) event.flags |= flag;
    if (!enabled_ || !(spec_.events_of_interest & event_mask_bit(event.type))) return;
    (void)callback_(event);
  }

  // A lone Alt pressed and released opens the menu bar of many applications (Firefox, Qt), and a
  // right-Alt hold is such a tap to them. X11 cannot withhold the key, so while it is down a key
  // that gives no keysym is tapped: the application sees a chord and opens no menu.
  void mask_alt_tap() {
    Display* d = display_.get();
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    for (int code = max_code; code >= min_code; --code) {
      bool empty = true;
      for (int group = 0; group < 4 && empty; ++group) {
        for (int level = 0; level < 2 && empty; ++level)
          empty = XkbKeycodeToKeysym(d, static_cast<KeyCode>(code), group, level) == NoSymbol;
      }
      if (!empty) continue;
      XTestFakeKeyEvent(d, static_cast<unsigned int>(code), True, CurrentTime);
      XTestFakeKeyEvent(d, static_cast<unsigned int>(code), False, CurrentTime);
      XFlush(d);
      return;
    }
  }

  DisplayPtr display_;
  int opcode_;
  TapSpec spec_;
  TapCallback callback_;
  std::atomic<bool> enabled_{false};
  std::map<unsigned int, uint64_t> down_;  // modifier keycodes held, with their flags
};

class Xi2Source final : public RunLoopSource {
 public:
  explicit Xi2Source(Xi2Tap& tap) : tap(tap) {}
  Xi2Tap& tap;
};

thread_local std::vector<Xi2Tap*> t_run_loop;

class Xi2Taps final : public EventTaps {
 public:
  bool preflight_listen_event_access() override {
    auto display = open_display();
    return display && xi2_opcode(display->get()).has_value();
  }
  bool request_listen_event_access() override { return preflight_listen_event_access(); }
  bool is_process_trusted() override { return true; }
  bool is_process_trusted_with_prompt(bool /*prompt*/) override { return true; }

  std::unique_ptr<EventTap> create_tap(const TapSpec& spec, TapCallback callback) override {
    auto display = open_display();
    if (!display) return nullptr;
    auto opcode = xi2_opcode(display->get());
    if (!opcode) return nullptr;
    return std::make_unique<Xi2Tap>(std::move(*display), *opcode, spec, std::move(callback));
  }

  std::unique_ptr<RunLoopSource> create_run_loop_source(EventTap& tap, int /*order*/) override {
    return std::make_unique<Xi2Source>(static_cast<Xi2Tap&>(tap));
  }

  void add_to_current_run_loop(RunLoopSource& source) override {
    t_run_loop.push_back(&static_cast<Xi2Source&>(source).tap);
  }

  void run_current_run_loop(std::stop_token stop) override {
    std::vector<Xi2Tap*> taps = std::exchange(t_run_loop, {});
    // The stop wakes the poll through a pipe of this loop's own.
    int fds_of_pipe[2];
    if (pipe2(fds_of_pipe, O_CLOEXEC) != 0) return;
    const UniqueFd wake_read(fds_of_pipe[0]), wake_write(fds_of_pipe[1]);
    {
      std::stop_callback on_stop(
          stop, [&] { [[maybe_unused]] auto n = write(wake_write.get(), "s", 1); });
      while (!stop.stop_requested()) {
        std::vector<pollfd> fds;
        for (auto* tap : taps) {
          tap->drain();
          fds.push_back({tap->fd(), POLLIN, 0});
        }
        fds.push_back({wake_read.get(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      }
    }
  }
};

}  // namespace

MacKey mac_key_for(unsigned long keysym) {
  namespace kc = keycode;
  switch (keysym) {
    case XK_Control_L:
      return {kc::kLeftControl, true, kFlagControl};
    case XK_Control_R:
      return {kc::kRightControl, true, kFlagControl};
    case XK_Alt_L:
    case XK_Meta_L:
      return {kc::kLeftOption, true, kFlagOption};
    // Right Alt is AltGr (ISO_Level3_Shift) on many layouts; it is still the right Option key.
    case XK_Alt_R:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
      return {kc::kRightOption, true, kFlagOption};
    case XK_Super_L:
    case XK_Hyper_L:
      return {kc::kLeftCommand, true, kFlagCommand};
    case XK_Super_R:
    case XK_Hyper_R:
      return {kc::kRightCommand, true, kFlagCommand};
    case XK_Shift_L:
      return {kc::kLeftShift, true, kFlagShift};
    case XK_Shift_R:
      return {kc::kRightShift, true, kFlagShift};
    case XK_Escape:
      return {kc::kEscape, false, 0};
    default:
      return {kUnknownKey, false, 0};
  }
}

std::unique_ptr<EventTaps> make_xi2_event_taps() { return std::make_unique<Xi2Taps>(); }

}  // namespace platform::x11
