// The X11 desktop backends against a real GTK application on a private X11 desktop (Xvfb,
// openbox, a private session and accessibility bus; see run-x11-desktop): typing, clipboard
// paste with restore, the focused-field classification, the frontmost application and
// activation, the selection capture, the hand-over to a clipboard manager and the modifier-only
// listener driven by XTest keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/keyboard.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/xtest_keyboard.h"
#include "platform/workspace.h"
#include "src/frontmost.h"
#include "src/hotkey.h"
#include "src/paste.h"
#include "src/selection.h"
#include "tests/hotkey/fixture.h"
#include "tests/linux_desktop/gtk_test_app.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using linux_desktop_test::GtkTestApp;
using linux_desktop_test::hex;
using linux_desktop_test::wait_until;
using paste::EditableStatus;

// Runs each restore job when the test says so, on the test's thread.
class HeldRestores {
 public:
  HeldRestores() {
    paste::set_restore_launcher([this](paste::RestoreJob job) {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    });
  }
  ~HeldRestores() { paste::set_restore_launcher(nullptr); }
  void run_all() {
    std::vector<paste::RestoreJob> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job(std::stop_token{});
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<paste::RestoreJob> jobs_;
};

class X11Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (platform::x11::detect_session() != platform::x11::Session::X11) return;
    // The children of the spare keycode cases type into the parent's application.
    if (std::getenv("TALVO_TYPE_AND_QUIT") || std::getenv("TALVO_TYPE_AND_DIE")) return;
    app_ = new GtkTestApp("talvo-test-one");
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    if (std::getenv("TALVO_TYPE_AND_QUIT") || std::getenv("TALVO_TYPE_AND_DIE")) return;
    if (!app_) GTEST_SKIP() << "no X11 desktop: run under tests/linux_desktop/run-x11-desktop";
    for (const char* w : {"entry", "text", "password"}) app_->set(w, "");
  }
  GtkTestApp& app() { return *app_; }
  // Focuses a text widget and waits until the accessibility tree sees it too: it learns of the
  // focus a moment after the toolkit, and a paste checks the focused field through it.
  bool focus_field(const char* widget) {
    return app().focus(widget) &&
           wait_until([] { return paste::focused_editable_status() == EditableStatus::Editable; });
  }

  static GtkTestApp* app_;
};
GtkTestApp* X11Desktop::app_ = nullptr;

// The whole keyboard mapping, to see that typing leaves none of it changed.
std::vector<KeySym> keyboard_mapping() {
  Display* d = XOpenDisplay(nullptr);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, min, max - min + 1, &per);
  std::vector<KeySym> out(map, map + (max - min + 1) * per);
  XFree(map);
  XCloseDisplay(d);
  return out;
}

TEST_F(X11Desktop, TypingLandsEveryCharacterExactly) {
  struct Case {
    const char* name;
    const char* widget;
    std::string text;
  };
  const Case cases[] = {
      {"ascii", "entry", "Hello, world! a/b@c [x] ~`'\"\\"},
      {"cyrillic", "entry", "привет, мир — Ёлка"},
      {"emoji and other planes", "entry", "😀👍🏽 𝄞 ok"},
      {"combining marks", "entry", "e\u0301 a\u0328\u0303 n\u0303"},
      {"latin-1 and beyond", "entry", "Ünïcödé ß € ½"},
      {"lines and tabs", "text", "first line\n\tsecond line\nтретья"},
  };
  const auto before = keyboard_mapping();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app().set(c.widget, "");
    ASSERT_TRUE(focus_field(c.widget));
    auto outcome = paste::paste_text(c.text, true, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (paste::PasteOutcome{true, std::nullopt}));
    EXPECT_TRUE(wait_until([&] { return app().text(c.widget) == c.text; }))
        << "landed: " << app().text(c.widget);
  }
  // The spare keycodes are cleared a moment after the typing.
  EXPECT_TRUE(wait_until([&] { return keyboard_mapping() == before; }))
      << "a spare keycode stayed mapped";
}

