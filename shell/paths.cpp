/*
 * Works out the application's folders from the environment, read anew on each call. base picks the
 * root, from an XDG variable or below the home folder, and join appends the application's part or
 * passes a failure on.
 */
#include "shell/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace shell {

Result<std::filesystem::path> Paths::home_dir() const {
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::filesystem::path(home);
  // The entry lies in storage that a later getpwuid call may overwrite, so the path copies it at
  // once.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
    return std::filesystem::path(pw->pw_dir);
  return fail("unknown path");
}

Result<std::filesystem::path> Paths::base(const char* variable, const char* fallback) const {
  // The home folder is only looked up when the variable is unset, empty or relative, so an
  // absolute value works even without one.
  if (const char* v = std::getenv(variable); v && *v == '/') return std::filesystem::path(v);
  auto home = home_dir();
  if (!home) return home;
  return *home / fallback;
}

namespace {
Result<std::filesystem::path> join(Result<std::filesystem::path> base,
                                   const std::filesystem::path& tail) {
  if (!base) return base;
  return *base / tail;
}
}  // namespace

Result<std::filesystem::path> Paths::app_config_dir() const {
  return join(base("XDG_CONFIG_HOME", ".config"), identifier_);
}
Result<std::filesystem::path> Paths::app_data_dir() const {
  return join(base("XDG_DATA_HOME", ".local/share"), identifier_);
}
Result<std::filesystem::path> Paths::app_local_data_dir() const { return app_data_dir(); }
Result<std::filesystem::path> Paths::app_log_dir() const {
  return join(base("XDG_STATE_HOME", ".local/state"), std::filesystem::path(identifier_) / "logs");
}

}  // namespace shell
