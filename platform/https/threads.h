#pragma once
// Threads of the HTTPS server: started with an explicit stack size, and a
// pool for handlers that grows on demand up to a cap and queues beyond it.
// Internal to the package.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace https::detail {

// Starts fn on a new joinable thread with a stack of stack_bytes. Returns the
// failure's text (the system's limit on tasks reached, ...), or "".
std::string StartThread(std::function<void()> fn, size_t stack_bytes, pthread_t* thread);

class HandlerPool {
 public:
  HandlerPool(size_t max_threads, size_t stack_bytes);
  ~HandlerPool();  // Stop()
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs task on a thread of the pool: one that is looking for work, an idle
  // one, a new one while fewer than the cap run, else the next one that is
  // free. A thread that cannot be made is no failure while another one runs:
  // the task waits its turn. False only when no thread runs and none can be
  // made (or after Stop); task is not run then.
  bool Submit(std::function<void()> task);
  // Waits for running and queued tasks; later tasks are refused.
  void Stop();

 private:
  // Shared with the pool's threads, which are detached and may end after the
  // pool (they only unlock the mutex by then).
  struct Worker;
  struct State {
    size_t max_threads = 1;
    size_t stack_bytes = 0;
    size_t max_spinning = 1;
    std::mutex mu;
    std::condition_variable done_cv;  // a thread ended
    // queue.size(), read without mu by the threads looking for work.
    std::atomic<size_t> queued{0};
    // Guarded by mu.
    std::vector<Worker*> idle;  // asleep until woken, latest last
    std::deque<std::function<void()>> queue;  // tasks no thread took yet
    size_t spinning = 0;  // threads looking for work before they sleep
    size_t threads = 0;
    bool stopping = false;
  };
  static void Run(const std::shared_ptr<State>& s);
  // Takes the queue's first task; mu held, queue not empty.
  static std::function<void()> Take(State& s);

  std::shared_ptr<State> s_;
};

}  // namespace https::detail
