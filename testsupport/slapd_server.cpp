/*
 * Runs a private slapd on a loopback port, with a generated configuration and a small seeded tree.
 * Init writes the schema, configuration and seed files, lets Seed load the tree through slapadd
 * when there is none yet, and then tries ports until Launch succeeds. Launch is the one place that
 * starts the process, and it tells a port in use, which callers may retry, from other failures,
 * which throw. Stop, Start and Reset work on the same files and port afterwards, so clients can
 * keep their address.
 */
#include "testsupport/slapd_server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

constexpr const char kSlapd[] = "/usr/sbin/slapd";
constexpr const char kSlapadd[] = "/usr/sbin/slapadd";
constexpr const char kSetpriv[] = "/usr/bin/setpriv";
constexpr const char kSchemaDir[] = "/etc/ldap/schema/";
// Counts for each Launch separately, so a start that has to retry can take longer in all.
constexpr auto kStartTimeout = std::chrono::seconds(20);

constexpr const char kSchema[] = R"(# Test schema: the product's directory attribute and the classes it is searched by.
attributetype ( 1.3.6.1.4.1.32473.1.1.1 NAME 'zorhost-info'
  DESC 'configuration servers of the product, JSON text'
  EQUALITY caseExactMatch
  SUBSTR caseExactSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.32473.1.2.1 NAME 'zorHostInfoHolder'
  DESC 'an entry that may carry zorhost-info'
  SUP top AUXILIARY
  MAY zorhost-info )
objectclass ( 1.3.6.1.4.1.32473.1.2.2 NAME 'KJPServer'
  DESC 'a directory server entry'
  SUP top STRUCTURAL
  MUST cn
  MAY ( zorhost-info $ description ) )
)";

std::string Base64(const unsigned char* p, size_t n) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte; its result leaves that out,
  // and the resize drops it. For 28 bytes the buffer is 4 * 10 + 1 = 41 long and the text 40.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// The {SSHA} form slapd verifies simple binds against.
std::string Ssha(const std::string& password) {
  // A fresh salt makes each call give a different string for the same password, so generated files
  // differ between runs.
  unsigned char salt[8];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("RAND_bytes failed");
  std::string in = password + std::string(reinterpret_cast<char*>(salt), sizeof salt);
  unsigned char buf[EVP_MAX_MD_SIZE + sizeof salt];
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), buf, &len, EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1 failed");
  // The salt follows the digest in clear, 20 + 8 bytes in all, because slapd needs it to hash the
  // password offered in a bind.
  std::copy(salt, salt + sizeof salt, buf + len);
  return "{SSHA}" + Base64(buf, len + sizeof salt);
}

// Keeps a path with spaces together as one argument. Nothing is escaped, so s must not contain a
// double quote.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

std::string Config(const std::string& dir, const TestPki& pki, const std::string& db) {
  const std::string admin = SlapdServer::kAdminDn;
  const std::string proxy = SlapdServer::kProxyDn;
  std::string c;
  for (const char* s : {"core", "cosine", "inetorgperson", "nis"})
    c += "include " + std::string(kSchemaDir) + s + ".schema\n";
  c += "include " + Quote(dir + "/zortest.schema") + "\n";
  c += "pidfile " + Quote(dir + "/slapd.pid") + "\n";
  c += "argsfile " + Quote(dir + "/slapd.args") + "\n";
  c += "modulepath /usr/lib/ldap\nmoduleload back_mdb\n";
  c += "TLSCACertificateFile " + Quote(pki.ca_cert) + "\n";
  c += "TLSCertificateFile " + Quote(pki.server_cert) + "\n";
  c += "TLSCertificateKeyFile " + Quote(pki.server_key) + "\n";
  c += "TLSProtocolMin 3.3\n";
  // Directives from here on belong to this database, while the schema and TLS settings above apply
  // to the whole server.
  c += "database mdb\n";
  c += "suffix \"o=zortest\"\n";
  c += "rootdn \"" + std::string(SlapdServer::kRootDn) + "\"\n";
  // The root DN has no entry in the tree; it can bind through this line alone, and the access
  // rules below do not restrict it.
  c += "rootpw " + Ssha(SlapdServer::kRootPassword) + "\n";
  c += "directory " + Quote(db) + "\n";
  c += "maxsize 33554432\n";
  c += "index objectClass eq\n";
  // First match wins.
  c += "access to dn.base=\"" + proxy +
       "\" attrs=userPassword\n"
       "  by self write\n"
       "  by dn.exact=\"" +
       admin +
       "\" write\n"
       "  by anonymous auth\n"
       "  by * none\n";
  // Has to follow the proxy's own password rule, or the admin would lose write access there.
  // "auth" lets a bind check the password without making it readable.
  c += "access to attrs=userPassword\n"
       "  by self write\n"
       "  by anonymous auth\n"
       "  by * none\n";
  // Stands before the zorhost-info rules so that their write grants to admin and proxy do not
  // reach this subtree.
  c += "access to dn.subtree=\"" + std::string(SlapdServer::kLockedDn) +
       "\"\n"
       "  by * read\n";
  // Must precede the general zorhost-info rule, which lets everyone read. Here the admin writes,
  // other bound users, the proxy among them, read, and anonymous clients see the entry without
  // this attribute.
  c += "access to dn.base=\"" + std::string(SlapdServer::kHiddenContextDn) +
       "\" attrs=zorhost-info\n"
       "  by dn.exact=\"" +
       admin +
       "\" write\n"
       "  by users read\n"
       "  by * none\n";
  c += "access to attrs=zorhost-info\n"
       "  by dn.exact=\"" +
       admin +
       "\" write\n"
       "  by dn.exact=\"" +
       proxy +
       "\" write\n"
       "  by * read\n";
  // Once access rules exist, slapd denies whatever none of them matches, so this line is what
  // keeps the rest of the tree readable.
  c += "access to *\n"
       "  by * read\n";
  return c;
}

