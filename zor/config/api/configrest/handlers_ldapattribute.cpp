// Handler of the directory attribute search.
#include "platform/gojson/gojson.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/config/common/ldapauth.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace configrest {

// Decodes the directory host, CA certificate and context from the request, searches that directory
// with the help of the node's store, and passes the stored value on as the answer. A failed decode
// or search is logged and returned before anything is written.
gofmt::error SearchForZORAttributeInContext(const common::Stores&, rest::ResponseWriter& w, rest::Request& r) {
  common::ZorServerContextCheck req;
  if (gofmt::error cause = gojson::Decode(r.body, &req)) {
    gofmt::error err = pyxerr::New(pyxerr::ErrInternalError, "Error while decoding the request", cause);
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, err}.Error();
    return err;
  }
  gofmt::Result<std::optional<std::string>> found =
      common::SearchForZORConfigAttrInLdap(zzk::Store::Node(), req.LdapHost, req.ZorCaCert, req.Context);
  if (found.err()) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::EXECUTE, nullptr}.Errorf(
        "Searching LDAP Attribute zorhost-info failed : %v", found.err());
    return found.err();
  }
  // The search can succeed and find nothing; the client then gets an empty server list and no
  // error. A found value is written unchanged.
  w.Write(found->value_or(R"({"ConfigServers":[]})"));
  w.WriteHeader(200);
  return nullptr;
}

}  // namespace configrest
