// Captures log lines (target, level, message) for assertions; add it with shell::log::add_sink
// or to one logger's sinks.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;
  };
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // A message logged exactly so, at any level.
  bool has(const std::string& text) {
    for (const auto& l : lines()) {
      if (l.text == text) return true;
    }
    return false;
  }
  // A message containing the text.
  bool contains(const std::string& text) {
    for (const auto& l : lines()) {
      if (l.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                      std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

}  // namespace testing_support
