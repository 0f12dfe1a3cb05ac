#include "platform/https/threads.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "platform/base/no_destructor.h"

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

// ---- EventLoops ----

namespace {

using Clock = std::chrono::steady_clock;

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// The watchdog's word: kTicking while it looks every tick, kAsleep while it
// sleeps until a handler starts, kStop once the loops stop.
constexpr uint32_t kTicking = 0, kAsleep = 1, kStop = 2;

}  // namespace

struct EventLoops::Loop {
  boost::asio::io_context ioc{1};  // run by one thread at a time
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  // Bit 0: a handler runs on the loop's thread; the bits above count the
  // handlers started (and the takeovers), so that no value comes twice.
  // Changed by the runner, and by the thread that takes the loop over.
  std::atomic<uint64_t> state{0};
  State* owner = nullptr;
};

struct EventLoops::State {
  Options opts;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<uint32_t> watchdog_word{kTicking};
  // Loops taken over whose old runner still runs its handler, with the
  // takeovers under way.
  std::atomic<size_t> waiting{0};
  pthread_t watchdog{};
  bool watchdog_running = false;

  base::Mutex mu;
  std::condition_variable_any cv;         // a runner ended
  size_t runners ZOR_GUARDED_BY(mu) = 0;  // threads that run a loop, or ran one and have not ended
  bool stopping ZOR_GUARDED_BY(mu) = false;

  void Fault(const std::string& msg) const {
    if (opts.fault_log) opts.fault_log(msg);
  }
  void RunnerEnded() {
    base::MutexLock lock(mu);
    --runners;
    cv.notify_all();
  }
};

namespace {

// The loop that the calling thread runs, and what it does once it left it.
struct Runner {
  EventLoops::Loop* loop = nullptr;
  std::function<void()> after;
};
thread_local Runner* t_runner = nullptr;

}  // namespace

namespace {

// Runs loop on this thread until it stops or this thread loses it.
void RunLoop(EventLoops::State& s, EventLoops::Loop& loop) {
  Runner me{&loop, nullptr};
  t_runner = &me;
  bool left = false;
  while (!left) {
    try {
      loop.ioc.run();
      break;  // stopped
    } catch (const LoopLeft&) {
      left = true;
    } catch (const std::exception& e) {
      s.Fault(std::string("https: event loop: ") + e.what());
    } catch (...) {
      s.Fault("https: event loop: unknown exception");
    }
  }
  t_runner = nullptr;
  if (left) {
    try {
      if (me.after) me.after();
    } catch (const std::exception& e) {
      s.Fault(std::string("https: answer of a handler that lost its loop: ") + e.what());
    } catch (...) {
      s.Fault("https: answer of a handler that lost its loop: unknown exception");
    }
    me.after = nullptr;
    s.waiting.fetch_sub(1, std::memory_order_relaxed);
  }
}

// How often the watchdog looks while handlers come.
constexpr int kTicksPerBound = 4;

// Makes a new thread the runner of loop, unless the handler that ran there
// when the state was `seen` has ended by the time the thread starts.
void TakeOver(const std::shared_ptr<EventLoops::State>& state, EventLoops::Loop* loop, uint64_t seen) {
  EventLoops::State& s = *state;
  {
    base::MutexLock lock(s.mu);
    if (s.stopping) return;
    ++s.runners;
  }
  s.waiting.fetch_add(1, std::memory_order_relaxed);
  pthread_t t;
  std::string why;
  try {
    why = StartThread(
        [state, loop, seen] {
          uint64_t expected = seen;
          // The new count, no handler running: the old runner's end fails
          // and tells it that it lost the loop.
          if (loop->state.compare_exchange_strong(expected, ((seen >> 1) + 1) << 1, std::memory_order_seq_cst)) {
            RunLoop(*state, *loop);
          } else {
            state->waiting.fetch_sub(1, std::memory_order_relaxed);  // the handler ended meanwhile
          }
          state->RunnerEnded();
        },
        s.opts.stack_bytes, &t);
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (why.empty()) {
    pthread_detach(t);
    return;
  }
  // Tried again at the next tick.
  s.waiting.fetch_sub(1, std::memory_order_relaxed);
  s.RunnerEnded();
}

void Watch(const std::shared_ptr<EventLoops::State>& state) {
  EventLoops::State& s = *state;
  const size_t n = s.loops.size();
  const auto bound = s.opts.takeover_after;
  const auto tick = std::max<Clock::duration>(bound / kTicksPerBound, std::chrono::milliseconds(1));
  std::vector<uint64_t> seen(n, ~uint64_t(0));
  std::vector<Clock::time_point> seen_at(n);
  std::vector<bool> taken(n, false);
  for (;;) {
    if (s.watchdog_word.load(std::memory_order_seq_cst) == kStop) return;
    const auto now = Clock::now();
    bool busy = false;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t st = s.loops[i]->state.load(std::memory_order_seq_cst);
      if (st != seen[i]) {  // handlers came and went, or one started: it is seen from now
        busy = true;
        seen[i] = st;
        seen_at[i] = now;
        taken[i] = false;
        continue;
      }
      if ((st & 1) == 0) continue;
      busy = true;
      if (!taken[i] && now - seen_at[i] >= bound && s.waiting.load(std::memory_order_relaxed) < s.opts.max_waiting) {
        TakeOver(state, s.loops[i].get(), st);
        taken[i] = true;
      }
    }
    if (!busy) {
      // A whole tick without a handler: sleep until one starts. A handler
      // that started before the word was set is seen in the look below.
      uint32_t ticking = kTicking;
      if (!s.watchdog_word.compare_exchange_strong(ticking, kAsleep, std::memory_order_seq_cst)) return;
      bool started = false;
      for (size_t i = 0; i < n; ++i) started = started || s.loops[i]->state.load(std::memory_order_seq_cst) != seen[i];
      if (!started) Futex(&s.watchdog_word, FUTEX_WAIT_PRIVATE, kAsleep, nullptr);
      uint32_t asleep = kAsleep;
      s.watchdog_word.compare_exchange_strong(asleep, kTicking, std::memory_order_seq_cst);
      continue;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tick).count();
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    Futex(&s.watchdog_word, FUTEX_WAIT_PRIVATE, kTicking, &ts);
  }
}

}  // namespace

