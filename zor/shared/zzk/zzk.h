#pragma once
// The coordination store: connections to the ZooKeeper ensembles named by
// the store servers in force (TLS with the product root CA and the
// node's client certificate, digest authentication), the product's node tree
// under "/quillstone/zor/config", the named configuration parameters, the
// log-level node that the logging facade follows, and the agent, scanner and
// data-scale records.
//
// Every operation goes to the servers in force for its request (see
// InitZZK), connecting first when there is no connection to them. Values are raw
// bytes, read back byte for byte; records are JSON. Every node is created
// persistent with one digest entry for the store user with all permissions.
// A write of an existing node is made on condition of the version just read,
// so a concurrent change makes the later write fail; nothing is retried.
//
// Failures of the store client travel as pyxerr::DriverError with source "zk"
// and the client's code (StoreErrorCode), text such as "zk: version conflict".
//
// Store credentials: the digest user and password come from the root-only
// file paths::kZkCredsFile (lines ZK_USER=... and ZK_PASS=...) when it exists,
// otherwise from the settings ZK_USER and ZK_PASS of the start environment.
// The user defaults to "zoruser"; the password has no default. The password
// never appears in a log entry or an error text, and once read it is taken out
// of the settings map, so child programs never receive it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"
#include "platform/gojson/gojson.h"
#include "platform/zk/zk.h"
#include "zor/microservices/common/schedule/schedule.h"

namespace zzk {

// ---- node tree ---------------------------------------------------------------

inline constexpr char kRootNode[] = "/quillstone";
inline constexpr char kZorNode[] = "/quillstone/zor";
inline constexpr char kConfigNode[] = "/quillstone/zor/config";
inline constexpr char kLogLevelNode[] = "/quillstone/zor/config/loglevel";
inline constexpr char kRecoveryNode[] = "/quillstone/zor/config/recovery";
inline constexpr char kMediaVolumeNode[] = "/quillstone/zor/config/mediavolume";
inline constexpr char kMediaPathNode[] = "/quillstone/zor/config/mediavolume/mediavolpath";
inline constexpr char kMediaServerNode[] = "/quillstone/zor/config/mediavolume/servername";
inline constexpr char kAgentConfigNode[] = "/quillstone/zor/config/agentconfig";
inline constexpr char kDataScaleNode[] = "/quillstone/zor/config/datascale";
inline constexpr char kDataServersNode[] = "/quillstone/zor/config/datascale/dataservers";
inline constexpr char kDataGatewaysNode[] = "/quillstone/zor/config/datascale/datagateways";
inline constexpr char kServerKeyNode[] = "/quillstone/zor/config/datascale/serverkey";

// ---- the node's settings ----------------------------------------------------

// What the stores are opened with, held in one place: the coordination-store
// servers in force (ZK_URI) and the database the SQL stores reach. Seeded
// from the start environment on first use. Changes go through SetServers and
// UpdateSettings, which also keep the process settings ZK_URI, DB_URI,
// DB_USER and DB_PASS in step, for child programs. Only a full configuration
// that succeeded (and a credential or parameter update, for its database
// part) changes them; a request that names servers for its own work reaches
// them through a StoreScope.
struct DbFiles {
  std::string secure;  // exactly "yes" turns TLS on
  std::string ca, cert, key;
};
struct NodeSettings {
  std::string servers;  // the store servers in force, as ZK_URI names them
  std::string dbUri, dbUser, dbPass;
  // The database's TLS files and extra connection parameters as the node's
  // configuration gave them in this process; none: as stored.
  std::optional<DbFiles> dbFiles;
  std::optional<std::string> dbConnParam;
  // The servers a full configuration of this process wrote the node's
  // configuration into; empty while none did.
  std::string configuredServers;
  // Grows with every change of the database part, so that a store can tell
  // whether it was opened with what the node has now.
  std::uint64_t dbGeneration = 0;
};
NodeSettings Settings();
// Applies change to the settings in one step.
void UpdateSettings(const std::function<void(NodeSettings&)>& change);
// The store servers in force from now on. Inside a RequestScope the rest of
// the request also keeps to them, whatever another request sets meanwhile.
void SetServers(const std::string& servers);

// The TLS file rule of the node, shared by the store connection and the
// node's own peers: rel, unless it is reported missing and fallback exists.
std::string ChooseTlsFile(const std::string& rel, const std::string& fallback);
// ChooseTlsFile for one of the node's files (paths::kRelRootCAFile,
// kRelServerCertFile, kRelServerKeyFile): under the working directory,
// unless missing there and present under the configuration directory.
std::string NodeTlsFile(const char* rel);

// ---- connection ----------------------------------------------------------------

// Makes sure of a connection to the servers in force for the calling thread
// (those its request set, else Settings().servers): a connection to that
// server list is shared by every caller naming it; a changed list gives a new
// connection, and the one it replaces is closed once nothing holds it. The
// list is split at every "," (an empty item stays); up to 3 attempts 3 s
// apart while a server entry is malformed or a host does not resolve
// (session time-out 1 s, dial time-out 1 s per address), then digest
// authentication and the base nodes, each created when missing. Empty
// servers: ErrConfigReadFailed "Invalid ZK details". On any later failure the
// new connection is closed and the client's failure is returned. One connect
// per server list runs at a time: callers naming the list being connected
// wait for it and share its outcome; callers naming another list connect on
// their own.
gofmt::error InitZZK();

// Bounds a request's waiting for a store that cannot be reached. While a
// scope is alive on a thread, the first failure to reach the store (a failed
// connect, a request that found no server or got no answer) is kept, and
// every later operation of the thread fails at once with that same error
// instead of dialling again, so a request makes at most one failed pass over
// the server list. The failure holds for the servers in use at the time:
// once the request names others, the next operation tries them. Scopes nest;
// the innermost one holds. Outside a scope each operation tries on its own.
// Servers set with SetServers inside a scope stay the request's servers, and
// the scope holds their connection until it ends.
//
//   zzk::RequestScope scope;  // for the length of one request
//   auto a = zzk::GetConfigParam("dbuser");   // waits for the dial, fails
//   auto b = zzk::GetConfigParam("dburi");    // fails at once, same error
class RequestScope {
 public:
  RequestScope();
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  // The failure kept so far, or none.
  const gofmt::error& failure() const { return failure_; }

