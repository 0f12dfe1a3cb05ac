/*
 * Turns a requested unit and verb into one systemctl run and its outcome into an error or none.
 * The public calls pass through CheckRequest first, so a refused request starts no process. Start
 * and enable verbs then share RunVerb, while the status check runs its own query and also compares
 * the printed state.
 */
#include "zor/config/common/services.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/exec/exec.h"
#include "zor/config/common/hostops.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace common {

namespace {

const zlog::LogFields kLog{zlog::mod::ZORCONFIG, zlog::op::READ, nullptr};

constexpr std::array<std::string_view, 6> kRestartVerbs = {"start",  "stop",        "restart",
                                                           "reload", "try-restart", "reload-or-restart"};
constexpr std::array<std::string_view, 2> kEnableVerbs = {"enable", "disable"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& verbs, const std::string& action) {
  return std::find(verbs.begin(), verbs.end(), action) != verbs.end();
}

// The refusal of a request whose unit or verb is not one the routes run.
gofmt::error CheckRequest(const std::string& service, const std::string* action, bool verb_ok) {
  // The unit is checked before the verb, so a request with both wrong reports the unit. A null
  // action means the caller has no verb to check.
  if (!ValidUnitName(service)) return pyxerr::New(pyxerr::ErrInvalidInput, "Invalid service name");
  if (action && !verb_ok) return pyxerr::New(pyxerr::ErrInvalidInput, "Invalid service action");
  return nullptr;
}

// systemctl -- action service
gofmt::error RunVerb(const std::string& service, const std::string& action, bool stderr_fails) {
  const exec::Result res = exec::Run("systemctl", {"--", action, service});
  if (pyxerr::Error err = CapturedFailure(res, stderr_fails)) {
    kLog.Errorf("Command execution failed: %v", err);
    return err;
  }
  kLog.Debug(res.out);
  return nullptr;
}

}  // namespace

bool ValidUnitName(const std::string& name) {
  // The service manager's own limit; matched by hand, since a backtracking
  // regular expression recurses once per character of a long request value.
  constexpr std::size_t kMaxUnitName = 255;
  if (name.size() > kMaxUnitName) return false;
  // A leading "-" passes this loop, which is why the command lines put "--" before the unit. An
  // empty name passes too and is refused by the suffix test.
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '_' || c == '.' || c == '@' || c == '-';
    if (!ok) return false;
  }
  for (const std::string_view suffix : {".service", ".target", ".timer", ".socket"}) {
    // The strict comparison demands at least one character before the suffix: ".service" (8
    // characters) is refused, "a.service" (9) is accepted.
    if (name.size() > suffix.size() && std::string_view(name).ends_with(suffix)) return true;
  }
  return false;
}

gofmt::error RestartService(const std::string& service, const std::string& action) {
  if (auto err = CheckRequest(service, &action, OneOf(kRestartVerbs, action))) return err;
  return RunVerb(service, action, true);
}

gofmt::error EnableDisableService(const std::string& service, const std::string& action) {
  if (auto err = CheckRequest(service, &action, OneOf(kEnableVerbs, action))) return err;
  // systemctl reports the symlinks it creates or removes on the error stream even on success, so
  // that output must not count as failure here.
  return RunVerb(service, action, false);
}

gofmt::error CheckServiceStatus(const std::string& service) {
  if (auto err = CheckRequest(service, nullptr, true)) return err;
  const exec::Result res = RunLimited("systemctl", {"is-active", "--", service});
  // is-active exits non-zero for a stopped unit, so that case normally returns here and not at the
  // comparison below.
  if (pyxerr::Error err = CapturedFailure(res, false)) {
    kLog.Errorf("Command execution failed: %v", err);
    return err;
  }
  std::string state = res.out;
  while (!state.empty() && state.back() == '\n') state.pop_back();
  // The match is exact once newlines are stripped: "active\n" succeeds, while "activating" is
  // still an error.
  if (state == "active") return nullptr;
  gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, res.err);
  kLog.Errorf("Requested service hasn't started again: %v", err);
  return err;
}

}  // namespace common