// Parents come before their children, and each entry ends with the blank line that separates LDIF
// records; without it two entries would run together.
std::string SeedLdif() {
  using S = SlapdServer;
  // Without values the attribute is absent, not empty. The auxiliary class is set regardless,
  // because admin and proxy may write zorhost-info but not objectClass, and so could not add it
  // later.
  auto context = [](const std::string& dn, const std::string& ou, const std::vector<std::string>& values) {
    std::string e = "dn: " + dn + "\nobjectClass: organizationalUnit\nobjectClass: zorHostInfoHolder\nou: " + ou + "\n";
    for (const auto& v : values) e += "zorhost-info: " + v + "\n";
    return e + "\n";
  };
  std::string l;
  l += "dn: o=zortest\nobjectClass: organization\nobjectClass: zorHostInfoHolder\no: zortest\n\n";
  l += "dn: ou=people,o=zortest\nobjectClass: organizationalUnit\nou: people\n\n";
  l += "dn: " + std::string(S::kAdminDn) +
       "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\ncn: admin\nsn: admin\nuid: admin\n"
       "uidNumber: " +
       S::kAdminUidNumber +
       "\ngidNumber: 1001\nhomeDirectory: /home/admin\n"
       "userPassword: " +
       Ssha(S::kAdminPassword) + "\n\n";
  l += "dn: " + std::string(S::kReaderDn) +
       "\nobjectClass: inetOrgPerson\ncn: reader\nsn: reader\n"
       "userPassword: " +
       Ssha(S::kReaderPassword) + "\n\n";
  l += "dn: " + std::string(S::kNoPasswordDn) + "\nobjectClass: inetOrgPerson\ncn: nopass\nsn: nopass\n\n";
  l += "dn: " + std::string(S::kProxyDn) +
       "\nobjectClass: inetOrgPerson\ncn: proxy\nsn: proxy\n"
       "userPassword: " +
       Ssha(S::kProxyPassword) + "\n\n";
  l += context(S::kServerContextDn, "servers", {});
  l += context(S::kMovedContextDn, "moved", {});
  l += context(S::kTaggedContextDn, "tagged", {S::kTaggedValue1, S::kTaggedValue2});
  l += "dn: " + std::string(S::kKjpServerDn) +
       "\nobjectClass: KJPServer\ncn: kjp1\n"
       "zorhost-info: " +
       S::kKjpValue + "\n\n";
  l += "dn: " + std::string(S::kDeviceDn) +
       "\nobjectClass: device\nobjectClass: zorHostInfoHolder\ncn: device1\n"
       "zorhost-info: " +
       S::kDeviceValue + "\n\n";
  l += context(S::kHiddenContextDn, "hidden", {S::kHiddenValue});
  l += context(S::kLockedDn, "locked", {S::kLockedValue});
  return l;
}

}  // namespace

SlapdServer::SlapdServer() : dir_("zorslapd") {
  pki_ = MakeTestPki(dir_.file("pki"));
  Init(true, 0);
}

// The mdb data file marks a folder that was seeded before; its tree is then kept, with any changes
// clients made.
SlapdServer::SlapdServer(const ServerHome& home) : dir_(TempDir::Kept{home.dir}) {
  pki_ = home.pki;
  Init(!fs::exists(dir_.file("db/data.mdb")), home.port);
}

