// Captures formatted log lines for assertions.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

#include "shell/log.h"

namespace testing_support {

// A sink that keeps each record as one line of logger name, level name and message text, joined by
// single blanks.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy made under the mutex base_sink holds while logging, so contains can search it
  // unlocked.
  std::vector<std::string> lines() {
    std::lock_guard lock(this->mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 protected:
  // base_sink calls this with mutex_ already held, so it must not lock again.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.logger_name.data(), msg.logger_name.size());
    lines_.back() += " " + std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                     std::string(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

}  // namespace testing_support
