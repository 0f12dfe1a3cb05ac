// The libzurbapi.so stand-in: one context, results and values from the test's
// script, every call appended to the test's record (zurbapi_control.h).
#include "platform/zurbapi/zurbapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/base/no_destructor.h"
#include "platform/zurbapi/zurbapi_control.h"

namespace {

using zurbapi::Call;
using zurbapi::kMisuse;
using zurbapi::Script;

// All that is remembered between calls. The flags track how far the caller has come, from created
// through tree_set, connected and logged_in to issued, and each function checks the ones it
// depends on before it consults the script.
struct State {
  Script script;
  std::map<std::string, int> calls;  // calls so far, by function
  bool created = false, freed = false, tree_set = false, connected = false, logged_in = false, issued = false;
  // This is the caller's own buffer and not a copy, so it must stay allocated until
  // ZURBFreeContext has read it.
  const char* password = nullptr;  // as handed to the login, to see it wiped later
  // Measured at login, because a buffer wiped with zeros would later have a length of 0 and
  // nothing of it would be recorded.
  size_t password_length = 0;
  std::string issued_certificate, ca_certificate;  // handed out, kept to the end
};

// Built on the first call and kept for the life of the process, so the control file is read once
// and later changes to it have no effect. Without a control file the default Script applies. The
// state is never destroyed, which keeps the pointers handed to callers valid during exit.
State& TheState() {
  static base::NoDestructor<State> state([] {
    State s;
    if (const char* path = std::getenv(zurbapi::kControlEnv); path && *path) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // A file that cannot be opened and one that cannot be parsed end the same way, in the abort
      // below.
      auto script = in ? zurbapi::ParseScript(text.str()) : std::nullopt;
      if (!script) {
        std::fprintf(stderr, "zurbapi stand-in: cannot use control file %s\n", path);
        // Stops the process instead of returning an error code, which the test could mistake for a
        // scripted result.
        std::abort();
      }
      s.script = *script;
    }
    return s;
  }());
  return *state;
}

std::string Num(uint64_t v) { return std::to_string(v); }

// Writes hex with a prefix, so 4096 becomes "0x1000" and zero becomes "0x0".
std::string Addr(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string Ptr(const void* p) { return Addr(reinterpret_cast<uintptr_t>(p)); }

// Hex keeps spaces, line breaks and other odd bytes from disturbing the record line. A null
// pointer is written as the word null, which tells it apart from an empty string.
std::string Text(const char* s) { return s ? zurbapi::ToHex(s, std::strlen(s)) : "null"; }

// The bytes of a zero-terminated UTF-16 text, terminator included.
std::string Unicode(const ZurbUnicode* s) {
  if (!s) return "null";
  size_t n = 0;
  while (n < 4096 && s[n] != 0) ++n;
  // Two bytes for each unit plus two for the terminator: a text of two units gives 2 * (2 + 1) = 6
  // bytes. The cap of 4096 units in the loop bounds the read when no terminator turns up.
  return zurbapi::ToHex(s, 2 * (n + 1));
}

// Collects one call's arguments and appends them, with the result, to the
// record file.
class Recorder {
 public:
  // Counts the call at once, before any argument is checked. Calls refused as misuse therefore use
  // up a number too, which matters when a script gives a result for the nth call.
  explicit Recorder(const char* function) {
    call_.function = function;
    n_ = ++TheState().calls[function];
  }
  // Returns the recorder for chaining; arguments are recorded in the order in which they are
  // added.
  Recorder& Arg(const std::string& key, const std::string& value) {
    call_.args.emplace_back(key, value);
    return *this;
  }
  // The scripted result of this call.
  int32_t Scripted() const { return TheState().script.ResultFor(call_.function, n_); }
  // Ends the call: adds rc as the last argument, writes the line and passes rc through, so callers
  // can return it directly. Each path through an API function must come here exactly once, or the
  // call is missing from the record or stands in it twice.
  int32_t Done(int32_t rc) {
    Arg("rc", std::to_string(rc));
    const char* path = std::getenv(zurbapi::kRecordEnv);
    // Without a record path the call works as usual and leaves no trace.
    if (path && *path) {
      std::string line = zurbapi::FormatCall(call_);
      // O_APPEND together with a single write puts the whole line at the end of the file, even
      // when several writers share it. Mode 0600 keeps the record to its owner, as it includes the
      // login password.
      int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      // A short write counts as a failure too, since half a line would spoil the record.
      if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "zurbapi stand-in: cannot append to record file %s\n", path);
        std::abort();
      }
      close(fd);
    }
    return rc;
  }

 private:
  Call call_;
  int n_;
};

