#pragma once
// JSON by the system's conventions.
//
// Records are declared once with GO_RECORD (platform/gofmt/record.h):
//
//   struct ZkURI { std::string ZkUri; };
//   GO_RECORD(ZkURI, (ZkUri, "zk_uri"))
//
//   auto [text, err] = gojson::Marshal(rec);   // {"zk_uri":"..."}
//   gofmt::error err = gojson::Decode(body, &rec);
//
// Writing (Marshal): compact, keys in field order, every field present unless
// flagged OmitEmpty (or JsonSkip); texts with Go's escaping: " \ and control
// characters escaped (\n \r \t, others \u00XX), < > & as \u003c \u003e \u0026,
// U+2028/U+2029 as \u2028 \u2029, each invalid UTF-8 byte as \ufffd.
//
// Reading (Decode, Unmarshal) is Go's: the text is first checked whole by
// Go's scanner (nesting deeper than 10000 refused; no native recursion), then
// read straight into the value. Keys match fields exactly first, else without
// regard to case (Unicode simple folding: the Kelvin sign stands for k, the
// long s for s); unknown keys are ignored; a key given twice is read twice into
// the same field (records merge, list elements already there are read into,
// and a longer list takes up again those a shorter one left past its end);
// a missing key leaves its field as it was; JSON null leaves a value field as
// it was and empties a list, map or optional; a value of the wrong type (or a
// number out of range) fails the read with "json: cannot unmarshal <what> into
// Go struct field <Rec>.<key> of type <pkg.Type>" (other fields are still
// read, as Go does); syntax errors give "invalid character 'x' looking for
// beginning of value" and the like, with Go's offsets.
//
// Field / value types and their JSON form:
//   std::string              string (raw bytes; invalid UTF-8 written as \ufffd)
//   bool                     true / false
//   every integer type       number (decoding checks the range; "1.0" is not an integer)
//   float, double            number (Go's float form; NaN/Inf fail to encode)
//   enums                    their number
//   std::vector<T>, std::list<T>, std::set<T>
//                            array; an EMPTY vector is written as null (an absent
//                            list); reading null or [] gives an empty vector
//   std::optional<std::vector<T>>, std::optional<std::map<...>>
//                            exact absent/empty distinction (Go's nil slice or
//                            map): nullopt <-> null, {} <-> [] or {}; stays
//                            absent when a value of another kind is read
//   std::vector<std::uint8_t> standard Base64 text with padding (null when empty)
//   std::optional<T>         null when empty (Go's pointer field)
//   std::shared_ptr<T>       the same (not for error types)
//   std::map<std::string,T>  object, keys sorted; an empty map is {} (use
//                            std::optional<std::map<...>> for a null one);
//                            reading merges into the map
//   GO_RECORD records        object, keys in field order
//   gojson::Value            any JSON, written as it stands (document order)
//   gojson::Any              any JSON as Go's interface{}: objects with sorted
//                            keys; decoded numbers become doubles
//   gotime::Time             RFC 3339 text with up to nine fractional digits;
//                            read from the raw text, quotes included, as Go's
//                            Time does
//   gotime::Duration         integer nanoseconds
//
// A type may take over its own JSON form with member functions (both optional,
// each used where present; Go's Marshaler/Unmarshaler):
//   gofmt::error UnmarshalJSON(const gojson::Value& v);   // called for every
//       value of the key, null included; its error fails the whole read unchanged
//   gofmt::error MarshalJSON(std::string* out) const;     // writes JSON text;
//       checked and compacted; its error fails the write as
//       "json: error calling MarshalJSON for type T: <text>"
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gofmt/error.h"
#include "platform/gofmt/gofmt.h"
#include "platform/gofmt/record.h"
#include "platform/gofmt/result.h"
#include "platform/gotime/gotime.h"

namespace gojson {

// A parsed JSON document: objects keep their order (a repeated key: the last
// value, at the first place); integers that fit 64 bits stay integers. Trees
// are built without native recursion; copying or comparing one recurses.
using Value = nlohmann::ordered_json;
// A JSON value as Go's interface{}: objects sorted by key.
using Any = nlohmann::json;

// The compact JSON text of v (empty after a failure).
template <class T>
gofmt::Result<std::string> Marshal(const T& v);

// Strict read: data must hold exactly one JSON value (blanks around it
// allowed). Empty data: "unexpected end of JSON input"; text after the value:
// "invalid character 'x' after top-level value".
template <class T>
gofmt::error Unmarshal(std::string_view data, T* v);

// Stream read: the first JSON value of body is read, whatever follows it is
// not looked at. Empty body (or blanks only): the error "EOF" (IsEOF); a body
// that ends inside the value: "unexpected EOF".
template <class T>
gofmt::error Decode(std::string_view body, T* v);

// The same, also telling how many bytes the first value (with the blanks
// before it) took, so that a caller can go on with the rest.
template <class T>
gofmt::error Decode(std::string_view body, T* v, std::size_t* consumed);

// Whether err is the "EOF" of Decode on an empty body.
bool IsEOF(const gofmt::error& err);

// ---- tree level ------------------------------------------------------------

// Strict parse into a tree (errors as Unmarshal).
gofmt::error Parse(std::string_view data, Value* out);
// Stream parse of the first value (errors as Decode).
gofmt::error ParseFirst(std::string_view data, Value* out, std::size_t* consumed = nullptr);
// Reads a tree into a typed value, with the rules of Decode.
template <class T>
gofmt::error FromValue(const Value& v, T* out);
// The compact text of a tree, with Go's escaping.
std::string Dump(const Value& v);
std::string Dump(const Any& v);

// Appends s as a JSON string (quotes included) with Go's escaping.
void AppendQuoted(std::string& out, std::string_view s);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
bool Base64Decode(std::string_view text, std::string* out);

// ---- errors ----------------------------------------------------------------

// A malformed JSON text. Offset: bytes read before the error.
class SyntaxError : public gofmt::ErrorIface {
 public:
  SyntaxError(std::string msg, std::size_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string Error() const override { return msg_; }
  std::size_t Offset() const { return offset_; }

 private:
  std::string msg_;
  std::size_t offset_;
};

// A JSON value that does not fit the Go-style type it was read into.
class UnmarshalTypeError : public gofmt::ErrorIface {
 public:
  // value: "string", "number", "number 300", "object", "array", "bool".
  // record and field empty for a top-level value; field is the dotted key path.
  UnmarshalTypeError(std::string value, std::string type, std::string record, std::string field)
      : value_(std::move(value)), type_(std::move(type)), record_(std::move(record)), field_(std::move(field)) {}
  std::string Error() const override;
  const std::string& JsonValue() const { return value_; }
  const std::string& Type() const { return type_; }
  const std::string& Field() const { return field_; }

 private:
  std::string value_, type_, record_, field_;
};

}  // namespace gojson

#include "platform/gojson/gojson_impl.h"
