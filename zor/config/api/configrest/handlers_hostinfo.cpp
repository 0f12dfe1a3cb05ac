// What the host tells the web application about itself.
#include <string>
#include <vector>

#include "platform/gofmt/record.h"
#include "platform/gojson/gojson.h"
#include "platform/paths/paths.h"
#include "platform/strings/strings.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/api/configrest/slots.h"
#include "zor/config/common/hostinfo.h"
#include "zor/config/common/hostops.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {

namespace {

// The request body of "doespathexist".
struct FsPath {
  std::string IsPath;
};
GO_RECORD(FsPath, (IsPath, "isPath"))

}  // namespace

// Answers with the bare address as text, not JSON. A failure to list the interfaces is an error
// here, whereas ListIPAddressess turns it into an empty list.
gofmt::error getlocalip(const common::Stores&, rest::ResponseWriter& w, rest::Request&) {
  std::vector<common::InterfaceAddr> addrs;
  if (gofmt::error err = common::ListInterfaceAddrs(&addrs)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr}.Error("Failed to get interfaces", err);
    return err;
  }
  w.WriteHeader(200);
  w.Write(common::LastIPv4Of(addrs, "eth0"));
  return nullptr;
}

gofmt::error CheckInfraNodes(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  common::InfraNodesStatus status;
  // The slot is a local object and so covers the run of the outside program below. When none is
  // free the request fails at once and docker is not started.
  ProgramSlot slot(r.remote_addr);
  if (!slot.taken()) {
    pyxerr::Error err = TooManyPrograms();
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::READ, nullptr}.Errorf("Unable to get Docker node list: %v", err);
    return err;
  }
  // This error goes back without a log entry from this handler.
  if (gofmt::error err = common::GetInfraNodesStatus(&status)) return err;
  auto out = gojson::Marshal(status);
  if (out.err()) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::READ, nullptr}.Errorf("Unable to Marshal node status interface: %v",
                                                                          out.err());
    return out.err();
  }
  w.Write(out.value());
  return nullptr;
}

gofmt::error ListIPAddressess(const common::Stores&, rest::ResponseWriter& w, rest::Request&) {
  std::vector<common::InterfaceAddr> addrs;
  // A host whose addresses cannot be listed has none to show.
  if (common::ListInterfaceAddrs(&addrs)) addrs.clear();
  w.Write(gojson::Marshal(common::HostIPs(addrs)).value() + "\n");
  return nullptr;
}

// The status alone carries the answer: 200 with no body if the stat succeeds, otherwise its error.
// An undecodable body gives 500 and a path with a NUL 400.
gofmt::error DoesPathExist(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  FsPath req;
  if (gofmt::error cause = gojson::Decode(r.body, &req)) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, "Error while decoding the request", cause);
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, err}.Error();
    return err;
  }
  const zlog::LogFields log{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr};
  // A NUL would cut the path short and examine another one.
  if (strings::HasNul(req.IsPath)) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInvalidInput, "Invalid path");
    // The %q form shows the NUL as an escape, which keeps the log entry readable.
    log.Errorf("DoesPathExist - %q, err: %v\n", req.IsPath, err);
    return err;
  }
  // The path examined is the result of FromRequest, while the log entry names the one the client
  // sent.
  if (gofmt::error err = common::StatPath(paths::FromRequest(req.IsPath))) {
    log.Errorf("DoesPathExist - %s, err: %v\n", req.IsPath, err);
    return err;
  }
  w.WriteHeader(200);
  return nullptr;
}

}  // namespace configrest
