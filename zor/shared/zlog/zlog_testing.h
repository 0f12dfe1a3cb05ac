#pragma once
// Test hooks of the logging facade.

namespace zlog::testing {

// Back to the state of process start: uninitialised, standard output, no
// level source.
void Reset();

}  // namespace zlog::testing
