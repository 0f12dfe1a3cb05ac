/*
 * Keeps one FreeTDS configuration file for the process, with a section for each distinct set of
 * connection settings, and points FreeTDS at it through an environment variable. Both entry points
 * hold the same mutex and go through PrepareLocked, whose first call fixes the folder and whose
 * outcome is remembered for later calls. FreeTdsSection then looks the settings up, or appends a
 * section and has WriteConf rewrite the whole file. A caller that wants its own folder must
 * therefore call PrepareFreeTds before the first FreeTdsSection.
 */
#include "platform/sql/freetds_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "platform/base/no_destructor.h"
#include "platform/base/thread_annotations.h"

namespace sql {
namespace {

struct State {
  base::Mutex mu;
  bool prepared ZOR_GUARDED_BY(mu) = false;
  gofmt::error err ZOR_GUARDED_BY(mu);
  std::string dir ZOR_GUARDED_BY(mu), path ZOR_GUARDED_BY(mu);
  bool own_dir ZOR_GUARDED_BY(mu) = false;
  std::map<std::string, std::string> by_key ZOR_GUARDED_BY(mu);  // settings key -> section name
  // Section names are numbered from the size of this list, so a block is taken out again only when
  // its write failed.
  std::vector<std::string> blocks ZOR_GUARDED_BY(mu);            // section texts, in order
};

// Never destroyed: connections may still be opened while the process exits.
State& St() {
  static base::NoDestructor<State> s;
  return *s;
}

void RemoveOwnDir() {
  State& st = St();
  base::MutexLock lk(st.mu);
  // A folder given by the caller stays, with its file; only one made by mkdtemp is removed.
  if (!st.own_dir) return;
  unlink(st.path.c_str());
  rmdir(st.dir.c_str());
}

gofmt::error Failure(const std::string& what, int err) { return NewError("sql: " + what + ": " + std::strerror(err)); }

gofmt::error WriteConf(const State& st) ZOR_REQUIRES(st.mu) {
  std::string text =
      "# FreeTDS settings of this process's SQL Server connections.\n"
      "[global]\n"
      "\ttds version = 7.4\n"
      "\tenable tls v1 = no\n";
  for (const auto& b : st.blocks) text += b;
  // Written beside the target and then renamed over it, so that a connect reading the file
  // meanwhile sees the old text or the new one, not a part.
  std::string tmp = st.path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Failure("cannot write " + tmp, errno);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return Failure("cannot write " + tmp, e);
    }
    off += static_cast<size_t>(n);
  }
  fchmod(fd, 0600);
  close(fd);
  if (rename(tmp.c_str(), st.path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Failure("cannot replace " + st.path, e);
  }
  return nullptr;
}

gofmt::error PrepareLocked(State& st, const std::string& folder) ZOR_REQUIRES(st.mu) {
  // The first call decides for the whole process: a later folder argument is ignored, and a first
  // failure is returned again without another try.
  if (st.prepared) return st.err;
  st.prepared = true;
  if (folder.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zorsql-freetds.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminating
    // zero.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return st.err = Failure("cannot create a folder for the FreeTDS settings", errno);
    st.dir = buf.data();
    st.own_dir = true;
    std::atexit(RemoveOwnDir);
  } else {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return st.err = Failure("cannot create " + folder, errno);
    struct stat sb;
    if (stat(folder.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
      return st.err = NewError("sql: " + folder + " is not a folder");
    st.dir = folder;
  }
  st.path = st.dir + "/freetds.conf";
  if (auto err = WriteConf(st)) return st.err = err;
  // Read by FreeTDS at every connect; set once, before the first one.
  setenv("FREETDSCONF", st.path.c_str(), 1);
  return nullptr;
}

}  // namespace

gofmt::error PrepareFreeTds(const std::string& folder) {
  State& st = St();
  base::MutexLock lk(st.mu);
  return PrepareLocked(st, folder);
}

namespace internal {

gofmt::error FreeTdsSection(const ConnSettings& s, std::string* section) {
  State& st = St();
  base::MutexLock lk(st.mu);
  if (auto err = PrepareLocked(st, "")) return err;
  const int port = s.port ? s.port : 1433;
  const std::string ca = s.tls.ca_file.empty() ? "system" : s.tls.ca_file;
  // Built from the effective values, so port 0 and port 1433 share a section. User and database
  // are not in it, since they travel in the connection string.
  const std::string key = s.host + "\n" + std::to_string(port) + "\n" + ca + "\n" +
                          (s.tls.verify_server ? "verify" : "noverify") + "\n" + std::to_string(ConnectTimeout(s)) +
                          "\n" + std::to_string(StatementTimeout(s));
  if (auto it = st.by_key.find(key); it != st.by_key.end()) {
    *section = it->second;
    return nullptr;
  }
  std::string name = "zorsql" + std::to_string(st.blocks.size() + 1);
  std::string block = "[" + name + "]\n\thost = " + s.host + "\n\tport = " + std::to_string(port) +
                      "\n\ttds version = 7.4\n\tencryption = require\n";
  if (s.tls.verify_server)
    block += "\tca file = " + ca + "\n\tcheck certificate hostname = yes\n";
  else
    block += "\tcheck certificate hostname = no\n";
  block += "\tconnect timeout = " + std::to_string(ConnectTimeout(s)) +
           "\n\ttimeout = " + std::to_string(StatementTimeout(s)) + "\n";
  st.blocks.push_back(block);
  if (auto err = WriteConf(st)) {
    // Keeps the list in step with the file on disk; the next new section then takes the same
    // number.
    st.blocks.pop_back();
    return err;
  }
  st.by_key[key] = name;
  *section = name;
  return nullptr;
}

}  // namespace internal
}  // namespace sql
