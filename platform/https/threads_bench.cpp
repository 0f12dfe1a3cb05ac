// The hand-off of a request from its loop to a handler thread and its
// answer's way back, as a connection makes them, without TLS or a handler:
// the processor time and the switches of the whole process per round trip,
// with one request at a time and with several in flight.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/https/threads.h"

namespace {

using https::detail::EventLoops;
using https::detail::HandlerPool;

double ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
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
  std::mutex mu;
  std::condition_variable cv;
  int left = 0;     // round trips still to start, on the loop
  int running = 0;  // connections in flight; guarded by mu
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
      std::lock_guard lock(flow->mu);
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
      std::lock_guard lock(flow->mu);
      flow->running = in_flight;
    }
    boost::asio::post(*flow->ioc, [&flow, &conns] {
      flow->left = kRoundTrips;
      for (auto& c : conns) c->Next();
    });
    std::unique_lock lock(flow->mu);
    flow->cv.wait(lock, [&] { return flow->running == 0; });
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

}  // namespace
