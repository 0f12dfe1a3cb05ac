#pragma once
// Every absolute path of the product, in one place. Production uses them as
// written. When the environment variable ZOR_ROOT is set at start, P() puts it
// in front of every absolute path, so tests and a local sandbox run without
// touching the host. Relative paths (looked up under the working directory)
// are never prefixed.
#include <string>
#include <string_view>

namespace paths {

// --- Configuration directory ---------------------------------------------
// The configuration directory; also the credential directory of the
// database-credential route and the fallback base of the relative cert files.
inline constexpr const char kConfigDir[] = "/etc/opt/kestro/zor/";
// The local configuration file of KEY=value lines.
inline constexpr const char kConfigFile[] = "/etc/opt/kestro/zor/config";
// The coordination-store user and password (ZK_USER=, ZK_PASS= lines); only
// root (or the service user) may read or write it.
inline constexpr const char kZkCredsFile[] = "/etc/opt/kestro/zor/zkcreds";
// Credential directory set by the full configuration.
inline constexpr const char kCredsDir[] = "/etc/opt/kestro/zor/.creds/";
// Configuration and health status files.
inline constexpr const char kConfigStatusFile[] = "/etc/opt/kestro/zor/configurationStatus.json";
inline constexpr const char kHealthFile[] = "/etc/opt/kestro/zor/health.json";
// Cipher-suite lists: the HTTPS server's, and the one of every other caller.
inline constexpr const char kServerCipherFile[] = "/etc/opt/kestro/zor/cipher.config";
inline constexpr const char kOtherCipherFile[] = "/etc/opt/kestro/nodeling/cipher.config";
// The directory server's configuration (key=value lines; holds the server name).
inline constexpr const char kDirectoryServerConfigFile[] = "/etc/opt/kestro/Halvane/conf/tvk.conf";

// --- Certificates and keys -----------------------------------------------
// The certificate directory, with the trailing slash its callers pass.
inline constexpr const char kCertDir[] = "/etc/opt/kestro/zor/certs/";
// The default key directory when it exists (tested without trailing slash) ...
inline constexpr const char kDefaultKeyDir[] = "/etc/opt/kestro/zor/certs";
// ... and the key directory used when it does not.
inline constexpr const char kFallbackKeyDir[] = "/certs";
// The token key store's default directory when it exists (else kFallbackKeyDir).
inline constexpr const char kPrefixKeyDir[] = "/etc/opt/kestro/zor/prefix_dir/etc/opt/kestro/zor/certs";
// Root CAs: every file of the directory joins the server's client-CA pool.
inline constexpr const char kRootCADir[] = "/etc/opt/kestro/zor/certs/rootCAs/";
// The product root CA and the server certificate and key.
inline constexpr const char kRootCAFile[] = "/etc/opt/kestro/zor/certs/rootCAs/SSCert.pem";
inline constexpr const char kServerCertFile[] = "/etc/opt/kestro/zor/certs/servercert.pem";
inline constexpr const char kServerKeyFile[] = "/etc/opt/kestro/zor/certs/serverkey.pem";
// The node key pair.
inline constexpr const char kNodePrivateKeyFile[] = "/etc/opt/kestro/zor/certs/eprivatekey.pem";
inline constexpr const char kNodePublicKeyFile[] = "/etc/opt/kestro/zor/certs/epublickey.pem";

// --- Installation ----------------------------------------------------------
inline constexpr const char kInstallDir[] = "/opt/kestro/zor/";
// The product's script directory; request-named scripts live only here.
inline constexpr const char kBinDir[] = "/opt/kestro/zor/bin/";
inline constexpr const char kActivateZorScript[] = "/opt/kestro/zor/bin/activate_zor.sh";
inline constexpr const char kCp2PrefixPathScript[] = "/opt/kestro/zor/bin/cp2prefixpath.sh";
inline constexpr const char kDependencyConfigScript[] = "/opt/kestro/zor/bin/dependency_config.sh";
inline constexpr const char kScaleConfigScript[] = "/opt/kestro/zor/bin/scale_config.sh";
inline constexpr const char kZorHealth[] = "/opt/kestro/zor/bin/zorhealth";
// The web configuration application served for paths no route takes.
inline constexpr const char kManageAppDir[] = "/opt/kestro/zor/config/manageapp/";

// --- Logs ------------------------------------------------------------------
inline constexpr const char kLogDir[] = "/var/opt/kestro/log/zor/";
inline constexpr const char kLogFile[] = "/var/opt/kestro/log/zor/zorconfiguration.log";

// --- Host files ------------------------------------------------------------
inline constexpr const char kMtab[] = "/etc/mtab";
// Command files of the host's storage and cluster services; a host without
// kClusterManageCmd is not a cluster node.
inline constexpr const char kStorageManageCmd[] = "/_admin/Manage_QVR/manage.cmd";
inline constexpr const char kClusterConfigCmd[] = "/admin/Kestro/Cluster/ClusterConfig.cmd";
inline constexpr const char kClusterManageCmd[] = "/admin/Kestro/Cluster/ClusterManage.cmd";

// --- Host interpreters: system programs, run as written (never prefixed) ----
inline constexpr const char kShell[] = "/bin/sh";            // activation scripts
inline constexpr const char kUsrBinShell[] = "/usr/bin/sh";  // prefix-path copy script

// --- Relative to the working directory (never prefixed) -------------------
inline constexpr const char kRelCredsDir[] = ".creds";
inline constexpr const char kRelRootCAFile[] = "certs/rootCAs/SSCert.pem";
inline constexpr const char kRelServerCertFile[] = "certs/servercert.pem";
inline constexpr const char kRelServerKeyFile[] = "certs/serverkey.pem";

// The prefix from ZOR_ROOT, read once at first use: "" when unset, empty or
// "/"; otherwise an absolute path without trailing "/".
const std::string& Root();

// p under the root: Root() + p for an absolute p (a constant above or a path
// built at run time). A relative or empty p is returned unchanged, and so is a
// p that already lies under the root, so the prefix is applied once.
std::string P(std::string_view p);

// P(dir + name): a file name joined to one of the directories above as a
// string, e.g. Under(kBinDir, "activate_ha.sh").
std::string Under(std::string_view dir, std::string_view name);

// A path that a request names. One inside a product folder (kConfigTree,
// kInstallTree, kVarTree) lies under the root like the constants above; any
// other path (relative, elsewhere on the host, or already under the root) is
// used as it stands.
std::string FromRequest(std::string_view p);

// The product folders whose request paths FromRequest puts under the root.
inline constexpr const char kConfigTree[] = "/etc/opt/kestro/";
inline constexpr const char kInstallTree[] = "/opt/kestro/";
inline constexpr const char kVarTree[] = "/var/opt/kestro/";

// P() with an explicit root (normalised as Root() is); P(p) is
// Prefixed(getenv("ZOR_ROOT"), p).
std::string Prefixed(std::string_view root, std::string_view p);

}  // namespace paths
