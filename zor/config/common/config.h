#pragma once
// The full configuration of a node and reading it back.
//
//   if (auto err = common::UpdateALL(stores, req)) ...   // req: an UpdateAllRequest
//   auto [params, err] = common::ObtainALL(zkServers);
//
// UpdateALL checks the request whole, then validates the infrastructure
// named, installs the certificates, creates or loads the data key, stores the
// database password encrypted, writes the configuration parameters, applies
// the directory configuration on the connection its own administrator bind
// made, stores the first administrator role and updates the local
// configuration file, as one plan applied at once (fullconfig.h). It changes
// process-wide values (the node's settings, the installed certificates, the
// kept directory connection) and the settings and keys of the stores' key
// package, so full configurations run one at a time:
// a second call waits for the first once both have bound the administrator
// (the bind comes before the lock, so no writer waits behind a directory that
// does not answer). Passwords never reach a log entry.
#include <mutex>
#include <string>
#include <utility>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"
#include "zor/config/common/stores.h"
#include "zor/microservices/auth/adb/adb.h"

namespace common {

// The request of the full configuration.
struct UpdateAllRequest {
  std::string KafkaUri;
  std::string KafkaSecureMode;
  std::string EsUri;
  std::string EsSecureMode;
  std::string DbUser;
  std::string DbPass;
  std::string DbUri;
  std::string DbSecure;
  std::string DbClientCA;
  std::string DbClientCert;
  std::string DbClientKey;
  std::string ZkUri;
  std::string LdapAdminDn;
  std::string LdapHost;
  std::string LdapPass;
  std::string LdapServerCtx;
  std::string ClusterEnabled;
  std::string ZorServerCert;
  std::string ZorServerKey;
  std::string ZorCaCert;
  std::string DbConnString;
  std::string GatewayServer;
  std::string DomainNames;
  std::string HostAddress;
};
GO_RECORD(UpdateAllRequest, (KafkaUri, "kafka_uri"), (KafkaSecureMode, "kafka_secure_mode"), (EsUri, "es_uri"),
          (EsSecureMode, "es_secure_mode"), (DbUser, "db_user"), (DbPass, "db_pass"), (DbUri, "db_uri"),
          (DbSecure, "db_secure"), (DbClientCA, "db_client_ca"), (DbClientCert, "db_client_cert"),
          (DbClientKey, "db_client_key"), (ZkUri, "zk_uri"), (LdapAdminDn, "ldap_admin_dn"), (LdapHost, "ldap_host"),
          (LdapPass, "ldap_pass"), (LdapServerCtx, "ldap_server_ctx"), (ClusterEnabled, "cluster_enabled"),
          (ZorServerCert, "zorservercert"), (ZorServerKey, "zorserverkey"), (ZorCaCert, "zorcacert"),
          (DbConnString, "db_conn_string"), (GatewayServer, "gatewayserver"), (DomainNames, "domain_names"),
          (HostAddress, "host_address"))

// The request of reading the configuration back.
struct GetZorConfigRequest {
  std::string ZkUri;
};
GO_RECORD(GetZorConfigRequest, (ZkUri, "zk_uri"))

// The stored configuration; never a password.
struct ConfigParams {
  std::string DbUser;
  std::string DbUri;
  std::string DbSecure;
  std::string DbClientCA;
  std::string DbClientCert;
  std::string DbClientKey;
  std::string EsUri;
  std::string EsSecureMode;
  std::string KafkaUri;
  std::string KafkaSecureMode;
  std::string ClusterEnabled;
  std::string GatewayServer;
  std::string LdapAdminDn;
  std::string LdapHost;
  std::string LdapServerContext;
  std::string DomainNames;
  std::string HostAddress;
};
GO_RECORD(ConfigParams, (DbUser, "db_user"), (DbUri, "db_uri"), (DbSecure, "db_secure"), (DbClientCA, "db_client_ca"),
          (DbClientCert, "db_client_cert"), (DbClientKey, "db_client_key"), (EsUri, "es_uri"),
          (EsSecureMode, "es_secure_mode"), (KafkaUri, "kafka_uri"), (KafkaSecureMode, "kafka_secure_mode"),
          (ClusterEnabled, "cluster_enabled"), (GatewayServer, "gateway_server"), (LdapAdminDn, "ldap_admin_dn"),
          (LdapHost, "ldap_host"), (LdapServerContext, "ldap_server_context"), (DomainNames, "domain_names"),
          (HostAddress, "host_address"))

// The full configuration as one transaction: a refused, failed or
// interrupted run leaves nothing that a later request or a restart reads.
// Every check that can refuse the request comes before the first write: a
// value holding NUL (or, for the values of the local configuration file, CR
// or LF; ErrInvalidInput), the certificate test, the outside checks, the
// directory bind and the directory step's checks of the directory (the host,
// on the bound connection; the server context, as its write would fail:
// ErrInvalidDN "Failed to update <dn> "), all before the lock; then the data
// key of the named store (one this node's key does not unwrap is another
// node's configuration: ErrInputError), the required values and the stored
// password, the database with the request's settings (ErrInputError
// "Validating the database settings failed", opened for the run alone), the
// directory step's values (a directory value left empty is taken only when
// the auth store in use, not another database the request names, holds a
// directory configuration) and a local configuration file that cannot be
// read (500 "Failed updating the config parameters"). The writes follow in
// one order: the directory's marks, one store operation with every
// parameter and the directory step's records, the certificates, the
// credentials and key files, the auth store's rows, the local file; a
// failure of any of them puts back the ones before it (500 "Failed updating
// the config parameters", naming what could not be put back), and their undo
// is kept in a journal that the next start applies after a kill
// (FinishInterruptedConfiguration). The node's settings, servers, data key
// in memory, auth store and directory package change only after the last
// write. The auth store and the key package are the ones of stores.
gofmt::error UpdateALL(const Stores& stores, const UpdateAllRequest& r);

// The lock a full configuration holds from its checks of the request's
// values on (its outside checks come before it). The routes that
// write the database credentials or parameters the full configuration writes
// (updatedbcreds, updatedbconnparam) hold it for their writes too, so that
// the stored user, password, files and parameters always come from one
// request.
std::unique_lock<std::mutex> LockFullConfiguration();

// For the start: when a full configuration was stopped before it was
// complete (a kill, a crash), puts back what it had written: the store's
// parameters and records and the files it replaces. Under the full
// configuration's lock; a store that cannot be reached leaves it for the
// next start (logged).
void FinishInterruptedConfiguration();

// Reads every parameter from servers (none: the configured ones), for this
// request only: a failed read is logged, leaves its field empty and becomes
// the returned error; the reads go on. No setting of the node changes.
gofmt::Result<ConfigParams> ObtainALL(const std::string& servers);

}  // namespace common
