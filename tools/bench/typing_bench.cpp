// Typing benchmark on a private X11 desktop (run by tools/bench/typing_bench): types a
// 2,000-character text (Latin and Cyrillic, capitals, punctuation, digits, accented letters, line
// breaks) into the GTK test application, with the first layout group active and then with the
// second locked, through the XTest keyboard and through xdotool (the peer, when installed). For
// each it reports what the user feels: the time against the 4 ms pace floor, whether the text
// arrived exactly, the keyboard-map changes it made, and how long the window manager takes to
// activate another window right after typing returns, beside the same activation before typing
// (with the CPU time the window manager spent meanwhile).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "src/paste.h"
#include "tests/linux_desktop/gtk_test_app.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using linux_desktop_test::GtkTestApp;
using linux_desktop_test::wait_until;

std::string text_of(size_t chars) {
  const char* pieces[] = {"Привет, мир! ",       "Съешь же ещё этих мягких французских булок. ",
                          "Hello, World 2024; ", "The quick brown fox (jumps) over the lazy dog. ",
                          "Ёж и ЭХО — 42%.\n",   "naïve café: déjà vu? "};
  std::string out;
  size_t n = 0;
  for (size_t i = 0; n < chars; ++i) {
    const std::string piece = pieces[i % std::size(pieces)];
    for (size_t j = 0; j < piece.size() && n < chars;) {
      size_t len = 1;
      const auto b = static_cast<unsigned char>(piece[j]);
      if (b >= 0xF0)
        len = 4;
      else if (b >= 0xE0)
        len = 3;
      else if (b >= 0xC0)
        len = 2;
      out += piece.substr(j, len);
      j += len;
      ++n;
    }
  }
  return out;
}

// CPU time (user + system, in seconds) of a process.
double cpu_seconds(long pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Milliseconds until the window manager has made `app` active after it asked for it (the
// request repeated, as GtkTestApp::focus does, for up to a minute); -1 when it never did.
double activation_ms(GtkTestApp& app, const char* widget) {
  const auto start = Clock::now();
  while (Clock::now() - start < 60s) {
    if (app.request(std::string("focus ") + widget) != "ok") return -1;
    if (wait_until(
            [&] { return app.request("active") == "yes" && app.request("focused") == widget; },
            500ms))
      return ms_since(start);
  }
  return -1;
}

// Waits until the window manager has caught up (it used under 10 ms of CPU time in 300 ms),
// for at most a minute.
void settle(long wm) {
  if (!wm) return std::this_thread::sleep_for(1s);
  const auto start = Clock::now();
  double last = cpu_seconds(wm);
  while (Clock::now() - start < 60s) {
    std::this_thread::sleep_for(300ms);
    const double now = cpu_seconds(wm);
    if (now - last < 0.010) return;
    last = now;
  }
}

// Keyboard-map changes as the clients see them: the core mapping notices on a connection of our
// own. That connection asks for the XKB map notices too, which each change brings once per
// keyboard device; without them the server sends an XKB client no core notices either.
class MapChanges {
 public:
  MapChanges() : d_(XOpenDisplay(nullptr)) {
    XkbQueryExtension(d_, nullptr, nullptr, nullptr, nullptr, nullptr);
    XkbSelectEvents(d_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(d_, False);
  }
  ~MapChanges() { XCloseDisplay(d_); }
  MapChanges(const MapChanges&) = delete;
  MapChanges& operator=(const MapChanges&) = delete;
  int count() {
    int n = 0;
    XSync(d_, False);
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == MappingNotify && e.xmapping.request == MappingKeyboard) ++n;
    }
    return n;
  }

 private:
  Display* d_;
};

bool lock_group(int group) {
  Display* d = XOpenDisplay(nullptr);
  XkbLockGroup(d, XkbUseCoreKbd, static_cast<unsigned>(group));
  const bool locked = wait_until([&] {
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    return state.locked_group == group;
  });
  XCloseDisplay(d);
  return locked;
}

struct Figures {
  double seconds = 0;
  bool exact = false;
  int changes = 0;
  double before_ms = 0, after_ms = 0;
  double wm_cpu = 0;
};

// One typing run: the activation of the other window before (the mean of three), the text
// typed into the focused text view by `type`, the other window activated as soon as `type`
// returns, then the text checked and the map changes counted (with the clearing of spare keys
// that follows a run).
Figures measure(GtkTestApp& typed, GtkTestApp& other, MapChanges& changes, long wm,
                const std::string& text, const std::function<bool()>& type) {
  Figures f;
  for (int i = 0; i < 3; ++i) {
    f.before_ms += activation_ms(other, "entry") / 3;
    (void)activation_ms(typed, "text");
  }
  typed.set("text", "");
  if (!typed.focus("text")) return f;
  settle(wm);
  (void)changes.count();
  const double wm_cpu_before = wm ? cpu_seconds(wm) : 0;
  const auto start = Clock::now();
  const bool typed_all = type();
  f.seconds = ms_since(start) / 1000;
  f.after_ms = activation_ms(other, "entry");
  f.exact = typed_all && wait_until([&] { return typed.text("text") == text; }, 20s);
  if (wm) f.wm_cpu = cpu_seconds(wm) - wm_cpu_before;
  const auto settled =
      start +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(f.seconds)) +
      1500ms;
  std::this_thread::sleep_until(settled);
  f.changes = changes.count();
  settle(wm);
  return f;
}

