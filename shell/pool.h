// The blocking pool of the asynchronous commands: jobs run on worker threads that are created
// on demand (a sign-in can hold one for minutes) and reused while idle. A job waits in the queue
// only when every one of the `max_threads` workers is busy.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 128);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job. Safe on any thread. A job must not let an exception escape; the pool ends
  // the process rather than lose an answer silently.
  void spawn(std::function<void()> job);

  // Waits until every queued job has finished (tests and shutdown).
  void wait_idle();

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t max_threads_;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace shell
