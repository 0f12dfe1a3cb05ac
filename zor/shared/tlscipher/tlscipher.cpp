/*
 * Turns a text file of cipher suite names into numeric suite ids. GetCipherSuit picks the path,
 * has ReadAll load the whole file, then cuts the text into lines and looks each one up in the
 * constant table kSuites. A matching row either adds its id to the result or, when marked refused,
 * only writes a warning to the log. The file is read anew on each call and nothing is kept between
 * calls.
 */
#include "zor/shared/tlscipher/tlscipher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/paths/paths.h"
#include "platform/strings/strings.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace tlscipher {

namespace {

struct Suite {
  std::string_view name;
  std::uint16_t id;
  bool refused;  // RC4 and 3DES: not offered by the TLS library
};

// The row order has no effect on the result, which follows the file. Each name stands here once,
// so the lookup can stop at its first match.
constexpr Suite kSuites[] = {
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005, true},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000A, true},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F, false},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035, false},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C, false},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C, false},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D, false},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xC007, true},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009, false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A, false},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xC011, true},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xC012, true},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013, false},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014, false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023, false},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027, false},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F, false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, false},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030, false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, false},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, false},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, false},
};

// Appends to *out, so after a failed read *out may hold the first part of the file.
gofmt::error ReadAll(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pyxerr::NewOsError("open", path, errno);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the value is saved before it.
      const int e = errno;
      ::close(fd);
      return pyxerr::NewOsError("read", path, e);
    }
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return nullptr;
}

}  // namespace

gofmt::Result<std::vector<std::uint16_t>> GetCipherSuit(std::string_view kind) {
  const std::string path = paths::P(kind == "server" ? paths::kServerCipherFile : paths::kOtherCipherFile);
  std::string content;
  if (gofmt::error err = ReadAll(path, &content)) {
    const std::string line = "Error reading config file " + err->Error() + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    return err;
  }
  std::vector<std::uint16_t> suites;
  std::string_view rest = content;
  for (;;) {
    const auto nl = rest.find('\n');
    // Without a line feed nl is npos and substr takes all that is left. Trim also drops the "\r"
    // of a CRLF file; a blank line becomes an empty name, which equals no row.
    const std::string_view name = strings::Trim(rest.substr(0, nl));
    for (const Suite& s : kSuites) {
      if (s.name != name) continue;
      if (s.refused) {
        zlog::LogFields{zlog::mod::CONFIG, zlog::op::READ, nullptr}.Warnf(
            "Cipher suite %s is not supported and is left out", name);
      } else {
        suites.push_back(s.id);
      }
      break;
    }
    // Tested after the lookup, so a last line without a line feed still counts.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return suites;
}

}  // namespace tlscipher
