#include "config/context.h"

#include <stdexcept>

#include "icon_data.inc"

namespace config {
namespace {

std::vector<shell::WindowConfig> windows() {
  shell::WindowConfig main;
  main.label = "main";
  main.url = "/";
  main.title = "Talvo";
  main.width = 480;
  main.height = 740;
  main.min_width = 480;
  main.min_height = 740;
  main.max_width = 480;
  main.max_height = 740;
  main.resizable = false;
  main.focus = true;
  main.visible = true;
  main.decorations = true;
  main.shadow = true;

  shell::WindowConfig overlay;
  overlay.label = "overlay";
  overlay.url = "/overlay";
  overlay.title = "Talvo recording";
  overlay.width = 168;
  overlay.height = 56;
  overlay.resizable = false;
  overlay.focus = false;
  overlay.visible = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.shadow = false;
  return {main, overlay};
}

}  // namespace

shell::Context generated_context() {
  shell::Context c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;

  auto version = shell::SemVer::parse(kVersion);
  if (!version) throw std::runtime_error(version.error());
  c.package = {.name = "Talvo",
               .version = *version,
               .authors = "",
               .description = "Talvo desktop — voice-typing app with multi-provider STT",
               .crate_name = "talvo-desktop"};

  c.windows = windows();
  c.default_icon = {32, 32, std::vector<uint8_t>(std::begin(kDefaultIconRgba), std::end(kDefaultIconRgba))};

  c.macos_private_api = true;
  c.with_global_api = false;
  c.frontend_dist = "../dist";
  c.dev_url = "http://localhost:5174/";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.external_bins = {"binaries/talvo-backend", "binaries/whisper-server"};
  // The SQL plug-in opens and migrates this database during start-up.
  c.plugins["sql"]["preload"] = {"sqlite:talvo.db"};
  return c;
}

}  // namespace config
