#include "platform/linux/atspi_accessibility.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/glib_handle.h"

namespace platform::x11 {
namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// One answer of an application may take this long; a hung one must not hold the paste.
constexpr int kCallTimeoutMs = 1000;
// The walk used when an application has no Collection interface looks at no more elements.
constexpr int kMaxVisited = 1500;
// The longest text read as a value: the core reads at most 511 bytes of a field.
constexpr int32_t kMaxValueChars = 511;

constexpr uint64_t kSystemWide = 1;
constexpr uint64_t kUnreadable = 2;  // the focus is somewhere AT-SPI cannot tell us about
constexpr size_t kRememberedElements = 64;
// How long an application asked to export its tree gets to show a focused element.
constexpr auto kWakeWait = std::chrono::milliseconds(1000);

struct Ref {
  std::string bus_name;
  std::string path;
};

using BusPtr = GObjectPtr<GDBusConnection>;

bool has_state(const std::vector<uint32_t>& states, uint32_t state) {
  const size_t word = state / 32;
  return word < states.size() && (states[word] >> (state % 32)) & 1;
}

// Whether a session bus can be reached without starting one: GLib would otherwise try to
// autolaunch a bus through X11 on a desktop that has none.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::string(runtime) + "/bus", ec);
}

// org.a11y.Status IsEnabled on the session bus: whether assistive technology is in use. Qt and
// Chromium export their accessibility trees only while it is true; the bus launcher keeps it as
// the desktop's toolkit-accessibility setting. None when there is no launcher to ask.
std::optional<bool> a11y_status(std::optional<bool> set) {
  if (!session_bus_configured()) return std::nullopt;
  BusPtr session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!session) return std::nullopt;
  std::optional<bool> out;
  if (set) {
    GVariantPtr reply(g_dbus_connection_call_sync(
        session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(*set)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    if (reply) out = *set;
  } else {
    GVariantPtr reply(g_dbus_connection_call_sync(
        session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    if (reply) {
      GVariant* inner = nullptr;
      g_variant_get(reply.get(), "(v)", &inner);
      const GVariantPtr value(inner);
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
        out = g_variant_get_boolean(value.get());
    }
  }
  return out;
}

std::atomic<bool> g_enabled_status{false};  // we turned IsEnabled on

class AtspiAccessibility final : public Accessibility {
 public:
  explicit AtspiAccessibility(X11Workspace& workspace) : workspace_(workspace) {
    // Reading other applications' trees is assistive use: say so while we run, as on-screen
    // keyboards do, so that toolkits which wait for it export their trees.
    if (a11y_status(std::nullopt) == false && a11y_status(true) == true) g_enabled_status = true;
    // The accessibility bus starts on demand: an application that finds none when it starts
    // (Qt) stays off it.
    (void)bus();
  }

  bool is_process_trusted() override { return true; }

  std::optional<AxElement> create_system_wide() override { return AxElement{kSystemWide}; }

  std::optional<AxValue> copy_attribute_value(AxElement element,
                                              std::string_view attribute) override {
    if (element.id == kSystemWide) {
      if (attribute != kAxFocusedUIElement) return std::nullopt;
      auto focused = find_focused();
      if (!focused) return std::nullopt;
      return AxValue(*focused);
    }
    if (element.id == kUnreadable) return std::nullopt;
    auto ref = lookup(element.id);
    if (!ref) return std::nullopt;
    if (attribute == kAxRole || attribute == kAxSubrole) {
      auto roles = roles_of(*ref);
      if (!roles) return std::nullopt;
      auto& name = attribute == kAxRole ? roles->role : roles->subrole;
      if (!name) return std::nullopt;
      return AxValue(*name);
    }
    if (attribute == kAxValue) return value_of(*ref);
    return std::nullopt;
  }

 private:
  // ---- the accessibility bus ----------------------------------------------------------------

  // A reference to the accessibility bus, connected again when it has closed; none when there
  // is no bus to reach.
  BusPtr bus() {
    std::lock_guard lock(mutex_);
    if (bus_ && !g_dbus_connection_is_closed(bus_.get()))
      return BusPtr(G_DBUS_CONNECTION(g_object_ref(bus_.get())));
    bus_.reset();
    std::string address;
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) {
      address = env;
    } else {
      if (!session_bus_configured()) return nullptr;
      const BusPtr session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
      if (!session) return nullptr;
      const GVariantPtr reply(g_dbus_connection_call_sync(
          session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
          G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
      if (!reply) return nullptr;
      const char* text = nullptr;
      g_variant_get(reply.get(), "(&s)", &text);
      address = text ? text : "";
    }
    if (address.empty()) return nullptr;
    bus_.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    if (!bus_) return nullptr;
    return BusPtr(G_DBUS_CONNECTION(g_object_ref(bus_.get())));
  }

  GVariantPtr call(GDBusConnection* bus, const Ref& ref, const char* interface, const char* method,
                   GVariant* args, const char* reply_type) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, ref.bus_name.c_str(), ref.path.c_str(), interface, method, args,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
        nullptr);
    return GVariantPtr(reply);
  }

  GVariantPtr property(GDBusConnection* bus, const Ref& ref, const char* interface,
                       const char* name) {
    auto reply = call(bus, ref, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", interface, name), "(v)");
    if (!reply) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    return GVariantPtr(inner);
  }

  static std::vector<Ref> refs_of(GVariant* array) {
    std::vector<Ref> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const char* name = nullptr;
    const char* path = nullptr;
    while (g_variant_iter_next(&iter, "(&s&o)", &name, &path)) out.push_back({name, path});
    return out;
  }

  std::vector<Ref> children(GDBusConnection* bus, const Ref& ref) {
    auto reply = call(bus, ref, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (!reply) return {};
    GVariantPtr array(g_variant_get_child_value(reply.get(), 0));
    return refs_of(array.get());
  }

  std::optional<std::vector<uint32_t>> states(GDBusConnection* bus, const Ref& ref) {
    auto reply = call(bus, ref, kAccessible, "GetState", nullptr, "(au)");
    if (!reply) return std::nullopt;
    std::vector<uint32_t> out;
    GVariantPtr array(g_variant_get_child_value(reply.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, array.get());
    guint32 word = 0;
    while (g_variant_iter_next(&iter, "u", &word)) out.push_back(word);
    return out;
  }

  std::vector<std::string> interfaces(GDBusConnection* bus, const Ref& ref) {
    auto reply = call(bus, ref, kAccessible, "GetInterfaces", nullptr, "(as)");
    std::vector<std::string> out;
    if (!reply) return out;
    GVariantPtr array(g_variant_get_child_value(reply.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, array.get());
    const char* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) out.emplace_back(name);
    return out;
  }

  // ---- the focused element ------------------------------------------------------------------

  // The focused accessible of the frontmost window's application; the unreadable element when
  // the bus, the application or its tree cannot be reached; none when no window is active or
  // nothing in it has the focus.
  std::optional<AxElement> find_focused() {
    auto active = workspace_.active_window();
    if (!active) return std::nullopt;
    const BusPtr bus = this->bus();
    if (!bus) return AxElement{kUnreadable};

    std::vector<Ref> apps = children(bus.get(), {kRegistry, kRootPath});
    std::vector<Ref> candidates;
    for (const auto& app : apps) {
      if (active->pid == 0 || pid_of(bus.get(), app.bus_name) == active->pid)
        candidates.push_back(app);
    }
    if (candidates.empty()) return AxElement{kUnreadable};
    bool answered = false;
    for (const auto& app : candidates) {
      auto found = focused_in(bus.get(), app, answered);
      if (!found && answered && wake(bus.get(), app)) {
        for (auto until = std::chrono::steady_clock::now() + kWakeWait;
             !found && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          found = focused_in(bus.get(), app, answered);
        }
      }
      if (found) return remember(*found);
    }
    if (!answered) return AxElement{kUnreadable};
    return std::nullopt;
  }

  // Chromium exports its pages only once an assistive tool reads an element's attributes, as
  // screen readers do with every element they meet; until then its tree is the browser's frame
  // and nothing in it is focused. An application in which nothing has the focus is asked for its
  // root's attributes, each time; true the first time, when it is worth waiting for its tree.
  bool wake(GDBusConnection* bus, const Ref& app) {
    (void)call(bus, app, kAccessible, "GetAttributes", nullptr, "(a{ss})");
    std::lock_guard lock(mutex_);
    if (woken_.size() > kRememberedElements) woken_.clear();
    return woken_.insert(app.bus_name).second;
  }

  int64_t pid_of(GDBusConnection* bus, const std::string& bus_name) {
    const GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    if (!reply) return -1;
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return pid;
  }

  // The accessible with the FOCUSED state under an application's root: one Collection query,
  // or a bounded walk of the tree when the application has no Collection interface.
  std::optional<Ref> focused_in(GDBusConnection* bus, const Ref& app, bool& answered) {
    GVariantBuilder wanted;
    g_variant_builder_init(&wanted, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&wanted, "i", gint32(1u << ATSPI_STATE_FOCUSED));
    g_variant_builder_add(&wanted, "i", gint32(0));
    GVariant* rule = g_variant_new(
        "(aiia{ss}iaiiasib)", &wanted, gint32(ATSPI_Collection_MATCH_ALL), nullptr,
        gint32(ATSPI_Collection_MATCH_ALL), nullptr, gint32(ATSPI_Collection_MATCH_ALL), nullptr,
        gint32(ATSPI_Collection_MATCH_ALL), FALSE);
    auto reply =
        call(bus, app, "org.a11y.atspi.Collection", "GetMatches",
             g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                           guint32(ATSPI_Collection_SORT_ORDER_CANONICAL), gint32(1), TRUE),
             "(a(so))");
    if (reply) {
      answered = true;
      GVariantPtr array(g_variant_get_child_value(reply.get(), 0));
      auto found = refs_of(array.get());
      if (!found.empty()) return found.front();
      return std::nullopt;
    }
    // No Collection (Qt): walk the tree.
    return walk_to_focus(bus, app, answered);
  }

  // The FOCUSED accessible under an application's root that really has the focus. Qt also marks
  // the current page tab FOCUSED, in another branch than the text edit that has the focus, so of
  // the FOCUSED elements the walk prefers one that is FOCUSABLE, then the deepest. Only what is
  // SHOWING is entered (the focus is never in a hidden page or a closed menu), and of the windows
  // the ACTIVE ones; the element found last time is asked first, so a focus that stayed put
  // costs one call, not a walk.
  std::optional<Ref> walk_to_focus(GDBusConnection* bus, const Ref& app, bool& answered) {
    if (auto cached = last_focus(app.bus_name)) {
      if (auto s = states(bus, *cached);
          s && has_state(*s, ATSPI_STATE_FOCUSED) && has_state(*s, ATSPI_STATE_FOCUSABLE)) {
        answered = true;
        return *cached;
      }
    }
    struct Candidate {
      Ref ref;
      bool focusable;
      int depth;
    };
    std::optional<Candidate> best;
    const auto consider = [&](const Ref& ref, const std::vector<uint32_t>& s, int depth) {
      if (!has_state(s, ATSPI_STATE_FOCUSED)) return;
      const bool focusable = has_state(s, ATSPI_STATE_FOCUSABLE);
      if (!best || std::pair(focusable, depth) > std::pair(best->focusable, best->depth))
        best = Candidate{ref, focusable, depth};
    };
    std::deque<std::pair<Ref, int>> queue;
    std::vector<Ref> windows = children(bus, app);
    std::vector<std::pair<Ref, std::vector<uint32_t>>> active;
    for (const auto& w : windows) {
      auto s = states(bus, w);
      if (!s) continue;
      answered = true;
      if (has_state(*s, ATSPI_STATE_ACTIVE)) active.emplace_back(w, *s);
    }
    if (active.empty()) {
      for (const auto& w : windows) queue.emplace_back(w, 1);
    } else {
      for (const auto& [w, s] : active) {
        consider(w, s, 1);
        queue.emplace_back(w, 1);
      }
    }
    int visited = 0;
    while (!queue.empty() && visited < kMaxVisited) {
      auto [ref, depth] = std::move(queue.front());
      queue.pop_front();
      for (auto& child : children(bus, ref)) {
        if (++visited > kMaxVisited) break;
        auto s = states(bus, child);
        if (!s || !has_state(*s, ATSPI_STATE_SHOWING)) continue;
        answered = true;
        consider(child, *s, depth + 1);
        queue.emplace_back(std::move(child), depth + 1);
      }
    }
    if (!best) return std::nullopt;
    remember_focus(app.bus_name, best->ref);
    return best->ref;
  }

  std::optional<Ref> last_focus(const std::string& bus_name) {
    std::lock_guard lock(mutex_);
    auto it = last_focus_.find(bus_name);
    if (it == last_focus_.end()) return std::nullopt;
    return it->second;
  }
  void remember_focus(const std::string& bus_name, const Ref& ref) {
    std::lock_guard lock(mutex_);
    if (last_focus_.size() > kRememberedElements) last_focus_.clear();
    last_focus_[bus_name] = ref;
  }

  std::optional<AxRoles> roles_of(const Ref& ref) {
    const BusPtr bus = this->bus();
    if (!bus) return std::nullopt;
    auto role = call(bus.get(), ref, kAccessible, "GetRole", nullptr, "(u)");
    auto s = states(bus.get(), ref);
    if (!role || !s) return std::nullopt;
    guint32 number = 0;
    g_variant_get(role.get(), "(u)", &number);
    bool has_text = false;
    for (const auto& name : interfaces(bus.get(), ref))
      has_text = has_text || name == "org.a11y.atspi.Text";
    return map_atspi_role(number, has_state(*s, ATSPI_STATE_EDITABLE),
                          has_state(*s, ATSPI_STATE_MULTI_LINE), has_text);
  }

  // The element's text through the Text interface, else its number through the Value one.
  std::optional<AxValue> value_of(const Ref& ref) {
    const BusPtr bus = this->bus();
    if (!bus) return std::nullopt;
    if (auto count = property(bus.get(), ref, "org.a11y.atspi.Text", "CharacterCount")) {
      if (!g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
      const int32_t n = g_variant_get_int32(count.get());
      // Too long to be read as a field value; reading it all would only be thrown away.
      if (n < 0 || n > kMaxValueChars) return std::nullopt;
      auto text = call(bus.get(), ref, "org.a11y.atspi.Text", "GetText",
                       g_variant_new("(ii)", gint32(0), gint32(-1)), "(s)");
      if (!text) return std::nullopt;
      const char* value = nullptr;
      g_variant_get(text.get(), "(&s)", &value);
      return AxValue(std::string(value ? value : ""));
    }
    if (auto number = property(bus.get(), ref, "org.a11y.atspi.Value", "CurrentValue")) {
      if (g_variant_is_of_type(number.get(), G_VARIANT_TYPE_DOUBLE))
        return AxValue(g_variant_get_double(number.get()));
    }
    return std::nullopt;
  }

  // ---- element handles ----------------------------------------------------------------------

  AxElement remember(Ref ref) {
    std::lock_guard lock(mutex_);
    const uint64_t id = next_id_++;
    elements_.emplace_back(id, std::move(ref));
    if (elements_.size() > kRememberedElements) elements_.pop_front();
    return AxElement{id};
  }

  std::optional<Ref> lookup(uint64_t id) {
    std::lock_guard lock(mutex_);
    for (const auto& [known, ref] : elements_) {
      if (known == id) return ref;
    }
    return std::nullopt;
  }

  X11Workspace& workspace_;
  std::mutex mutex_;
  BusPtr bus_;
  uint64_t next_id_ = 3;
  std::deque<std::pair<uint64_t, Ref>> elements_;
  std::map<std::string, Ref> last_focus_;  // by application bus name
  std::set<std::string> woken_;            // applications asked to export their trees
};

}  // namespace

std::unique_ptr<Accessibility> make_atspi_accessibility(X11Workspace& workspace) {
  return std::make_unique<AtspiAccessibility>(workspace);
}

void restore_accessibility_status() {
  if (g_enabled_status.exchange(false)) (void)a11y_status(false);
}

AxRoles map_atspi_role(uint32_t atspi_role, bool editable, bool multi_line, bool has_text) {
  // Text-entry roles are text fields only while they can be edited.
  const auto field = [&](const char* when_not_editable) -> AxRoles {
    if (!editable) return {when_not_editable, std::nullopt};
    return {multi_line ? "AXTextArea" : "AXTextField", std::nullopt};
  };
  switch (atspi_role) {
    case ATSPI_ROLE_PASSWORD_TEXT:
      return {"AXTextField", "AXSecureTextField"};
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_EDITBAR:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
      return field("AXStaticText");
    case ATSPI_ROLE_TERMINAL:
      return {"AXTextArea", std::nullopt};
    case ATSPI_ROLE_COMBO_BOX:
    case ATSPI_ROLE_AUTOCOMPLETE:
      return {editable ? "AXComboBox" : "AXPopUpButton", std::nullopt};
    case ATSPI_ROLE_SPIN_BUTTON:
      return field("AXIncrementor");
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return {"AXButton", std::nullopt};
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return {"AXMenuButton", std::nullopt};
    case ATSPI_ROLE_CHECK_BOX:
      return {"AXCheckBox", std::nullopt};
    case ATSPI_ROLE_RADIO_BUTTON:
      return {"AXRadioButton", std::nullopt};
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
      return {"AXMenu", std::nullopt};
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return {"AXMenuItem", std::nullopt};
    case ATSPI_ROLE_TOOL_BAR:
      return {"AXToolbar", std::nullopt};
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return {"AXImage", std::nullopt};
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
      return {"AXStaticText", std::nullopt};
    case ATSPI_ROLE_SLIDER:
      return {"AXSlider", std::nullopt};
    case ATSPI_ROLE_DOCUMENT_WEB:
      // A web page: its editable areas report the page's own role.
      if (editable && has_text) return field("AXWebArea");
      return {"AXWebArea", std::nullopt};
    default:
      // Anything else that can be edited as text (a content-editable section of a page).
      if (editable && has_text) return field("AXGroup");
      return {"AXGroup", std::nullopt};
  }
}

}  // namespace platform::x11
