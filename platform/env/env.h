#pragma once
// The process settings (ZK_URI, DB_URI, DB_USER, DB_PASS, UUID,
// CONNECT_DB_USING_IP, PATH, ...) as one guarded map, seeded once from the
// environment the process was started with. Request threads change settings
// here, never with setenv, so that concurrent readers of the C environment
// (getaddrinfo, locale code, ...) never race with a writer.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace env {

// Seeds the map from the process environment. Every other call seeds lazily,
// so calling Init is optional; only the first seeding reads the environment.
void Init();

// The value of key, or "" when it is not set.
std::string Get(std::string_view key);

// The value of key, or nullopt when it is not set (an empty value is set).
std::optional<std::string> Lookup(std::string_view key);

// The value key had in the environment the process was started with, whatever
// Set and Unset did since; "" when it was not set there.
std::string Initial(std::string_view key);

// Sets key to value. Fails (returns false, changes nothing) when the key is
// empty or holds "=" or NUL, or the value holds NUL.
bool Set(std::string_view key, std::string_view value);

// Removes key; removing a key that is not set is no error.
void Unset(std::string_view key);

// The "K=V" list for child programs: every setting except DB_PASS and ZK_PASS, sorted by key.
std::vector<std::string> ChildEnvironment();

// Reads a file of KEY=value lines that only its owner may read or write: a
// regular file (a symbolic link is followed) of at most 1 MiB, opened without
// waiting; the owner must be root or the effective user and the mode must give
// no bits to group or others. Blank lines and lines starting with "#" are skipped; key and
// value are trimmed of blanks and tabs; a line without "=" is an error, and a
// later key overrides an earlier one. On failure returns false and sets *error
// to a text that names the file but holds no value from it.
bool ReadSettingsFile(const std::string& path, std::map<std::string, std::string>* out, std::string* error);

}  // namespace env
