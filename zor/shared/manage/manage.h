#pragma once
// Requests to the host's storage and cluster services through their command
// files: one exchange opens the file, writes a fixed header and the XML
// request envelope with one write, reads the service's reply back from the
// same open file to its end and returns the raw content of the reply
// envelope, ready to be read as XML.
//
//   auto [reply, err] = manage::DoQVRRequest(zlog::op::LISTVOL, "<pool>...</pool>");
//
// Command file paths are product paths (paths::kStorageManageCmd, ...) and
// are opened under paths::P(). Every failure is logged once at error level
// (module UPL-AGENT, the caller's operation) and returned; nothing is
// retried. Exchanges share no state and may run from several threads at once.
#include <string>
#include <string_view>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "zor/shared/zlog/zlog.h"

namespace manage {

// What every exchange writes in front of the request envelope.
inline constexpr char kHeader[] = "<virtualIO><datastream name=\"command\"/></virtualIO>";

// Sends data in a <qvrRequest> envelope to the storage service and returns
// the raw content of its <qvrReply>.
gofmt::Result<std::string> DoQVRRequest(zlog::Zlogop op, std::string_view data);

// Sends data in a <jmtRequest> envelope through the cluster service's command
// file (paths::kClusterConfigCmd or paths::kClusterManageCmd) and returns the
// content of its <jmtReply>.
gofmt::Result<std::string> DoJMTRequest(std::string_view file, zlog::Zlogop op, std::string_view data);

}  // namespace manage
