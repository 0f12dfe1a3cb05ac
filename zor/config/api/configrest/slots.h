#pragma once
// Caps on the slow work that requests without a token can start.
#include <atomic>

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
using ProgramSlot = InFlightSlot<RequestProgram, kMaxRequestPrograms>;

// The routes' own failure, for a request that found no program slot.
inline pyxerr::Error TooManyPrograms() {
  return pyxerr::New(pyxerr::ErrInternalError, "Too many programs running, try again later");
}

}  // namespace configrest
