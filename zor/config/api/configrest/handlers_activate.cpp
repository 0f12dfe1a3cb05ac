// The activation scripts: a script of the product's script directory, named
// in the request, run through the shell interpreter.
#include <string>

#include "platform/exec/exec.h"
#include "platform/gojson/gojson.h"
#include "platform/paths/paths.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/common/hostops.h"
#include "zor/config/common/scripts.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {

namespace {

const zlog::LogFields kReadLog{zlog::mod::ZORCONFIG, zlog::op::READ, nullptr};

// Decodes the request, checks the name and that the script exists, and runs
// it: /bin/sh with the script's full path as its only argument.
gofmt::error RunNamedScript(const rest::Request& r, std::string* script, exec::Result* res) {
  common::ActivateScriptType req;
  if (gofmt::error cause = gojson::Decode(r.body, &req)) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, "Error while decoding the request", cause);
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, err}.Error();
    return err;
  }
  if (gofmt::error err = common::CheckScriptName(req.ScriptName)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, err}.Error();
    return err;
  }
  *script = common::ScriptPath(req.ScriptName);
  bool missing = false;
  if (gofmt::error err = common::StatPath(*script, &missing); missing) {
    kReadLog.Errorf("Activate script not found: %v", err);
    return err;
  }
  *res = exec::Run(paths::kShell, {*script});
  return nullptr;
}

}  // namespace

gofmt::error RunActivateScript(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  std::string script;
  exec::Result res;
  if (gofmt::error err = RunNamedScript(r, &script, &res)) return err;
  // Any complaint on the error stream fails the run, whatever the exit status.
  if (pyxerr::Error err = common::CapturedFailure(res, true)) {
    kReadLog.Errorf("Writing : %v", err);
    return err;
  }
  kReadLog.Debug(res.out);
  w.WriteHeader(200);
  return nullptr;
}

gofmt::error RunHAActivateScript(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  std::string script;
  exec::Result res;
  if (gofmt::error err = RunNamedScript(r, &script, &res)) return err;
  switch (res.outcome) {
    case exec::Outcome::kNotFound:
    case exec::Outcome::kStartFailed:
      return common::RunFailure(res);
    case exec::Outcome::kExited:
    case exec::Outcome::kSignaled:
      if (res.ok()) break;
      kReadLog.Errorf("Exit Status of %s : %d", script, res.exit_code);
      return common::RunFailure(res);
    case exec::Outcome::kWaitFailed:
    case exec::Outcome::kReadFailed:
    case exec::Outcome::kOutputTooLarge:
      // The script's end or output is unknown, so its success cannot be claimed.
      kReadLog.Errorf("cmd.Wait: %v", common::RunFailure(res));
      return common::RunFailure(res);
  }
  w.WriteHeader(200);
  return nullptr;
}

}  // namespace configrest
