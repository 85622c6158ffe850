// The simulated desktop's opener tool "open": records what it was asked to open. A test can make
// the tool missing (spawn fails as for an absent program) or make it exit with a failure.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace platform::sim {

class SimOpener final : public Opener {
 public:
  Result<int> open_and_wait(const std::string& target) override;
  Status open_detached(const std::string& target) override;

  std::vector<std::string> opened() const;
  void set_missing(bool missing);
  void set_exit_status(int status);
  // Runs for every open (for example a test browser that follows a sign-in URL).
  void on_open(std::function<void(const std::string&)> hook);
  void reset();

 private:
  Result<int> open(const std::string& target);
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  bool missing_ = false;
  int exit_status_ = 0;
  std::function<void(const std::string&)> hook_;
};

SimOpener& opener();

}  // namespace platform::sim
