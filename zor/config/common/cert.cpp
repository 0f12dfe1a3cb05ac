#include "zor/config/common/cert.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace common {

namespace {

const zlog::LogFields kCrypt{zlog::mod::ENCRYPT, zlog::op::CRYPT, nullptr};

// Copies are serialised here as well, so the flag is never seen half-way.
std::mutex g_copyMu;
bool g_rewrapPending = false;  // guarded by g_copyMu

gofmt::error WriteFailure(const safefile::Failure& f) { return pyxerr::NewOsError(f.op, f.path, f.errnum); }

gofmt::error Write(const std::string& path, std::string_view data, mode_t newMode) {
  safefile::Failure f;
  if (!safefile::WriteFile(path, data, newMode, &f)) return WriteFailure(f);
  return nullptr;
}

// The node key pair, then the data key.
gofmt::error LoadKeys() {
  if (gofmt::error err = zcrypt::InitKeys(paths::kCertDir)) return err;
  return zcrypt::InitZORKeys();
}

// One file of copyCerts; keyHandled is the call's flag.
gofmt::error CopyOne(const std::string& srcArg, const std::string& dstArg, mode_t newMode, bool* keyHandled) {
  if (srcArg.empty()) return nullptr;
  const std::string src = paths::FromRequest(srcArg), dst = paths::P(dstArg);
  if (src == dst) return nullptr;

  std::string content;
  if (gofmt::error err = pyxerr::ReadNamedFile(src, &content)) {
    kCrypt.Errorf("failed to read input file: %s, err:%v", srcArg, err);
    return err;
  }
  struct stat st;
  if (::stat(dst.c_str(), &st) != 0) {
    if (errno == ENOENT) return Write(dst, content, newMode);
    return pyxerr::NewOsError("stat", dst, errno);
  }
  std::string installed;
  int errnum = 0;
  if (!safefile::ReadFile(dst, &installed, &errnum)) return pyxerr::NewOsError("open", dst, errnum);
  if (installed.empty() || installed == content || !zcrypt::HasZOREncKey()) return Write(dst, content, newMode);

  // A different certificate replaces an installed one while a wrapped data
  // key exists.
  if (!g_rewrapPending) {
    if (*keyHandled) return nullptr;
    *keyHandled = true;
    if (!LoadKeys()) return nullptr;
    gofmt::error again = LoadKeys();
    if (!again) {
      g_rewrapPending = true;
      return Write(dst, content, newMode);
    }
    kCrypt.Errorf("incoming cert diff from old content: %s", again, srcArg);
    if (gofmt::error err = LoadKeys()) return err;
    return zcrypt::ReWrapZORKey();
  }
  if (*keyHandled) return Write(dst, content, newMode);
  *keyHandled = true;
  if (gofmt::error err = LoadKeys()) return err;
  if (gofmt::error err = zcrypt::ReWrapZORKey()) return err;
  return Write(dst, content, newMode);
}

bool HasLineBreakOrNul(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos; }

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == s.npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

gofmt::error copyCerts(const std::string& ca, const std::string& cert, const std::string& key) {
  std::lock_guard lock(g_copyMu);
  bool keyHandled = false;
  struct Step {
    const std::string& src;
    const char* dst;
    mode_t newMode;
  };
  for (const Step& s : {Step{ca, paths::kRootCAFile, 0644}, Step{cert, paths::kServerCertFile, 0644},
                        Step{key, paths::kServerKeyFile, 0600}}) {
    if (gofmt::error err = CopyOne(s.src, s.dst, s.newMode, &keyHandled)) return err;
  }
  const std::string keyFile = paths::P(paths::kServerKeyFile);
  if (::chmod(keyFile.c_str(), 0600) != 0) return pyxerr::NewOsError("chmod", keyFile, errno);
  if (keyHandled) g_rewrapPending = !g_rewrapPending;
  return nullptr;
}

gofmt::error updateZorConfigFile(const std::string& key, const std::string& value) {
  if (HasLineBreakOrNul(value) || HasLineBreakOrNul(key) || key.empty()) {
    return pyxerr::New(pyxerr::ErrInvalidInput, "Invalid configuration value for " + key);
  }
  const std::string path = paths::P(paths::kConfigFile);
  std::string text;
  int errnum = 0;
  if (!safefile::ReadFile(path, &text, &errnum)) return pyxerr::NewOsError("open", path, errnum);

  std::string out;
  out.reserve(text.size() + value.size());
  for (size_t pos = 0;;) {
    const size_t nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == text.npos ? text.npos : nl - pos);
    const size_t eq = line.find('=');
    if (eq != line.npos && Trim(line.substr(0, eq)) == key) {
      out += key + " = " + value;
    } else {
      out += line;
    }
    if (nl == text.npos) break;
    out += '\n';
    pos = nl + 1;
  }
  if (out == text) return nullptr;
  return Write(path, out, 0600);
}

gofmt::error updatezkuri(const std::string& value) { return updateZorConfigFile("ZK_URI", value); }

namespace testing {
bool RewrapPending() {
  std::lock_guard lock(g_copyMu);
  return g_rewrapPending;
}
void ResetRewrapPending() {
  std::lock_guard lock(g_copyMu);
  g_rewrapPending = false;
}
}  // namespace testing

}  // namespace common
