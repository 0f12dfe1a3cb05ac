#pragma once
// Caps on the slow work that requests without a token can start.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "zor/shared/pyxerr/pyxerr.h"

namespace configrest {

// One of at most kMax requests of one kind in flight, for as long as it
// lives; taken() is false when all were in use. Kind only keeps the counts of
// the kinds apart.
template <typename Kind, int kMax>
class InFlightSlot {
 public:
  InFlightSlot() : taken_(in_flight_.fetch_add(1, std::memory_order_acq_rel) < kMax) {}
  ~InFlightSlot() { in_flight_.fetch_sub(1, std::memory_order_acq_rel); }
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;
  bool taken() const { return taken_; }
  // All are in use now.
  static bool Full() { return in_flight_.load(std::memory_order_acquire) >= kMax; }

 private:
  static inline std::atomic<int> in_flight_{0};
  const bool taken_;
};

// Anyone may ask for a node list, a service state or a health report, and
// each starts a program that may take long: beyond this many at once such a
// request is refused at once, so that they cannot take the handler threads
// the other routes need.
inline constexpr int kMaxRequestPrograms = 16;

struct RequestProgram;
using AnyProgramSlot = InFlightSlot<RequestProgram, kMaxRequestPrograms>;

// Of those, one client (by its address) has at most this many at once: a
// program is mostly processor time, and a client that asks over and over
// would otherwise keep as many programs running as the cap allows, each
// taking a core from the requests of everybody else.
inline constexpr int kMaxProgramsPerClient = 2;

// And over time one client's programs have at most a share of one core: a
// program that ends has its processor time (its own, as the system counts
// it) charged to its client, who pays it back at this many times over in
// waiting. A quick program asked for again and again would otherwise run a
// few hundred times a second, starting programs being costly for the whole
// machine. A client may start programs while what it owes is paid back
// within kProgramAdvance: a tenth of that in processor at once, so that
// people using the pages never wait for their share.
inline constexpr int kProgramProcessorPayBack = 10;
inline constexpr std::chrono::seconds kProgramAdvance{10};

// A program slot of the request from remote_addr ("ip:port", as the server
// names the peer): taken() is false when the client has its share running,
// owes more processor than it may, or all slots are in use. The processor
// time of the programs run on this thread (exec::Run) while the slot lives
// is charged to the client at its end. None is taken on the server's event
// loop, which a program would hold: a request is handled there only when
// Free said no.
class ProgramSlot {
 public:
  explicit ProgramSlot(std::string_view remote_addr);
  ~ProgramSlot();
  ProgramSlot(const ProgramSlot&) = delete;
  ProgramSlot& operator=(const ProgramSlot&) = delete;
  bool taken() const { return counted_ && any_ && any_->taken(); }
  // Whether a slot is free for remote_addr now; an ask a moment later may
  // still find none.
  static bool Free(std::string_view remote_addr);

 private:
  std::optional<AnyProgramSlot> any_;
  std::string client_;
  bool counted_ = false;                          // counted in the client's share
  std::chrono::microseconds programs_before_{0};  // exec::ThreadProgramsProcessor() when taken
};

// The routes' own failure, for a request that found no program slot.
inline pyxerr::Error TooManyPrograms() {
  return pyxerr::New(pyxerr::ErrInternalError, "Too many programs running, try again later");
}

}  // namespace configrest
