#pragma once
// Installing the product's certificate files for the full configuration.
//
// A full configuration installs the root CA, the server certificate and its
// key in two steps around its key work. The first (copyCerts) reads the
// sources and the installed files, plans with PlanCertCopy, installs what
// needs no key work and hands on the plan of the rest: a certificate that
// replaces a different installed one while a wrapped data key exists waits,
// and the keys are loaded for it. The second (ApplyCertPlan) wraps the data
// key anew, then installs the waiting files. Nothing is kept between the two
// but the plan: a run that stops in between leaves nothing pending, and the
// next run plans again from what is installed then. Callers must not copy
// concurrently (each step holds the copy lock; a full configuration holds
// its own lock around both).
//
// Files are replaced through a temporary file in the same folder and a rename:
// an existing file keeps its mode; a new certificate gets 0644, the key 0600.
// The server certificate and key are replaced as a pair: both temporary files
// are written first, the installed pair is kept as hidden copies beside it,
// then the key and the certificate are renamed in place and the copies
// removed. A crash between the two renames leaves a pair that does not match
// beside the kept one, which RestoreKeptServerPair puts back at the next
// start.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"
#include "zor/microservices/common/crypt/crypt.h"

namespace common {

// One certificate file that a copy names, as the copy found it.
struct CertFile {
  const char* installed;               // paths::kRootCAFile, kServerCertFile or kServerKeyFile
  std::string source;                  // the path the request named
  std::string content;                 // the source's content
  std::optional<std::string> current;  // the installed file's content; nullopt: it does not exist
};

// What a copy does with the files it names.
struct CertPlan {
  struct File {
    const char* installed;
    std::string source;  // the path the request named
    std::string content;
  };
  std::vector<File> now;      // installed by copyCerts
  std::vector<File> waiting;  // changed certificates, in copy order, left to ApplyCertPlan
  // The data key is wrapped anew before the waiting files go in.
  bool rewrap() const { return !waiting.empty(); }
};

// The plan for files (in copy order) by what is installed and whether a
// wrapped data key exists: a file that replaces a different, non-empty
// installed one waits while a wrapped data key exists; every other goes in
// now (a missing or empty installed file, the same content again, or no
// wrapped data key). Reads and changes nothing.
CertPlan PlanCertCopy(const std::vector<CertFile>& files, bool wrappedDataKey);
// Whether f replaces a different, non-empty installed file: only then does a
// wrapped data key matter to its plan.
bool ReplacesInstalledCertificate(const CertFile& f);

// Installs ca, cert and key (sources; empty or naming the installed file
// itself: that file is skipped) as the product's root CA, server certificate
// and server key, except the changed ones that wait for a new wrapping of the
// data key (PlanCertCopy), for which the node key pair and the data key are
// loaded once into keys, then sets the key file's mode to 0600. Stops at the first
// failure, which is returned: a source or installed file that cannot be read,
// keys that cannot be loaded (logged "incoming cert diff from old content:
// %s"), a write. A root CA installed before it stays; the certificate and key
// go in place only when every step before has succeeded. storedZorKey:
// "zorkey" as the caller read it from store, else none (asked when needed).
gofmt::Result<CertPlan> copyCerts(const zzk::Store& store, zcrypt::KeyPackage& keys, const std::string& ca,
                                  const std::string& cert, const std::string& key,
                                  const std::string* storedZorKey = nullptr);

// Wraps the data key of keys anew when the plan says so (loading the keys first),
// then installs the waiting files as copyCerts does and sets the key file's
// mode to 0600, also when nothing waits. The first failure is returned; a
// failed wrapping installs nothing.
gofmt::error ApplyCertPlan(const zzk::Store& store, zcrypt::KeyPackage& keys, const CertPlan& plan);

// ---- the full configuration's copy, decided as a plan ----
//
//   auto [files, err] = ReadCertFiles(ca, cert, key);          // reads only
//   CertPlan plan = PlanCertCopy(files, wrappedDataKey);       // what goes in, and whether the key is wrapped anew
//   if (auto err = InstallCertPlan(plan)) ...                  // no key work: the caller wraps the key
//   RestoreCertFiles(files);                                   // on a later failure

// What a copy of ca, cert and key finds (sources skipped as copyCerts skips
// them): each source read and its installed file. Reads only. The first
// failure, logged as copyCerts logs it.
gofmt::Result<std::vector<CertFile>> ReadCertFiles(const std::string& ca, const std::string& cert,
                                                   const std::string& key);
// Installs every file of plan (now, then waiting) as copyCerts installs them
// and sets the key file's mode to 0600; no key work. The first failure.
gofmt::error InstallCertPlan(const CertPlan& plan);
// Puts the installed files back as files found them (one that was missing is
// removed), the pair together. The first failure.
gofmt::error RestoreCertFiles(const std::vector<CertFile>& files);

// Why the installed server certificate and key cannot serve TLS, naming the
// file and the reason (unreadable, no certificate, no private key, a key that
// does not belong to the certificate); "" when they form a pair.
std::string ServerPairFault();

// For the start, before the pair is loaded: when copies of an earlier pair
// were kept by a replacement that did not finish and the installed pair does
// not match, puts the kept pair back, when it matches, and logs that. Kept
// copies beside a matching pair are removed.
void RestoreKeptServerPair();

// Why a secure listener did not start, on one line: the installed pair's
// fault when there is one, then why (the server's reason), joined by "; ".
std::string ListenerFailureReason(const std::string& why);

namespace testing {
// Called by copyCerts and ApplyCertPlan before each rename of the server key and certificate
// and after the last, with the number of them renamed so far; a crash point.
void SetPairRenameHook(std::function<void(int renamed)> hook);
}  // namespace testing

}  // namespace common
