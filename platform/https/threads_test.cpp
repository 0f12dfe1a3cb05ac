#include "platform/https/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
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

// An event that waits in an inline run loses its loop to a new thread: the
// loop's next event runs meanwhile, and the waiting one's answer still gets
// back to the loop once it is done.
TEST(EventLoopsTest, AWaitingInlineRunLosesItsLoopToANewThread) {
  https::detail::EventLoops::Options o;
  o.stack_bytes = 256 * 1024;
  o.takeover_after = std::chrono::milliseconds(20);
  https::detail::EventLoops loops(o);
  ASSERT_EQ(loops.Start(), "");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, quick_ran = false, answer_ran = false, kept = true;
  std::thread::id answered_on, waited_on;
  boost::asio::post(loops.ioc(0), [&] {
    https::detail::InlineRun run;
    {
      std::unique_lock lock(mu);
      waited_on = std::this_thread::get_id();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    }
    kept = run.Finish();
    if (!kept) {
      https::detail::InlineRun::Leave([&] {
        boost::asio::post(loops.ioc(0), [&] {
          std::lock_guard lock(mu);
          answer_ran = true;
          answered_on = std::this_thread::get_id();
          cv.notify_all();
        });
      });
    }
  });
  boost::asio::post(loops.ioc(0), [&] {
    std::lock_guard lock(mu);
    quick_ran = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return quick_ran; }));
  release = true;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer_ran; }));
  EXPECT_FALSE(kept);
  EXPECT_NE(answered_on, waited_on);
  lock.unlock();
  loops.Stop();
}

// A quick inline run keeps its loop, and an idle set of loops sleeps.
TEST(EventLoopsTest, AQuickInlineRunKeepsItsLoop) {
  https::detail::EventLoops::Options o;
  o.stack_bytes = 256 * 1024;
  https::detail::EventLoops loops(o);
  ASSERT_EQ(loops.Start(), "");
  std::atomic<int> kept{0};
  constexpr int kRuns = 2000;
  for (int i = 0; i < kRuns; ++i) {
    boost::asio::post(loops.ioc(0), [&] {
      https::detail::InlineRun run;
      if (run.Finish()) ++kept;
    });
  }
  std::atomic<bool> done{false};
  boost::asio::post(loops.ioc(0), [&] { done = true; });
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(kept.load(), kRuns);
  loops.Stop();
}

}  // namespace
