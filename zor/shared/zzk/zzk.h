#pragma once
// The coordination store: connections to the ZooKeeper ensembles named by
// the store servers in force (TLS with the product root CA and the
// node's client certificate, digest authentication), the product's node tree
// under "/quillstone/zor/config", the named configuration parameters, the
// log-level node that the logging facade follows, and the agent, scanner and
// data-scale records.
//
// Every operation is a method of a Store handle, which names the servers it
// reaches and connects first when there is no connection to them. The
// servers in force are those of the node's settings (nodesettings). Values are raw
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
// The records of the configuration server, which the directory configuration writes.
inline constexpr char kGlobalAgentNode[] = "/quillstone/zor/config/agentconfig/agtglobalinfo";
inline constexpr char kDefaultAgentNode[] = "/quillstone/zor/config/agentconfig/agtdefaultinfo";
inline constexpr char kDefaultScanNode[] = "/quillstone/zor/config/agentconfig/scnrdefaultinfo";
inline constexpr char kZorServerNode[] = "/quillstone/zor/config/datascale/zorserver";

// The TLS file rule of the node, shared by the store connection and the
// node's own peers: rel, unless it is reported missing and fallback exists.
std::string ChooseTlsFile(const std::string& rel, const std::string& fallback);
// ChooseTlsFile for one of the node's files (paths::kRelRootCAFile,
// kRelServerCertFile, kRelServerKeyFile): under the working directory,
// unless missing there and present under the configuration directory.
std::string NodeTlsFile(const char* rel);
// The root CAs installed on the node, which every store connection of the
// node trusts: NodeTlsFile(paths::kRelRootCAFile), chosen anew at each call.
// The store credentials go only to servers whose certificate chains to them.
std::string NodeRootCAFile();

// ---- server lists --------------------------------------------------------------

// The servers of a list (a ZK_URI text) in one spelling each, sorted, without
// repeats: a host in lower case, with its port (2181 when none is given; an
// IPv6 address in brackets keeps them).
std::vector<std::string> CanonicalServers(std::string_view list);
// Whether two lists name the same servers: CanonicalServers of both agree.
bool SameStoreServers(std::string_view a, std::string_view b);

// ---- connection ----------------------------------------------------------------

// Connections are shared by server list: every handle naming a list uses
// the one connection to it; one connect per list runs at a time (callers
// naming the list being connected wait for it and share its outcome). The
// process keeps the connection to the servers in force and the one to the
// latest other list open between requests; a connection they no longer keep
// is closed once nothing holds it. The list is split at every "," (an empty
// item stays); up to 3 attempts 3 s apart while a server entry is malformed
// or a host does not resolve (session time-out 1 s, dial time-out 1 s per
// address), then digest authentication and the base nodes, each created
// when missing. Empty servers: ErrConfigReadFailed "Invalid ZK details". On
// any later failure the new connection is closed and the client's failure
// is returned.

// Drops the process-wide connection. The connection itself stays open while a
// handle or the log-level watch still holds it and is closed by its last
// holder; the next operation of a handle without one connects anew.
void Reset();

// The client's code of a store failure; zk::Code::Ok for no error or an error
// of another kind.
zk::Code StoreErrorCode(const gofmt::error& err);

class Store;
namespace internal {
struct Access;
}  // namespace internal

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

// A named parameter: the node kConfigNode/<name>, created with defVal when
// missing. Sites name a parameter through its constant below, never by its
// text, so a misspelt name does not compile; the constant converts to its
// name (store.GetConfigParam(zzk::kDbUri)).
struct ConfParamT {
  std::string_view name;    // lower case
  std::string_view defVal;  // the value a new node gets
  constexpr operator std::string_view() const { return name; }
};

// Each parameter once, one line: its constant, node name and default, in the
// order of the name lookup. The constants and kConfParams are made from it.
#define ZZK_CONF_PARAMS(PARAM)                          \
  PARAM(kLogLevel, "loglevel", "error")                 \
  PARAM(kThrottleEnabled, "throttleenabled", "false")   \
  PARAM(kThrottleDuration, "throttleduration", "60")    \
  PARAM(kThrottleFileLimit, "throttlefilelimit", "100") \
  PARAM(kDbUser, "dbuser", "")                          \
  PARAM(kDbUri, "dburi", "")                            \
  PARAM(kDbSecure, "dbsecure", "no")                    \
  PARAM(kDbClientCA, "dbclientca", "")                  \
  PARAM(kDbClientCert, "dbclientcert", "")              \
  PARAM(kDbClientKey, "dbclientkey", "")                \
  PARAM(kDbConnParam, "dbconnparam", "")                \
  PARAM(kEsUri, "esuri", "")                            \
  PARAM(kEsSecureMode, "essecuremode", "yes")           \
  PARAM(kZkUri, "zkuri", "")                            \
  PARAM(kKafkaUri, "kafkauri", "")                      \
  PARAM(kKafkaSecureMode, "kafkasecuremode", "yes")     \
  PARAM(kClusterEnabled, "clusterenabled", "no")        \
  PARAM(kCbvPrefix, "cbvprefix", "_CBV")                \
  PARAM(kZorKey, "zorkey", "")                          \
  PARAM(kLdapAdmin, "ldapadmin", "")                    \
  PARAM(kLdapServerCtx, "ldapserverctx", "")            \
  PARAM(kLdapHost, "ldaphost", "")                      \
  PARAM(kDbCred, "db_cred", "")                         \
  PARAM(kDomainNames, "domainnames", "")                \
  PARAM(kHostAddress, "hostaddress", "")                \
  PARAM(kRsa, "rsa", "")

