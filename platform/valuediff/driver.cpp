// Answers the differential test's cases with the value layer (gofmt, gojson,
// gotime), line for line as reference/main.go answers them with Go's standard
// library: cases on standard input, answers on standard output.
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gofmt/gofmt.h"
#include "platform/gojson/gojson.h"
#include "platform/gotime/gotime.h"
#include "platform/strings/strings.h"

namespace diffrec {

struct Inner {
  std::string Cn, Fdn;
};
GO_RECORD(Inner, (Cn, "cn"), (Fdn, "fdn"))

struct Failure {
  std::string Op;
  gofmt::error Err;
};
GO_RECORD(Failure, (Op), (Err))

struct Outer {
  std::string ID;
  Inner Res;
  std::int64_t Count = 0;
  std::uint8_t Small = 0;
  std::uint16_t Level = 0;
  double Ratio = 0;
  float F32 = 0;
  bool Flag = false;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::int16_t>> Nums;
  std::optional<std::vector<std::uint8_t>> Key;
  std::optional<std::string> Note;
  std::optional<std::map<std::string, std::int64_t>> Attrs;
  gojson::Any Extra;
  std::optional<std::vector<Inner>> Items;
  std::optional<Inner> Ptr;
  gotime::Duration Wait;
  std::string Size;
  std::string Secret;
  gotime::Time When;
  std::optional<std::vector<std::string>> Labels;
  std::optional<std::map<std::string, std::string>> Meta;
  std::optional<std::vector<std::uint8_t>> Blob;
  gofmt::Int Total = 0;
  gofmt::Uint Uses = 0;
  std::uint32_t Index = 0;
  std::int32_t Delta = 0;
};
GO_RECORD(Outer, (ID, "id"), (Res, "res"), (Count, "count"), (Small, "small"), (Level, "level", gofmt::OmitEmpty),
          (Ratio, "ratio"), (F32, "f32"), (Flag, "flag"), (Tags, "tags"), (Nums, "nums"), (Key, "key"),
          (Note, "note", gofmt::OmitEmpty), (Attrs, "attrs"), (Extra, "extra"), (Items, "items"), (Ptr, "ptr"),
          (Wait, "wait"), (Size, "size"), (Secret, "Secret", gofmt::JsonSkip), (When, "when"),
          (Labels, "labels", gofmt::OmitEmpty), (Meta, "meta", gofmt::OmitEmpty), (Blob, "blob", gofmt::OmitEmpty),
          (Total, "total"), (Uses, "uses"), (Index, "index"), (Delta, "delta"))

struct Opt {
  std::optional<std::string> Note;
  std::optional<std::vector<std::string>> Tags;
  std::optional<Inner> Ptr;
  std::optional<gotime::Duration> Wait;
  std::optional<std::map<std::string, gofmt::Int>> Attrs;
  std::optional<std::vector<std::uint8_t>> Key;
};
GO_RECORD(Opt, (Note), (Tags), (Ptr), (Wait), (Attrs), (Key))

}  // namespace diffrec

namespace {

std::string Esc(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(h.data() + i, h.data() + i + 2, v, 16);
    out.push_back(static_cast<char>(v));
  }
  return out;
}

template <class T>
T Num(std::string_view s, int base = 10) {
  T v{};
  std::from_chars(s.data(), s.data() + s.size(), v, base);
  return v;
}

// An empty list text holds no element.
std::vector<std::string> Split(std::string_view s, char sep) {
  return s.empty() ? std::vector<std::string>{} : strings::Split(s, sep);
}

std::string ErrText(const gofmt::error& err) {
  if (!err) return "<nil>";
  if (auto se = std::dynamic_pointer_cast<const gojson::SyntaxError>(err)) {
    return err->Error() + " @" + std::to_string(se->Offset());
  }
  return err->Error();
}

template <class T>
std::string MarshalText(const T& v) {
  auto m = gojson::Marshal(v);
  if (m.err()) return "marshal: " + m.err()->Error();
  return m.value();
}

template <class T>
std::string ReadAs(bool stream, const std::string& body) {
  T v{};
  if (!stream) {
    gofmt::error err = gojson::Unmarshal(body, &v);
    return ErrText(err) + "\t" + MarshalText(v);
  }
  std::size_t used = 0;
  gofmt::error err = gojson::Decode(body, &v, &used);
  if (err) return ErrText(err) + "\t" + MarshalText(v);
  return "<nil>\t" + MarshalText(v) + "\t" + std::to_string(used);
}

