#pragma once
// Template part of gojson.h; include gojson.h, not this file.
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace gojson {
namespace detail {

// ---- non-template workers (gojson.cpp) ----

void AppendFloat(std::string& out, double v, int bits);
gofmt::error UnsupportedValue(std::string_view text);
gofmt::error MarshalerError(std::string_view type_name, const gofmt::error& cause);
gofmt::error TimeMarshalError();
gofmt::error TimeNotString();
gofmt::error Base64Error(std::size_t at);
bool Base64DecodeAt(std::string_view text, std::string* out, std::size_t* bad_at);
std::string KindOf(const Value& v);  // "string", "number", "object", ...
std::string NumberText(const Value& v);  // the number as JSON text
bool EqualFold(std::string_view a, std::string_view b);
Any ToAny(const Value& v);

using gofmt::detail::kIsOptional;
using gofmt::detail::kIsSharedPtr;

template <class T>
concept HasMarshal = requires(const T& v, std::string* s) {
  { v.MarshalJSON(s) } -> std::convertible_to<gofmt::error>;
};
template <class T>
concept HasUnmarshal = requires(T& v, const Value& j) {
  { v.UnmarshalJSON(j) } -> std::convertible_to<gofmt::error>;
};

template <class T>
concept TextType = std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
                   std::same_as<T, const char*> ||
                   (std::is_array_v<T> && std::same_as<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
concept MapType = requires {
  typename T::key_type;
  typename T::mapped_type;
} && std::convertible_to<typename T::key_type, std::string_view> && std::ranges::range<T>;

template <class T>
concept ListType = std::ranges::range<T> && !TextType<T> && !MapType<T> && !std::same_as<T, Value> &&
                   !std::same_as<T, Any>;

template <class T>
concept BytesType = std::same_as<T, std::vector<std::uint8_t>>;

template <class T>
concept Appendable = requires(T& c, typename T::value_type e) { c.push_back(std::move(e)); };
template <class T>
concept Insertable = requires(T& c, typename T::value_type e) { c.insert(std::move(e)); };

// ---- encoding ----

struct EncodeCtx {
  std::string out;
  gofmt::error err;
};

template <class T>
void Encode(EncodeCtx& c, const T& v);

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

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (TextType<T>) {
    return std::string_view(v).empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::same_as<T, gotime::Duration>) {
    return v.Nanoseconds() == 0;
  } else if constexpr (kIsOptional<T> || kIsSharedPtr<T>) {
    return !v;
  } else if constexpr (std::same_as<T, Value> || std::same_as<T, Any>) {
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
    if (c.err) return;
    if (f.flags & gofmt::JsonSkip) return;
    const auto& value = r.*(f.ptr);
    if ((f.flags & gofmt::OmitEmpty) && IsEmptyValue(value)) return;
    if (!first) c.out.push_back(',');
    first = false;
    AppendQuoted(c.out, f.key);
    c.out.push_back(':');
    Encode(c, value);
  });
  c.out.push_back('}');
}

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
    Value tree;
    if (gofmt::error pe = Parse(text, &tree)) {
      c.err = MarshalerError(gofmt::TypeName<V>(), pe);
      return;
    }
    c.out += Dump(tree);
  } else if constexpr (TextType<V>) {
    if constexpr (std::same_as<V, const char*>) {
      AppendQuoted(c.out, v ? std::string_view(v) : std::string_view());
    } else {
      AppendQuoted(c.out, std::string_view(v));
    }
  } else if constexpr (std::same_as<V, bool>) {
    c.out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<V>) {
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
    AppendFloat(c.out, static_cast<double>(v), sizeof(V) == 4 ? 32 : 64);
  } else if constexpr (std::same_as<V, gotime::Time>) {
    const int y = v.Year();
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
    if constexpr (ListType<E> && !HasMarshal<E>) {
      EncodeList(c, *v, false);
    } else {
      Encode(c, *v);
    }
  } else if constexpr (gofmt::Record<V>) {
    EncodeRecord(c, v);
  } else if constexpr (MapType<V>) {
    std::vector<const typename V::value_type*> items;
    for (const auto& kv : v) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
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
    static_assert(sizeof(V) == 0, "gojson: no JSON form for this type (declare it with GO_RECORD or give it MarshalJSON)");
  }
}

