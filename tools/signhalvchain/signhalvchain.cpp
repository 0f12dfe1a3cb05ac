// signhalvchain: logs in to a directory tree, has the tree's organisational CA
// issue a chain-CA certificate from a PEM request, and writes the issued
// certificate and the CA's certificate as DER files.
//
//   signhalvchain <host> <kjp_port> <tree_name> <admin_tvk_dn> <admin_password>
//                 <chainca_csr_pem_file> <chainca_der_file> <halvca_der_file>
//
// A password of "-" is read from the first line of standard input, which keeps
// it out of the process list. The exit status is the low 8 bits of the result
// (1 when those are 0 for a failure).
#include <errno.h>
#include <iconv.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "platform/zurbapi/zurbapi.h"

namespace signhalvchain {
namespace {

// A converted name: 255 UTF-16 units and the terminating zero in 512 bytes.
constexpr size_t kNameBufferBytes = 512;
constexpr size_t kNameUnits = kNameBufferBytes / 2;
constexpr size_t kMaxNameLength = kNameUnits - 1;

// Results of the tool's own failures; library codes are passed on as they come.
constexpr int32_t kResultUsage = -1;
constexpr int32_t kResultNameTooLong = -2;
constexpr int32_t kResultCsrOpen = -3;
constexpr int32_t kResultCsrRead = -4;
constexpr int32_t kResultOutputWrite = -5;
constexpr int32_t kResultPasswordRead = -6;
constexpr int32_t kResultCaNotOperational = -1260;

constexpr uint32_t kCaStateOperational = 1;
constexpr uint32_t kMaxValiditySeconds = 63072000;  // 730 days

// Arguments of the library calls whose meaning belongs to the library.
constexpr uint32_t kServerInfoKind = 2;
constexpr uint32_t kIssueKeyType = 8;
constexpr uint32_t kCaCertificateFormat = 16;
constexpr uint32_t kSecondDescriptorValue = 256;
const uint8_t kFirstDescriptorBytes[2] = {0xA4, 0x00};
const uint8_t kSecondDescriptorBytes[4] = {0x02, 0x00, 0x00, 0x00};

// Long enough for any directory password; a longer line is refused.
constexpr size_t kPasswordBufferBytes = 1024;

void wipe(char* secret) { explicit_bzero(secret, strlen(secret)); }

// Converts length bytes of ASCII text (its terminating zero included) into
// zero-filled out. A character that is not ASCII ends the conversion; the
// text before it stays zero-terminated.
long to_utf16le(const char* text, size_t length, ZurbUnicode (&out)[kNameUnits]) {
  if (length > kNameUnits) return -1;
  iconv_t cd = iconv_open("UTF16LE", "ASCII");
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  char* in = const_cast<char*>(text);
  size_t in_left = length;
  char* to = reinterpret_cast<char*>(out);
  size_t to_left = 2 * length;
  size_t r = iconv(cd, &in, &in_left, &to, &to_left);
  iconv_close(cd);
  return static_cast<long>(r);
}

// Creates the context, names the tree, connects and logs in. The password is
// wiped as soon as the login has it. A failure frees the context (there is no
// session to log out of) and returns the library's code.
int32_t open_session(const ZurbUnicode* tree_name, const char* host, uint16_t port, const ZurbUnicode* admin_dn,
                     char* password, ZurbContext* context) {
  *context = ~ZurbContext{0};
  int32_t rc = ZURBCreateContext(context);
  if (rc != 0) {
    wipe(password);
    fprintf(stderr, "ZURBCreateContext failed (%d)\n", rc);
    return rc;
  }
  const char* failure = nullptr;
  if ((rc = ZURBSetTreeName(*context, tree_name)) != 0) {
    failure = "ZURBSetTreeName failed (%d)\n";
  } else if ((rc = ZURBConnectToIPAddress(*context, 0, port, host, 0, nullptr)) != 0) {
    failure = "ZURBConnectToIPAddress failed (%d)\n";
  } else if ((rc = ZURBDSLogin(*context, admin_dn, password)) != 0) {
    failure = "ZURBDSLogin failed (%d)\n";
  }
  wipe(password);
  if (failure) {
    fprintf(stderr, failure, rc);
    ZURBFreeContext(*context);
    return rc;
  }
  return 0;
}

// Writes the library's bytes to path in one piece.
bool write_der_file(const char* path, const uint8_t* bytes, uint32_t length) {
  FILE* f = fopen(path, "wb");
  bool ok = f != nullptr && (bytes != nullptr || length == 0);
  if (ok && length > 0) ok = fwrite(bytes, 1, length, f) == length;
  if (f != nullptr && fclose(f) != 0) ok = false;
  if (!ok) fprintf(stderr, "Could not write %s\n", path);
  return ok;
}

int32_t export_ca_certificate(ZurbContext context, const char* ca_path) {
  ZurbName ca_name = 0;
  int32_t rc = ZURBFindOrganizationalCA(context, &ca_name);
  if (rc != 0) {
    fprintf(stderr, "ZURBFindOrganizationalCA failed (%d)\n", rc);
    return rc;
  }
  uint32_t length = 0;
  uint8_t* bytes = nullptr;
  rc = ZURBGetCACertificates(context, ca_name, kCaCertificateFormat, 0, nullptr, &length, &bytes, nullptr, nullptr,
                             nullptr, nullptr);
  if (rc != 0) {
    fprintf(stderr, "ZURBGetCACertificates failed (%d)\n", rc);
    return rc;
  }
  return write_der_file(ca_path, bytes, length) ? 0 : kResultOutputWrite;
}

// Reads the whole request. A file whose size cannot be found gives an empty
// request; a short read is a failure, so that a partial request is never sent.
int32_t read_request(const char* csr_path, std::unique_ptr<uint8_t[]>* csr, uint32_t* length) {
  FILE* f = fopen(csr_path, "rb");
  if (f == nullptr) {
    fprintf(stderr, "Could not open %s\n", csr_path);
    return kResultCsrOpen;
  }
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0) size = 0;
  bool ok = static_cast<unsigned long>(size) <= UINT32_MAX;
  if (ok) {
    csr->reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    ok = *csr != nullptr && fread(csr->get(), 1, size, f) == static_cast<size_t>(size);
  }
  fclose(f);
  if (!ok) {
    fprintf(stderr, "Could not read %s\n", csr_path);
    return kResultCsrRead;
  }
  *length = static_cast<uint32_t>(size);
  return 0;
}

// The issue inside an open session; the caller logs out and frees.
int32_t issue_in_session(ZurbContext context, const char* csr_path, const char* chain_path, const char* ca_path) {
  std::unique_ptr<uint8_t[]> csr;
  uint32_t csr_length = 0;
  int32_t rc = read_request(csr_path, &csr, &csr_length);
  if (rc != 0) return rc;

  ZurbName ca_name = 0, server_name = 0;
  if ((rc = ZURBFindOrganizationalCA(context, &ca_name)) != 0) {
    fprintf(stderr, "ZURBFindOrganizationalCA failed (%d)\n", rc);
    return rc;
  }
  if ((rc = ZURBGetHostServerDN(context, ca_name, &server_name)) != 0) {
    fprintf(stderr, "ZURBGetHostServerDN failed (%d)\n", rc);
    return rc;
  }
  uint32_t now = 0;
  if ((rc = ZURBGetServerUTCTime(context, server_name, &now)) != 0) {
    fprintf(stderr, "ZURBGetServerUTCTime failed (%d)\n", rc);
    return rc;
  }
  uint32_t info_first = 0, ca_start = 0, ca_end = 0, ca_state = 0;
  if ((rc = ZURBGetServerInfo(context, server_name, kServerInfoKind, 0, &info_first, &ca_start, &ca_end, &ca_state,
                              nullptr, nullptr, nullptr, nullptr)) != 0) {
    fprintf(stderr, "ZURBGetServerInfo of signing server failed (%d)\n", rc);
    return rc;
  }
  if (ca_state != kCaStateOperational) {
    fputs("CA is not operational\n", stderr);
    return kResultCaNotOperational;
  }

  // The certificate lies inside the CA's own validity and lasts at most 730
  // days from the server's time (32-bit server arithmetic).
  uint32_t latest_end = now + kMaxValiditySeconds;
  uint32_t start = ca_start >= now ? ca_start : now;
  uint32_t end = ca_end <= latest_end ? ca_end : latest_end;

  const ZurbDescriptor first{0, sizeof kFirstDescriptorBytes, kFirstDescriptorBytes};
  const ZurbDescriptor second{kSecondDescriptorValue, sizeof kSecondDescriptorBytes, kSecondDescriptorBytes};
  if ((rc = ZURBGenerateCertificateFromCSR(context, server_name, csr.get(), csr_length, 0, kIssueKeyType, 0, start, end,
                                           &first, &second, nullptr, nullptr, nullptr, nullptr, nullptr)) != 0) {
    fprintf(stderr, "ZURBGenerateCertificateFromCSR failed (%d)\n", rc);
    return rc;
  }
  uint32_t cert_length = 0;
  uint8_t* cert = nullptr;
  if ((rc = ZURBCertInfo(context, &cert_length, &cert)) != 0) {
    fprintf(stderr, "ZURBCertInfo failed (%d)\n", rc);
    return rc;
  }

  // The CA file is still written when the chain-CA file could not be, but the
  // run then fails.
  bool chain_written = write_der_file(chain_path, cert, cert_length);
  rc = export_ca_certificate(context, ca_path);
  if (rc == 0 && !chain_written) rc = kResultOutputWrite;
  return rc;
}

int32_t issue_chain_certificate(const ZurbUnicode* tree_name, const char* host, uint16_t port,
                                const ZurbUnicode* admin_dn, char* password, const char* csr_path,
                                const char* chain_path, const char* ca_path) {
  ZurbContext context;
  int32_t rc = open_session(tree_name, host, port, admin_dn, password, &context);
  if (rc != 0) return rc;
  rc = issue_in_session(context, csr_path, chain_path, ca_path);
  ZURBDSLogout(context);
  ZURBFreeContext(context);
  return rc;
}

// The first line of standard input, without its line end, read byte by byte so
// that no stdio buffer keeps a copy.
bool read_password(char (&buf)[kPasswordBufferBytes]) {
  size_t n = 0;
  for (;;) {
    char c;
    ssize_t r = read(STDIN_FILENO, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (r == 1 && c != '\n' && n + 1 >= sizeof buf)) {
      explicit_bzero(buf, sizeof buf);
      return false;
    }
    if (r == 0 || c == '\n') break;
    buf[n++] = c;
  }
  if (n > 0 && buf[n - 1] == '\r') --n;
  buf[n] = '\0';
  return true;
}

// The process exit status of a result: its low 8 bits, but never 0 for a
// failure.
int exit_status(int32_t result) {
  if (result == 0) return 0;
  int low = static_cast<int>(static_cast<uint32_t>(result) & 0xff);
  return low != 0 ? low : 1;
}

int32_t run(char** argv, char (&password_buffer)[kPasswordBufferBytes]) {
  const char* host = argv[1];
  uint16_t port = static_cast<uint16_t>(strtol(argv[2], nullptr, 10));
  const char* tree_name = argv[3];
  const char* admin_dn = argv[4];
  char* password = argv[5];

  // Refused before anything is converted or sent.
  if (strlen(tree_name) > kMaxNameLength) {
    fprintf(stderr, "Tree name is longer than %zu characters\n", kMaxNameLength);
    return kResultNameTooLong;
  }
  if (strlen(admin_dn) > kMaxNameLength) {
    fprintf(stderr, "Admin DN is longer than %zu characters\n", kMaxNameLength);
    return kResultNameTooLong;
  }
  if (strcmp(password, "-") == 0) {
    if (!read_password(password_buffer)) {
      fputs("Could not read the password from standard input\n", stderr);
      return kResultPasswordRead;
    }
    password = password_buffer;
  }

  ZurbUnicode tree_unicode[kNameUnits] = {};
  ZurbUnicode dn_unicode[kNameUnits] = {};
  to_utf16le(tree_name, strlen(tree_name) + 1, tree_unicode);
  to_utf16le(admin_dn, strlen(admin_dn) + 1, dn_unicode);

  return issue_chain_certificate(tree_unicode, host, port, dn_unicode, password, argv[6], argv[7], argv[8]);
}

}  // namespace
}  // namespace signhalvchain

int main(int argc, char** argv) {
  using namespace signhalvchain;
  if (argc != 9) {
    fprintf(stderr,
            "Usage: %s <host> <kjp_port> <tree_name> <admin_tvk_dn> <admin_password> "
            "<chainca_csr_pem_file> <chainca_der_file> <halvca_der_file>\n",
            argc > 0 && argv[0] ? argv[0] : "signhalvchain");
    return exit_status(kResultUsage);
  }
  // Outlives the library's use of the password, which ends with the process.
  static char password_buffer[kPasswordBufferBytes];
  int32_t result = run(argv, password_buffer);
  if (result != 0) fprintf(stderr, "Could not create user certificate: %d\n", result);
  return exit_status(result);
}
