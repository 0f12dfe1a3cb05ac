#include "zor/config/common/cert.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "platform/tls/tls.h"
#include "zor/microservices/common/crypt/crypt.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"

namespace common {

namespace {

const zlog::LogFields kCrypt{zlog::mod::ENCRYPT, zlog::op::CRYPT, nullptr};

// Copies are serialised here as well: a copy and the plan it hands on see
// the installed files as one copy leaves them.
base::Mutex g_copyMu;

std::function<void(int)> g_pairHook ZOR_GUARDED_BY(g_copyMu);

gofmt::error WriteFailure(const safefile::Failure& f) { return pyxerr::NewOsError(f.op, f.path, f.errnum); }

gofmt::error Write(const std::string& path, std::string_view data, mode_t newMode) {
  safefile::Failure f;
  if (!safefile::WriteFile(path, data, newMode, &f)) return WriteFailure(f);
  return nullptr;
}

// Copies of the installed pair, kept while a new pair goes in place: hidden
// files beside them, which no reader of the folder takes.
std::string KeptCertPath() { return paths::P(paths::kCertDir) + ".servercert.pem.kept"; }
std::string KeptKeyPath() { return paths::P(paths::kCertDir) + ".serverkey.pem.kept"; }

void RemoveKeptPair() {
  ::unlink(KeptKeyPath().c_str());
  ::unlink(KeptCertPath().c_str());
}

// The old pair is kept first, then the key goes in place, then the
// certificate, then the kept copies go. A crash between the two renames
// leaves the new key beside the old certificate and the kept old pair, which
// the next start puts back (RestoreKeptServerPair); a failed certificate
// rename puts the old key back at once.
gofmt::error InstallPair(safefile::PendingFile& key, safefile::PendingFile& cert) ZOR_REQUIRES(g_copyMu) {
  safefile::Failure f;
  std::string oldKey, oldCert;
  int errnum = 0;
  const bool both = key.pending() && cert.pending();
  const bool hadKey = both && safefile::ReadFile(key.target(), &oldKey, &errnum);
  if (both && !hadKey && errnum != ENOENT) return pyxerr::NewOsError("open", key.target(), errnum);
  const bool hadCert = hadKey && safefile::ReadFile(cert.target(), &oldCert, &errnum);
  if (hadKey && !hadCert && errnum != ENOENT) return pyxerr::NewOsError("open", cert.target(), errnum);
  if (hadCert && (!safefile::WriteFile(KeptCertPath(), oldCert, 0600, &f) ||
                  !safefile::WriteFile(KeptKeyPath(), oldKey, 0600, &f))) {
    RemoveKeptPair();
    return WriteFailure(f);
  }

  int renamed = 0;
  for (safefile::PendingFile* file : {&key, &cert}) {
    if (!file->pending()) continue;
    if (g_pairHook) g_pairHook(renamed);
    if (!file->Commit(&f)) {
      if (file == &cert && hadKey) {
        (void)safefile::WriteFile(key.target(), oldKey, 0600);
      } else if (file == &cert && both) {
        ::unlink(key.target().c_str());
      }
      RemoveKeptPair();
      return WriteFailure(f);
    }
    ++renamed;
  }
  if (g_pairHook && renamed > 0) g_pairHook(renamed);
  if (hadCert) RemoveKeptPair();
  return nullptr;
}

// Puts the files of one step in place: the root CA at once; the certificate
// and the key are written beside their targets and put in place together by
// Finish, once every file of the step is written.
class Installer {
 public:
  gofmt::error Put(const char* installed, std::string_view content) {
    const std::string dst = paths::P(installed);
    const std::string_view name = installed;
    safefile::PendingFile* pending = name == paths::kServerCertFile  ? &cert_
                                     : name == paths::kServerKeyFile ? &key_
                                                                     : nullptr;
    if (pending == nullptr) return Write(dst, content, 0644);
    safefile::Failure f;
    if (!pending->Prepare(dst, content, pending == &key_ ? 0600 : 0644, &f)) return WriteFailure(f);
    return nullptr;
  }

  // The pair, then the key file's mode, also when no file was written.
  gofmt::error Finish(bool keyMode = true) ZOR_REQUIRES(g_copyMu) {
    if (gofmt::error err = InstallPair(key_, cert_)) return err;
    if (!keyMode) return nullptr;
    const std::string keyPath = paths::P(paths::kServerKeyFile);
    if (::chmod(keyPath.c_str(), 0600) != 0) return pyxerr::NewOsError("chmod", keyPath, errno);
    return nullptr;
  }

