// X11 key grabs against a private Xvfb server: keys typed with XTest reach the handler with
// NumLock and CapsLock in any state, keys sent while a combination is held reach the focused
// window, a held combination takes the focus from it once however long it is held (its key does
// not autorepeat meanwhile, and does again afterwards, also after a crash), a grab held by
// another client is refused, and on the Linux desktop the real plug-in reports the copy-last
// combination.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/linux/x11_hotkeys.h"
#include "platform/platform.h"
#include "src/hotkey.h"
#include "tests/hotkey/fixture.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using platform::KeyCombo;
using platform::KeyState;

// An Xvfb server of this test only; it stops with the fixture.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (access("/usr/bin/Xvfb", X_OK) != 0 || pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
            "640x480x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

class X11Grabs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server.name().empty()) GTEST_SKIP() << "Xvfb is not available";
    typist = XOpenDisplay(server.name().c_str());
    ASSERT_NE(typist, nullptr);
    // Held keys repeat from 150 ms on, 50 times a second.
    XkbSetAutoRepeatRate(typist, XkbUseCoreKbd, 150, 20);
    // A focused window of another application: keys that are not grabbed go there.
    focus = XCreateSimpleWindow(typist, DefaultRootWindow(typist), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(typist, focus, KeyPressMask | KeyReleaseMask | FocusChangeMask);
    XMapWindow(typist, focus);
    XSync(typist, False);
    XSetInputFocus(typist, focus, RevertToParent, CurrentTime);
    XSync(typist, False);
    start();
  }
  void start() {
    std::string why;
    hotkeys = platform::make_x11_global_hotkeys(server.name().c_str(), &why);
    ASSERT_TRUE(hotkeys) << why;
    hotkeys->set_handler([this](const KeyCombo& combo, KeyState state) {
      std::lock_guard lock(mutex);
      seen.push_back(combo.code + (state == KeyState::Pressed ? " pressed" : " released"));
    });
  }
  void TearDown() override {
    hotkeys.reset();
    if (typist) XCloseDisplay(typist);
  }

  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(typist, XKeysymToKeycode(typist, sym), down ? True : False, CurrentTime);
    XSync(typist, False);
  }
  void type(std::initializer_list<KeySym> modifiers, KeySym main) {
    for (auto m : modifiers) key(m, true);
    key(main, true);
    key(main, false);
    for (auto m : modifiers) key(m, false);
  }
  // Presses of `sym` that reached the focused window since the last look; its focus changes are
  // counted on the way.
  int focus_presses(KeySym sym) {
    XSync(typist, False);
    int n = 0;
    while (XPending(typist) > 0) {
      XEvent e;
      XNextEvent(typist, &e);
      if (e.type == KeyPress && e.xkey.keycode == XKeysymToKeycode(typist, sym)) ++n;
      if (e.type == FocusOut) ++focus_outs;
      if (e.type == FocusIn) ++focus_ins;
    }
    return n;
  }
  // Whether the server autorepeats `sym` when it is held.
  bool repeats(KeySym sym) {
    XKeyboardState state{};
    XGetKeyboardControl(typist, &state);
    KeyCode code = XKeysymToKeycode(typist, sym);
    return (state.auto_repeats[code / 8] >> (code % 8)) & 1;
  }
  // Waits a while for the hot keys' connection to set `sym`'s autorepeat `on`.
  bool wait_repeats(KeySym sym, bool on) {
    for (int i = 0; i < 400 && repeats(sym) != on; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return repeats(sym) == on;
  }
  // What the handler saw, once `count` reports arrived or a while passed.
  std::vector<std::string> take(size_t count) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mutex);
        if (seen.size() >= count) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }

  Xvfb server;
  Display* typist = nullptr;
  Window focus = 0;
  int focus_outs = 0;
  int focus_ins = 0;
  std::unique_ptr<platform::GlobalHotkeys> hotkeys;
  std::mutex mutex;
  std::vector<std::string> seen;
};

const KeyCombo kCtrlAltK{platform::kControl | platform::kAlt, "KeyK"};

