#include "shell/gtk/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "shell/glib_handle.h"
#include "shell/gtk/compat.h"
#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#endif
#include "shell/gtk/tray_theme.h"
#include "shell/log.h"

// AppIndicator with its own fall-back for desktops without a StatusNotifier host (an XEmbed
// system tray). The library's fall-back renames its status icon after the icon has been
// realized, which GTK does by unrealizing and showing it again while the tray embeds it; the
// tray's map then comes unpaired and GDK prints a critical warning. This one keeps the name GTK
// gives it and also tells left from right clicks, which the StatusNotifier path cannot.
struct TalvoIndicator {
  AppIndicator parent;
};
struct TalvoIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(TalvoIndicator, talvo_indicator, APP_INDICATOR_TYPE)

namespace shell::gtk {
namespace {

// The portal's colour scheme in a Read answer or a SettingChanged value: a "u", wrapped in one
// or two "v" layers depending on the portal's version.
std::optional<unsigned> color_scheme_of(GVariant* value) {
  GVariantPtr v(g_variant_ref(value));
  while (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_VARIANT))
    v.reset(g_variant_get_variant(v.get()));
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(v.get());
}

// The XEmbed tray's foreground colour, when a tray manager runs and states it (the panels of
// Xfce, MATE and GNOME Flashback do).
std::optional<double> tray_foreground() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return {};
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  ::Window owner = XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False));
  if (!owner) return {};
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  gdk_x11_display_error_trap_push(display);
  int status = XGetWindowProperty(x, owner, XInternAtom(x, "_NET_SYSTEM_TRAY_COLORS", False), 0, 12,
                                  False, XA_CARDINAL, &type, &format, &count, &after, &raw);
  gdk_x11_display_error_trap_pop_ignored(display);
  const Handle<unsigned char, XFree> data(raw);
  if (status != Success || type != XA_CARDINAL || format != 32 || count < 3) return {};
  // Format 32 arrives as longs: red, green, blue of the foreground, 16 bits each.
  const auto* rgb = reinterpret_cast<const unsigned long*>(data.get());
  return (0.2126 * double(rgb[0]) + 0.7152 * double(rgb[1]) + 0.0722 * double(rgb[2])) / 65535.0;
#else
  return {};
#endif
}

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kTrayKey = "talvo-tray";

