#include "platform/gojson/gojson.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace gojson {

namespace {

constexpr char kHex[] = "0123456789abcdef";

const gofmt::error& EofError() {
  static const gofmt::error e = gofmt::NewError("EOF");
  return e;
}

using gofmt::AppendRune;
using gofmt::DecodeRune;

// Go's quoting of one input byte in syntax errors: 'x', '\'', '"', '\n'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  AppendRune(utf8, c);
  const std::string q = gofmt::Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// ---- parser ----------------------------------------------------------------

class Parser {
 public:
  Parser(std::string_view s, bool stream) : s_(s), stream_(stream) {}

  gofmt::error Run(Value* out, std::size_t* consumed) {
    SkipSpace();
    if (i_ >= s_.size()) {
      if (stream_) return EofError();
      return std::make_shared<SyntaxError>("unexpected end of JSON input", i_);
    }
    if (!ParseValue(out, 0)) return err_;
    if (stream_) {
      if (consumed) *consumed = i_;
      return nullptr;
    }
    SkipSpace();
    if (i_ < s_.size()) return Invalid("after top-level value");
    if (consumed) *consumed = i_;
    return nullptr;
  }

 private:
  static constexpr int kMaxDepth = 10000;

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  gofmt::error Invalid(std::string_view context) {
    err_ = std::make_shared<SyntaxError>(
        "invalid character " + QuoteChar(static_cast<unsigned char>(s_[i_])) + " " + std::string(context), i_ + 1);
    return err_;
  }

  bool Fail(std::string_view context) {
    if (i_ >= s_.size()) return End();
    Invalid(context);
    return false;
  }

  bool End() {
    if (stream_) {
      err_ = gofmt::NewError("unexpected EOF");
    } else {
      err_ = std::make_shared<SyntaxError>("unexpected end of JSON input", i_);
    }
    return false;
  }

