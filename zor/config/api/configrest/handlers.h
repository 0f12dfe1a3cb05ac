#pragma once
// The route handlers of the configuration service. Each answers success
// itself (status and, where the route returns data, a body) and returns its
// failure, which the REST frame answers.
#include "platform/gofmt/error.h"
#include "zor/config/common/stores.h"
#include "zor/microservices/common/api/rest/middleware.h"

namespace configrest {

// The function type of every route handler, handed the stores the service
// was built with (as proxygen hands a handler its stats); as a RestHandler it
// calls the function. A handler that reaches the coordination store takes
// one zzk::Store for the request and hands it to its steps.
class HandlerFunc final : public rest::RestHandler {
 public:
  using Fn = gofmt::error (*)(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
  // stores must outlive the handler.
  HandlerFunc(Fn fn, const common::Stores& stores) : fn_(fn), stores_(&stores) {}
  gofmt::error ServeHTTP(rest::ResponseWriter& w, rest::Request& r) const override { return fn_(*stores_, w, r); }

 private:
  Fn fn_;
  const common::Stores* stores_;
};

// Certificates.
gofmt::error validatecerts(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
// Configuration status and health.
gofmt::error ReadZORConfigStatus(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error ReadDetailedZORConfigStatus(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error UpdateConfigStatus(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error HealthCheck(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error Autofix(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
// Dependencies.
gofmt::error configuredependency(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error validatedependency(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
// The full configuration and reading it back.
gofmt::error configurezor(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error getZorConfiguration(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
// Administrator login and token refresh.
gofmt::error validateldapcreds(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error RefUserAuthToken(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error RefUserRefToken(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
// Directory attribute search.
gofmt::error SearchForZORAttributeInContext(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
// Keys and database.
gofmt::error CreateChainCerts(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error InitializeKeysAndDB(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error UpdateDbCreds(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error UpdateDBConnParam(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
// Service units and container images.
gofmt::error loaddockerimages(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error startzorservices(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error restartService(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error enableDisableService(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error checkServiceStatus(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
// Activation scripts.
gofmt::error RunActivateScript(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error RunHAActivateScript(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
// Host information.
gofmt::error getlocalip(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error CheckInfraNodes(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error ListIPAddressess(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error DoesPathExist(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
// Scale nodes.
gofmt::error Noop(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error RegisterScaleWithZOR(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error RegisterScaleServer(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error UpdateConfigurationFileOnScale(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error SetDataScaleConfigOnZK(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
// Cluster prefix path.
gofmt::error UpdatePrefixPath(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);
gofmt::error UpdatePrefixPathInZK(const common::Stores& stores, rest::ResponseWriter& w, rest::Request& r);

}  // namespace configrest
