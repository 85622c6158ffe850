/*
 * Keeps one process-wide registry of loggers, sinks and settings behind a mutex. get creates a
 * logger from the current settings; configure, add_sink and remove_sink change the shared lists
 * and then push them into the loggers already handed out, so callers can keep their pointers. The
 * methods ending in _locked expect the caller to hold the mutex.
 */
#include "shell/log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace shell::log {
namespace {

// `sinks` follows the configuration and is rebuilt by configure; `extra` holds what add_sink
// brought and survives a new configuration.
struct Registry {
  std::mutex mutex;
  Config config;
  std::vector<spdlog::sink_ptr> sinks;
  std::vector<spdlog::sink_ptr> extra;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  // Gives loggers used before configure a place to write.
  Registry() { sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>()); }

  Level level_locked(std::string_view target) const {
    // The longest matching prefix wins; a prefix matches the whole target or a "::" child.
    Level level = config.global;
    size_t best = 0;
    // With overrides for "a" and "a::b", the target "a::b::c" takes the second, "a::x" the first,
    // and "ab" the global level.
    for (const auto& o : config.overrides) {
      const auto& p = o.target_prefix;
      bool matches = target == p || (target.size() > p.size() && target.starts_with(p) &&
                                     target.substr(p.size()).starts_with("::"));
      // With >=, the later of two overrides for the same prefix wins.
      if (matches && p.size() >= best) {
        best = p.size();
        level = o.level;
      }
    }
    return level;
  }

  void apply_locked(spdlog::logger& logger) {
    auto& s = logger.sinks();
    s.clear();
    s.insert(s.end(), sinks.begin(), sinks.end());
    s.insert(s.end(), extra.begin(), extra.end());
    // Must come after the sinks are filled in: set_pattern gives a formatter to the sinks the
    // logger holds at that moment.
    logger.set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
    logger.set_level(level_locked(logger.name()));
    logger.flush_on(Level::info);
  }
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: loggers are used until exit
  return *r;
}

}  // namespace

std::expected<std::filesystem::path, std::string> configure(const Config& config) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.config = config;
  r.sinks.clear();
  if (config.stdout_target) {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    // This level filters in the sink, after the logger's own level has let a line through.
    out->set_level(config.stdout_level);
    r.sinks.push_back(std::move(out));
  }
  // An empty path means success without a log file.
  std::expected<std::filesystem::path, std::string> result = std::filesystem::path{};
  if (!config.file_dir.empty()) {
    auto path = config.file_dir / (config.file_name + ".log");
    try {
      std::filesystem::create_directories(config.file_dir);
      r.sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string()));
      result = path;
    } catch (const std::exception& e) {
      // The error is only returned at the end, so the loggers below still get the new levels and
      // the remaining sinks.
      result = std::unexpected(std::string("open log file ") + path.string() + ": " + e.what());
    }
  }
  for (auto& [_, logger] : r.loggers) r.apply_locked(*logger);
  return result;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Lookup and creation share one lock, so two threads asking for the same target get the same
  // logger.
  auto it = r.loggers.find(std::string(target));
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target));
  r.apply_locked(*logger);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

Level level_for(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.level_locked(target);
}

void flush() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [_, logger] : r.loggers) logger->flush();
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.extra.push_back(std::move(sink));
  for (auto& [_, logger] : r.loggers) r.apply_locked(*logger);
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Compares pointers and drops every copy of the sink; one that was not added changes nothing.
  std::erase(r.extra, sink);
  for (auto& [_, logger] : r.loggers) r.apply_locked(*logger);
}

}  // namespace shell::log