// There is one handle value, good from a successful create until a successful free. created is
// never reset, so a freed context cannot come back and a second create is misuse.
bool LiveContext(ZurbContext c) {
  const State& s = TheState();
  return c == zurbapi::kContextHandle && s.created && !s.freed;
}

bool LoggedIn(ZurbContext c) { return LiveContext(c) && TheState().logged_in; }

// Records the caller's preset of an out-parameter and, when the scripted
// result is success, fills it in; ends the call.
template <typename T>
int32_t FillOut(Recorder& r, const std::string& name, T* out, T value, std::string (*format)(uint64_t)) {
  // Dereferences out at once, so callers must have ruled out null. The preset shows what the
  // caller left in the variable; when the script gives a failure, the variable keeps it.
  r.Arg(name + ".preset", format(*out));
  int32_t rc = r.Scripted();
  if (rc == 0) {
    *out = value;
    r.Arg(name, format(*out));
  }
  return r.Done(rc);
}

// Records what the password buffer holds at this moment, at the length measured at login. A wiped
// buffer shows as that many zero bytes, an untouched one as the password. Before any login has
// stored the pointer, nothing is added.
void RecordPasswordNow(Recorder& r) {
  const State& s = TheState();
  if (s.password) r.Arg("password.now", zurbapi::ToHex(s.password, s.password_length));
}

}  // namespace

