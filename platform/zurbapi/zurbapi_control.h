#pragma once
// Test control of the libzurbapi.so stand-in.
//
// A test writes a Script to a file and names it in ZURBAPI_CONTROL in the
// environment of the program under test; the stand-in reads it at its first
// call. Without ZURBAPI_CONTROL every call succeeds with the defaults below.
// A control file that cannot be read or parsed aborts the program, so that a
// broken script never passes for a scripted failure.
//
// When ZURBAPI_RECORD names a file, every call appends one line to it:
//   <function> key=value ... rc=<result>
// with numbers in decimal, handles and names as 0x..., texts and bytes as
// lower-case hex. Out-parameters are recorded as "<name>.preset" (what the
// caller had put there) and "<name>" (what the stand-in filled in).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zurbapi {

inline constexpr const char* kControlEnv = "ZURBAPI_CONTROL";
inline constexpr const char* kRecordEnv = "ZURBAPI_RECORD";

// Returned by the stand-in for a call it cannot serve (unknown or freed
// context, a call before the step it depends on, a null out-parameter).
inline constexpr int32_t kMisuse = -9000;

// The values the stand-in hands out.
inline constexpr uint64_t kContextHandle = 0x00000000c0de0001ULL;
inline constexpr uintptr_t kCaName = 0x0000ca00000000a1ULL;
inline constexpr uintptr_t kServerName = 0x00005e00000000b2ULL;

struct Script {
  // Result of every call of a function, by function name.
  std::map<std::string, int32_t> results;
  // Result of the n-th call (1-based) of a function; wins over `results`.
  std::map<std::pair<std::string, int>, int32_t> nth_results;
  uint32_t server_time = 1700000000;
  uint32_t info_first = 0;
  uint32_t validity_start = 0;
  uint32_t validity_end = 0xffffffffu;
  uint32_t ca_state = 1;
  std::string certificate = "stand-in chain certificate";
  std::string ca_certificate = "stand-in CA certificate";

  // The result the stand-in gives to call number `n` of `function`.
  int32_t ResultFor(const std::string& function, int n) const;
};

// The control file's text: one "key value" line per setting, bytes in hex.
std::string FormatScript(const Script& s);
// Parses FormatScript's text; nullopt when a line is not understood.
std::optional<Script> ParseScript(const std::string& text);

// One recorded call.
struct Call {
  std::string function;
  std::vector<std::pair<std::string, std::string>> args;  // in call order

  // The value recorded under `key`, or "" (the key then counts as missing).
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const;
};

std::string FormatCall(const Call& c);
// The calls of a record file's text, in order.
std::vector<Call> ParseRecord(const std::string& text);

std::string ToHex(const void* data, size_t n);
inline std::string ToHex(const std::string& s) { return ToHex(s.data(), s.size()); }
// nullopt for an odd length or a character that is not a hex digit.
std::optional<std::string> FromHex(const std::string& hex);

}  // namespace zurbapi