// The spare keycodes are cleared a moment after typing, and at once when the process ends
// sooner: a process that types and quits leaves the keyboard map as it found it.
TEST_F(X11Desktop, NoSpareMappingOutlivesTheProcess) {
  if (std::getenv("TALVO_TYPE_AND_QUIT")) {
    ASSERT_TRUE(paste::paste_text("ÄÖÜ привет 😀", true, std::nullopt));
    std::exit(0);
  }
  ASSERT_TRUE(focus_field("entry"));
  const auto before = keyboard_mapping();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string child =
      "TALVO_TYPE_AND_QUIT=1 " + self +
      " --gtest_filter=X11Desktop.NoSpareMappingOutlivesTheProcess >/dev/null";
  ASSERT_EQ(std::system(child.c_str()), 0);
  EXPECT_TRUE(wait_until([&] { return app().text("entry") == "ÄÖÜ привет 😀"; }))
      << app().text("entry");
  EXPECT_EQ(keyboard_mapping(), before);
}

// What a process killed while typing left mapped is cleared by the next start's clean-up: only
// its keycodes that still hold what it wrote, and nothing of a process that still runs.
TEST_F(X11Desktop, LeftoverSpareKeycodesOfAKilledProcessAreCleared) {
  if (std::getenv("TALVO_TYPE_AND_DIE")) {
    ASSERT_TRUE(paste::paste_text("ü € ½ 😀", true, std::nullopt));
    // Within the moment before the spare keycodes are cleared.
    std::raise(SIGKILL);
  }
  ASSERT_TRUE(focus_field("entry"));
  const auto before = keyboard_mapping();
  // This process types and holds its event source: its spare keycode stays mapped meanwhile.
  auto source = platform::keyboard().create_source();
  ASSERT_TRUE(source);
  platform::KeyEvent down{platform::kKeyCodeA, true, u"é", 0},
      up{platform::kKeyCodeA, false, u"é", 0};
  platform::keyboard().post(down);
  platform::keyboard().post(up);
  const auto ours = keyboard_mapping();
  ASSERT_NE(ours, before);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string child =
      "TALVO_TYPE_AND_DIE=1 " + self +
      " --gtest_filter=X11Desktop.LeftoverSpareKeycodesOfAKilledProcessAreCleared >/dev/null 2>&1";
  (void)std::system(child.c_str());
  EXPECT_TRUE(wait_until([&] { return app().text("entry") == "éü € ½ 😀"; })) << app().text("entry");
  const auto left = keyboard_mapping();
  ASSERT_NE(left, ours) << "the killed process left its spare keycodes mapped";

  platform::x11::clear_leftover_spare_keycodes();
  EXPECT_EQ(keyboard_mapping(), ours) << "the killed process's keycodes cleared, ours kept";
  source->reset();
  EXPECT_TRUE(wait_until([&] { return keyboard_mapping() == before; }));
}

TEST_F(X11Desktop, ClipboardPasteLandsAndRestoresThePreviousText) {
  HeldRestores restores;
  ASSERT_EQ(app().request("copy-text " + hex("before the paste")), "ok");
  ASSERT_TRUE(focus_field("entry"));
  auto outcome = paste::paste_text("привет", false, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, (paste::PasteOutcome{true, std::nullopt}));
  EXPECT_TRUE(wait_until([&] { return app().text("entry") == "привет"; })) << app().text("entry");
  // While the restore waits, the clipboard holds the pasted text, served by us.
  EXPECT_EQ(app().clipboard_text(), "привет");
  ASSERT_EQ(restores.count(), 1u);
  restores.run_all();
  EXPECT_EQ(app().clipboard_text(), "before the paste");
}

