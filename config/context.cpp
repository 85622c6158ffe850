#include "config/context.h"

#include <stdexcept>

#include "acl_json.inc"
#include "asset_table.inc"
#include "config/deployment.h"
#include "icon_data.inc"
#include "shell/acl.h"
#include "shell/assets.h"
#include "shell/bridge.h"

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
  // The page draws its own sheet with rounded corners; behind those corners the window shows
  // the desktop, not a white square.
  main.transparent = true;
  main.shadow = true;
  // Static screens with short transitions: painted on the CPU they look the same, and the web
  // process keeps no GL context or layer textures (most of its memory at rest otherwise).
  main.hardware_acceleration = false;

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
  // Painted on the CPU as well: nothing on it moves for long (the shell draws the idle mark's
  // breath, shell/gtk/breath.h), and without a GL context and layer textures its web process
  // takes about 55 MiB less; the wave while recording costs no more.
  overlay.hardware_acceleration = false;
  return {main, overlay};
}

// The policy attached to every HTML page: nine directives, the injected scripts' hashes in
// script-src, the shell's two page origins at the end of connect-src.
std::string csp() {
  std::string script_src = "script-src 'self'";
  for (const char* hash : generated_assets::kShellScriptHashes)
    script_src += std::string(" ") + hash;
  const std::string directives[] = {
      "default-src 'self'",
      script_src,
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: asset: blob:",
      "font-src 'self' data:",
      std::string("connect-src 'self' http://127.0.0.1:* http://localhost:* https: ") +
          shell::bridge::kOrigin + " " + shell::bridge::kHttpsOrigin,
      "object-src 'none'",
      "base-uri 'none'",
      "frame-ancestors 'none'",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

shell::json plugin_settings() {
  return {
      {"deep-link", {{"desktop", {{"schemes", {"talvo"}}}}}},
      {"sql", {{"preload", {"sqlite:talvo.db"}}}},
      {"updater",
       {{"endpoints", {std::string(deployment().updater_endpoint)}},
        {"pubkey", std::string(deployment().updater_pubkey)}}},
  };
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
  c.default_icon = {32, 32,
                    std::vector<uint8_t>(std::begin(kDefaultIconRgba), std::end(kDefaultIconRgba))};

  c.csp = csp();
  c.plugins = plugin_settings();
  c.assets = std::make_shared<shell::assets::EmbeddedAssets>(generated_assets::kEntries);
  auto acl = shell::Acl::parse(kAclJson);
  if (!acl) throw std::runtime_error(acl.error());
  c.acl = *acl;
  return c;
}

std::span<const uint8_t> tray_icon_png() { return {kTrayIconPng, sizeof kTrayIconPng}; }

}  // namespace config