 private:
  friend struct ScopeAccess;
  RequestScope* outer_;
  gofmt::error failure_;
  std::string servers_;                // the servers in use when it failed
  std::optional<std::string> pinned_;  // the request's own servers
  std::shared_ptr<void> held_;         // their connection
};

// Drops the process-wide connection. The connection itself stays open while a
// caller or the log-level watch still holds it and is closed by its last
// holder; the next operation connects anew.
void Reset();

// Sends every store operation of the thread that makes it, while it lives, to
// servers (a ZK_URI text) instead of the servers in force; neither ZK_URI nor
// the settings are read or changed. The scope takes the shared connection to
// that list, connecting as InitZZK does when there is none; when that fails,
// err() holds the failure and the thread's operations fail with it. The
// connection of the latest scope's list is kept open for the next one. Only
// for the thread that made it.
class StoreScope {
 public:
  explicit StoreScope(const std::string& servers);
  ~StoreScope();
  StoreScope(const StoreScope&) = delete;
  StoreScope& operator=(const StoreScope&) = delete;
  const gofmt::error& err() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The client's code of a store failure; zk::Code::Ok for no error or an error
// of another kind.
zk::Code StoreErrorCode(const gofmt::error& err);

// ---- store credentials -----------------------------------------------------

struct StoreCredentials {
  std::string user;
  std::string password;
};
// The digest user and password, read on the first call (program start) and
// kept. A credentials file that exists but cannot be read, is not root-only or
// names no password, or no file and no password in the environment:
// ErrConfigReadFailed "Invalid ZK credentials" wrapping the reason, which names
// the file and no value; the read is tried again on the next call.
gofmt::Result<StoreCredentials> GetStoreCredentials();
// The rule GetStoreCredentials reads by: file when it exists, else the
// settings; nothing is kept and the settings map is left as it is.
gofmt::Result<StoreCredentials> LoadCredentials(const std::string& file);

// ---- parameters ------------------------------------------------------------

struct ConfParamT {
  std::string_view name;    // lower case
  std::string_view defVal;  // the value a new node gets
};

// The parameter table, in the order of the name lookup.
inline constexpr ConfParamT kConfParams[] = {
    {"loglevel", "error"},
    {"throttleenabled", "false"},
    {"throttleduration", "60"},
    {"throttlefilelimit", "100"},
    {"dbuser", ""},
    {"dburi", ""},
    {"dbsecure", "no"},
    {"dbclientca", ""},
    {"dbclientcert", ""},
    {"dbclientkey", ""},
    {"dbconnparam", ""},
    {"esuri", ""},
    {"essecuremode", "yes"},
    {"zkuri", ""},
    {"kafkauri", ""},
    {"kafkasecuremode", "yes"},
    {"clusterenabled", "no"},
    {"cbvprefix", "_CBV"},
    {"zorkey", ""},
    {"ldapadmin", ""},
    {"ldapserverctx", ""},
    {"ldaphost", ""},
    {"db_cred", ""},
    {"domainnames", ""},
    {"hostaddress", ""},
    {"rsa", ""},
};

struct ParamName {
  std::string name;    // the table's name
  std::string defVal;  // its default
  bool found = false;
};
// The first table row whose name equals the lower-cased name; otherwise
// empty texts and false.
ParamName IsValidParamName(std::string_view name);

// Connects when needed, then reads the parameter's node (created with its
// default when missing) and returns its stored bytes, unchanged. Names match
// in any case; a name outside the table gives the plain error "Invalid config
// parameter". Store failures unchanged.
gofmt::Result<std::string> GetConfigParam(std::string_view name);
// The same, with the store's time of the node's last write (milliseconds
// since the Unix epoch) in *modified_ms.
gofmt::Result<std::string> GetConfigParam(std::string_view name, std::int64_t* modified_ms);

// As GetConfigParam, then writes value's bytes on condition of the node's
// current version.
gofmt::error SetConfigParam(std::string_view name, std::string_view value);

struct ParamValue {
  std::string_view name;
  std::string_view value;
};
// Writes the parameters, each on condition of the version its node has now,
// in one store operation, a node that is missing created in it with its
// value (on condition that nobody created it meanwhile): the store holds all
// the new values or none of them. For parameters that must agree, such as a user
// and its password. The first failure, unchanged; the refused version of a
// node changed meanwhile included.
gofmt::error SetConfigParams(const std::vector<ParamValue>& params);

// Receives each later value of the log-level node; called from the watch
// task, must not block (zlog::NextLevel fits).
using LevelReceiver = std::function<void(std::string value)>;

// Reads the log-level node with a watch and stores its content in *level; a
// watch task then follows the node: after each notification it reads the node
// again with a new watch through the process-wide connection of that moment
// (through the connection of its last watch while there is none, after a
// Reset) and hands the value to next; a new process-wide connection is taken
// up within a second, its value handed on when it differs, and so are
// changed servers in force (the task connects to them when nothing else
// has; servers it cannot reach are left until they change). A read that finds
// no server is tried again each second. When the node is gone or the store
// refuses the read, the task ends for good. Fits zlog::SetLevelSource
// directly.
gofmt::error GetLogLevelW(std::string* level, LevelReceiver next);

// Writes the media path node and then the media server node, each on
// condition of its version. The first failure is returned unchanged; a failed
// second write leaves the new path in place.
gofmt::error SetMediaVolume(std::string_view path, std::string_view serverName);

// ---- agent and scanner records (under kAgentConfigNode) ---------------------

struct AgtSpecInfo {
  int64_t Version = 0;
  std::string Fdn;
  std::string Id;
  std::vector<std::string> GatewayServers;
  std::vector<std::string> DataServers;
  std::string AgentsIsEnabled;
  std::string AgtPort;
  std::string RcAgtPort;
  std::string ScanPort;
  std::string LogLvl;
  std::string Throttleenabled;
  int64_t Throttleduration = 0;
  int64_t Throttlefilelimit = 0;
  std::string IsOfflineModeActive;
};
// The last two keys are the field names themselves; stored records use them.
GO_RECORD(AgtSpecInfo, (Version, "version"), (Fdn, "fdn"), (Id, "id"), (GatewayServers, "gatewayservers"),
          (DataServers, "dataservers"), (AgentsIsEnabled, "agentisenabled"), (AgtPort, "agtport"),
          (RcAgtPort, "rcagtport"), (ScanPort, "scanport"), (LogLvl, "loglvl"), (Throttleenabled, "throttleenabled"),
          (Throttleduration, "throttleduration"), (Throttlefilelimit, "Throttlefilelimit"),
          (IsOfflineModeActive, "IsOfflineModeActive"))

struct AgtGlobalInfo {
  int64_t Version = 0;
  std::string Fdn;
  std::string AllowDataInSecure;
};
GO_RECORD(AgtGlobalInfo, (Version, "version"), (Fdn, "fdn"), (AllowDataInSecure, "useinsecure"))

struct AgtScanInfo {
  int64_t Version = 0;
  std::string Fdn;
  std::string IncrementalScan;
  schedule::ScheduleT Schedule;
};
GO_RECORD(AgtScanInfo, (Version, "version"), (Fdn, "fdn"), (IncrementalScan, "is_incremental"), (Schedule, "schedule"))

// A record read from the store. A missing record is no failure: found is
// false, the record empty, no error. After a failure the record is not to be
// used.
template <class T>
struct Stored {
  T info;
  bool found = false;
};

// Writes the agent record into the child of that name (ErrConfigWriteFailed
// on failure; the agent configuration node is created when missing,
// ErrCreateFailed when that fails).
gofmt::error SetAgtInfobyName(std::string_view name, const AgtSpecInfo& info);
// Reads it; failures are ErrConfigReadFailed "configuration not found"
// wrapping the cause, or "Error while unmarshaling object <name>".
gofmt::Result<Stored<AgtSpecInfo>> GetAgtInfobyName(std::string_view name);
// The same for the child "agtdefaultinfo" (a read failure is wrapped once more
// as "error while getting agent default info").
gofmt::error SetDefaultAgtInfo(const AgtSpecInfo& info);
gofmt::Result<Stored<AgtSpecInfo>> GetDefaultAgtInfo();
// The child "agtglobalinfo".
gofmt::error SetAgtGlobalInfo(int64_t version, std::string_view fdn, std::string_view allowDataInSecure);
gofmt::Result<Stored<AgtGlobalInfo>> GetAgtGlobalInfo();
// The child "scnrdefaultinfo".
gofmt::error SetDefaultScanInfo(const AgtScanInfo& info);

// ---- data-scale records (under kDataScaleNode) ------------------------------

struct DataserverInfo {
  std::string ServerUri;
  std::string Health;
  std::string GatewayUri;
  std::vector<std::string> Agents;  // null when absent
};
GO_RECORD(DataserverInfo, (ServerUri, "server_uri"), (Health, "health"), (GatewayUri, "gateway_uri"),
          (Agents, "agents"))

// Every operation first makes sure of the data-scale node and its three
// containers (ErrCreateFailed when that fails). Record names must not be
// empty, ".", ".." or hold "/" or NUL (ErrInvalidInput, nothing is touched).

// Stores the data server's record under its name.
gofmt::error SetDataScaleInfoByDataServer(std::string_view name, std::string_view serverUri, std::string_view health,
                                          std::string_view gatewayUri, const std::vector<std::string>& agents);
// Appends dataServer to the gateway's list of data-server names; a new list
// is dataServer split at runs of white space. An empty gateway name does
// nothing. The last three values are not used.
gofmt::error SetDataScaleInfoByGateway(std::string_view gateway, std::string_view dataServer, std::string_view health,
                                       std::string_view gatewayUri, const std::vector<std::string>& agents);
// Stores a node's wrapped data key, raw bytes, under the node identifier.
gofmt::error SetServerKeyConfig(std::string_view nodeId, std::string_view key);

struct ServerKey {
  bool found = false;
  std::string key;  // raw bytes
  zk::Stat stat;    // the node's metadata
};
// A key never written: found false, no bytes, no error.
gofmt::Result<ServerKey> GetServerKeyConfig(std::string_view nodeId);

// Stores the configuration server's address as a JSON string in "zorserver".
gofmt::error SetZorServerIp(std::string_view address);

}  // namespace zzk
