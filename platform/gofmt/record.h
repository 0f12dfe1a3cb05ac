#pragma once
// One declaration of a record's fields drives both its printing ("{a b}",
// "{F:a G:b}") and its JSON form (gojson). Declare it at namespace scope, in
// the namespace of the type, after the type:
//
//   struct ResourceData { std::string Cn, Fdn, Name; };
//   GO_RECORD(ResourceData, (Cn, "cn"), (Fdn, "fdn"), (Name, "name"))
//
// Each entry is (member), (member, "key") or (member, "key", flags):
//   - the member's name is the field name that "%+v" prints;
//   - the key is the JSON key (the member's name when not given);
//   - flags: gofmt::OmitEmpty (left out of the JSON when empty: false, 0, "",
//     an empty list or map, in an optional or not, an empty optional),
//     gofmt::JsonSkip (never in the JSON).
// Fields are printed and written in the order listed. A record with no
// fields is GO_RECORD(Type).
//
// The record's package, as type names print it ("common.ZkURI" in %T and in
// JSON type errors), is the innermost named namespace around the type.
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace gofmt {

enum FieldFlags : unsigned {
  NoFlags = 0,
  OmitEmpty = 1u << 0,
  JsonSkip = 1u << 1,
};

template <class C, class M>
struct Field {
  using Class = C;
  using Member = M;
  M C::*ptr;
  const char* name;  // the field name, as "%+v" prints it
  const char* key;   // the JSON key
  unsigned flags;
};

namespace detail {
template <class C, class M>
constexpr Field<C, M> MakeField(M C::*p, const char* name) {
  return {p, name, name, NoFlags};
}
template <class C, class M>
constexpr Field<C, M> MakeField(M C::*p, const char* name, const char* key) {
  return {p, name, key, NoFlags};
}
template <class C, class M>
constexpr Field<C, M> MakeField(M C::*p, const char* name, const char* key, unsigned flags) {
  return {p, name, key, flags};
}
}  // namespace detail

// A type declared with GO_RECORD.
template <class T>
concept Record = requires(const T* p) {
  GoRecordFields(p);
  { GoRecordName(p) } -> std::convertible_to<const char*>;
};

// The record's field descriptions, as a tuple of Field<T, M>.
template <Record T>
auto RecordFields() {
  return GoRecordFields(static_cast<const T*>(nullptr));
}

// The record's type name as declared.
template <Record T>
const char* RecordName() {
  return GoRecordName(static_cast<const T*>(nullptr));
}

namespace detail {
// The compiler's spelling of T, "ns::{anonymous}::Name".
template <class T>
constexpr std::string_view CompilerTypeName() {
  constexpr std::string_view f = __PRETTY_FUNCTION__;
  constexpr std::string_view mark = "T = ";
  const std::size_t b = f.find(mark) + mark.size();
  const std::size_t e = f.find_first_of(";]", b);
  return f.substr(b, e - b);
}
// "pkg." for the innermost named namespace of a spelling, "" for none.
std::string PackagePrefix(std::string_view spelled);
}  // namespace detail

// The record's name qualified with its package, as Go's reflection prints a
// type: "common.ZkURI".
template <Record T>
const std::string& QualifiedRecordName() {
  static const std::string name = detail::PackagePrefix(detail::CompilerTypeName<T>()) + RecordName<T>();
  return name;
}

// Calls f(field) for each field description in order.
template <Record T, class F>
void ForEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, RecordFields<T>());
}

}  // namespace gofmt

// ---- macro machinery ------------------------------------------------------

#define GOREC_PARENS ()
#define GOREC_EXPAND(...) GOREC_EXPAND4(GOREC_EXPAND4(GOREC_EXPAND4(GOREC_EXPAND4(__VA_ARGS__))))
#define GOREC_EXPAND4(...) GOREC_EXPAND3(GOREC_EXPAND3(GOREC_EXPAND3(GOREC_EXPAND3(__VA_ARGS__))))
#define GOREC_EXPAND3(...) GOREC_EXPAND2(GOREC_EXPAND2(GOREC_EXPAND2(GOREC_EXPAND2(__VA_ARGS__))))
#define GOREC_EXPAND2(...) GOREC_EXPAND1(GOREC_EXPAND1(GOREC_EXPAND1(GOREC_EXPAND1(__VA_ARGS__))))
#define GOREC_EXPAND1(...) __VA_ARGS__
#define GOREC_FOR_EACH(m, T, ...) __VA_OPT__(GOREC_EXPAND(GOREC_FOR_EACH_HELPER(m, T, __VA_ARGS__)))
#define GOREC_FOR_EACH_HELPER(m, T, a1, ...) m(T, a1) __VA_OPT__(, GOREC_FOR_EACH_AGAIN GOREC_PARENS(m, T, __VA_ARGS__))
#define GOREC_FOR_EACH_AGAIN() GOREC_FOR_EACH_HELPER
#define GOREC_UNPAREN(...) __VA_ARGS__
#define GOREC_FIELD(T, f) GOREC_FIELD2(T, GOREC_UNPAREN f)
#define GOREC_FIELD2(T, ...) GOREC_FIELD3(T, __VA_ARGS__)
#define GOREC_FIELD3(T, m, ...) ::gofmt::detail::MakeField(&T::m, #m __VA_OPT__(, ) __VA_ARGS__)

#define GO_RECORD(Type, ...)                                                \
  [[maybe_unused]] inline auto GoRecordFields(const Type*) {                \
    return std::make_tuple(GOREC_FOR_EACH(GOREC_FIELD, Type, __VA_ARGS__)); \
  }                                                                         \
  [[maybe_unused]] inline constexpr const char* GoRecordName(const Type*) { return #Type; }
