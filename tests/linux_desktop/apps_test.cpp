// Insertion into real applications on a private X11 desktop (run-x11-desktop) through the real
// backends: xterm, Mousepad (GTK), FeatherPad (Qt 5), Firefox ESR (a textarea, a line, a
// password field, the address bar) and Chromium (the same page, skipped when it is not
// installed), under the us,ru layout with either group active and under de. Each case types or
// pastes a text and reads back what arrived: the terminal's bytes in a file, the editor's saved
// file, the page's title (the field, its length in characters and a hash of its UTF-8 bytes) or
// the focused field through AT-SPI; a paste's previous clipboard content must come back (an
// image as an image). Another application that is missing fails its cases: scripts/setup
// installs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/accessibility.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_clipboard.h"
#include "src/paste.h"
#include "tests/hotkey/fixture.h"
#include "tests/linux_desktop/gtk_test_app.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linux_desktop_test::wait_until;
using paste::EditableStatus;

// ---- the desktop ------------------------------------------------------------------------------

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

bool installed(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Display {
 public:
  Display() : d_(XOpenDisplay(nullptr)) {}
  ~Display() { XCloseDisplay(d_); }
  ::Display* get() { return d_; }

  // Keys as a user presses them (not through the keyboard under test).
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), down ? True : False, CurrentTime);
    XSync(d_, False);
  }
  void chord(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) key(k, true);
    for (auto k = std::rbegin(keys); k != std::rend(keys); ++k) key(*k, false);
    std::this_thread::sleep_for(30ms);
  }
  void lock_group(int group) {
    XkbLockGroup(d_, XkbUseCoreKbd, static_cast<unsigned>(group));
    XSync(d_, False);
    wait_until([&] {
      XkbStateRec state{};
      XkbGetState(d_, XkbUseCoreKbd, &state);
      return state.group == group;
    });
  }

  // Whether the keyboard focus is in the active window (the window manager may announce a new
  // window active a moment before it gives it the focus).
  bool focus_in_active() {
    const Window top = active();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    for (Window w = focus; w && top;) {
      if (w == top) return true;
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return false;
      if (children) XFree(children);
      if (parent == root) return false;
      w = parent;
    }
    return false;
  }

  std::string active_class() {
    Window w = active();
    if (!w) return "";
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(d_, w, &hint)) {
      out = std::string(hint.res_name ? hint.res_name : "") + "/" +
            (hint.res_class ? hint.res_class : "");
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    return out;
  }
  std::string active_title() {
    Window w = active();
    if (!w) return "";
    Atom type;
    int format;
    unsigned long items, left;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), 0, 4096, False,
                           XInternAtom(d_, "UTF8_STRING", False), &type, &format, &items, &left,
                           &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    return out;
  }

 private:
  Window active() {
    Atom type;
    int format;
    unsigned long items, left;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_ACTIVE_WINDOW", False),
                           0, 1, False, XA_WINDOW, &type, &format, &items, &left,
                           &data) == Success &&
        data) {
      if (items == 1) w = *reinterpret_cast<Window*>(data);
      XFree(data);
    }
    return w;
  }
  ::Display* d_;
};

Display& display() {
  static Display d;
  return d;
}

