// The application's folders on this machine, named by the bundle identifier and placed by the
// XDG base-directory rules:
//   config      $XDG_CONFIG_HOME/<id>      (default ~/.config/<id>)
//   data        $XDG_DATA_HOME/<id>        (default ~/.local/share/<id>)
//   local data  the same folder as data (Linux has no separate roaming/local split)
//   log         $XDG_STATE_HOME/<id>/logs  (default ~/.local/state/<id>/logs)
// A relative XDG value is ignored, as the rules require. Nothing is created here.
#pragma once

#include <filesystem>
#include <string>

#include "shell/result.h"

namespace shell {

class Paths {
 public:
  explicit Paths(std::string identifier) : identifier_(std::move(identifier)) {}
  [[nodiscard]] Result<std::filesystem::path> app_config_dir() const;
  [[nodiscard]] Result<std::filesystem::path> app_data_dir() const;
  [[nodiscard]] Result<std::filesystem::path> app_local_data_dir() const;
  [[nodiscard]] Result<std::filesystem::path> app_log_dir() const;
  [[nodiscard]] Result<std::filesystem::path> home_dir() const;
  const std::string& identifier() const { return identifier_; }

 private:
  Result<std::filesystem::path> base(const char* variable, const char* fallback) const;
  std::string identifier_;
};

}  // namespace shell
