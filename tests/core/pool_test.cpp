// The blocking pool: a job never waits behind a busy one while a worker could be started.
#include "shell/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>

namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, AShortJobRunsWhileALongOneIsBusy) {
  shell::BlockingPool pool(4);
  // One idle worker first: the case where the second job used to queue behind the first.
  pool.spawn([] {});
  pool.wait_idle();
  for (int round = 0; round < 3; ++round) {
    std::latch release(1);
    std::promise<void> short_done;
    pool.spawn([&] { release.wait(); });
    pool.spawn([&] { short_done.set_value(); });
    // Not a timing figure: the bound only keeps a queued job from hanging the test.
    const bool ran = short_done.get_future().wait_for(30s) == std::future_status::ready;
    release.count_down();
    pool.wait_idle();
    ASSERT_TRUE(ran) << "round " << round << ": the short job waited behind the long one";
  }
}

TEST(BlockingPool, JobsBeyondTheBoundQueueAndAllRun) {
  shell::BlockingPool pool(2);
  std::latch release(1);
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i)
    pool.spawn([&] {
      release.wait();
      ++done;
    });
  for (int i = 0; i < 5; ++i) pool.spawn([&] { ++done; });
  release.count_down();
  pool.wait_idle();
  EXPECT_EQ(done, 7);
}

}  // namespace