// A program started for a case, ended with it.
class Program {
 public:
  Program(std::vector<std::string> args) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Program() {
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

 private:
  pid_t pid_ = -1;
};

// FNV-1a of the UTF-8 bytes, as the page computes it.
std::string fnv(const std::string& text) {
  uint32_t h = 0x811c9dc5;
  for (unsigned char b : text) {
    h ^= b;
    h *= 0x01000193;
  }
  char out[16];
  std::snprintf(out, sizeof out, "%x", h);
  return out;
}

size_t chars(const std::string& text) {
  size_t n = 0;
  for (unsigned char b : text) n += (b & 0xC0) != 0x80;
  return n;
}

// ---- the clipboard, as another client sees it -------------------------------------------------

void copy_text(const std::string& text) {
  FILE* pipe = popen("xclip -selection clipboard -i", "w");
  ASSERT_TRUE(pipe);
  fwrite(text.data(), 1, text.size(), pipe);
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_TRUE(wait_until([&] { return run("xclip -selection clipboard -o") == text; }));
}
std::string clipboard_text() { return run("xclip -selection clipboard -o 2>/dev/null"); }
std::string clipboard_targets() {
  return run("xclip -selection clipboard -t TARGETS -o 2>/dev/null");
}

// ---- texts -------------------------------------------------------------------------------------

const std::string kMixed = "Hello, мир! café Ünïcödé ß € 😀 𝄞 ok";
// Tabs inside lines: an editor indents a line after one that starts with a tab.
const std::string kLines = "first\tline\nsecond: привет\t!\nthird 👍🏽 end";
const std::string kGerman = "Grüße, ÄÖÜ ß € @ {y z} [|] ~ µ";
std::string long_text() {
  const std::string pieces[] = {"Привет, мир! ",       "Съешь ещё этих мягких булок. ",
                                "Hello, World 2024; ", "The quick brown fox (jumps). ",
                                "Ёж и ЭХО — 42%.\n",   "naïve café: déjà vu? "};
  std::string out;
  size_t n = 0;
  for (size_t i = 0; n < 2000; ++i) {
    const std::string& piece = pieces[i % std::size(pieces)];
    for (size_t j = 0; j < piece.size() && n < 2000;) {
      size_t len = 1;
      const auto b = static_cast<unsigned char>(piece[j]);
      len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      out += piece.substr(j, len);
      j += len;
      ++n;
    }
  }
  return out;
}

// ---- the fixture -------------------------------------------------------------------------------

class RealApps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (platform::x11::detect_session() != platform::x11::Session::X11) return;
    on_desktop_ = true;
    // The backends first: they turn the session's accessibility status on, which Qt reads at
    // its start.
    (void)platform::accessibility().create_system_wide();
    listener_ = hotkey_test::make_app().release();
    (void)hotkey_test::invoke(*listener_, "enable_modifier_listener");
  }
  void SetUp() override {
    if (!on_desktop_)
      GTEST_SKIP() << "no X11 desktop: run under tests/linux_desktop/run-x11-desktop";
    for (const char* tool : {"xclip", "setxkbmap"})
      ASSERT_TRUE(installed(tool)) << tool << " is missing: scripts/setup installs it";
    dir_ = fs::temp_directory_path() / ("talvo-apps-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    layout("us,ru", 0);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static void layout(const std::string& name, int group) {
    ASSERT_EQ(std::system(("setxkbmap -layout " + name).c_str()), 0);
    display().lock_group(group);
  }

  // Waits until a window of `wm_class` is active and its focused element is a text field.
  static bool focused_in(const std::string& wm_class) {
    return wait_until(
        [&] {
          return display().active_class().find(wm_class) != std::string::npos &&
                 paste::focused_editable_status() == EditableStatus::Editable;
        },
        20s);
  }

  // Types or pastes; a paste must find its target editable.
  static void insert(const std::string& text, bool typing) {
    auto outcome = paste::paste_text(text, typing, std::nullopt);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (paste::PasteOutcome{true, std::nullopt}));
  }

  // A right-Alt hold with nothing else, as the right-option-hold mode is used.
  static void right_alt_hold() {
    display().key(XK_Alt_R, true);
    std::this_thread::sleep_for(150ms);
    display().key(XK_Alt_R, false);
    std::this_thread::sleep_for(150ms);
  }

  // `adds_last_newline`: the editor ends the file it saves with a line feed.
  void editor_cases(const char* program, const char* wm_class, bool adds_last_newline,
                    const std::vector<struct EditorCase>& cases);
  // The cases on the page of kPage in a browser (`pixels`: the image the image cases put on the
  // clipboard).
  static void page_cases(const std::vector<struct PageCase>& cases, const std::string& pixels);

  static bool on_desktop_;
  static shell::App* listener_;
  fs::path dir_;
};
bool RealApps::on_desktop_ = false;
shell::App* RealApps::listener_ = nullptr;

// ---- xterm: typing, the terminal's bytes --------------------------------------------------------

