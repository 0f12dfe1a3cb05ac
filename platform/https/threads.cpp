#include "platform/https/threads.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

namespace https::detail {

namespace {

void* ThreadMain(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

// An idle handler thread ends after this long without work.
constexpr auto kIdleExit = std::chrono::seconds(30);
// How long a handler thread looks for a next task before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(200);

}  // namespace

std::string StartThread(std::function<void()> fn, size_t stack_bytes, pthread_t* thread) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::strerror(e);
  int e = pthread_attr_setstacksize(&attr, stack_bytes);
  auto* arg = new std::function<void()>(std::move(fn));
  if (e == 0) e = pthread_create(thread, &attr, ThreadMain, arg);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    delete arg;
    return std::string("cannot start a thread: ") + std::strerror(e);
  }
  return "";
}

// An idle thread sleeps on a word of its own, so that waking it wakes that
// thread only and costs one system call.
struct HandlerPool::Worker {
  // By whoever has work for it (or ends the pool).
  void Wake() {
    woken.store(1, std::memory_order_release);
    syscall(SYS_futex, &woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // False after d without a wake.
  bool WaitFor(std::chrono::seconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (woken.exchange(0, std::memory_order_acquire) == 1) return true;
      auto left = until - std::chrono::steady_clock::now();
      if (left <= left.zero()) return false;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
      syscall(SYS_futex, &woken, FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
    }
  }
  void Wait() {
    while (woken.exchange(0, std::memory_order_acquire) != 1) {
      syscall(SYS_futex, &woken, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
  }

  std::atomic<uint32_t> woken{0};
};

HandlerPool::HandlerPool(size_t max_threads, size_t stack_bytes) : s_(std::make_shared<State>()) {
  s_->max_threads = max_threads == 0 ? 1 : max_threads;
  s_->stack_bytes = stack_bytes;
  s_->max_spinning = std::max<size_t>(1, std::thread::hardware_concurrency() / 2);
}

HandlerPool::~HandlerPool() { Stop(); }

std::function<void()> HandlerPool::Take(State& s) {
  std::function<void()> task = std::move(s.queue.front());
  s.queue.pop_front();
  s.queued.store(s.queue.size(), std::memory_order_relaxed);
  return task;
}

bool HandlerPool::Submit(std::function<void()> task) {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  if (s.stopping) return false;
  s.queue.push_back(std::move(task));
  s.queued.store(s.queue.size(), std::memory_order_relaxed);
  // Each queued task has a looking thread of its own: no wake needed. A
  // looking thread takes a task, or looks at the queue once more before it
  // sleeps, always under mu.
  if (s.queue.size() <= s.spinning) return true;
  if (!s.idle.empty()) {
    Worker* w = s.idle.back();
    s.idle.pop_back();
    lock.unlock();
    w->Wake();
    return true;
  }
  if (s.threads >= s.max_threads) return true;  // the next free thread takes it
  ++s.threads;
  lock.unlock();
  pthread_t t;
  std::string why;
  try {
    why = StartThread([state = s_] { Run(state); }, s.stack_bytes, &t);
  } catch (const std::exception& e) {  // no memory for the thread's closure
    why = e.what();
  }
  lock.lock();
  if (why.empty()) {
    pthread_detach(t);
    return true;
  }
  --s.threads;
  s.done_cv.notify_all();
  if (s.threads > 0) return true;  // a running thread takes it in turn
  s.queue.pop_back();  // nobody else could have taken it
  s.queued.store(s.queue.size(), std::memory_order_relaxed);
  return false;
}

void HandlerPool::Run(const std::shared_ptr<State>& state) {
  State& s = *state;
  Worker w;
  std::function<void()> task;
  // Set by each finished task, spent by one look: without tasks the thread
  // sleeps, whatever the other threads do.
  bool may_look = false;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (!s.queue.empty()) {
      task = Take(s);
      lock.unlock();
      task();  // tasks catch their own exceptions
      task = nullptr;
      may_look = true;
      lock.lock();
      continue;
    }
    if (s.stopping) break;
    // Under load the next task comes within microseconds: a thread that
    // looks for it a little while is spared a sleep, and whoever submits it
    // a wake-up (on a virtual machine, an interrupt to another processor).
    // A few threads at most look, once after each task; the others sleep at
    // once.
    if (may_look && s.spinning < s.max_spinning) {
      may_look = false;
      ++s.spinning;
      lock.unlock();
      // Yielding, not spinning in place: on a busy machine the looking
      // thread leaves its core to threads with work.
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (s.queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) {
        sched_yield();
      }
      lock.lock();
      --s.spinning;
      continue;  // takes a task, or sleeps
    }
    s.idle.push_back(&w);
    lock.unlock();
    bool woke = w.WaitFor(kIdleExit);
    lock.lock();
    if (!woke) {
      auto it = std::find(s.idle.begin(), s.idle.end(), &w);
      if (it != s.idle.end()) {  // idle too long
        s.idle.erase(it);
        if (!s.queue.empty()) continue;
        break;
      }
      lock.unlock();
      w.Wait();  // woken just now: at once
      lock.lock();
    }
  }
  --s.threads;
  s.done_cv.notify_all();
}

void HandlerPool::Stop() {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  for (Worker* w : s.idle) w->Wake();
  s.idle.clear();
  s.done_cv.wait(lock, [&s] { return s.threads == 0; });
  s.queue.clear();
  s.queued.store(0, std::memory_order_relaxed);
}

}  // namespace https::detail