EventLoops::EventLoops(Options opts) : s_(std::make_shared<State>()) {
  s_->opts = std::move(opts);
  for (size_t i = 0; i < std::max<size_t>(1, s_->opts.loops); ++i) {
    s_->loops.push_back(std::make_unique<Loop>());
    s_->loops.back()->owner = s_.get();
    // A loop's reactor (its epoll, wake-up and timer descriptors) comes with
    // its first I/O object. Made now, so that the descriptors are open when
    // the server sizes its connection budget, not taken from it at the
    // loop's first client.
    boost::asio::steady_timer reactor_now(s_->loops.back()->ioc);
  }
}

EventLoops::~EventLoops() {
  Stop();
  // Here, not with the last holder of the state (which may be a runner that
  // is ending): pending events hold connections, which refer to the server.
  s_->loops.clear();
}

size_t EventLoops::size() const { return s_->loops.size(); }

boost::asio::io_context& EventLoops::ioc(size_t i) { return s_->loops[i]->ioc; }

std::string EventLoops::Start() {
  State& s = *s_;
  std::string why;
  size_t running = 0;
  for (auto& loop : s.loops) {
    loop->work.emplace(loop->ioc.get_executor());
    {
      base::MutexLock lock(s.mu);
      ++s.runners;
    }
    pthread_t t;
    Loop* l = loop.get();
    why = StartThread(
        [state = s_, l] {
          RunLoop(*state, *l);
          state->RunnerEnded();
        },
        s.opts.stack_bytes, &t);
    if (!why.empty()) {
      s.RunnerEnded();
      loop->work.reset();
      break;
    }
    pthread_detach(t);
    ++running;
  }
  if (running == 0) return why;
  // Loops whose thread could not start get no connections.
  s.loops.resize(running);
  if (StartThread([state = s_] { Watch(state); }, 256 * 1024, &s.watchdog).empty()) {
    s.watchdog_running = true;
  }  // without a watchdog a handler that waits holds its loop, as a quick one does
  return "";
}

void EventLoops::Stop() {
  State& s = *s_;
  {
    base::MutexLock lock(s.mu);
    if (s.stopping) return;
    s.stopping = true;
  }
  s.watchdog_word.store(kStop, std::memory_order_seq_cst);
  Futex(&s.watchdog_word, FUTEX_WAKE_PRIVATE, 1, nullptr);
  if (s.watchdog_running) pthread_join(s.watchdog, nullptr);
  s.watchdog_running = false;
  for (auto& loop : s.loops) {
    loop->work.reset();
    loop->ioc.stop();
  }
  base::MutexLock lock(s.mu);
  while (s.runners != 0) s.cv.wait(s.mu);
}

bool OnLoopThread() { return t_runner != nullptr; }

// ---- InlineRun ----

