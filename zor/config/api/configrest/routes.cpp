// The route table of the configuration service.
#include <memory>

#include "zor/config/api/configrest/configrest.h"
#include "zor/config/api/configrest/handlers.h"
#include "zor/shared/zlog/zlog.h"

namespace configrest {
namespace {

// Which adapter wraps the other: request logging outside the context, or the
// context outside the logging.
enum class Order { LogFirst, ContextFirst };
enum class TokenCheck { None, Access, Refresh };

struct Row {
  const char* name;
  const char* path;  // under /api/v1/config/
  HandlerFunc::Fn handler;
  Order order;
  TokenCheck check;
};

constexpr Order L = Order::LogFirst;
constexpr Order C = Order::ContextFirst;
constexpr TokenCheck Access = TokenCheck::Access;
constexpr TokenCheck Refresh = TokenCheck::Refresh;
constexpr TokenCheck None = TokenCheck::None;

// In the order the routes are added to the router.
const Row kTable[] = {
    {"ConfigureDependency", "configdependency", configuredependency, L, Access},
    {"ValidateCerts", "validatecerts", validatecerts, L, Access},
    {"ValidateDependency", "validatedependency", validatedependency, L, Access},
    {"ValidateLdapCreds", "validateldapcreds", validateldapcreds, L, None},
    {"ConfigureZOR", "configurezor", configurezor, L, Access},
    {"LoadDockerImages", "loaddockerimages", loaddockerimages, L, Access},
    {"StartZorServices", "startzorservices", startzorservices, L, Access},
    {"GetLocalIp", "getlocalip", getlocalip, L, Access},
    {"getZorConfiguration", "getzorconfiguration", getZorConfiguration, L, Access},
    {"CreateChainCerts", "createchaincerts", CreateChainCerts, L, Access},
    {"RegisterScaleWithZOR", "createservercerts", Noop, L, Access},
    {"RegisterScaleWithZOR", "registerscalewithzor", RegisterScaleWithZOR, L, None},
    {"RestartService", "restartservice", restartService, L, Access},
    {"EnableDisableService", "enabledisableservice", enableDisableService, L, Access},
    {"CheckServiceStatus", "checkservicestatus", checkServiceStatus, L, None},
    {"ReadZORConfigStatus", "zorconfigstatus", ReadZORConfigStatus, C, None},
    {"ReadDetailedZORConfigStatus", "zordetailedconfigstatus", ReadDetailedZORConfigStatus, C, Access},
    {"UpdateConfigStatus", "zorconfigupdate", UpdateConfigStatus, C, Access},
    {"InitializeKeysAndDB", "initializekeysanddb", InitializeKeysAndDB, C, Access},
    {"GetServerCertsFromZOR", "getservercertsfromzor", RegisterScaleServer, C, Access},
    {"UpdateConfigurationFileOnScale", "updatescaleconfig", UpdateConfigurationFileOnScale, C, Access},
    {"SetDataScaleConfigOnZK", "setdatascaleconfig", SetDataScaleConfigOnZK, C, Access},
    {"RunActivateScript", "runactivatescript", RunActivateScript, C, Access},
    {"RunHAActivateScript", "runactivatehascript", RunHAActivateScript, C, Access},
    {"HealthCheck", "healthcheck", HealthCheck, C, None},
    // Repairs the installation: only for a signed-in administrator.
    {"Autofix", "autofix", Autofix, C, Access},
    {"CheckZORLdapAttribute", "ldapattribute", SearchForZORAttributeInContext, C, Access},
    {"UpdateDbCreds", "updatedbcreds", UpdateDbCreds, C, Access},
    {"UpdateDBConnParam", "updatedbconnparam", UpdateDBConnParam, C, Access},
    {"CheckInfraNodes", "checkinfranodes", CheckInfraNodes, C, None},
    {"ListIpAddresses", "ips", ListIPAddressess, C, Access},
    {"UpdatePrefixPath", "updateprefixpath", UpdatePrefixPath, C, Access},
    {"UpdatePrefixPathZK", "updateprefixpathinzk", UpdatePrefixPathInZK, C, Access},
    {"RefUserAuthToken", "refreshauthtoken", RefUserAuthToken, C, Refresh},
    {"RefUserRefToken", "refreshrefreshtoken", RefUserRefToken, C, Refresh},
    {"DoesPathExist", "doespathexist", DoesPathExist, C, Access},
};

rest::Routes g_routes;

}  // namespace

void routesInit() {
  zlog::LogFields{zlog::mod::AREST, zlog::op::INIT, nullptr}.Debugf("%s\n", "Initializing Configuration service routes");
  rest::Routes list;
  for (const Row& row : kTable) {
    rest::Handler h = rest::ErrorHandler(std::make_shared<HandlerFunc>(row.handler));
    // The first adapter ends up innermost.
    std::vector<rest::Adapter> adapters;
    if (row.check == Access) adapters.push_back(rest::ValidateAuthenticationToken(zjwt::CertificateKeyStore));
    if (row.check == Refresh) adapters.push_back(rest::ValidateRefreshToken(zjwt::CertificateKeyStore));
    adapters.push_back(rest::ContextErrorAdapter());
    if (row.order == L) {
      adapters.push_back(rest::WithContext());
      adapters.push_back(rest::Logger());
    } else {
      adapters.push_back(rest::Logger());
      adapters.push_back(rest::WithContext());
    }
    list.push_back({row.name, "POST", std::string("/api/v1/config/") + row.path, rest::Adapt(std::move(h), adapters)});
  }
  g_routes = std::move(list);
}

const rest::Routes& routes() { return g_routes; }

}  // namespace configrest