TEST_F(RealApps, Xterm) {
  ASSERT_TRUE(installed("xterm")) << "xterm is missing: scripts/setup installs it";
  struct Case {
    const char* name;
    const char* layout;
    int group;
    std::string text;
  };
  const Case cases[] = {
      {"us group", "us,ru", 0, kMixed + "\t|"},
      {"ru group", "us,ru", 1, kMixed + " ~`[]{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layout(c.layout, c.group);
    const fs::path out = dir_ / "xterm.out";
    fs::remove(out);
    // Non-canonical, no echo: the bytes arrive as typed; Return reads as a line feed. Each
    // terminal has an instance name of its own, so that the last case's, still closing, is never
    // taken for this one.
    const std::string name = "talvo-xterm-" + std::to_string(&c - cases);
    Program xterm({"xterm", "-name", name, "-e", "sh", "-c",
                   "stty -icanon -echo; exec cat > " + out.string()});
    ASSERT_TRUE(wait_until(
        [&] {
          return display().active_class().starts_with(name + "/") && display().focus_in_active();
        },
        20s));
    // The redirection makes the file once stty has run and cat takes over the terminal; keys
    // typed before that meet a terminal still in line mode with echo.
    ASSERT_TRUE(wait_until([&] { return fs::exists(out); }, 20s));
    std::this_thread::sleep_for(300ms);
    insert(c.text, true);
    EXPECT_TRUE(wait_until([&] { return read_file(out) == c.text; }))
        << "arrived: " << linux_desktop_test::hex(read_file(out)) << " of "
        << linux_desktop_test::hex(c.text);
  }
}

// ---- the editors: the saved file
// ------------------------------------------------------------------

struct EditorCase {
  const char* name;
  const char* layout;
  int group;
  bool typing;
  std::string text;
  bool alt_hold_before = false;
};

// Each case in a fresh editor on an empty file: the text goes in, Ctrl+S saves it, the file must
// hold exactly the text; a paste must also give the clipboard back.
void RealApps::editor_cases(const char* program, const char* wm_class, bool adds_last_newline,
                            const std::vector<EditorCase>& cases) {
  ASSERT_TRUE(installed(program)) << program << " is missing: scripts/setup installs it";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layout(c.layout, c.group);
    const fs::path file = dir_ / (std::string(program) + ".txt");
    std::ofstream(file).close();
    Program editor({program, file.string()});
    ASSERT_TRUE(focused_in(wm_class))
        << "focused: " << paste::status_name(paste::focused_editable_status());
    const std::string before = std::string("before: ") + c.name;
    if (!c.typing) copy_text(before);
    if (c.alt_hold_before) right_alt_hold();
    insert(c.text, c.typing);
    if (!c.typing) {
      EXPECT_TRUE(wait_until([&] { return clipboard_text() == before; }))
          << "clipboard: " << clipboard_text();
    }
    std::this_thread::sleep_for(300ms);
    display().chord({XK_Control_L, XK_s});
    const std::string saved = c.text + (adds_last_newline ? "\n" : "");
    EXPECT_TRUE(wait_until([&] { return read_file(file) == saved; }, 10s))
        << "saved: " << linux_desktop_test::hex(read_file(file)) << " want "
        << linux_desktop_test::hex(saved);
  }
}

TEST_F(RealApps, Mousepad) {
  editor_cases("mousepad", "mousepad", false,
               {
                   {"paste, us group", "us,ru", 0, false, kMixed + "\n" + kLines},
                   {"typing, ru group", "us,ru", 1, true, kLines + " " + kMixed},
                   {"typing, de", "de", 0, true, kGerman},
                   {"typing 2,000 characters", "us,ru", 0, true, long_text()},
               });
}

TEST_F(RealApps, FeatherPad) {
  editor_cases("featherpad", "featherpad", true,
               {
                   {"paste, ru group", "us,ru", 1, false, kMixed + "\n" + kLines},
                   {"typing, us group", "us,ru", 0, true, kLines + " " + kMixed},
                   // A lone right Alt would open the menu, which then takes the paste.
                   {"paste after a right-Alt hold", "us,ru", 0, false, "после Alt", true},
               });
}

// ---- Firefox: a page that shows what its fields hold in its title
// --------------------------------

constexpr const char* kPage = R"(<!doctype html>
<meta charset="utf-8"><title>loading</title>
<textarea id="area"></textarea><input id="line"><input id="secret" type="password">
<script>
const fnv = (s) => {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(s)) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h.toString(16);
};
const show = (e) => { document.title = `${e.id}:${[...e.value].length}:${fnv(e.value)}`; };
for (const e of document.querySelectorAll("textarea, input")) {
  e.addEventListener("input", () => show(e));
  e.addEventListener("focus", () => { e.value = ""; show(e); });
}
addEventListener("load", () => document.getElementById("area").focus());
</script>
)";

