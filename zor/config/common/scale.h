#pragma once
// Scale-out nodes: registering a scale node with the configuration server
// (the node sends its public key, the server stores the product data key
// wrapped for it under a new node identifier), and recording a scale-out
// set-up through the product's scale-configuration script or in the
// coordination store.
//
// The registration's peer call is a POST over HTTPS to the configuration
// server's port 8105 that verifies the server against the host's default
// trust store and the name dialled, and presents the node's certificate
// certs/servercert.pem with certs/serverkey.pem (under the working directory,
// else under the configuration directory); the server serves it only to a
// caller whose certificate it verified. The caller's ScalePeerRoute may send
// it elsewhere.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"
#include "zor/microservices/common/crypt/crypt.h"

namespace common {

// The body of the peer call.
struct CertInfoReq {
  std::string ZkUri;              // the store servers the configuration server is to use
  std::vector<std::uint8_t> Key;  // the node's RSA public key, PKCS #1 DER
  bool Configured = false;        // true: nothing to do
  std::string Uuid;               // not used
};
GO_RECORD(CertInfoReq, (ZkUri, "zk_uri"), (Key, "key"), (Configured, "configured"), (Uuid, "uuid"))

// The answer of the peer call.
struct CertInfoResp {
  std::string Uuid;  // the new node identifier, canonical text form
};
GO_RECORD(CertInfoResp, (Uuid, "uuid"))

// The request body of the route that registers this node.
struct ServerCertBundle {
  std::string ZkUri;
  std::string ZorServer;         // host name or address of the configuration server
  std::string Cn;                // accepted, not used
  std::string San;               // accepted, not used
  bool UpdateLocalCert = false;  // accepted, not used
  std::string Path;              // accepted, not used
};
GO_RECORD(ServerCertBundle, (ZkUri, "zk_uri"), (ZorServer, "zorserver"), (Cn, "cn"), (San, "san"),
          (UpdateLocalCert, "updatelocalcert"), (Path, "path"))

// The request body of the route that runs the scale-configuration script.
struct ScaleConfiguration {
  std::string ZorServer;
  std::string ZkUri;
  std::string GatewayExt;
  std::string GatewayServer;
  std::string DataExt;
  std::string DataServer;
  std::string ServerIP;  // accepted, not used
};
GO_RECORD(ScaleConfiguration, (ZorServer, "zorserver"), (ZkUri, "zkUri"), (GatewayExt, "gw_ext"),
          (GatewayServer, "gw_server"), (DataExt, "data_ext"), (DataServer, "data_server"), (ServerIP, "server_ip"))

// The request body of the route that records a data server.
struct ScaleDataserverInfo {
  std::string ServerUri;  // also the data server's name in the store
  std::string Health;
  std::string GatewayUri;  // "" when there is none
  std::vector<std::string> Agents;
  std::string ZkUri;
};
GO_RECORD(ScaleDataserverInfo, (ServerUri, "server_uri"), (Health, "health"), (GatewayUri, "gateway_uri"),
          (Agents, "agents"), (ZkUri, "zkUri"))

// The configuration server's side of a registration (for a request that is
// not "configured"): refuses store servers that are not a list of
// IsStoreServerList with ErrInvalidInput "Invalid ZK details", then, before
// anything is dialled, a node never configured and servers other than the
// node's configured ones (SameStoreServers) with ErrInvalidInput; then makes
// sure of its own node public key and the data key of keys, wraps it for the
// request's key and stores it in the configured store under a new random
// identifier, which it returns. No setting of the node changes.
gofmt::Result<std::string> RegisterScaleNode(zcrypt::KeyPackage& keys, const CertInfoReq& req);

// Where the peer call goes. The default is production's: the named host's
// port 8105, verified against the host's default trust store.
struct ScalePeerRoute {
  // Trusted in place of the host's default store ("" = the default store).
  std::string ca_file;
  // The connection goes to 127.0.0.1 on this port in place of the named
  // host's port 8105; the URL, the Host header and the name checked against
  // the server's certificate stay as they are (0 = no redirection).
  int port = 0;
};

// The scale node's side: makes the node key pair when its private key file
// does not exist, sends the public key to the configuration server named in
// the bundle, and runs the scale-configuration script with the identifier the
// server answered. The answer must be a 2xx status with a canonical
// identifier, and the server name a plain host name or address.
gofmt::error RegisterWithConfigServer(const ServerCertBundle& bundle, const ScalePeerRoute& route);

// Runs the scale-configuration script with the configuration's values.
// Values that the script could take for options (a leading "-") or that hold
// NUL are refused with ErrInvalidInput before anything runs.
gofmt::error UpdateScaleConfiguration(const ScaleConfiguration& conf);

// Records the data server in the store the request names (none: the
// configured one), for this request only:
// in its gateway's list when it names one, else as a record of its own.
gofmt::error SetDataScaleConfig(const ScaleDataserverInfo& info);

// A DNS host name (letters, digits and "-" in dot-separated labels) or an
// IPv4 or IPv6 address (an IPv6 address with or without brackets); no port,
// user or path.
bool IsPlainHostName(std::string_view name);

// A store server list the registration takes into ZK_URI: any text the
// store connection reads as its list (a server it cannot reach only fails
// the store calls), but not an empty one, which names no store and would
// only leave the other routes without one, nor one holding NUL, which the
// process settings cannot hold.
bool IsStoreServerList(std::string_view servers);

// 36 characters: lower-case hexadecimal digits in groups of 8, 4, 4, 4 and
// 12 separated by "-".
bool IsCanonicalUUID(std::string_view text);

}  // namespace common