 private:
  safefile::PendingFile cert_, key_;
};

// The node key pair, then the data key; the first failure.
gofmt::error LoadNodeKeysAndDataKey(const zzk::Store& store, zcrypt::KeyPackage& keys) {
  if (gofmt::error err = keys.InitKeys(paths::kCertDir)) return err;
  return keys.InitZORKeys(store);
}

// What a copy finds for one file it names, appended to *files; nothing for a
// source that is empty or names the installed file itself.
gofmt::error ReadCertFile(const std::string& srcArg, const char* installed, std::vector<CertFile>* files) {
  if (srcArg.empty()) return nullptr;
  const std::string src = paths::FromRequest(srcArg), dst = paths::P(installed);
  if (src == dst) return nullptr;

  CertFile f{installed, srcArg, "", std::nullopt};
  if (gofmt::error err = pyxerr::ReadNamedFile(src, &f.content)) {
    kCrypt.Errorf("failed to read input file: %s, err:%v", srcArg, err);
    return err;
  }
  struct stat st;
  if (::stat(dst.c_str(), &st) == 0) {
    std::string current;
    int errnum = 0;
    if (!safefile::ReadFile(dst, &current, &errnum)) return pyxerr::NewOsError("open", dst, errnum);
    f.current = std::move(current);
  } else if (errno != ENOENT) {
    return pyxerr::NewOsError("stat", dst, errno);
  }
  files->push_back(std::move(f));
  return nullptr;
}

}  // namespace

bool ReplacesInstalledCertificate(const CertFile& f) {
  return f.current && !f.current->empty() && *f.current != f.content;
}

CertPlan PlanCertCopy(const std::vector<CertFile>& files, bool wrappedDataKey) {
  CertPlan plan;
  for (const CertFile& f : files) {
    const bool waits = wrappedDataKey && ReplacesInstalledCertificate(f);
    (waits ? plan.waiting : plan.now).push_back({f.installed, f.source, f.content});
  }
  return plan;
}

gofmt::Result<CertPlan> copyCerts(const zzk::Store& store, zcrypt::KeyPackage& keys, const std::string& ca,
                                  const std::string& cert, const std::string& key, const std::string* storedZorKey) {
  base::MutexLock lock(g_copyMu);
  // The files up to the first that cannot be read: a root CA before it is
  // still installed, the pair is not.
  std::vector<CertFile> files;
  gofmt::error readErr;
  struct Step {
    const std::string& src;
    const char* installed;
  };
  for (const Step& s :
       {Step{ca, paths::kRootCAFile}, Step{cert, paths::kServerCertFile}, Step{key, paths::kServerKeyFile}}) {
    if ((readErr = ReadCertFile(s.src, s.installed, &files))) break;
  }
  // The store is asked only when its answer matters.
  const bool wrappedDataKey = std::any_of(files.begin(), files.end(), ReplacesInstalledCertificate) &&
                              (storedZorKey ? keys.HasZOREncKey(*storedZorKey) : keys.HasZOREncKey(store));
  CertPlan plan = PlanCertCopy(files, wrappedDataKey);

  // The root CA goes in place at once; the pair waits for Finish.
  Installer out;
  for (const CertPlan::File& f : plan.now) {
    if (gofmt::error err = out.Put(f.installed, f.content)) return err;
  }
  if (plan.rewrap()) {
    if (gofmt::error err = LoadNodeKeysAndDataKey(store, keys)) {
      kCrypt.Errorf("incoming cert diff from old content: %s", err, plan.waiting.front().source);
      return err;
    }
  }
  if (readErr) return readErr;
  if (gofmt::error err = out.Finish()) return err;
  return plan;
}

gofmt::error ApplyCertPlan(const zzk::Store& store, zcrypt::KeyPackage& keys, const CertPlan& plan) {
  base::MutexLock lock(g_copyMu);
  if (plan.rewrap()) {
    if (gofmt::error err = LoadNodeKeysAndDataKey(store, keys)) return err;
    if (gofmt::error err = keys.ReWrapZORKey(store)) return err;
  }
  Installer out;
  for (const CertPlan::File& f : plan.waiting) {
    if (gofmt::error err = out.Put(f.installed, f.content)) return err;
  }
  return out.Finish();
}

gofmt::Result<std::vector<CertFile>> ReadCertFiles(const std::string& ca, const std::string& cert,
                                                   const std::string& key) {
  base::MutexLock lock(g_copyMu);
  std::vector<CertFile> files;
  for (const auto& [src, installed] : {std::pair<const std::string&, const char*>{ca, paths::kRootCAFile},
                                       {cert, paths::kServerCertFile},
                                       {key, paths::kServerKeyFile}}) {
    if (gofmt::error err = ReadCertFile(src, installed, &files)) return err;
  }
  return files;
}

gofmt::error InstallCertPlan(const CertPlan& plan) {
  base::MutexLock lock(g_copyMu);
  Installer out;
  for (const auto* list : {&plan.now, &plan.waiting}) {
    for (const CertPlan::File& f : *list) {
      if (gofmt::error err = out.Put(f.installed, f.content)) return err;
    }
  }
  return out.Finish();
}

gofmt::error RestoreCertFiles(const std::vector<CertFile>& files) {
  base::MutexLock lock(g_copyMu);
  Installer out;
  gofmt::error first;
  for (const CertFile& f : files) {
    if (f.current) {
      if (gofmt::error err = out.Put(f.installed, *f.current); err && !first) first = err;
    } else if (::unlink(paths::P(f.installed).c_str()) != 0 && errno != ENOENT && !first) {
      first = pyxerr::NewOsError("remove", paths::P(f.installed), errno);
    }
  }
  if (gofmt::error err = out.Finish(false); err && !first) first = err;
  return first;
}

namespace {

// Why the certificate and key files cannot serve TLS; "" when they form a pair.
std::string PairFault(const std::string& certPath, const std::string& keyPath) {
  std::string certPem, keyPem;
  int errnum = 0;
  if (!safefile::ReadFile(certPath, &certPem, &errnum)) {
    return "server certificate: " + gofmt::ErrorText(pyxerr::NewOsError("open", certPath, errnum));
  }
  if (!safefile::ReadFile(keyPath, &keyPem, &errnum)) {
    return "server key: " + gofmt::ErrorText(pyxerr::NewOsError("open", keyPath, errnum));
  }
  // Read as the TLS server reads them: the first certificate, the first key.
  auto read = [](const std::string& pem, auto reader) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return bio ? reader(bio.get()) : nullptr;
  };
  tls::X509Ptr cert(read(certPem, [](BIO* b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); }));
  if (!cert) return "server certificate " + certPath + " holds no certificate: " + tls::OpenSslErrors();
  tls::EvpPkeyPtr key(read(keyPem, [](BIO* b) { return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr); }));
  if (!key) return "server key " + keyPath + " holds no private key: " + tls::OpenSslErrors();
  if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) != 1) {
    tls::OpenSslErrors();
    return "server certificate " + certPath + " does not belong to the private key " + keyPath +
           " (their public keys differ); install the certificate and its key again";
  }
  return "";
}

}  // namespace

