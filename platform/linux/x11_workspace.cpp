/*
 * Tells which applications own the windows of an X11 desktop and brings one of them to the front,
 * from properties on the root window and on the clients' windows. The public methods take one
 * mutex, open the shared connection through ready() on first use, and copy what a window says into
 * a ClientWindow with describe(). Display names and the terminal flag come from .desktop files,
 * which are searched once the mutex is free, since that needs only the copied record. ready() has
 * to return true before the connection is used, because the atoms and the timestamp window are
 * made there.
 */
#include "platform/linux/x11_workspace.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#undef Status

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/ascii.h"
#include "platform/known_apps.h"

namespace platform::x11 {
namespace {

namespace fs = std::filesystem;

// The order is the priority: the user's own directory first, then the system ones as listed, so a
// user's copy of an entry wins in by_file. A variable set to an empty string counts as unset.
// Directories are not checked for existence here.
std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  const char* home = std::getenv("HOME");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home) {
    dirs.emplace_back(fs::path(data_home) / "applications");
  } else if (home && *home) {
    dirs.emplace_back(fs::path(home) / ".local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  size_t start = 0;
  // Empty parts are skipped. For "/a::/b" the parts are 0 to 2, 3 to 3 (dropped) and 4 to 6; start
  // then becomes 7, past the size of 6, and the loop ends.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) dirs.emplace_back(fs::path(list.substr(start, end - start)) / "applications");
    start = end + 1;
  }
  return dirs;
}

struct ParsedEntry {
  std::string name;
  std::string wm_class;
  bool terminal = false;
};

// The keys of the [Desktop Entry] group that matter here.
std::optional<ParsedEntry> parse_entry(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  ParsedEntry entry;
  bool in_group = false;
  std::string line;
  size_t lines = 0;
  // Bounds the work on a huge file: 1999 lines are looked at, and the 2000th ends the loop.
  while (std::getline(in, line) && ++lines < 2000) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Later groups, such as those of desktop actions, have Name keys of their own, which would
      // otherwise replace the application's name.
      in_group = line.rfind("[Desktop Entry]", 0) == 0;
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    // The whole key is compared, so translated names such as "Name[de]" do not match.
    if (key == "Name") entry.name = value;
    if (key == "StartupWMClass") entry.wm_class = value;
    if (key == "Categories") entry.terminal = value.find("TerminalEmulator") != std::string::npos;
  }
  // Callers take an entry without a name as no match and go on to the next candidate.
  if (entry.name.empty()) return std::nullopt;
  return entry;
}

}  // namespace

// The first identifier that is not empty, from the most specific down. running_applications and
// activate compare this value, so a change of the order changes which windows they match.
std::optional<std::string> ClientWindow::bundle_identifier() const {
  if (!app_id.empty()) return app_id;
  if (!res_class.empty()) return res_class;
  if (!res_name.empty()) return res_name;
  return std::nullopt;
}

// Tries the surest match first: the file named after the application id, then a StartupWMClass
// equal to the window's class or instance without regard to case, then a file named after the
// lowercased class or instance. A class "Firefox" that no StartupWMClass matches thus still finds
// firefox.desktop.
std::optional<DesktopEntry> find_desktop_entry(const ClientWindow& client) {
  auto dirs = application_dirs();
  auto as_entry = [](const ParsedEntry& e) { return DesktopEntry{e.name, e.terminal}; };
  auto by_file = [&](const std::string& id) -> std::optional<DesktopEntry> {
    // The id comes from a window property that its client sets; with a slash, as in "../x", the
    // path would leave the directory.
    if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
    for (const auto& dir : dirs) {
      std::error_code ec;
      auto path = dir / (id + ".desktop");
      if (fs::is_regular_file(path, ec)) {
        if (auto e = parse_entry(path)) return as_entry(*e);
      }
    }
    return std::nullopt;
  };
  if (auto e = by_file(client.app_id)) return e;
  const std::string cls = ascii::lower(client.res_class), inst = ascii::lower(client.res_name);
  if (!cls.empty() || !inst.empty()) {
    for (const auto& dir : dirs) {
      std::error_code ec;
      // The error_code forms make a missing or unreadable directory end its own loop instead of
      // throwing; the next directory is still searched. Subdirectories are not entered.
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".desktop") continue;
        auto e = parse_entry(it->path());
        // An empty wm_class has to be skipped, since it would equal the empty instance name of a
        // client that gives only a class.
        if (!e || e->wm_class.empty()) continue;
        const std::string wm = ascii::lower(e->wm_class);
        if (wm == cls || wm == inst) return as_entry(*e);
      }
    }
  }
  if (auto e = by_file(cls)) return e;
  if (auto e = by_file(inst)) return e;
  return std::nullopt;
}

