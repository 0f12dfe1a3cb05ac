#pragma once
// Static file serving: safe resolution of a request path inside a root
// folder, content types, and answering with one file.
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https/headers.h"

namespace https {

// The content type of a file name by its extension, "" when unknown.
std::string ContentTypeByExtension(std::string_view name);
// The content type of data by its first bytes (text/plain, text/html,
// image/png, ..., else application/octet-stream).
std::string DetectContentType(std::string_view data);

enum class FileStatus { Ok, NotFound, Forbidden, Error };

struct ResolvedFile {
  FileStatus status = FileStatus::Error;
  std::string path;     // the real path of the file, inside the real root
  struct stat info {};  // its status
  bool is_dir = false;
  std::string error;  // readable reason when status is not Ok
  // The file as it was found and checked. It is read through this only,
  // never by its name again: what the name leads to may change meanwhile.
  std::shared_ptr<const safefile::FdCloser> opened;
  bool readable = false;  // opened for reading, not only found
  // Or, for a small file read before and unchanged since, its content.
  std::shared_ptr<const std::string> content;
};

// Finds name (a request path, already percent-decoded) inside root: name is
// cleaned as an absolute path so ".." cannot leave root, then the file is
// opened once, following symbolic links; one whose real path lies outside the
// real root is Forbidden. A missing file or a missing directory on its path
// is NotFound; no permission is Forbidden.
ResolvedFile ResolveInRoot(const std::string& root, std::string_view name);

// Answers req with the regular file f (from ResolveInRoot): content type by
// extension (else by its first bytes), Last-Modified, If-Modified-Since (304),
// one byte range (206 / 416). A file that cannot be read gives 403 or 500.
// A small file comes as the body; a larger one as resp.file, to be read as it
// is sent. Its steps, each deciding one thing, follow.
void ServeFile(const Request& req, Response& resp, const ResolvedFile& f);

// The status that answers in place of f when f is not a file to serve: 404,
// 403 or 500 as ResolveInRoot found it, 403 for a directory (the caller's to
// answer), 500 for anything else that is not a regular file; 0 for a regular
// file.
int RefusalStatus(const ResolvedFile& f);

// What the date preconditions of req decide for a file last modified at
// mtime (0: no modification time), by date only (no entity tags are made):
// If-Unmodified-Since (unless If-Match is sent) before a later change fails
// (412); If-Modified-Since (unless If-None-Match is sent) of GET or HEAD at
// or after the change is answered 304.
enum class Precondition { kNone, kFailed, kNotModified };
Precondition CheckPreconditions(const Request& req, time_t mtime);

// The content type of the file at path: by its extension, else by its first
// bytes, which head reads only then (nullopt when they cannot be read, and
// then the type is nullopt too).
std::optional<std::string> ContentTypeOf(std::string_view path,
                                         const std::function<std::optional<std::string>()>& head);

// What the Range header of a GET or HEAD req asks of a file of size bytes
// last modified at mtime: one satisfiable range is sent as that part; none,
// several, or an If-Range that is not exactly the file's date, the whole
// file; a malformed one, or one of which nothing lies in the file, is
// unsatisfiable (416).
struct RangePlan {
  enum class Kind { kWhole, kPart, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  uint64_t start = 0, length = 0;  // of kPart
};
RangePlan PlanRange(const Request& req, time_t mtime, uint64_t size);

}  // namespace https