std::string ServerPairFault() { return PairFault(paths::P(paths::kServerCertFile), paths::P(paths::kServerKeyFile)); }

void RestoreKeptServerPair() {
  const std::string keptCert = KeptCertPath(), keptKey = KeptKeyPath();
  struct stat st {};
  if (::stat(keptCert.c_str(), &st) != 0 && ::stat(keptKey.c_str(), &st) != 0) return;
  const zlog::LogFields log{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr};
  const std::string fault = ServerPairFault();
  if (fault.empty()) {
    // The replacement went through; the copies were not yet removed.
    RemoveKeptPair();
    return;
  }
  std::string cert, key;
  if (!PairFault(keptCert, keptKey).empty() || !safefile::ReadFile(keptCert, &cert) ||
      !safefile::ReadFile(keptKey, &key)) {
    return;  // the start names the installed pair's fault
  }
  safefile::Failure f;
  // The key first: a crash in between leaves the kept pair for the next start.
  if (!safefile::WriteFile(paths::P(paths::kServerKeyFile), key, 0600, &f) ||
      !safefile::WriteFile(paths::P(paths::kServerCertFile), cert, 0644, &f)) {
    log.Errorf("Failed to put back the kept server certificate and key: %v", WriteFailure(f));
    return;
  }
  RemoveKeptPair();
  log.Warnf("Put back the server certificate and key kept from before an interrupted replacement (%s)", fault);
}

std::string ListenerFailureReason(const std::string& why) {
  std::string reason = ServerPairFault();
  if (!why.empty()) reason += (reason.empty() ? "" : "; ") + why;
  return reason;
}

namespace testing {
void SetPairRenameHook(std::function<void(int renamed)> hook) {
  base::MutexLock lock(g_copyMu);
  g_pairHook = std::move(hook);
}
}  // namespace testing

}  // namespace common
