/*
 * Pins down a JSON reader and writer against exact texts and error messages that follow Go's
 * encoding/json. The records in jt are bound to JSON keys by GO_RECORD; the tests either marshal a
 * filled record and compare the whole text, or read a text into a record and compare fields and
 * error. Two readers are set side by side: Unmarshal takes the whole input as one value, while
 * Decode stops after the first value, as a stream read does. An error converts to true when
 * something failed, so ASSERT_FALSE around a read means it succeeded.
 */
#include "platform/gojson/gojson.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace jt {

// A text type with its own JSON hooks, refusing values outside a closed set.
struct Freq {
  std::string v;
  // Sets v only after the value has passed the check, so a refused value leaves the old one in
  // place.
  gofmt::error UnmarshalJSON(const gojson::Value& j) {
    std::string s;
    // A JSON null passes this step with s still empty and is then refused by the set check below,
    // which is why its error ends in "data: " with nothing after it.
    if (gofmt::error err = gojson::FromValue(j, &s)) return gofmt::Errorf("bad freq: %v", err);
    if (s != "daily" && s != "none") return gofmt::Errorf("Invalid data for schedule type, data: %s", s);
    v = s;
    return nullptr;
  }
  // Writes v without checking it against the set, so a Freq that was never filled is written as ""
  // although reading "" back would fail.
  gofmt::error MarshalJSON(std::string* out) const {
    *out = gojson::Marshal(v).value();
    return nullptr;
  }
};

struct Sched {
  Freq Type;
  std::string StartDate;
};
// The quoted name is the JSON key and the first name is the C++ member. The order of this list is
// the order in which the keys are written.
GO_RECORD(Sched, (Type, "type"), (StartDate, "startdate"))

struct Agent {
  std::int64_t Version = 0;
  std::string Fdn;
  std::vector<std::string> GatewayServers;
  std::int64_t Throttlefilelimit = 0;
  std::string IsOfflineModeActive;
  Sched Schedule;
};
// Some keys are mixed case on purpose of the tests: they are written exactly so, while reading
// accepts "throttlefilelimit" for "Throttlefilelimit".
GO_RECORD(Agent, (Version, "version"), (Fdn, "fdn"), (GatewayServers, "gatewayservers"),
          (Throttlefilelimit, "Throttlefilelimit"), (IsOfflineModeActive, "IsOfflineModeActive"),
          (Schedule, "schedule"))

struct Meta {
  std::string FileID;
  std::uint32_t Source = 0;
  // A std::map iterates in key order, which makes the written text independent of the order of
  // insertion.
  std::map<std::string, gojson::Any> Metadata;
  // Without OmitEmpty an absent optional is written as null, and a present but empty one as "" or
  // [].
  std::optional<std::string> Name;
  std::optional<std::vector<std::string>> Volumes;
  // Bytes travel as a base64 string, not as an array of numbers; an empty vector is written as
  // null.
  std::vector<std::uint8_t> Key;
  gotime::Time When;
  std::string Secret;
};
// OmitEmpty drops source when it is 0. JsonSkip cuts secret off from JSON both ways: it is not
// written, and a "secret" key in the input is ignored.
GO_RECORD(Meta, (FileID, "fileid"), (Source, "source", gofmt::OmitEmpty), (Metadata, "metadata"), (Name, "name"),
          (Volumes, "volumes"), (Key, "key"), (When, "when"), (Secret, "secret", gofmt::JsonSkip))

struct Two {
  std::string Lower, Upper;
};
// Two keys that differ only in case. Their order matters: a key such as "Key", which equals
// neither, goes to Lower because it is listed first.
GO_RECORD(Two, (Lower, "key"), (Upper, "KEY"))

struct Policy {
  // The fields differ in width so that the range errors can be told apart: the error text names
  // uint8, uint16, uint32 or, for gofmt::Int, plain int.
  std::uint8_t EncMgmtType = 0;
  std::uint16_t Version = 0;
  bool On = false;
  gofmt::Int Id = 0;
  std::uint32_t Tier = 0;
};
GO_RECORD(Policy, (EncMgmtType, "encMgmtType"), (Version, "version"), (On, "on"), (Id, "id"), (Tier, "tier"))

