#pragma once
// A small XML reader and writer for the replies of host services, which are
// not always well formed. The reader takes the first element of its input
// into a tree and is lenient in two ways only:
//   - a missing end tag is supplied: at the end of the input, or where an end
//     tag closes an element further out;
//   - an "&" that does not start a known entity (lt gt amp apos quot or a
//     character reference ending in ";") stays in the text as it stands.
// Any other malformation (an end tag that closes nothing, a broken tag or
// attribute, an unterminated comment, invalid UTF-8, ...) fails with
// "XML syntax error on line N: ...". Anything before the first element (an
// XML declaration, comments, text) is skipped; input after the first
// element's end is not looked at. Names are compared exactly, prefixes
// included.
//
//   goxml::Element e;
//   if (auto err = goxml::Decode(reply, "qvrReply", &e)) ...;
//   use(e.Inner);   // the raw content, markup included
#include <string>
#include <string_view>
#include <vector>

#include "platform/gofmt/error.h"

namespace goxml {

struct Attribute {
  std::string Name;
  std::string Value;  // entities decoded
};

struct Element {
  Element() = default;
  Element(const Element&) = default;
  Element(Element&&) noexcept = default;
  Element& operator=(const Element&) = default;
  Element& operator=(Element&&) noexcept = default;
  // Takes the tree apart without recursion, however deep it is.
  ~Element();

  std::string Name;
  std::vector<Attribute> Attrs;
  // The raw bytes between the start tag and the end tag (or the point where
  // the end tag was supplied); empty for <x/>.
  std::string Inner;
  // The character data directly inside the element (CDATA included), entities
  // decoded and line ends made "\n"; the text of child elements is not in it.
  std::string Text;
  std::vector<Element> Children;

  // The attribute's value; "" when the element has none of that name.
  std::string Attr(std::string_view name) const;
  // The child elements of that name, in order.
  std::vector<const Element*> All(std::string_view name) const;
  // Text and Inner of the last child of that name; "" when there is none. A
  // repeated child counts as its last occurrence, as when a record field is
  // decoded from it.
  std::string ChildText(std::string_view name) const;
  std::string ChildInner(std::string_view name) const;
};

// Reads the first element of input. "EOF" when the input holds no element.
gofmt::error ReadFirst(std::string_view input, Element* out);

// ReadFirst, and the element must be named want; otherwise the error
// "expected element type <want> but have <name>".
gofmt::error Decode(std::string_view input, std::string_view want, Element* out);

// "<name>" raw "</name>": an element whose content is written as it stands,
// without escaping, declaration, attributes or line breaks.
std::string RawElement(std::string_view name, std::string_view raw);

}  // namespace goxml
