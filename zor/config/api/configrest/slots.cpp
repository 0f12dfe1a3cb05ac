#include "zor/config/api/configrest/slots.h"

#include <unordered_map>

#include "platform/base/thread_annotations.h"
#include "platform/https/https.h"

namespace configrest {
namespace {

// The programs each client runs now; a client with none has no entry, so
// the map holds at most the requests in flight.
struct Shares {
  base::Mutex mu;
  std::unordered_map<std::string, int> running ZOR_GUARDED_BY(mu);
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

}  // namespace

ProgramSlot::ProgramSlot(std::string_view remote_addr) : client_(ClientOf(remote_addr)) {
  if (https::OnEventLoop()) return;
  if (!any_.emplace().taken()) return;
  Shares& s = TheShares();
  base::MutexLock lock(s.mu);
  int& n = s.running[client_];
  if (n < kMaxProgramsPerClient) {
    ++n;
    counted_ = true;
  } else if (n == 0) {
    s.running.erase(client_);
  }
}

bool ProgramSlot::Free(std::string_view remote_addr) {
  if (AnyProgramSlot::Full()) return false;
  Shares& s = TheShares();
  base::MutexLock lock(s.mu);
  auto it = s.running.find(std::string(ClientOf(remote_addr)));
  return it == s.running.end() || it->second < kMaxProgramsPerClient;
}

ProgramSlot::~ProgramSlot() {
  if (!counted_) return;
  Shares& s = TheShares();
  base::MutexLock lock(s.mu);
  auto it = s.running.find(client_);
  if (it != s.running.end() && --it->second <= 0) s.running.erase(it);
}

}  // namespace configrest
