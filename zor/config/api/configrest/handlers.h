#pragma once
// The route handlers of the configuration service. Each answers success
// itself (status and, where the route returns data, a body) and returns its
// failure, which the REST frame answers.
#include "platform/gofmt/error.h"
#include "zor/microservices/common/api/rest/middleware.h"
#include "zor/shared/zzk/zzk.h"

namespace configrest {

// The function type of every route handler; as a RestHandler it calls the
// function, in a store request scope: once the coordination store cannot be
// reached, the rest of the request does not wait for it again.
class HandlerFunc final : public rest::RestHandler {
 public:
  using Fn = gofmt::error (*)(rest::ResponseWriter& w, rest::Request& r);
  explicit HandlerFunc(Fn fn) : fn_(fn) {}
  gofmt::error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) const override {
    zzk::RequestScope scope;
    return fn_(w, r);
  }

 private:
  Fn fn_;
};

// Certificates.
gofmt::error validatecerts(rest::ResponseWriter& w, rest::Request& r);
// Configuration status and health.
gofmt::error ReadZORConfigStatus(rest::ResponseWriter& w, rest::Request& r);
gofmt::error ReadDetailedZORConfigStatus(rest::ResponseWriter& w, rest::Request& r);
gofmt::error UpdateConfigStatus(rest::ResponseWriter& w, rest::Request& r);
gofmt::error HealthCheck(rest::ResponseWriter& w, rest::Request& r);
gofmt::error Autofix(rest::ResponseWriter& w, rest::Request& r);
// Dependencies.
gofmt::error configuredependency(rest::ResponseWriter& w, rest::Request& r);
gofmt::error validatedependency(rest::ResponseWriter& w, rest::Request& r);
// The full configuration and reading it back.
gofmt::error configurezor(rest::ResponseWriter& w, rest::Request& r);
gofmt::error getZorConfiguration(rest::ResponseWriter& w, rest::Request& r);
// Administrator login and token refresh.
gofmt::error validateldapcreds(rest::ResponseWriter& w, rest::Request& r);
gofmt::error RefUserAuthToken(rest::ResponseWriter& w, rest::Request& r);
gofmt::error RefUserRefToken(rest::ResponseWriter& w, rest::Request& r);
// Directory attribute search.
gofmt::error SearchForZORAttributeInContext(rest::ResponseWriter& w, rest::Request& r);
// Keys and database.
gofmt::error CreateChainCerts(rest::ResponseWriter& w, rest::Request& r);
gofmt::error InitializeKeysAndDB(rest::ResponseWriter& w, rest::Request& r);
gofmt::error UpdateDbCreds(rest::ResponseWriter& w, rest::Request& r);
gofmt::error UpdateDBConnParam(rest::ResponseWriter& w, rest::Request& r);
// Service units and container images.
gofmt::error loaddockerimages(rest::ResponseWriter& w, rest::Request& r);
gofmt::error startzorservices(rest::ResponseWriter& w, rest::Request& r);
gofmt::error restartService(rest::ResponseWriter& w, rest::Request& r);
gofmt::error enableDisableService(rest::ResponseWriter& w, rest::Request& r);
gofmt::error checkServiceStatus(rest::ResponseWriter& w, rest::Request& r);
// Activation scripts.
gofmt::error RunActivateScript(rest::ResponseWriter& w, rest::Request& r);
gofmt::error RunHAActivateScript(rest::ResponseWriter& w, rest::Request& r);
// Host information.
gofmt::error getlocalip(rest::ResponseWriter& w, rest::Request& r);
gofmt::error CheckInfraNodes(rest::ResponseWriter& w, rest::Request& r);
gofmt::error ListIPAddressess(rest::ResponseWriter& w, rest::Request& r);
gofmt::error DoesPathExist(rest::ResponseWriter& w, rest::Request& r);
// Scale nodes.
gofmt::error Noop(rest::ResponseWriter& w, rest::Request& r);
gofmt::error RegisterScaleWithZOR(rest::ResponseWriter& w, rest::Request& r);
gofmt::error RegisterScaleServer(rest::ResponseWriter& w, rest::Request& r);
gofmt::error UpdateConfigurationFileOnScale(rest::ResponseWriter& w, rest::Request& r);
gofmt::error SetDataScaleConfigOnZK(rest::ResponseWriter& w, rest::Request& r);
// Cluster prefix path.
gofmt::error UpdatePrefixPath(rest::ResponseWriter& w, rest::Request& r);
gofmt::error UpdatePrefixPathInZK(rest::ResponseWriter& w, rest::Request& r);

}  // namespace configrest