// The image comes back as an image whoever owned it: a toolkit offering image targets only,
// xclip, which answers a text request with the image's bytes too, or a toolkit offering a text
// and an image together, whose text comes back beside the image.
TEST_F(X11Desktop, ClipboardPasteRestoresAnImageAndATextBesideIt) {
  // 2 × 2 RGBA, every channel different.
  std::string pixels;
  for (int i = 0; i < 16; ++i) pixels.push_back(static_cast<char>(17 * i + 3));
  const std::string image = "image 2 2 " + hex(pixels);
  const auto png =
      platform::x11::encode_png({2, 2, std::vector<uint8_t>(pixels.begin(), pixels.end())});
  ASSERT_TRUE(png);
  const auto png_file = std::filesystem::temp_directory_path() / "talvo-clipboard-test.png";
  std::ofstream(png_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  struct Owner {
    const char* name;
    std::function<void()> copy;
    std::string text;  // what a text request then reads
  };
  const Owner owners[] = {
      {"GTK, an image", [&] { ASSERT_EQ(app().request("copy-image 2 2 " + hex(pixels)), "ok"); },
       "<none>"},
      {"xclip",
       [&] {
         const std::string xclip =
             "xclip -selection clipboard -t image/png -i " + png_file.string();
         ASSERT_EQ(std::system(xclip.c_str()), 0) << "xclip is missing: scripts/setup installs it";
         ASSERT_TRUE(wait_until([&] { return app().request("clipboard-image") == image; }));
       },
       "<none>"},
      {"GTK, a text and an image",
       [&] {
         ASSERT_EQ(app().request("copy-both " + hex("ячейки A1:B2") + " 2 2 " + hex(pixels)), "ok");
       },
       "ячейки A1:B2"},
  };
  for (const auto& owner : owners) {
    SCOPED_TRACE(owner.name);
    HeldRestores restores;
    app().set("text", "");
    owner.copy();
    ASSERT_TRUE(focus_field("text"));
    auto outcome = paste::paste_text("over an image", false, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(wait_until([&] { return app().text("text") == "over an image"; }));
    restores.run_all();
    EXPECT_EQ(app().request("clipboard-image"), image);
    EXPECT_EQ(app().clipboard_text(), owner.text);
  }
  std::filesystem::remove(png_file);
}

// An owner that sends its text by INCR a byte every 0.9 s (each chunk in time, the whole never)
// costs each paste only what it would have saved: every paste lands, the dictated text stays on
// the clipboard, and a well-behaved owner's text comes back afterwards.
TEST_F(X11Desktop, AStalledClipboardOwnerCostsAPasteOnlyItsSavedClipboard) {
  const std::string slow = "a text that takes half a minute to arrive";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HeldRestores restores;
    ASSERT_EQ(app().request("copy-trickle 900 " + hex(slow)), "ok");
    ASSERT_TRUE(focus_field("entry"));
    app().set("entry", "");
    const std::string text = "dictation " + std::to_string(round);
    auto outcome = paste::paste_text(text, false, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (paste::PasteOutcome{true, std::nullopt}));
    EXPECT_TRUE(wait_until([&] { return app().text("entry") == text; })) << app().text("entry");
    restores.run_all();
    EXPECT_EQ(app().clipboard_text(), text);
  }
  HeldRestores restores;
  ASSERT_EQ(app().request("copy-text " + hex("in time")), "ok");
  app().set("entry", "");
  ASSERT_TRUE(paste::paste_text("after the stall", false, std::nullopt));
  EXPECT_TRUE(wait_until([&] { return app().text("entry") == "after the stall"; }));
  restores.run_all();
  EXPECT_EQ(app().clipboard_text(), "in time");
}

TEST_F(X11Desktop, ClipboardPasteKeepsWhatAnotherClientCopiedMeanwhile) {
  HeldRestores restores;
  ASSERT_EQ(app().request("copy-text " + hex("old")), "ok");
  ASSERT_TRUE(focus_field("entry"));
  ASSERT_TRUE(paste::paste_text("dictated", false, std::nullopt));
  EXPECT_TRUE(wait_until([&] { return app().text("entry") == "dictated"; }));
  ASSERT_EQ(app().request("copy-text " + hex("copied by the user")), "ok");
  restores.run_all();
  EXPECT_EQ(app().clipboard_text(), "copied by the user");
}

TEST_F(X11Desktop, FocusedFieldClassification) {
  namespace ax = paste::macos_focused_editable_status;
  struct Case {
    const char* widget;
    EditableStatus status;
    std::optional<std::string> role, subrole;
  };
  const Case cases[] = {
      {"entry", EditableStatus::Editable, "AXTextField", std::nullopt},
      {"text", EditableStatus::Editable, "AXTextArea", std::nullopt},
      {"password", EditableStatus::Editable, "AXTextField", "AXSecureTextField"},
      {"button", EditableStatus::NoFocusedTextField, "AXButton", std::nullopt},
  };
  app().set("entry", "abc");
  // The focused element as the classification and the two role names see it.
  auto observed = [] {
    auto system = platform::accessibility().create_system_wide();
    auto focused = system ? ax::copy_attr(*system, platform::kAxFocusedUIElement) : std::nullopt;
    auto* element = focused ? std::get_if<platform::AxElement>(&*focused) : nullptr;
    if (!element)
      return std::make_tuple(paste::focused_editable_status(), std::optional<std::string>(),
                             std::optional<std::string>());
    return std::make_tuple(paste::focused_editable_status(),
                           ax::copy_string_attr(*element, platform::kAxRole),
                           ax::copy_string_attr(*element, platform::kAxSubrole));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.widget);
    ASSERT_TRUE(app().focus(c.widget));
    // The accessibility tree learns of the focus a moment after the toolkit.
    const auto expected = std::make_tuple(c.status, c.role, c.subrole);
    EXPECT_TRUE(wait_until([&] { return observed() == expected; }))
        << "status " << paste::status_name(std::get<0>(observed())) << ", role "
        << std::get<1>(observed()).value_or("<none>") << ", subrole "
        << std::get<2>(observed()).value_or("<none>");
  }
  ASSERT_TRUE(app().focus("entry"));
  EXPECT_TRUE(wait_until([] { return paste::focused_field_value() == "abc"; }))
      << paste::focused_field_value().value_or("<none>");
}

