#include "platform/https/form.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/https/url.h"
#include "platform/strings/strings.h"

namespace https {
namespace {

using strings::AsciiLower;
using strings::TrimField;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

using Params = std::vector<std::pair<std::string, std::string>>;

// "type/sub; a=b; c=\"d\"": the lower-cased type and the parameters (names
// lower-cased). False when a parameter is malformed; the type is set even then.
bool ParseMediaType(std::string_view v, std::string* type, Params* params) {
  size_t semi = v.find(';');
  *type = AsciiLower(TrimField(v.substr(0, semi)));
  while (semi != std::string_view::npos) {
    v.remove_prefix(semi + 1);
    while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
    if (v.empty()) break;
    size_t eq = v.find('=');
    if (eq == std::string_view::npos) return false;
    std::string name = AsciiLower(TrimField(v.substr(0, eq)));
    v.remove_prefix(eq + 1);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value.push_back(v[i]);
      }
      if (i >= v.size()) return false;
      v.remove_prefix(i + 1);
      semi = v.find(';');
    } else {
      semi = v.find(';');
      value = std::string(TrimField(v.substr(0, semi)));
    }
    if (name.empty()) return false;
    params->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

// The first parameter called name, or nullptr.
const std::string* Param(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace

size_t FindDelimiter(std::string_view body, std::string_view delim, size_t from, size_t* read) {
  size_t looked = 0;
  size_t found = std::string_view::npos;
  // A delimiter only follows a line break, so only the places after one are
  // compared with it, each up to its first differing byte: with no line
  // break in the delimiter no byte of body is compared twice.
  for (size_t nl = from == 0 ? 0 : from - 1; nl < body.size(); ++nl) {
    const size_t next = body.find('\n', nl);
    looked += (next == std::string_view::npos ? body.size() : next + 1) - nl;
    if (next == std::string_view::npos) break;
    nl = next;
    const size_t at = next + 1;
    const std::string_view rest = body.substr(at);
    const size_t n = std::min(rest.size(), delim.size());
    const size_t same = size_t(std::mismatch(rest.begin(), rest.begin() + n, delim.begin()).first - rest.begin());
    looked += same < n ? same + 1 : same;
    if (same < delim.size()) continue;
    const size_t after = at + delim.size();
    looked += std::min<size_t>(body.size() - after, 2);
    if (after == body.size() || IsSpace(body[after]) || body[after] == '\r' || body[after] == '\n' ||
        body.substr(after, 2) == "--") {
      found = next;
      break;
    }
  }
  if (read != nullptr) *read += looked;
  return found;
}

namespace {

// The non-file fields of the multipart body, in order; on a malformed body,
// or one whose fields are over the budget, the fault.
gofmt::error ReadMultipart(std::string_view body, const std::string& boundary, std::vector<Form::Field>& fields) {
  if (boundary.empty()) return gofmt::NewError("multipart: no boundary");
  const std::string delim = "--" + boundary;
  size_t pos = 0;
  if (body.substr(0, delim.size()) != delim) {
    pos = FindDelimiter(body, delim, 0);
    if (pos == std::string_view::npos) return gofmt::NewError("multipart: no delimiter");
    ++pos;
  }
  size_t left = kMaxMultipartFields;
  for (;;) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return nullptr;  // closing delimiter
    size_t eol = body.find('\n', pos);
    if (eol == std::string_view::npos || !TrimField(body.substr(pos, eol - pos)).empty()) {
      return gofmt::NewError("multipart: text after a delimiter");
    }
    pos = eol + 1;
    // Part headers up to an empty line.
    std::string disposition;
    for (;;) {
      eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return gofmt::NewError("multipart: unterminated part header");
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return gofmt::NewError("multipart: malformed part header line");
      if (AsciiLower(TrimField(line.substr(0, colon))) == "content-disposition") {
        disposition = std::string(TrimField(line.substr(colon + 1)));
      }
    }
    size_t end = FindDelimiter(body, delim, pos);
    if (end == std::string_view::npos) return gofmt::NewError("multipart: no closing delimiter");
    size_t size = end - pos;
    if (size > 0 && body[end - 1] == '\r') --size;
    const size_t offset = pos;
    pos = end + 1;

    // A part without a well-formed form-data disposition, or without a
    // name, is no field; a file part is none either.
    std::string dtype;
    Params dparams;
    if (disposition.empty() || !ParseMediaType(disposition, &dtype, &dparams) || dtype != "form-data") continue;
    const std::string* name = Param(dparams, "name");
    if (name == nullptr || name->empty() || Param(dparams, "filename") != nullptr) continue;
    const size_t cost = name->size() + kFieldOverhead + size;
    if (cost > left) return gofmt::NewError("multipart: fields too large");
    left -= cost;
    fields.push_back({*name, offset, size});
  }
}

}  // namespace

std::string Form::Value(std::string_view name) const {
  if (encoded_) {
    if (auto v = QueryValue(body_, name)) return *v;
  }
  if (auto v = QueryValue(query_, name)) return *v;
  for (const Field& f : fields_) {
    if (f.name == name) return body_.substr(f.offset, f.size);
  }
  return "";
}

bool TakesFormBody(const Request& r) {
  std::string ct = r.headers.Get("Content-Type");
  std::string type = AsciiLower(TrimField(std::string_view(ct).substr(0, ct.find(';'))));
  if (type == "multipart/form-data") return true;
  return type == "application/x-www-form-urlencoded" &&
         (r.method == "POST" || r.method == "PUT" || r.method == "PATCH");
}

Form ParseForm(const Request& r, std::string body) {
  Form form;
  form.query_ = r.query;
  if (!TakesFormBody(r)) return form;
  form.body_ = std::move(body);
  std::string type;
  Params params;
  // A malformed parameter spoils a multipart type, whose boundary it may
  // be, but not a form-encoded one.
  bool well_formed = ParseMediaType(r.headers.Get("Content-Type"), &type, &params);
  if (type != "multipart/form-data") {
    if (form.body_.size() > kMaxFormBody) {
      form.err_ = gofmt::NewError("form body too large");
    } else {
      form.encoded_ = true;
    }
    return form;
  }
  if (!well_formed) {
    form.err_ = gofmt::NewError("multipart: malformed content type");
    return form;
  }
  const std::string* boundary = Param(params, "boundary");
  if (boundary != nullptr && boundary->size() > kMaxBoundary) {
    form.err_ = gofmt::NewError("multipart: boundary too long");
    return form;
  }
  form.err_ = ReadMultipart(form.body_, boundary ? *boundary : std::string(), form.fields_);
  if (form.err_) form.fields_.clear();
  return form;
}

}  // namespace https
