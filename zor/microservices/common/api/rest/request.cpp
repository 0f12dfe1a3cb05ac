// Request helpers of the frame: form values, credential-free URL texts, header
// name and path spelling.
#include <string>
#include <string_view>

#include "zor/microservices/common/api/rest/middleware.h"

namespace rest {
namespace {

constexpr size_t kMaxFormBody = 10 << 20;  // form-encoded bodies beyond this are not parsed

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// The value of parameter param ("boundary", "name") of a header value such as
// `form-data; name="a"`; nullopt when absent.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view param) {
  size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    size_t eq = value.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = AsciiLower(TrimBlanks(value.substr(0, eq)));
    value.remove_prefix(eq + 1);
    while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
    std::string v;
    if (!value.empty() && value.front() == '"') {
      size_t i = 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v.push_back(value[i]);
      }
      value.remove_prefix(std::min(i + 1, value.size()));
      semi = value.find(';');
    } else {
      semi = value.find(';');
      v = std::string(TrimBlanks(value.substr(0, semi)));
    }
    if (key == param) return v;
  }
  return std::nullopt;
}

// The first non-file field called name of a multipart body.
std::optional<std::string> MultipartField(std::string_view body, const std::string& boundary, std::string_view name) {
  if (boundary.empty()) return std::nullopt;
  const std::string delimiter = "--" + boundary;
  const std::string separator = "\n" + delimiter;
  size_t at = body.rfind(delimiter, 0) == 0 ? 0 : body.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  if (at != 0) ++at;
  // Each round starts at a delimiter line.
  while (true) {
    at += delimiter.size();
    if (body.substr(at, 2) == "--") return std::nullopt;  // the closing delimiter
    size_t eol = body.find('\n', at);
    if (eol == std::string_view::npos) return std::nullopt;
    at = eol + 1;
    std::string disposition;
    while (true) {  // the part's header lines, up to an empty one
      eol = body.find('\n', at);
      if (eol == std::string_view::npos) return std::nullopt;
      std::string_view line = TrimBlanks(body.substr(at, eol - at));
      at = eol + 1;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon != std::string_view::npos && AsciiLower(TrimBlanks(line.substr(0, colon))) == "content-disposition") {
        disposition = std::string(TrimBlanks(line.substr(colon + 1)));
      }
    }
    size_t next = body.find(separator, at);
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view content = body.substr(at, next - at);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (AsciiLower(TrimBlanks(std::string_view(disposition).substr(0, disposition.find(';')))) == "form-data" &&
        !HeaderParam(disposition, "filename") && HeaderParam(disposition, "name") == std::string(name)) {
      return std::string(content);
    }
    at = next + 1;
  }
}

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
    auto decoded = https::PercentDecode(key, true);
    if (key == "access_token" || (decoded && *decoded == "access_token")) return true;
    if (semi == std::string_view::npos) return false;
    part.remove_prefix(semi + 1);
  }
}

}  // namespace

std::string FormValue(Request& r, std::string_view name) {
  std::string ct = r.headers.Get("Content-Type");
  std::string type = AsciiLower(TrimBlanks(std::string_view(ct).substr(0, ct.find(';'))));
  bool encoded = type == "application/x-www-form-urlencoded" &&
                 (r.method == "POST" || r.method == "PUT" || r.method == "PATCH");
  bool multipart = type == "multipart/form-data";
  if ((encoded || multipart) && !r.form_body) {
    r.form_body = std::move(r.body);
    r.body.clear();
  }
  static const std::string kNone;
  const std::string& form = r.form_body ? *r.form_body : kNone;
  if (encoded && form.size() <= kMaxFormBody) {
    if (auto v = https::QueryValue(form, name)) return *v;
  }
  if (auto v = https::QueryValue(r.query, name)) return *v;
  if (multipart) {
    if (auto b = HeaderParam(ct, "boundary")) {
      if (auto v = MultipartField(form, *b, name)) return *v;
    }
  }
  return "";
}

std::string RedactQuery(std::string_view query) {
  std::string out;
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!IsTokenArgument(part)) {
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
  return std::string(target.substr(0, q + 1)) + RedactQuery(target.substr(q + 1));
}

std::string RedactedURL(const Request& r) {
  if (r.query.empty()) return r.path;
  return r.path + "?" + RedactQuery(r.query);
}

std::string CanonicalHeaderKey(std::string_view name) {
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
    upper = c == '-';
  }
  return out;
}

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
