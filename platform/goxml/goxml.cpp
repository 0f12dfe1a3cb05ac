/*
 * Reads the first element of an XML text into a tree, leniently: unknown entities stay as written
 * and missing end tags are supplied. One reader moves a shared position through the input and
 * keeps the open elements on an explicit stack. A start tag pushes a frame, character data goes to
 * the top frame, and an end tag pops frames into their parents' children. Popping the root hands
 * over the result, and whatever follows it is not read. Syntax errors count lines up to the shared
 * position, so where a helper leaves it decides the line reported.
 */
#include "platform/goxml/goxml.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/gofmt/gofmt.h"

namespace goxml {

// Takes the tree apart with a work list instead of recursion. Each element hands its children to
// the list before it is destroyed, so its own destructor finds none, and a very deep tree cannot
// exhaust the call stack.
Element::~Element() {
  std::vector<Element> pending = std::move(Children);
  while (!pending.empty()) {
    Element e = std::move(pending.back());
    pending.pop_back();
    for (auto& c : e.Children) pending.push_back(std::move(c));
    e.Children.clear();
  }
}

// The first match wins when a name is repeated. A missing attribute and an empty one both give "".
std::string Element::Attr(std::string_view name) const {
  for (const auto& a : Attrs) {
    if (a.Name == name) return a.Value;
  }
  return "";
}

// Looks at direct children only, in document order. The pointers lead into Children, so they go
// stale when that vector changes or this element is destroyed.
std::vector<const Element*> Element::All(std::string_view name) const {
  std::vector<const Element*> out;
  for (const auto& c : Children) {
    if (c.Name == name) out.push_back(&c);
  }
  return out;
}

// With several children of that name the last one wins, the reverse of Attr.
std::string Element::ChildText(std::string_view name) const {
  const auto all = All(name);
  return all.empty() ? "" : all.back()->Text;
}

std::string Element::ChildInner(std::string_view name) const {
  const auto all = All(name);
  return all.empty() ? "" : all.back()->Inner;
}

// Nothing is escaped, so raw must already be valid markup.
std::string RawElement(std::string_view name, std::string_view raw) {
  std::string out;
  // The 5 covers the bracket characters: "<", ">", "</" and ">".
  out.reserve(name.size() * 2 + raw.size() + 5);
  out.append("<").append(name).append(">").append(raw).append("</").append(name).append(">");
  return out;
}

namespace {

// Deeper input is refused rather than built (and later destroyed) recursively.
constexpr std::size_t kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Leaves out most control characters, the surrogates, U+FFFE and U+FFFF, even when they are
// written as numeric references.
bool IsXmlChar(std::int32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

bool IsAsciiNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool IsAsciiNameChar(char c) { return IsAsciiNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// The entity at s[i] == '&' when it is one we know: its text and length.
bool KnownEntity(std::string_view s, std::size_t i, std::string* text, std::size_t* len) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    // Only a lower-case x marks a hexadecimal reference, though its digits may be in either case.
    const bool hex = j < s.size() && s[j] == 'x';
    if (hex) ++j;
    const std::size_t digits = j;
    std::int64_t value = 0;
    while (j < s.size() && j - digits < 9) {
      const char c = s[j];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        break;
      }
      // For "&#x41;" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A, and the length
      // reported is 6.
      value = value * (hex ? 16 : 10) + d;
      ++j;
    }
    if (j == digits || j >= s.size() || s[j] != ';' || !IsXmlChar(static_cast<std::int32_t>(value))) return false;
    text->clear();
    gofmt::AppendRune(*text, static_cast<std::int32_t>(value));
    *len = j + 1 - i;
    return true;
  }
  if (j >= s.size() || !IsAsciiNameStart(s[j])) return false;
  const std::size_t start = j;
  while (j < s.size() && IsAsciiNameChar(s[j])) ++j;
  if (j >= s.size() || s[j] != ';') return false;
  const std::string_view name = s.substr(start, j - start);
  if (name == "lt") {
    *text = "<";
  } else if (name == "gt") {
    *text = ">";
  } else if (name == "amp") {
    *text = "&";
  } else if (name == "apos") {
    *text = "'";
  } else if (name == "quot") {
    *text = "\"";
  } else {
    // Names declared in a DOCTYPE are not looked up, so "&nbsp;" is not known and the caller keeps
    // it literally.
    return false;
  }
  *len = j + 1 - i;
  return true;
}

// Serves one Read call, since neither the position nor the stack is reset. It holds only a view,
// so the input must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  gofmt::error Read(Element* out) {
    // Everything before the first element is skipped.
    for (;;) {
      // Input without any element gives this bare error, with no line number.
      if (pos_ >= in_.size()) return gofmt::NewError("EOF");
      if (in_[pos_] != '<') {
        std::string ignored;
        // Text before the root is thrown away but still checked, so bad UTF-8 there fails the
        // read.
        if (auto err = ReadText(&ignored)) return err;
        continue;
      }
      if (At("</")) {
        std::string name;
        if (auto err = ReadEndTag(&name)) return err;
        return Syntax("unexpected end element </" + name + ">");
      }
      if (At("<?") || At("<!")) {
        std::string ignored;
        if (auto err = ReadMarkup(&ignored)) return err;
        continue;
      }
      break;
    }
    Element root;
    bool empty = false;
    if (auto err = ReadStartTag(&root, &empty)) return err;
    // An empty root never goes on the stack, so it is handed over here rather than by Pop.
    if (empty) {
      *out = std::move(root);
      return nullptr;
    }
    stack_.push_back(Frame{std::move(root), pos_});

