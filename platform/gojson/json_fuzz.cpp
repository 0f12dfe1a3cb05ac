// The JSON reader on arbitrary bytes: strict and stream parse never crash, a
// parsed tree writes out as text that parses back, and reading into records
// and Go-style values only fails with an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gojson/gojson.h"

namespace {

struct Inner {
  std::string S;
  std::int64_t I = 0;
};
GO_RECORD(Inner, (S, "s"), (I, "i"))

struct Outer {
  std::string Name;
  int Count = 0;
  std::uint8_t Small = 0;
  double Ratio = 0;
  bool Flag = false;
  std::vector<std::string> List;
  std::map<std::string, int> Map;
  std::optional<Inner> Opt;
  std::vector<Inner> Items;
  gojson::Any Raw;
  std::vector<std::uint8_t> Bytes;
};
GO_RECORD(Outer, (Name, "name"), (Count, "count"), (Small, "small"), (Ratio, "ratio"), (Flag, "flag"), (List, "list"),
          (Map, "map"), (Opt, "opt"), (Items, "items"), (Raw, "raw"), (Bytes, "bytes"))

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  gojson::Value tree;
  if (!gojson::Parse(in, &tree)) {
    // What is written parses again, and from the second writing on the text
    // stays the same (the first may still change a form, as -0 to 0).
    const std::string once = gojson::Dump(tree);
    gojson::Value again;
    Check(!gojson::Parse(once, &again));
    const std::string twice = gojson::Dump(again);
    Check(!gojson::Parse(twice, &again));
    Check(gojson::Dump(again) == twice);
    gojson::Any any;
    (void)gojson::FromValue(tree, &any);
  }

  gojson::Value first;
  std::size_t consumed = 0;
  if (!gojson::ParseFirst(in, &first, &consumed)) Check(consumed <= size);

  Outer rec;
  (void)gojson::Unmarshal(in, &rec);
  Outer streamed;
  (void)gojson::Decode(in, &streamed);
  return 0;
}
