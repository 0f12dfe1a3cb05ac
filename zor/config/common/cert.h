#pragma once
// Installing the product's certificate files and rewriting lines of the local
// configuration file, for the full configuration.
//
// copyCerts installs the root CA, the server certificate and its key. When an
// installed certificate is replaced by a different one while a wrapped data
// key exists, the data key is loaded on one copy and wrapped anew on the next
// one, which then installs the changed files; a full configuration copies
// twice with the same paths. Callers must not run copyCerts concurrently.
//
// Files are replaced through a temporary file in the same folder and a rename:
// an existing file keeps its mode; a new certificate gets 0644, the key 0600.
#include <string>

#include "platform/gofmt/error.h"

namespace common {

// Installs ca, cert and key (sources; empty or naming the installed file
// itself: that file is skipped) as the product's root CA, server certificate
// and server key, then sets the key file's mode to 0600. Stops at the first
// failure, which is returned.
gofmt::error copyCerts(const std::string& ca, const std::string& cert, const std::string& key);

// Rewrites every line of the local configuration file whose text before its
// "=", trimmed of blanks and tabs, is key, as "key = value"; a key that no
// line holds is not added. A file that cannot be read is left alone and the
// read error returned. A value holding CR, LF or NUL is refused with
// ErrInvalidInput, nothing written.
gofmt::error updateZorConfigFile(const std::string& key, const std::string& value);
// updateZorConfigFile("ZK_URI", value).
gofmt::error updatezkuri(const std::string& value);

namespace testing {
// Whether a copy has loaded the data key for a changed certificate and the
// next copy is to wrap it anew.
bool RewrapPending();
void ResetRewrapPending();
}  // namespace testing

}  // namespace common