// The mutex guards the connection and the fields below. The methods here do not lock it
// themselves; their callers hold it. as_application uses none of this state and runs without it.
struct X11Workspace::Impl {
  std::mutex mutex;
  DisplayPtr display;
  std::string open_error;
  XAtom net_active = 0, net_client_list = 0, net_stacking = 0, net_pid = 0, gtk_app_id = 0,
        utf8 = 0, stamp = 0;
  XWindow stamp_window = 0;  // a hidden window of ours whose property changes give timestamps
  int has_xres = -1;         // whether the server offers client ids (X Resource 1.2); -1: not asked

  // Opens the connection on first use; false when there is no display.
  bool ready() {
    // Only success is kept: after a failed open, the next call tries again.
    if (display) return true;
    auto opened = open_display();
    if (!opened) {
      open_error = opened.error();
      return false;
    }
    display = std::move(*opened);
    net_active = intern(display.get(), "_NET_ACTIVE_WINDOW");
    net_client_list = intern(display.get(), "_NET_CLIENT_LIST");
    net_stacking = intern(display.get(), "_NET_CLIENT_LIST_STACKING");
    net_pid = intern(display.get(), "_NET_WM_PID");
    gtk_app_id = intern(display.get(), "_GTK_APPLICATION_ID");
    utf8 = intern(display.get(), "UTF8_STRING");
    stamp = intern(display.get(), "_TALVO_TIMESTAMP");
    stamp_window = XCreateSimpleWindow(display.get(), root(), -10, -10, 1, 1, 0, 0, 0);
    // server_time waits for the event selected here and would block forever without it.
    XSelectInput(display.get(), stamp_window, PropertyChangeMask);
    return true;
  }

  // The server's current time: window managers weigh an activation request by its timestamp
  // and may refuse one without.
  Time server_time() {
    // Appending zero bytes leaves the property's value as it is, yet the server still reports a
    // change, stamped with its time.
    XChangeProperty(display.get(), stamp_window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    XWindowEvent(display.get(), stamp_window, PropertyChangeMask, &event);
    return event.xproperty.time;
  }

  XWindow root() const { return DefaultRootWindow(display.get()); }

  std::optional<XWindow> active() {
    auto p = read_property(display.get(), root(), net_active);
    // An item of 0 means that no window is active.
    if (!p || p->format != 32 || p->items.empty() || p->items[0] == 0) return std::nullopt;
    return p->items[0];
  }

  std::vector<XWindow> clients(XAtom list) {
    auto p = read_property(display.get(), root(), list);
    if (!p || p->format != 32) return {};
    return {p->items.begin(), p->items.end()};
  }

  // The process of the client that made a window, as the X server knows it (the X Resource
  // extension's client ids); 0 when the server cannot tell (no extension, a remote client).
  int64_t client_pid(XWindow window) {
    if (has_xres < 0) {
      int event = 0, error = 0, major = 0, minor = 0;
      has_xres = XResQueryExtension(display.get(), &event, &error) &&
                 XResQueryVersion(display.get(), &major, &minor) &&
                 (major > 1 || (major == 1 && minor >= 2));
    }
    if (!has_xres) return 0;
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(display.get(), 1, &spec, &count, &ids) != Success) return 0;
    pid_t pid = -1;
    // The reply may hold ids of other kinds, for which the call gives -1, so the loop goes on
    // until a process id turns up.
    for (long i = 0; i < count && pid < 0; ++i) pid = XResGetClientPid(&ids[i]);
    XResClientIdsDestroy(count, ids);
    return pid > 0 ? pid : 0;
  }

