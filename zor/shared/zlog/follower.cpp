/*
 * Level values pushed from one thread wait in a queue until a single detached thread applies them
 * in order of arrival.
 */
#include "zor/shared/zlog/follower.h"

#include <thread>
#include <utility>

#include "zor/shared/zlog/zlog.h"

namespace zlog::detail {

void Follower::Push(std::string value) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(value));
  }
  cv_.notify_one();
}

void Follower::Start(const std::shared_ptr<Follower>& self) {
  std::thread([self] {
    for (;;) {
      std::string value;
      {
        std::unique_lock lk(self->mu_);
        self->cv_.wait(lk, [&] { return !self->queue_.empty(); });
        value = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      // The lock is already released here, so Push can queue more values while this one is
      // applied.
      SetLogLevel(value);
    }
  }).detach();
}

}  // namespace zlog::detail
