/*
 * Joins an OpenSSL object to a non-blocking socket through memory. RecvCipher appends what the
 * socket holds to io.in, from which CipherRead feeds OpenSSL; CipherWrite collects OpenSSL's
 * output in io.out, which SendCipher sends from out_sent on. The callbacks and the socket
 * functions meet only in the CipherIo, which the BIO points to but does not own. Its error and eof
 * fields reach OpenSSL only after the bytes in io.in are used up.
 */
#include "platform/tls/pump.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tls {
namespace {

constexpr size_t kMinBuffer = 4096;
// After sending more than this at once, io.out lets its memory go.
constexpr size_t kKeptOutBytes = 64 * 1024;

// The order of the answers matters: held bytes come first, so data that arrived before a failure
// or the end of the stream is still read.
int CipherRead(BIO* b, char* data, int len) {
  auto* io = static_cast<CipherIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!io->in.empty()) {
    size_t n = std::min(io->in.size(), size_t(std::max(len, 0)));
    std::memcpy(data, io->in.data(), n);
    io->in.Consume(n);
    return int(n);
  }
  if (io->error != 0) {
    errno = io->error;
    return -1;
  }
  if (io->eof) return 0;
  // This flag makes OpenSSL report SSL_ERROR_WANT_READ; without it the -1 would count as a
  // failure.
  BIO_set_retry_read(b);
  return -1;
}

int CipherWrite(BIO* b, const char* data, int len) {
  auto* io = static_cast<CipherIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len > 0) io->out.append(data, size_t(len));
  return len;
}

long CipherCtrl(BIO* b, int cmd, long, void*) {
  auto* io = static_cast<CipherIo*>(BIO_get_data(b));
  switch (cmd) {
    // Nothing is held back here, but success must be reported, or a handshake would stop at its
    // flush.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return io->eof ? 1 : 0;
    case BIO_CTRL_PENDING:
      return long(io->in.size());
    case BIO_CTRL_WPENDING:
      return long(io->out.size() - io->out_sent);
    default:
      return 0;
  }
}

BIO_METHOD* CipherMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cipher io");
    if (bm != nullptr) {
      BIO_meth_set_read(bm, CipherRead);
      BIO_meth_set_write(bm, CipherWrite);
      BIO_meth_set_ctrl(bm, CipherCtrl);
    }
    return bm;
  }();
  return m;
}

}  // namespace

void ByteBuffer::Append(const char* data, size_t n) {
  if (n == 0) return;
  if (cap_ - end_ < n) {
    size_t held = size();
    // Sliding the bytes to the front is chosen only when they fill at most half the buffer, which
    // keeps the copying small.
    if (cap_ - held >= n && held <= cap_ / 2) {
      std::memmove(buf_.get(), buf_.get() + begin_, held);
    } else {
      // "abc" followed by 10000 bytes asks for max(4096, 8192, 10003), so an append larger than
      // the doubled size still fits.
      size_t cap = std::max({kMinBuffer, cap_ * 2, held + n});
      std::unique_ptr<char[]> bigger(new char[cap]);
      if (held > 0) std::memcpy(bigger.get(), buf_.get() + begin_, held);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = held;
  }
  std::memcpy(buf_.get() + end_, data, n);
  end_ += n;
}

void ByteBuffer::Consume(size_t n) {
  begin_ += std::min(n, size());
  if (begin_ == end_) begin_ = end_ = 0;
}

void ByteBuffer::Truncate(size_t n) {
  if (n < size()) end_ = begin_ + n;
  if (begin_ == end_) begin_ = end_ = 0;
}

void ByteBuffer::Release() {
  buf_.reset();
  cap_ = begin_ = end_ = 0;
}

void ByteBuffer::Shrink() {
  const size_t held = size();
  if (held == 0) return Release();
  if (cap_ <= std::max(kMinBuffer, 2 * held)) return;
  std::unique_ptr<char[]> fit(new char[held]);
  std::memcpy(fit.get(), buf_.get() + begin_, held);
  buf_ = std::move(fit);
  cap_ = end_ = held;
  begin_ = 0;
}

bool AttachCipherIo(SSL* ssl, CipherIo* io) {
  BIO* bio = CipherMethod() != nullptr ? BIO_new(CipherMethod()) : nullptr;
  if (bio == nullptr) return false;
  BIO_set_data(bio, io);
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  // The same BIO at both ends hands over a single reference, which ssl frees.
  SSL_set_bio(ssl, bio, bio);
  return true;
}

Received RecvCipher(int fd, CipherIo& io) {
  // The thread's buffer; only what OpenSSL has not taken yet is kept.
  thread_local char scratch[kCipherReadBytes];
  for (;;) {
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      io.in.Append(scratch, size_t(n));
      return Received::kBytes;
    }
    if (n == 0) return Received::kEnd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::kNothing;
    io.error = errno;
    return Received::kFailed;
  }
}

Sent SendCipher(int fd, CipherIo& io, size_t* bytes) {
  std::string& out = io.out;
  while (io.out_sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + io.out_sent, out.size() - io.out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      io.out_sent += size_t(n);
      if (bytes != nullptr) *bytes += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kPending;
    // A return of 0 sets no errno, and a stored 0 would mean "no error" to CipherRead, so EPIPE
    // stands in.
    io.error = n < 0 ? errno : EPIPE;
    return Sent::kFailed;
  }
  io.out_sent = 0;
  if (out.capacity() > kKeptOutBytes) {
    std::string().swap(out);  // after a large answer
  } else {
    out.clear();
  }
  return Sent::kAll;
}

}  // namespace tls
