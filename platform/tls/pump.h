#pragma once
// A TLS object whose encrypted side is memory, moved to and from a
// non-blocking socket by its owner: the socket's readiness, not OpenSSL,
// decides when a thread waits, and a whole TLS record is read or written in
// one system call.
//
//   tls::CipherIo io;
//   if (!tls::AttachCipherIo(ssl, &io)) ...   // before the first SSL_* call
//   tls::RecvCipher(fd, io);                  // socket -> io.in -> OpenSSL
//   SSL_read_ex(ssl, ...); SSL_write_ex(ssl, ...);
//   tls::SendCipher(fd, io);                  // OpenSSL -> io.out -> socket
//
// Not thread-safe: one thread at a time owns io and its TLS object.
#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

namespace tls {

// Bytes taken in but not yet used up. Holds no memory while empty after
// Release.
class ByteBuffer {
 public:
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  const char* data() const { return buf_.get() + begin_; }
  char* data() { return buf_.get() + begin_; }
  void Append(const char* data, size_t n);
  void Consume(size_t n);
  // Keeps the first n bytes only.
  void Truncate(size_t n);
  void Release();
  // Gives back the room beyond what is held, when that is much.
  void Shrink();

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// The ends of a TLS object that face the network: OpenSSL takes the bytes
// that came from `in` and leaves what is to be sent in `out`.
struct CipherIo {
  ByteBuffer in;
  std::string out;
  size_t out_sent = 0;  // of out, already on its way
  // The peer closed its side: once `in` is used up, OpenSSL reads the end of
  // the stream. Left unset, it is told to wait for more instead.
  bool eof = false;
  int error = 0;  // errno of a failed read or write; OpenSSL reads it as such
};

// Makes io both network ends of ssl (io must outlive ssl's use of it). False,
// with ssl unchanged, when no BIO can be made.
bool AttachCipherIo(SSL* ssl, CipherIo* io);

enum class Received { kBytes, kNothing, kEnd, kFailed };
// One read of what fd holds now, added to io.in: kNothing when nothing has
// come yet, kEnd at the end of the stream (io.eof is left to the caller),
// kFailed with io.error set.
Received RecvCipher(int fd, CipherIo& io);

enum class Sent { kAll, kPending, kFailed };
// Sends io.out as far as fd takes it now: kAll (io.out emptied), kPending
// (the socket is full), kFailed (io.error set). What went out is added to
// *bytes, when given.
Sent SendCipher(int fd, CipherIo& io, size_t* bytes = nullptr);

// The largest read RecvCipher makes.
inline constexpr size_t kCipherReadBytes = 64 * 1024;

}  // namespace tls