class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(TrayConfig config) : config_(std::move(config)) {}
  // The handles are released after this body: the pending portal call cancelled first, then
  // the bus, then the indicator.
  ~IndicatorTray() override {
    if (cancellable_) g_cancellable_cancel(cancellable_.get());
    if (bus_ && portal_signal_) g_dbus_connection_signal_unsubscribe(bus_.get(), portal_signal_);
    if (GtkSettings* settings = gtk_settings_get_default()) {
      g_signal_handlers_disconnect_by_data(settings, this);
    }
    // The library may hold the indicator a while longer; its status icon must not reach us.
    if (indicator_) g_object_set_data(G_OBJECT(indicator_.get()), kTrayKey, nullptr);
  }
  const TrayConfig& config() const override { return config_; }

  Status build(const std::string& identifier) {
    // AppIndicator takes an icon by name from a folder: write the image into a private one.
    const char* runtime = g_get_user_runtime_dir();
    std::filesystem::path dir = std::filesystem::path(runtime) / identifier / "tray";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("create icon folder: " + ec.message());
    ::chmod(dir.parent_path().c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    const Icon& icon = config_.icon;
    if (!icon.width || icon.rgba.size() != size_t(icon.width) * icon.height * 4) {
      return fail("icon has no pixels");
    }
    // A template icon is a shape: it gets one file per panel shade, the shown one follows the
    // desktop's theme.
    if (config_.icon_as_template) {
      for (PanelShade panel : {PanelShade::Dark, PanelShade::Light, PanelShade::Unknown}) {
        auto s = save_png(tint_for_panel(icon, panel),
                          dir / (tray_icon_name(config_.id, panel) + ".png"));
        if (!s) return s;
      }
    } else if (auto s = save_png(icon, dir / (config_.id + ".png")); !s) {
      return s;
    }

    indicator_.reset(APP_INDICATOR(g_object_new(
        talvo_indicator_get_type(), "id", config_.id.c_str(), "category", "ApplicationStatus",
        "icon-name", config_.id.c_str(), "icon-theme-path", dir.c_str(), nullptr)));
    if (!indicator_) return fail("app indicator not created");
    g_object_set_data(G_OBJECT(indicator_.get()), kTrayKey, this);
    app_indicator_set_title(indicator_.get(), config_.tooltip.c_str());
    if (config_.icon_as_template) {
      follow_theme();
    } else {
      app_indicator_set_icon_full(indicator_.get(), config_.id.c_str(), config_.tooltip.c_str());
    }

    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : config_.menu) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_object_set_data_full(G_OBJECT(entry), "talvo-item-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu));
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

 private:
  static Status save_png(const Icon& icon, const std::filesystem::path& file) {
    GObjectPtr<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                 int(icon.height), int(icon.width * 4), nullptr, nullptr));
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr);
    GErrorPtr owned_error(error);
    if (!saved) return fail(std::string("write icon: ") + (error ? error->message : "save failed"));
    return {};
  }

  // Shows the shade for the current theme and follows the theme's changes: GTK's settings at
  // once, the desktop portal's colour scheme when (and if) it answers.
  void follow_theme() {
    hints_.desktop = g_getenv("XDG_CURRENT_DESKTOP") ? g_getenv("XDG_CURRENT_DESKTOP") : "";
    hints_.tray_foreground = tray_foreground();
    if (GtkSettings* settings = gtk_settings_get_default()) {
      read_gtk_settings(settings);
      g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_gtk_setting), this);
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                       G_CALLBACK(on_gtk_setting), this);
    }
    show_shade();
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus_) return;
    portal_signal_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kPortal, kPortalSettings, "SettingChanged", kPortalPath, kAppearance,
        G_DBUS_SIGNAL_FLAGS_NONE, on_portal_changed, this, nullptr);
    cancellable_.reset(g_cancellable_new());
    g_dbus_connection_call(bus_.get(), kPortal, kPortalPath, kPortalSettings, "Read",
                           g_variant_new("(ss)", kAppearance, "color-scheme"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_.get(),
                           on_portal_read, this);
  }

  void read_gtk_settings(GtkSettings* settings) {
    gchar* theme = nullptr;
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-theme-name", &theme, "gtk-application-prefer-dark-theme", &dark,
                 nullptr);
    const GCharPtr owned_theme(theme);
    hints_.gtk_theme = theme ? theme : "";
    hints_.prefer_dark = dark;
  }

  void show_shade() {
    PanelShade panel = panel_shade(hints_);
    if (shown_ == panel) return;
    shown_ = panel;
    app_indicator_set_icon_full(indicator_.get(), tray_icon_name(config_.id, panel).c_str(),
                                config_.tooltip.c_str());
  }

  static void on_gtk_setting(GtkSettings* settings, GParamSpec*, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    tray->read_gtk_settings(settings);
    tray->show_shade();
  }

  static void on_portal_read(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    const GVariantPtr reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
    GErrorPtr owned_error(error);
    if (!reply) {
      // Cancelled: the tray is gone. Otherwise there is no portal and GTK's settings decide.
      bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      if (!cancelled)
        log::get("shell::gtk")->debug("no colour scheme from the portal: {}", error->message);
      return;
    }
    const GVariantPtr value(g_variant_get_child_value(reply.get(), 0));
    auto* tray = static_cast<IndicatorTray*>(self);
    tray->hints_.color_scheme = color_scheme_of(value.get());
    tray->show_shade();
  }

  static void on_portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* key = nullptr;
    GVariant* inner = nullptr;
    g_variant_get(parameters, "(&s&sv)", nullptr, &key, &inner);
    const GVariantPtr value(inner);
    auto* tray = static_cast<IndicatorTray*>(self);
    if (g_strcmp0(key, "color-scheme") == 0) {
      tray->hints_.color_scheme = color_scheme_of(value.get());
      tray->show_shade();
    }
  }

  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "talvo-item-id"));
    try {
      tray->choose(id ? id : "");
    } catch (const std::exception& e) {
      log::get("shell::gtk")->error("tray menu handler failed: {}", e.what());
    }
  }

  TrayConfig config_;
  GObjectPtr<AppIndicator> indicator_;
  ThemeHints hints_;
  std::optional<PanelShade> shown_;
  GObjectPtr<GDBusConnection> bus_;
  guint portal_signal_ = 0;
  GObjectPtr<GCancellable> cancellable_;
};

