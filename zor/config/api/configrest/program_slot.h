#pragma once
// The cap on outside programs that requests without a token start.
#include <atomic>

#include "zor/shared/pyxerr/pyxerr.h"

namespace configrest {

// Anyone may ask for a node list, a service state or a health report, and
// each starts a program that may take long: beyond this many at once such a
// request is refused at once, so that they cannot take the handler threads
// the other routes need.
inline constexpr int kMaxRequestPrograms = 16;

// One of the programs in flight, for as long as it lives; taken() is false
// when all were in use.
class ProgramSlot {
 public:
  ProgramSlot() : taken_(in_flight_.fetch_add(1, std::memory_order_acq_rel) < kMaxRequestPrograms) {}
  ~ProgramSlot() { in_flight_.fetch_sub(1, std::memory_order_acq_rel); }
  ProgramSlot(const ProgramSlot&) = delete;
  ProgramSlot& operator=(const ProgramSlot&) = delete;
  bool taken() const { return taken_; }
  // The routes' own failure, for a request that found no slot.
  static pyxerr::Error Refusal() {
    return pyxerr::New(pyxerr::ErrInternalError, "Too many programs running, try again later");
  }

 private:
  static inline std::atomic<int> in_flight_{0};
  const bool taken_;
};

}  // namespace configrest