void SlapdServer::Init(bool seed, int first_port) {
  conf_ = dir_.file("slapd.conf");
  seed_ = dir_.file("seed.ldif");
  db_ = dir_.file("db");
  log_path_ = dir_.file("slapd.log");
  WriteFile(dir_.file("zortest.schema"), kSchema);
  // Written on each construction, even over an existing database, so that the certificate paths
  // are those of the current pki_. It must exist before Seed, since slapadd reads it.
  WriteFile(conf_, Config(dir_.path(), pki_, db_), 0600);
  WriteFile(seed_, SeedLdif(), 0600);
  if (seed) Seed();
  // The free port may be taken by someone else before slapd binds it: retry
  // with another one.
  for (int attempt = 0;; ++attempt) {
    // A wanted port gets the first attempt only. If it is taken, attempts 1 to 4 ask for free
    // ones, and attempt 4 makes Launch throw instead of returning false, which ends the loop.
    port_ = attempt == 0 && first_port > 0 ? first_port : FreePort();
    if (Launch(attempt >= 4)) return;
  }
}

SlapdServer::~SlapdServer() { proc_.Stop(); }

// slapd must not be running: slapadd writes the database files directly. The folder is recreated
// first because the mdb backend does not make it.
void SlapdServer::Seed() {
  std::error_code ec;
  fs::remove_all(db_, ec);
  fs::create_directories(db_);
  std::string out;
  int rc = RunCommand({kSlapadd, "-q", "-f", conf_, "-l", seed_}, &out);
  if (rc != 0) throw std::runtime_error("slapadd failed (status " + std::to_string(rc) + "):\n" + out);
}

bool SlapdServer::Launch(bool last_try) {
  const std::string url = uri() + "/";
  // Output is examined from this offset on, so a bind error of an earlier attempt is not taken for
  // one of this launch.
  const size_t log_start = log().size();
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // setpriv execs slapd in place with a parent-death signal, so that a test
  // binary that is killed (a CTest time-out) leaves no server behind.
  proc_ = Process({kSetpriv, "--pdeathsig", "TERM", "--", kSlapd, "-f", conf_, "-h", url, "-d", "256"}, log_path_);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!proc_.running()) {
      std::string out = log().substr(log_start);
      // Error 98 is "address already in use" on Linux. Only that case is worth another attempt; a
      // bad configuration would fail the same way again.
      if (!last_try && out.find("errno=98") != std::string::npos) return false;
      throw std::runtime_error("slapd exited on start (" + url + "); its log:\n" + out);
    }
    if (WaitForPort(port_, std::chrono::milliseconds(100))) return true;
  }
  // After a failed Start the object lives on, so a slapd that hangs is ended here before the
  // exception leaves.
  proc_.Stop();
  throw std::runtime_error("slapd did not accept connections on " + url + " within " +
                           std::to_string(kStartTimeout.count()) + " s; its log:\n" + log().substr(log_start));
}

void SlapdServer::Stop() { proc_.Stop(); }

// Keeps port_, unlike Init, because clients already hold the address. At most 21 launches are
// made, with 20 pauses of 250 ms or 5 s between them; the last one throws if the port is still
// taken.
void SlapdServer::Start() {
  if (proc_.running()) return;
  // After a stop the port can be held for a moment by a program that picked it
  // as free; wait for it a little before giving up.
  for (int attempt = 0; !Launch(attempt >= 20); ++attempt) std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

void SlapdServer::Restart() {
  Stop();
  Start();
}

void SlapdServer::Pause() { proc_.Pause(); }

void SlapdServer::Resume() { proc_.Resume(); }

void SlapdServer::Reset() {
  // Seed deletes the database files, so the server has to be down first.
  Stop();
  Seed();
  Start();
}

bool SlapdServer::running() { return proc_.running(); }

std::string SlapdServer::hostport() const { return host() + ":" + std::to_string(port_); }

std::string SlapdServer::uri() const { return "ldaps://" + hostport(); }

std::string SlapdServer::log() const { return proc_.log(); }

// An empty ca_file selects the test CA; passing an unrelated one gives a client that rejects this
// server.
std::map<std::string, std::string> SlapdServer::ToolEnv(const std::string& ca_file) const {
  return {{"LDAPTLS_CACERT", ca_file.empty() ? pki_.ca_cert : ca_file},
          {"LDAPTLS_REQCERT", "demand"},
          {"LDAPURI", uri()},
          {"LDAPBASE", kBaseDn}};
}

}  // namespace testsupport
