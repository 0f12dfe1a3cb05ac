/*
 * Takes request targets, paths and query strings apart. ParseTarget finds the path and query of a
 * target and decodes the path with PercentDecode; the query stays raw until ParseQuery or
 * QueryValue walks it. Both walk it through ForEachPair, whose callback ends the pass by returning
 * true. CleanPath stands apart: it works on text alone and decodes nothing.
 */
#include "platform/https/url.h"

#include "platform/strings/strings.h"

namespace https {

namespace {
// -1 lies outside the digit values 0 to 15, so callers can test for a negative result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: in "%4" i + 2 is 2, which equals the size, so decoding
      // fails before s[2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// Calls f(raw name, raw value) for each pair that ParseQuery considers, in
// order, until f returns true.
template <class F>
void ForEachPair(std::string_view query, F f) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A part with a ";" is dropped whole, not split: "a=1;b=2&c=3" gives only c=3.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    if (f(part.substr(0, eq), eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1))) return;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  ForEachPair(query, [&](std::string_view name, std::string_view value) {
    auto k = PercentDecode(name, true);
    auto v = PercentDecode(value, true);
    if (k && v) out.emplace_back(std::move(*k), std::move(*v));
    return false;
  });
  return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  ForEachPair(query, [&](std::string_view raw_name, std::string_view raw_value) {
    // A name without escapes is compared as it stands.
    bool plain = raw_name.find_first_of("%+") == std::string_view::npos;
    // A name that does not decode gives nullopt, which never equals name, so the pair is passed
    // over.
    if (plain ? raw_name != name : PercentDecode(raw_name, true) != name) return false;
    found = PercentDecode(raw_value, true);
    return found.has_value();  // an undecodable pair does not count
  });
  return found;
}

std::string CleanPath(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view seg = name.substr(i, j - i);
    if (seg == "..") {
      // With nothing left to pop, ".." is ignored, which keeps the result at or below "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    // After the last segment j is name.size(), so i moves past it and the loop ends.
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return "/";
  // A non-empty out means name had a segment, so back() has a character to read.
  if (name.back() == '/') out += '/';
  return out;
}

// Splits the request target into its parts; false when it is malformed.
bool ParseTarget(std::string_view target, Request& req) {
  req.target = std::string(target);
  std::string_view t = target;
  if (t == "*") {
    req.raw_path = req.path = "*";
    return true;
  }
  // Absolute form: drop scheme and authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && strings::EqualFold(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      size_t slash = t.find_first_of("/?");
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      if (!t.empty() && t[0] == '?') return false;
      break;
    }
  }
  if (t.empty() || t[0] != '/') return false;
  size_t q = t.find('?');
  // raw_path keeps the escapes: for "/a%2Fb" it still shows "%2F" where path holds a plain "/".
  req.raw_path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
  auto decoded = PercentDecode(req.raw_path);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  return true;
}

}  // namespace https
