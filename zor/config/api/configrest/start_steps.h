#pragma once
// The decisions that configrest::Start makes on its way, apart from the
// steps that act on them, so that each is tested as a table.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gofmt/result.h"

namespace configrest {

// What the cipher list file (tlscipher::GetCipherSuit) makes of the server's
// suites.
struct CipherChoice {
  enum Outcome {
    kNoFile,        // no file: the installer's choice, said at level info
    kUnreadable,    // any other failure: an error entry
    kNoKnownSuite,  // a list of no known TLS 1.2 suite: a warning at start
    kSuites,        // cipher_list holds the suites
  };
  Outcome outcome = kNoFile;
  // In OpenSSL's syntax; empty leaves the platform's default suites.
  std::string cipher_list;
};
CipherChoice ChooseCipherList(const gofmt::Result<std::vector<std::uint16_t>>& suites);

// The bound of a request's header for the -readheadertimeout value: zero
// lets the read time-out bound it, a negative value counts as zero (it would
// leave the header without any bound), and one too long for a deadline is
// taken as 100 years.
std::chrono::seconds HeaderTimeout(std::int64_t readheadertimeout);

}  // namespace configrest
