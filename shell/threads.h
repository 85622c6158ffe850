// Threads that run beside the event loop, with one owner: every thread gets a stop token, and
// the owner requests every stop and joins every thread when it ends (the application's group
// ends first thing in its destructor, so no thread outlives the `App&` it holds).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "shell/result.h"

namespace shell {

class ThreadGroup {
 public:
  using Body = std::function<void(std::stop_token)>;

  ThreadGroup() = default;
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts `body` on a new thread named `name` (the system keeps 15 bytes of it; an empty name
  // leaves the thread unnamed). An exception leaving the body is logged. Fails when the group
  // has stopped or no thread can be started. Any thread.
  [[nodiscard]] Status start(const std::string& name, Body body);
  // As start, but a thread that cannot be started throws std::system_error as std::thread
  // does; answers false when the group has stopped.
  [[nodiscard]] bool spawn(const std::string& name, Body body);

  // Requests every thread's stop and joins them all; later starts fail. Any thread but the
  // group's own (a thread of the group that ends the group is left to finish by itself).
  void stop_and_join();

  // Threads whose body has not returned yet.
  size_t running() const;

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  bool stopped_ = false;
};

}  // namespace shell
