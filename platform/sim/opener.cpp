/*
 * Records each target it is asked to open, runs an optional hook and returns a configurable exit
 * status, with both public ways of opening sharing one private method.
 */
#include "platform/sim/opener.h"

namespace platform::sim {

Result<int> SimOpener::open(const std::string& target) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    if (missing_) return fail("No such file or directory (os error 2)");
    opened_.push_back(target);
    hook = hook_;
  }
  // Called without the lock, so the hook may use the setters. The exit status is read afterwards,
  // so one set by the hook applies to this same open.
  if (hook) hook(target);
  std::lock_guard lock(mutex_);
  return exit_status_;
}

Result<int> SimOpener::open_and_wait(const std::string& target) { return open(target); }
// Only a missing tool is reported; the exit status is discarded.
Status SimOpener::open_detached(const std::string& target) {
  if (auto r = open(target); !r) return fail(r.error());
  return {};
}

std::vector<std::string> SimOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
void SimOpener::set_missing(bool missing) {
  std::lock_guard lock(mutex_);
  missing_ = missing;
}
void SimOpener::set_exit_status(int status) {
  std::lock_guard lock(mutex_);
  exit_status_ = status;
}
void SimOpener::on_open(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}
void SimOpener::reset() {
  std::lock_guard lock(mutex_);
  opened_.clear();
  missing_ = false;
  exit_status_ = 0;
  hook_ = nullptr;
}

SimOpener& opener() {
  static SimOpener instance;
  return instance;
}

}  // namespace platform::sim
