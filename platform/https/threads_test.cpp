#include "platform/https/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Tasks that wait for each other: each round's tasks must all run at once,
// whether the round comes while threads still look for work or after they
// went to sleep.
TEST(HandlerPoolTest, TasksThatWaitForEachOtherRunAtOnce) {
  constexpr int kTasks = 6;
  https::detail::HandlerPool pool(kTasks, 256 * 1024);
  for (auto gap : {std::chrono::microseconds(0), std::chrono::microseconds(20), std::chrono::microseconds(5000)}) {
    for (int round = 0; round < 20; ++round) {
      std::mutex mu;
      std::condition_variable cv;
      int started = 0, met = 0, ended = 0;
      for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(pool.Submit([&] {
          std::unique_lock lock(mu);
          ++started;
          cv.notify_all();
          if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == kTasks; })) ++met;
          ++ended;
          cv.notify_all();
        }));
      }
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ended == kTasks; }));
      ASSERT_EQ(met, kTasks) << "gap " << gap.count() << " us, round " << round;
      lock.unlock();
      std::this_thread::sleep_for(gap);
    }
  }
}

// Beyond the cap, tasks wait for a free thread; Stop lets running and
// queued tasks end, and refuses later ones.
TEST(HandlerPoolTest, QueuesBeyondTheCapAndStopsAfterTheQueue) {
  https::detail::HandlerPool pool(2, 256 * 1024);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      int now = ++running;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --running;
      ++done;
    }));
  }
  pool.Stop();
  EXPECT_EQ(done.load(), 50);
  EXPECT_LE(most.load(), 2);
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
