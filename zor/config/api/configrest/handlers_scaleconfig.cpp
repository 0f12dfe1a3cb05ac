// Handlers of the scale configuration routes: the node's local configuration
// through the product's scale-configuration script, and data servers in the
// coordination store.
#include "platform/gojson/gojson.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/common/scale.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {

// Both handlers decode the JSON body into a record, hand it to a back-end function in common and
// write 200 only once that has succeeded. On failure nothing is written to w, and the error is
// left to the caller to answer. A decode failure is wrapped and logged here, while a back-end
// error goes up as it came, without a log entry.
gofmt::error UpdateConfigurationFileOnScale(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  common::ScaleConfiguration conf;
  if (gofmt::error err = gojson::Decode(r.body, &conf)) {
    pyxerr::Error e = pyxerr::New(pyxerr::ErrInternalError, "Error while decoding the certificate request", err);
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, e}.Error();
    return e;
  }
  if (gofmt::error err = common::UpdateScaleConfiguration(conf)) return err;
  w.WriteHeader(200);
  return nullptr;
}

gofmt::error SetDataScaleConfigOnZK(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  common::ScaleDataserverInfo info;
  if (gofmt::error err = gojson::Decode(r.body, &info)) {
    // A body that does not decode gives ErrInvalidInputFormat here and ErrInternalError in the
    // handler above, so the two routes report the same mistake under different codes.
    pyxerr::Error e = pyxerr::New(pyxerr::ErrInvalidInputFormat,
                                  "Error while decoding the datascale configuration informations", err);
    zlog::LogFields{zlog::mod::CONFIG, zlog::op::DATASCALECONFIG, e}.Error();
    return e;
  }
  if (gofmt::error err = common::SetDataScaleConfig(info)) return err;
  w.WriteHeader(200);
  return nullptr;
}

}  // namespace configrest
