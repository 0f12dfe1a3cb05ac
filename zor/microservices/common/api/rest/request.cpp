// Request helpers of the frame: form values, credential-free URL texts, header
// name and path spelling.
#include <string>
#include <string_view>

#include "zor/microservices/common/api/rest/middleware.h"

namespace rest {
namespace {

// Taking an unsigned char makes bytes from 0x80 up fail each range test instead of comparing as
// negative numbers.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether one query argument ("name=value") names the access token; the part
// may hold ";"-separated pairs, which some readers split as well.
bool IsTokenArgument(std::string_view part) {
  while (true) {
    size_t semi = part.find(';');
    std::string_view pair = part.substr(0, semi);
    std::string_view key = pair.substr(0, pair.find('='));
    // The name is compared both raw and decoded, so "access%5Ftoken=x" matches too. In
    // "a=1;access_token=x" the second pair matches, and the caller then drops the whole argument,
    // a=1 included.
    auto decoded = https::PercentDecode(key, true);
    if (key == "access_token" || (decoded && *decoded == "access_token")) return true;
    if (semi == std::string_view::npos) return false;
    part.remove_prefix(semi + 1);
  }
}

}  // namespace

const https::Form& ReadForm(Request& r) {
  if (!r.form) {
    std::string body;
    if (https::TakesFormBody(r)) {
      body = std::move(r.body);
      // A moved-from string has no guaranteed content, so it is cleared to make r.body reliably
      // empty. From here on the fields are reached through r.form.
      r.body.clear();
    }
    r.form = https::ParseForm(r, std::move(body));
  }
  return *r.form;
}

std::string FormValue(Request& r, std::string_view name) { return ReadForm(r).Value(name); }

std::string RedactQuery(std::string_view query) {
  std::string out;
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!IsTokenArgument(part)) {
      // The separator goes in front of a kept argument only when something precedes it:
      // "a=1&access_token=x&b=2" becomes "a=1&b=2", with no doubled "&".
      if (!out.empty()) out.push_back('&');
      out.append(part);
    }
    if (amp == std::string_view::npos) return out;
    query.remove_prefix(amp + 1);
  }
}

std::string RedactedURI(const Request& r) {
  std::string_view target = r.target;
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  // The "?" stays even if nothing is left behind it: "/p?access_token=x" gives "/p?".
  return std::string(target.substr(0, q + 1)) + RedactQuery(target.substr(q + 1));
}

std::string RedactedURL(const Request& r) {
  if (r.query.empty()) return r.path;
  return r.path + "?" + RedactQuery(r.query);
}

std::string CanonicalHeaderKey(std::string_view name) {
  // Checks the whole name before changing any of it, so a rejected name comes back untouched.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - ('a' - 'A'));
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + ('a' - 'A'));
    }
    // A letter right after a hyphen is raised and the others lowered: "x-frame-OPTIONS" becomes
    // "X-Frame-Options".
    upper = c == '-';
  }
  return out;
}

// Expects an unescaped path: "%" is not in the plain set, so an existing "%20" would become
// "%2520". A slash is kept, and a space, 0x20, becomes "%20" from its high and low four bits.
std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace rest