// ---- decoding ----

struct DecodeCtx {
  gofmt::error saved;         // first type error; the read goes on
  std::string record;         // innermost record being read
  std::string path;           // dotted key path
  void TypeError(const Value& v, std::string type_name) {
    if (saved) return;
    saved = std::make_shared<UnmarshalTypeError>(KindOf(v), std::move(type_name), record, path);
  }
  void Save(gofmt::error e) {
    if (!saved) saved = std::move(e);
  }
};

template <class T>
gofmt::error DecodeInto(DecodeCtx& c, const Value& v, T* out);

template <class T>
void DecodeInteger(DecodeCtx& c, const Value& v, T* out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      *out = static_cast<T>(u);
      return;
    }
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          i <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        *out = static_cast<T>(i);
        return;
      }
    } else if (i >= 0 && static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      *out = static_cast<T>(i);
      return;
    }
  }
  if (v.is_number()) {
    if (!c.saved) {
      c.saved = std::make_shared<UnmarshalTypeError>("number " + NumberText(v), gofmt::TypeName<T>(), c.record, c.path);
    }
    return;
  }
  c.TypeError(v, gofmt::TypeName<T>());
}

template <class T>
gofmt::error DecodeList(DecodeCtx& c, const Value& v, T* out) {
  using E = typename T::value_type;
  if constexpr (BytesType<T>) {
    if (v.is_string()) {
      std::string bytes;
      const auto& s = v.get_ref<const std::string&>();
      std::size_t bad_at = 0;
      if (!Base64DecodeAt(s, &bytes, &bad_at)) {
        c.Save(Base64Error(bad_at));
        return nullptr;
      }
      out->assign(bytes.begin(), bytes.end());
      return nullptr;
    }
  }
  if (!v.is_array()) {
    c.TypeError(v, gofmt::TypeName<T>());
    return nullptr;
  }
  out->clear();
  for (const auto& ev : v) {
    E e{};
    if (gofmt::error err = DecodeInto(c, ev, &e)) return err;
    if constexpr (Appendable<T>) {
      out->push_back(std::move(e));
    } else {
      out->insert(std::move(e));
    }
  }
  return nullptr;
}

template <class T>
gofmt::error DecodeRecord(DecodeCtx& c, const Value& v, T* out) {
  if (!v.is_object()) {
    c.TypeError(v, gofmt::TypeName<T>());
    return nullptr;
  }
  const std::string saved_record = c.record;
  const std::string saved_path = c.path;
  c.record = gofmt::RecordName<T>();
  gofmt::error hard;
  for (auto it = v.begin(); it != v.end() && !hard; ++it) {
    const std::string& key = it.key();
    bool exact = false;
    gofmt::ForEachField<T>([&](const auto& f) {
      if (!(f.flags & gofmt::JsonSkip) && key == f.key) exact = true;
    });
    bool done = false;
    gofmt::ForEachField<T>([&](const auto& f) {
      if (done || hard || (f.flags & gofmt::JsonSkip)) return;
      if (exact ? key != f.key : !EqualFold(key, f.key)) return;
      done = true;
      c.path = saved_path.empty() ? std::string(f.key) : saved_path + "." + f.key;
      hard = DecodeInto(c, it.value(), &(out->*(f.ptr)));
    });
  }
  c.record = saved_record;
  c.path = saved_path;
  return hard;
}