struct Inner {
  std::string Cn, Fdn;
};
GO_RECORD(Inner, (Cn, "cn"), (Fdn, "fdn"))
struct Outer {
  // Id and Size also serve the case folding test, since their keys contain an i and an s, letters
  // with non-ASCII lookalikes.
  std::string Id;
  Inner Res;
  std::vector<Inner> List;
  std::string Size;
};
GO_RECORD(Outer, (Id, "id"), (Res, "res"), (List, "list"), (Size, "size"))

struct Sparse {
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::map<std::string, std::string>> Attrs;
  std::optional<std::vector<std::uint8_t>> Key;
  std::optional<std::string> Note;
};
// The same OmitEmpty flag acts differently by type here: empty Tags, Attrs and Key vanish, while
// an empty Note is still written.
GO_RECORD(Sparse, (Tags, "tags", gofmt::OmitEmpty), (Attrs, "attrs", gofmt::OmitEmpty), (Key, "key", gofmt::OmitEmpty),
          (Note, "note", gofmt::OmitEmpty))

}  // namespace jt

namespace {

TEST(Marshal, OrderEscapingAndAbsentValues) {
  jt::Agent a;
  a.Version = 1;
  a.Fdn = "<a&b>\xe2\x80\xa8\xff\"\\\n\x01";
  a.Schedule.Type.v = "none";
  EXPECT_EQ(
      gojson::Marshal(a).value(),
      "{\"version\":1,\"fdn\":\"\\u003ca\\u0026b\\u003e\\u2028\\ufffd\\\"\\\\\\n\\u0001\",\"gatewayservers\":null,"
      "\"Throttlefilelimit\":0,\"IsOfflineModeActive\":\"\",\"schedule\":{\"type\":\"none\",\"startdate\":\"\"}}");

  jt::Meta m;
  m.FileID = "f";
  // Inserted as z, a but expected as a, z.
  m.Metadata = {{"z", gojson::Any(1)}, {"a", gojson::Any("x")}};
  // Present but empty, so it is written as []; after the reset further down the same field gives
  // null.
  m.Volumes = std::vector<std::string>{};
  // The bits of 01 02 ff split into the six-bit groups 0, 16, 11 and 63, which base64 spells A, Q,
  // L and /.
  m.Key = {0x01, 0x02, 0xff};
  // 500 nanoseconds are .000000500 of a second; the trailing zeros are dropped, leaving .0000005.
  m.When = gotime::Time::Date(2021, 3, 4, 5, 6, 7, 500, gotime::Location::UTC());
  m.Secret = "hidden";
  // Source is still 0 here, so no "source" key appears; once it is 3 the key shows up in its
  // listed place after "fileid".
  EXPECT_EQ(gojson::Marshal(m).value(),
            "{\"fileid\":\"f\",\"metadata\":{\"a\":\"x\",\"z\":1},\"name\":null,\"volumes\":[],\"key\":\"AQL/\","
            "\"when\":\"2021-03-04T05:06:07.0000005Z\"}");
  m.Source = 3;
  m.Name = "";
  m.Volumes.reset();
  m.Key.clear();
  m.When = gotime::Time();
  EXPECT_EQ(gojson::Marshal(m).value(),
            "{\"fileid\":\"f\",\"source\":3,\"metadata\":{\"a\":\"x\",\"z\":1},\"name\":\"\",\"volumes\":null,"
            "\"key\":null,\"when\":\"0001-01-01T00:00:00Z\"}");

  // OmitEmpty: an optional list or map is left out when empty as when absent
  // (Go's slices and maps), any other optional only when absent (a pointer).
  jt::Sparse sp;
  EXPECT_EQ(gojson::Marshal(sp).value(), "{}");
  sp.Tags.emplace();
  sp.Attrs.emplace();
  sp.Key.emplace();
  sp.Note.emplace();
  EXPECT_EQ(gojson::Marshal(sp).value(), R"({"note":""})");
  sp.Tags->push_back("a");
  sp.Key->push_back(1);
  EXPECT_EQ(gojson::Marshal(sp).value(), R"({"tags":["a"],"key":"AQ==","note":""})");

  EXPECT_EQ(gojson::Marshal(std::string("10.0.0.1:8105")).value(), "\"10.0.0.1:8105\"");
  // Shows where the number form changes: 1e21 and 1e-7 use an exponent, written without a leading
  // zero, while 1600000000 is written in full.
  EXPECT_EQ(gojson::Marshal(std::vector<double>{1.5, 1e21, 1e-7, 1600000000}).value(), "[1.5,1e+21,1e-7,1600000000]");
  // JSON has no spelling for NaN, so marshalling must fail instead of writing something
  // unreadable.
  auto nan = gojson::Marshal(std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(nan.err());
  EXPECT_EQ(nan.err()->Error(), "json: unsupported value: NaN");
}

TEST(Decode, KeysMatchWithoutCaseUnknownIgnoredMissingKept) {
  jt::Agent a;
  a.Fdn = "kept";
  // "isoffline" is only the start of a known key. It must count as unknown, like the nested
  // "unknown" object, so IsOfflineModeActive stays empty.
  const char* body = R"({"VERSION":7,"throttlefilelimit":5,"isoffline":"x","unknown":{"deep":[1,2]},)"
                     R"("gatewayServers":["g1","g2"],"schedule":{"type":"daily"}})";
  ASSERT_FALSE(gojson::Decode(body, &a));
  EXPECT_EQ(a.Version, 7);
  EXPECT_EQ(a.Throttlefilelimit, 5);
  EXPECT_EQ(a.IsOfflineModeActive, "");
  EXPECT_EQ(a.Fdn, "kept");
  EXPECT_EQ(a.GatewayServers, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(a.Schedule.Type.v, "daily");

  // A key goes to the field of exactly that key, else to the first field whose
  // key matches without regard to case; keys are applied in document order.
  jt::Two t;
  // "KEY" and "key" hit their exact fields first, giving u and l. "Key" matches neither exactly,
  // falls to Lower and overwrites l with f.
  ASSERT_FALSE(gojson::Unmarshal(R"({"KEY":"u","key":"l","Key":"f"})", &t));
  EXPECT_EQ(t.Upper, "u");
  EXPECT_EQ(t.Lower, "f");

  // null leaves values and empties lists, maps and optionals.
  jt::Meta m;
  m.FileID = "keep";
  m.Name = "n";
  m.Metadata["k"] = 1;
  ASSERT_FALSE(gojson::Unmarshal(R"({"fileid":null,"name":null,"metadata":null,"volumes":[]})", &m));
  EXPECT_EQ(m.FileID, "keep");
  EXPECT_FALSE(m.Name.has_value());
  EXPECT_TRUE(m.Metadata.empty());
  ASSERT_TRUE(m.Volumes.has_value());
  EXPECT_TRUE(m.Volumes->empty());

  // Any values follow interface{}: numbers read as doubles.
  ASSERT_FALSE(gojson::Unmarshal(R"({"metadata":{"n":12,"s":"x","l":[true,null]},"key":"AQL/",)"
                                 R"("when":"2021-03-04T05:06:07.5+01:00","secret":"no"})",
                                 &m));
  EXPECT_TRUE(m.Metadata["n"].is_number_float());
  EXPECT_EQ(gofmt::Sprintf("%v", m.Metadata), "map[l:[true <nil>] n:12 s:x]");
  EXPECT_EQ(m.Key, (std::vector<std::uint8_t>{1, 2, 255}));
  // 05:06:07.5 at one hour east of UTC is 04:06:07.5 in UTC.
  EXPECT_EQ(m.When.UTC().FormatRFC3339Nano(), "2021-03-04T04:06:07.5Z");
  EXPECT_EQ(m.Secret, "");
}

TEST(Decode, WrongTypesAndRangesFail) {
  struct Case {
    const char* body;
    const char* err;
  };
  // Integer targets are judged by the text of the number, so 1.0 is refused although its value is
  // whole. The number itself is quoted only when the target is an integer; for a bool the text
  // just says "number".
  const Case cases[] = {
      {R"({"encMgmtType":256})",
       "json: cannot unmarshal number 256 into Go struct field Policy.encMgmtType of type uint8"},
      {R"({"version":-1})", "json: cannot unmarshal number -1 into Go struct field Policy.version of type uint16"},
      {R"({"version":1.0})", "json: cannot unmarshal number 1.0 into Go struct field Policy.version of type uint16"},
      {R"({"version":"1"})", "json: cannot unmarshal string into Go struct field Policy.version of type uint16"},
      {R"({"on":1})", "json: cannot unmarshal number into Go struct field Policy.on of type bool"},
      // Go's int holds 64 bits; a sized field names its size.
      {R"({"id":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Policy.id of type int"},
      {R"({"tier":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Policy.tier of type uint32"},
      {R"("text")", "json: cannot unmarshal string into Go value of type jt.Policy"},
      {R"([1])", "json: cannot unmarshal array into Go value of type jt.Policy"},
  };
  for (const auto& c : cases) {
    jt::Policy p;
    gofmt::error err = gojson::Unmarshal(c.body, &p);
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err->Error(), c.err);
    // The concrete error type must survive behind the shared error pointer, so that callers can
    // recognise it by a cast.
    EXPECT_TRUE(std::dynamic_pointer_cast<const gojson::UnmarshalTypeError>(err));
  }
  // The other fields are still read, as the Go decoder does.
  jt::Policy p;
  ASSERT_TRUE(gojson::Unmarshal(R"({"encMgmtType":300,"version":9,"on":true})", &p));
  EXPECT_EQ(p.Version, 9);
  EXPECT_TRUE(p.On);
  // The largest values that still fit are accepted; the cases above use the same numbers plus one.
  ASSERT_FALSE(gojson::Unmarshal(R"({"id":9223372036854775807,"tier":4294967295})", &p));
  EXPECT_EQ(p.Id, 9223372036854775807);
  EXPECT_EQ(p.Tier, 4294967295u);

  // A hook's error fails the read unchanged; null reaches the hook too.
  jt::Agent a;
  // The closed set is case sensitive, unlike the matching of keys.
  gofmt::error err = gojson::Unmarshal(R"({"schedule":{"type":"Daily"}})", &a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "Invalid data for schedule type, data: Daily");
  err = gojson::Unmarshal(R"({"schedule":{"type":null}})", &a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "Invalid data for schedule type, data: ");
  // Here the hook fails in its inner string read, so its own "bad freq: " prefix stands before the
  // reader's message.
  err = gojson::Unmarshal(R"({"schedule":{"type":5}})", &a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "bad freq: json: cannot unmarshal number into Go value of type string");

  jt::Meta m;
  // The bytes n, o, t are valid base64 characters; the space after them, at offset 3, is the first
  // that is not.
  err = gojson::Unmarshal(R"({"key":"not base64!"})", &m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "illegal base64 data at input byte 3");
}

TEST(Decode, StreamAndStrictSyntax) {
  struct Case {
    const char* body;
    const char* decode_err;     // stream read; nullptr: succeeds
    const char* unmarshal_err;  // strict read; nullptr: succeeds
  };
  // EOF is reported when only white space was found, and "unexpected EOF" once a value has begun.
  // Text after a complete value disturbs only the strict read.
  const Case cases[] = {
      {"", "EOF", "unexpected end of JSON input"},
      {"  \n", "EOF", "unexpected end of JSON input"},
      {R"({"version":1)", "unexpected EOF", "unexpected end of JSON input"},
      {R"({"version":1} trailing)", nullptr, "invalid character 't' after top-level value"},
      {R"({"version":1}{"version":2})", nullptr, "invalid character '{' after top-level value"},
      {"null", nullptr, nullptr},
      {"x", "invalid character 'x' looking for beginning of value",
       "invalid character 'x' looking for beginning of value"},
      {R"({"version" 1})", "invalid character '1' after object key", "invalid character '1' after object key"},
      {R"({"version":1,})", "invalid character '}' looking for beginning of object key string",
       "invalid character '}' looking for beginning of object key string"},
      {R"({'a':1})", "invalid character '\\'' looking for beginning of object key string",
       "invalid character '\\'' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element", "invalid character '2' after array element"},
      {"{\"a\":tru}", "invalid character '}' in literal true (expecting 'e')",
       "invalid character '}' in literal true (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal", "invalid character '\\n' in string literal"},
      {"-x", "invalid character 'x' in numeric literal", "invalid character 'x' in numeric literal"},
  };
  for (const auto& c : cases) {
    // Separate targets, so that neither read can profit from what the other one stored.
    jt::Policy a, b;
    gofmt::error derr = gojson::Decode(c.body, &a);
    gofmt::error uerr = gojson::Unmarshal(c.body, &b);
    if (c.decode_err) {
      ASSERT_TRUE(derr) << c.body;
      EXPECT_EQ(derr->Error(), c.decode_err);
    } else {
      // The message is built only when the check fails, so derr is not null when Error() is called
      // on it.
      EXPECT_FALSE(derr) << c.body << ": " << derr->Error();
    }
    if (c.unmarshal_err) {
      ASSERT_TRUE(uerr) << c.body;
      EXPECT_EQ(uerr->Error(), c.unmarshal_err);
    } else {
      EXPECT_FALSE(uerr) << c.body << ": " << uerr->Error();
    }
  }
  jt::Policy p;
  // IsEOF lets a reading loop tell a clean end of the stream from a value that was cut off.
  EXPECT_TRUE(gojson::IsEOF(gojson::Decode("", &p)));
  EXPECT_FALSE(gojson::IsEOF(gojson::Decode("{", &p)));
  std::size_t used = 0;
  // The count takes in the leading space and the 13 bytes of the object, but not the space that
  // follows: 1 + 13 = 14.
  ASSERT_FALSE(gojson::Decode(R"( {"version":2} rest)", &p, &used));
  EXPECT_EQ(used, 14u);
  EXPECT_EQ(p.Version, 2);
}

TEST(Decode, EndInsideATokenNamesTheMissingByte) {
  // A strict read that runs out inside a token says what the end stands for;
  // a stream read only that the input ended.
  struct Case {
    const char* body;
    const char* unmarshal_err;
  };
  // In the strict read the end acts like a space. It is named where a space would be illegal, as
  // inside tru or after 1e; inside a string a space is legal, so only the plain end message is
  // given.
  const Case cases[] = {
      {R"({"name":"\)", "invalid character ' ' in string escape code"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"[1e", "invalid character ' ' in exponent of numeric literal"},
      {R"("\u12)", "invalid character ' ' in \\u hexadecimal character escape"},
      {R"({"name":"ab)", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // A generic Value takes any JSON type, so the only possible failures here are syntax errors.
    gojson::Value v;
    gofmt::error err = gojson::Unmarshal(c.body, &v);
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err->Error(), c.unmarshal_err) << c.body;
    auto syntax = std::dynamic_pointer_cast<const gojson::SyntaxError>(err);
    ASSERT_TRUE(syntax) << c.body;
    // The offset counts the bytes read, and as the end is what went wrong it equals the whole
    // length.
    EXPECT_EQ(syntax->Offset(), std::string_view(c.body).size()) << c.body;
    err = gojson::Decode(c.body, &v);
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err->Error(), "unexpected EOF") << c.body;
  }
}

TEST(Decode, Base64FailuresGiveTheOffsetOfTheFirstBadByte) {
  struct Case {
    const char* key;
    const char* err;  // nullptr: decodes
  };
  // A group without its padding is reported at its first byte: 0 for AQ, 4 for AQIDBA. The newline
  // arrives as a JSON escape and is skipped by the base64 reader.
  const Case cases[] = {
      {"AQ", "illegal base64 data at input byte 0"},
      {"AQIDBA", "illegal base64 data at input byte 4"},
      {"AQ=", "illegal base64 data at input byte 3"},
      {"AQ=x", "illegal base64 data at input byte 2"},
      {"AQ==AQ==", "illegal base64 data at input byte 4"},
      {"A===", "illegal base64 data at input byte 1"},
      {"AQ\\n==", nullptr},
      {"AQID", nullptr},
  };
  for (const auto& c : cases) {
    jt::Meta m;
    gofmt::error err = gojson::Unmarshal(std::string(R"({"key":")") + c.key + "\"}", &m);
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << c.key << ": " << gofmt::ErrorText(err);
    } else {
      ASSERT_TRUE(err) << c.key;
      EXPECT_EQ(err->Error(), c.err) << c.key;
    }
  }
}

