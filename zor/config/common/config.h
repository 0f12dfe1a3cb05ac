#pragma once
// The full configuration of a node and reading it back.
//
//   if (auto err = common::UpdateALL(stores, req)) ...   // req: an UpdateAllRequest
//   auto [params, err] = common::ObtainALL(zkServers);
//
// UpdateALL validates the infrastructure named, installs the certificates,
// creates or loads the data key, stores the database password encrypted,
// writes the configuration parameters, opens the auth store, applies the
// directory configuration on the connection its own administrator bind made,
// stores the first administrator role and updates the local configuration
// file. It changes process-wide values (ZK_URI, DB_URI, DB_USER, DB_PASS, the
// installed certificates, the kept directory connection) and the settings and
// keys of the stores' key package, so full configurations run one at a time:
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

// The full configuration, in its fixed order of steps; the first failure of
// most steps ends it, failures of parameter and configuration-file writes are
// remembered and end it with "Failed updating the config parameters".
// Every check that can refuse the request comes before the first write: a value holding NUL (or, for the
// values of the local configuration file, CR or LF; ErrInvalidInput), the
// certificate test, the outside checks and the directory bind (before the
// lock), the data key of the named store (one this node's key does not
// unwrap is another node's configuration: ErrInputError), the required
// values and the stored password, the database with the request's settings
// (ErrInputError "Validating the database settings failed"), and the
// directory step's values (a directory value left empty is taken only when
// the auth store in use, not another database the request names, holds a
// directory configuration). Every parameter, with a new password and a new
// data key, is stored in one store operation; a failure of the auth store
// or the directory step after it puts the old values back in one more, with
// the node's database settings (what the directory step wrote itself
// stays). The node moves to the named servers (ZK_URI and
// the store later requests reach) only when every step succeeded.
// The auth store and the key package are the ones of stores.
gofmt::error UpdateALL(const Stores& stores, const UpdateAllRequest& r);

// The lock a full configuration holds from its checks of the request's
// values on (its outside checks come before it). The routes that
// write the database credentials or parameters the full configuration writes
// (updatedbcreds, updatedbconnparam) hold it for their writes too, so that
// the stored user, password, files and parameters always come from one
// request.
std::unique_lock<std::mutex> LockFullConfiguration();

// Reads every parameter from servers (none: the configured ones), for this
// request only: a failed read is logged, leaves its field empty and becomes
// the returned error; the reads go on. No setting of the node changes.
gofmt::Result<ConfigParams> ObtainALL(const std::string& servers);

}  // namespace common
