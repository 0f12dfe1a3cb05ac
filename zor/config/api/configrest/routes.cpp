// The route table of the configuration service.
#include <memory>
#include <string_view>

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
  // The chain's work is quick and stays on the machine: the token check,
  // the request log and at most a local file or the host's interface list,
  // no store, peer or program.
  bool local;
};

constexpr TokenCheck Access = TokenCheck::Access;
constexpr TokenCheck Refresh = TokenCheck::Refresh;
constexpr TokenCheck None = TokenCheck::None;

// Whether a route may be answered on the server's I/O thread (rest::Route::local).
constexpr bool Local = true;
constexpr bool Waits = false;

// In the order the routes are added to the router.
const Row kTable[] = {
    {"ConfigureDependency", "configdependency", configuredependency, LogFirst, Access, Waits},
    {"ValidateCerts", "validatecerts", validatecerts, LogFirst, Access, Waits},
    {"ValidateDependency", "validatedependency", validatedependency, LogFirst, Access, Waits},
    {"ValidateLdapCreds", "validateldapcreds", validateldapcreds, LogFirst, None, Waits},
    {"ConfigureZOR", "configurezor", configurezor, LogFirst, Access, Waits},
    {"LoadDockerImages", "loaddockerimages", loaddockerimages, LogFirst, Access, Waits},
    {"StartZorServices", "startzorservices", startzorservices, LogFirst, Access, Waits},
    {"GetLocalIp", "getlocalip", getlocalip, LogFirst, Access, Local},
    {"getZorConfiguration", "getzorconfiguration", getZorConfiguration, LogFirst, Access, Waits},
    {"CreateChainCerts", "createchaincerts", CreateChainCerts, LogFirst, Access, Waits},
    {"RegisterScaleWithZOR", "createservercerts", Noop, LogFirst, Access, Local},
    {"RegisterScaleWithZOR", "registerscalewithzor", RegisterScaleWithZOR, LogFirst, None, Waits},
    {"RestartService", "restartservice", restartService, LogFirst, Access, Waits},
    {"EnableDisableService", "enabledisableservice", enableDisableService, LogFirst, Access, Waits},
    {"CheckServiceStatus", "checkservicestatus", checkServiceStatus, LogFirst, None, Waits},
    {"ReadZORConfigStatus", "zorconfigstatus", ReadZORConfigStatus, ContextFirst, None, Local},
    {"ReadDetailedZORConfigStatus", "zordetailedconfigstatus", ReadDetailedZORConfigStatus, ContextFirst, Access,
     Local},
    {"UpdateConfigStatus", "zorconfigupdate", UpdateConfigStatus, ContextFirst, Access, Waits},
    {"InitializeKeysAndDB", "initializekeysanddb", InitializeKeysAndDB, ContextFirst, Access, Waits},
    {"GetServerCertsFromZOR", "getservercertsfromzor", RegisterScaleServer, ContextFirst, Access, Waits},
    {"UpdateConfigurationFileOnScale", "updatescaleconfig", UpdateConfigurationFileOnScale, ContextFirst, Access,
     Waits},
    {"SetDataScaleConfigOnZK", "setdatascaleconfig", SetDataScaleConfigOnZK, ContextFirst, Access, Waits},
    {"RunActivateScript", "runactivatescript", RunActivateScript, ContextFirst, Access, Waits},
    {"RunHAActivateScript", "runactivatehascript", RunHAActivateScript, ContextFirst, Access, Waits},
    {"HealthCheck", "healthcheck", HealthCheck, ContextFirst, None, Waits},
    // Repairs the installation: only for a signed-in administrator.
    {"Autofix", "autofix", Autofix, ContextFirst, Access, Waits},
    {"CheckZORLdapAttribute", "ldapattribute", SearchForZORAttributeInContext, ContextFirst, Access, Waits},
    {"UpdateDbCreds", "updatedbcreds", UpdateDbCreds, ContextFirst, Access, Waits},
    {"UpdateDBConnParam", "updatedbconnparam", UpdateDBConnParam, ContextFirst, Access, Waits},
    {"CheckInfraNodes", "checkinfranodes", CheckInfraNodes, ContextFirst, None, Waits},
    {"ListIpAddresses", "ips", ListIPAddressess, ContextFirst, Access, Local},
    {"UpdatePrefixPath", "updateprefixpath", UpdatePrefixPath, ContextFirst, Access, Waits},
    {"UpdatePrefixPathZK", "updateprefixpathinzk", UpdatePrefixPathInZK, ContextFirst, Access, Waits},
    {"RefUserAuthToken", "refreshauthtoken", RefUserAuthToken, ContextFirst, Refresh, Waits},
    {"RefUserRefToken", "refreshrefreshtoken", RefUserRefToken, ContextFirst, Refresh, Waits},
    {"DoesPathExist", "doespathexist", DoesPathExist, ContextFirst, Access, Local},
};

// The routes without a token check whose handlers run a program under a
// ProgramSlot.
constexpr std::string_view kProgramRoutes[] = {"CheckInfraNodes", "CheckServiceStatus", "HealthCheck"};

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

}  // namespace

bool RunsProgram(const rest::Route& route) {
  for (std::string_view name : kProgramRoutes) {
    if (route.Name == name) return true;
  }
  return false;
}

rest::Routes Routes(const common::Stores& stores) {
  zlog::LogFields{zlog::mod::AREST, zlog::op::INIT, nullptr}.Debugf("%s\n",
                                                                    "Initializing Configuration service routes");
  rest::Routes list;
  for (const Row& row : kTable) {
    rest::Handler chain = rest::Chain({.handler = std::make_shared<HandlerFunc>(row.handler, stores),
                                       .check = CheckOf(row.check),
                                       .log_outside_context = row.log_outside_context});
    list.push_back({row.name, "POST", std::string("/api/v1/config/") + row.path, std::move(chain), row.local});
  }
  return list;
}

}  // namespace configrest
