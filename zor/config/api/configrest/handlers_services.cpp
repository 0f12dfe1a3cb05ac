// The host's service units and the product's container images.
#include <array>
#include <string>

#include "platform/exec/exec.h"
#include "platform/gojson/gojson.h"
#include "platform/paths/paths.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/api/configrest/slots.h"
#include "zor/config/common/hostops.h"
#include "zor/config/common/services.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {

namespace {

// Three handlers act on one unit named in the request and share ServeUnitRequest, which decodes,
// calls the back-end and logs a failure. The other two ignore the request and run a fixed job: the
// image script, or systemctl over the whole list of units. In each handler the 200 is written
// last, so an error return means nothing has gone to w.
const zlog::LogFields kReadLog{zlog::mod::ZORCONFIG, zlog::op::READ, nullptr};
const zlog::LogFields kExecLog{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr};

// The product's units in the order they are enabled; the log shipper is
// enabled first and once more after the gateway.
constexpr std::array<const char*, 13> kZorUnits = {
    "qiv-zor-fluentbit.service",     "qiv-zor-auth.service",       "qiv-zor-policy.service",
    "qiv-zor-data.service",          "qiv-zor-metadata.service",   "qiv-zor-mgmt.service",
    "qiv-zor-collector.service",     "qiv-zor-aggregator.service", "qiv-zor-repcollector.service",
    "qiv-zor-repaggregator.service", "qiv-zor-gateway.service",    "qiv-zor-fluentbit.service",
    "qiv-dashboard.service",
};
// Started by a single systemctl call, after the loop has enabled the units above.
constexpr const char kZorTarget[] = "qiv-zor-server.target";

// Decodes the request, hands it to the back-end and answers 200 on success.
template <class Fn>
gofmt::error ServeUnitRequest(rest::ResponseWriter& w, const rest::Request& r, Fn backend, const char* failureLog) {
  common::ServiceName req;
  if (gofmt::error err = gojson::Decode(r.body, &req)) {
    kReadLog.Errorf("Failed to unmarshall the request: %v", err);
    return err;
  }
  // The back-end runs only on a request that decoded, and its error is returned unchanged after
  // the log entry.
  if (gofmt::error err = backend(req)) {
    // failureLog is itself the format string, so it needs exactly one verb, for the error.
    kReadLog.Errorf(failureLog, err);
    return err;
  }
  w.WriteHeader(200);
  return nullptr;
}

// systemctl <verb> <unit>, its standard output appended to out.
gofmt::error RunSystemctl(const char* verb, const char* unit, std::string* out) {
  const exec::Result res = exec::Run("systemctl", {verb, unit});
  *out += res.out;
  // The output was appended before this check, so a caller can log what a failing command printed.
  return common::RunFailure(res);
}

}  // namespace

gofmt::error restartService(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  // Action comes from the request as well as Service; both are passed on as decoded.
  return ServeUnitRequest(
      w, r, [](const common::ServiceName& req) { return common::RestartService(req.Service, req.Action); },
      "Service restart failed: %v");
}

gofmt::error enableDisableService(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  return ServeUnitRequest(
      w, r, [](const common::ServiceName& req) { return common::EnableDisableService(req.Service, req.Action); },
      "Service restart failed: %v");
}

gofmt::error checkServiceStatus(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  // The lambda may hold r by reference because ServeUnitRequest calls it before returning and does
  // not keep it.
  return ServeUnitRequest(
      w, r,
      [&r](const common::ServiceName& req) -> gofmt::error {
        // Taken after the body has decoded, so a malformed request uses no slot; it lives until
        // the lambda returns, which covers the status check.
        ProgramSlot slot(r.remote_addr);
        // A refusal takes the path of a failed check: it is logged with the text below and
        // returned.
        if (!slot.taken()) return TooManyPrograms();
        return common::CheckServiceStatus(req.Service);
      },
      "Service Status check failed: %v");
}

gofmt::error loaddockerimages(const common::Stores&, rest::ResponseWriter& w, rest::Request&) {
  const std::string script = paths::P(paths::kActivateZorScript);
  bool missing = false;
  // The condition tests missing, not err. A stat failure that leaves missing false therefore goes
  // on to the run, whose own failure is then reported.
  if (gofmt::error err = common::StatPath(script, &missing); missing) {
    kReadLog.Errorf("activate zor script not found: %v", err);
    return err;
  }
  const exec::Result res = exec::Run(script, {}, exec::Capture::kDiscard);
  if (gofmt::error err = common::RunFailure(res)) {
    kExecLog.Errorf("Failed to import zor docker images %v", err);
    return err;
  }
  w.WriteHeader(200);
  return nullptr;
}

gofmt::error startzorservices(const common::Stores&, rest::ResponseWriter& w, rest::Request&) {
  std::string out;
  // The first failure ends the request: units already enabled stay enabled and the target is not
  // started. If the fourth unit fails, out holds the output of four commands, and that is what
  // gets logged.
  for (const char* unit : kZorUnits) {
    if (gofmt::error err = RunSystemctl("enable", unit, &out)) {
      kExecLog.Errorf("Failed to enable services %v %s", err, out);
      return err;
    }
  }
  // out still carries the output of the enable calls, so the log of a failed start shows the whole
  // sequence.
  if (gofmt::error err = RunSystemctl("start", kZorTarget, &out)) {
    kExecLog.Errorf("Failed to start services %v %s", err, out);
    return err;
  }
  w.WriteHeader(200);
  return nullptr;
}

}  // namespace configrest