TEST_F(X11Grabs, GrabbedCombinationReachesTheHandlerWhateverTheLocks) {
  ASSERT_TRUE(hotkeys->register_combo(kCtrlAltK));
  const std::vector<std::string> pair{"KeyK pressed", "KeyK released"};
  type({XK_Control_L, XK_Alt_L}, XK_k);
  EXPECT_EQ(take(2), pair) << "no locks";
  key(XK_Num_Lock, true);
  key(XK_Num_Lock, false);
  type({XK_Control_L, XK_Alt_L}, XK_k);
  EXPECT_EQ(take(2), pair) << "NumLock on";
  key(XK_Caps_Lock, true);
  key(XK_Caps_Lock, false);
  type({XK_Control_L, XK_Alt_L}, XK_k);
  EXPECT_EQ(take(2), pair) << "NumLock and CapsLock on";
  EXPECT_EQ(focus_presses(XK_k), 0) << "grabbed keys never reach the focused window";
  // Other modifiers are another combination.
  type({XK_Control_L, XK_Shift_L}, XK_k);
  EXPECT_EQ(take(1), std::vector<std::string>{});
  EXPECT_EQ(focus_presses(XK_k), 1);

  ASSERT_TRUE(hotkeys->unregister_combo(kCtrlAltK));
  type({XK_Control_L, XK_Alt_L}, XK_k);
  EXPECT_EQ(take(1), std::vector<std::string>{});
  EXPECT_FALSE(hotkeys->unregister_combo(kCtrlAltK));
}

// The grab is let go while the combination is held: keys sent meanwhile (a Command Mode
// capture's copy) reach the focused window, a held key's repeats report nothing more, and the
// release is still seen.
TEST_F(X11Grabs, KeysSentDuringTheHoldReachTheFocusedWindow) {
  ASSERT_TRUE(hotkeys->register_combo(kCtrlAltK));
  key(XK_Control_L, true);
  key(XK_Alt_L, true);
  key(XK_k, true);
  EXPECT_EQ(take(1), std::vector<std::string>{"KeyK pressed"});
  key(XK_x, true);
  key(XK_x, false);
  EXPECT_EQ(focus_presses(XK_x), 1);
  // Longer than the server's autorepeat delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  key(XK_y, true);
  key(XK_y, false);
  EXPECT_EQ(focus_presses(XK_y), 1) << "after the held key repeated";
  key(XK_k, false);
  key(XK_Alt_L, false);
  key(XK_Control_L, false);
  EXPECT_EQ(take(1), std::vector<std::string>{"KeyK released"});
  EXPECT_EQ(focus_presses(XK_k), 0);
}

// Each press that takes the passive grab moves the focus to it and back when it is let go; the
// key's repeats must not take it again. Keys sent after the repeat delay reach the focused
// window, the reports are as always, and the key alone repeats after; the second hold has the
// locks on and lets the modifiers go first.
TEST_F(X11Grabs, AHeldCombinationTakesTheFocusOnceHoweverLongItIsHeld) {
  ASSERT_TRUE(hotkeys->register_combo(kCtrlAltK));
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "NumLock and CapsLock on, modifiers up first" : "no locks");
    if (second) {
      type({}, XK_Num_Lock);
      type({}, XK_Caps_Lock);
    }
    focus_presses(XK_k);
    focus_outs = focus_ins = 0;
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    wait_repeats(XK_k, false);  // the moment between the modifiers and the key
    key(XK_k, true);
    EXPECT_EQ(take(1), std::vector<std::string>{"KeyK pressed"});
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    key(XK_x, true);
    key(XK_x, false);
    EXPECT_EQ(focus_presses(XK_x), 1);
    if (!second) key(XK_k, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    if (second) key(XK_k, false);
    EXPECT_EQ(take(1), std::vector<std::string>{"KeyK released"});
    EXPECT_EQ(focus_presses(XK_k), 0);
    EXPECT_EQ(focus_outs, 1);
    EXPECT_EQ(focus_ins, 1);

    EXPECT_TRUE(wait_repeats(XK_k, true));
    key(XK_k, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    key(XK_k, false);
    EXPECT_GT(focus_presses(XK_k), 5) << "the key alone repeats for typing";
  }
}

