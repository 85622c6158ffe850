#include "platform/linux/accessibility_switch.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/glib_handle.h"

namespace platform::x11 {
namespace {

namespace fs = std::filesystem;
using BusPtr = GObjectPtr<GDBusConnection>;

constexpr int kCallTimeoutMs = 1000;

std::mutex g_mutex;
bool g_owned = false;  // the switch is on by our doing: our exit turns it off

BusPtr session_bus() {
  if (!session_bus_configured()) return nullptr;
  return BusPtr(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

// One boolean of org.a11y.Status; none when there is no bus launcher to ask.
std::optional<bool> get_status(GDBusConnection* session, const char* name) {
  const GVariantPtr reply(g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.Status", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, nullptr));
  if (!reply) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  const GVariantPtr value(inner);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value.get());
}

bool set_enabled(GDBusConnection* session, bool on) {
  const GVariantPtr reply(g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
  return reply != nullptr;
}

// Whether another program listens for accessibility events on the accessibility bus, as screen
// readers, magnifiers and on-screen keyboards do (the registry knows who asked for which).
bool another_listener(GDBusConnection* session) {
  std::string address;
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) {
    address = env;
  } else {
    const GVariantPtr reply(g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    if (!reply) return false;
    const char* text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    address = text ? text : "";
  }
  if (address.empty()) return false;
  const BusPtr bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
  if (!bus) return false;
  const GVariantPtr events(g_dbus_connection_call_sync(
      bus.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
      "GetRegisteredEvents", nullptr, G_VARIANT_TYPE("(a(ss))"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kCallTimeoutMs, nullptr, nullptr));
  if (!events) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(events.get(), "(a(ss))", &iter);
  const char* name = nullptr;
  const char* event = nullptr;
  bool found = false;
  while (!found && g_variant_iter_next(iter, "(&s&s)", &name, &event)) {
    const GVariantPtr pid(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    guint32 value = 0;
    if (pid) g_variant_get(pid.get(), "(u)", &value);
    // Our own process's listeners (none today) would not count.
    found = !pid || value != guint32(getpid());
  }
  g_variant_iter_free(iter);
  return found;
}

bool assistive_tool_in_use(GDBusConnection* session) {
  return get_status(session, "ScreenReaderEnabled") == true || another_listener(session);
}

// ---- the record ---------------------------------------------------------------------------------

// A process as it can be told from a later one with the same number: the boot, the number and
// its start time (in clock ticks since the boot).
struct Owner {
  std::string boot;
  long pid = 0;
  unsigned long long start = 0;
  bool operator==(const Owner&) const = default;
};

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line.substr(0, 1024);
}

// The start time of a running process; none for one that has ended (a zombie included).
std::optional<unsigned long long> start_time(long pid) {
  // The second field may hold spaces and parentheses: the fields that follow come after the
  // last ')'. The state is the 3rd field, the start time the 22nd.
  std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  if (!(rest >> state) || state == "Z" || state == "X") return std::nullopt;
  std::string field;
  for (int i = 0; i < 18 && rest >> field; ++i) {
  }
  unsigned long long start = 0;
  if (!(rest >> start)) return std::nullopt;
  return start;
}

std::optional<Owner> current(long pid) {
  auto start = start_time(pid);
  if (!start) return std::nullopt;
  return Owner{first_line("/proc/sys/kernel/random/boot_id"), pid, *start};
}

std::optional<Owner> read_record(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Owner owner;
  std::string key;
  for (int i = 0; i < 8 && in >> key; ++i) {
    if (key == "boot") in >> owner.boot;
    if (key == "pid") in >> owner.pid;
    if (key == "start") in >> owner.start;
  }
  if (owner.pid <= 0 || owner.boot.size() > 64) return std::nullopt;
  return owner;
}

// Written whole or not at all: a file of its own, then renamed over the record.
bool write_record(const fs::path& path, const Owner& owner) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return false;
  ::chmod(path.parent_path().c_str(), 0700);
  const fs::path part = path.string() + ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    out << "boot " << owner.boot << "\npid " << owner.pid << "\nstart " << owner.start << "\n";
    out.flush();
    if (!out) return false;
  }
  fs::rename(part, path, ec);
  return !ec;
}

}  // namespace

bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && fs::exists(std::string(runtime) + "/bus", ec);
}

std::optional<fs::path> accessibility_record_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (state && state[0] == '/') return fs::path(state) / "talvo" / "accessibility-switch";
  if (home && home[0] == '/') return fs::path(home) / ".local/state/talvo" / "accessibility-switch";
  return std::nullopt;
}

void claim_accessibility_switch() {
  std::lock_guard lock(g_mutex);
  if (g_owned) return;
  const BusPtr session = session_bus();
  if (!session) return;
  const auto enabled = get_status(session.get(), "IsEnabled");
  if (!enabled) return;
  const auto path = accessibility_record_path();
  const auto self = current(getpid());
  std::error_code ec;
  if (path && self) {
    if (auto earlier = read_record(*path)) {
      if (earlier == self) {
        g_owned = true;
        return;
      }
      if (current(earlier->pid) == earlier) return;  // another instance runs and owns it
      // Left by a run that was killed or crashed.
      if (*enabled && !assistive_tool_in_use(session.get()) && write_record(*path, *self)) {
        g_owned = true;
        return;
      }
      fs::remove(*path, ec);
    }
  }
  if (*enabled) return;
  // Recorded first: a crash right after turning the switch leaves the record behind.
  const bool recorded = path && self && write_record(*path, *self);
  if (set_enabled(session.get(), true)) {
    g_owned = true;
  } else if (recorded) {
    fs::remove(*path, ec);
  }
}

void restore_accessibility_status() {
  std::lock_guard lock(g_mutex);
  if (!g_owned) return;
  g_owned = false;
  // Settled: the switch is off, or no longer ours to turn. Otherwise (no bus to reach at the end
  // of a session) the record stays for the next start.
  bool settled = false;
  if (const BusPtr session = session_bus()) {
    const auto enabled = get_status(session.get(), "IsEnabled");
    settled = enabled == false || (enabled == true && (assistive_tool_in_use(session.get()) ||
                                                       set_enabled(session.get(), false)));
  }
  const auto path = accessibility_record_path();
  const auto self = current(getpid());
  std::error_code ec;
  if (settled && path && self && read_record(*path) == self) fs::remove(*path, ec);
}

}  // namespace platform::x11
