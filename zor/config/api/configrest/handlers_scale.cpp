// Handlers of scale-node registration: the configuration server's side,
// which hands a registering node the data key wrapped for it, and the scale
// node's side, which registers this node with a configuration server.
#include <string>

#include "platform/gojson/gojson.h"
#include "platform/tls/tls.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/common/scale.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {

gofmt::error RegisterScaleWithZOR(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r) {
  // The route takes no token: only a node that sent a certificate chaining to
  // the root CAs for client use may have the data key wrapped for it. The
  // handshake checks a sent certificate but lets every client in; this is the
  // one route that refuses one without. A resumed session carries the
  // verdict of its first handshake, so the dates are looked at again here.
  if (!r.peer_certificate || !tls::ValidNow(r.peer_certificate.get())) {
    pyxerr::Error e =
        pyxerr::New(pyxerr::ErrAccessDenied, "A verified client certificate is required to register a scale node");
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, e}.Error(e);
    return e;
  }
  common::CertInfoReq req;
  if (gofmt::error err = gojson::Decode(r.body, &req)) {
    pyxerr::Error e = pyxerr::New(pyxerr::ErrInternalError, "Error while decoding the certificate info request", err);
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, e}.Error();
    return e;
  }
  if (req.Configured) {
    w.WriteHeader(200);
    return nullptr;
  }
  gofmt::Result<std::string> reg = common::RegisterScaleNode(stores.keys, req);
  if (!reg.ok()) return reg.err();
  gofmt::Result<std::string> out = gojson::Marshal(common::CertInfoResp{*reg});
  if (out.err()) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, out.err()}.Errorf("JSON encoding error: %s", out.err());
    return pyxerr::New(pyxerr::ErrInternalError, "Error encoding response for certInfoResp", out.err());
  }
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(200);
  w.Write(out.value() + "\n");
  return nullptr;
}

gofmt::error RegisterScaleServer(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r) {
  common::ServerCertBundle bundle;
  if (gofmt::error err = gojson::Decode(r.body, &bundle)) {
    pyxerr::Error e = pyxerr::New(pyxerr::ErrInternalError, "Error while decoding the certificate request", err);
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, e}.Error();
    return e;
  }
  if (gofmt::error err = common::RegisterWithConfigServer(bundle, stores.scale_peer)) return err;
  w.WriteHeader(200);
  return nullptr;
}

}  // namespace configrest
