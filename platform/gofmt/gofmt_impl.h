/*
 * Turns typed operands into text by choices made at compile time. The variadic functions pack
 * references to their arguments into an array of Arg, and each Arg comes back into FormatValue
 * with the type it was built from. FormatValue takes one branch per type, and lists, maps and
 * records call it again for their elements on the same State, so verb, flags and width reach each
 * leaf. TypeName runs a similar chain for %T and for bad-verb marks. In both chains the first
 * matching branch wins, so their order is part of the behaviour.
 */
#pragma once
// Template part of gofmt.h; include gofmt.h, not this file.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace gofmt {

// Go's strconv.FormatFloat: fmt 'e', 'E', 'f', 'g' or 'G'; prec -1 gives the
// shortest text that reads back as the same value; bits 32 or 64.
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);

// Left empty so that HasFormatter is false for a type without a specialisation and FormatValue
// goes on to the built-in kinds. A specialisation has to be declared before the first use with its
// type.
template <class T>
struct Formatter {};

namespace detail {

// Non-template workers (gofmt.cpp).
void FormatInteger(State& st, std::uint64_t magnitude, bool negative, std::string_view type_name);
void FormatBool(State& st, bool v);
// bits tells which type the value had before it was widened to double. The shortest text depends
// on it: 0.1f is 0.1 among floats but 0.10000000149011612 as a double.
void FormatFloatValue(State& st, double v, int bits);
void FormatPointer(State& st, const void* p, std::string_view type_name);
void FormatBytes(State& st, std::string_view bytes, std::string_view type_name);
void FormatError(State& st, const ErrorIface& e);
// %p of a null pointer: 0 in hexadecimal, as %#x with this conversion's flags.
void FormatNullAddress(State& st);

// These traits match unqualified types only, so callers strip const first, as FormatValue and
// TypeName do.
template <class T>
inline constexpr bool kIsSharedPtr = false;
template <class T>
inline constexpr bool kIsSharedPtr<std::shared_ptr<T>> = true;
template <class T>
inline constexpr bool kIsUniquePtr = false;
template <class T, class D>
inline constexpr bool kIsUniquePtr<std::unique_ptr<T, D>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// FormatValue asks this before anything else, so a specialisation also overrides the handling of a
// built-in kind.
template <class T>
concept HasFormatter = requires(State& st, const T& v) {
  Formatter<T>::Format(st, v);
};

template <class T>
concept ErrorType = std::derived_from<T, ErrorIface>;

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// What Go's fmt prints through a String or Error method.
template <class T>
concept GoStringer = Stringer<T> || ErrorType<T> || requires {
  requires Formatter<T>::kStringer;
};

template <class T>
concept CharArray = std::is_array_v<T> && std::same_as < std::remove_cv_t<std::remove_extent_t<T>>,
char > ;

// Text literals arrive as char arrays, not pointers, because the formatting functions take their
// arguments by reference.
template <class T>
concept StringLike = std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
    std::same_as<T, const char*> || std::same_as<T, char*> || CharArray<T>;

// A std::set has a key_type but no mapped_type, so it counts as a list.
template <class T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::ranges::range<T>;

// Texts and maps are ranges too; without the exclusions a string would also match as a list of
// characters.
template <class T>
concept ListLike = std::ranges::range<T> && !StringLike<T> && !MapLike<T>;

// Contiguous storage is required because FormatValue passes the bytes on as one view from data()
// and size(). A std::set of uint8_t therefore stays an ordinary list.
template <class T>
concept ByteList = ListLike<T> && std::same_as<std::remove_cv_t<std::ranges::range_value_t<T>>, std::uint8_t> &&
    std::ranges::contiguous_range<T>;

template <class T>
constexpr std::string_view IntName() {
  // Int and Uint are compared by type first, since by size alone they could not be told from the
  // 64-bit sized types.
  if constexpr (std::same_as<T, Int>) {
    return "int";
  } else if constexpr (std::same_as<T, Uint>) {
    return "uint";
  } else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "int8";
    else if constexpr (sizeof(T) == 2)
      return "int16";
    else if constexpr (sizeof(T) == 4)
      return "int32";
    else
      return "int64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "uint8";
    else if constexpr (sizeof(T) == 2)
      return "uint16";
    else if constexpr (sizeof(T) == 4)
      return "uint32";
    else
      return "uint64";
  }
}

