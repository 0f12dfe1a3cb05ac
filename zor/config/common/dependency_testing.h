#pragma once
// Test hooks of the dependency checks.
#include <chrono>

namespace common::testing {

// The wait between two requests to a search-index node that answers 503
// (10 s unless changed).
void SetESRetryWait(std::chrono::milliseconds wait);

}  // namespace common::testing
