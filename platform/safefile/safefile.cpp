#include "platform/safefile/safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace safefile {
namespace {

bool Fail(Failure* fail, const char* op, const std::string& path, int errnum) {
  if (fail != nullptr) {
    fail->op = op;
    fail->path = path;
    fail->errnum = errnum;
  }
  return false;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

PendingFile::~PendingFile() { Discard(); }

void PendingFile::Discard() {
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

bool PendingFile::Prepare(const std::string& path, std::string_view data, mode_t new_mode, Failure* fail) {
  Discard();
  target_ = path;

  mode_t mode = new_mode & 07777;
  bool keep_owner = false;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
    keep_owner = true;
  } else if (errno != ENOENT) {
    return Fail(fail, "stat", path, errno);
  }

  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return Fail(fail, "open", path, errno);
  temp_.assign(buf.data());

  auto bail = [&](const char* op) {
    int e = errno;
    ::close(fd);
    Discard();
    return Fail(fail, op, path, e);
  };
  if (!WriteAll(fd, data)) return bail("write");
  if (keep_owner && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Only possible with the privilege to do so; otherwise the file is ours.
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
  if (::fchmod(fd, mode) != 0) return bail("chmod");
  if (::fsync(fd) != 0) return bail("sync");
  if (::close(fd) != 0) {
    int e = errno;
    Discard();
    return Fail(fail, "write", path, e);
  }
  return true;
}

bool PendingFile::Commit(Failure* fail) {
  if (temp_.empty()) return Fail(fail, "rename", target_, EINVAL);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int e = errno;
    Discard();
    return Fail(fail, "rename", target_, e);
  }
  temp_.clear();
  int dfd = ::open(DirOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool WriteFile(const std::string& path, std::string_view data, mode_t new_mode, Failure* fail) {
  PendingFile f;
  return f.Prepare(path, data, new_mode, fail) && f.Commit(fail);
}

bool ReadFile(const std::string& path, std::string* out, int* errnum) {
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errnum) *errnum = errno;
    return false;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errnum) *errnum = errno;
      ::close(fd);
      out->clear();
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

namespace {

bool Refuse(ReadFailure* fail, ReadRefusal refusal, int errnum, std::string* out) {
  out->clear();
  if (fail != nullptr) *fail = ReadFailure{refusal, errnum};
  return false;
}

}  // namespace

bool ReadRegularFile(const std::string& path, std::size_t max_bytes, std::string* out, ReadFailure* fail) {
  out->clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Refuse(fail, ReadRefusal::kNone, errno, out);
  // Devices are never opened: an open alone may act on some of them.
  if (!S_ISREG(st.st_mode)) return Refuse(fail, ReadRefusal::kNotRegular, 0, out);
  if (static_cast<std::size_t>(st.st_size) > max_bytes) return Refuse(fail, ReadRefusal::kTooLarge, 0, out);

  // The path may have been replaced since: the descriptor decides.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Refuse(fail, ReadRefusal::kNone, errno, out);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return Refuse(fail, ReadRefusal::kNone, errno, out);
  if (!S_ISREG(st.st_mode)) return Refuse(fail, ReadRefusal::kNotRegular, 0, out);
  if (static_cast<std::size_t>(st.st_size) > max_bytes) return Refuse(fail, ReadRefusal::kTooLarge, 0, out);

  // One byte past the limit tells a file that grew while being read.
  char buf[16384];
  for (;;) {
    const std::size_t room = max_bytes + 1 - out->size();
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Refuse(fail, ReadRefusal::kNone, errno, out);
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
    if (out->size() > max_bytes) return Refuse(fail, ReadRefusal::kTooLarge, 0, out);
  }
  return true;
}

std::string RefusalText(const ReadFailure& f, std::size_t max_bytes) {
  switch (f.refusal) {
    case ReadRefusal::kNotRegular:
      return "not a regular file";
    case ReadRefusal::kTooLarge:
      return "larger than " + std::to_string(max_bytes) + " bytes";
    case ReadRefusal::kNone:
      break;
  }
  return "";
}

}  // namespace safefile
