/*
 * Turns integers, booleans and buffers into ZooKeeper's wire bytes and back. Reads check the
 * remaining length through Need, whose failure sticks, so a caller can read several fields and
 * test ok() once.
 */
#include "platform/zk/jute.h"

namespace zk::jute {

void Writer::Int(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) out_ += static_cast<char>((u >> s) & 0xff);
}

void Writer::Long(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  Int(static_cast<int32_t>(u >> 32));
  Int(static_cast<int32_t>(u & 0xffffffffu));
}

void Writer::Buffer(std::string_view b) {
  Int(static_cast<int32_t>(b.size()));
  out_.append(b);
}

std::string Writer::Frame() const {
  Writer w;
  w.Int(static_cast<int32_t>(out_.size()));
  w.Raw(out_);
  return w.take();
}

// Compares with what remains instead of adding n to pos_, so a huge n cannot overflow the sum.
bool Reader::Need(size_t n) {
  if (!ok_ || in_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

int32_t Reader::Int() {
  if (!Need(4)) return 0;
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(in_[pos_ + i]);
  pos_ += 4;
  return static_cast<int32_t>(u);
}

int64_t Reader::Long() {
  auto hi = static_cast<uint32_t>(Int());
  auto lo = static_cast<uint32_t>(Int());
  return static_cast<int64_t>((uint64_t{hi} << 32) | lo);
}

bool Reader::Bool() {
  if (!Need(1)) return false;
  return in_[pos_++] != 0;
}

// A length of -1 leaves the reader good, while any other negative length, or one beyond the
// remaining bytes, marks it failed.
std::string Reader::Buffer() {
  int32_t n = Int();
  if (!ok_ || n == -1) return {};
  if (n < 0 || !Need(static_cast<size_t>(n))) {
    ok_ = false;
    return {};
  }
  std::string out(in_.substr(pos_, static_cast<size_t>(n)));
  pos_ += static_cast<size_t>(n);
  return out;
}

}  // namespace zk::jute