// The text ends at the first zero byte, or fills the array when there is none. The literal "ab" is
// a char[3] and gives 2 characters; a char[2] holding 'a' and 'b' also gives 2.
inline std::string_view CharArrayView(const char* p, std::size_t n) {
  const void* z = std::memchr(p, 0, n);
  return std::string_view(p, z ? static_cast<std::size_t>(static_cast<const char*>(z) - p) : n);
}

// The view refers to the storage of v, so v has to outlive it.
template <class T>
std::string_view AsStringView(const T& v) {
  if constexpr (CharArray<T>) {
    return CharArrayView(v, std::extent_v<T>);
  } else if constexpr (std::same_as<T, const char*> || std::same_as<T, char*>) {
    // A null pointer gives an empty text, because building a string_view from null would read
    // through it.
    return v ? std::string_view(v) : std::string_view();
  } else {
    return std::string_view(v);
  }
}

// The brackets are written directly, so a width pads each element and not the list as a whole.
// Nested raises the depth, which makes pointers to records among the elements print as addresses.
template <class T>
void FormatList(State& st, const T& list) {
  st.Write('[');
  bool first = true;
  st.Nested([&] {
    for (const auto& e : list) {
      if (!first) st.Write(' ');
      first = false;
      FormatValue(st, e);
    }
  });
  st.Write(']');
}

template <class T>
void FormatMap(State& st, const T& m) {
  using K = typename T::key_type;
  // Sorts pointers to the entries, so neither keys nor values are copied. Iteration has to yield
  // references to stored entries for these pointers to stay valid.
  std::vector<const typename T::value_type*> items;
  for (const auto& kv : m) items.push_back(&kv);
  // Keys without operator< keep the container's own order. Entries with equal keys, as in a
  // multimap, may come out in any order among themselves.
  if constexpr (requires(const K& a, const K& b) { a < b; }) {
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  }
  st.Write("map[");
  bool first = true;
  st.Nested([&] {
    for (const auto* kv : items) {
      if (!first) st.Write(' ');
      first = false;
      FormatValue(st, kv->first);
      st.Write(':');
      FormatValue(st, kv->second);
    }
  });
  st.Write(']');
}

// Fields come out in the order ForEachField visits them, each read through its member pointer. The
// verb applies to each field separately, so %d on a record of texts gives one bad-verb mark per
// field.
template <class T>
void FormatRecord(State& st, const T& r) {
  st.Write('{');
  bool first = true;
  st.Nested([&] {
    ForEachField<T>([&](const auto& f) {
      if (!first) st.Write(' ');
      first = false;
      if (st.plus()) {
        st.Write(f.name);
        st.Write(':');
      }
      FormatValue(st, r.*(f.ptr));
    });
  });
  st.Write('}');
}

// A pointer's target: at the top level a record, list or map prints as
// "&" and its value, anything else as its address.
template <class U>
void FormatPointee(State& st, const U* p) {
  using V = std::remove_cv_t<U>;
  // A null pointer has no target to print, so the verb decides: %p and the integer verbs treat it
  // as address 0, %v writes <nil>, and the rest give a mark such as "%!s(*int32=<nil>)".
  if (p == nullptr) {
    switch (st.verb()) {
      case 'p':
        FormatNullAddress(st);
        break;
      case 'v':
        st.Pad("<nil>");
        break;
      case 'b':
      case 'o':
      case 'd':
      case 'x':
      case 'X':
        FormatInteger(st, 0, false, "uintptr");
        break;
      default:
        st.BadVerbWith(TypeName<V*>(), [](State& v) { v.Pad("<nil>"); });
    }
    return;
  }
  if constexpr (Record<V> || ListLike<V> || MapLike<V>) {
    // Following pointers only at depth 0 keeps a record that points back to itself from recursing
    // without end. The target is formatted at depth 0 as well; its own elements are one deeper.
    if (st.depth() == 0 && st.verb() != 'p') {
      st.Write('&');
      FormatValue(st, *p);
      return;
    }
  }
  FormatPointer(st, static_cast<const void*>(p), TypeName<V*>());
}

