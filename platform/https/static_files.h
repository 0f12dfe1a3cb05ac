#pragma once
// Static file serving: safe resolution of a request path inside a root
// folder, content types, and answering with one file.
#include <sys/stat.h>

#include <memory>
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
  std::string path;   // the real path of the file, inside the real root
  struct stat info{};  // its status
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
// is sent.
void ServeFile(const Request& req, Response& resp, const ResolvedFile& f);

}  // namespace https
