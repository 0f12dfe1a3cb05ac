/*
 * Replaces files whole and reads them back, with or without limits. For a write, Prepare fills and
 * syncs a temporary file beside the target, then Commit renames it over the target, so whoever
 * opens the path gets the old content or the new, not a mixture. temp_ names the temporary the
 * object still owns, and Discard removes it on failure or destruction. ListFolder hides such
 * temporaries by their name pattern and RemoveTemporaries deletes them. ReadRegularFile refuses
 * devices and oversized files, which ReadFile does not check for.
 */
#include "platform/safefile/safefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/base/thread_annotations.h"

namespace safefile {
namespace {

// Returns false in every case so that callers can report and return in one statement. The error
// number comes in as a value because clean-up calls may change errno first.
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

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kRandomChars = 6;  // mkostemps' Xs

// The file that writing path replaces: path itself, or the end of the chain
// of symbolic links that starts there (which need not exist yet).
bool ResolveLinks(const std::string& path, std::string* out, int* errnum) {
  std::string p = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // ENOENT is a success here: p is a new file, or the missing end of a dangling link, and
      // writing will create it.
      if (errno != ENOENT) break;
      *out = p;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      *out = p;
      return true;
    }
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) break;
    // readlink cuts a long target without an error, so a completely filled buffer is treated as
    // cut off.
    if (n == 0 || static_cast<size_t>(n) == sizeof buf) {
      errno = ENAMETOOLONG;
      break;
    }
    const std::string target(buf, static_cast<size_t>(n));
    // A relative target counts from the link's own directory: "/a/b/link" pointing to "../c"
    // becomes "/a/b/../c".
    p = target.front() == '/' ? target : DirOf(p) + "/" + target;
    errno = ELOOP;  // should the chain not end
  }
  *errnum = errno;
  return false;
}

std::atomic<bool> g_has_hook{false};
base::Mutex g_hook_mu;
std::function<void(std::string_view, const std::string&)> g_hook ZOR_GUARDED_BY(g_hook_mu);

void Step(std::string_view step, const std::string& target) {
  if (!g_has_hook.load(std::memory_order_acquire)) return;
  // The hook is copied under the lock and called after its release, so a hook may itself call
  // SetStepHook without deadlock.
  std::function<void(std::string_view, const std::string&)> hook;
  {
    base::MutexLock lk(g_hook_mu);
    hook = g_hook;
  }
  if (hook) hook(step, target);
}

// Loops because write may take only part of the data. On false, errno still holds the reason for
// the caller to report.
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
  // A non-empty temp_ means the temporary exists and belongs to this object; clearing it makes a
  // second call harmless.
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

bool PendingFile::Prepare(const std::string& path, std::string_view data, mode_t new_mode, Failure* fail) {
  Discard();
  int link_err = 0;
  if (!ResolveLinks(path, &target_, &link_err)) {
    target_ = path;
    return Fail(fail, "stat", path, link_err);
  }

  mode_t mode = new_mode & 07777;
  bool keep_owner = false;
  struct stat old {};
  if (::stat(target_.c_str(), &old) == 0) {
    // An existing file keeps its permission bits and new_mode is ignored: a 0600 file written with
    // new_mode 0644 stays 0600.
    mode = old.st_mode & 07777;
    keep_owner = true;
  } else if (errno != ENOENT) {
    return Fail(fail, "stat", target_, errno);
  }

  // The temporary sits in the target's directory because rename cannot cross file systems. For
  // "/d/a.conf" the template is "/d/.a.conf.XXXXXX.tmp", the shape IsTemporaryName looks for.
  std::string tmpl =
      DirOf(target_) + "/." + BaseOf(target_) + "." + std::string(kRandomChars, 'X') + std::string(kTempSuffix);
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // Created with mode 0600.
  int fd = ::mkostemps(buf.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC);
  if (fd < 0) return Fail(fail, "open", target_, errno);
  temp_.assign(buf.data());

  auto bail = [&](const char* op) {
    int e = errno;
    ::close(fd);
    Discard();
    return Fail(fail, op, target_, e);
  };
  if (!WriteAll(fd, data)) return bail("write");
  if (keep_owner && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Only possible with the privilege to do so; otherwise the file is ours.
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
  // Comes after fchown, since a change of owner can clear the set-user-ID and set-group-ID bits.
  if (::fchmod(fd, mode) != 0) return bail("chmod");
  Step("sync", target_);
  // The data must reach the disk before Commit renames the file, or a crash could leave the
  // target's name on incomplete content.
  if (::fsync(fd) != 0) return bail("sync");
  // close can report a late write error. bail is not used here because it would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    Discard();
    return Fail(fail, "write", target_, e);
  }
  return true;
}

