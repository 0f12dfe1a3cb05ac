#include "platform/https/threads.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>

namespace https::detail {

namespace {

void* ThreadMain(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

// An idle handler thread ends after this long without work.
constexpr auto kIdleExit = std::chrono::seconds(30);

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

// An idle thread waits on its own condition, so that handing it a task
// wakes that thread only, and the pool's lock is held for a few steps.
struct HandlerPool::Worker {
  // Signalled by whoever hands over a task (or ends the pool).
  void Wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_one();
  }
  // False after d without a wake.
  bool WaitFor(std::chrono::seconds d) {
    std::unique_lock lock(mu);
    bool got = cv.wait_for(lock, d, [this] { return woken; });
    woken = false;
    return got;
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return woken; });
    woken = false;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;          // guarded by mu
  std::function<void()> task;  // handed over under State::mu; null = end
};

HandlerPool::HandlerPool(size_t max_threads, size_t stack_bytes) : s_(std::make_shared<State>()) {
  s_->max_threads = max_threads == 0 ? 1 : max_threads;
  s_->stack_bytes = stack_bytes;
}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::Submit(std::function<void()> task) {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  if (s.stopping) return false;
  if (!s.idle.empty()) {
    Worker* w = s.idle.back();
    s.idle.pop_back();
    w->task = std::move(task);
    lock.unlock();
    w->Wake();
    return true;
  }
  if (s.threads >= s.max_threads) {
    s.queue.push_back(std::move(task));
    return true;
  }
  ++s.threads;
  lock.unlock();
  // The closure keeps the task until the thread runs it, so that a thread
  // that cannot be made hands it back.
  auto first = std::make_shared<std::function<void()>>(std::move(task));
  pthread_t t;
  std::string why;
  try {
    why = StartThread([state = s_, first] { Run(state, std::move(*first)); }, s.stack_bytes, &t);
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
  if (s.threads == 0) return false;
  s.queue.push_back(std::move(*first));  // a running thread takes it in turn
  return true;
}

void HandlerPool::Run(const std::shared_ptr<State>& state, std::function<void()> task) {
  State& s = *state;
  Worker w;
  for (;;) {
    if (task) task();  // tasks catch their own exceptions
    task = nullptr;
    std::unique_lock lock(s.mu);
    if (!s.queue.empty()) {
      task = std::move(s.queue.front());
      s.queue.pop_front();
      continue;
    }
    if (s.stopping) break;
    s.idle.push_back(&w);
    lock.unlock();
    bool woke = w.WaitFor(kIdleExit);
    lock.lock();
    if (!woke) {
      auto it = std::find(s.idle.begin(), s.idle.end(), &w);
      if (it != s.idle.end()) {  // idle too long
        s.idle.erase(it);
        break;
      }
      lock.unlock();
      w.Wait();  // handed a task just now: woken at once
      lock.lock();
    }
    task = std::move(w.task);
    if (!task) break;  // stopping
  }
  std::lock_guard lock(s.mu);
  --s.threads;
  s.done_cv.notify_all();
}

void HandlerPool::Stop() {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  for (Worker* w : s.idle) {
    w->task = nullptr;
    w->Wake();
  }
  s.idle.clear();
  s.done_cv.wait(lock, [&s] { return s.threads == 0; });
  s.queue.clear();
}

}  // namespace https::detail
