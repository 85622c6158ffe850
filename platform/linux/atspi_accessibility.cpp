#include "platform/linux/atspi_accessibility.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/glib_handle.h"
#include "platform/linux/accessibility_switch.h"

namespace platform::x11 {
namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// One answer of an application may take this long; a hung one must not hold the paste.
constexpr int kCallTimeoutMs = 1000;
// The walk used when an application has no Collection interface looks at no more elements (nor
// at more items of GTK 4's cache).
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

// Calls sent together and answered in any order: the calling thread waits once for all of them.
// Their answers come through a main context of the batch's own, so any thread may use one.
class Batch {
 public:
  Batch() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
  ~Batch() {
    wait();
    g_main_context_pop_thread_default(context_.get());
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Sends one call; its index names its answer.
  size_t call(GDBusConnection* bus, const Ref& ref, const char* interface, const char* method,
              GVariant* args, const char* reply_type) {
    slots_.push_back({this, nullptr});
    ++pending_;
    g_dbus_connection_call(bus, ref.bus_name.c_str(), ref.path.c_str(), interface, method, args,
                           G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kCallTimeoutMs, nullptr, &Batch::answered, &slots_.back());
    return slots_.size() - 1;
  }

  // Until every call has its answer (or failed: each has its timeout).
  void wait() {
    while (pending_ > 0) g_main_context_iteration(context_.get(), TRUE);
  }

  // The answer of a call once waited for; null when it failed.
  GVariant* reply(size_t index) const { return slots_[index].reply.get(); }

 private:
  struct Slot {
    Batch* batch;
    GVariantPtr reply;
  };
  static void answered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* slot = static_cast<Slot*>(data);
    slot->reply.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
    --slot->batch->pending_;
  }

