#pragma once
// Replacing a file so that readers see either the old content or the new one,
// never a part: the data goes to a temporary file in the same folder, is
// flushed to disk and renamed over the target. An existing target keeps its
// permission bits (and its owner, where the process may set it); a new one gets
// the mode the caller asks for. A path that is a symbolic link is followed: the
// file it ends at is replaced in its own folder and the link stays.
//
// Temporary files are named "." + the target's name + "." + six random
// characters + ".tmp", so that folder readers that skip hidden files or take
// only their own suffix never take one; the readers of this code skip them by
// IsTemporaryName (ListFolder does). One left by a crash is removed by
// RemoveTemporaries.
//
// Also whole-file reading with the errno kept.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace safefile {

// Which step failed and why.
struct Failure {
  std::string op;    // "open", "write", "sync", "chmod", "rename", "read", "stat", "readdirent"
  std::string path;  // the file the step worked on (the temporary file for write steps)
  int errnum = 0;
};

// A replacement written but not yet in place. Prepare writes the temporary
// file; Commit renames it over the target. A pending file that is never
// committed is removed by the destructor, so a failure before Commit leaves
// the target as it was.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Writes data into a new temporary file beside path (beside the file a
  // symbolic link at path ends at). new_mode applies when that file does not
  // exist yet; otherwise its mode is kept.
  bool Prepare(const std::string& path, std::string_view data, mode_t new_mode, Failure* fail = nullptr);
  // Renames the temporary file over the target and flushes the folder.
  bool Commit(Failure* fail = nullptr);
  // Removes the temporary file (also done by the destructor).
  void Discard();

  // The file Commit replaces (symbolic links followed).
  const std::string& target() const { return target_; }
  // Whether a prepared replacement waits for Commit.
  bool pending() const { return !temp_.empty(); }

 private:
  std::string target_;
  std::string temp_;
};

// Prepare and Commit in one step.
bool WriteFile(const std::string& path, std::string_view data, mode_t new_mode, Failure* fail = nullptr);

// Whether a folder entry's name is of the temporary form above.
bool IsTemporaryName(std::string_view name);

// The entry names of dir, sorted, without ".", ".." and temporary files. On
// failure returns false, clears *names and fills *fail: op "open" when dir
// cannot be opened, "readdirent" when reading its entries fails.
bool ListFolder(const std::string& dir, std::vector<std::string>* names, Failure* fail = nullptr);

// Removes the regular files of dir whose names are of the temporary form;
// returns their paths. Only for a folder no one writes into at the time (at
// start, before serving).
std::vector<std::string> RemoveTemporaries(const std::string& dir);

// Closes a descriptor when it goes out of scope (-1 holds none). It can be
// handed on, and closed before its end (reset).
class FdCloser {
 public:
  FdCloser() = default;
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser();
  FdCloser(FdCloser&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FdCloser& operator=(FdCloser&& other) noexcept;
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int fd() const { return fd_; }
  // Closes the descriptor now; it then holds none.
  void reset();

 private:
  int fd_ = -1;
};

// Reads the whole file into *out. On failure returns false and sets *errnum.
bool ReadFile(const std::string& path, std::string* out, int* errnum = nullptr);

// The most a file named from outside (a request, a stored setting) may hold.
inline constexpr std::size_t kMaxNamedFileBytes = std::size_t{1} << 20;

// Why ReadRegularFile refused.
enum class ReadRefusal {
  kNone,        // a system call failed: errnum says why
  kNotRegular,  // a directory, FIFO, device or socket
  kTooLarge,    // more than max_bytes
};
struct ReadFailure {
  ReadRefusal refusal = ReadRefusal::kNone;
  int errnum = 0;
};

// Reads path whole when it is a regular file (a symbolic link is followed) of
// at most max_bytes. Nothing else is read, and nothing can make the call wait:
// the type is checked before the file is opened, the open does not block (a
// FIFO without a writer), and the descriptor is checked again before the
// first read. On failure returns false, clears *out and fills *fail.
bool ReadRegularFile(const std::string& path, std::size_t max_bytes, std::string* out, ReadFailure* fail = nullptr);

// "not a regular file", "larger than 1048576 bytes", or "" for kNone.
std::string RefusalText(const ReadFailure& f, std::size_t max_bytes);

namespace testing {
// Called before a temporary file is flushed to disk ("sync") and before it is
// renamed over its target ("rename"), with the target: the crash points of a
// replacement. Null removes the hook.
void SetStepHook(std::function<void(std::string_view step, const std::string& target)> hook);
}  // namespace testing

}  // namespace safefile
