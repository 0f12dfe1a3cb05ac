#pragma once
// The TLS 1.2 cipher suites a server is configured with, read from a list of
// suite names, one per line.
//
//   auto [suites, err] = tlscipher::GetCipherSuit("server");
//
// An empty list (and a failure) leaves the platform's default suites in force.
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"

namespace tlscipher {

// Reads the list of the kind: exactly "server" reads the service's own file,
// any other kind the sibling agent's file. Lines are trimmed; a line that is
// not a known suite name (case counts) is skipped, and so are the RC4 and 3DES
// suites, which the TLS library refuses (with a warning entry each). A file
// that cannot be read prints "Error reading config file <failure>" on standard
// output and returns the failure (and no list). The suites are IANA numbers,
// in the order of the file.
gofmt::Result<std::vector<std::uint16_t>> GetCipherSuit(std::string_view kind);

}  // namespace tlscipher