  // The window may be destroyed between its listing and these reads. The reads then find nothing,
  // the fields stay empty, and the X error is only recorded, then cleared at the end.
  ClientWindow describe(XWindow window) {
    ClientWindow c;
    c.window = window;
    if (auto p = read_property(display.get(), window, net_pid);
        p && p->format == 32 && !p->items.empty()) {
      c.pid = static_cast<int64_t>(p->items[0]);
    } else {
      // Tk and some older toolkits do not say.
      c.pid = client_pid(window);
    }
    if (auto p = read_property(display.get(), window, gtk_app_id); p && p->format == 8) {
      c.app_id.assign(p->bytes.begin(), p->bytes.end());
    }
    XClassHint hint{};
    if (XGetClassHint(display.get(), window, &hint)) {
      // XGetClassHint allocates both strings and leaves it to the caller to free them.
      const Handle<char, XFree> name(hint.res_name), class_name(hint.res_class);
      if (name) c.res_name = name.get();
      if (class_name) c.res_class = class_name.get();
    }
    (void)take_error();
    return c;
  }

  static RunningApplication as_application(const ClientWindow& c) {
    RunningApplication app;
    app.pid = c.pid;
    app.bundle_identifier = c.bundle_identifier();
    auto entry = find_desktop_entry(c);
    if (entry) {
      app.localized_name = entry->name;
    } else if (!c.res_class.empty()) {
      app.localized_name = c.res_class;
    }
    return app;
  }
};

X11Workspace::X11Workspace() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
X11Workspace::~X11Workspace() = default;

std::optional<ClientWindow> X11Workspace::active_window() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->ready()) return std::nullopt;
  auto window = impl_->active();
  if (!window) return std::nullopt;
  return impl_->describe(*window);
}

bool X11Workspace::active_is_terminal() {
  auto client = active_window();
  if (!client) return false;
  // An entry that does not mark a terminal does not settle the question; the known names are still
  // tried.
  if (auto entry = find_desktop_entry(*client); entry && entry->terminal) return true;
  // Terminals whose desktop entry is missing or does not say so.
  for (const auto& name : {ascii::lower(client->app_id), ascii::lower(client->res_class),
                           ascii::lower(client->res_name)}) {
    if (!name.empty() && is_known_terminal(name)) return true;
  }
  return false;
}

std::optional<RunningApplication> X11Workspace::frontmost_application() {
  auto client = active_window();
  if (!client) return std::nullopt;
  return Impl::as_application(*client);
}

std::vector<RunningApplication> X11Workspace::running_applications(
    std::string_view bundle_identifier) {
  std::vector<ClientWindow> matching;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->ready()) return {};
    for (XWindow w : impl_->clients(impl_->net_client_list)) {
      ClientWindow c = impl_->describe(w);
      if (c.bundle_identifier() == bundle_identifier) matching.push_back(std::move(c));
    }
  }
  std::vector<RunningApplication> apps;
  for (const auto& c : matching) {
    // An application with several windows is reported once per process. Windows whose process is
    // unknown share pid 0 and so count as one.
    bool seen = std::any_of(apps.begin(), apps.end(),
                            [&](const RunningApplication& a) { return a.pid == c.pid; });
    if (!seen) apps.push_back(Impl::as_application(c));
  }
  return apps;
}

// True only once the window manager has made the target the active window. The mutex stays held
// during the wait, so other calls may be delayed by about half a second.
bool X11Workspace::activate(const RunningApplication& application, uint64_t /*options*/) {
  using namespace std::chrono_literals;
  std::lock_guard lock(impl_->mutex);
  if (!impl_->ready()) return false;
  Display* d = impl_->display.get();
  // The application's topmost window: the stacking list runs from bottom to top.
  std::optional<XWindow> target;
  for (XWindow w : impl_->clients(impl_->net_stacking)) {
    ClientWindow c = impl_->describe(w);
    // Both must match: one process may own windows of different classes, and unrelated windows may
    // share the unknown pid 0. The last match is the topmost.
    if (c.pid == application.pid && c.bundle_identifier() == application.bundle_identifier)
      target = w;
  }
  if (!target) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = *target;
  event.xclient.message_type = impl_->net_active;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // source: a pager, which window managers obey
  event.xclient.data.l[1] = static_cast<long>(impl_->server_time());
  event.xclient.data.l[2] = static_cast<long>(impl_->active().value_or(0));
  // The request goes to the root window with these masks because the window manager listens there
  // for it.
  XSendEvent(d, impl_->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(d);
  // The window manager answers by moving _NET_ACTIVE_WINDOW; give it half a second.
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < deadline) {
    // The target has a value here, so a moment without an active window does not count as success.
    if (impl_->active() == target) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace platform::x11