// A fresh profile that reaches no network and asks nothing at start.
void write_profile(const fs::path& profile) {
  fs::create_directories(profile);
  std::ofstream prefs(profile / "user.js");
  for (const char* pref : {
           R"("browser.shell.checkDefaultBrowser", false)",
           R"("browser.startup.homepage_override.mstone", "ignore")",
           R"("startup.homepage_welcome_url", "")",
           R"("browser.aboutwelcome.enabled", false)",
           R"("datareporting.policy.dataSubmissionEnabled", false)",
           R"("datareporting.healthreport.uploadEnabled", false)",
           R"("toolkit.telemetry.reportingpolicy.firstRun", false)",
           R"("app.update.auto", false)",
           R"("app.normandy.enabled", false)",
           R"("extensions.update.enabled", false)",
           R"("browser.safebrowsing.malware.enabled", false)",
           R"("browser.safebrowsing.phishing.enabled", false)",
           R"("network.captive-portal-service.enabled", false)",
           R"("network.connectivity-service.enabled", false)",
           R"("browser.urlbar.suggest.searches", false)",
           R"("browser.search.suggest.enabled", false)",
           R"("network.proxy.type", 1)",
           R"("network.proxy.http", "127.0.0.1")",
           R"("network.proxy.http_port", 9)",
           R"("network.proxy.ssl", "127.0.0.1")",
           R"("network.proxy.ssl_port", 9)",
           R"("network.proxy.socks", "127.0.0.1")",
           R"("network.proxy.socks_port", 9)",
           R"("network.proxy.no_proxies_on", "")",
           R"("network.trr.mode", 5)",
           R"("network.dns.disablePrefetch", true)",
           R"("network.prefetch-next", false)",
           R"("signon.rememberSignons", false)",
           R"("ui.key.menuAccessKeyFocuses", true)",
       })
    prefs << "user_pref(" << pref << ");\n";
}

// A case of the page: the field it goes into, typed or pasted, and what to do before.
struct PageCase {
  const char* name;
  const char* field;
  bool typing;
  std::string text;
  std::function<void()> before = [] {};
};

// Whether the browser's title (the page's) tells that the field holds exactly the text.
bool title_is(const std::string& field, const std::string& text) {
  const std::string want = field + ":" + std::to_string(chars(text)) + ":" + fnv(text);
  return wait_until([&] { return display().active_title().rfind(want, 0) == 0; }, 10s);
}

// The cases in order on the page, which has the focus in its first field: each field is emptied,
// gets its text, which must arrive exactly; a paste must give the clipboard back (an image as
// an image: the cases whose name says "image").
void RealApps::page_cases(const std::vector<PageCase>& cases, const std::string& pixels) {
  std::string field = "area";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tab moves on to the next field, which clears itself when it gets the focus.
    while (field != c.field) {
      display().chord({XK_Tab});
      field = field == "area" ? "line" : "secret";
      ASSERT_TRUE(title_is(field, "")) << display().active_title();
    }
    display().chord({XK_Control_L, XK_a});
    display().chord({XK_BackSpace});
    ASSERT_TRUE(title_is(field, "")) << display().active_title();
    const bool image = std::string(c.name).find("image") != std::string::npos;
    const std::string before = std::string("before: ") + c.name;
    if (!c.typing && !image) copy_text(before);
    c.before();
    insert(c.text, c.typing);
    EXPECT_TRUE(title_is(field, c.text)) << display().active_title();
    if (c.typing) continue;
    if (image) {
      EXPECT_TRUE(wait_until([] {
        return clipboard_targets().find("image/png") != std::string::npos &&
               clipboard_targets().find("UTF8_STRING") == std::string::npos;
      })) << clipboard_targets();
      const std::string back = run("xclip -selection clipboard -t image/png -o");
      auto decoded = platform::x11::decode_png(std::vector<uint8_t>(back.begin(), back.end()));
      ASSERT_TRUE(decoded);
      EXPECT_EQ(std::string(decoded->rgba.begin(), decoded->rgba.end()), pixels);
    } else {
      EXPECT_TRUE(wait_until([&] { return clipboard_text() == before; }))
          << "clipboard: " << clipboard_text();
    }
  }
}

