/*
 * Exchanges XML messages with a service through a file and hands back the raw content of the
 * reply. A call wraps the caller's data in a request element, sends it behind kHeader, reads the
 * answer from the same descriptor and unwraps the matching reply element. The two public functions
 * share this path and differ in their element names and in whether the file is fixed or chosen by
 * the caller. No state is kept between calls, and a failure returns an empty string with the
 * error.
 */
#include "zor/shared/manage/manage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/goxml/goxml.h"
#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace manage {
namespace {

// The envelopes: an element whose one field is its raw content.
struct qvrRequestT {
  // Encode and DecodeEnvelope rely on the names kElement and Data, so another envelope type needs
  // just these two members.
  static constexpr char kElement[] = "qvrRequest";
  std::string Data;
};
struct qvrReplyT {
  static constexpr char kElement[] = "qvrReply";
  std::string Data;
};
struct jmtRequestT {
  static constexpr char kElement[] = "jmtRequest";
  std::string Data;
};
struct jmtReplyT {
  static constexpr char kElement[] = "jmtReply";
  std::string Data;
};

template <class T>
std::string Encode(const T& r) {
  return goxml::RawElement(T::kElement, r.Data);
}

// If decoding fails, r is left unchanged.
template <class T>
gofmt::error DecodeEnvelope(std::string_view raw, T* r) {
  goxml::Element e;
  if (auto err = goxml::Decode(raw, T::kElement, &e)) return err;
  r->Data = std::move(e.Inner);
  return nullptr;
}

// One exchange: the request goes in with a single write, and the reply is
// whatever the file then reads back to its end.
gofmt::Result<std::string> doCmdRequest(std::string_view file, zlog::Zlogop op, std::string_view envelope,
                                        std::string_view header) {
  const zlog::LogFields lf{zlog::mod::UPL_AGENT, op, nullptr};
  const std::string path = paths::P(file);

  // One descriptor serves both directions. Without O_CREAT a missing file is an error, O_CLOEXEC
  // keeps the descriptor out of executed programs, and O_NOCTTY stops a terminal device from
  // becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    auto err = pyxerr::NewOsError("open", path, errno);
    lf.Errorf("Open file %s failed, error = %s", path, err);
    return {"", err};
  }
  // Closes the descriptor on every return below, including the error ones.
  const safefile::FdCloser closer(fd);

  // Header and envelope are joined first because two writes could be taken as two separate
  // messages.
  std::string request;
  request.reserve(header.size() + envelope.size());
  request.append(header).append(envelope);
  ssize_t n;
  // An interrupted write that returns -1 has transferred nothing, so repeating the whole request
  // cannot send a part twice.
  do {
    n = ::write(fd, request.data(), request.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    auto err = pyxerr::NewOsError("write", path, errno);
    lf.Errorf("write file %s failed, error = %s", path, err);
    return {"", err};
  }
  // A short write is not continued, since the rest would go in as a second write: 4096 of 5000
  // bytes taken ends in ErrInternalError.
  if (static_cast<std::size_t>(n) < request.size()) {
    lf.Errorf("%s: %s, written: %d, requested: %d", "Error writing request to file", path, n, request.size());
    return {"", pyxerr::New(pyxerr::ErrInternalError, "Error writing request to file")};
  }

  // Special files of the services cannot seek; that is no failure.
  (void)::lseek(fd, 0, SEEK_SET);

  std::string reply;
  char buf[4096];
  // Reads until end of file, so a reply may exceed the buffer; 9000 bytes take at least three data
  // reads. An interrupted read simply goes round again, and any other error discards what was
  // collected.
  for (;;) {
    n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      reply.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      auto err = pyxerr::NewOsError("read", path, errno);
      lf.Errorf("read file %s failed, error = %s", path, err);
      return {"", err};
    }
  }
  return {std::move(reply), nullptr};
}

}  // namespace

gofmt::Result<std::string> DoQVRRequest(zlog::Zlogop op, std::string_view data) {
  const std::string envelope = Encode(qvrRequestT{std::string(data)});
  zlog::LogFields{zlog::mod::UPL_AGENT, zlog::op::LISTVOL, nullptr}.Infof("Sending request %s", envelope);
  auto [raw, err] = doCmdRequest(paths::kStorageManageCmd, op, envelope, kHeader);
  if (err) return {"", err};
  qvrReplyT reply;
  // The raw reply is logged here because the caller receives only the decoding error.
  if (auto perr = DecodeEnvelope(raw, &reply)) {
    zlog::LogFields{zlog::mod::UPL_AGENT, op, nullptr}.Errorf("Error decoding qvr reply, err: %s, data: %s", perr, raw);
    return {"", perr};
  }
  return {std::move(reply.Data), nullptr};
}

// The caller names the file to talk to. The returned text is the content inside the jmtReply
// element, without the element itself.
gofmt::Result<std::string> DoJMTRequest(std::string_view file, zlog::Zlogop op, std::string_view data) {
  const std::string envelope = Encode(jmtRequestT{std::string(data)});
  auto [raw, err] = doCmdRequest(file, op, envelope, kHeader);
  if (err) return {"", err};
  jmtReplyT reply;
  if (auto perr = DecodeEnvelope(raw, &reply)) {
    zlog::LogFields{zlog::mod::UPL_AGENT, op, nullptr}.Errorf("Error decoding jmt reply, err: %s, data: %s", perr, raw);
    return {"", perr};
  }
  return {std::move(reply.Data), nullptr};
}

}  // namespace manage
