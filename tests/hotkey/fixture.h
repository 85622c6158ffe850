// Shared pieces of the hot-key tests: a headless application with the two windows, calls of
// the real command table, and a recorder of the events the core sends.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "shell/app.h"
#include "shell/headless.h"
#include "shell/log.h"
#include "src/command_table.h"
#include "tests/support/test_app.h"

namespace hotkey_test {

inline std::unique_ptr<shell::App> make_app() {
  shell::Context context;
  context.identifier = "app.talvo.test";
  return testing_support::headless_app(std::move(context), {"main", "overlay"});
}

// Calls an own command through the command table, as a page of the main window would.
inline shell::Result<shell::json> invoke(shell::App& app, const std::string& command,
                                         shell::json args = shell::json::object()) {
  shell::Result<shell::json> answer = shell::fail("not answered");
  shell::Invoke call{
      "main", command, std::move(args),
      shell::Responder([&](shell::Result<shell::json> r) { answer = std::move(r); })};
  if (!commands::dispatch(commands::table(), app, call)) return shell::fail("no such command");
  return answer;
}

// Events of one window, as "event payload" lines.
inline std::vector<std::string> window_events(shell::App& app, const std::string& label) {
  std::vector<std::string> out;
  auto w = app.window(label);
  if (!w) return out;
  auto* headless = dynamic_cast<shell::HeadlessWindow*>(w->get());
  for (const auto& [event, payload] : headless->record().events)
    out.push_back(event + " " + payload.dump());
  return out;
}

// Records "talvo://hotkey" as "trigger:state", "talvo://copy-last" as "copy-last" and
// "talvo://cancel" as "cancel", in the order sent, from any thread.
class EventRecorder {
 public:
  explicit EventRecorder(shell::App& app) : app_(app) {
    ids_.push_back(app.listen("talvo://hotkey", [this](const shell::json& p) {
      add(p.at("trigger").get<std::string>() + ":" + p.at("state").get<std::string>());
    }));
    ids_.push_back(
        app.listen("talvo://copy-last", [this](const shell::json&) { add("copy-last"); }));
    ids_.push_back(app.listen("talvo://cancel", [this](const shell::json&) { add("cancel"); }));
  }
  ~EventRecorder() {
    for (auto id : ids_) app_.unlisten(id);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  shell::App& app_;
  std::vector<uint64_t> ids_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Captures log lines of every target while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    shell::log::add_sink(sink_);
  }
  ~LogCapture() { shell::log::remove_sink(sink_); }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // True when a line ends with "[level] [target] message" as given.
  bool contains(const std::string& line) const {
    for (auto l : lines()) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l.ends_with(line)) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace hotkey_test
