#pragma once
// Entries that the calling thread makes in a row, with no wait between them,
// written together: while a Group lives, this thread's entries are composed
// and queued as usual, and the Group's end writes them with one write (each
// entry whole, in call order, and before the end returns). Groups nest; the
// outermost end writes.
//
//   { zlog::Group together; log.Debugf("a"); log.Debugf("b"); }  // one write
namespace zlog {

class Group {
 public:
  Group();
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

 private:
  bool counted_ = false;
};

}  // namespace zlog
