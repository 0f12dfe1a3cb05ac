#pragma once
// Small pieces shared by the routes that examine host files and run outside
// programs: the system's error texts for file status and reads, and the two
// ways a run's failure is reported.
#include <chrono>
#include <string>
#include <vector>

#include "platform/exec/exec.h"
#include "platform/gofmt/error.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace common {

// The status of path (following a final symbolic link): none when it can be
// examined, else "stat <path>: <reason>". *missing tells whether the reason
// is that the path does not exist.
gofmt::error StatPath(const std::string& path, bool* missing = nullptr);

// Reads the whole file: "open <path>: <reason>" or "read <path>: <reason>"
// on failure.
gofmt::error ReadWholeFile(const std::string& path, std::string* out);

// The failure of a run as a plain error ("exit status 3", "signal: killed",
// "exec: ...: executable file not found in $PATH"), none when it succeeded.
gofmt::error RunFailure(const exec::Result& res);

// A run judged with its error output: an ErrInternalError whose message is the
// captured error output and which wraps the run failure when there was one.
// None when the run succeeded and, if stderr_fails, wrote nothing on its error
// stream.
pyxerr::Error CapturedFailure(const exec::Result& res, bool stderr_fails);

// How long a program that a request without a token starts may run before
// it is killed and its run reported as failed ("signal: killed").
inline constexpr std::chrono::seconds kRequestProgramTimeLimit{60};

// Runs path with args as exec::Run does, within kRequestProgramTimeLimit.
exec::Result RunLimited(const std::string& path, const std::vector<std::string>& args,
                        exec::Capture capture = exec::Capture::kSeparate);

}  // namespace common
