#pragma once
// Installing the product's certificate files and rewriting lines of the local
// configuration file, for the full configuration.
//
// A full configuration installs the root CA, the server certificate and its
// key in two steps around its key work. The first (copyCerts) installs what
// needs no key work and returns a plan of the rest: a certificate that
// replaces a different installed one while a wrapped data key exists waits,
// and the data key is loaded for it. The second (ApplyCertPlan) wraps the
// data key anew, then installs the waiting files. Nothing is kept between
// the two but the plan: a run that stops in between leaves nothing pending,
// and the next run plans again from what is installed then. Callers must not
// copy concurrently (each step holds the copy lock; a full configuration
// holds its own lock around both).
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
#include <string>
#include <string_view>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"

namespace common {

// What copyCerts left to ApplyCertPlan.
struct CertPlan {
  struct File {
    const char* installed;  // paths::kRootCAFile, kServerCertFile or kServerKeyFile
    std::string content;
  };
  std::vector<File> waiting;   // changed certificates, in copy order
  bool rewrap = false;         // wrap the data key anew before installing them
  bool dataKeyLoaded = false;  // copyCerts loaded the node key pair and the data key
};

// Installs ca, cert and key (sources; empty or naming the installed file
// itself: that file is skipped) as the product's root CA, server certificate
// and server key, except the changed ones that wait for a new wrapping of the
// data key, then sets the key file's mode to 0600. Stops at the first
// failure, which is returned; the certificate and key go in place only when
// every step before has succeeded.
gofmt::Result<CertPlan> copyCerts(const std::string& ca, const std::string& cert, const std::string& key);

// Wraps the data key anew when the plan says so (loading the keys first),
// then installs the waiting files as copyCerts does and sets the key file's
// mode to 0600, also when nothing waits. The first failure is returned; a
// failed wrapping installs nothing.
gofmt::error ApplyCertPlan(const CertPlan& plan);

// One line of the local configuration file to set.
struct ConfigLine {
  std::string key, value;
  bool addWhenMissing = false;  // added at the end when no line holds key (and value is not empty)
};

// Rewrites, in one replacement of the local configuration file, every line
// whose text before its "=", trimmed of blanks and tabs, is one of the keys,
// as "key = value"; a key that no line holds is added only when its line asks
// for it. A leading UTF-8 byte-order mark is not part of the first key and is
// dropped. The file is read only when it is a regular file of at most 1 MiB
// (symbolic links followed): anything else is left alone and the read error
// returned (ErrInvalidInput "open <path>: not a regular file" or "...: larger
// than 1048576 bytes", else the system's). A value holding CR, LF or NUL is
// refused with ErrInvalidInput, nothing written.
gofmt::error updateZorConfigFileLines(const std::vector<ConfigLine>& lines);
// updateZorConfigFileLines with the one line key (never added).
gofmt::error updateZorConfigFile(const std::string& key, const std::string& value);
// updateZorConfigFile("ZK_URI", value).
gofmt::error updatezkuri(const std::string& value);

// text without a leading UTF-8 byte-order mark.
std::string_view WithoutByteOrderMark(std::string_view text);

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
