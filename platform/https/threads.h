#pragma once
// Threads of the HTTPS server: started with an explicit stack size; the
// event loops and the threads that run them, one at a time each, with the
// watchdog that hands a loop to a new thread when a handler holds it too
// long; and a pool for handlers that grows on demand up to a cap and queues
// beyond it. Internal to the package.
#include <pthread.h>

#include <utility>
// (utility first: Asio 1.74 uses std::exchange without it)
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/thread_annotations.h"

namespace https::detail {

// Starts fn on a new joinable thread with a stack of stack_bytes. Returns the
// failure's text (the system's limit on tasks reached, ...), or "".
std::string StartThread(std::function<void()> fn, size_t stack_bytes, pthread_t* thread);

// The event loops of a server. Each loop is run by one thread at a time, its
// runner, which does everything of the loop's connections, their quick
// handlers included (InlineRun). A handler that waits there (a hung stat, a
// slow file) would hold every other connection of the loop; so a watchdog
// looks at the loops while handlers run, and when one has run on a loop for
// longer than the bound it makes a new thread the loop's runner. The old one
// finishes its handler, hands its answer back to the loop like a handler
// thread (InlineRun::Leave) and ends. The other connections of a loop
// thus wait at most the bound (plus the time to start a thread) for a handler
// that waits, as long as fewer than max_waiting such handlers wait at once;
// beyond that, a loop whose handler waits stays held until it returns.
//
// The watchdog costs nothing while no handler runs: it looks every tick while
// handlers come, and sleeps once a whole tick went by without one; the next
// handler wakes it. A handler's start and end cost a few atomic operations.
class EventLoops {
 public:
  struct Options {
    size_t loops = 1;
    size_t stack_bytes = 0;
    // How long a handler may hold its loop before a new thread takes the
    // loop over.
    std::chrono::milliseconds takeover_after{20};
    size_t max_waiting = 256;  // loops taken over whose old runner still waits
    // Exceptions that escaped from a loop's event; the loop goes on.
    std::function<void(const std::string&)> fault_log;
  };
  explicit EventLoops(Options opts);
  ~EventLoops();  // Stop()
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  size_t size() const;
  boost::asio::io_context& ioc(size_t i);

  // Starts a runner for each loop, and the watchdog. A loop whose thread
  // cannot start is dropped (size() shrinks); the failure's text when none
  // could start, else "".
  std::string Start();
  // Stops the loops and waits for every thread that ran one, a handler that
  // is still running included.
  void Stop();

  struct Loop;
  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Whether the calling thread runs a loop of EventLoops now.
bool OnLoopThread();

// Thrown by InlineRun::Leave through the loop's event, so that the thread
// that lost its loop leaves it; nothing but EventLoops catches it.
struct LoopLeft {};

// A handler run on the thread that runs the loop, between construction and
// Finish, during which the watchdog may hand the loop to another thread.
// Outside a loop's runner (no loop), it marks nothing and Finish is true.
class InlineRun {
 public:
  InlineRun();
  ~InlineRun();  // Finish(), when not called
  InlineRun(const InlineRun&) = delete;
  InlineRun& operator=(const InlineRun&) = delete;

  // True when this thread still runs the loop. False when the loop went to
  // another thread meanwhile: then nothing that belongs to the loop may be
  // touched any more from here, and the answer goes back to the loop through
  // Leave, like a handler thread's.
  bool Finish();
  // After Finish returned false: leaves the loop's event at once (throws
  // LoopLeft, which only what runs the loop may catch on the way out), then
  // runs after on this thread, outside the loop's dispatching, so that what
  // it posts to the loop wakes the new runner.
  [[noreturn]] static void Leave(std::function<void()> after);

 private:
  EventLoops::Loop* loop_ = nullptr;
  uint64_t entered_ = 0;  // the loop's state while this handler runs
  bool finished_ = false;
  bool kept_ = true;
};

// Memory for what carries an answer from a handler thread back to its loop:
// taken on the one thread, given back on the other. Blocks are kept for the
// next answer instead of going back to the heap, which would take them
// across threads (a lock of the other thread's arena, and its merging of
// free blocks) on every request.
void* HandBackAllocate(size_t bytes);
void HandBackFree(void* p, size_t bytes) noexcept;

template <class T>
struct HandBackAllocator {
  using value_type = T;
  HandBackAllocator() = default;
  template <class U>
  HandBackAllocator(const HandBackAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(HandBackAllocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { HandBackFree(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const HandBackAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const HandBackAllocator<U>&) const noexcept {
    return false;
  }
};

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
    base::Mutex mu;
    std::condition_variable_any done_cv;  // a thread ended
    // queue.size(), read without mu by the threads looking for work.
    std::atomic<size_t> queued{0};
    std::vector<Worker*> idle ZOR_GUARDED_BY(mu);                // asleep until woken, latest last
    std::deque<std::function<void()>> queue ZOR_GUARDED_BY(mu);  // tasks no thread took yet
    size_t spinning ZOR_GUARDED_BY(mu) = 0;                      // threads looking for work before they sleep
    size_t threads ZOR_GUARDED_BY(mu) = 0;
    bool stopping ZOR_GUARDED_BY(mu) = false;
  };
  static void Run(const std::shared_ptr<State>& s);
  // Takes the queue's first task; queue not empty.
  static std::function<void()> Take(State& s) ZOR_REQUIRES(s.mu);

  std::shared_ptr<State> s_;
};

}  // namespace https::detail