InlineRun::InlineRun() {
  if (t_runner == nullptr) return;
  loop_ = t_runner->loop;
  // Only this thread changes the state while no handler runs.
  const uint64_t before = loop_->state.load(std::memory_order_relaxed);
  entered_ = (((before >> 1) + 1) << 1) | 1;
  loop_->state.store(entered_, std::memory_order_seq_cst);
  std::atomic<uint32_t>& word = loop_->owner->watchdog_word;
  if (word.load(std::memory_order_seq_cst) == kAsleep) {
    uint32_t asleep = kAsleep;
    if (word.compare_exchange_strong(asleep, kTicking, std::memory_order_seq_cst)) {
      Futex(&word, FUTEX_WAKE_PRIVATE, 1, nullptr);
    }
  }
}

InlineRun::~InlineRun() {
  if (!finished_) Finish();
}

bool InlineRun::Finish() {
  if (finished_) return kept_;
  finished_ = true;
  if (loop_ == nullptr) return true;
  uint64_t expected = entered_;
  kept_ = loop_->state.compare_exchange_strong(expected, entered_ & ~uint64_t(1), std::memory_order_seq_cst);
  return kept_;
}

void InlineRun::Leave(std::function<void()> after) {
  if (t_runner != nullptr) t_runner->after = std::move(after);
  throw LoopLeft{};
}

// ---- HandBackAllocate ----

namespace {

// Blocks of one size; larger asks go to the heap. Kept up to a bound, beyond
// which a block goes back to the heap.
constexpr size_t kHandBackBlock = 256;
constexpr size_t kHandBackKept = 1024;

struct HandBackBlocks {
  base::Mutex mu;
  std::vector<void*> free ZOR_GUARDED_BY(mu);
  HandBackBlocks() { free.reserve(kHandBackKept); }
};

HandBackBlocks& Blocks() {
  static base::NoDestructor<HandBackBlocks> blocks;  // used by threads that may outlive static destruction
  return *blocks;
}

}  // namespace

void* HandBackAllocate(size_t bytes) {
  if (bytes > kHandBackBlock) return ::operator new(bytes);
  HandBackBlocks& b = Blocks();
  {
    base::MutexLock lock(b.mu);
    if (!b.free.empty()) {
      void* p = b.free.back();
      b.free.pop_back();
      return p;
    }
  }
  return ::operator new(kHandBackBlock);
}

void HandBackFree(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes > kHandBackBlock) return ::operator delete(p);
  HandBackBlocks& b = Blocks();
  {
    base::MutexLock lock(b.mu);
    if (b.free.size() < kHandBackKept) {
      b.free.push_back(p);
      return;
    }
  }
  ::operator delete(p);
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
  base::ReleasableMutexLock lock(s.mu);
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
    lock.Unlock();
    w->Wake();
    return true;
  }
  if (s.threads >= s.max_threads) return true;  // the next free thread takes it
  ++s.threads;
  lock.Unlock();
  pthread_t t;
  std::string why;
  try {
    why = StartThread([state = s_] { Run(state); }, s.stack_bytes, &t);
  } catch (const std::exception& e) {  // no memory for the thread's closure
    why = e.what();
  }
  lock.Lock();
  if (why.empty()) {
    pthread_detach(t);
    return true;
  }
  --s.threads;
  s.done_cv.notify_all();
  if (s.threads > 0) return true;  // a running thread takes it in turn
  s.queue.pop_back();              // nobody else could have taken it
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
  base::ReleasableMutexLock lock(s.mu);
  for (;;) {
    if (!s.queue.empty()) {
      task = Take(s);
      lock.Unlock();
      task();  // tasks catch their own exceptions
      task = nullptr;
      may_look = true;
      lock.Lock();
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
      lock.Unlock();
      // Yielding, not spinning in place: on a busy machine the looking
      // thread leaves its core to threads with work.
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (s.queued.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) {
        sched_yield();
      }
      lock.Lock();
      --s.spinning;
      continue;  // takes a task, or sleeps
    }
    s.idle.push_back(&w);
    lock.Unlock();
    bool woke = w.WaitFor(kIdleExit);
    lock.Lock();
    if (!woke) {
      auto it = std::find(s.idle.begin(), s.idle.end(), &w);
      if (it != s.idle.end()) {  // idle too long
        s.idle.erase(it);
        if (!s.queue.empty()) continue;
        break;
      }
      lock.Unlock();
      w.Wait();  // woken just now: at once
      lock.Lock();
    }
  }
  --s.threads;
  s.done_cv.notify_all();
}

void HandlerPool::Stop() {
  State& s = *s_;
  base::MutexLock lock(s.mu);
  s.stopping = true;
  for (Worker* w : s.idle) w->Wake();
  s.idle.clear();
  while (s.threads != 0) s.done_cv.wait(s.mu);
  s.queue.clear();
  s.queued.store(0, std::memory_order_relaxed);
}

}  // namespace https::detail
