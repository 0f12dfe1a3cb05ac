// Throughput of the log facade writing to a file opened for appending.
//
//   BM_RequestEntries  the 11 debug entries one token-checked request writes
//   BM_Entry600        entries of about 600 bytes at level info
//
// Each runs on 1 and on 8 threads; items/s counts entries in wall-clock time.
// The file is emptied whenever it passes 64 MiB, so that the figures are those
// of the facade and the page cache, not of the disk's write-back (which, with
// gigabytes of dirty pages, throttles every writer of the machine).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/gofmt/gofmt.h"
#include "testsupport/testsupport.h"
#include "zor/shared/zlog/zlog.h"

namespace {

struct Fixture {
  testsupport::TempDir dir{"zlogbench"};
  std::string path = dir.file("zorconfiguration.log");
  std::shared_ptr<zlog::LogFile> file;
  Fixture() {
    gofmt::error err;
    file = zlog::LogFile::Open(path, &err);
    if (!file) std::abort();
    zlog::ZlogInit(zlog::Logger{file, "debug", "ZOR-BENCH"});
  }
  // Empties the file so that the runs do not fill the disk; appends go on at
  // the new end.
  void Truncate() const {
    if (::ftruncate(file->fd(), 0) != 0) std::abort();
  }
  off_t Size() const {
    struct stat st {};
    ::fstat(file->fd(), &st);
    return st.st_size;
  }
  void KeepSmall() const {
    if (Size() > (64 << 20)) Truncate();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

const zlog::LogFields kRestLog{zlog::mod::REST, zlog::op::HANDLER, nullptr};
const zlog::LogFields kAuthLog{zlog::mod::AREST, zlog::op::JWTTOKEN, nullptr};

// What the request chain of a token-checked route logs at level debug.
void OneRequest(const std::string& dump, const void* request) {
  static const std::string label = "ServeHTTP:";
  static const std::string uri = "/api/v1/config/createservercerts";
  kRestLog.Debugf("%s Start\n", label);
  kRestLog.Debugf("URL=%s URI=%s\n", uri, uri);
  kRestLog.Debugf("%v\n", dump);
  kRestLog.Debugf("WithContext: r=%p ctxKey=%v ctx=%v\n", request, 2, "context.Background.WithCancel");
  kAuthLog.Debug("https://127.0.0.1:8105" + uri);
  kAuthLog.Debugf("Token roles %v for %s", "executeadmin", uri);
  kAuthLog.Debugf("Route %s allowed for role %s", uri, "executeadmin");
  kRestLog.Debugf("http status=%v(%s)\n", 200, "OK");
  kRestLog.Debugf("%s\t%s\t%v\n", "POST", uri, "1.234ms");
  kRestLog.Debugf("%s End\n", label);
  kRestLog.Debug("request done");
}
constexpr int kEntriesPerRequest = 11;

// Bytes per entry of the benchmark about to run, measured by its set-up.
double g_entry_bytes = 0;

void Finish(benchmark::State& state, std::int64_t entries) {
  state.SetItemsProcessed(entries);
  state.counters["bytes_per_entry"] = benchmark::Counter(g_entry_bytes, benchmark::Counter::kAvgThreads);
}

const std::string kDump =
    "&{Method:POST URL:/api/v1/config/createservercerts Proto:HTTP/1.1 Header:map[Accept:[*/*] "
    "Authorization:[Bearer <redacted>] Content-Length:[2] Content-Type:[application/json] "
    "User-Agent:[bench]] ContentLength:2 Host:127.0.0.1:8105 RemoteAddr:127.0.0.1:40000 "
    "RequestURI:/api/v1/config/createservercerts}";

void BM_RequestEntries(benchmark::State& state) {
  int request = 0;
  unsigned n = 0;
  for (auto _ : state) {
    OneRequest(kDump, &request);
    if (++n % 128 == 0) F().KeepSmall();
  }
  Finish(state, static_cast<std::int64_t>(state.iterations()) * kEntriesPerRequest);
}
BENCHMARK(BM_RequestEntries)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Setup([](const benchmark::State&) {
      if (zlog::SetLogLevel("debug")) std::abort();
      F().Truncate();
      int request = 0;
      OneRequest(kDump, &request);
      g_entry_bytes = static_cast<double>(F().Size()) / kEntriesPerRequest;
      F().Truncate();
    })
    ->Teardown([](const benchmark::State&) { F().Truncate(); });

// time="...Z" (27) + level=info (11) + msg="..." (7) + text + line feed = 600
// bytes in the UTC zone.
std::string Text600() {
  std::string text;
  while (text.size() < 554) text += "Request from 127.0.0.1 for /api/v1/config/ took 1.2ms; ";
  text.resize(554);
  return text;
}
const zlog::LogFields kConfigLog{zlog::mod::CONFIG, zlog::op::READ, nullptr};

void BM_Entry600(benchmark::State& state) {
  static const std::string text = Text600();
  unsigned n = 0;
  for (auto _ : state) {
    kConfigLog.Infof("%s", text);
    if (++n % 1024 == 0) F().KeepSmall();
  }
  Finish(state, static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Entry600)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Setup([](const benchmark::State&) {
      if (zlog::SetLogLevel("info")) std::abort();
      F().Truncate();
      kConfigLog.Infof("%s", Text600());
      g_entry_bytes = static_cast<double>(F().Size());
      F().Truncate();
    })
    ->Teardown([](const benchmark::State&) { F().Truncate(); });

}  // namespace
