// The configuration status file and the health checker's report.
#include <cerrno>
#include <string>

#include "platform/exec/exec.h"
#include "platform/gofmt/record.h"
#include "platform/gojson/gojson.h"
#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/api/configrest/slots.h"
#include "zor/config/common/hostops.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {

namespace {

// The four keys of the status file that the summary answers.
struct ConfigStatusSummary {
  // The defaults are what a missing key answers: a file holding {} gives zorConfigSuccess false
  // and an empty configType.
  bool ZorConfigSuccess = false;
  std::string ConfigType;
  std::string GatewayAddress;
  std::string Zorsserver;
};
// The order here is the order of the keys in the answer, whatever it was in the file. The first
// two keys are written even when empty; the last two are left out then.
GO_RECORD(ConfigStatusSummary, (ZorConfigSuccess, "zorConfigSuccess"), (ConfigType, "configType"),
          (GatewayAddress, "gatewayAddress", gofmt::OmitEmpty), (Zorsserver, "zorserver", gofmt::OmitEmpty))

const zlog::LogFields kInitLog{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr};
const zlog::LogFields kReadLog{zlog::mod::ZORCONFIG, zlog::op::READ, nullptr};

// Shared by both read routes. The caller gets the same error in either case below; whether the
// file is missing only selects the log text.
gofmt::error ReadStatusFile(std::string* content) {
  gofmt::error err = common::ReadWholeFile(paths::P(paths::kConfigStatusFile), content);
  if (!err) return nullptr;
  auto os = pyxerr::AsDriverError(err);
  // os is tested first because an error need not come from the operating system; such a one is
  // logged as a read error.
  if (os && os->NativeCode() == ENOENT) {
    kInitLog.Errorf("ZOR Config file not found, err: %v\n", err);
  } else {
    kInitLog.Errorf("Error reading ZOR Config file, err: %v\n", err);
  }
  return err;
}

// Runs the health checker with one argument; its error output goes into the
// failure.
gofmt::error RunHealthChecker(const char* arg, const char* failureLog, bool limited = false) {
  const std::string program = paths::P(paths::kZorHealth);
  // limited selects RunLimited in place of the plain run; it is off unless the caller asks for it.
  const exec::Result res = limited ? common::RunLimited(program, {arg}) : exec::Run(program, {arg});
  // Error output alone is no failure: a checker that warns and exits 0 passes. When it exits 1,
  // what it printed comes first in the detail, followed by the exit status.
  if (pyxerr::Error err = common::CapturedFailure(res, false)) {
    kReadLog.Errorf(failureLog, err);
    return err;
  }
  return nullptr;
}

// Called before a run, so that a missing checker is reported as a stat error on its path and not
// as a failed run.
gofmt::error HealthBinaryPresent() {
  if (gofmt::error err = common::StatPath(paths::P(paths::kZorHealth))) {
    kInitLog.Errorf("ZOR Health Binary not found, err: %v\n", err);
    return err;
  }
  return nullptr;
}

// A checker that exits 0 need not have written a report, hence this separate look. It tests
// presence only; reading comes later and can still fail.
gofmt::error HealthReportPresent() {
  if (gofmt::error err = common::StatPath(paths::P(paths::kHealthFile))) {
    kInitLog.Errorf("ZOR Health Status file not found, err: %v\n", err);
    return err;
  }
  return nullptr;
}

// The report goes out as it stands, neither parsed nor given a Content-Type. Writing the body
// without a status first gives 200.
gofmt::error WriteHealthReport(rest::ResponseWriter& w) {
  std::string report;
  if (gofmt::error err = common::ReadWholeFile(paths::P(paths::kHealthFile), &report)) {
    kInitLog.Errorf("Error reading ZOR Health Status file, err: %v\n", err);
    return err;
  }
  w.Write(report);
  return nullptr;
}

}  // namespace