  bool ParseValue(Value* out, int depth) {
    if (depth > kMaxDepth) {
      err_ = std::make_shared<SyntaxError>("exceeded max depth", i_);
      return false;
    }
    if (i_ >= s_.size()) return End();
    const char c = s_[i_];
    switch (c) {
      case '{':
        return ParseObject(out, depth);
      case '[':
        return ParseArray(out, depth);
      case '"': {
        std::string str;
        if (!ParseString(&str)) return false;
        *out = std::move(str);
        return true;
      }
      case 't':
        return Literal("true", Value(true), out);
      case 'f':
        return Literal("false", Value(false), out);
      case 'n':
        return Literal("null", Value(nullptr), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return Fail("looking for beginning of value");
    }
  }

  bool Literal(std::string_view word, Value v, Value* out) {
    for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size()) return End();
      if (s_[i_] != word[k]) {
        return Fail("in literal " + std::string(word) + " (expecting " + QuoteChar(static_cast<unsigned char>(word[k])) +
                    ")");
      }
    }
    *out = std::move(v);
    return true;
  }

  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  bool ParseNumber(Value* out) {
    const std::size_t start = i_;
    bool is_float = false;
    if (s_[i_] == '-') {
      ++i_;
      if (!Digit()) return Fail("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (!Digit()) return Fail("after decimal point in numeric literal");
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digit()) return Fail("in exponent of numeric literal");
      while (Digit()) ++i_;
    }
    const std::string_view text = s_.substr(start, i_ - start);
    if (!is_float) {
      if (text[0] == '-') {
        std::int64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          *out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
          *out = v;
          return true;
        }
      }
    }
    *out = std::strtod(std::string(text).c_str(), nullptr);
    return true;
  }

  int Hex4(std::size_t at) const {
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char h = s_[at + k];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= h - '0';
      else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
      else return -1;
    }
    return v;
  }

  bool ParseString(std::string* out) {
    ++i_;  // opening quote
    while (true) {
      if (i_ >= s_.size()) return End();
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Fail("in string literal");
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return End();
        const char e = s_[i_];
        switch (e) {
          case '"': out->push_back('"'); ++i_; continue;
          case '\\': out->push_back('\\'); ++i_; continue;
          case '/': out->push_back('/'); ++i_; continue;
          case 'b': out->push_back('\b'); ++i_; continue;
          case 'f': out->push_back('\f'); ++i_; continue;
          case 'n': out->push_back('\n'); ++i_; continue;
          case 'r': out->push_back('\r'); ++i_; continue;
          case 't': out->push_back('\t'); ++i_; continue;
          case 'u': {
            ++i_;
            for (std::size_t k = 0; k < 4; ++k) {
              if (i_ + k >= s_.size()) {
                i_ += k;
                return End();
              }
              const char h = s_[i_ + k];
              if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
                i_ += k;
                return Fail("in \\u hexadecimal character escape");
              }
            }
            std::int32_t r = Hex4(i_);
            i_ += 4;
            if (r >= 0xD800 && r < 0xDC00) {
              // A surrogate pair, when the second half follows.
              if (i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                const int lo = Hex4(i_ + 2);
                if (lo >= 0xDC00 && lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                  i_ += 6;
                } else {
                  r = 0xFFFD;
                }
              } else {
                r = 0xFFFD;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = 0xFFFD;
            }
            AppendRune(*out, r);
            continue;
          }
          default:
            return Fail("in string escape code");
        }
      }
      if (c < 0x80) {
        out->push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      auto [r, n] = DecodeRune(s_, i_);
      if (r < 0) {
        AppendRune(*out, 0xFFFD);
      } else {
        out->append(s_.substr(i_, n));
      }
      i_ += n;
    }
  }

  bool ParseArray(Value* out, int depth) {
    ++i_;
    *out = Value::array();
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      SkipSpace();
      Value elem;
      if (!ParseValue(&elem, depth + 1)) return false;
      out->push_back(std::move(elem));
      SkipSpace();
      if (i_ >= s_.size()) return End();
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      return Fail("after array element");
    }
  }

  bool ParseObject(Value* out, int depth) {
    ++i_;
    *out = Value::object();
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (i_ >= s_.size()) return End();
      if (s_[i_] != '"') return Fail("looking for beginning of object key string");
      std::string key;
      if (!ParseString(&key)) return false;
      SkipSpace();
      if (i_ >= s_.size()) return End();
      if (s_[i_] != ':') return Fail("after object key");
      ++i_;
      SkipSpace();
      Value v;
      if (!ParseValue(&v, depth + 1)) return false;
      (*out)[key] = std::move(v);
      SkipSpace();
      if (i_ >= s_.size()) return End();
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      return Fail("after object key:value pair");
    }
  }

  std::string_view s_;
  bool stream_;
  std::size_t i_ = 0;
  gofmt::error err_;
};

template <class J>
void DumpTo(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      if (std::isnan(d) || std::isinf(d)) {
        out += "null";
      } else {
        detail::AppendFloat(out, d, 64);
      }
      return;
    }
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      out.push_back('"');
      out += Base64Encode(std::string_view(reinterpret_cast<const char*>(v.get_binary().data()), v.get_binary().size()));
      out.push_back('"');
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        DumpTo(out, e);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, it.key());
        out.push_back(':');
        DumpTo(out, it.value());
      }
      out.push_back('}');
      return;
    }
  }
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