extern "C" {

int32_t ZURBCreateContext(ZurbContext* context) {
  Recorder r("ZURBCreateContext");
  State& s = TheState();
  // Must come before FillOut, which reads through the pointer.
  if (!context || s.created) return r.Done(kMisuse);
  int32_t rc = FillOut(r, "context", context, ZurbContext{zurbapi::kContextHandle}, Addr);
  // Set only on success, so after a scripted failure the caller may try again.
  if (rc == 0) s.created = true;
  return rc;
}

int32_t ZURBSetTreeName(ZurbContext context, const ZurbUnicode* tree_name) {
  Recorder r("ZURBSetTreeName");
  r.Arg("context", Addr(context)).Arg("tree_name", Unicode(tree_name));
  // Misuse is decided before the script is asked, so a scripted success cannot hide a bad call.
  // The arguments are recorded already, which lets the test see what was wrong.
  if (!LiveContext(context) || !tree_name) return r.Done(kMisuse);
  int32_t rc = r.Scripted();
  if (rc == 0) TheState().tree_set = true;
  return r.Done(rc);
}

int32_t ZURBConnectToIPAddress(ZurbContext context, uint32_t flags, uint16_t port, const char* address,
                               uint32_t reserved1, void* reserved2) {
  Recorder r("ZURBConnectToIPAddress");
  r.Arg("context", Addr(context))
      .Arg("flags", Num(flags))
      .Arg("port", Num(port))
      .Arg("address", Text(address))
      .Arg("reserved1", Num(reserved1))
      .Arg("reserved2", Ptr(reserved2));
  // The tree name has to be set before connecting. Flags, port and the reserved arguments are
  // recorded but not judged, so checking them is up to the test that reads the record.
  if (!LiveContext(context) || !TheState().tree_set || !address) return r.Done(kMisuse);
  int32_t rc = r.Scripted();
  if (rc == 0) TheState().connected = true;
  return r.Done(rc);
}

int32_t ZURBDSLogin(ZurbContext context, const ZurbUnicode* dn, const char* password) {
  Recorder r("ZURBDSLogin");
  r.Arg("context", Addr(context)).Arg("dn", Unicode(dn)).Arg("password", Text(password));
  State& s = TheState();
  if (!LiveContext(context) || !s.connected || !dn || !password) return r.Done(kMisuse);
  // Stored before the result is known, so a login that the script refuses can also be checked for
  // wiping its password afterwards.
  s.password = password;
  s.password_length = std::strlen(password);
  int32_t rc = r.Scripted();
  if (rc == 0) s.logged_in = true;
  return r.Done(rc);
}

int32_t ZURBFindOrganizationalCA(ZurbContext context, ZurbName* ca_name) {
  Recorder r("ZURBFindOrganizationalCA");
  r.Arg("context", Addr(context));
  // Needs a successful login, as do the calls below up to and including ZURBDSLogout.
  if (!LoggedIn(context) || !ca_name) return r.Done(kMisuse);
  return FillOut(r, "ca_name", ca_name, ZurbName{zurbapi::kCaName}, Addr);
}

int32_t ZURBGetHostServerDN(ZurbContext context, ZurbName ca_name, ZurbName* server_name) {
  Recorder r("ZURBGetHostServerDN");
  r.Arg("context", Addr(context)).Arg("ca_name", Addr(ca_name));
  // Accepts only the CA name that ZURBFindOrganizationalCA gives out, so the caller has to pass on
  // that result.
  if (!LoggedIn(context) || ca_name != zurbapi::kCaName || !server_name) return r.Done(kMisuse);
  return FillOut(r, "server_name", server_name, ZurbName{zurbapi::kServerName}, Addr);
}

int32_t ZURBGetServerUTCTime(ZurbContext context, ZurbName server_name, uint32_t* utc_time) {
  Recorder r("ZURBGetServerUTCTime");
  r.Arg("context", Addr(context)).Arg("server_name", Addr(server_name));
  if (!LoggedIn(context) || server_name != zurbapi::kServerName || !utc_time) return r.Done(kMisuse);
  return FillOut(r, "utc_time", utc_time, TheState().script.server_time, Num);
}

int32_t ZURBGetServerInfo(ZurbContext context, ZurbName server_name, uint32_t kind, uint32_t flags,
                          uint32_t* info_first, uint32_t* validity_start, uint32_t* validity_end, uint32_t* ca_state,
                          void* reserved1, void* reserved2, void* reserved3, void* reserved4) {
  Recorder r("ZURBGetServerInfo");
  r.Arg("context", Addr(context))
      .Arg("server_name", Addr(server_name))
      .Arg("kind", Num(kind))
      .Arg("flags", Num(flags))
      .Arg("reserved1", Ptr(reserved1))
      .Arg("reserved2", Ptr(reserved2))
      .Arg("reserved3", Ptr(reserved3))
      .Arg("reserved4", Ptr(reserved4));
  if (!LoggedIn(context) || server_name != zurbapi::kServerName || !info_first || !validity_start || !validity_end ||
      !ca_state)
    return r.Done(kMisuse);
  // All four presets are recorded before anything is written. On success the values come from the
  // script and, unlike in FillOut, are not recorded again.
  r.Arg("info_first.preset", Num(*info_first))
      .Arg("validity_start.preset", Num(*validity_start))
      .Arg("validity_end.preset", Num(*validity_end))
      .Arg("ca_state.preset", Num(*ca_state));
  int32_t rc = r.Scripted();
  if (rc == 0) {
    const Script& s = TheState().script;
    *info_first = s.info_first;
    *validity_start = s.validity_start;
    *validity_end = s.validity_end;
    *ca_state = s.ca_state;
  }
  return r.Done(rc);
}

int32_t ZURBGenerateCertificateFromCSR(ZurbContext context, ZurbName server_name, const uint8_t* csr,
                                       uint32_t csr_length, uint32_t subject_flags, uint32_t key_type,
                                       uint32_t key_flags, uint32_t validity_start, uint32_t validity_end,
                                       const ZurbDescriptor* first, const ZurbDescriptor* second, void* reserved1,
                                       void* reserved2, void* reserved3, void* reserved4, void* reserved5) {
  Recorder r("ZURBGenerateCertificateFromCSR");
  r.Arg("context", Addr(context)).Arg("server_name", Addr(server_name));
  r.Arg("csr", csr ? zurbapi::ToHex(csr, csr_length) : "null")
      .Arg("csr_length", Num(csr_length))
      .Arg("subject_flags", Num(subject_flags))
      .Arg("key_type", Num(key_type))
      .Arg("key_flags", Num(key_flags))
      .Arg("validity_start", Num(validity_start))
      .Arg("validity_end", Num(validity_end));
  bool descriptors_ok = true;
  // A descriptor that is null, or that claims a length without data, is recorded by its address
  // alone. The loop goes on instead of returning, so that the remaining arguments still reach the
  // record before the call is refused.
  for (auto [name, d] : {std::pair{"first", first}, std::pair{"second", second}}) {
    std::string n = name;
    if (!d || (d->length && !d->data)) {
      r.Arg(n, Ptr(d));
      descriptors_ok = false;
      continue;
    }
    r.Arg(n + ".value", Num(d->value))
        .Arg(n + ".length", Num(d->length))
        .Arg(n + ".data", zurbapi::ToHex(d->data, d->length));
  }
  r.Arg("reserved1", Ptr(reserved1))
      .Arg("reserved2", Ptr(reserved2))
      .Arg("reserved3", Ptr(reserved3))
      .Arg("reserved4", Ptr(reserved4))
      .Arg("reserved5", Ptr(reserved5));
  // A null csr is misuse only when its length is not zero.
  if (!LoggedIn(context) || server_name != zurbapi::kServerName || (!csr && csr_length) || !descriptors_ok)
    return r.Done(kMisuse);
  int32_t rc = r.Scripted();
  if (rc == 0) {
    State& s = TheState();
    s.issued = true;
    // Kept in the state because ZURBCertInfo returns a pointer into this string and not a copy.
    s.issued_certificate = s.script.certificate;
  }
  return r.Done(rc);
}

int32_t ZURBCertInfo(ZurbContext context, uint32_t* length, uint8_t** bytes) {
  Recorder r("ZURBCertInfo");
  r.Arg("context", Addr(context));
  State& s = TheState();
  // Succeeds only after a certificate has been generated. The bytes handed out still belong to the
  // state, so the caller must not free them.
  if (!LoggedIn(context) || !s.issued || !length || !bytes) return r.Done(kMisuse);
  int32_t rc = r.Scripted();
  if (rc == 0) {
    *length = static_cast<uint32_t>(s.issued_certificate.size());
    *bytes = reinterpret_cast<uint8_t*>(s.issued_certificate.data());
    r.Arg("length", Num(*length)).Arg("bytes", zurbapi::ToHex(s.issued_certificate));
  }
  return r.Done(rc);
}

int32_t ZURBGetCACertificates(ZurbContext context, ZurbName ca_name, uint32_t format, uint32_t flags, void* reserved1,
                              uint32_t* length, uint8_t** bytes, void* reserved2, void* reserved3, void* reserved4,
                              void* reserved5) {
  Recorder r("ZURBGetCACertificates");
  r.Arg("context", Addr(context))
      .Arg("ca_name", Addr(ca_name))
      .Arg("format", Num(format))
      .Arg("flags", Num(flags))
      .Arg("reserved1", Ptr(reserved1))
      .Arg("reserved2", Ptr(reserved2))
      .Arg("reserved3", Ptr(reserved3))
      .Arg("reserved4", Ptr(reserved4))
      .Arg("reserved5", Ptr(reserved5));
  State& s = TheState();
  if (!LoggedIn(context) || ca_name != zurbapi::kCaName || !length || !bytes) return r.Done(kMisuse);
  int32_t rc = r.Scripted();
  if (rc == 0) {
    // Copied into the state so that the returned pointer outlives this call. format and flags are
    // only recorded and do not change what comes back.
    s.ca_certificate = s.script.ca_certificate;
    *length = static_cast<uint32_t>(s.ca_certificate.size());
    *bytes = reinterpret_cast<uint8_t*>(s.ca_certificate.data());
    r.Arg("length", Num(*length)).Arg("bytes", zurbapi::ToHex(s.ca_certificate));
  }
  return r.Done(rc);
}

int32_t ZURBDSLogout(ZurbContext context) {
  Recorder r("ZURBDSLogout");
  r.Arg("context", Addr(context));
  // Done before the login check, so that even a refused logout shows whether the password was
  // still in memory.
  RecordPasswordNow(r);
  if (!LoggedIn(context)) return r.Done(kMisuse);
  int32_t rc = r.Scripted();
  // The context stays connected, so another login may follow without a new connect.
  if (rc == 0) TheState().logged_in = false;
  return r.Done(rc);
}

int32_t ZURBFreeContext(ZurbContext context) {
  Recorder r("ZURBFreeContext");
  r.Arg("context", Addr(context));
  RecordPasswordNow(r);
  // Asks only for a live context, so it can be freed without a logout, for example after a failed
  // login.
  if (!LiveContext(context)) return r.Done(kMisuse);
  int32_t rc = r.Scripted();
  // From here on LiveContext is false, and any further call with this handle returns kMisuse.
  if (rc == 0) TheState().freed = true;
  return r.Done(rc);
}

}  // extern "C"
