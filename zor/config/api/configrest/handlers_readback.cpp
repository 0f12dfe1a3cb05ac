// The route "getzorconfiguration": the stored configuration, without passwords.
#include "platform/gojson/gojson.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/common/config.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {

// Decodes the request, loads the configuration from the store named by its ZkUri and answers it as
// one line of JSON. Decode and load errors are returned unchanged, while an encoding error is
// wrapped as ErrInternalError. The response is touched only after encoding has succeeded, so an
// error return never follows a partly written answer.
gofmt::error getZorConfiguration(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  const zlog::LogFields log{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr};
  common::GetZorConfigRequest req;
  if (gofmt::error err = gojson::Decode(r.body, &req)) {
    log.Errorf("Error decoding the request: %v", err);
    return err;
  }
  auto [params, err] = common::ObtainALL(req.ZkUri);
  if (err) {
    log.Debugf("Failed to get existing configuration: %v", err);
    return err;
  }
  auto out = gojson::Marshal(params);
  if (out.err()) {
    gofmt::error e = pyxerr::New(pyxerr::ErrInternalError, "Error while encoding get cnfiguration response", out.err());
    log.Error(e);
    return e;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(out.value() + "\n");
  return nullptr;
}

}  // namespace configrest
