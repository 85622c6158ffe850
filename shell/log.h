// Logging with targets: every logger is named by its target ("talvo_desktop_lib::audio"), the
// global level applies unless a target-prefix override says otherwise. The logging plug-in
// decides the sinks; loggers made before it is configured are reconfigured when it is.
#pragma once

#include <spdlog/spdlog.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell::log {

using Level = spdlog::level::level_enum;

struct Override {
  std::string target_prefix;
  Level level;
};

struct Config {
  bool stdout_target = true;
  // The lowest level standard output shows; the file takes every line its target logs.
  Level stdout_level = Level::trace;
  // Folder and base name of the log file; the plug-in adds ".log". Empty folder: no file.
  std::filesystem::path file_dir;
  std::string file_name;
  Level global = Level::info;
  std::vector<Override> overrides;
};

// Applies a configuration to every existing and future logger. Creates the file's folder.
// Returns the file's path, or an error text when the file cannot be opened (stdout still works).
[[nodiscard]] std::expected<std::filesystem::path, std::string> configure(const Config& config);

// The logger of a target, created on first use. Safe on any thread.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// The level a target logs at under the current configuration.
Level level_for(std::string_view target);

// Flushes every sink (used at exit and by tests).
void flush();

// Adds a sink to every logger (tests capture lines this way).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace shell::log
