// The lenient XML reader on arbitrary bytes: it never crashes, and what it
// reads holds together (each element's raw content is a piece of the input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/goxml/goxml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  goxml::Element root;
  if (goxml::ReadFirst(in, &root)) return 0;
  std::vector<const goxml::Element*> todo = {&root};
  while (!todo.empty()) {
    const goxml::Element* e = todo.back();
    todo.pop_back();
    if (e->Name.empty() || in.find(e->Inner) == std::string_view::npos) std::abort();
    (void)e->ChildText(e->Name);
    (void)e->Attr("id");
    for (const auto& c : e->Children) todo.push_back(&c);
  }
  goxml::Element reply;
  (void)goxml::Decode(in, "qvrReply", &reply);
  return 0;
}