    for (;;) {
      if (pos_ >= in_.size()) {
        // End tags missing at the end of the input are supplied here.
        while (!stack_.empty()) Pop(in_.size(), out);
        return nullptr;
      }
      if (in_[pos_] != '<') {
        // Text is appended, so the pieces around child elements join: "<a>x<b/>y</a>" gives "xy"
        // for a.
        if (auto err = ReadText(&stack_.back().e.Text)) return err;
        continue;
      }
      if (At("</")) {
        // Remembered before the tag is consumed, because the inner text of each element closed
        // here ends at this "<".
        const std::size_t tag = pos_;
        std::string name;
        if (auto err = ReadEndTag(&name)) return err;
        // Searches from the innermost element outwards. For "<a><b><c>x</b>" it stops at k = 2, so
        // c and then b are popped and a stays open.
        std::size_t k = stack_.size();
        while (k > 0 && stack_[k - 1].e.Name != name) --k;
        if (k == 0) return Syntax("unexpected end element </" + name + ">");
        // Elements left open inside the one this tag closes end here too.
        while (stack_.size() >= k) {
          Pop(tag, out);
          // Closing the root must end the read here, as the outer loop relies on a stack that is
          // not empty.
          if (stack_.empty()) return nullptr;
        }
        continue;
      }
      if (At("<?") || At("<!")) {
        if (auto err = ReadMarkup(&stack_.back().e.Text)) return err;
        continue;
      }
      Element child;
      if (auto err = ReadStartTag(&child, &empty)) return err;
      if (empty) {
        stack_.back().e.Children.push_back(std::move(child));
      } else {
        // The root counts towards the limit, but an empty element does not, since it is never
        // pushed.
        if (stack_.size() >= kMaxDepth) return Syntax("exceeded max depth");
        stack_.push_back(Frame{std::move(child), pos_});
      }
    }
  }

 private:
  // An open element and the input offset just past its start tag, where its inner text begins.
  struct Frame {
    Element e;
    std::size_t inner_begin;
  };

  bool At(std::string_view s) const { return in_.substr(pos_).starts_with(s); }

  gofmt::error Syntax(const std::string& what) const {
    int line = 1;
    for (std::size_t i = 0; i < pos_ && i < in_.size(); ++i) {
      if (in_[i] == '\n') ++line;
    }
    return gofmt::Errorf("XML syntax error on line %d: %s", line, what);
  }

  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

  // Ends the innermost open element at end.
  void Pop(std::size_t end, Element* out) {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // Inner is the raw source slice, with entities and nested tags left as written, while Text
    // holds the decoded characters.
    f.e.Inner = std::string(in_.substr(f.inner_begin, end - f.inner_begin));
    if (stack_.empty()) {
      *out = std::move(f.e);
    } else {
      stack_.back().e.Children.push_back(std::move(f.e));
    }
  }

  // A name at pos_; false when none starts there.
  bool ReadName(std::string* name) {
    const std::size_t start = pos_;
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      // Any validly encoded non-ASCII character is accepted in a name, even as its first. A broken
      // sequence ends the name.
      if (static_cast<unsigned char>(c) >= 0x80) {
        const auto [r, n] = gofmt::DecodeRune(in_, pos_);
        if (r < 0) break;
        pos_ += n;
        continue;
      }
      // Digits, '.' and '-' may continue a name but not start one.
      if (pos_ == start ? !IsAsciiNameStart(c) : !IsAsciiNameChar(c)) break;
      ++pos_;
    }
    *name = std::string(in_.substr(start, pos_ - start));
    return pos_ > start;
  }

  // Character data (or an attribute value) with entities decoded leniently.
  gofmt::error AppendText(std::string_view s, bool entities, std::string* out) {
    std::size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '&' && entities) {
        std::string text;
        std::size_t len = 0;
        if (KnownEntity(s, i, &text, &len)) {
          out->append(text);
          i += len;
        } else {
          out->push_back('&');  // kept as it stands
          ++i;
        }
        continue;
      }
      // Line ends are normalised: "\r\n" and a lone "\r" both become one "\n". A carriage return
      // written as "&#13;" takes the entity branch and is kept.
      if (c == '\r') {
        out->push_back('\n');
        i += (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        continue;
      }
      const auto [r, n] = gofmt::DecodeRune(s, i);
      if (r < 0) return Syntax("invalid UTF-8");
      if (!IsXmlChar(r)) return Syntax(gofmt::Sprintf("illegal character code U+%04X", r));
      out->append(s.substr(i, n));
      i += n;
    }
    return nullptr;
  }

  gofmt::error ReadText(std::string* out) {
    const std::size_t end = std::min(in_.find('<', pos_), in_.size());
    // The position moves only after the append, so an error names the line where this run of text
    // starts.
    auto err = AppendText(in_.substr(pos_, end - pos_), true, out);
    pos_ = end;
    return err;
  }

  // At "<?" or "<!": a processing instruction, comment, directive or CDATA
  // section; the text of a CDATA section is appended to text.
  gofmt::error ReadMarkup(std::string* text) {
    auto skip_past = [&](std::size_t from, std::string_view end) -> gofmt::error {
      const std::size_t at = in_.find(end, from);
      if (at == std::string_view::npos) {
        // Moving to the end makes the error name the last line, not the one where the construct
        // was opened.
        pos_ = in_.size();
        return Syntax("unexpected EOF");
      }
      pos_ = at + end.size();
      return nullptr;
    };
    if (At("<?")) {
      pos_ += 2;
      std::string target;
      if (!ReadName(&target)) return Syntax("expected target name after <?");
      return skip_past(pos_, "?>");
    }
    // The search starts after the opening four characters, so the dashes in "<!-->" cannot also
    // close the comment.
    if (At("<!--")) return skip_past(pos_ + 4, "-->");
    if (At("<![CDATA[")) {
      const std::size_t start = pos_ + 9;
      if (auto err = skip_past(start, "]]>")) return err;
      // The position is now past "]]>". For "<![CDATA[a]]>" at offset 0, start is 9 and the
      // position 13, so the length is 13 - 3 - 9 = 1.
      return AppendText(in_.substr(start, pos_ - 3 - start), false, text);
    }
    // A directive such as <!DOCTYPE ...>, with nested <...> and quoted texts.
    pos_ += 2;
    // In <!DOCTYPE a [<!ENTITY b "c>d">]> the inner "<" raises the depth to 1, the quoted ">" is
    // ignored, the next one brings it back to 0 and the last ends the directive.
    int depth = 0;
    char quote = 0;
    for (; pos_ < in_.size(); ++pos_) {
      const char c = in_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        ++depth;
      } else if (c == '>') {
        if (depth == 0) {
          ++pos_;
          return nullptr;
        }
        --depth;
      }
    }
    return Syntax("unexpected EOF");
  }

  // At "<" of a start tag.
  gofmt::error ReadStartTag(Element* e, bool* empty) {
    ++pos_;
    if (!ReadName(&e->Name)) return Syntax("expected element name after <");
    for (;;) {
      SkipSpace();
      if (pos_ >= in_.size()) return Syntax("unexpected EOF");
      if (in_[pos_] == '/') {
        ++pos_;
        if (pos_ >= in_.size()) return Syntax("unexpected EOF");
        if (in_[pos_] != '>') return Syntax("expected /> in element");
        ++pos_;
        *empty = true;
        return nullptr;
      }
      if (in_[pos_] == '>') {
        ++pos_;
        *empty = false;
        return nullptr;
      }
      Attribute a;
      // Space between attributes is optional, so a="1"b="2" is read as two.
      if (!ReadName(&a.Name)) return Syntax("expected attribute name in element");
      SkipSpace();
      if (pos_ >= in_.size()) return Syntax("unexpected EOF");
      if (in_[pos_] != '=') return Syntax("attribute name without = in element");
      ++pos_;
      SkipSpace();
      if (pos_ >= in_.size()) return Syntax("unexpected EOF");
      const char quote = in_[pos_];
      if (quote != '"' && quote != '\'') return Syntax("unquoted or missing attribute value in element");
      ++pos_;
      // Only the same kind of quote ends the value, so the other kind may appear inside it.
      const std::size_t end = in_.find(quote, pos_);
      if (end == std::string_view::npos) {
        pos_ = in_.size();
        return Syntax("unexpected EOF");
      }
      const std::string_view raw = in_.substr(pos_, end - pos_);
      if (raw.find('<') != std::string_view::npos) return Syntax("unescaped < inside quoted string");
      // Done before the position passes the closing quote, so an error points to the line where
      // the value starts.
      if (auto err = AppendText(raw, true, &a.Value)) return err;
      pos_ = end + 1;
      // Repeated names are all kept, in source order.
      e->Attrs.push_back(std::move(a));
    }
  }

  // At "</".
  gofmt::error ReadEndTag(std::string* name) {
    pos_ += 2;
    if (!ReadName(name)) return Syntax("expected element name after </");
    // Space may follow the name in an end tag but not come before it.
    SkipSpace();
    if (pos_ >= in_.size()) return Syntax("unexpected EOF");
    if (in_[pos_] != '>') return Syntax("invalid characters between </" + *name + " and >");
    ++pos_;
    return nullptr;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  // The root is at the front and the innermost open element at the back.
  std::vector<Frame> stack_;
};

}  // namespace

gofmt::error ReadFirst(std::string_view input, Element* out) {
  Element e;
  // The tree is built in a local element, so a failed read leaves the caller's out untouched.
  if (auto err = Reader(input).Read(&e)) return err;
  *out = std::move(e);
  return nullptr;
}

gofmt::error Decode(std::string_view input, std::string_view want, Element* out) {
  Element e;
  if (auto err = ReadFirst(input, &e)) return err;
  // The whole name is compared, including any prefix, so "a:b" does not match "b". On a mismatch
  // out stays unchanged.
  if (e.Name != want) {
    return gofmt::NewError("expected element type <" + std::string(want) + "> but have <" + e.Name + ">");
  }
  *out = std::move(e);
  return nullptr;
}

}  // namespace goxml
