// The fixture of the insertion tests: the simulated desktop selected and reset, its timeline
// as the core's clock (every sleep is recorded and moves the timeline), restore jobs kept for
// the test to run, and the log lines of the core captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/desktop.h"
#include "shell/clock.h"
#include "shell/log.h"
#include "src/paste.h"
#include "tests/support/log_capture.h"

namespace talvo_test {

using namespace std::chrono_literals;
using platform::sim::ClipboardContent;
using platform::sim::ElementSpec;
using ms = std::chrono::milliseconds;

inline platform::sim::Desktop& desk() { return platform::sim::desktop(); }

class DesktopClock final : public shell::Clock {
 public:
  time_point now() override { return time_point{} + 1h + desk().now(); }
  bool wait_for(std::chrono::nanoseconds duration, const std::stop_token& stop) override {
    if (stop.stop_requested()) return false;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(std::chrono::duration_cast<ms>(duration));
    }
    desk().advance(duration);
    return true;
  }
  std::vector<ms> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::vector<ms> sleeps_;
};

using testing_support::LineSink;

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::select(platform::Kind::Sim));
    desk().reset();
    clock_ = std::make_shared<DesktopClock>();
    shell::set_clock(clock_);
    paste::set_restore_launcher([this](paste::RestoreJob job) {
      std::lock_guard lock(jobs_mutex_);
      restores_.push_back(std::move(job));
    });
    sink_ = std::make_shared<LineSink>();
    shell::log::add_sink(sink_);
  }
  void TearDown() override {
    shell::log::remove_sink(sink_);
    paste::set_restore_launcher(nullptr);
    shell::set_clock(nullptr);
    desk().reset();
  }

  // An application brought to the front with a focused element.
  int64_t front_app(std::optional<std::string> bundle, std::optional<std::string> name = "App",
                    platform::sim::AppSpec spec = {}) {
    spec.bundle_id = std::move(bundle);
    spec.name = std::move(name);
    int64_t pid = desk().launch(std::move(spec));
    desk().bring_to_front(pid);
    return pid;
  }
  static ElementSpec text_field(std::string value = "", std::string role = "AXTextField") {
    ElementSpec e;
    e.role = std::move(role);
    e.value = std::move(value);
    return e;
  }
  static ElementSpec button() {
    ElementSpec e;
    e.role = "AXButton";
    return e;
  }
  // Focuses a text field in a new frontmost application "com.example.editor".
  int64_t editor(std::string value = "") {
    int64_t pid = front_app("com.example.editor", "Editor");
    desk().focus(pid, text_field(std::move(value)));
    return pid;
  }

  size_t restore_count() {
    std::lock_guard lock(jobs_mutex_);
    return restores_.size();
  }
  // Runs the i-th restore job kept so far on this thread.
  void run_restore(size_t i) {
    paste::RestoreJob job;
    {
      std::lock_guard lock(jobs_mutex_);
      job = restores_.at(i);
    }
    job(std::stop_token{});
  }

  std::vector<std::string> lines(std::string_view target) {
    std::vector<std::string> out;
    for (auto& line : sink_->lines()) {
      if (line.target == target) out.push_back(line.text);
    }
    return out;
  }

  std::shared_ptr<DesktopClock> clock_;
  std::shared_ptr<LineSink> sink_;
  std::mutex jobs_mutex_;
  std::vector<paste::RestoreJob> restores_;
};

inline ClipboardContent text(std::string s) { return ClipboardContent(std::move(s)); }

}  // namespace talvo_test