// A window that does not say its process (_NET_WM_PID: Tk and some older toolkits do not) is
// traced to its application by the X server's record of the client that made it; its focused
// field is that application's, not whichever other application answers first.
TEST_F(X11Desktop, AWindowThatDoesNotSayItsProcessIsTracedByTheServer) {
  GtkTestApp other("talvo-test-other");
  ASSERT_TRUE(other.focus("entry"));
  ASSERT_TRUE(focus_field("text"));
  Display* d = XOpenDisplay(nullptr);
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  XDeleteProperty(d, app().window, pid_atom);
  XSync(d, False);
  const auto front = platform::workspace().frontmost_application();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->pid, app().pid());
  namespace ax = paste::macos_focused_editable_status;
  auto focused =
      ax::copy_attr(*platform::accessibility().create_system_wide(), platform::kAxFocusedUIElement);
  auto* element = focused ? std::get_if<platform::AxElement>(&*focused) : nullptr;
  ASSERT_TRUE(element);
  EXPECT_EQ(ax::copy_string_attr(*element, platform::kAxRole), "AXTextArea");
  const long pid = app().pid();
  XChangeProperty(d, app().window, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XCloseDisplay(d);
}

// ---- the desktop's accessibility switch ------------------------------------------------------

std::string shell_out(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) pclose(pipe);
  return out;
}

std::string a11y_status_call(const std::string& method, const std::string& args) {
  return shell_out(
      "gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m "
      "org.freedesktop.DBus.Properties." +
      method + " org.a11y.Status " + args + " 2>&1");
}
bool switch_on() { return a11y_status_call("Get", "IsEnabled") == "(<true>,)\n"; }
void set_status(const char* name, bool on) {
  (void)a11y_status_call("Set", std::string(name) + (on ? " '<true>'" : " '<false>'"));
}
// The setting the bus launcher keeps the switch in, as the next session reads it.
bool persisted_on() {
  return shell_out("gsettings get org.gnome.desktop.interface toolkit-accessibility") == "true\n";
}