TEST_F(RealApps, Firefox) {
  ASSERT_TRUE(installed("firefox-esr")) << "firefox-esr is missing: scripts/setup installs it";
  const fs::path page = dir_ / "page.html";
  std::ofstream(page) << kPage;
  const fs::path profile = dir_ / "profile";
  write_profile(profile);
  Program firefox({"firefox-esr", "--no-remote", "--new-instance", "--profile", profile.string(),
                   "file://" + page.string()});
  // A first start on a fresh profile takes a while on a slow machine.
  ASSERT_TRUE(wait_until([] { return display().active_title().rfind("area:", 0) == 0; }, 60s))
      << display().active_title();
  ASSERT_TRUE(focused_in("Navigator")) << paste::status_name(paste::focused_editable_status());

  // 2 × 2 RGBA, on the clipboard from xclip (which answers text requests with the PNG too).
  std::string pixels;
  for (int i = 0; i < 16; ++i) pixels.push_back(static_cast<char>(17 * i + 3));
  const auto png =
      platform::x11::encode_png({2, 2, std::vector<uint8_t>(pixels.begin(), pixels.end())});
  ASSERT_TRUE(png);
  const fs::path png_file = dir_ / "image.png";
  std::ofstream(png_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  const std::vector<PageCase> cases = {
      {"paste with emoji", "area", false, kMixed + "\n" + kLines},
      // A typed tab would move the focus on, as in any form.
      {"typing", "area", true, kMixed + "\nsecond line: привет 👍🏽"},
      {"paste over an image", "area", false, "над картинкой",
       [&] {
         ASSERT_EQ(std::system(
                       ("xclip -selection clipboard -t image/png -i " + png_file.string()).c_str()),
                   0);
         ASSERT_TRUE(
             wait_until([] { return clipboard_targets().find("image/png") != std::string::npos; }));
       }},
      {"paste after a right-Alt hold", "area", false, "после Alt", [] { right_alt_hold(); }},
      {"typing into a line", "line", true, kMixed},
      {"paste into a password field", "secret", false, "пароль 😀 secret"},
  };
  page_cases(cases, pixels);

  // The address bar: a busy field that reads its keys late.
  SCOPED_TRACE("address bar");
  display().chord({XK_Control_L, XK_l});
  ASSERT_TRUE(wait_until([] {
    return paste::focused_editable_status() == EditableStatus::Editable &&
           display().active_title().rfind("secret", 0) == 0;
  }));
  const std::string address = "Привет, мир!";
  insert(address, true);
  EXPECT_TRUE(wait_until([&] { return paste::focused_field_value() == address; }))
      << paste::focused_field_value().value_or("<none>");
  display().chord({XK_Escape});
}

// Chromium exports its pages to AT-SPI only once an assistive tool asks (the backends do) and
// only when the desktop's accessibility was on at its start (the backends turn it on before).
TEST_F(RealApps, Chromium) {
  if (!installed("chromium")) GTEST_SKIP() << "chromium is not installed";
  const fs::path page = dir_ / "page.html";
  std::ofstream(page) << kPage;
  std::vector<std::string> args = {
      "chromium", "--user-data-dir=" + (dir_ / "chromium").string(), "--no-first-run",
      "--no-default-browser-check", "--password-store=basic", "--disable-sync",
      "--disable-background-networking", "--disable-component-update",
      // Reaches no network: every connection goes to a closed local port.
      "--proxy-server=127.0.0.1:9", "--disable-gpu", "file://" + page.string()};
  // Chromium refuses to run as root inside its sandbox.
  if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  Program chromium(args);
  ASSERT_TRUE(wait_until([] { return display().active_title().rfind("area:", 0) == 0; }, 60s))
      << display().active_title();
  ASSERT_TRUE(focused_in("Chromium")) << paste::status_name(paste::focused_editable_status());
  page_cases(
      {
          {"paste with emoji", "area", false, kMixed + "\n" + kLines},
          {"typing", "area", true, kMixed + "\nsecond line: привет 👍🏽"},
          {"paste after a right-Alt hold", "area", false, "после Alt", [] { right_alt_hold(); }},
          {"typing into a line", "line", true, kMixed},
          {"paste into a password field", "secret", false, "пароль 😀 secret"},
      },
      "");
}

}  // namespace
