// The hand-off of a request from its loop to a handler thread and its
// answer's way back, as a connection makes them, without TLS or a handler:
// the processor time and the switches of the whole process per round trip,
// with one request at a time and with several in flight. Then its steps
// alone: waking a handler thread that sleeps, waking a loop that waits for
// events, and freeing on one thread what another allocated.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/https/threads.h"

namespace {

using https::detail::EventLoops;
using https::detail::HandlerPool;

double ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

double Switches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_nvcsw + ru.ru_nivcsw);
}

// What a round trip carries, as a connection hands it off: a hold on the
// connection and the request going out, an answer of a few hundred bytes
// made on the handler thread coming back.
struct Request {
  std::string body = std::string(64, 'r');
};

struct Flow {
  boost::asio::io_context* ioc = nullptr;
  HandlerPool* pool = nullptr;
  base::Mutex mu;
  std::condition_variable_any cv;
  int left = 0;                        // round trips still to start, on the loop
  int running ZOR_GUARDED_BY(mu) = 0;  // connections in flight
};

struct Conn : std::enable_shared_from_this<Conn> {
  Flow* flow = nullptr;
  std::shared_ptr<Conn> self;
  std::shared_ptr<Request> req;
  std::string answer;
  size_t answer_bytes = 0;

  struct Back {
    std::shared_ptr<Conn> self;
    using allocator_type = https::detail::HandBackAllocator<void>;
    allocator_type get_allocator() const noexcept { return {}; }
    void operator()() const { self->Answered(); }
  };

  // On the loop.
  void Next() {
    if (flow->left == 0) {
      base::MutexLock lock(flow->mu);
      if (--flow->running == 0) flow->cv.notify_all();
      return;
    }
    --flow->left;
    req = std::make_shared<Request>();
    self = shared_from_this();
    flow->pool->Submit([this] {
      answer.assign(300, 'a');
      boost::asio::post(*flow->ioc, Back{std::move(self)});
    });
  }
  void Answered() {
    std::shared_ptr<Request> r = std::move(req);
    std::string a = std::move(answer);
    answer_bytes += a.size();
    Next();
  }
};

