// The route "updatedbconnparam": the extra Microsoft SQL Server connection
// parameters that the stores append to their connection settings.
#include <string>

#include "platform/gofmt/record.h"
#include "platform/gojson/gojson.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/common/config.h"
#include "zor/config/common/dbcheck.h"
#include "zor/shared/nodesettings/nodesettings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace configrest {

namespace {

// The request body.
struct DbUpdateConnParam {
  std::string DbConnParam;
};
GO_RECORD(DbUpdateConnParam, (DbConnParam, "db_conn_param"))

}  // namespace

gofmt::error UpdateDBConnParam(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r) {
  DbUpdateConnParam req;
  if (auto err = gojson::Decode(r.body, &req)) {
    auto e = pyxerr::New(pyxerr::ErrInternalError, "Error while decoding the request", err);
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, e}.Error(e);
    return e;
  }
  const zlog::LogFields log{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr};
  if (req.DbConnParam.empty()) {
    const char* text = "One or more input parameters are missing";
    log.Error(text);
    return pyxerr::New(pyxerr::ErrInputError, text, gofmt::NewError(text));
  }
  // The value ends up in connection settings, where a NUL would cut it short.
  if (req.DbConnParam.find('\0') != std::string::npos) {
    const char* text = "Invalid db_conn_param";
    log.Error(text);
    return pyxerr::New(pyxerr::ErrInvalidInput, text);
  }
  // Not in the middle of a full configuration, which writes it too.
  const std::unique_lock lock = common::LockFullConfiguration();
  // One conditional store operation, the node's creation included.
  if (auto err = zzk::Store::Node().SetConfigParams({{zzk::kDbConnParam, req.DbConnParam}})) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, err}.Error(
        "Error setting DB Connection param in zookeeper", err);
    return err;
  }
  // An auth store opened with the old parameters is opened anew before the
  // answer.
  nodesettings::Update([&](nodesettings::Settings& s) { s.dbConnParam = req.DbConnParam; });
  if (auto err = common::ReopenADBIfStale(stores.auth)) {
    zlog::LogFields{zlog::mod::AUTH, zlog::op::INIT, err}.Error("Failed to reopen the auth DB", err);
    return err;
  }
  w.WriteHeader(200);
  return nullptr;
}

}  // namespace configrest
