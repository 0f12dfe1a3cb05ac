// The route table of the configuration service.
#include <memory>

#include "zor/config/api/configrest/configrest.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {
namespace {

// Which adapter wraps the other (rest::ChainParts::log_outside_context):
// request logging outside the context, or the context outside the logging.
constexpr bool LogFirst = true;
constexpr bool ContextFirst = false;

enum class TokenCheck { None, Access, Refresh };

struct Row {
  const char* name;
  const char* path;  // under /api/v1/config/
  HandlerFunc::Fn handler;
  bool log_outside_context;  // LogFirst or ContextFirst
  TokenCheck check;
};

constexpr TokenCheck Access = TokenCheck::Access;
constexpr TokenCheck Refresh = TokenCheck::Refresh;
constexpr TokenCheck None = TokenCheck::None;

// In the order the routes are added to the router.
const Row kTable[] = {
    {"ConfigureDependency", "configdependency", configuredependency, LogFirst, Access},
    {"ValidateCerts", "validatecerts", validatecerts, LogFirst, Access},
    {"ValidateDependency", "validatedependency", validatedependency, LogFirst, Access},
    {"ValidateLdapCreds", "validateldapcreds", validateldapcreds, LogFirst, None},
    {"ConfigureZOR", "configurezor", configurezor, LogFirst, Access},
    {"LoadDockerImages", "loaddockerimages", loaddockerimages, LogFirst, Access},
    {"StartZorServices", "startzorservices", startzorservices, LogFirst, Access},
    {"GetLocalIp", "getlocalip", getlocalip, LogFirst, Access},
    {"getZorConfiguration", "getzorconfiguration", getZorConfiguration, LogFirst, Access},
    {"CreateChainCerts", "createchaincerts", CreateChainCerts, LogFirst, Access},
    {"RegisterScaleWithZOR", "createservercerts", Noop, LogFirst, Access},
    {"RegisterScaleWithZOR", "registerscalewithzor", RegisterScaleWithZOR, LogFirst, None},
    {"RestartService", "restartservice", restartService, LogFirst, Access},
    {"EnableDisableService", "enabledisableservice", enableDisableService, LogFirst, Access},
    {"CheckServiceStatus", "checkservicestatus", checkServiceStatus, LogFirst, None},
    {"ReadZORConfigStatus", "zorconfigstatus", ReadZORConfigStatus, ContextFirst, None},
    {"ReadDetailedZORConfigStatus", "zordetailedconfigstatus", ReadDetailedZORConfigStatus, ContextFirst, Access},
    {"UpdateConfigStatus", "zorconfigupdate", UpdateConfigStatus, ContextFirst, Access},
    {"InitializeKeysAndDB", "initializekeysanddb", InitializeKeysAndDB, ContextFirst, Access},
    {"GetServerCertsFromZOR", "getservercertsfromzor", RegisterScaleServer, ContextFirst, Access},
    {"UpdateConfigurationFileOnScale", "updatescaleconfig", UpdateConfigurationFileOnScale, ContextFirst, Access},
    {"SetDataScaleConfigOnZK", "setdatascaleconfig", SetDataScaleConfigOnZK, ContextFirst, Access},
    {"RunActivateScript", "runactivatescript", RunActivateScript, ContextFirst, Access},
    {"RunHAActivateScript", "runactivatehascript", RunHAActivateScript, ContextFirst, Access},
    {"HealthCheck", "healthcheck", HealthCheck, ContextFirst, None},
    // Repairs the installation: only for a signed-in administrator.
    {"Autofix", "autofix", Autofix, ContextFirst, Access},
    {"CheckZORLdapAttribute", "ldapattribute", SearchForZORAttributeInContext, ContextFirst, Access},
    {"UpdateDbCreds", "updatedbcreds", UpdateDbCreds, ContextFirst, Access},
    {"UpdateDBConnParam", "updatedbconnparam", UpdateDBConnParam, ContextFirst, Access},
    {"CheckInfraNodes", "checkinfranodes", CheckInfraNodes, ContextFirst, None},
    {"ListIpAddresses", "ips", ListIPAddressess, ContextFirst, Access},
    {"UpdatePrefixPath", "updateprefixpath", UpdatePrefixPath, ContextFirst, Access},
    {"UpdatePrefixPathZK", "updateprefixpathinzk", UpdatePrefixPathInZK, ContextFirst, Access},
    {"RefUserAuthToken", "refreshauthtoken", RefUserAuthToken, ContextFirst, Refresh},
    {"RefUserRefToken", "refreshrefreshtoken", RefUserRefToken, ContextFirst, Refresh},
    {"DoesPathExist", "doespathexist", DoesPathExist, ContextFirst, Access},
};

rest::Check CheckOf(TokenCheck check) {
  switch (check) {
    case TokenCheck::Access:
      return rest::ValidateAuthenticationToken(zjwt::CertificateKeyStore);
    case TokenCheck::Refresh:
      return rest::ValidateRefreshToken(zjwt::CertificateKeyStore);
    case TokenCheck::None:
      break;
  }
  return nullptr;
}

rest::Routes g_routes;

}  // namespace

void routesInit() {
  zlog::LogFields{zlog::mod::AREST, zlog::op::INIT, nullptr}.Debugf("%s\n", "Initializing Configuration service routes");
  rest::Routes list;
  for (const Row& row : kTable) {
    rest::Handler chain = rest::Chain({.handler = std::make_shared<HandlerFunc>(row.handler),
                                       .check = CheckOf(row.check),
                                       .log_outside_context = row.log_outside_context});
    // A route with nothing to do waits on nothing: its token check and its
    // request log are work of the process alone.
    const bool local = row.handler == Noop;
    list.push_back({row.name, "POST", std::string("/api/v1/config/") + row.path, std::move(chain), local});
  }
  g_routes = std::move(list);
}

const rest::Routes& routes() { return g_routes; }

}  // namespace configrest