bool PendingFile::Commit(Failure* fail) {
  // Without a successful Prepare, or after an earlier Commit, there is nothing to rename and the
  // call fails with EINVAL.
  if (temp_.empty()) return Fail(fail, "rename", target_, EINVAL);
  Step("rename", target_);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int e = errno;
    Discard();
    return Fail(fail, "rename", target_, e);
  }
  // The temporary's name is gone after the rename, so Discard must no longer try to unlink it.
  temp_.clear();
  // Syncing the directory makes the rename itself last through a crash. Its failure is not
  // reported, because the new content is already in place.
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

bool IsTemporaryName(std::string_view name) {
  // "." base "." six random characters ".tmp"
  const size_t tail = 1 + kRandomChars + kTempSuffix.size();
  // tail is 1 + 6 + 4 = 11, so the shortest match has 13 characters, such as ".a.Ab12Cd.tmp" with
  // a one-letter base.
  if (name.size() < 2 + tail || name.front() != '.' || !name.ends_with(kTempSuffix)) return false;
  const std::string_view random = name.substr(name.size() - kTempSuffix.size() - kRandomChars, kRandomChars);
  return name[name.size() - tail] == '.' &&
         std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

bool ListFolder(const std::string& dir, std::vector<std::string>* names, Failure* fail) {
  names->clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(fail, "open", dir, errno);
  // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && !IsTemporaryName(name)) names->push_back(std::move(name));
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) {
    names->clear();
    return Fail(fail, "readdirent", dir, e);
  }
  std::sort(names->begin(), names->end());
  return true;
}

// Call this only while no writer is between Prepare and Commit in dir: a temporary still in use
// matches too, and its Commit would then fail.
std::vector<std::string> RemoveTemporaries(const std::string& dir) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  const std::string base = dir.ends_with('/') ? dir : dir + "/";
  std::vector<std::string> found;
  while (dirent* e = ::readdir(d)) {
    if (IsTemporaryName(e->d_name)) found.push_back(base + e->d_name);
  }
  ::closedir(d);
  // Names are gathered before anything is unlinked, so the directory does not change under
  // readdir. lstat keeps links and folders with a matching name, and files that cannot be removed
  // are left out of the result.
  for (const std::string& p : found) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(p.c_str()) == 0) removed.push_back(p);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

FdCloser::~FdCloser() { reset(); }

FdCloser& FdCloser::operator=(FdCloser&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and lose it.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FdCloser::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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

// kNone goes with the errno of a failed system call, the other refusals with 0. Clearing out keeps
// a partial read from reaching the caller.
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
  const FdCloser closer(fd);
  if (::fstat(fd, &st) != 0) return Refuse(fail, ReadRefusal::kNone, errno, out);
  if (!S_ISREG(st.st_mode)) return Refuse(fail, ReadRefusal::kNotRegular, 0, out);
  if (static_cast<std::size_t>(st.st_size) > max_bytes) return Refuse(fail, ReadRefusal::kTooLarge, 0, out);

  // One byte past the limit tells a file that grew while being read.
  char buf[16384];
  for (;;) {
    // With max_bytes 100 and 100 bytes held, room is 1: a read of 0 ends in success, while one
    // more byte makes 101 and is refused as too large.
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

namespace testing {
void SetStepHook(std::function<void(std::string_view step, const std::string& target)> hook) {
  base::MutexLock lk(g_hook_mu);
  // The flag lets Step skip the mutex when no hook is set. A Step that sees it true early waits
  // for the lock and then finds the new hook; an empty function turns the hook off.
  g_has_hook.store(static_cast<bool>(hook), std::memory_order_release);
  g_hook = std::move(hook);
}
}  // namespace testing

}  // namespace safefile