std::string Read(const std::string& target, bool stream, const std::string& body) {
  if (target == "outer") return ReadAs<diffrec::Outer>(stream, body);
  if (target == "inner") return ReadAs<diffrec::Inner>(stream, body);
  if (target == "string") return ReadAs<std::string>(stream, body);
  if (target == "int64") return ReadAs<std::int64_t>(stream, body);
  if (target == "int16") return ReadAs<std::int16_t>(stream, body);
  if (target == "uint8") return ReadAs<std::uint8_t>(stream, body);
  if (target == "uint64") return ReadAs<std::uint64_t>(stream, body);
  if (target == "int") return ReadAs<gofmt::Int>(stream, body);
  if (target == "uint") return ReadAs<gofmt::Uint>(stream, body);
  if (target == "int32") return ReadAs<std::int32_t>(stream, body);
  if (target == "uint32") return ReadAs<std::uint32_t>(stream, body);
  if (target == "float64") return ReadAs<double>(stream, body);
  if (target == "float32") return ReadAs<float>(stream, body);
  if (target == "bool") return ReadAs<bool>(stream, body);
  if (target == "strings") return ReadAs<std::optional<std::vector<std::string>>>(stream, body);
  if (target == "bytes") return ReadAs<std::optional<std::vector<std::uint8_t>>>(stream, body);
  if (target == "items") return ReadAs<std::optional<std::vector<diffrec::Inner>>>(stream, body);
  if (target == "map") return ReadAs<std::optional<std::map<std::string, std::string>>>(stream, body);
  if (target == "any") return ReadAs<gojson::Any>(stream, body);
  if (target == "dur") return ReadAs<gotime::Duration>(stream, body);
  if (target == "time") return ReadAs<gotime::Time>(stream, body);
  return "unknown target " + target;
}

// One fmt operand; the values live here so that gofmt::Arg can refer to them.
struct Operand {
  std::string kind;
  std::string s;
  gofmt::Int i = 0;
  gofmt::Uint u = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int8_t i8 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  bool b = false;
  double f64 = 0;
  float f32 = 0;
  gofmt::error err;
  std::vector<std::string> ls;
  std::vector<gofmt::Int> li;
  std::vector<gofmt::error> le;
  std::vector<std::uint8_t> by;
  diffrec::Inner rec;
  const diffrec::Inner* nilp = nullptr;
  diffrec::Failure fail;
  std::map<std::string, gofmt::Int> m;
  gotime::Duration dur;
  std::optional<std::string> no_str;
  std::optional<diffrec::Inner> no_rec;
  std::optional<std::vector<std::string>> no_ls;
  std::optional<std::map<std::string, gofmt::Int>> no_m;
  std::optional<std::vector<std::uint8_t>> no_by;
  std::optional<gotime::Duration> no_dur;
  diffrec::Opt opt;

  explicit Operand(std::string_view a) {
    const std::size_t colon = a.find(':');
    kind = std::string(a.substr(0, colon));
    const std::string_view p = a.substr(colon + 1);
    if (kind == "s")
      s = Unhex(p);
    else if (kind == "i")
      i = Num<gofmt::Int>(p);
    else if (kind == "u")
      u = Num<gofmt::Uint>(p);
    else if (kind == "i32")
      i32 = Num<std::int32_t>(p);
    else if (kind == "u32")
      u32 = Num<std::uint32_t>(p);
    else if (kind == "i8")
      i8 = Num<std::int8_t>(p);
    else if (kind == "i64")
      i64 = Num<std::int64_t>(p);
    else if (kind == "u8")
      u8 = Num<std::uint8_t>(p);
    else if (kind == "u16")
      u16 = Num<std::uint16_t>(p);
    else if (kind == "u64")
      u64 = Num<std::uint64_t>(p);
    else if (kind == "b")
      b = p == "1";
    else if (kind == "f64")
      f64 = std::bit_cast<double>(Num<std::uint64_t>(p, 16));
    else if (kind == "f32")
      f32 = std::bit_cast<float>(Num<std::uint32_t>(p, 16));
    else if (kind == "err")
      err = gofmt::NewError(Unhex(p));
    else if (kind == "ls")
      for (const auto& e : Split(p, ',')) ls.push_back(Unhex(e));
    else if (kind == "li")
      for (const auto& e : Split(p, ',')) li.push_back(Num<gofmt::Int>(e));
    else if (kind == "le")
      for (const auto& e : Split(p, ',')) le.push_back(e == "~" ? nullptr : gofmt::NewError(Unhex(e)));
    else if (kind == "by")
      for (char c : Unhex(p)) by.push_back(static_cast<std::uint8_t>(c));
    else if (kind == "rec" || kind == "prec") {
      const auto l = Split(p, ',');
      rec = {Unhex(l[0]), Unhex(l[1])};
    } else if (kind == "fail") {
      const auto l = Split(p, ',');
      fail.Op = Unhex(l[0]);
      if (l[1] != "~") fail.Err = gofmt::NewError(Unhex(l[1]));
    } else if (kind == "m") {
      for (const auto& e : Split(p, ',')) {
        const std::size_t eq = e.find('=');
        m[Unhex(e.substr(0, eq))] = Num<gofmt::Int>(std::string_view(e).substr(eq + 1));
      }
    } else if (kind == "dur") {
      dur = gotime::Duration(Num<std::int64_t>(p));
    } else if (kind == "nopt") {
      s = std::string(p);
    } else if (kind == "opt" && p != "~") {
      opt.Tags.emplace();
      for (const auto& e : Split(p, ',')) opt.Tags->push_back(Unhex(e));
    }
  }