// An empty optional as Go prints what it stands for: an optional list or map
// is a nil slice or map, which prints as an empty one; anything else is a nil
// pointer.
template <class E>
void FormatAbsent(State& st) {
  if constexpr (ListLike<E> || MapLike<E>) {
    if (st.verb() == 'p') {
      FormatNullAddress(st);
    } else {
      // Runs the usual path on a default-constructed E, which yields "[]" or "map[]" under %v. E
      // must be default-constructible for this.
      FormatValue(st, E{});
    }
  } else {
    if constexpr (GoStringer<E>) {
      // Go calls the method on the nil pointer and writes the failure it
      // catches as a bare <nil>, with no width or precision.
      const char c = st.verb();
      if (c == 'v' || c == 's' || c == 'x' || c == 'X' || c == 'q') {
        st.Write("<nil>");
        return;
      }
    }
    // The cast carries only the type: an empty optional string under %s becomes
    // "%!s(*string=<nil>)".
    FormatPointee(st, static_cast<const E*>(nullptr));
  }
}

}  // namespace detail

template <class T>
std::string TypeName() {
  using V = std::remove_cvref_t<T>;
  // A Formatter may supply its own TypeName; without one the name comes from the cases below.
  if constexpr (requires { Formatter<V>::TypeName(); }) {
    return std::string(Formatter<V>::TypeName());
  } else if constexpr (std::same_as<V, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::same_as<V, error> || detail::ErrorType<V>) {
    return "error";
  } else if constexpr (std::same_as<V, bool>) {
    return "bool";
  } else if constexpr (std::same_as<V, char> || detail::StringLike<V>) {
    return "string";
  } else if constexpr (std::is_integral_v<V>) {
    return std::string(detail::IntName<V>());
  } else if constexpr (std::is_enum_v<V>) {
    return std::string(detail::IntName<std::underlying_type_t<V>>());
  } else if constexpr (std::same_as<V, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<V>) {
    return "float64";
  } else if constexpr (Record<V>) {
    return QualifiedRecordName<V>();
  } else if constexpr (detail::kIsOptional<V>) {
    using E = typename V::value_type;
    if constexpr (detail::ListLike<E> || detail::MapLike<E>) {
      return TypeName<E>();  // Go's slice or map, nil or not
    } else {
      return "*" + TypeName<E>();
    }
  } else if constexpr (detail::kIsSharedPtr<V> || detail::kIsUniquePtr<V>) {
    return "*" + TypeName<typename V::element_type>();
  } else if constexpr (std::is_pointer_v<V>) {
    return "*" + TypeName<std::remove_pointer_t<V>>();
  } else if constexpr (detail::MapLike<V>) {
    return "map[" + TypeName<typename V::key_type>() + "]" + TypeName<typename V::mapped_type>();
  } else if constexpr (detail::ListLike<V>) {
    return "[]" + TypeName<std::ranges::range_value_t<V>>();
  } else {
    // Reached, for example, by a class that has only String(). Such a type can still be formatted,
    // so this is not a compile-time error.
    return "?";
  }
}

