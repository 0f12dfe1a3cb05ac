#pragma once
// A thin layer over libldap (OpenLDAP 2.5): LDAP version 3 over ldaps with TLS
// settings of its own per connection, an explicit connect, simple bind,
// base-object search, a modify of one change, close.
//
// A failed operation keeps its result code: the server's LDAP result code
// (0..255), or kNetworkError (200) when the connection could not be made or
// was lost; a local failure that is not a network failure (a bad filter, a CA
// file that cannot be loaded) reports kOther. Once lost, a connection stays lost: libldap would otherwise
// reconnect silently, unbound, on the next request.
//
// Thread safety: a Conn serializes its operations on an internal mutex, so it
// may be shared between threads; a request waits for the one before it, which
// lasts at most the operation time-out. An operation that gets no answer
// within it is abandoned and the connection counts as lost, so the requests
// behind it fail at once instead of waiting in turn.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ldap {

inline constexpr int kSuccess = 0;
inline constexpr int kNoSuchObject = 32;
inline constexpr int kInvalidCredentials = 49;
inline constexpr int kInsufficientAccessRights = 50;
inline constexpr int kOther = 80;  // also a local failure that is not a network failure
inline constexpr int kNetworkError = 200;

// How long a bind, search or modify waits for the directory's answer. They
// are single-entry operations that a directory answers in milliseconds; 20 s
// allows for a loaded server, and keeps a login (connect, bind, search) and
// the full configuration's directory steps inside the HTTPS route time-out
// once the connection stands.
inline constexpr std::chrono::milliseconds kOperationTimeout = std::chrono::seconds(20);

// The host's default trust store, used when a connection names no CA.
inline constexpr const char kSystemCaFile[] = "/etc/ssl/certs/ca-certificates.crt";

// The name of a result code ("Invalid credentials", "Network error", ...).
std::string ResultName(int code);

struct Status {
  int code = kSuccess;
  // What went wrong: the server's diagnostic message (may be empty), or the
  // local cause, e.g. "connection closed" for a connection that was lost.
  std::string text;

  bool ok() const { return code == kSuccess; }
  // "LDAP result code 49 (Invalid credentials): <text>"; ": <text>" only when
  // there is a text.
  std::string ToString() const;
};

struct ConnectOptions {
  // The CAs the server's certificate must chain to, one of: the PEM text of
  // the certificates (an empty text trusts nothing) ...
  std::optional<std::string> ca_pem;
  // ... or a PEM file of them. With neither: kSystemCaFile.
  std::string ca_file;
  // For the TCP connect and the TLS handshake.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // For each later bind, search and modify (see kOperationTimeout).
  std::chrono::milliseconds operation_timeout = kOperationTimeout;
};

// Checks that text is "host:port" and nothing else: host a name or IPv4
// address of letters, digits, ".", "-", "_", or an IPv6 address in brackets;
// port 1 to 65535 in decimal. Nothing else fits into the URI, so a host text
// cannot add a second server, a path or user information.
bool ValidHostPort(std::string_view text, std::string* err = nullptr);

// Whether a and b name the same entry as a directory compares DNs (RFC
// 4514): the same number of RDNs, each with the same attribute-value pairs
// in any order; attribute types compared without regard to case, values by
// their unescaped content without regard to ASCII case (as the naming
// attributes match), so "cn=Smith\, John" and "CN=smith\2C John" match
// and "cn=Smith\,John" or "cn=a = b" against "cn=a=b" do not. A text that
// does not parse as a DN matches nothing.
bool SameDN(std::string_view a, std::string_view b);

struct Attribute {
  std::string name;  // as the server spells it
  std::vector<std::string> values;
};

struct Entry {
  std::string dn;                     // as the server returns it
  std::vector<Attribute> attributes;  // in the order the server sent them

  // The values of the attribute called name (case-insensitive), or null.
  const std::vector<std::string>* Values(std::string_view name) const;
  // Its first value, or "".
  std::string First(std::string_view name) const;
};

enum class ModOp { kAdd, kReplace, kDelete };

class Conn {
 public:
  // Connects to "ldaps://<hostport>" and completes the TLS handshake: the
  // chain must verify against the configured CAs and the certificate must
  // name the host part of hostport (an IP address against an IP SAN). TLS 1.2
  // to 1.3, no client certificate. On failure returns null and sets *status
  // (code kNetworkError for an invalid address, an unreachable server or a
  // failed handshake).
  static std::unique_ptr<Conn> Dial(std::string_view hostport, const ConnectOptions& opts, Status* status);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Simple bind. An empty DN or password is refused here (code
  // kInvalidCredentials), as servers would take it as an anonymous bind.
  Status Bind(std::string_view dn, std::string_view password);

  // Base-object search of base, aliases never dereferenced, no size or time
  // limit, types and values. An empty filter is "(objectClass=*)"; no attrs
  // asks for all user attributes. Entries found are appended to *entries.
  Status Search(std::string_view base, std::string_view filter, const std::vector<std::string>& attrs,
                std::vector<Entry>* entries);

  // One change of one attribute of dn: add the values, replace the attribute's
  // values by them, or delete the values (no values: the whole attribute).
  Status Modify(std::string_view dn, ModOp op, std::string_view attr, const std::vector<std::string>& values);

  // Unbinds and closes; later requests fail with kNetworkError
  // "connection closed". Closing twice is harmless.
  void Close();

  const std::string& hostport() const { return hostport_; }

 private:
  struct Handle;  // the libldap handle; <ldap.h> stays out of this header
  Conn(std::unique_ptr<Handle> h, std::string hostport, std::chrono::milliseconds operation_timeout);
  // Status for a libldap return code of a request; marks the connection lost
  // on a network failure. Call with mu_ held.
  Status Result(int rc);
  // Waits for the whole answer to request msgid (started with rc) within the
  // operation time-out; *res gets the answer. Returns the result code, or
  // LDAP_TIMEOUT after abandoning the request. Call with mu_ held.
  int Await(int rc, int msgid, void** res);
  // Null when the connection can take a request (mu_ held).
  std::optional<Status> Unusable() const;

  std::mutex mu_;
  std::unique_ptr<Handle> h_;  // null once closed
  bool lost_ = false;
  bool timed_out_ = false;  // lost because an answer did not come
  const std::string hostport_;
  const std::chrono::milliseconds operation_timeout_;
};

}  // namespace ldap