// Autorepeat comes back however the combination stops being armed; a key whose autorepeat the
// user turned off stays off.
TEST_F(X11Grabs, TheMainKeyRepeatsAgainWhateverEndsTheHold) {
  for (std::string end : {"modifiers up", "unregistered", "hot keys gone"}) {
    SCOPED_TRACE(end);
    if (!hotkeys) start();
    ASSERT_TRUE(hotkeys->register_combo(kCtrlAltK));
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    ASSERT_TRUE(wait_repeats(XK_k, false));
    if (end == "unregistered") {
      ASSERT_TRUE(hotkeys->unregister_combo(kCtrlAltK));
    }
    if (end == "hot keys gone") hotkeys.reset();
    if (end != "modifiers up") {
      EXPECT_TRUE(wait_repeats(XK_k, true));
    }
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    EXPECT_TRUE(wait_repeats(XK_k, true));
    if (end == "modifiers up") {
      ASSERT_TRUE(hotkeys->unregister_combo(kCtrlAltK));
    }
  }

  start();
  XKeyboardControl off{};
  off.key = XKeysymToKeycode(typist, XK_k);
  off.auto_repeat_mode = AutoRepeatModeOff;
  XChangeKeyboardControl(typist, KBKey | KBAutoRepeatMode, &off);
  ASSERT_TRUE(hotkeys->register_combo(kCtrlAltK));
  ASSERT_TRUE(hotkeys->register_combo({platform::kControl | platform::kAlt, "KeyJ"}));
  key(XK_Control_L, true);
  key(XK_Alt_L, true);
  ASSERT_TRUE(wait_repeats(XK_j, false));
  key(XK_Alt_L, false);
  key(XK_Control_L, false);
  EXPECT_TRUE(wait_repeats(XK_j, true));
  EXPECT_FALSE(repeats(XK_k));
}

// A run killed while the modifiers are down leaves the key without autorepeat; the next start
// turns it on again.
TEST_F(X11Grabs, AStartAfterACrashTurnsTheKeysRepeatBackOn) {
  hotkeys.reset();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    std::string why;
    auto crashing = platform::make_x11_global_hotkeys(server.name().c_str(), &why);
    char c = crashing && crashing->register_combo(kCtrlAltK) ? 'y' : 'n';
    [[maybe_unused]] auto n = write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  const bool read_one = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (!read_one || c != 'y') {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    FAIL() << "the crashing run did not register its combination";
  }
  key(XK_Control_L, true);
  key(XK_Alt_L, true);
  const bool turned_off = wait_repeats(XK_k, false);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(turned_off);
  key(XK_Alt_L, false);
  key(XK_Control_L, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(repeats(XK_k));
  start();
  EXPECT_TRUE(wait_repeats(XK_k, true));
}

TEST_F(X11Grabs, CombinationHeldByAnotherClientIsRefused) {
  KeyCode j = XKeysymToKeycode(typist, XK_j);
  XGrabKey(typist, j, ControlMask | ShiftMask, DefaultRootWindow(typist), False, GrabModeAsync,
           GrabModeAsync);
  XSync(typist, False);
  auto r = hotkeys->register_combo({platform::kControl | platform::kShift, "KeyJ"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Control+Shift+KeyJ is held by another application");
  // Nothing of the refused grab stays behind: after the other client lets go it registers.
  XUngrabKey(typist, j, ControlMask | ShiftMask, DefaultRootWindow(typist));
  XSync(typist, False);
  EXPECT_TRUE(hotkeys->register_combo({platform::kControl | platform::kShift, "KeyJ"}));
  EXPECT_EQ(hotkeys->register_combo({platform::kControl | platform::kShift, "KeyJ"}).error(),
            "Control+Shift+KeyJ is already registered");
}

TEST_F(X11Grabs, LinuxDesktopReportsCopyLastThroughThePlugin) {
  hotkeys.reset();
  setenv("DISPLAY", server.name().c_str(), 1);
  platform::select(platform::Kind::Native);
  auto app = hotkey_test::make_app();
  ASSERT_TRUE(hotkey::install(*app));
  hotkey_test::EventRecorder events(*app);
  type({XK_Control_L, XK_Alt_L}, XK_c);  // CmdOrCtrl is Control here
  std::vector<std::string> got;
  for (int i = 0; i < 400 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    got = events.take();
  }
  EXPECT_EQ(got, std::vector<std::string>{"copy-last"});
  unsetenv("DISPLAY");
}

}  // namespace