  Handle<GMainContext, g_main_context_unref> context_;
  std::deque<Slot> slots_;  // a deque: the slots stay put while calls are added
  size_t pending_ = 0;
};

class AtspiAccessibility final : public Accessibility {
 public:
  explicit AtspiAccessibility(X11Workspace& workspace) : workspace_(workspace) {
    // Reading other applications' trees is assistive use: say so while we run, as on-screen
    // keyboards do, so that toolkits which wait for it export their trees.
    claim_accessibility_switch();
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

  static std::vector<uint32_t> states_of_array(GVariant* array) {
    std::vector<uint32_t> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    guint32 word = 0;
    while (g_variant_iter_next(&iter, "u", &word)) out.push_back(word);
    return out;
  }
  static std::vector<uint32_t> states_of(GVariant* reply) {
    const GVariantPtr array(g_variant_get_child_value(reply, 0));
    return states_of_array(array.get());
  }

  std::optional<std::vector<uint32_t>> states(GDBusConnection* bus, const Ref& ref) {
    auto reply = call(bus, ref, kAccessible, "GetState", nullptr, "(au)");
    if (!reply) return std::nullopt;
    return states_of(reply.get());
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

  // What a search of one application's tree found out besides the focus: whether the
  // application answered at all, and whether it showed elements below its windows.
  struct Search {
    bool answered = false;
    bool exports_tree = false;
  };

  // The focused accessible of the frontmost window's application; the unreadable element when
  // the bus, the application or its tree cannot be reached, or when the window's process is not
  // known (the focus of whichever application answers first would be another's); none when no
  // window is active or nothing in it has the focus.
  std::optional<AxElement> find_focused() {
    auto active = workspace_.active_window();
    if (!active) return std::nullopt;
    if (active->pid <= 0) return AxElement{kUnreadable};
    const BusPtr bus = this->bus();
    if (!bus) return AxElement{kUnreadable};

    std::vector<Ref> apps = children(bus.get(), {kRegistry, kRootPath});
    std::vector<Ref> candidates;
    for (const auto& app : apps) {
      if (pid_of(bus.get(), app.bus_name) == active->pid) candidates.push_back(app);
    }
    if (candidates.empty()) return AxElement{kUnreadable};
    bool answered = false;
    for (const auto& app : candidates) {
      Search search;
      auto found = focused_in(bus.get(), app, search);
      // An application that shows a tree without a focus in it has nothing more to export.
      if (!found && search.answered && !search.exports_tree && wake(bus.get(), app)) {
        for (auto until = std::chrono::steady_clock::now() + kWakeWait;
             !found && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          found = focused_in(bus.get(), app, search);
        }
      }
      answered = answered || search.answered;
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

  // The accessible with the FOCUSED state under an application's root: one Collection query;
  // without a Collection interface the element found last time, while it keeps the focus (a
  // focus that stayed put costs one call), else GTK 4's cache or a bounded walk of the tree.
  std::optional<Ref> focused_in(GDBusConnection* bus, const Ref& app, Search& search) {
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
      search.answered = true;
      GVariantPtr array(g_variant_get_child_value(reply.get(), 0));
      auto found = refs_of(array.get());
      if (!found.empty()) return found.front();
      return std::nullopt;
    }
    if (auto cached = last_focus(app.bus_name)) {
      if (auto s = states(bus, *cached);
          s && has_state(*s, ATSPI_STATE_FOCUSED) && has_state(*s, ATSPI_STATE_FOCUSABLE)) {
        search.answered = true;
        return *cached;
      }
    }
    const bool gtk4 = is_gtk4(bus, app);
    if (gtk4) {
      bool read = false;
      auto found = focused_in_cache(bus, app, search, read);
      if (found) remember_focus(app.bus_name, *found);
      if (read) return found;
    }
    // No Collection (Qt), or GTK 4's cache cannot be read: walk the tree.
    return walk_to_focus(bus, app, gtk4, search);
  }

  // GTK 4 offers no Collection, but its cache lists every element it has made accessible so far
  // (the focused one among them: it is made accessible when it takes the focus), with their
  // states, in one answer. Of the FOCUSED ones the same is preferred as by the walk, in the
  // ACTIVE window. `read`: whether the cache answered.
  std::optional<Ref> focused_in_cache(GDBusConnection* bus, const Ref& app, Search& search,
                                      bool& read) {
    auto reply = call(bus, {app.bus_name, "/org/a11y/atspi/cache"}, "org.a11y.atspi.Cache",
                      "GetItems", nullptr, "(a((so)(so)(so)iiassusau))");
    if (!reply) return std::nullopt;
    read = true;
    search.answered = true;
    struct Item {
      std::string parent;
      std::vector<uint32_t> states;
    };
    std::map<std::string, Item> items;  // by path; all of the application's own bus name
    const GVariantPtr array(g_variant_get_child_value(reply.get(), 0));
    const size_t n = g_variant_n_children(array.get());
    for (size_t i = 0; i < n && i < size_t(kMaxVisited); ++i) {
      const GVariantPtr item(g_variant_get_child_value(array.get(), i));
      const char *name = nullptr, *path = nullptr, *parent_name = nullptr, *parent = nullptr;
      g_variant_get_child(item.get(), 0, "(&s&o)", &name, &path);
      g_variant_get_child(item.get(), 2, "(&s&o)", &parent_name, &parent);
      const GVariantPtr states(g_variant_get_child_value(item.get(), 9));
      if (app.bus_name != name) continue;
      items[path] = {parent, states_of_array(states.get())};
    }
    search.exports_tree = !items.empty();
    // The window an item lies in (the ancestor whose parent is the application) and its depth.
    const auto window_of = [&](std::string path) -> std::pair<const Item*, int> {
      for (int depth = 1; depth < 256; ++depth) {
        auto it = items.find(path);
        if (it == items.end()) return {nullptr, 0};
        if (it->second.parent == kRootPath) return {&it->second, depth};
        path = it->second.parent;
      }
      return {nullptr, 0};
    };
    bool any_active = false;
    for (const auto& [path, item] : items)
      any_active =
          any_active || (item.parent == kRootPath && has_state(item.states, ATSPI_STATE_ACTIVE));
    std::optional<std::pair<std::pair<bool, int>, std::string>> best;
    for (const auto& [path, item] : items) {
      if (!has_state(item.states, ATSPI_STATE_FOCUSED)) continue;
      auto [window, depth] = window_of(path);
      if (!window) continue;
      if (any_active && !has_state(window->states, ATSPI_STATE_ACTIVE)) continue;
      const std::pair key(has_state(item.states, ATSPI_STATE_FOCUSABLE), depth);
      if (!best || key > best->first) best.emplace(key, path);
    }
    if (!best) return std::nullopt;
    return Ref{app.bus_name, best->second};
  }

  // The FOCUSED accessible under an application's root that really has the focus. Qt also marks
  // the current page tab FOCUSED, in another branch than the text edit that has the focus, so of
  // the FOCUSED elements the walk prefers one that is FOCUSABLE, then the deepest. Only what is
  // SHOWING is entered (the focus is never in a hidden page or a closed menu), and of the windows
  // the ACTIVE ones. GTK 4 sets SHOWING on its windows only: there what is VISIBLE is entered.
  // The walk goes a level at a time, each level's questions sent together, so that it costs a
  // round trip per level rather than two per element.
  std::optional<Ref> walk_to_focus(GDBusConnection* bus, const Ref& app, bool gtk4,
                                   Search& search) {
    const uint32_t entered = gtk4 ? ATSPI_STATE_VISIBLE : ATSPI_STATE_SHOWING;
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
    // Each element of a level with its state and its children, asked together.
    struct Node {
      Ref ref;
      std::optional<std::vector<uint32_t>> states;
      std::vector<Ref> children;
    };
    const auto ask = [&](std::vector<Ref> refs) {
      std::vector<Node> nodes;
      nodes.reserve(refs.size());
      Batch batch;
      std::vector<std::pair<size_t, size_t>> calls;
      for (auto& ref : refs) {
        calls.emplace_back(batch.call(bus, ref, kAccessible, "GetState", nullptr, "(au)"),
                           batch.call(bus, ref, kAccessible, "GetChildren", nullptr, "(a(so))"));
        nodes.push_back({std::move(ref), std::nullopt, {}});
      }
      batch.wait();
      for (size_t i = 0; i < nodes.size(); ++i) {
        if (GVariant* s = batch.reply(calls[i].first)) nodes[i].states = states_of(s);
        if (GVariant* c = batch.reply(calls[i].second)) {
          const GVariantPtr array(g_variant_get_child_value(c, 0));
          nodes[i].children = refs_of(array.get());
        }
      }
      return nodes;
    };

    std::vector<Node> windows = ask(children(bus, app));
    std::vector<Ref> level;
    bool any_active = false;
    for (const auto& w : windows) {
      if (!w.states) continue;
      search.answered = true;
      any_active = any_active || has_state(*w.states, ATSPI_STATE_ACTIVE);
    }
    for (auto& w : windows) {
      if (any_active && !(w.states && has_state(*w.states, ATSPI_STATE_ACTIVE))) continue;
      if (any_active) consider(w.ref, *w.states, 1);
      search.exports_tree = search.exports_tree || !w.children.empty();
      for (auto& child : w.children) level.push_back(std::move(child));
    }
    int visited = 0;
    for (int depth = 2; !level.empty() && visited < kMaxVisited; ++depth) {
      if (level.size() > size_t(kMaxVisited - visited)) level.resize(kMaxVisited - visited);
      visited += int(level.size());
      std::vector<Ref> next;
      for (auto& node : ask(std::move(level))) {
        if (!node.states || !has_state(*node.states, entered)) continue;
        search.answered = true;
        consider(node.ref, *node.states, depth);
        for (auto& child : node.children) next.push_back(std::move(child));
      }
      level = std::move(next);
    }
    if (!best) return std::nullopt;
    remember_focus(app.bus_name, best->ref);
    return best->ref;
  }

  // Whether the application's toolkit is GTK 4, asked once.
  bool is_gtk4(GDBusConnection* bus, const Ref& app) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = toolkits_.find(app.bus_name); it != toolkits_.end()) return it->second;
    }
    const Ref root{app.bus_name, kRootPath};
    const auto text = [&](const char* name) {
      auto v = property(bus, root, "org.a11y.atspi.Application", name);
      return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)
                 ? std::string(g_variant_get_string(v.get(), nullptr))
                 : std::string();
    };
    const bool gtk4 = text("ToolkitName") == "GTK" && text("Version").starts_with("4.");
    std::lock_guard lock(mutex_);
    if (toolkits_.size() > kRememberedElements) toolkits_.clear();
    toolkits_[app.bus_name] = gtk4;
    return gtk4;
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
  std::map<std::string, bool> toolkits_;   // by bus name: whether it is GTK 4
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
