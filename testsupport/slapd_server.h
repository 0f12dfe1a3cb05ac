#pragma once
// A private slapd for tests: ldaps only, on 127.0.0.1 and a free port, with a
// server certificate of a fresh test PKI, an mdb database seeded with a small
// tree, and access rules that give each seeded user a known set of rights.
//
// Dial 127.0.0.1, not "localhost": libldap checks the certificate of a
// "localhost" URI against the reverse-resolved host name.
//
// The tree (suffix o=zortest):
//   cn=admin,ou=people     binds; uidNumber 1001; may write "zorhost-info"
//                          anywhere but ou=locked, and the proxy's password
//   cn=reader,ou=people    binds; no uidNumber; reads only
//   cn=nopass,ou=people    no userPassword: every bind is refused
//   cn=proxy,ou=people     binds; may change its own password and write
//                          "zorhost-info" anywhere but ou=locked
//   ou=servers             server context, without "zorhost-info"
//   ou=moved,ou=servers    a second context, without "zorhost-info"
//   ou=tagged,ou=servers   "zorhost-info" with two values
//   cn=kjp1,ou=servers     a KJPServer entry with one value
//   cn=device1,ou=servers  a device entry (not org/ou/KJPServer) with one value
//   ou=hidden,ou=servers   one value that anonymous clients may not read
//   ou=locked              one value; nobody but the root DN may modify it
// Everything but passwords is readable anonymously.
//
// Schema added to core, cosine, inetorgperson and nis (OIDs under the
// documentation arc 1.3.6.1.4.1.32473): attribute "zorhost-info" (directory
// string, multi-valued, caseExactMatch), auxiliary class "zorHostInfoHolder"
// (MAY zorhost-info) on every context entry, structural class "KJPServer"
// (MUST cn, MAY zorhost-info $ description).
#include <map>
#include <string>

#include "testsupport/testsupport.h"

namespace testsupport {

class SlapdServer {
 public:
  static constexpr const char* kBaseDn = "o=zortest";
  static constexpr const char* kRootDn = "cn=root,o=zortest";
  static constexpr const char* kRootPassword = "root-Secret1";
  static constexpr const char* kAdminDn = "cn=admin,ou=people,o=zortest";
  static constexpr const char* kAdminPassword = "admin-Secret1";
  static constexpr const char* kAdminUidNumber = "1001";
  static constexpr const char* kReaderDn = "cn=reader,ou=people,o=zortest";
  static constexpr const char* kReaderPassword = "reader-Secret1";
  static constexpr const char* kNoPasswordDn = "cn=nopass,ou=people,o=zortest";
  static constexpr const char* kProxyDn = "cn=proxy,ou=people,o=zortest";
  static constexpr const char* kProxyPassword = "proxy-Secret1";
  static constexpr const char* kServerContextDn = "ou=servers,o=zortest";
  static constexpr const char* kMovedContextDn = "ou=moved,ou=servers,o=zortest";
  static constexpr const char* kTaggedContextDn = "ou=tagged,ou=servers,o=zortest";
  static constexpr const char* kKjpServerDn = "cn=kjp1,ou=servers,o=zortest";
  static constexpr const char* kDeviceDn = "cn=device1,ou=servers,o=zortest";
  static constexpr const char* kHiddenContextDn = "ou=hidden,ou=servers,o=zortest";
  static constexpr const char* kLockedDn = "ou=locked,o=zortest";
  static constexpr const char* kMissingDn = "ou=missing,o=zortest";
  static constexpr const char* kAttr = "zorhost-info";
  // Seeded values of kAttr.
  static constexpr const char* kTaggedValue1 = "{\"ConfigServers\":[\"192.0.2.21:8343\"]}";
  static constexpr const char* kTaggedValue2 = "{\"ConfigServers\":[\"192.0.2.22:8343\"]}";
  static constexpr const char* kKjpValue = "{\"ConfigServers\":[\"192.0.2.30:8343\"]}";
  static constexpr const char* kDeviceValue = "{\"ConfigServers\":[\"192.0.2.40:8343\"]}";
  static constexpr const char* kHiddenValue = "{\"ConfigServers\":[\"192.0.2.50:8343\"]}";
  static constexpr const char* kLockedValue = "{\"ConfigServers\":[\"192.0.2.60:8343\"]}";

  // Makes the PKI, configuration and database and starts the server. Throws
  // std::runtime_error, with the server's log, when it does not come up.
  SlapdServer();
  // A server that keeps its configuration and tree in home.dir (seeded on the
  // first start only) and presents home.pki's server certificate.
  explicit SlapdServer(const ServerHome& home);
  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  // The server ends with the thread that started it (constructor, Start,
  // Reset) and with the test process, also when that is killed: start it from
  // the thread that runs the tests.
  //
  // Stops the server (no-op when stopped); clients see their connections close.
  void Stop();
  // Starts it again on the same port with the data as it was (no-op when running).
  void Start();
  // Stop, then Start.
  void Restart();
  // Freezes and thaws slapd (SIGSTOP / SIGCONT): clients see a server that
  // accepts TCP connections but answers nothing.
  void Pause();
  void Resume();
  // Stops, puts the seeded tree back and starts again.
  void Reset();
  bool running();

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string hostport() const;
  // "ldaps://127.0.0.1:<port>"
  std::string uri() const;
  const TestPki& pki() const { return pki_; }
  // The server's debug output (stats level) so far.
  std::string log() const;

  // Environment for the ldap-utils programs (ldapsearch, ldapwhoami, ...):
  // trust only ca_file (default: the test CA), demand a valid certificate,
  // read no ldap.conf defaults from the user's files.
  std::map<std::string, std::string> ToolEnv(const std::string& ca_file = "") const;

 private:
  // Rebuilds the database from the seed.
  void Seed();
  // Starts slapd and waits until it accepts connections. Returns false when
  // the port was in use and this is not the last try; throws otherwise.
  bool Launch(bool last_try);
  void Init(bool seed, int first_port);

  TempDir dir_;
  TestPki pki_;
  std::string conf_, seed_, db_, log_path_;
  int port_ = 0;
  Process proc_;
};

}  // namespace testsupport
