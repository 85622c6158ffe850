/*
 * Starts named threads and keeps each handle beside a shared flag, set once the body has returned
 * or thrown. Starting, counting and stopping share one mutex. Stopping is final: a later start is
 * refused, and a second stop finds no entries.
 */
#include "shell/threads.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "shell/log.h"

namespace shell {

ThreadGroup::~ThreadGroup() { stop_and_join(); }

Status ThreadGroup::start(const std::string& name, Body body) {
  try {
    if (!spawn(name, std::move(body))) return fail(name + ": the application is ending");
  } catch (const std::system_error& e) {
    return fail(name + " thread spawn failed: " + e.what());
  }
  return {};
}

bool ThreadGroup::spawn(const std::string& name, Body body) {
  // Declared before the lock, so its jthreads are destroyed, and thereby joined, after the mutex
  // is released.
  std::vector<Entry> finished;
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  // Threads that ended are joined here, so that a group starting many short threads stays small.
  auto ended = std::ranges::partition(entries_, [](const Entry& e) { return !e.done->load(); });
  for (auto& e : ended) finished.push_back(std::move(e));
  entries_.erase(ended.begin(), ended.end());

  // Shared ownership lets a detached thread set the flag even after its entry is gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([name, body = std::move(body), done](std::stop_token stop) {
    try {
      body(std::move(stop));
    } catch (const std::exception& e) {
      log::get("shell")->error("thread {} ended: {}", name, e.what());
    } catch (...) {
      log::get("shell")->error("thread {} ended by an unknown exception", name);
    }
    done->store(true);
  });
  if (!name.empty()) pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
  entries_.push_back({std::move(thread), std::move(done)});
  return true;
}

void ThreadGroup::stop_and_join() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Joining happens on this local list without the mutex, so a body that calls running() while
    // it ends cannot deadlock.
    entries = std::move(entries_);
    entries_.clear();
  }
  // Every stop is requested before the first join, so the threads wind down side by side.
  for (auto& e : entries) e.thread.request_stop();
  for (auto& e : entries) {
    if (e.thread.get_id() == std::this_thread::get_id()) {
      e.thread.detach();
    } else if (e.thread.joinable()) {
      e.thread.join();
    }
  }
}

size_t ThreadGroup::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::ranges::count_if(entries_, [](const Entry& e) { return !e.done->load(); }));
}

}  // namespace shell
