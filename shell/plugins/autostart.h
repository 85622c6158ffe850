// Launch at login: "enable" installs a per-user entry that starts the installed executable
// when the user logs in, "disable" removes it, "is_enabled" says whether it is there and on.
// On Linux the entry is an XDG autostart desktop entry ($XDG_CONFIG_HOME/autostart); on the
// simulated Mac desktop a launch agent under the home folder (~/Library/LaunchAgents). Both
// are written atomically; enabling or disabling twice changes nothing.
#pragma once

#include <filesystem>
#include <optional>

#include "shell/app.h"

namespace shell::plugins {

enum class AutostartKind { XdgAutostart, LaunchAgent };

struct AutostartConfig {
  AutostartKind kind = AutostartKind::XdgAutostart;
  // The folder of the entry; none: the kind's own under the user's folders.
  std::optional<std::filesystem::path> folder;
  // The executable to start; none: the installed copy's launcher, else this executable.
  std::optional<std::filesystem::path> executable;
};

class AutostartPlugin final : public Plugin {
 public:
  explicit AutostartPlugin(AutostartConfig config);
  std::string_view name() const override { return "autostart"; }
  Status initialize(App& app) override;
  bool handle(App& app, std::string_view command, Invoke& call,
              std::optional<uint32_t> scope) override;

  // The entry's path (tests).
  std::filesystem::path entry_path() const { return entry_; }

 private:
  [[nodiscard]] Status enable();
  [[nodiscard]] Status disable();
  [[nodiscard]] Result<bool> is_enabled() const;

  AutostartConfig config_;
  std::string identifier_;
  std::string name_;
  std::filesystem::path entry_;
};

std::shared_ptr<AutostartPlugin> autostart(AutostartConfig config = {});

}  // namespace shell::plugins
