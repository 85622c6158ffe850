// Typing benchmark on a private X11 desktop (run by tools/bench/typing_bench): types a
// 2,000-character text (Latin and Cyrillic, capitals, punctuation, digits, line breaks) into the
// GTK test application through the XTest keyboard, checks that it arrived exactly, and reports
// the time per character against the 4 ms pace floor, the keyboard-mapping changes it made, and
// how quickly the window manager activates another window before and after (with the CPU time
// the window manager spent meanwhile).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "src/paste.h"
#include "tests/linux_desktop/gtk_test_app.h"

// Xlib last: its macros (None, Status, Bool) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace {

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

// Milliseconds until the window manager has made `app` active after it asked for it.
double activation_ms(GtkTestApp& app, const char* widget) {
  const auto start = Clock::now();
  if (!app.focus(widget)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Keyboard-mapping changes seen while typing: MappingNotify events on a connection of our own.
class MappingCounter {
 public:
  MappingCounter() : d_(XOpenDisplay(nullptr)) {
    XkbQueryExtension(d_, nullptr, &xkb_event_, nullptr, nullptr, nullptr);
    XkbSelectEvents(d_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(d_, False);
  }
  ~MappingCounter() { XCloseDisplay(d_); }
  int drain() {
    int n = 0;
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == xkb_event_) ++n;
    }
    return n;
  }

 private:
  Display* d_;
  int xkb_event_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const size_t chars = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const long wm = std::getenv("TALVO_WM_PID") ? std::atol(std::getenv("TALVO_WM_PID")) : 0;
  GtkTestApp typed("talvo-bench-typed");
  GtkTestApp other("talvo-bench-other");
  const std::string text = text_of(chars);

  double before = 0;
  for (int i = 0; i < 3; ++i) {
    before += activation_ms(other, "entry") / 3;
    (void)activation_ms(typed, "text");
  }
  typed.set("text", "");
  if (!typed.focus("text")) return std::puts("the typed window took no focus"), 1;
  MappingCounter mappings;
  const double wm_cpu_before = wm ? cpu_seconds(wm) : 0;
  const auto start = Clock::now();
  auto outcome = paste::paste_text(text, true, std::nullopt);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool exact = wait_until([&] { return typed.text("text") == text; });
  const int changes = mappings.drain();
  double after = 0;
  for (int i = 0; i < 3; ++i) {
    after += activation_ms(other, "entry") / 3;
    (void)activation_ms(typed, "text");
  }
  const double wm_cpu = wm ? cpu_seconds(wm) - wm_cpu_before : 0;

  fmt::print("typed {} characters in {:.2f} s: {:.2f} ms per character ({:.2f}x the 4 ms floor)\n",
             chars, seconds, seconds * 1000 / chars, seconds / (chars * 0.004));
  fmt::print("arrived exactly: {}{}\n", exact ? "yes" : "no",
             outcome && outcome->pasted ? "" : " (not typed)");
  fmt::print("keyboard-map changes seen: {}\n", changes);
  fmt::print("window activation: {:.1f} ms before, {:.1f} ms after\n", before, after);
  if (wm) fmt::print("window manager CPU during typing and activations: {:.2f} s\n", wm_cpu);
  return exact ? 0 : 1;
}
