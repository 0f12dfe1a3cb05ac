/*
 * Turns a test's Script and the recorded calls into line-based text and back, so that two
 * processes can share them through plain files. FormatScript and ParseScript are one pair,
 * FormatCall and ParseRecord the other, with ToHex and FromHex carrying byte strings so that
 * blanks and line breaks in them can't split a line. ParseScript is strict and gives up at the
 * first line it can't read, while ParseRecord takes words as they come. Nothing here touches files
 * or keeps state between calls.
 */
#include "platform/zurbapi/zurbapi_control.h"

#include <charconv>
#include <sstream>

namespace zurbapi {
namespace {

// The number must fill the whole text: "12" passes, while "12x", " 12" and "+12" fail, as does a
// value too large for T. Unsigned fields also refuse "-1".
template <typename T>
bool ParseNumber(const std::string& text, T* out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, *out);
  return r.ec == std::errc() && r.ptr == end;
}

// Splits "key value" at the first blank; the value may be empty.
std::pair<std::string, std::string> SplitLine(const std::string& line) {
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return {line, ""};
  return {line.substr(0, sp), line.substr(sp + 1)};
}

}  // namespace

// With results[f] = 5 and nth_results[{f, 2}] = 0, calls 1 and 3 of f return 5 and call 2 returns
// 0. A function named in neither map succeeds.
int32_t Script::ResultFor(const std::string& function, int n) const {
  if (auto it = nth_results.find({function, n}); it != nth_results.end()) return it->second;
  if (auto it = results.find(function); it != results.end()) return it->second;
  return 0;
}

// Settings are written even when they equal the defaults, so the text doesn't depend on the
// reader's defaults. Empty bytes leave "certificate " with nothing after the blank, which
// ParseScript reads back as empty.
std::string FormatScript(const Script& s) {
  std::ostringstream o;
  for (const auto& [fn, rc] : s.results) o << "result " << fn << ' ' << rc << '\n';
  for (const auto& [key, rc] : s.nth_results) o << "result " << key.first << '#' << key.second << ' ' << rc << '\n';
  o << "server_time " << s.server_time << '\n';
  o << "info_first " << s.info_first << '\n';
  o << "validity_start " << s.validity_start << '\n';
  o << "validity_end " << s.validity_end << '\n';
  o << "ca_state " << s.ca_state << '\n';
  o << "certificate " << ToHex(s.certificate) << '\n';
  o << "ca_certificate " << ToHex(s.ca_certificate) << '\n';
  return o.str();
}

std::optional<Script> ParseScript(const std::string& text) {
  // Starts from the defaults, so a script may name just the settings it changes; when a key is
  // repeated, the last line wins.
  Script s;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto [key, value] = SplitLine(line);
    if (key == "result") {
      // The value is split a second time: "result f#2 -5" gives the value "f#2 -5", then fn "f#2"
      // and code "-5", stored as nth_results[{"f", 2}] = -5.
      auto [fn, code] = SplitLine(value);
      int32_t rc;
      if (fn.empty() || !ParseNumber(code, &rc)) return std::nullopt;
      size_t hash = fn.find('#');
      if (hash == std::string::npos) {
        s.results[fn] = rc;
      } else {
        int n;
        if (!ParseNumber(fn.substr(hash + 1), &n) || n < 1) return std::nullopt;
        s.nth_results[{fn.substr(0, hash), n}] = rc;
      }
    } else if (key == "certificate" || key == "ca_certificate") {
      auto bytes = FromHex(value);
      if (!bytes) return std::nullopt;
      (key == "certificate" ? s.certificate : s.ca_certificate) = *bytes;
    } else {
      uint32_t* field = key == "server_time"      ? &s.server_time
                        : key == "info_first"     ? &s.info_first
                        : key == "validity_start" ? &s.validity_start
                        : key == "validity_end"   ? &s.validity_end
                        : key == "ca_state"       ? &s.ca_state
                                                  : nullptr;
      // A null field means an unknown key, so a misspelt setting is refused instead of being
      // ignored.
      if (!field || !ParseNumber(value, field)) return std::nullopt;
    }
  }
  return s;
}

// The first match wins if a key was recorded twice. Has tells an empty value from a missing key.
std::string Call::Get(const std::string& key) const {
  for (const auto& [k, v] : args)
    if (k == key) return v;
  return "";
}

bool Call::Has(const std::string& key) const {
  for (const auto& kv : args)
    if (kv.first == key) return true;
  return false;
}

// Values are written without escaping, so they must hold no white space; hex texts and numbers
// meet that.
std::string FormatCall(const Call& c) {
  std::string line = c.function;
  for (const auto& [k, v] : c.args) line += ' ' + k + '=' + v;
  return line + '\n';
}

std::vector<Call> ParseRecord(const std::string& text) {
  std::vector<Call> calls;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream words(line);
    Call c;
    words >> c.function;
    std::string w;
    while (words >> w) {
      // Only the first '=' separates, so "a=b=c" gives key "a" and value "b=c".
      size_t eq = w.find('=');
      if (eq == std::string::npos)
        c.args.emplace_back(w, "");
      else
        c.args.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

std::string ToHex(const void* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  // Read as unsigned char, because a negative char would index outside digits: 0xaf must give 10
  // and 15, hence "af".
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xf];
  }
  return out;
}

std::optional<std::string> FromHex(const std::string& hex) {
  // Besides refusing half a byte, this keeps hex[i + 1] in range below. Empty text passes and
  // gives an empty string, not nullopt.
  if (hex.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace zurbapi