  gofmt::Arg AsArg() const {
    if (kind == "s") return s;
    if (kind == "i") return i;
    if (kind == "u") return u;
    if (kind == "i32") return i32;
    if (kind == "u32") return u32;
    if (kind == "i8") return i8;
    if (kind == "i64") return i64;
    if (kind == "u8") return u8;
    if (kind == "u16") return u16;
    if (kind == "u64") return u64;
    if (kind == "b") return b;
    if (kind == "f64") return f64;
    if (kind == "f32") return f32;
    if (kind == "nil") return nullptr_value;
    if (kind == "err") return err;
    if (kind == "ls") return ls;
    if (kind == "li") return li;
    if (kind == "le") return le;
    if (kind == "by") return by;
    if (kind == "rec") return rec;
    if (kind == "prec") return rec_ptr;
    if (kind == "nilp") return nilp;
    if (kind == "fail") return fail;
    if (kind == "m") return m;
    if (kind == "nopt") {
      if (s == "str") return no_str;
      if (s == "rec") return no_rec;
      if (s == "ls") return no_ls;
      if (s == "m") return no_m;
      if (s == "by") return no_by;
      return no_dur;
    }
    if (kind == "opt") return opt;
    return dur;
  }

  std::nullptr_t nullptr_value = nullptr;
  const diffrec::Inner* rec_ptr = &rec;
};

// The runs of code points in [lo, hi) that Quote leaves as they are, as
// "first-last" in hexadecimal.
std::string Printable(std::int32_t lo, std::int32_t hi) {
  std::string out;
  std::int32_t start = -1;
  char buf[32];
  for (std::int32_t r = lo; r <= hi; ++r) {
    bool raw = false;
    if (r < hi) {
      std::string s;
      gofmt::AppendRune(s, r);
      raw = gofmt::Quote(s) == "\"" + s + "\"";
    }
    if (raw && start < 0) {
      start = r;
    } else if (!raw && start >= 0) {
      std::snprintf(buf, sizeof buf, "%x-%x ", static_cast<unsigned>(start), static_cast<unsigned>(r - 1));
      out += buf;
      start = -1;
    }
  }
  return out;
}

std::string Answer(const std::vector<std::string>& f) {
  const std::string& kind = f[0];
  if (kind == "unmarshal" || kind == "decode") return Read(f[1], kind == "decode", Unhex(f[2]));
  if (kind == "mstr") return MarshalText(Unhex(f[1]));
  if (kind == "mf64") return MarshalText(std::bit_cast<double>(Num<std::uint64_t>(f[1], 16)));
  if (kind == "mf32") return MarshalText(std::bit_cast<float>(Num<std::uint32_t>(f[1], 16)));
  if (kind == "quote") return gofmt::Quote(Unhex(f[1]));
  if (kind == "printable") return Printable(Num<std::int32_t>(f[1], 16), Num<std::int32_t>(f[2], 16));
  if (kind == "fmt") {
    std::vector<Operand> ops;
    ops.reserve(f.size());
    for (std::size_t k = 2; k < f.size(); ++k) ops.emplace_back(f[k]);
    std::vector<gofmt::Arg> args;
    for (const auto& op : ops) args.push_back(op.AsArg());
    return gofmt::Vsprintf(Unhex(f[1]), args);
  }
  if (kind == "dparse") {
    gotime::Duration d;
    if (gofmt::error err = gotime::ParseDuration(Unhex(f[1]), &d)) return err->Error();
    return std::to_string(d.Nanoseconds()) + " " + d.String();
  }
  if (kind == "dstr") return gotime::Duration(Num<std::int64_t>(f[1])).String();
  if (kind == "tfmt") {
    const gotime::Time t = gotime::Time::Unix(Num<std::int64_t>(f[1]), Num<std::int64_t>(f[2]));
    const std::string layout = Unhex(f[3]);
    return t.Format(layout) + "\t" + t.UTC().Format(layout) + "\t" + t.String();
  }
  if (kind == "tparse") {
    gotime::Time t;
    if (gofmt::error err = gotime::Parse(Unhex(f[1]), Unhex(f[2]), &t)) return err->Error();
    return t.Format(gotime::RFC3339Nano) + " " + t.ZoneName() + " " + std::to_string(t.Offset());
  }
  return "unknown case " + kind;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << Esc(Answer(Split(line, '\t'))) << '\n';
  }
  return 0;
}
