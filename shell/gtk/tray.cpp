#include "shell/gtk/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <filesystem>

#include "shell/glib_handle.h"
#include "shell/gtk/compat.h"
#include "shell/log.h"

namespace shell::gtk {
namespace {

class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(TrayConfig config) : config_(std::move(config)) {}
  ~IndicatorTray() override {
    if (indicator_) g_object_unref(indicator_);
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
    GObjectPtr<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                 int(icon.height), int(icon.width * 4), nullptr, nullptr));
    GError* error = nullptr;
    std::string file = (dir / (config_.id + ".png")).string();
    const bool saved = gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr);
    GErrorPtr owned_error(error);
    if (!saved) return fail(std::string("write icon: ") + (error ? error->message : "save failed"));

    indicator_ =
        app_indicator_new_with_path(config_.id.c_str(), config_.id.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!indicator_) return fail("app indicator not created");
    app_indicator_set_title(indicator_, config_.tooltip.c_str());
    app_indicator_set_icon_full(indicator_, config_.id.c_str(), config_.tooltip.c_str());

    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : config_.menu) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      g_object_set_data_full(G_OBJECT(entry), "talvo-item-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

 private:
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
  AppIndicator* indicator_ = nullptr;
};

}  // namespace

Result<std::shared_ptr<Tray>> make_tray(TrayConfig config, const std::string& identifier) {
  auto tray = std::make_shared<IndicatorTray>(std::move(config));
  if (auto s = tray->build(identifier); !s) return fail(s.error());
  return std::shared_ptr<Tray>(tray);
}

}  // namespace shell::gtk
