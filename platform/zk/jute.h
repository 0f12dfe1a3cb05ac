#pragma once
// The ZooKeeper wire encoding: big-endian integers, length-prefixed buffers and
// strings (-1 for none), length-prefixed vectors, one byte per boolean.
#include <cstdint>
#include <string>
#include <string_view>

namespace zk::jute {

class Writer {
 public:
  void Int(int32_t v);
  void Long(int64_t v);
  void Bool(bool v) { out_ += static_cast<char>(v ? 1 : 0); }
  void Buffer(std::string_view b);  // also ustring
  void Raw(std::string_view b) { out_.append(b); }
  const std::string& bytes() const { return out_; }
  std::string&& take() { return std::move(out_); }
  // The frame for sending: the 4-byte length, then the bytes.
  std::string Frame() const;

 private:
  std::string out_;
};

// Reads from a byte range; a read past the end or a bad length marks the reader
// failed and yields zero values from then on.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  int32_t Int();
  int64_t Long();
  bool Bool();
  std::string Buffer();  // a length of -1 reads as empty
  bool ok() const { return ok_; }
  size_t remaining() const { return in_.size() - pos_; }

 private:
  bool Need(size_t n);
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace zk::jute