template <class J>
void FormatTree(gofmt::State& st, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      st.Nil();
      return;
    case nlohmann::json::value_t::boolean:
      gofmt::FormatValue(st, v.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      gofmt::FormatValue(st, v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      gofmt::FormatValue(st, v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      gofmt::FormatValue(st, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      st.Text(v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      st.Text("[binary]");
      return;
    case nlohmann::json::value_t::array: {
      st.Write('[');
      bool first = true;
      st.Nested([&] {
        for (const auto& e : v) {
          if (!first) st.Write(' ');
          first = false;
          FormatTree(st, e);
        }
      });
      st.Write(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string_view, const J*>> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      st.Write("map[");
      bool first = true;
      st.Nested([&] {
        for (const auto& [k, e] : items) {
          if (!first) st.Write(' ');
          first = false;
          st.Text(k);
          st.Write(':');
          FormatTree(st, *e);
        }
      });
      st.Write(']');
      return;
    }
  }
}

}  // namespace

// ---- public functions ------------------------------------------------------

bool IsEOF(const gofmt::error& err) { return err && err == EofError(); }

gofmt::error Parse(std::string_view data, Value* out) {
  Value v;
  Parser p(data, false);
  if (gofmt::error err = p.Run(&v, nullptr)) return err;
  *out = std::move(v);
  return nullptr;
}

gofmt::error ParseFirst(std::string_view data, Value* out, std::size_t* consumed) {
  Value v;
  Parser p(data, true);
  if (gofmt::error err = p.Run(&v, consumed)) return err;
  *out = std::move(v);
  return nullptr;
}

std::string Dump(const Value& v) {
  std::string out;
  DumpTo(out, v);
  return out;
}

std::string Dump(const Any& v) {
  std::string out;
  DumpTo(out, v);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += n;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string* out) {
  std::size_t at = 0;
  return detail::Base64DecodeAt(text, out, &at);
}

std::string UnmarshalTypeError::Error() const {
  if (!record_.empty() || !field_.empty()) {
    return "json: cannot unmarshal " + value_ + " into Go struct field " + record_ + "." + field_ + " of type " + type_;
  }
  return "json: cannot unmarshal " + value_ + " into Go value of type " + type_;
}

namespace detail {

void AppendFloat(std::string& out, double v, int bits) {
  const double a = std::fabs(v);
  char fmt = 'f';
  if (a != 0) {
    if (bits == 64 ? (a < 1e-6 || a >= 1e21)
                   : (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f)) {
      fmt = 'e';
    }
  }
  std::string s = gofmt::FormatFloat(v, fmt, -1, bits);
  if (fmt == 'e') {
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
}

gofmt::error UnsupportedValue(std::string_view text) {
  return gofmt::NewError("json: unsupported value: " + std::string(text));
}

gofmt::error MarshalerError(std::string_view type_name, const gofmt::error& cause) {
  return gofmt::NewError("json: error calling MarshalJSON for type " + std::string(type_name) + ": " +
                                      gofmt::ErrorText(cause));
}

gofmt::error TimeMarshalError() {
  return gofmt::NewError("Time.MarshalJSON: year outside of range [0,9999]");
}

gofmt::error TimeNotString() {
  return gofmt::NewError("Time.UnmarshalJSON: input is not a JSON string");
}

gofmt::error Base64Error(std::size_t at) {
  return gofmt::NewError("illegal base64 data at input byte " + std::to_string(at));
}

bool Base64DecodeAt(std::string_view text, std::string* out, std::size_t* bad_at) {
  std::string clean;
  std::vector<std::size_t> pos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    clean.push_back(text[i]);
    pos.push_back(i);
  }
  out->clear();
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (i + k >= clean.size()) {
        *bad_at = text.size();
        return false;
      }
      const char c = clean[i + k];
      if (c == '=' && k >= 2) {
        // Padding only at the very end, "==" or "=" after two or three symbols.
        if (i + 4 != clean.size() || (k == 2 && clean[i + 3] != '=')) {
          *bad_at = pos[i + k];
          return false;
        }
        pad = static_cast<int>(4 - k);
        v[k] = 0;
        if (k == 2) v[3] = 0;
        break;
      }
      v[k] = B64Value(c);
      if (v[k] < 0) {
        *bad_at = pos[i + k];
        return false;
      }
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out->push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out->push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

std::string KindOf(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

std::string NumberText(const Value& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return gofmt::FormatFloat(v.get<double>(), 'g', -1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Any ToAny(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return Any(v.get<double>());
    case nlohmann::json::value_t::array: {
      Any a = Any::array();
      for (const auto& e : v) a.push_back(ToAny(e));
      return a;
    }
    case nlohmann::json::value_t::object: {
      Any o = Any::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = ToAny(it.value());
      return o;
    }
    case nlohmann::json::value_t::string:
      return Any(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return Any(v.get<bool>());
    default:
      return Any(nullptr);
  }
}

}  // namespace detail
}  // namespace gojson

namespace gofmt::detail {
void FormatJsonTree(State& st, const gojson::Value& v) { gojson::FormatTree(st, v); }
void FormatJsonTree(State& st, const gojson::Any& v) { gojson::FormatTree(st, v); }
}  // namespace gofmt::detail
