#pragma once
// Replacing a file so that readers see either the old content or the new one,
// never a part: the data goes to a temporary file in the same folder, is
// flushed to disk and renamed over the target. An existing target keeps its
// permission bits (and its owner, where the process may set it); a new one gets
// the mode the caller asks for. Also whole-file reading with the errno kept.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace safefile {

// Which step failed and why.
struct Failure {
  std::string op;    // "open", "write", "sync", "chmod", "rename", "read", "stat"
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

  // Writes data into a new temporary file beside path. new_mode applies when
  // path does not exist yet; otherwise the mode of the existing file is kept.
  bool Prepare(const std::string& path, std::string_view data, mode_t new_mode, Failure* fail = nullptr);
  // Renames the temporary file over the target and flushes the folder.
  bool Commit(Failure* fail = nullptr);
  // Removes the temporary file (also done by the destructor).
  void Discard();

  const std::string& target() const { return target_; }

 private:
  std::string target_;
  std::string temp_;
};

// Prepare and Commit in one step.
bool WriteFile(const std::string& path, std::string_view data, mode_t new_mode, Failure* fail = nullptr);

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

}  // namespace safefile