// Orca, the screen reader: it turns the switch on when it is off and listens for the desktop's
// accessibility events. Without speech and braille, which this desktop has neither of.
class ScreenReader {
 public:
  ScreenReader() {
    const char* data = std::getenv("XDG_DATA_HOME");
    const auto dir = std::filesystem::path(data ? data : "/nonexistent") / "orca";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "user-settings.conf")
        << R"({"general": {"enableSpeech": false, "enableBraille": false}, "profiles": )"
        << R"({"default": {"profile": ["Default", "default"], "enableSpeech": false, )"
        << R"("enableBraille": false}}, "pronunciations": {}, "keybindings": {}})";
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      // Orca will not start while any other Orca of this user runs on the machine (it looks them
      // up by name, beyond this desktop): as root it runs in a process namespace of its own,
      // where it sees only itself, and ends with the unshare that holds it.
      if (geteuid() == 0)
        execlp("unshare", "unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "orca",
               static_cast<char*>(nullptr));
      else
        execlp("orca", "orca", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Orca takes long over a SIGTERM; nothing of it outlives a SIGKILL.
  ~ScreenReader() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;
  // Once it listens for focus changes on the accessibility bus.
  bool listening() {
    const std::string address = shell_out(
        "gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.a11y.Bus.GetAddress");
    const auto open = address.find('\''), close = address.rfind('\'');
    if (open == std::string::npos || close <= open) return false;
    const std::string events =
        shell_out("gdbus call -a '" + address.substr(open + 1, close - open - 1) +
                  "' -d org.a11y.atspi.Registry -o /org/a11y/atspi/registry -m "
                  "org.a11y.atspi.Registry.GetRegisteredEvents");
    return events.find("Focus") != std::string::npos;
  }

 private:
  pid_t pid_ = -1;
};

std::string record() {
  std::ifstream in(*platform::x11::accessibility_record_path());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_record(const std::string& text) {
  const auto path = *platform::x11::accessibility_record_path();
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}
std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}
std::string process_start(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

// Toolkits that wait for the desktop to say assistive technology is in use (Qt, Chromium) export
// their trees while we run: we turn the switch on and, at exit, off again, but only what we
// turned: never while an assistive tool uses it. A run that was killed left a record, and the
// next start takes the switch back from it (its own exit then turns the switch off).
TEST_F(X11Desktop, TheAccessibilitySwitchIsUndoneOnlyWhereWeTurnedIt) {
  namespace x11 = platform::x11;
  // A process that has ended, and one that runs (our parent), as a record names them.
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  const auto left_by = [&](pid_t pid, const std::string& start) {
    return "boot " + boot_id() + "\npid " + std::to_string(pid) + "\nstart " + start + "\n";
  };
  const std::string killed_run = left_by(ended, "12345");
  const std::string running_instance = left_by(getppid(), process_start(getppid()));
  struct Case {
    const char* name;
    bool on_before;
    std::string record_before;   // empty: none
    bool reader_before;          // a screen reader runs before we start
    bool reader_meanwhile;       // one starts while we run
    bool screen_reader_setting;  // the desktop's screen reader setting is turned on meanwhile
    bool ours;                   // we hold the switch while we run: the record names this process
    bool on_after;               // after our exit
    std::string record_after;
  };
  const Case cases[] = {
      {"off before", false, "", false, false, false, true, false, ""},
      {"off before, a screen reader started meanwhile", false, "", false, true, false, true, true,
       ""},
      {"off before, the screen reader setting turned on meanwhile", false, "", false, false, true,
       true, true, ""},
      {"on before", true, "", false, false, false, false, true, ""},
      {"left on by a killed run", true, killed_run, false, false, false, true, false, ""},
      {"left on by a killed run, a screen reader runs since", true, killed_run, true, false, false,
       false, true, ""},
      {"on by another running instance", true, running_instance, false, false, false, false, true,
       running_instance},
  };
  x11::restore_accessibility_status();
  const auto path = *x11::accessibility_record_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    set_status("ScreenReaderEnabled", false);
    set_status("IsEnabled", c.on_before);
    if (!c.record_before.empty()) write_record(c.record_before);
    std::optional<ScreenReader> reader;
    if (c.reader_before) {
      reader.emplace();
      ASSERT_TRUE(wait_until([&] { return reader->listening(); }, std::chrono::seconds(30)))
          << "orca is missing or did not start: scripts/setup installs it";
    }
    x11::claim_accessibility_switch();
    EXPECT_TRUE(switch_on());
    EXPECT_TRUE(persisted_on());
    // Recorded while we hold it: a kill now would leave it for the next start.
    const std::string ours = left_by(getpid(), process_start(getpid()));
    EXPECT_EQ(record(), c.ours ? ours : c.record_after);
    if (c.reader_meanwhile) {
      reader.emplace();
      ASSERT_TRUE(wait_until([&] { return reader->listening(); }, std::chrono::seconds(30)))
          << "orca is missing or did not start: scripts/setup installs it";
    }
    if (c.screen_reader_setting) set_status("ScreenReaderEnabled", true);
    x11::restore_accessibility_status();
    EXPECT_EQ(switch_on(), c.on_after);
    EXPECT_EQ(persisted_on(), c.on_after);
    EXPECT_EQ(record(), c.record_after);
  }
  std::filesystem::remove(path);
  set_status("ScreenReaderEnabled", false);
  set_status("IsEnabled", false);
  // The rest of the suite reads the trees with the switch on, as the application does.
  x11::claim_accessibility_switch();
}

TEST_F(X11Desktop, AnUnreachableAccessibilityBusReadsAsUnknown) {
  ASSERT_TRUE(app().focus("entry"));
  setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/talvo-a11y-bus", 1);
  auto a11y = platform::x11::make_atspi_accessibility(*platform::x11::backends().workspace);
  EXPECT_TRUE(a11y->is_process_trusted());
  auto system = a11y->create_system_wide();
  ASSERT_TRUE(system);
  auto focused = a11y->copy_attribute_value(*system, platform::kAxFocusedUIElement);
  ASSERT_TRUE(focused) << "the focus is somewhere, only unreadable";
  auto element = std::get<platform::AxElement>(*focused);
  EXPECT_FALSE(a11y->copy_attribute_value(element, platform::kAxRole));
  EXPECT_FALSE(a11y->copy_attribute_value(element, platform::kAxValue));
  unsetenv("AT_SPI_BUS_ADDRESS");
}

TEST_F(X11Desktop, FrontmostApplicationAndReactivationBeforeAPaste) {
  // A desktop entry names the first application; the second goes by its window class.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(data_home);
  std::filesystem::create_directories(std::string(data_home) + "/applications");
  std::ofstream(std::string(data_home) + "/applications/talvo-test-one.desktop")
      << "[Desktop Entry]\nType=Application\nName=Talvo Test One\nExec=true\n";
  GtkTestApp two("talvo-test-two");
  // The new window takes the focus first.
  ASSERT_TRUE(two.focus("entry"));
  auto second = frontmost::current();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bundle_id, "Talvo-test-two");
  EXPECT_EQ(second->app_name, "Talvo-test-two");