void BM_HandOffRoundTrip(benchmark::State& state) {
  const int in_flight = int(state.range(0));
  constexpr int kRoundTrips = 2000;
  EventLoops::Options o;
  o.loops = 1;
  o.stack_bytes = 256 * 1024;
  EventLoops loops(o);
  if (!loops.Start().empty()) return state.SkipWithError("no loop");
  HandlerPool pool(64, 256 * 1024);
  auto flow = std::make_shared<Flow>();
  flow->ioc = &loops.ioc(0);
  flow->pool = &pool;
  std::vector<std::shared_ptr<Conn>> conns;
  for (int i = 0; i < in_flight; ++i) {
    conns.push_back(std::make_shared<Conn>());
    conns.back()->flow = flow.get();
  }
  double cpu = 0, switches = 0;
  int64_t trips = 0;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuNs(), sw0 = Switches();
    {
      base::MutexLock lock(flow->mu);
      flow->running = in_flight;
    }
    boost::asio::post(*flow->ioc, [&flow, &conns] {
      flow->left = kRoundTrips;
      for (auto& c : conns) c->Next();
    });
    {
      base::MutexLock lock(flow->mu);
      while (flow->running != 0) flow->cv.wait(flow->mu);
    }
    cpu += ProcessCpuNs() - cpu0;
    switches += Switches() - sw0;
    trips += kRoundTrips;
  }
  pool.Stop();
  loops.Stop();
  state.counters["cpu_ns"] = benchmark::Counter(cpu / double(trips));
  state.counters["switches"] = benchmark::Counter(switches / double(trips));
  state.SetItemsProcessed(trips);
}
BENCHMARK(BM_HandOffRoundTrip)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A task for a handler thread that sleeps: the time until it runs, and the
// submitting thread's processor time in Submit (the wake).
void BM_WakeSleepingHandlerThread(benchmark::State& state) {
  using Steady = std::chrono::steady_clock;
  HandlerPool pool(1, 256 * 1024);
  std::atomic<int64_t> ran_at{0};
  double submit_cpu = 0;
  int64_t n = 0;
  for (auto _ : state) {
    // Longer than a handler thread looks for work before it sleeps.
    std::this_thread::sleep_for(std::chrono::microseconds(600));
    ran_at.store(0);
    const double c0 = ThreadCpuNs();
    const auto t0 = Steady::now();
    pool.Submit([&] { ran_at.store(Steady::now().time_since_epoch().count()); });
    submit_cpu += ThreadCpuNs() - c0;
    int64_t at;
    while ((at = ran_at.load()) == 0) {
    }
    state.SetIterationTime(double(at - t0.time_since_epoch().count()) * 1e-9);
    ++n;
  }
  pool.Stop();
  state.counters["submit_cpu_ns"] = benchmark::Counter(submit_cpu / double(n));
}
BENCHMARK(BM_WakeSleepingHandlerThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

// An answer posted to a loop that waits for events: the time until it runs
// there, and the posting thread's processor time in the post; the event's
// memory from the heap (arg 0) or from the kept blocks (arg 1).
void BM_PostToWaitingLoop(benchmark::State& state) {
  const bool kept = state.range(0) == 1;
  using Steady = std::chrono::steady_clock;
  EventLoops::Options o;
  o.loops = 1;
  o.stack_bytes = 256 * 1024;
  EventLoops loops(o);
  if (!loops.Start().empty()) return state.SkipWithError("no loop");
  std::atomic<int64_t> ran_at{0};
  double post_cpu = 0;
  int64_t n = 0;
  struct Back {
    std::atomic<int64_t>* ran_at;
    using allocator_type = https::detail::HandBackAllocator<void>;
    allocator_type get_allocator() const noexcept { return {}; }
    void operator()() const { ran_at->store(Steady::now().time_since_epoch().count()); }
  };
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // the loop is back in its wait
    ran_at.store(0);
    const double c0 = ThreadCpuNs();
    const auto t0 = Steady::now();
    if (kept) {
      boost::asio::post(loops.ioc(0), Back{&ran_at});
    } else {
      boost::asio::post(loops.ioc(0), [&ran_at] { ran_at.store(Steady::now().time_since_epoch().count()); });
    }
    post_cpu += ThreadCpuNs() - c0;
    int64_t at;
    while ((at = ran_at.load()) == 0) {
    }
    state.SetIterationTime(double(at - t0.time_since_epoch().count()) * 1e-9);
    ++n;
  }
  loops.Stop();
  state.counters["post_cpu_ns"] = benchmark::Counter(post_cpu / double(n));
}
BENCHMARK(BM_PostToWaitingLoop)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Blocks of an answer's size, allocated on one thread and freed on another
// (arg 1) or on the same one (arg 0), while both threads keep allocating:
// the processor time of a free and of a malloc.
void BM_FreeAcrossThreads(benchmark::State& state) {
  const bool across = state.range(0) == 1;
  constexpr int kBlocks = 64;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<void*> handed;
  bool stop = false;
  double other_free_ns = 0;
  int64_t other_frees = 0;
  // The other thread: frees what it is handed, and allocates and frees its own.
  std::thread other([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || !handed.empty(); });
      if (handed.empty() && stop) return;
      std::vector<void*> mine;
      mine.swap(handed);
      lock.unlock();
      const double c0 = ThreadCpuNs();
      for (void* p : mine) std::free(p);
      other_free_ns += ThreadCpuNs() - c0;
      other_frees += int64_t(mine.size());
      for (int i = 0; i < kBlocks; ++i) {
        void* p = std::malloc(300);
        benchmark::DoNotOptimize(p);
        std::free(p);
      }
      lock.lock();
      cv.notify_all();
    }
  });
  double malloc_ns = 0, free_ns = 0;
  int64_t n = 0;
  for (auto _ : state) {
    std::vector<void*> blocks(kBlocks);
    const double c0 = ThreadCpuNs();
    for (auto& b : blocks) b = std::malloc(300);
    malloc_ns += ThreadCpuNs() - c0;
    n += kBlocks;
    if (across) {
      std::unique_lock lock(mu);
      handed = std::move(blocks);
      cv.notify_all();
      cv.wait(lock, [&] { return handed.empty(); });
    } else {
      const double c1 = ThreadCpuNs();
      for (void* b : blocks) std::free(b);
      free_ns += ThreadCpuNs() - c1;
    }
  }
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  other.join();
  state.counters["malloc_ns"] = benchmark::Counter(malloc_ns / double(n));
  state.counters["free_ns"] = benchmark::Counter(across ? other_free_ns / double(other_frees) : free_ns / double(n));
}
BENCHMARK(BM_FreeAcrossThreads)->Arg(0)->Arg(1);

}  // namespace
