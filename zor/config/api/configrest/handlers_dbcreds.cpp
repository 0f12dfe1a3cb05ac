// The route "updatedbcreds": new database credentials for the product's
// services.
#include "platform/gojson/gojson.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/common/dbcreds.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {

// Decodes the body and leaves the change to common::UpdateDbCreds. A decode failure is logged and
// wrapped as ErrInternalError, while an error of the update is returned as it is. The 200 is
// written only after the update succeeded.
gofmt::error UpdateDbCreds(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r) {
  common::DbUpdateRequest req;
  if (auto err = gojson::Decode(r.body, &req)) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, err}.Error();
    return pyxerr::New(pyxerr::ErrInternalError, "Error while decoding the request", err);
  }
  if (auto err = common::UpdateDbCreds(stores, req)) return err;
  w.WriteHeader(200);
  return nullptr;
}

}  // namespace configrest