  ASSERT_TRUE(app().focus("entry"));
  auto one = frontmost::current();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->bundle_id, "Talvo-test-one");
  EXPECT_EQ(one->app_name, "Talvo Test One");
  auto running = platform::workspace().running_applications("Talvo-test-one");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].pid, app().pid());

  ASSERT_TRUE(two.focus("entry"));
  // The paste brings the application of the key press back and lands there.
  HeldRestores restores;
  auto outcome = paste::paste_text("back home", false, std::string("Talvo-test-one"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, (paste::PasteOutcome{true, std::nullopt}));
  EXPECT_TRUE(wait_until([&] { return app().text("entry") == "back home"; }));
  EXPECT_EQ(two.text("entry"), "");
  EXPECT_EQ(frontmost::current()->bundle_id, "Talvo-test-one");
  restores.run_all();
}

TEST_F(X11Desktop, SelectionCaptureReadsTheSelectedRange) {
  ASSERT_EQ(app().request("copy-text " + hex("kept")), "ok");
  app().set("text", "hello wide world");
  ASSERT_EQ(app().request("select text 6 10"), "ok");
  ASSERT_TRUE(app().focus("text"));
  auto captured = selection::capture_selection();
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(*captured, std::optional<std::string>("wide"));
  EXPECT_EQ(app().clipboard_text(), "kept");

  // Nothing selected: the sentinel stays, the answer is null, the old text is back.
  app().set("entry", "no selection here");
  ASSERT_TRUE(app().focus("entry"));
  ASSERT_EQ(app().request("select entry 3 3"), "ok");
  captured = selection::capture_selection();
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(*captured, std::nullopt);
  EXPECT_EQ(app().clipboard_text(), "kept");
}

TEST_F(X11Desktop, TheClipboardServesLargeTextsInChunks) {
  std::string large;
  while (large.size() < 700 * 1024) large += "строка " + std::to_string(large.size()) + "\n";
  auto session = platform::clipboard().open();
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE((*session)->set_text(large));
  EXPECT_EQ(app().clipboard_text(), large);
  // And reads another client's large text through INCR as well.
  ASSERT_EQ(app().request("copy-text " + hex(large)), "ok");
  auto read = (*session)->get_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, large);
}

// A clipboard manager reduced to what a hand-over needs: it owns CLIPBOARD_MANAGER and, asked
// to SAVE_TARGETS, reads the targets it was given and the clipboard's UTF-8 text, then answers.
class ClipboardManager {
 public:
  ClipboardManager() : d_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    manager_ = XInternAtom(d_, "CLIPBOARD_MANAGER", False);
    save_targets_ = XInternAtom(d_, "SAVE_TARGETS", False);
    XSetSelectionOwner(d_, manager_, window_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipboardManager() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }
  std::pair<std::vector<std::string>, std::string> saved() {
    std::lock_guard lock(mutex_);
    return {targets_, text_};
  }

