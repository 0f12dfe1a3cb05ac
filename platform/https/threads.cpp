#include "platform/https/threads.h"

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

HandlerPool::HandlerPool(size_t max_threads, size_t stack_bytes) : s_(std::make_shared<State>()) {
  s_->max_threads = max_threads == 0 ? 1 : max_threads;
  s_->stack_bytes = stack_bytes;
}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::Submit(std::function<void()> task) {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  if (s.stopping) return false;
  s.queue.push_back(std::move(task));
  if (s.idle >= s.queue.size()) {
    s.work_cv.notify_one();
    return true;
  }
  if (s.threads < s.max_threads) {
    pthread_t t;
    ++s.threads;
    lock.unlock();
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
    if (s.threads == 0) {
      s.queue.pop_back();
      return false;
    }
  }
  return true;  // a running thread takes it in turn
}

void HandlerPool::Run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.queue.empty() && !s.stopping) {
      ++s.idle;
      s.work_cv.wait_for(lock, kIdleExit, [&s] { return !s.queue.empty() || s.stopping; });
      --s.idle;
    }
    if (s.queue.empty()) break;  // idle too long, or stopping with nothing left
    std::function<void()> task = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    task();  // tasks catch their own exceptions
    task = nullptr;
    lock.lock();
  }
  --s.threads;
  s.done_cv.notify_all();
}

void HandlerPool::Stop() {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  s.work_cv.notify_all();
  s.done_cv.wait(lock, [&s] { return s.threads == 0; });
  s.queue.clear();
}

}  // namespace https::detail
