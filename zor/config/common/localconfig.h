#pragma once
// The local configuration file (paths::kConfigFile), a text file of
// KEY=value lines that the product's scripts and other services read: the
// reader that finds the store servers a node is configured with, the writer
// that the full configuration rewrites its lines with, and the byte-order
// mark that neither takes for part of the first key.
//
//   auto servers = common::ReadZorConfigFileValue("ZK_URI");  // "" when none
//   common::updateZorConfigFileLines({{"ZK_URI", "h:2181", true}});
//
// The texts are worked on by the pure functions ZorConfigFileValue and
// RewriteZorConfigFile; the others only read or replace the file around them.
#include <string>
#include <string_view>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/result.h"

namespace common {

// text without a leading UTF-8 byte-order mark.
std::string_view WithoutByteOrderMark(std::string_view text);

// ---- reading -----------------------------------------------------------------------

// The value of the last line of text (lines split at "\n") whose part before
// its first "=", trimmed of blanks, tabs and CR, is key, trimmed alike; ""
// when no line holds key. A leading byte-order mark is not part of the first
// key.
std::string ZorConfigFileValue(std::string_view text, std::string_view key);

// ZorConfigFileValue of the local configuration file, read now. A file that
// does not exist, with no symbolic link in its place, gives "" and no error;
// a file that exists in any form but cannot be read (not a regular file,
// larger than 1 MiB, a symbolic link that cannot be followed: dangling, into
// a missing folder or onto a file) gives its read error.
gofmt::Result<std::string> ReadZorConfigFileValue(std::string_view key);

// ---- writing -----------------------------------------------------------------------

// One line of the local configuration file to set.
struct ConfigLine {
  std::string key, value;
  bool addWhenMissing = false;  // added at the end when no line holds key (and value is not empty)
};

// text with every line whose text before its "=", trimmed of blanks and tabs,
// is one of the keys rewritten as "key = value", and the keys that no line
// holds added at the end when their line asks for it, each as "key = value"
// and "\n". A leading UTF-8 byte-order mark is dropped; nothing else changes.
std::string RewriteZorConfigFile(std::string_view text, const std::vector<ConfigLine>& lines);

// Rewrites, in one replacement of the local configuration file, its lines as
// RewriteZorConfigFile does; a file whose text stays the same is not written.
// The file is read only when it is a regular file of at most 1 MiB (symbolic
// links followed): anything else is left alone and the read error returned
// (ErrInvalidInput "open <path>: not a regular file" or "...: larger than
// 1048576 bytes", else the system's); a missing file is not created. A key
// that is empty, or a key or value holding CR, LF or NUL, is refused with
// ErrInvalidInput, nothing written. The file keeps its mode.
gofmt::error updateZorConfigFileLines(const std::vector<ConfigLine>& lines);
// updateZorConfigFileLines in two steps, for a caller that decides before it
// writes: the checks and the read (nothing written; the same failures), then
// the replacement of the file with a text, keeping its mode.
struct ZorConfigFileChange {
  std::string before;  // the text read
  std::string after;   // the text with the lines rewritten
};
gofmt::Result<ZorConfigFileChange> PlanZorConfigFileLines(const std::vector<ConfigLine>& lines);
gofmt::error WriteZorConfigFile(const std::string& text);
// updateZorConfigFileLines with the one line key (never added).
gofmt::error updateZorConfigFile(const std::string& key, const std::string& value);
// updateZorConfigFile("ZK_URI", value).
gofmt::error updatezkuri(const std::string& value);

}  // namespace common