// The file is parsed into the summary and encoded again, so keys outside the record are dropped
// and a file that is not valid JSON fails the request. All failures return before the first write.
gofmt::error ReadZORConfigStatus(const common::Stores&, rest::ResponseWriter& w, rest::Request&) {
  std::string content;
  if (gofmt::error err = ReadStatusFile(&content)) return err;
  ConfigStatusSummary summary;
  if (gofmt::error err = gojson::Unmarshal(content, &summary)) {
    kInitLog.Errorf("Unable to unmarshal configuration file, err: %v\n", err);
    return err;
  }
  auto out = gojson::Marshal(summary);
  if (out.err()) {
    kInitLog.Errorf("JSON encoding error: %s", out.err());
    return pyxerr::New(pyxerr::ErrInternalError, "Error encoding response for configuration status", out.err());
  }
  // Headers go out with the first write of the body, so this must stay ahead of it.
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  w.Write(out.value() + "\n");
  // The body has gone out with status 200; this only gives the status entry.
  w.WriteHeader(200);
  return nullptr;
}

// Unlike the summary, this never parses the file: its bytes are answered unchanged, with no
// newline added, even when they are not JSON.
gofmt::error ReadDetailedZORConfigStatus(const common::Stores&, rest::ResponseWriter& w, rest::Request&) {
  std::string content;
  if (gofmt::error err = ReadStatusFile(&content)) return err;
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  w.Write(content);
  w.WriteHeader(200);
  return nullptr;
}

// The body is stored as received, without a check that it is JSON. After a body such as "not json"
// the summary route fails until the next good update, and an empty body leaves an empty file.
gofmt::error UpdateConfigStatus(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  const std::string path = paths::P(paths::kConfigStatusFile);
  // The route replaces the node's status file; it never creates one.
  if (gofmt::error err = common::StatPath(path)) {
    kInitLog.Errorf("ZOR Config file not found, err: %v\n", err);
    return err;
  }
  // A new file put in place, so that a reader never sees a part of a body.
  safefile::Failure fail;
  // 0644 does not change the mode of a file that is already there: one kept at 0640 stays at 0640.
  if (!safefile::WriteFile(path, r.body, 0644, &fail)) {
    // The failed operation, its path and the errno are put together into an error of the same kind
    // as the other file errors.
    gofmt::error err = pyxerr::NewOsError(fail.op, fail.path, fail.errnum);
    kInitLog.Errorf("Error writing ZOR Config file, err: %v\n", err);
    return err;
  }
  w.WriteHeader(200);
  return nullptr;
}

gofmt::error HealthCheck(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  // Checked before a slot is taken, so a missing checker uses none.
  if (gofmt::error err = HealthBinaryPresent()) return err;
  {
    // The inner block ends the slot's life as soon as the checker has finished; the report is
    // looked up and read outside it.
    ProgramSlot slot(r.remote_addr);
    if (!slot.taken()) {
      pyxerr::Error err = TooManyPrograms();
      // A refusal is logged with the same text as a failed run, so only the error part tells them
      // apart.
      kReadLog.Errorf("Getting Health Status failed : %v", err);
      return err;
    }
    if (gofmt::error err = RunHealthChecker("-web", "Getting Health Status failed : %v", true)) return err;
  }
  if (gofmt::error err = HealthReportPresent()) return err;
  return WriteHealthReport(w);
}

// Two runs of the checker, a repair and then a fresh report, both without the limit HealthCheck
// sets. A step that fails ends the request, so a failed repair leads to no new report.
gofmt::error Autofix(const common::Stores&, rest::ResponseWriter& w, rest::Request&) {
  if (gofmt::error err = HealthBinaryPresent()) return err;
  if (gofmt::error err = RunHealthChecker("-autofix", "Autofixing ZOR Server failed : %v")) return err;
  // The report must exist before a new one is asked for.
  if (gofmt::error err = HealthReportPresent()) return err;
  if (gofmt::error err = RunHealthChecker("-web", "Getting Health Status failed : %v")) return err;
  return WriteHealthReport(w);
}

}  // namespace configrest