template <class T>
gofmt::error DecodeInto(DecodeCtx& c, const Value& v, T* out) {
  using V = std::remove_cv_t<T>;
  if constexpr (HasUnmarshal<V>) {
    return out->UnmarshalJSON(v);
  } else if constexpr (std::same_as<V, Value>) {
    *out = v;
    return nullptr;
  } else if constexpr (std::same_as<V, Any>) {
    *out = ToAny(v);
    return nullptr;
  } else if constexpr (kIsOptional<V>) {
    if (v.is_null()) {
      out->reset();
      return nullptr;
    }
    if (!out->has_value()) out->emplace();
    return DecodeInto(c, v, &**out);
  } else if constexpr (kIsSharedPtr<V>) {
    using E = std::remove_cv_t<typename V::element_type>;
    if (v.is_null()) {
      out->reset();
      return nullptr;
    }
    auto fresh = *out ? std::make_shared<E>(**out) : std::make_shared<E>();
    gofmt::error err = DecodeInto(c, v, fresh.get());
    *out = std::move(fresh);
    return err;
  } else {
    if (v.is_null()) {
      if constexpr (MapType<V> || ListType<V>) out->clear();
      return nullptr;
    }
    if constexpr (std::same_as<V, std::string>) {
      if (v.is_string()) {
        *out = v.get_ref<const std::string&>();
      } else {
        c.TypeError(v, "string");
      }
    } else if constexpr (std::same_as<V, bool>) {
      if (v.is_boolean()) {
        *out = v.get<bool>();
      } else {
        c.TypeError(v, "bool");
      }
    } else if constexpr (std::is_integral_v<V>) {
      DecodeInteger(c, v, out);
    } else if constexpr (std::is_enum_v<V>) {
      std::underlying_type_t<V> u{};
      DecodeInteger(c, v, &u);
      if (v.is_number_integer()) *out = static_cast<V>(u);
    } else if constexpr (std::is_floating_point_v<V>) {
      if (v.is_number()) {
        const double d = v.get<double>();
        if constexpr (sizeof(V) == 4) {
          if (std::fabs(d) > std::numeric_limits<float>::max()) {
            c.Save(std::make_shared<UnmarshalTypeError>("number " + NumberText(v), "float32", c.record, c.path));
            return nullptr;
          }
        }
        *out = static_cast<V>(d);
      } else {
        c.TypeError(v, gofmt::TypeName<V>());
      }
    } else if constexpr (std::same_as<V, gotime::Time>) {
      if (!v.is_string()) return TimeNotString();
      return gotime::ParseRFC3339(v.get_ref<const std::string&>(), out);
    } else if constexpr (std::same_as<V, gotime::Duration>) {
      std::int64_t ns = out->Nanoseconds();
      DecodeInteger(c, v, &ns);
      *out = gotime::Duration(ns);
    } else if constexpr (gofmt::Record<V>) {
      return DecodeRecord(c, v, out);
    } else if constexpr (MapType<V>) {
      if (!v.is_object()) {
        c.TypeError(v, gofmt::TypeName<V>());
        return nullptr;
      }
      for (auto it = v.begin(); it != v.end(); ++it) {
        typename V::mapped_type e{};
        if (gofmt::error err = DecodeInto(c, it.value(), &e)) return err;
        (*out)[typename V::key_type(it.key())] = std::move(e);
      }
    } else if constexpr (ListType<V>) {
      return DecodeList(c, v, out);
    } else {
      static_assert(sizeof(V) == 0, "gojson: no JSON form for this type (declare it with GO_RECORD or give it UnmarshalJSON)");
    }
    return nullptr;
  }
}

}  // namespace detail

template <class T>
MarshalResult Marshal(const T& v) {
  detail::EncodeCtx c;
  detail::Encode(c, v);
  if (c.err) return {std::string(), c.err};
  return {std::move(c.out), nullptr};
}

template <class T>
gofmt::error FromValue(const Value& v, T* out) {
  detail::DecodeCtx c;
  if (gofmt::error err = detail::DecodeInto(c, v, out)) return err;
  return c.saved;
}

template <class T>
gofmt::error Unmarshal(std::string_view data, T* v) {
  Value tree;
  if (gofmt::error err = Parse(data, &tree)) return err;
  return FromValue(tree, v);
}

template <class T>
gofmt::error Decode(std::string_view body, T* v, std::size_t* consumed) {
  Value tree;
  if (gofmt::error err = ParseFirst(body, &tree, consumed)) return err;
  return FromValue(tree, v);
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
