#include "zor/config/api/configrest/slots.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "platform/base/thread_annotations.h"
#include "platform/exec/exec.h"
#include "platform/https/https.h"

namespace configrest {
namespace {

using Clock = std::chrono::steady_clock;

// A client's programs running now, and until when its programs' processor
// time is paid back.
struct Client {
  int running = 0;
  Clock::time_point paid_until{};
};

// A client that runs no program and owes nothing has no entry, so that the
// map holds the requests in flight and the clients that still owe.
struct Shares {
  base::Mutex mu;
  std::unordered_map<std::string, Client> clients ZOR_GUARDED_BY(mu);
};

Shares& TheShares() {
  static auto* shares = new Shares;  // used by handler threads until the process ends
  return *shares;
}

// The address without its port: a client's connections share its share.
std::string_view ClientOf(std::string_view remote_addr) {
  const size_t colon = remote_addr.rfind(':');
  return colon == std::string_view::npos ? remote_addr : remote_addr.substr(0, colon);
}

bool MayStart(const Client& c, Clock::time_point now) {
  return c.running < kMaxProgramsPerClient && c.paid_until <= now + kProgramAdvance;
}

bool Gone(const Client& c, Clock::time_point now) { return c.running <= 0 && c.paid_until <= now; }

}  // namespace

ProgramSlot::ProgramSlot(std::string_view remote_addr) : client_(ClientOf(remote_addr)) {
  if (https::OnEventLoop()) return;
  if (!any_.emplace().taken()) return;
  Shares& s = TheShares();
  const Clock::time_point now = Clock::now();
  base::MutexLock lock(s.mu);
  Client& c = s.clients[client_];
  if (MayStart(c, now)) {
    ++c.running;
    counted_ = true;
    programs_before_ = exec::ThreadProgramsProcessor();
  } else if (Gone(c, now)) {
    s.clients.erase(client_);
  }
}

bool ProgramSlot::Free(std::string_view remote_addr) {
  if (AnyProgramSlot::Full()) return false;
  Shares& s = TheShares();
  base::MutexLock lock(s.mu);
  auto it = s.clients.find(std::string(ClientOf(remote_addr)));
  return it == s.clients.end() || MayStart(it->second, Clock::now());
}

ProgramSlot::~ProgramSlot() {
  if (!counted_) return;
  const auto used = exec::ThreadProgramsProcessor() - programs_before_;
  Shares& s = TheShares();
  const Clock::time_point now = Clock::now();
  base::MutexLock lock(s.mu);
  auto it = s.clients.find(client_);
  if (it == s.clients.end()) return;
  Client& c = it->second;
  --c.running;
  c.paid_until = std::max(c.paid_until, now) + used * kProgramProcessorPayBack;
  if (Gone(c, now)) s.clients.erase(it);
  // Clients that paid back leave; each entry still there owes for what its
  // programs took, which the cap on programs at once bounds.
  if (s.clients.size() > 4 * size_t(kMaxRequestPrograms)) {
    for (auto i = s.clients.begin(); i != s.clients.end();) {
      i = Gone(i->second, now) ? s.clients.erase(i) : std::next(i);
    }
  }
}

}  // namespace configrest
