/*
 * Wraps file access and program runs so that their failures come back as error values. RunLimited
 * starts a program under the request time limit, and CapturedFailure then judges its result.
 */
#include "zor/config/common/hostops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace common {

gofmt::error StatPath(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return nullptr;
  const int e = errno;
  if (missing) *missing = e == ENOENT;
  return pyxerr::NewOsError("stat", path, e);
}

gofmt::error ReadWholeFile(const std::string& path, std::string* out) {
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pyxerr::NewOsError("open", path, errno);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int e = errno;
      ::close(fd);
      // Drops what was read so far, so a failed read never passes for a short file.
      out->clear();
      return pyxerr::NewOsError("read", path, e);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return nullptr;
}

gofmt::error RunFailure(const exec::Result& res) {
  if (res.ok()) return nullptr;
  return gofmt::NewError(res.ErrorText());
}

pyxerr::Error CapturedFailure(const exec::Result& res, bool stderr_fails) {
  gofmt::error failure = RunFailure(res);
  // With stderr_fails set, a run that succeeded but wrote to its error stream is still a failure,
  // with no run error to wrap.
  if (!failure && !(stderr_fails && !res.err.empty())) return nullptr;
  return pyxerr::New(pyxerr::ErrInternalError, res.err, failure);
}

exec::Result RunLimited(const std::string& path, const std::vector<std::string>& args, exec::Capture capture) {
  exec::Cmd cmd{path, args, std::nullopt, capture};
  cmd.time_limit = kRequestProgramTimeLimit;
  return exec::Run(cmd);
}

}  // namespace common