 private:
  std::optional<XEvent> next(int timeout_ms) {
    pollfd fd{ConnectionNumber(d_), POLLIN, 0};
    if (XPending(d_) == 0 && poll(&fd, 1, timeout_ms) <= 0) return std::nullopt;
    XEvent e;
    XNextEvent(d_, &e);
    return e;
  }
  std::vector<unsigned char> take_property(Window w, Atom property) {
    Atom type;
    int format;
    unsigned long n, left;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, w, property, 0, 1 << 20, False, AnyPropertyType, &type, &format, &n,
                       &left, &data);
    std::vector<unsigned char> out;
    if (data) out.assign(data, data + n * (format == 32 ? sizeof(long) : size_t(format / 8)));
    XFree(data);
    return out;
  }
  void serve() {
    while (!stop_) {
      auto e = next(50);
      if (!e || e->type != SelectionRequest || e->xselectionrequest.target != save_targets_)
        continue;
      const XSelectionRequestEvent r = e->xselectionrequest;
      std::vector<std::string> names;
      auto atoms = take_property(r.requestor, r.property);
      for (size_t i = 0; i + sizeof(long) <= atoms.size(); i += sizeof(long)) {
        long atom;
        std::memcpy(&atom, atoms.data() + i, sizeof atom);
        char* name = XGetAtomName(d_, Atom(atom));
        names.push_back(name ? name : "?");
        XFree(name);
      }
      const Atom into = XInternAtom(d_, "SAVED", False);
      XConvertSelection(d_, XInternAtom(d_, "CLIPBOARD", False),
                        XInternAtom(d_, "UTF8_STRING", False), into, window_, CurrentTime);
      std::string text;
      for (auto reply = next(2000); reply; reply = next(2000)) {
        if (reply->type != SelectionNotify) continue;
        auto bytes = take_property(window_, into);
        text.assign(bytes.begin(), bytes.end());
        break;
      }
      {
        std::lock_guard lock(mutex_);
        targets_ = names;
        text_ = text;
      }
      XEvent answer{};
      answer.xselection = {SelectionNotify, 0,        True,       d_,    r.requestor,
                           r.selection,     r.target, r.property, r.time};
      XSendEvent(d_, r.requestor, False, NoEventMask, &answer);
      XFlush(d_);
    }
  }

  Display* d_;
  Window window_ = 0;
  Atom manager_ = 0, save_targets_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::string text_;
};

TEST_F(X11Desktop, AClipboardManagerKeepsACopyWhenWeQuit) {
  auto& clipboard = *platform::x11::backends().clipboard;
  auto session = clipboard.open();
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE((*session)->set_text("копия остаётся"));
  auto none = platform::x11::hand_over_clipboard(clipboard);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no clipboard manager is running");

  ClipboardManager manager;
  auto handed = platform::x11::hand_over_clipboard(clipboard);
  ASSERT_TRUE(handed) << handed.error();
  const auto [targets, text] = manager.saved();
  EXPECT_EQ(text, "копия остаётся");
  EXPECT_NE(std::find(targets.begin(), targets.end(), "UTF8_STRING"), targets.end());
  EXPECT_EQ(std::find(targets.begin(), targets.end(), "TARGETS"), targets.end());

  // Nothing of ours on the clipboard: nothing to hand over.
  ASSERT_EQ(app().request("copy-text " + hex("theirs")), "ok");
  EXPECT_TRUE(wait_until([&] { return (*session)->get_text().value_or("") == "theirs"; }));
  EXPECT_TRUE(platform::x11::hand_over_clipboard(clipboard));
}

// ---- modifier-only hot keys -------------------------------------------------------------------

class XTestKeys {
 public:
  XTestKeys() : display_(XOpenDisplay(nullptr)) {}
  ~XTestKeys() { XCloseDisplay(display_); }
  void press(KeySym sym) { send(sym, true); }
  void release(KeySym sym) { send(sym, false); }
  void tap(KeySym sym) {
    press(sym);
    release(sym);
  }

