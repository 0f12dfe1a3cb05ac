#pragma once
// Test hooks of the token key stores.
#include <cstdint>

namespace zjwt::testing {

// Replaces the clock that issuing and checking read (nanoseconds since 1970);
// null restores the system clock.
void SetClock(std::int64_t (*now_ns)());

// Empties both store slots.
void ResetSlots();

}  // namespace zjwt::testing