#define ZZK_PARAM_CONSTANT(constant, name, defVal) inline constexpr ConfParamT constant{name, defVal};
ZZK_CONF_PARAMS(ZZK_PARAM_CONSTANT)
#undef ZZK_PARAM_CONSTANT

// The parameter table, in the order of the name lookup.
#define ZZK_PARAM_ROW(constant, name, defVal) constant,
inline constexpr ConfParamT kConfParams[] = {ZZK_CONF_PARAMS(ZZK_PARAM_ROW)};
#undef ZZK_PARAM_ROW
#undef ZZK_CONF_PARAMS

struct ParamName {
  std::string name;    // the table's name
  std::string defVal;  // its default
  bool found = false;
};
// The first table row whose name equals the lower-cased name; otherwise
// empty texts and false.
ParamName IsValidParamName(std::string_view name);

struct ParamValue {
  std::string_view name;
  std::string_view value;
};

// A parameter as read: its stored bytes (the default when its node is
// missing), whether the node exists and its version.
struct ReadParam {
  std::string name;  // the table's name
  std::string value;
  bool found = false;
  int32_t version = 0;
};

// A record node (kGlobalAgentNode, ...) as read for a write in one store
// operation with parameters: its bytes ("" when missing), whether it exists
// and its version.
struct NodeRead {
  std::string path;
  std::string value;
  bool found = false;
  int32_t version = 0;
};
// A record node's new bytes.
struct NodeValue {
  std::string path;
  std::string value;
};

// Receives each later value of the log-level node; called from the watch
// task, must not block (zlog::NextLevel fits).
using LevelReceiver = std::function<void(std::string value)>;

// ---- records -----------------------------------------------------------------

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

struct DataserverInfo {
  std::string ServerUri;
  std::string Health;
  std::string GatewayUri;
  std::vector<std::string> Agents;  // null when absent
};
GO_RECORD(DataserverInfo, (ServerUri, "server_uri"), (Health, "health"), (GatewayUri, "gateway_uri"),
          (Agents, "agents"))

struct ServerKey {
  bool found = false;
  std::string key;  // raw bytes
  zk::Stat stat;    // the node's metadata
};

// ---- the store handle ----------------------------------------------------------

// One request's way to the store: its server list, the shared connection to
// it (taken on the first operation, held while the handle lives) and the
// request's first failure to reach the store. After that failure (a failed
// connect, a request that found no server or got no answer) every later
// operation of the handle fails at once with the same error instead of
// dialling again, so a request makes at most one failed pass over its
// server list. A request takes one handle (the node's own, or one for the
// servers it names for its own work) and hands it to its steps; copies share
// the connection and the failure. Safe for concurrent use.
//
//   zzk::Store store = zzk::Store::Node();  // or zzk::Store(req.zk_uri)
//   auto a = store.GetConfigParam(zzk::kDbUser);  // waits for the dial, fails
//   auto b = store.GetConfigParam(zzk::kDbUri);   // fails at once, same error
class Store {
 public:
  // Names no servers: every operation fails "Invalid ZK details".
  Store();
  // servers: a ZK_URI text.
  explicit Store(std::string servers);
  // The node's own store: the servers in force now (nodesettings::Current()).
  static Store Node();

  const std::string& servers() const;
  // The failure kept so far, or none.
  gofmt::error failure() const;

  // Makes sure of the connection.
  gofmt::error Connect() const;

  // ---- parameters ----