// The indicator's icon file: "<icon-theme-path>/<icon name>.png", as build() writes it.
std::string icon_file(AppIndicator* indicator) {
  const char* dir = app_indicator_get_icon_theme_path(indicator);
  const char* name = app_indicator_get_icon(indicator);
  return std::string(dir ? dir : "") + "/" + (name ? name : "") + ".png";
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored \
    "-Wdeprecated-declarations"  // GtkStatusIcon is the XEmbed tray's API

void on_new_icon(AppIndicator* indicator, gpointer icon) {
  gtk_status_icon_set_from_file(GTK_STATUS_ICON(icon), icon_file(indicator).c_str());
}

void on_new_status(AppIndicator* indicator, const gchar*, gpointer icon) {
  bool visible = app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE;
  // Only real changes: hiding and showing again while the tray embeds the icon is what the
  // library's own fall-back trips over.
  if (bool(gtk_status_icon_get_visible(GTK_STATUS_ICON(icon))) != visible) {
    gtk_status_icon_set_visible(GTK_STATUS_ICON(icon), visible);
  }
}

void popup_menu(AppIndicator* indicator) {
  if (GtkMenu* menu = app_indicator_get_menu(indicator)) gtk_menu_popup_at_pointer(menu, nullptr);
}

void on_status_activate(GtkStatusIcon*, gpointer indicator) {
  auto* tray = static_cast<IndicatorTray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
  if (!tray || tray->config().menu_on_left_click) return popup_menu(APP_INDICATOR(indicator));
  try {
    tray->icon_event({TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up});
  } catch (const std::exception& e) {
    log::get("shell::gtk")->error("tray click handler failed: {}", e.what());
  }
}

void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer indicator) {
  popup_menu(APP_INDICATOR(indicator));
}

void on_embedded(GObject* icon, GParamSpec*, gpointer) {
  if (gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon))) {
    log::get("shell::gtk")->info("tray icon shown in the system tray");
  }
}

GtkStatusIcon* make_status_icon(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new_from_file(icon_file(indicator).c_str());
  if (const char* title = app_indicator_get_title(indicator))
    gtk_status_icon_set_title(icon, title);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON, G_CALLBACK(on_new_icon), icon);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS, G_CALLBACK(on_new_status), icon);
  g_signal_connect(icon, "activate", G_CALLBACK(on_status_activate), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup_menu), indicator);
  g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_embedded), nullptr);
  on_new_status(indicator, nullptr, icon);
  return icon;
}

// The library hands back the icon make_status_icon gave it, to be released here.
void drop_status_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  const GObjectPtr<GtkStatusIcon> owned(icon);
  g_signal_handlers_disconnect_by_data(indicator, icon);
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
}

#pragma GCC diagnostic pop

}  // namespace

Result<std::shared_ptr<Tray>> make_tray(TrayConfig config, const std::string& identifier) {
  auto tray = std::make_shared<IndicatorTray>(std::move(config));
  if (auto s = tray->build(identifier); !s) return fail(s.error());
  return std::shared_ptr<Tray>(tray);
}

}  // namespace shell::gtk

static void talvo_indicator_class_init(TalvoIndicatorClass* klass) {
  klass->parent_class.fallback = shell::gtk::make_status_icon;
  klass->parent_class.unfallback = shell::gtk::drop_status_icon;
}

static void talvo_indicator_init(TalvoIndicator*) {}