TEST(Decode, RepeatedKeysAreReadAgainIntoTheSameField) {
  jt::Outer o;
  // The second value has the wrong type; it raises the error but does not disturb the x already
  // stored.
  gofmt::error err = gojson::Unmarshal(R"({"id":"x","id":1})", &o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "json: cannot unmarshal number into Go struct field Outer.id of type string");
  EXPECT_EQ(o.Id, "x");
  err = gojson::Unmarshal(R"({"id":1,"id":"y"})", &o);
  ASSERT_TRUE(err);  // the later value is read, the earlier one's error stays
  EXPECT_EQ(err->Error(), "json: cannot unmarshal number into Go struct field Outer.id of type string");
  EXPECT_EQ(o.Id, "y");

  o = jt::Outer{};
  // The second "res" is read into the object left by the first, so cn from one and fdn from the
  // other both remain.
  ASSERT_FALSE(gojson::Unmarshal(R"({"res":{"cn":"a"},"res":{"fdn":"b"}})", &o));
  EXPECT_EQ(gofmt::Sprintf("%v", o.Res), "{a b}");
  // List elements already there are read into, as Go reuses a slice.
  ASSERT_FALSE(gojson::Unmarshal(R"({"list":[{"cn":"a","fdn":"b"},{"cn":"c"}],"list":[{"cn":"d"}]})", &o));
  EXPECT_EQ(gofmt::Sprintf("%v", o.List), "[{d b}]");
  // Elements past a shorter list given later come back with a longer one
  // (null leaves them as they were); [] and null start afresh.
  struct Case {
    const char* body;
    const char* want;
  };
  // In the first case y is hidden while the list is just z, then reappears because null leaves it
  // alone. In the last case the base64 string replaces the bytes outright, so the old 2 does not
  // come back and the new slot is 0.
  const Case lists[] = {
      {R"({"tags":["x","y"],"tags":["z"],"tags":["p",null]})", "[p y]"},
      {R"({"tags":["x","y","w"],"tags":["z"],"tags":[null,null,null,null]})", "[z y w ]"},
      {R"({"tags":["x","y"],"tags":[],"tags":["p",null]})", "[p ]"},
      {R"({"tags":["x","y"],"tags":null,"tags":["p",null]})", "[p ]"},
      {R"({"key":[1,2],"key":"AQ==","key":[7,null]})", "[7 0]"},
  };
  for (const auto& c : lists) {
    jt::Sparse sp;
    ASSERT_FALSE(gojson::Unmarshal(c.body, &sp)) << c.body;
    // The third character of the body is the first letter of its key, which tells the "key" case
    // from the "tags" ones.
    EXPECT_EQ(c.body[2] == 'k' ? gofmt::Sprintf("%v", sp.Key) : gofmt::Sprintf("%v", sp.Tags), c.want) << c.body;
  }

  err = gojson::Unmarshal(R"({"res":[1]})", &o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "json: cannot unmarshal array into Go struct field Outer.res of type jt.Inner");
  // The struct named is the innermost one, while the path lists the keys from the outside in:
  // list, then fdn.
  err = gojson::Unmarshal(R"({"list":[{"fdn":2}]})", &o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(), "json: cannot unmarshal number into Go struct field Inner.list.fdn of type string");
}

