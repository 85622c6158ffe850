// The application context: everything the shell needs to know about the application, fixed
// at build time (identity, windows, package information, icon, policy, plug-in settings,
// embedded assets and window permissions).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/json.h"
#include "shell/result.h"
#include "shell/window.h"

namespace shell {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers, without the "-"
  std::string build;  // build metadata, without the "+"
  [[nodiscard]] static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

// SemVer precedence: negative, zero or positive as a is lower than, equal to or higher than b
// (build metadata is ignored; a pre-release is lower than its release).
int compare(const SemVer& a, const SemVer& b);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

// The embedded web assets: looked up by exact key ("/index.html").
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The decompressed bytes of a key, or nothing when the key is absent.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // Whether a key exists, without decompressing it.
  virtual bool contains(std::string_view key) const { return get(key).has_value(); }
  virtual std::vector<std::string> keys() const = 0;
};

// Which plug-in commands a window may call. Fail closed: nothing is allowed unless granted.
class AccessControl {
 public:
  virtual ~AccessControl() = default;
  struct Grant {
    std::optional<uint32_t> scope;  // command scope number, if the grant carries one
  };
  // The grants of a command ("plugin:sql|select") that match the window label.
  virtual std::vector<Grant> grants(std::string_view command, std::string_view window) const = 0;
};

struct Context {
  // Identity
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  Icon default_icon;
  // Security policy and plug-in settings
  std::string csp;
  json plugins = json::object();
  // Embedded assets and permission sets; absent ones serve nothing and allow nothing.
  std::shared_ptr<const AssetSource> assets;
  std::shared_ptr<const AccessControl> acl;

  const WindowConfig* window(std::string_view label) const;
};

}  // namespace shell