  // Reads the parameter's node (created with its default when missing: one
  // request for a node that exists) and returns its stored bytes, unchanged.
  // Names match in any case; a name outside the table gives the plain error
  // "Invalid config parameter". Store failures unchanged.
  gofmt::Result<std::string> GetConfigParam(std::string_view name) const;
  // The same, with the store's time of the node's last write (milliseconds
  // since the Unix epoch) in *modified_ms.
  gofmt::Result<std::string> GetConfigParam(std::string_view name, std::int64_t* modified_ms) const;
  // As GetConfigParam, then writes value's bytes on condition of the node's
  // current version.
  gofmt::error SetConfigParam(std::string_view name, std::string_view value) const;
  // Writes the parameters, each on condition of the version its node has
  // now, in one store operation, a node that is missing created in it with
  // its value (on condition that nobody created it meanwhile): the store
  // holds all the new values or none of them. For parameters that must
  // agree, such as a user and its password. The first failure, unchanged;
  // the refused version of a node changed meanwhile included.
  gofmt::error SetConfigParams(const std::vector<ParamValue>& params) const;
  // Reads the parameters, one request each, in the order named; a missing
  // node is read as missing (its default as the value) and is not created.
  // A name outside the table: "Invalid config parameter". The first
  // failure, unchanged.
  gofmt::Result<std::vector<ReadParam>> ReadConfigParams(const std::vector<std::string_view>& names) const;
  // Writes the parameters in one store operation, each on condition of the
  // version read: a node read found must still have that version, one read
  // missing is created in it with its value and must still be missing.
  // Every parameter must be in read. A change since the read fails it
  // whole (BadVersion, NodeExists or NoNode).
  gofmt::error SetConfigParams(const std::vector<ParamValue>& params, const std::vector<ReadParam>& read) const;
  // The same, with record nodes in the same store operation, each on
  // condition of its read (every one must be in nodesRead): a node read
  // missing is created, and must still be missing.
  gofmt::error SetConfigParams(const std::vector<ParamValue>& params, const std::vector<ReadParam>& read,
                               const std::vector<NodeValue>& nodes, const std::vector<NodeRead>& nodesRead) const;
  // Reads a record node for such a write, its parents (the agent
  // configuration and data-scale containers) made sure of first; a missing
  // node is not created. The store's failure unchanged.
  gofmt::Result<NodeRead> ReadRecordNode(std::string_view path) const;
  // Puts record nodes back as read: one read found gets its bytes back in
  // one store operation, on condition of the version it has now; one read
  // missing is removed. The first failure, unchanged; the removals run
  // after a failed write too.
  gofmt::error RestoreRecordNodes(const std::vector<NodeRead>& nodes) const;

  // Reads the log-level node with a watch and stores its content in *level;
  // a watch task then follows the node: after each notification it reads the
  // node again with a new watch through the process-wide connection of that
  // moment (through the connection of its last watch while there is none,
  // after a Reset) and hands the value to next; a new process-wide
  // connection is taken up within a second, its value handed on when it
  // differs, and so are changed servers in force (the task connects to them
  // when nothing else has; servers it cannot reach are left until they
  // change). A read that finds no server is tried again each second. When
  // the node is gone or the store refuses the read, the task ends for good.
  gofmt::error GetLogLevelW(std::string* level, LevelReceiver next) const;

  // Writes the media path node and then the media server node, each on
  // condition of its version. The first failure is returned unchanged; a
  // failed second write leaves the new path in place.
  gofmt::error SetMediaVolume(std::string_view path, std::string_view serverName) const;

  // ---- agent and scanner records (under kAgentConfigNode) ----

  // Writes the agent record into the child of that name (ErrConfigWriteFailed
  // on failure; the agent configuration node is created when missing,
  // ErrCreateFailed when that fails).
  gofmt::error SetAgtInfobyName(std::string_view name, const AgtSpecInfo& info) const;
  // Reads it; failures are ErrConfigReadFailed "configuration not found"
  // wrapping the cause, or "Error while unmarshaling object <name>".
  gofmt::Result<Stored<AgtSpecInfo>> GetAgtInfobyName(std::string_view name) const;
  // The same for the child "agtdefaultinfo" (a read failure is wrapped once
  // more as "error while getting agent default info").
  gofmt::error SetDefaultAgtInfo(const AgtSpecInfo& info) const;
  gofmt::Result<Stored<AgtSpecInfo>> GetDefaultAgtInfo() const;
  // The child "agtglobalinfo".
  gofmt::error SetAgtGlobalInfo(int64_t version, std::string_view fdn, std::string_view allowDataInSecure) const;
  gofmt::Result<Stored<AgtGlobalInfo>> GetAgtGlobalInfo() const;
  // The child "scnrdefaultinfo".
  gofmt::error SetDefaultScanInfo(const AgtScanInfo& info) const;

  // ---- data-scale records (under kDataScaleNode) ----
  // Every operation first makes sure of the data-scale node and its three
  // containers (ErrCreateFailed when that fails). Record names must not be
  // empty, ".", ".." or hold "/" or NUL (ErrInvalidInput, nothing is
  // touched).

  // Stores the data server's record under its name.
  gofmt::error SetDataScaleInfoByDataServer(std::string_view name, std::string_view serverUri, std::string_view health,
                                            std::string_view gatewayUri, const std::vector<std::string>& agents) const;
  // Appends dataServer to the gateway's list of data-server names; a new
  // list is dataServer split at runs of white space. An empty gateway name
  // does nothing. The last three values are not used.
  gofmt::error SetDataScaleInfoByGateway(std::string_view gateway, std::string_view dataServer, std::string_view health,
                                         std::string_view gatewayUri, const std::vector<std::string>& agents) const;
  // Stores a node's wrapped data key, raw bytes, under the node identifier.
  gofmt::error SetServerKeyConfig(std::string_view nodeId, std::string_view key) const;
  // A key never written: found false, no bytes, no error.
  gofmt::Result<ServerKey> GetServerKeyConfig(std::string_view nodeId) const;
  // Stores the configuration server's address as a JSON string in
  // "zorserver".
  gofmt::error SetZorServerIp(std::string_view address) const;

 private:
  friend struct internal::Access;
  struct Request;
  std::shared_ptr<Request> r_;
};

}  // namespace zzk
