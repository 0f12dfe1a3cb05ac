#include "platform/https/static_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/https/url.h"
#include "platform/strings/strings.h"

namespace https {

std::string ContentTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = strings::AsciiLower(base.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  auto starts = [&](std::string_view d, std::string_view sig) { return d.substr(0, sig.size()) == sig; };
  // Byte-order marks.
  if (starts(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  size_t ws = 0;
  while (ws < data.size() &&
         (data[ws] == ' ' || data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\r' || data[ws] == '\f')) {
    ++ws;
  }
  std::string_view text = data.substr(ws);
  // HTML: a known tag followed by a blank or ">".
  static const char* kHtml[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (const char* tag : kHtml) {
    std::string_view t(tag);
    if (text.size() > t.size() && strings::EqualFold(text.substr(0, t.size()), t) &&
        (text[t.size()] == ' ' || text[t.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (starts(text, "<?xml")) return "text/xml; charset=utf-8";
  if (starts(data, "%PDF-")) return "application/pdf";
  if (starts(data, "%!PS-Adobe-")) return "application/postscript";
  if (starts(data, "GIF87a") || starts(data, "GIF89a")) return "image/gif";
  if (starts(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts(data, "\xFF\xD8\xFF")) return "image/jpeg";
  if (data.size() >= 14 && starts(data, "RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts(data, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (starts(data, "PK\x03\x04")) return "application/zip";
  if (starts(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (starts(data, std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  for (unsigned char ch : data) {
    if (ch <= 0x08 || ch == 0x0B || (ch >= 0x0E && ch <= 0x1A) || (ch >= 0x1C && ch <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

namespace {

FileStatus StatusOfErrno(int e) {
  if (e == ENOENT || e == ENOTDIR) return FileStatus::NotFound;
  if (e == EACCES || e == EPERM) return FileStatus::Forbidden;
  return FileStatus::Error;
}

// Where descriptor fd leads, through /proc; "" when it cannot tell.
std::string PathOfDescriptor(int fd) {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  if (n > 0 && size_t(n) < sizeof buf && buf[0] == '/') return std::string(buf, size_t(n));
  return {};
}

// The kernel resolves the path in one walk; its result is read back from the
// descriptor. realpath(3) would look at every component on its own.
std::string RealPath(const std::string& p, int* err) {
  int fd = open(p.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return {};
  }
  std::string real = PathOfDescriptor(fd);
  close(fd);
  if (!real.empty()) return real;
  char* r = realpath(p.c_str(), nullptr);  // no /proc
  if (r == nullptr) {
    *err = errno;
    return {};
  }
  std::string out(r);
  free(r);
  return out;
}

bool HaveProcDescriptors() {
  static const bool have = access("/proc/self/fd", X_OK) == 0;
  return have;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Contents of small files read before, by the file they were read from
// (device and inode), kept for as long as the file opened shows the very same
// status (size, times, mode): a file that changes or is replaced is read
// anew. Shards with a lock each; a thread keeps to one shard, so the I/O
// threads seldom meet on a lock.
struct Content {
  struct stat info;
  std::string data;
};

constexpr size_t kShards = 8;
// Larger files are sent as they are read: a client that stops reading holds
// a piece of one, not all of it.
constexpr size_t kMaxFileBytes = size_t(64) << 10;
constexpr size_t kMaxContentBytes = size_t(2) << 20;  // per shard
// A file's content is kept only when its last change is this much older
// than the read: file times are coarse, so a change within the same tick
// as the read would not show in them.
constexpr time_t kSettledSeconds = 2;

// A served folder as found before: the folder itself, open, and its real
// path. It stands for as long as the folder's name leads to that folder.
struct Root {
  std::shared_ptr<const safefile::FdCloser> dir;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string real;
};
constexpr size_t kMaxRoots = 16;  // per shard

struct Named {
  struct stat info;
  std::string path;  // the real path found when it was opened
};
constexpr size_t kMaxNames = 256;  // per shard

struct Shard {
  base::Mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const Content>> contents ZOR_GUARDED_BY(mu);  // device, inode
  size_t content_bytes ZOR_GUARDED_BY(mu) = 0;
  std::unordered_map<std::string, Root> roots ZOR_GUARDED_BY(mu);  // by the name given
  // Names that led to a folder or a small file: root, NUL, clean name. Such
  // a name is answered from the file's kept content while it still leads to
  // the very same file; nothing is opened by the name.
  std::unordered_map<std::string, Named> names ZOR_GUARDED_BY(mu);
};

Shard& MyShard() {
  static Shard shards[kShards];
  static std::atomic<size_t> next{0};
  thread_local Shard& mine = shards[next.fetch_add(1, std::memory_order_relaxed) % kShards];
  return mine;
}

std::string FileKey(const struct stat& info) { return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino); }

// A descriptor that reads the file f opened: that one, or, when it was opened
// only to be found, a new one on the very same file (through /proc, not by
// its name).
std::shared_ptr<const safefile::FdCloser> ForReading(const ResolvedFile& f, int* err) {
  if (!f.opened) {
    *err = EBADF;
    return nullptr;
  }
  if (f.readable) return f.opened;
  int flags = fcntl(f.opened->fd(), F_GETFL);
  if (flags < 0) {
    *err = errno;
    return nullptr;
  }
  if ((flags & O_PATH) == 0) return f.opened;
  int fd =
      open(("/proc/self/fd/" + std::to_string(f.opened->fd())).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  return std::make_shared<const safefile::FdCloser>(fd);
}

// Up to max bytes of fd from offset; false on a read error.
bool ReadAt(int fd, uint64_t offset, size_t max, std::string* out, int* err) {
  out->resize(max);
  size_t got = 0;
  while (got < max) {
    ssize_t n = pread(fd, out->data() + got, max - got, off_t(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return false;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  out->resize(got);
  return true;
}

// The content of the small file f (from ResolveInRoot), from the cache when
// it is still the same file.
bool SmallContent(const ResolvedFile& f, std::string* out, int* err) {
  if (f.content) {
    *out = *f.content;
    return true;
  }
  Shard& sh = MyShard();
  std::string key = FileKey(f.info);
  {
    base::MutexLock lock(sh.mu);
    auto it = sh.contents.find(key);
    if (it != sh.contents.end() && SameFile(it->second->info, f.info)) {
      *out = it->second->data;
      return true;
    }
  }
  std::shared_ptr<const safefile::FdCloser> h = ForReading(f, err);
  if (!h || !ReadAt(h->fd(), 0, size_t(f.info.st_size), out, err)) return false;
  // Kept only when the file was the same before and after the read, and had
  // settled before it.
  struct stat info {};
  if (fstat(h->fd(), &info) != 0 || !SameFile(info, f.info) || out->size() != size_t(info.st_size) ||
      time(nullptr) - info.st_ctim.tv_sec < kSettledSeconds || time(nullptr) - info.st_mtim.tv_sec < kSettledSeconds) {
    return true;
  }
  auto c = std::make_shared<Content>(Content{info, *out});
  base::MutexLock lock(sh.mu);
  auto& slot = sh.contents[key];
  if (slot) sh.content_bytes -= slot->data.size();
  if (sh.content_bytes + c->data.size() > kMaxContentBytes) {
    sh.contents.clear();
    sh.content_bytes = 0;
    sh.contents[key] = c;
  } else {
    slot = c;
  }
  sh.content_bytes += c->data.size();
  return true;
}

// The folder, or the kept content of the file, that name led to, when name
// still leads to that very one.
bool FromKeptName(const std::string& key, const std::string& full, ResolvedFile* f) {
  Shard& sh = MyShard();
  Named named;
  {
    base::MutexLock lock(sh.mu);
    auto it = sh.names.find(key);
    if (it == sh.names.end()) return false;
    named = it->second;
  }
  struct stat now {};
  if (stat(full.c_str(), &now) != 0 || !SameFile(now, named.info)) return false;
  if (S_ISDIR(now.st_mode)) {
    // Nothing is read from a folder: its name answers only whether it is one.
    f->info = now;
    f->path = std::move(named.path);
    f->is_dir = true;
    f->status = FileStatus::Ok;
    return true;
  }
  base::MutexLock lock(sh.mu);
  auto it = sh.contents.find(FileKey(now));
  if (it == sh.contents.end() || !SameFile(it->second->info, now)) return false;
  f->content = std::shared_ptr<const std::string>(it->second, &it->second->data);
  f->info = now;
  f->path = std::move(named.path);
  f->status = FileStatus::Ok;
  return true;
}

// Remembers that name led to the folder or small regular file f.
void KeepName(const std::string& key, const ResolvedFile& f) {
  if (f.status != FileStatus::Ok) return;
  if (!S_ISDIR(f.info.st_mode) && (!S_ISREG(f.info.st_mode) || uint64_t(f.info.st_size) > kMaxFileBytes)) return;
  Shard& sh = MyShard();
  base::MutexLock lock(sh.mu);
  if (sh.names.size() >= kMaxNames && !sh.names.count(key)) sh.names.clear();
  sh.names[key] = Named{f.info, f.path};
}

// The folder root names, open: from the shard when the name still leads to
// the folder found before.
std::optional<Root> OpenRoot(const std::string& root) {
  struct stat now {};
  if (stat(root.c_str(), &now) != 0 || !S_ISDIR(now.st_mode)) return std::nullopt;
  Shard& sh = MyShard();
  {
    base::MutexLock lock(sh.mu);
    auto it = sh.roots.find(root);
    if (it != sh.roots.end() && it->second.dev == now.st_dev && it->second.ino == now.st_ino) return it->second;
  }
  int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Root r;
  r.dir = std::make_shared<const safefile::FdCloser>(fd);
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::nullopt;
  r.dev = info.st_dev;
  r.ino = info.st_ino;
  r.real = PathOfDescriptor(fd);
  if (r.real.empty()) return std::nullopt;
  base::MutexLock lock(sh.mu);
  if (sh.roots.size() >= kMaxRoots) sh.roots.clear();
  sh.roots[root] = r;
  return r;
}

// The common case in one step: a path without symbolic links, opened for
// reading by the kernel's walk beneath the open root, which cannot leave it.
// False when that walk does not find it so (a link on the way, an error, a
// kernel without the call): the caller then takes the general way.
bool OpenPlainBeneath(const std::string& root, const std::string& clean, ResolvedFile* f) {
  std::optional<Root> r = OpenRoot(root);
  if (!r) return false;
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* rel = clean == "/" ? "." : clean.c_str() + 1;
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) return false;
  long fd = syscall(SYS_openat2, r->dir->fd(), rel, &how, sizeof how);
  if (fd < 0) {
    if (errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
    return false;
  }
  auto opened = std::make_shared<const safefile::FdCloser>(int(fd));
  if (fstat(int(fd), &f->info) != 0) return false;
  f->path = clean == "/" ? r->real : r->real == "/" ? clean : r->real + clean;
  f->is_dir = S_ISDIR(f->info.st_mode);
  f->opened = std::move(opened);
  f->readable = true;
  f->status = FileStatus::Ok;
  return true;
}

bool Inside(const std::string& real, const std::string& real_root) {
  return real == real_root || real.rfind(real_root == "/" ? "/" : real_root + "/", 0) == 0;
}

}  // namespace

ResolvedFile ResolveInRoot(const std::string& root, std::string_view name) {
  ResolvedFile f;
  if (name.find('\0') != std::string_view::npos) {
    f.status = FileStatus::Error;
    f.error = "invalid character in file path";
    return f;
  }
  std::string clean = CleanPath(name);
  const std::string dir = root.empty() ? "." : root;
  std::string key = dir;
  key += '\0';
  key += clean;
  if (FromKeptName(key, dir + clean, &f)) return f;
  if (HaveProcDescriptors() && OpenPlainBeneath(dir, clean, &f)) {
    KeepName(key, f);
    return f;
  }
  int e = 0;
  std::string real_root = RealPath(dir, &e);
  if (real_root.empty()) {
    f.status = StatusOfErrno(e);
    f.error = "open " + root + ": " + std::strerror(e);
    return f;
  }
  std::string full = real_root == "/" ? clean : real_root + clean;
  // Opened once, and what was opened is checked: a name checked and then
  // opened again could by then lead elsewhere. With /proc the file is only
  // found here (no side effect, whatever it is), and opened for reading
  // through what was found once it shows to be a regular file.
  const bool proc = HaveProcDescriptors();
  int fd = open(full.c_str(), (proc ? O_PATH : O_RDONLY | O_NONBLOCK | O_NOCTTY) | O_CLOEXEC);
  if (fd < 0) {
    e = errno;
    f.status = StatusOfErrno(e);
    f.error = "open " + full + ": " + std::strerror(e);
    return f;
  }
  auto opened = std::make_shared<const safefile::FdCloser>(fd);
  if (fstat(fd, &f.info) != 0) {
    e = errno;
    f.status = StatusOfErrno(e);
    f.error = "stat " + full + ": " + std::strerror(e);
    return f;
  }
  std::string real = proc ? PathOfDescriptor(fd) : std::string();
  if (real.empty()) {
    // No /proc to ask: the real path must lead to the very file opened.
    real = RealPath(full, &e);
    struct stat named {};
    if (!real.empty() &&
        (stat(real.c_str(), &named) != 0 || named.st_dev != f.info.st_dev || named.st_ino != f.info.st_ino)) {
      real.clear();
      e = ENOENT;
    }
    if (real.empty()) {
      f.status = StatusOfErrno(e);
      f.error = "open " + full + ": " + std::strerror(e);
      return f;
    }
  }
  if (!Inside(real, real_root)) {
    f.status = FileStatus::Forbidden;
    f.error = "open " + full + ": outside the served folder";
    return f;
  }
  f.path = std::move(real);
  f.is_dir = S_ISDIR(f.info.st_mode);
  f.opened = std::move(opened);
  f.status = FileStatus::Ok;
  KeepName(key, f);
  return f;
}

namespace {

struct ByteRange {
  uint64_t start, length;
};

// Parses a Range header for a file of size bytes. nullopt = malformed or not
// satisfiable; an empty list = nothing to apply.
std::optional<std::vector<ByteRange>> ParseRange(std::string_view s, uint64_t size) {
  std::vector<ByteRange> out;
  if (s.empty()) return out;
  if (s.substr(0, 6) != "bytes=") return std::nullopt;
  s.remove_prefix(6);
  bool overlap = false;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view one = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one.empty()) continue;
    size_t dash = one.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = one.substr(0, dash), b = one.substr(dash + 1);
    auto num = [](std::string_view t, uint64_t* v) {
      if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string_view::npos) return false;
      *v = std::strtoull(std::string(t).c_str(), nullptr, 10);
      return true;
    };
    uint64_t x = 0, y = 0;
    if (a.empty()) {
      // Suffix: the last y bytes.
      if (!num(b, &y)) return std::nullopt;
      if (y == 0) continue;
      if (y > size) y = size;
      if (size > 0) out.push_back({size - y, y});
      overlap = overlap || size > 0;
      continue;
    }
    if (!num(a, &x)) return std::nullopt;
    if (x >= size) continue;  // does not overlap
    overlap = true;
    if (b.empty()) {
      y = size - 1;
    } else {
      if (!num(b, &y) || y < x) return std::nullopt;
      if (y >= size) y = size - 1;
    }
    out.push_back({x, y - x + 1});
  }
  if (!overlap) return std::nullopt;
  return out;
}

bool GetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// An answer of its own in place of the file: the status and its text.
void Fail(Response& resp, int status) {
  resp.status = status;
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::to_string(status) + " " + std::string(StatusText(status)) + "\n";
}

// What a regular file is answered from: a small file from memory, a larger
// one from its descriptor as the client takes it.
struct Body {
  bool small = false;
  std::string data;                                  // a small file's content
  std::shared_ptr<const safefile::FdCloser> stream;  // a larger file's, open for reading
  uint64_t size = 0;
};

// The body of the regular file f; 0, or the status of the answer when it
// cannot be read.
int OpenBody(const ResolvedFile& f, Body* body) {
  int e = 0;
  body->small = uint64_t(f.info.st_size) <= kMaxFileBytes;
  if (body->small ? !SmallContent(f, &body->data, &e) : !(body->stream = ForReading(f, &e))) {
    return e == EACCES || e == EPERM ? 403 : e == ENOENT ? 404 : 500;
  }
  body->size = body->small ? body->data.size() : uint64_t(f.info.st_size);
  return 0;
}

// The file's bytes that plan names as the answer's body.
void SendBody(const RangePlan& plan, Body& body, Response& resp) {
  if (plan.kind == RangePlan::Kind::kPart) {
    resp.status = 206;
    resp.headers.Set("Content-Range", "bytes " + std::to_string(plan.start) + "-" +
                                          std::to_string(plan.start + plan.length - 1) + "/" +
                                          std::to_string(body.size));
    if (body.small) {
      resp.body = body.data.substr(plan.start, plan.length);
    } else {
      resp.file = FileBody{body.stream, plan.start, plan.length};
    }
    return;
  }
  if (body.small) {
    resp.body = std::move(body.data);
  } else {
    resp.file = FileBody{body.stream, 0, body.size};
  }
}

}  // namespace

int RefusalStatus(const ResolvedFile& f) {
  if (f.status != FileStatus::Ok) {
    return f.status == FileStatus::NotFound ? 404 : f.status == FileStatus::Forbidden ? 403 : 500;
  }
  if (!S_ISREG(f.info.st_mode)) return f.is_dir ? 403 : 500;  // directories are the caller's to answer
  return 0;
}

Precondition CheckPreconditions(const Request& req, time_t mtime) {
  // By date only: no entity tags are made.
  std::string ius = req.headers.Get("If-Unmodified-Since");
  if (!ius.empty() && req.headers.Get("If-Match").empty()) {
    if (auto t = ParseHttpDate(ius); t && mtime > *t) return Precondition::kFailed;
  }
  std::string ims = req.headers.Get("If-Modified-Since");
  if (GetOrHead(req) && !ims.empty() && req.headers.Get("If-None-Match").empty()) {
    // A file without a modification time has no date to compare.
    if (auto t = ParseHttpDate(ims); t && mtime > 0 && mtime <= *t) return Precondition::kNotModified;
  }
  return Precondition::kNone;
}

std::optional<std::string> ContentTypeOf(std::string_view path,
                                         const std::function<std::optional<std::string>()>& head) {
  std::string ct = ContentTypeByExtension(path);
  if (!ct.empty()) return ct;
  std::optional<std::string> first = head();
  if (!first) return std::nullopt;
  return DetectContentType(*first);
}

RangePlan PlanRange(const Request& req, time_t mtime, uint64_t size) {
  std::string range = GetOrHead(req) ? req.headers.Get("Range") : "";
  if (!range.empty()) {
    // If-Range with a date: the range applies only when the date is the
    // file's Last-Modified exactly; any other date (or none sent) means
    // the client holds another version.
    std::string if_range = req.headers.Get("If-Range");
    if (!if_range.empty()) {
      auto t = ParseHttpDate(if_range);
      if (!t || mtime <= 0 || *t != mtime) range.clear();
    }
  }
  if (range.empty()) return {};
  auto ranges = ParseRange(range, size);
  if (!ranges) return {RangePlan::Kind::kUnsatisfiable};
  // One range is answered as such; several are answered with the whole file.
  if (ranges->size() != 1) return {};
  return {RangePlan::Kind::kPart, (*ranges)[0].start, (*ranges)[0].length};
}

void ServeFile(const Request& req, Response& resp, const ResolvedFile& f) {
  if (int status = RefusalStatus(f)) return Fail(resp, status);
  Body body;
  if (int status = OpenBody(f, &body)) return Fail(resp, status);
  const time_t mtime = f.info.st_mtim.tv_sec;
  if (mtime > 0) resp.headers.Set("Last-Modified", HttpDate(mtime));

  switch (CheckPreconditions(req, mtime)) {
    case Precondition::kFailed:
      resp.status = 412;
      return;
    case Precondition::kNotModified:
      resp.status = 304;
      resp.headers.Del("Content-Type");
      return;
    case Precondition::kNone:
      break;
  }

  if (!resp.headers.Has("Content-Type")) {
    auto ct = ContentTypeOf(f.path, [&]() -> std::optional<std::string> {
      if (body.small) return body.data.substr(0, 512);
      std::string head;
      int e = 0;
      if (!ReadAt(body.stream->fd(), 0, 512, &head, &e)) return std::nullopt;
      return head;
    });
    if (!ct) return Fail(resp, 500);
    resp.headers.Set("Content-Type", std::move(*ct));
  }
  resp.headers.Set("Accept-Ranges", "bytes");
  resp.status = 200;

  const RangePlan range = PlanRange(req, mtime, body.size);
  if (range.kind == RangePlan::Kind::kUnsatisfiable) {
    resp.status = 416;
    resp.headers.Set("Content-Range", "bytes */" + std::to_string(body.size));
    resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    resp.body = "invalid range\n";
    return;
  }
  SendBody(range, body, resp);
}

}  // namespace https
