#pragma once
// The host's service units, driven through the service manager's command
// `systemctl` (looked up in the process settings' PATH). Unit names and verbs
// come from requests, so they are checked against a fixed form before anything
// runs, and they follow the end-of-options marker on the command line.
#include <string>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"

namespace common {

// The request body of the service-unit routes.
struct ServiceName {
  std::string Service;  // the unit
  std::string Action;   // the verb; not used by the status check
};
GO_RECORD(ServiceName, (Service, "service"), (Action, "action"))

// Whether name is a unit name the routes accept: at most 255 letters, digits
// and ":_.@-", ending in ".service", ".target", ".timer" or ".socket".
bool ValidUnitName(const std::string& name);

// Runs action (start, stop, restart, reload, try-restart, reload-or-restart)
// on the unit. Any output on the error stream counts as failure: an
// ErrInternalError with that output as message, wrapping the run failure when
// there was one. An unknown verb or unit name: ErrInvalidInput, nothing run.
gofmt::error RestartService(const std::string& service, const std::string& action);

// Runs action (enable, disable) on the unit; only a failed run counts, error
// output of a successful run is ignored. Refusals as RestartService.
gofmt::error EnableDisableService(const std::string& service, const std::string& action);

// None when the service manager reports the unit "active"; an ErrInternalError
// with the error output as message otherwise (wrapping the run failure when
// the run failed).
gofmt::error CheckServiceStatus(const std::string& service);

}  // namespace common