template <class T>
void FormatValue(State& st, const T& v) {
  using V = std::remove_cv_t<T>;
  // Answered before any branch, so %T on a list or record names the whole type and never goes down
  // into the elements.
  if (st.verb() == 'T') {
    st.TypeText(TypeName<V>());
    return;
  }
  if constexpr (detail::HasFormatter<V>) {
    Formatter<V>::Format(st, v);
  } else if constexpr (detail::ErrorType<V>) {
    detail::FormatError(st, v);
  } else if constexpr (detail::kIsSharedPtr<V> || detail::kIsUniquePtr<V>) {
    using E = typename V::element_type;
    // A pointer to an error prints the error's text at any depth, where other pointers may print
    // an address. A null one goes to Nil, which takes the depth into account.
    if constexpr (detail::ErrorType<std::remove_cv_t<E>>) {
      if (!v) {
        st.Nil();
      } else {
        detail::FormatError(st, *v);
      }
    } else {
      detail::FormatPointee(st, v.get());
    }
  } else if constexpr (std::same_as<V, std::nullptr_t>) {
    st.Nil();
  } else if constexpr (detail::StringLike<V>) {
    // Only char pointers have an address to show for %p; char arrays go on to Text with it.
    if constexpr (std::same_as<V, const char*> || std::same_as<V, char*>) {
      if (v == nullptr && st.verb() == 'p') {
        st.Pad("0x0");
        return;
      }
      if (st.verb() == 'p') {
        detail::FormatPointer(st, v, "*uint8");
        return;
      }
    }
    st.Text(detail::AsStringView(v));
  } else if constexpr (std::same_as<V, bool>) {
    detail::FormatBool(st, v);
  } else if constexpr (std::same_as<V, char>) {
    // char is an integral type too, so this branch has to precede the integer one, or 'c' would
    // print as 99.
    const char c[1] = {v};
    st.Text(std::string_view(c, 1));
  } else if constexpr (std::is_integral_v<V>) {
    if constexpr (std::is_signed_v<V>) {
      const bool neg = v < 0;
      // Negates in unsigned arithmetic, because -v would overflow for the smallest 64-bit value.
      // For -42 the cast gives 2^64 - 42, and 0 minus that wraps to 42; for -2^63 the result is
      // 2^63.
      const auto mag = neg ? std::uint64_t(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      detail::FormatInteger(st, mag, neg, detail::IntName<V>());
    } else {
      detail::FormatInteger(st, static_cast<std::uint64_t>(v), false, detail::IntName<V>());
    }
  } else if constexpr (std::is_enum_v<V>) {
    FormatValue(st, static_cast<std::underlying_type_t<V>>(v));
  } else if constexpr (std::is_floating_point_v<V>) {
    detail::FormatFloatValue(st, static_cast<double>(v), sizeof(V) == 4 ? 32 : 64);
  } else if constexpr (detail::Stringer<V>) {
    // Placed before the list and record branches, so a record that has String() prints through it.
    // The type name is used when the verb does not fit a text.
    st.Text(std::string(v.String()), TypeName<V>());
  } else if constexpr (detail::kIsOptional<V>) {
    if (!v.has_value()) {
      detail::FormatAbsent<typename V::value_type>(st);
    } else {
      // The held value is printed at the same depth and without "&", just as if it had been passed
      // itself.
      FormatValue(st, *v);
    }
  } else if constexpr (std::is_pointer_v<V>) {
    detail::FormatPointee(st, v);
  } else if constexpr (detail::MapLike<V>) {
    detail::FormatMap(st, v);
  } else if constexpr (detail::ByteList<V>) {
    // The text verbs take all the bytes as one text, so {'h', 'i'} gives "hi" with %s; the other
    // verbs go element by element.
    const char c = st.verb();
    if (c == 's' || c == 'q' || c == 'x' || c == 'X') {
      detail::FormatBytes(st,
                          std::string_view(reinterpret_cast<const char*>(std::ranges::data(v)), std::ranges::size(v)),
                          TypeName<V>());
    } else {
      detail::FormatList(st, v);
    }
  } else if constexpr (detail::ListLike<V>) {
    detail::FormatList(st, v);
  } else if constexpr (Record<V>) {
    detail::FormatRecord(st, v);
  } else {
    // The condition depends on V, so it fails only when a type without a matching branch is
    // instantiated, not when the template is parsed.
    static_assert(
        sizeof(V) == 0,
        "gofmt: no format for this type (declare it with GO_RECORD, give it String(), or specialise gofmt::Formatter)");
  }
}

// Errors and Stringers do not count as texts here, even though they print as one.
template <class T>
constexpr bool Arg::IsTextType() {
  using V = std::remove_cvref_t<T>;
  return detail::StringLike<V> || std::same_as<V, char>;
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  // The array holds references only. Temporaries in the call live until the caller's full
  // expression ends, which is after the finished string is returned. With no arguments the array
  // and the span are empty.
  const std::array<Arg, sizeof...(A)> packed{Arg(args)...};
  return Vsprintf(format, std::span<const Arg>(packed.data(), packed.size()));
}

template <class... A>
std::string Sprint(const A&... args) {
  const std::array<Arg, sizeof...(A)> packed{Arg(args)...};
  return Vsprint(std::span<const Arg>(packed.data(), packed.size()));
}

template <class... A>
std::string Sprintln(const A&... args) {
  const std::array<Arg, sizeof...(A)> packed{Arg(args)...};
  return Vsprintln(std::span<const Arg>(packed.data(), packed.size()));
}

template <class... A>
std::string SprintList(const A&... args) {
  const std::array<Arg, sizeof...(A)> packed{Arg(args)...};
  return VsprintList(std::span<const Arg>(packed.data(), packed.size()));
}

template <class... A>
error Errorf(std::string_view format, const A&... args) {
  // Formats at once, so the error keeps no reference to the arguments.
  return NewError(Sprintf(format, args...));
}

}  // namespace gofmt