void report(const char* who, size_t chars, const Figures& f, bool wm) {
  fmt::print(
      "  {:<8} {:.2f} s ({:.2f}x the 4 ms floor), exact: {}, keyboard-map changes: {}, "
      "activating another window: {:.0f} ms right after typing, {:.0f} ms before",
      who, f.seconds, f.seconds / (static_cast<double>(chars) * 0.004), f.exact ? "yes" : "no",
      f.changes, f.after_ms, f.before_ms);
  if (wm) fmt::print(" (window manager CPU {:.2f} s)", f.wm_cpu);
  fmt::print("\n");
}

bool have_xdotool() { return std::system("command -v xdotool >/dev/null 2>&1") == 0; }

}  // namespace

int main(int argc, char** argv) {
  const size_t chars = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const long wm = std::getenv("TALVO_WM_PID") ? std::atol(std::getenv("TALVO_WM_PID")) : 0;
  GtkTestApp typed("talvo-bench-typed");
  GtkTestApp other("talvo-bench-other");
  MapChanges changes;
  const std::string text = text_of(chars);
  char file[] = "/tmp/talvo-typing-bench-XXXXXX";
  const int fd = mkstemp(file);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return std::puts("cannot write the peer's text file"), 1;
  close(fd);
  const bool peer = have_xdotool();

  bool all_exact = true;
  fmt::print("{} characters, the same text for each typist\n", chars);
  for (int group : {0, 1}) {
    if (!lock_group(group)) return std::puts("cannot lock the keyboard group"), 1;
    fmt::print("{}:\n", group == 0 ? "first group active" : "second group locked");
    const Figures ours = measure(typed, other, changes, wm, text, [&] {
      auto outcome = paste::paste_text(text, true, std::nullopt);
      return outcome && outcome->pasted;
    });
    report("talvo", chars, ours, wm != 0);
    all_exact = all_exact && ours.exact;
    if (peer) {
      const std::string command = fmt::format("xdotool type --delay 4 --file {}", file);
      const Figures theirs = measure(typed, other, changes, wm, text,
                                     [&] { return std::system(command.c_str()) == 0; });
      report("xdotool", chars, theirs, wm != 0);
    }
  }
  if (!peer) fmt::print("xdotool is not installed: no peer\n");
  (void)lock_group(0);
  unlink(file);
  return all_exact ? 0 : 1;
}
