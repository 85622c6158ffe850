#include "platform/linux/atspi_accessibility.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>

namespace platform::x11 {
namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// One answer of an application may take this long; a hung one must not hold the paste.
constexpr int kCallTimeoutMs = 1000;
// The depth-first search used when an application has no Collection interface stops here.
constexpr int kMaxVisited = 3000;
// The longest text read as a value: the core reads at most 511 bytes of a field.
constexpr int32_t kMaxValueChars = 511;

constexpr uint64_t kSystemWide = 1;
constexpr uint64_t kUnreadable = 2;  // the focus is somewhere AT-SPI cannot tell us about
constexpr size_t kRememberedElements = 64;

struct Ref {
  std::string bus_name;
  std::string path;
};

struct GVariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;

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

class AtspiAccessibility final : public Accessibility {
 public:
  explicit AtspiAccessibility(X11Workspace& workspace) : workspace_(workspace) {}
  ~AtspiAccessibility() override {
    if (bus_) g_object_unref(bus_);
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

  GDBusConnection* bus() {
    std::lock_guard lock(mutex_);
    if (bus_ && !g_dbus_connection_is_closed(bus_)) return G_DBUS_CONNECTION(g_object_ref(bus_));
    if (bus_) {
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    std::string address;
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) {
      address = env;
    } else {
      if (!session_bus_configured()) return nullptr;
      GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (!session) return nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
          G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
      g_object_unref(session);
      if (!reply) return nullptr;
      const char* text = nullptr;
      g_variant_get(reply, "(&s)", &text);
      address = text ? text : "";
      g_variant_unref(reply);
    }
    if (address.empty()) return nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) return nullptr;
    return G_DBUS_CONNECTION(g_object_ref(bus_));
  }

  VariantPtr call(GDBusConnection* bus, const Ref& ref, const char* interface, const char* method,
                  GVariant* args, const char* reply_type) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, ref.bus_name.c_str(), ref.path.c_str(), interface, method, args,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
        nullptr);
    return VariantPtr(reply);
  }

  VariantPtr property(GDBusConnection* bus, const Ref& ref, const char* interface,
                      const char* name) {
    auto reply = call(bus, ref, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", interface, name), "(v)");
    if (!reply) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    return VariantPtr(inner);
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
    VariantPtr array(g_variant_get_child_value(reply.get(), 0));
    return refs_of(array.get());
  }

  std::optional<std::vector<uint32_t>> states(GDBusConnection* bus, const Ref& ref) {
    auto reply = call(bus, ref, kAccessible, "GetState", nullptr, "(au)");
    if (!reply) return std::nullopt;
    std::vector<uint32_t> out;
    VariantPtr array(g_variant_get_child_value(reply.get(), 0));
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
    VariantPtr array(g_variant_get_child_value(reply.get(), 0));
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
    GDBusConnection* raw = bus();
    if (!raw) return AxElement{kUnreadable};
    std::unique_ptr<GDBusConnection, void (*)(gpointer)> bus(raw, g_object_unref);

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
      if (found) return remember(*found);
    }
    if (!answered) return AxElement{kUnreadable};
    return std::nullopt;
  }

  int64_t pid_of(GDBusConnection* bus, const std::string& bus_name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (!reply) return -1;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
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
      VariantPtr array(g_variant_get_child_value(reply.get(), 0));
      auto found = refs_of(array.get());
      if (!found.empty()) return found.front();
      return std::nullopt;
    }
    // No Collection: walk the tree.
    std::deque<Ref> queue{app};
    int visited = 0;
    while (!queue.empty() && visited++ < kMaxVisited) {
      Ref ref = queue.front();
      queue.pop_front();
      auto s = states(bus, ref);
      if (!s) continue;
      answered = true;
      if (has_state(*s, ATSPI_STATE_FOCUSED) && ref.path != app.path) return ref;
      for (auto& child : children(bus, ref)) queue.push_back(std::move(child));
    }
    return std::nullopt;
  }

  std::optional<AxRoles> roles_of(const Ref& ref) {
    GDBusConnection* raw = bus();
    if (!raw) return std::nullopt;
    std::unique_ptr<GDBusConnection, void (*)(gpointer)> bus(raw, g_object_unref);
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
    GDBusConnection* raw = bus();
    if (!raw) return std::nullopt;
    std::unique_ptr<GDBusConnection, void (*)(gpointer)> bus(raw, g_object_unref);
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
    elements_.push_back({id, std::move(ref)});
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
  GDBusConnection* bus_ = nullptr;
  uint64_t next_id_ = 3;
  std::deque<std::pair<uint64_t, Ref>> elements_;
};

}  // namespace

std::unique_ptr<Accessibility> make_atspi_accessibility(X11Workspace& workspace) {
  return std::make_unique<AtspiAccessibility>(workspace);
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