TEST(Decode, KeysFoldAsUnicodeSimpleFolding) {
  // U+212A KELVIN SIGN folds to k, U+017F LATIN SMALL LETTER LONG S to s.
  jt::Meta m;
  // The literal is split after \xaa because the e that follows is a hex digit and would be taken
  // into the escape. The same goes for the d after \xb1 below.
  ASSERT_FALSE(
      gojson::Unmarshal("{\"\xe2\x84\xaa"
                        "ey\":\"AQ==\"}",
                        &m));
  EXPECT_EQ(m.Key, (std::vector<std::uint8_t>{1}));
  jt::Outer o;
  ASSERT_FALSE(
      gojson::Unmarshal("{\"\xc5\xbfIZE\":\"big\",\"\xc4\xb1"
                        "d\":\"no\"}",
                        &o));
  EXPECT_EQ(o.Size, "big");
  EXPECT_EQ(o.Id, "");  // dotless i folds to nothing ASCII
}

TEST(Decode, NestingDeeperThanTenThousandIsRefused) {
  for (bool stream : {false, true}) {
    // Exactly 10000 open brackets are accepted; one more is the first depth to be refused.
    std::string ok = std::string(10000, '[') + std::string(10000, ']');
    gojson::Value v;
    EXPECT_FALSE(stream ? gojson::Decode(ok, &v) : gojson::Unmarshal(ok, &v));
    std::string deep = std::string(10001, '[') + std::string(10001, ']');
    gofmt::error err = stream ? gojson::Decode(deep, &v) : gojson::Unmarshal(deep, &v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Error(), "invalid character '[' exceeded max depth");
  }
  // Deep input costs no native stack: read on a thread with a small one.
  struct Job {
    std::string text = std::string(10000, '[') + std::string(10000, ']');
    // Starts as a failure, so a thread that does no work cannot pass for success.
    gofmt::error err = gofmt::NewError("not run");
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 128 KiB over 10000 levels leaves about 13 bytes a level, far too little for a reader that
  // calls itself for each one.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t th;
  ASSERT_EQ(0, pthread_create(
                   &th, &attr,
                   [](void* p) -> void* {
                     auto* j = static_cast<Job*>(p);
                     // Both trees are local to the thread function, so tearing them down must also
                     // manage with the small stack.
                     gojson::Any a;
                     gojson::Value v;
                     j->err = gojson::Unmarshal(j->text, &a);
                     if (!j->err) j->err = gojson::Parse(j->text, &v);
                     if (!j->err && gojson::Dump(v) != j->text) j->err = gofmt::NewError("written back otherwise");
                     return nullptr;
                   },
                   &job));
  // The join must come before job is read or goes out of scope, as the thread works on it through
  // a pointer.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_FALSE(job.err) << gofmt::ErrorText(job.err);
}

TEST(Value, StringsAndTreesRoundTrip) {
  gojson::Value v;
  // Covers an escaped ASCII character, a surrogate pair that makes one character, a lone surrogate
  // and a raw 0xff byte; the last two become U+FFFD. The last number is 2^64-1, which a double
  // could not hold exactly.
  ASSERT_FALSE(gojson::Parse(R"({"b":"\u003c\ud83d\ude00\ud800x","a":[1,-2,3.5,18446744073709551615],"b2":")"
                             "\xff"
                             R"("})",
                             &v));
  EXPECT_EQ(v["b"].get<std::string>(), "<\U0001F600\uFFFDx");
  EXPECT_EQ(v["b2"].get<std::string>(), "\uFFFD");
  // Document order kept; integers stay integers.
  EXPECT_EQ(gojson::Dump(v), R"({"b":"\u003c)"
                             "\U0001F600\uFFFD"
                             R"(x","a":[1,-2,3.5,18446744073709551615],"b2":")"
                             "\uFFFD"
                             R"("})");
}

}  // namespace
