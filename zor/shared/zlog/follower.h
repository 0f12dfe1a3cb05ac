#pragma once
// The level follower: applies each later value of the level source with
// SetLogLevel, on a thread of its own. Internal to the package.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace zlog::detail {

// Hands level values from the level source to one follower thread, so that
// the source's thread never waits for a log write.
class Follower {
 public:
  void Push(std::string value);
  // Starts the thread; it runs until the process ends.
  static void Start(const std::shared_ptr<Follower>& self);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
};

}  // namespace zlog::detail