 private:
  void send(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  Display* display_;
};

TEST_F(X11Desktop, ModifierOnlyListenerSeesXTestKeys) {
  auto listener = hotkey_test::make_app();
  hotkey_test::EventRecorder recorder(*listener);
  auto started = hotkey_test::invoke(*listener, "enable_modifier_listener");
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->is_null());
  XTestKeys keys;
  // The listener's thread selects its raw events shortly after the command answers.
  ASSERT_TRUE(wait_until([&] {
    keys.tap(XK_Escape);
    auto seen = recorder.take();
    return !seen.empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)recorder.take();
  using Events = std::vector<std::string>;
  auto settle = [&](size_t count) {
    Events seen;
    wait_until([&] {
      auto more = recorder.take();
      seen.insert(seen.end(), more.begin(), more.end());
      return seen.size() >= count;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto late = recorder.take();
    seen.insert(seen.end(), late.begin(), late.end());
    return seen;
  };

  keys.press(XK_Control_R);
  keys.release(XK_Control_R);
  EXPECT_EQ(settle(2), (Events{"right-ctrl-hold:pressed", "right-ctrl-hold:released"}));

  // Right Alt twice within 400 ms: two holds, right Option has no double tap.
  keys.tap(XK_Alt_R);
  keys.tap(XK_Alt_R);
  EXPECT_EQ(settle(4), (Events{"right-option-hold:pressed", "right-option-hold:released",
                               "right-option-hold:pressed", "right-option-hold:released"}));

  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  keys.tap(XK_Control_R);
  keys.tap(XK_Control_R);
  EXPECT_EQ(settle(6), (Events{"right-ctrl-hold:pressed", "right-ctrl-hold:released",
                               "right-ctrl-hold:pressed", "right-ctrl-double-tap:pressed",
                               "right-ctrl-hold:released", "right-ctrl-double-tap:released"}));

  // Control + Super + Alt (left keys), in this order, and the first one up ends the chord.
  keys.press(XK_Control_L);
  keys.press(XK_Super_L);
  keys.press(XK_Alt_L);
  keys.release(XK_Control_L);
  keys.release(XK_Super_L);
  keys.release(XK_Alt_L);
  EXPECT_EQ(settle(2), (Events{"command-ctrl-win-alt:pressed", "command-ctrl-win-alt:released"}));

  keys.tap(XK_Escape);
  EXPECT_EQ(settle(1), (Events{"cancel"}));
}

// ---- accelerator hot keys ---------------------------------------------------------------------

// Another client holds Ctrl+Alt+C, the default copy-last chord: that registration alone fails,
// naming the chord; the plug-in installs and the other chords work.
TEST_F(X11Desktop, AChordHeldByAnotherClientFailsOnlyItsOwnRegistration) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode c = XKeysymToKeycode(other, XK_c);
  XGrabKey(other, c, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  **hotkey::active_copy::ACTIVE_COPY().lock() = hotkey::kDefaultCopyHotkey;

  hotkey_test::LogCapture log;
  auto app = hotkey_test::make_app();
  auto installed = hotkey::install(*app);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(
      log.contains("register Control+Alt+KeyC: Control+Alt+KeyC is held by another "
                   "application"));
  hotkey_test::EventRecorder recorder(*app);
  auto ptt = hotkey_test::invoke(*app, "register_ptt_hotkey", {{"shortcut", "Ctrl+Alt+K"}});
  ASSERT_TRUE(ptt) << ptt.error();
  auto copy = hotkey_test::invoke(*app, "register_copy_hotkey", {{"shortcut", "CmdOrCtrl+Alt+C"}});
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), "register hotkey: Control+Alt+KeyC is held by another application");

  XTestKeys keys;
  keys.press(XK_Control_L);
  keys.press(XK_Alt_L);
  keys.tap(XK_k);
  keys.release(XK_Alt_L);
  keys.release(XK_Control_L);
  std::vector<std::string> seen;
  EXPECT_TRUE(wait_until([&] {
    auto more = recorder.take();
    seen.insert(seen.end(), more.begin(), more.end());
    return seen.size() >= 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"combo:pressed", "combo:released"}));

  // Once the other client lets go, the chord registers.
  XUngrabKey(other, c, ControlMask | Mod1Mask, DefaultRootWindow(other));
  XSync(other, False);
  XCloseDisplay(other);
  copy = hotkey_test::invoke(*app, "register_copy_hotkey", {{"shortcut", "CmdOrCtrl+Alt+C"}});
  EXPECT_TRUE(copy) << copy.error();
  (void)hotkey_test::invoke(*app, "unregister_ptt_hotkey");
}

}  // namespace
