/*
 * Turns typed values into JSON text and back, choosing the code for each type at compile time.
 * Writing starts in Marshal: Encode calls itself for fields and elements, appending to one
 * EncodeCtx, and the first error ends the work. Reading checks the syntax first, because the
 * Reader that follows trusts its text and ignores missing punctuation; DecodeText then lets
 * DecodeInto walk the text and fill the value in place. Two kinds of error run side by side: type
 * errors are saved in DecodeCtx and the read goes on, while an error returned by a function stops
 * it.
 */
#pragma once
// Template part of gojson.h; include gojson.h, not this file.
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "platform/strings/strings.h"

namespace gojson {
namespace detail {

// ---- non-template workers (gojson.cpp) ----

void AppendFloat(std::string& out, double v, int bits);
gofmt::error UnsupportedValue(std::string_view text);
gofmt::error MarshalerError(std::string_view type_name, const gofmt::error& cause);
gofmt::error TimeMarshalError();
gofmt::error Base64Error(std::size_t at);
// When this returns false, callers hand bad_at to Base64Error and leave their target untouched.
bool Base64DecodeAt(std::string_view text, std::string* out, std::size_t* bad_at);
// The JSON kind of the value that starts with c: "string", "number", ...
std::string KindAt(char c);
// Go's ParseFloat of a JSON number; false when out of range.
bool ParseFloatText(std::string_view text, int bits, double* out);
// Time's own JSON reading, of the value's raw text.
gofmt::error DecodeTime(std::string_view raw, gotime::Time* out);

// Syntax checks: the whole text one value (Unmarshal), or the end of the
// first value (Decode).
gofmt::error CheckValid(std::string_view data);
// Decode cuts the body to end before reading, so the Reader does not meet what follows the first
// value.
gofmt::error ScanFirst(std::string_view data, std::size_t* end);

// Reads text that has passed the syntax check, token by token.
class Reader {
 public:
  // Only a view is kept, and ReadLiteral and SkipValue hand out views too, so the text must
  // outlive the reader and those results.
  explicit Reader(std::string_view s) : s_(s) {}
  // The first byte of the next token (0 at the end).
  char Peek() {
    // Skipping blanks here leaves i_ on the token itself, which is what Consume relies on.
    SkipSpace();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  // Moves one byte with no check of bounds or blanks, so a Peek that found a token must come
  // first.
  void Consume() { ++i_; }
  bool TakeIf(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  std::string ReadString();
  // A number or true/false/null, as written.
  std::string_view ReadLiteral();
  // Passes over a whole value, giving its text.
  std::string_view SkipValue();
  void ReadTree(Value* out);
  // As Go's interface{}: bad gets the text of a number out of range.
  void ReadAny(Any* out, std::string* bad);

 private:
  void SkipSpace();
  int Hex4(std::size_t at) const;
  std::string_view s_;
  std::size_t i_ = 0;
};

using gofmt::detail::kIsOptional;
using gofmt::detail::kIsSharedPtr;

// Encode tests this before the other forms, so a record or list with its own MarshalJSON is
// written by that and not field by field.
template <class T>
concept HasMarshal = requires(const T& v, std::string* s) {
  { v.MarshalJSON(s) } -> std::convertible_to<gofmt::error>;
};
template <class T>
concept HasUnmarshal = requires(T& v, const Value& j) {
  { v.UnmarshalJSON(j) } -> std::convertible_to<gofmt::error>;
};

template <class T>
concept TextType = std::same_as<T, std::string> || std::same_as<T, std::string_view> || std::same_as<T, const char*> ||
    (std::is_array_v<T>&& std::same_as<std::remove_cv_t<std::remove_extent_t<T>>, char>);

// Keys need only convert to string_view. Encode and DecodeInto test for a map before a list, and
// ListType leaves maps out, because a map is a range as well.
template <class T>
concept MapType = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::convertible_to<typename T::key_type, std::string_view>&& std::ranges::range<T>;

// Texts and the two tree types are ranges too; without these exclusions they would count as
// arrays, and OmitEmpty or an optional around them would follow the list rules.
template <class T>
concept ListType =
    std::ranges::range<T> && !TextType<T> && !MapType<T> && !std::same_as<T, Value> && !std::same_as<T, Any>;

// Only this exact type is Base64; a std::list of the same bytes is an array of numbers.
template <class T>
concept BytesType = std::same_as<T, std::vector<std::uint8_t>>;

// Tells vectors and lists, which DecodeList reads in place, from sets, which it rebuilds by
// insertion.
template <class T>
concept Appendable = requires(T& c, typename T::value_type e) {
  c.push_back(std::move(e));
};
template <class T>
concept Insertable = requires(T& c, typename T::value_type e) {
  c.insert(std::move(e));
};

// ---- encoding ----

struct EncodeCtx {
  std::string out;
  // Once this is set, out holds a broken-off text that must not be used; Marshal returns an empty
  // string instead.
  gofmt::error err;
};

template <class T>
void Encode(EncodeCtx& c, const T& v);

// A plain list passes empty_as_null as true and one inside an optional or shared_ptr passes false.
// So an empty vector gives null, but an optional holding an empty vector gives [], or "" for
// bytes.
template <class T>
void EncodeList(EncodeCtx& c, const T& list, bool empty_as_null) {
  if constexpr (BytesType<T>) {
    if (list.empty() && empty_as_null) {
      c.out += "null";
      return;
    }
    c.out.push_back('"');
    c.out += Base64Encode(std::string_view(reinterpret_cast<const char*>(list.data()), list.size()));
    c.out.push_back('"');
  } else {
    if (std::ranges::empty(list) && empty_as_null) {
      c.out += "null";
      return;
    }
    c.out.push_back('[');
    bool first = true;
    for (const auto& e : list) {
      if (!first) c.out.push_back(',');
      first = false;
      Encode(c, e);
      if (c.err) return;
    }
    c.out.push_back(']');
  }
}

// Decides what OmitEmpty leaves out. A pointer-like field counts by presence, not by content: an
// int of 0 is omitted, while an optional<int> holding 0 is written.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (TextType<T>) {
    return std::string_view(v).empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    // Negative zero equals 0 and is omitted; NaN does not, so it goes on to Encode and fails
    // there.
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::same_as<T, gotime::Duration>) {
    return v.Nanoseconds() == 0;
  } else if constexpr (kIsOptional<T>) {
    // An optional list or map is Go's slice or map: empty when absent or empty.
    if constexpr (ListType<typename T::value_type> || MapType<typename T::value_type>) {
      return !v || std::ranges::empty(*v);
    } else {
      return !v;
    }
  } else if constexpr (kIsSharedPtr<T>) {
    return !v;
  } else if constexpr (std::same_as<T, Value> || std::same_as<T, Any>) {
    // Only a null tree is empty; a tree holding {} or [] is still written.
    return v.is_null();
  } else if constexpr (MapType<T> || ListType<T>) {
    return std::ranges::empty(v);
  } else {
    return false;  // records and times are never empty
  }
}

template <class T>
void EncodeRecord(EncodeCtx& c, const T& r) {
  c.out.push_back('{');
  bool first = true;
  gofmt::ForEachField<T>([&](const auto& f) {
    // A return leaves only this lambda and ForEachField goes on to the next field, so the error
    // has to be tested again for each one.
    if (c.err) return;
    if (f.flags & gofmt::JsonSkip) return;
    const auto& value = r.*(f.ptr);
    if ((f.flags & gofmt::OmitEmpty) && IsEmptyValue(value)) return;
    // The comma depends on fields written, not fields visited: with a omitted and b and c present
    // the text is {"b":1,"c":2}, with no stray comma.
    if (!first) c.out.push_back(',');
    first = false;
    AppendQuoted(c.out, f.key);
    c.out.push_back(':');
    Encode(c, value);
  });
  c.out.push_back('}');
}

// The order of the branches matters. The type's own MarshalJSON comes first, and bool comes before
// the integers because it is an integral type in C++ and would not compile with to_chars.
template <class T>
void Encode(EncodeCtx& c, const T& v) {
  using V = std::remove_cv_t<T>;
  if constexpr (HasMarshal<V>) {
    std::string text;
    gofmt::error e = v.MarshalJSON(&text);
    if (e) {
      c.err = MarshalerError(gofmt::TypeName<V>(), e);
      return;
    }
    // The type's text goes through a tree, which checks it, drops its blanks and applies the usual
    // escaping. Nothing is appended to out until that has worked.
    Value tree;
    if (gofmt::error pe = Parse(text, &tree)) {
      c.err = MarshalerError(gofmt::TypeName<V>(), pe);
      return;
    }
    c.out += Dump(tree);
  } else if constexpr (TextType<V>) {
    if constexpr (std::same_as<V, const char*>) {
      // A null pointer is written as an empty string, since building a string_view from null is
      // undefined.
      AppendQuoted(c.out, v ? std::string_view(v) : std::string_view());
    } else {
      AppendQuoted(c.out, std::string_view(v));
    }
  } else if constexpr (std::same_as<V, bool>) {
    c.out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<V>) {
    // A 64-bit integer takes at most 20 characters with its sign, so the buffer is large enough
    // and the error code need not be looked at.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    c.out.append(buf, r.ptr);
  } else if constexpr (std::is_enum_v<V>) {
    Encode(c, static_cast<std::underlying_type_t<V>>(v));
  } else if constexpr (std::is_floating_point_v<V>) {
    if (std::isnan(v) || std::isinf(v)) {
      c.err = UnsupportedValue(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
      return;
    }
    // The value is widened to double here, so the bit count has to tell which precision it had:
    // 0.1f widened is 0.10000000149011612.
    AppendFloat(c.out, static_cast<double>(v), sizeof(V) == 4 ? 32 : 64);
  } else if constexpr (std::same_as<V, gotime::Time>) {
    const int y = v.Year();
    // RFC 3339 has room for exactly four digits of year.
    if (y < 0 || y > 9999) {
      c.err = TimeMarshalError();
      return;
    }
    c.out.push_back('"');
    c.out += v.FormatRFC3339Nano();
    c.out.push_back('"');
  } else if constexpr (std::same_as<V, gotime::Duration>) {
    Encode(c, v.Nanoseconds());
  } else if constexpr (std::same_as<V, Value> || std::same_as<V, Any>) {
    c.out += Dump(v);
  } else if constexpr (kIsOptional<V> || kIsSharedPtr<V>) {
    if (!v) {
      c.out += "null";
      return;
    }
    using E = std::remove_cv_t<std::remove_reference_t<decltype(*v)>>;
    // Encode would write an empty list as null, losing the difference between absent and empty, so
    // lists are sent straight to EncodeList. A list with its own MarshalJSON still goes through
    // Encode.
    if constexpr (ListType<E> && !HasMarshal<E>) {
      EncodeList(c, *v, false);
    } else {
      Encode(c, *v);
    }
  } else if constexpr (gofmt::Record<V>) {
    EncodeRecord(c, v);
  } else if constexpr (MapType<V>) {
    // Sorting pointers avoids copying the entries and gives a fixed order even for a map that has
    // none. Keys compare by byte, so "B" comes before "a".
    std::vector<const typename V::value_type*> items;
    for (const auto& kv : v) items.push_back(&kv);
    std::sort(items.begin(), items.end(),
              [](auto* a, auto* b) { return std::string_view(a->first) < std::string_view(b->first); });
    c.out.push_back('{');
    bool first = true;
    for (const auto* kv : items) {
      if (!first) c.out.push_back(',');
      first = false;
      AppendQuoted(c.out, std::string_view(kv->first));
      c.out.push_back(':');
      Encode(c, kv->second);
      if (c.err) return;
    }
    c.out.push_back('}');
  } else if constexpr (ListType<V>) {
    EncodeList(c, v, true);
  } else {
    // The condition depends on V, so it fails only when this branch is really chosen for some
    // type.
    static_assert(sizeof(V) == 0,
                  "gojson: no JSON form for this type (declare it with GO_RECORD or give it MarshalJSON)");
  }
}

// ---- decoding ----

// Decoding reads the checked text straight into the typed value, as Go does:
// a key given twice is read twice into the same field.
struct DecodeCtx {
  // Starts at the first byte of text, which must have passed the syntax check and must stay alive
  // for the whole read.
  explicit DecodeCtx(std::string_view text) : r(text) {}
  Reader r;
  gofmt::error saved;  // first type error; the read goes on
  std::string record;  // the record whose field is being read
  std::string path;    // dotted key path of that field
  // Keeps the first error and drops later ones, so the caller learns of the earliest misfit in the
  // text.
  void Save(gofmt::error e) {
    if (!saved) saved = std::move(e);
  }
  void TypeError(std::string what, std::string type_name) {
    Save(std::make_shared<UnmarshalTypeError>(std::move(what), std::move(type_name), record, path));
  }
  // A value of the wrong kind: noted, then passed over.
  void Mismatch(std::string type_name) {
    // The kind is read from the value's first byte, so this must come before SkipValue moves past
    // it.
    TypeError(KindAt(r.Peek()), std::move(type_name));
    r.SkipValue();
  }

  // The elements a list had past the length it was last read to, by the
  // list's address. Go reads a key given again into the slice already there,
  // whose backing array still holds them, so that a longer list read later
  // takes them up again. Kept only for lists whose place stays put for the
  // whole read (reached through records and optionals, not through the
  // elements of lists or maps, which move).
  struct TailBase {
    virtual ~TailBase() = default;
  };
  template <class E>
  struct Tail : TailBase {
    std::vector<E> elems;
  };
  // The element type differs from list to list, so the tails are held through a common base. Each
  // one sits behind its own pointer and does not move when others are added.
  std::map<const void*, std::unique_ptr<TailBase>> tails;
  bool stable = true;  // whether the value being read stays where it is

  // Gives null when the list may move, or when the entry at this address holds elements of another
  // type; DecodeList then works without a tail.
  template <class E>
  std::vector<E>* TailOf(const void* list) {
    if (!stable) return nullptr;
    auto& slot = tails[list];
    if (!slot) slot = std::make_unique<Tail<E>>();
    auto* t = dynamic_cast<Tail<E>*>(slot.get());
    return t ? &t->elems : nullptr;
  }
  // A list given a fresh array (null, [], Base64 text) has nothing past it.
  void DropTail(const void* list) { tails.erase(list); }
  // Runs f for a value that may move before the read ends.
  template <class F>
  auto Moving(F&& f) {
    // Restoring the earlier value, and not plain true, keeps the flag false while an outer Moving
    // is still running.
    const bool was = stable;
    stable = false;
    auto r = f();
    stable = was;
    return r;
  }
};

template <class T>
gofmt::error DecodeInto(DecodeCtx& c, T* out);

// Calls f(key) with the reader at each member's value.
template <class F>
gofmt::error ForEachMember(Reader& r, F&& f) {
  // The caller has already peeked at the brace. f must read exactly one value, since the loop then
  // expects a comma or the closing brace.
  r.Consume();  // {
  if (r.TakeIf('}')) return nullptr;
  do {
    const std::string key = r.ReadString();
    // The result is ignored here and at the closing brace because the syntax check has already
    // proved that both are there.
    r.TakeIf(':');
    if (gofmt::error err = f(key)) return err;
  } while (r.TakeIf(','));
  r.TakeIf('}');
  return nullptr;
}

template <class F>
gofmt::error ForEachElement(Reader& r, F&& f) {
  // Works as ForEachMember does, with the element's index in place of a key.
  r.Consume();  // [
  if (r.TakeIf(']')) return nullptr;
  std::size_t i = 0;
  do {
    if (gofmt::error err = f(i++)) return err;
  } while (r.TakeIf(','));
  r.TakeIf(']');
  return nullptr;
}

inline bool StartsNumber(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// Writes out only on success. Parsing must use up the whole literal: "1.0" stops at the point and
// is refused, as is "1e3". 300 for an 8-bit unsigned type parses but exceeds 255, giving the error
// text "number 300". type_name is passed in so that enums and durations report their own name.
template <class T>
void DecodeInteger(DecodeCtx& c, T* out, const std::string& type_name) {
  if (!StartsNumber(c.r.Peek())) {
    c.Mismatch(type_name);
    return;
  }
  const std::string_view text = c.r.ReadLiteral();
  const char* end = text.data() + text.size();
  if constexpr (std::is_signed_v<T>) {
    std::int64_t v = 0;
    auto r = std::from_chars(text.data(), end, v);
    if (r.ec == std::errc() && r.ptr == end && v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        v <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      *out = static_cast<T>(v);
      return;
    }
  } else {
    std::uint64_t v = 0;
    // An unsigned parse does not accept a minus sign, so "-1" fails here and does not wrap round.
    auto r = std::from_chars(text.data(), end, v);
    if (r.ec == std::errc() && r.ptr == end && v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      *out = static_cast<T>(v);
      return;
    }
  }
  c.TypeError("number " + std::string(text), type_name);
}

// Null has been dealt with by DecodeInto before this is reached. For growable lists, say [a,b,c]
// is followed by [x] for the same key: b and c go to the tail. A third list [y,z] reads y into x's
// element, takes b back and reads z into it, and leaves c in the tail.
template <class T>
gofmt::error DecodeList(DecodeCtx& c, T* out) {
  using E = typename T::value_type;
  const char k = c.r.Peek();
  if constexpr (BytesType<T>) {
    if (k == '"') {
      const std::string s = c.r.ReadString();
      std::string bytes;
      std::size_t bad_at = 0;
      if (!Base64DecodeAt(s, &bytes, &bad_at)) {
        c.Save(Base64Error(bad_at));
        // Bad Base64 is a saved error, so the old bytes stay and the fields after this one are
        // still read.
        return nullptr;
      }
      out->assign(bytes.begin(), bytes.end());
      c.DropTail(out);
      return nullptr;
    }
  }
  if (k != '[') {
    c.Mismatch(gofmt::TypeName<T>());
    return nullptr;
  }
  if constexpr (Appendable<T>) {
    // Elements already there are read into, as Go reuses a slice's elements,
    // and so are those it had past its length.
    const std::size_t had = std::ranges::size(*out);
    // This must be fetched before Moving starts, because inside it the list counts as unstable and
    // TailOf gives null.
    std::vector<E>* tail = c.TailOf<E>(out);
    std::size_t n = 0;
    gofmt::error err = c.Moving([&] {
      return ForEachElement(c.r, [&](std::size_t i) -> gofmt::error {
        // Counted before the element is read, so an element whose read stops with an error still
        // stays in the list.
        n = i + 1;
        if (i < had) {
          auto it = std::next(std::ranges::begin(*out), static_cast<std::ptrdiff_t>(i));
          return DecodeInto(c, &*it);
        }
        if (tail && i - had < tail->size()) {
          // The moved-out element stays in the tail as a husk until the erase after the loop, so
          // the index i - had stays right throughout.
          out->push_back(std::move((*tail)[i - had]));
        } else {
          out->push_back(E{});
        }
        return DecodeInto(c, &out->back());
      });
    });
    if (n == 0) {
      out->clear();  // Go gives [] a fresh array
      // This frees what tail points to, so the pointer must not be used after it; the branches
      // below are skipped in this case.
      c.DropTail(out);
    } else if (tail && n > had) {
      // The list may have grown past its tail: with had 1, n 5 and two elements in the tail, only
      // those two can be erased.
      tail->erase(tail->begin(), tail->begin() + static_cast<std::ptrdiff_t>(std::min(n - had, tail->size())));
    } else if (tail && n < had) {
      std::vector<E> cut;
      for (auto it = std::next(std::ranges::begin(*out), static_cast<std::ptrdiff_t>(n)); it != std::ranges::end(*out);
           ++it) {
        cut.push_back(std::move(*it));
      }
      // The cut elements stood at n to had - 1 and the tail begins at had, so they go in front to
      // keep positions in order.
      tail->insert(tail->begin(), std::make_move_iterator(cut.begin()), std::make_move_iterator(cut.end()));
    }
    while (std::ranges::size(*out) > n) out->pop_back();
    return err;
  } else {
    // A set's elements cannot be changed in place, so it is emptied and refilled; repeated
    // elements fall together.
    out->clear();
    return ForEachElement(c.r, [&](std::size_t) -> gofmt::error {
      E e{};
      gofmt::error err = DecodeInto(c, &e);
      out->insert(std::move(e));
      return err;
    });
  }
}

template <class T>
gofmt::error DecodeRecord(DecodeCtx& c, T* out) {
  if (c.r.Peek() != '{') {
    c.Mismatch(gofmt::TypeName<T>());
    return nullptr;
  }
  // Copies are needed because records read inside this one overwrite both, and each field must
  // start again from the outer path.
  const std::string outer_record = c.record;
  const std::string outer_path = c.path;
  gofmt::error hard = ForEachMember(c.r, [&](const std::string& key) -> gofmt::error {
    // A first pass looks for an exact match so that it wins whatever the field order: with fields
    // "ID" and "id", the key "id" goes to the second.
    bool exact = false;
    gofmt::ForEachField<T>([&](const auto& f) {
      if (!(f.flags & gofmt::JsonSkip) && key == f.key) exact = true;
    });
    bool found = false;
    gofmt::error err;
    gofmt::ForEachField<T>([&](const auto& f) {
      // The walk over the fields cannot be broken off, so found makes the first match the only
      // one.
      if (found || (f.flags & gofmt::JsonSkip)) return;
      if (exact ? key != f.key : !strings::EqualFoldKey(f.key, key)) return;
      found = true;
      c.record = gofmt::RecordName<T>();
      // Under an outer path "a", field "b" gives "a.b", while record names the innermost record.
      c.path = outer_path.empty() ? std::string(f.key) : outer_path + "." + f.key;
      err = DecodeInto(c, &(out->*(f.ptr)));
      c.record = outer_record;
      c.path = outer_path;
    });
    // An unknown key's value must still be passed over, or the reader would not stand at the comma
    // or brace that follows.
    if (!found) c.r.SkipValue();
    return err;
  });
  return hard;
}

// Entries already in the map stay unless their key occurs in the text. Each value starts out
// fresh, so a repeated key replaces the earlier value and does not merge with it. A value of the
// wrong kind still leaves a default entry under its key.
template <class T>
gofmt::error DecodeMap(DecodeCtx& c, T* out) {
  if (c.r.Peek() != '{') {
    c.Mismatch(gofmt::TypeName<T>());
    return nullptr;
  }
  return ForEachMember(c.r, [&](const std::string& key) -> gofmt::error {
    typename T::mapped_type e{};
    gofmt::error err = c.Moving([&] { return DecodeInto(c, &e); });
    (*out)[typename T::key_type(key)] = std::move(e);
    return err;
  });
}

// The early branches each treat null in their own way; the last one handles it for the remaining
// types. Testing for 'n' is enough, because in checked text only null starts with it.
template <class T>
gofmt::error DecodeInto(DecodeCtx& c, T* out) {
  using V = std::remove_cv_t<T>;
  const char k = c.r.Peek();
  if constexpr (HasUnmarshal<V>) {
    Value tree;
    // The main reader passes the value first and a second reader builds the tree, so the read goes
    // on correctly whatever UnmarshalJSON does with it.
    Reader sub(c.r.SkipValue());
    sub.ReadTree(&tree);
    return out->UnmarshalJSON(tree);
  } else if constexpr (std::same_as<V, Value>) {
    c.r.ReadTree(out);
    return nullptr;
  } else if constexpr (std::same_as<V, Any>) {
    std::string bad;
    c.r.ReadAny(out, &bad);
    if (!bad.empty()) c.TypeError("number " + bad, "float64");
    return nullptr;
  } else if constexpr (std::same_as<V, gotime::Time>) {
    // An error from a time is returned, not saved, so it ends the whole read.
    return DecodeTime(c.r.SkipValue(), out);
  } else if constexpr (kIsOptional<V>) {
    if (k == 'n') {
      c.r.ReadLiteral();
      // The tail is keyed by the address of the held value, which can no longer be asked for after
      // reset.
      if (out->has_value()) c.DropTail(&**out);
      out->reset();
      return nullptr;
    }
    using E = typename V::value_type;
    if constexpr (MapType<E> || ListType<E>) {
      // An absent list or map stays absent unless a list or map is read
      // into it, as Go's nil slices and maps do.
      const bool fits = MapType<E> ? k == '{' : (k == '[' || (BytesType<E> && k == '"'));
      if (!fits) {
        c.Mismatch(gofmt::TypeName<E>());
        return nullptr;
      }
      if constexpr (BytesType<E>) {
        if (k == '"') {
          const std::string text = c.r.ReadString();
          std::string bytes;
          std::size_t bad_at = 0;
          if (!Base64DecodeAt(text, &bytes, &bad_at)) {
            // Decoding before any assignment leaves an absent byte list absent when its text is
            // bad.
            c.Save(Base64Error(bad_at));
          } else {
            *out = E(bytes.begin(), bytes.end());
            c.DropTail(&**out);
          }
          return nullptr;
        }
      }
    }
    // A value already present is kept, so records merge. For other types the value is created
    // before its kind is known: a string read into an absent optional<int> leaves it holding 0,
    // with a type error saved.
    if (!out->has_value()) out->emplace();
    return DecodeInto(c, &**out);
  } else if constexpr (kIsSharedPtr<V>) {
    using E = std::remove_cv_t<typename V::element_type>;
    if (k == 'n') {
      c.r.ReadLiteral();
      out->reset();
      return nullptr;
    }
    // Reading goes into a copy, so other holders of the old pointer see no change while the old
    // contents still merge. Each read makes a new object, so addresses inside it cannot serve as
    // keys for tails.
    auto fresh = *out ? std::make_shared<E>(**out) : std::make_shared<E>();
    gofmt::error err = c.Moving([&] { return DecodeInto(c, fresh.get()); });
    *out = std::move(fresh);
    return err;
  } else {
    if (k == 'n') {
      c.r.ReadLiteral();
      // Scalars and records keep their value on null, while lists and maps are emptied.
      if constexpr (MapType<V> || ListType<V>) {
        out->clear();
        c.DropTail(out);
      }
      return nullptr;
    }
    if constexpr (std::same_as<V, std::string>) {
      if (k == '"') {
        *out = c.r.ReadString();
      } else {
        c.Mismatch("string");
      }
    } else if constexpr (std::same_as<V, bool>) {
      if (k == 't' || k == 'f') {
        *out = c.r.ReadLiteral() == "true";
      } else {
        c.Mismatch("bool");
      }
    } else if constexpr (std::is_integral_v<V>) {
      DecodeInteger(c, out, gofmt::TypeName<V>());
    } else if constexpr (std::is_enum_v<V>) {
      // Starting from the present value means that a failed read writes the same value back.
      auto u = static_cast<std::underlying_type_t<V>>(*out);
      DecodeInteger(c, &u, gofmt::TypeName<V>());
      *out = static_cast<V>(u);
    } else if constexpr (std::is_floating_point_v<V>) {
      if (!StartsNumber(k)) {
        c.Mismatch(gofmt::TypeName<V>());
        return nullptr;
      }
      const std::string_view text = c.r.ReadLiteral();
      double d = 0;
      // A number too large for the type, such as 1e400 for a double, leaves the field as it was
      // and saves a type error.
      if (ParseFloatText(text, sizeof(V) == 4 ? 32 : 64, &d)) {
        *out = static_cast<V>(d);
      } else {
        c.TypeError("number " + std::string(text), gofmt::TypeName<V>());
      }
    } else if constexpr (std::same_as<V, gotime::Duration>) {
      // As with enums, the old duration survives a number that does not fit.
      std::int64_t ns = out->Nanoseconds();
      DecodeInteger(c, &ns, gofmt::TypeName<V>());
      *out = gotime::Duration(ns);
    } else if constexpr (gofmt::Record<V>) {
      return DecodeRecord(c, out);
    } else if constexpr (MapType<V>) {
      return DecodeMap(c, out);
    } else if constexpr (ListType<V>) {
      return DecodeList(c, out);
    } else {
      static_assert(sizeof(V) == 0,
                    "gojson: no JSON form for this type (declare it with GO_RECORD or give it UnmarshalJSON)");
    }
    return nullptr;
  }
}

// Reads checked text into out.
template <class T>
gofmt::error DecodeText(std::string_view text, T* out) {
  // An error that stopped the read is returned ahead of a type error saved earlier, even if that
  // one came first in the text.
  DecodeCtx c(text);
  if (gofmt::error err = DecodeInto(c, out)) return err;
  return c.saved;
}

}  // namespace detail

template <class T>
gofmt::Result<std::string> Marshal(const T& v) {
  detail::EncodeCtx c;
  detail::Encode(c, v);
  if (c.err) return {std::string(), c.err};
  return {std::move(c.out), nullptr};
}

// Goes through text so that a tree follows the same rules as a body, case folding and merging
// included. The text comes from Dump, so no syntax check is run.
template <class T>
gofmt::error FromValue(const Value& v, T* out) {
  return detail::DecodeText(Dump(v), out);
}

template <class T>
gofmt::error Unmarshal(std::string_view data, T* v) {
  // Nothing is written to v unless the whole text is well formed.
  if (gofmt::error err = detail::CheckValid(data)) return err;
  return detail::DecodeText(data, v);
}

template <class T>
gofmt::error Decode(std::string_view body, T* v, std::size_t* consumed) {
  std::size_t end = 0;
  if (gofmt::error err = detail::ScanFirst(body, &end)) return err;
  // Set as soon as the scan succeeds, even if the typed read then fails, so a caller can skip a
  // value that did not fit. For "{} []" it is 2. After a syntax error it is left as it was.
  if (consumed) *consumed = end;
  return detail::DecodeText(body.substr(0, end), v);
}

template <class T>
gofmt::error Decode(std::string_view body, T* v) {
  return Decode(body, v, nullptr);
}

}  // namespace gojson

// %v of a JSON tree prints as Go prints the decoded interface{} values:
// map[k:v ...], [a b], texts bare, numbers, true/false, <nil>.
namespace gofmt {
namespace detail {
void FormatJsonTree(State& st, const gojson::Value& v);
void FormatJsonTree(State& st, const gojson::Any& v);
}  // namespace detail
// The language wants these specializations declared before the first use that would instantiate
// the general template for a tree type, so code that prints trees needs this header.
template <>
struct Formatter<gojson::Value> {
  static void Format(State& st, const gojson::Value& v) { detail::FormatJsonTree(st, v); }
  static const char* TypeName() { return "interface {}"; }
};
template <>
struct Formatter<gojson::Any> {
  static void Format(State& st, const gojson::Any& v) { detail::FormatJsonTree(st, v); }
  static const char* TypeName() { return "interface {}"; }
};
}  // namespace gofmt
