/*
 * Looks up and replaces KEY=value lines in the text of the local configuration file. A lookup
 * reads the file and scans its text, and takes a plainly missing file for an empty value. An
 * update first checks the new lines, reads the file and works out the new text, then writes only
 * if that differs from what was read. No state is kept between calls: the old and new text travel
 * together from the planning step to the writing step.
 */
#include "zor/config/common/localconfig.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "platform/strings/strings.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace common {

namespace {

// The length 3 is given because a view made from the literal alone would end at its NUL and miss
// that character.
bool HasLineBreakOrNul(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos; }

// Whether a path that cannot be looked up still exists in some form: it, or
// the nearest folder above it that exists, is a symbolic link that cannot be
// followed (dangling, into a missing folder, or onto a file).
bool ExistsAsLink(const std::string& path) {
  // Climbs one folder at a time: for "/a/b/c" with only "/a" present, lstat fails on "/a/b/c" and
  // "/a/b", and the answer is whether "/a" is a link.
  for (std::string p = path; !p.empty() && p != "/";) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return S_ISLNK(st.st_mode);
    // Any other failure, such as a folder that may not be searched, leaves the question open, so
    // the path counts as existing and the read error is kept.
    if (errno != ENOENT && errno != ENOTDIR) return true;
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) break;
    p.resize(slash);
  }
  return false;
}

}  // namespace

std::string_view WithoutByteOrderMark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  // substr clamps its length, so a text shorter than three bytes compares unequal and is returned
  // whole. The result is a view into the caller's text.
  return text.substr(0, kMark.size()) == kMark ? text.substr(kMark.size()) : text;
}

std::string ZorConfigFileValue(std::string_view text, std::string_view key) {
  text = WithoutByteOrderMark(text);
  std::string value;
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == text.npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    const size_t eq = line.find('=');
    if (eq != line.npos && strings::Trim(line.substr(0, eq), strings::kBlanksAndCR) == key) {
      // Overwrites what an earlier line gave, even with "", which is how the last line wins.
      value = strings::Trim(line.substr(eq + 1), strings::kBlanksAndCR);
    }
    pos = nl + 1;
  }
  return value;
}

gofmt::Result<std::string> ReadZorConfigFileValue(std::string_view key) {
  const std::string path = paths::P(paths::kConfigFile);
  std::string text;
  if (gofmt::error err = pyxerr::ReadNamedFile(path, &text)) {
    const auto os = pyxerr::AsDriverError(err);
    // ENOTDIR counts as missing too: a parent in the path is then not a folder.
    const bool missing = os && os->Source() == "os" && (os->NativeCode() == ENOENT || os->NativeCode() == ENOTDIR);
    if (missing && !ExistsAsLink(path)) return std::string();
    return err;
  }
  return ZorConfigFileValue(text, key);
}

std::string RewriteZorConfigFile(std::string_view text, const std::vector<ConfigLine>& lines) {
  const std::string_view body = WithoutByteOrderMark(text);
  std::vector<bool> seen(lines.size(), false);
  std::string out;
  out.reserve(body.size() + 64);
  for (size_t pos = 0;;) {
    const size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == body.npos ? body.npos : nl - pos);
    const size_t eq = line.find('=');
    const std::string_view key =
        eq == line.npos ? std::string_view() : strings::Trim(line.substr(0, eq), strings::kBlanks);
    bool replaced = false;
    for (size_t i = 0; i < lines.size() && !replaced; i++) {
      // An empty key marks a line without "=" or with nothing before it; such lines are kept as
      // they are.
      if (key.empty() || key != lines[i].key) continue;
      // The whole line is replaced, so its indent and a CR at its end go: "A=1\r" becomes "A = 3".
      out += lines[i].key + " = " + lines[i].value;
      seen[i] = replaced = true;
    }
    if (!replaced) out += line;
    // Leaving before the break is added keeps a last line without "\n" that way.
    if (nl == body.npos) break;
    out += '\n';
    pos = nl + 1;
  }
  for (size_t i = 0; i < lines.size(); i++) {
    if (seen[i] || !lines[i].addWhenMissing || lines[i].value.empty()) continue;
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += lines[i].key + " = " + lines[i].value + "\n";
  }
  return out;
}

gofmt::Result<ZorConfigFileChange> PlanZorConfigFileLines(const std::vector<ConfigLine>& lines) {
  // Checked before the file is opened. A value "a\nPORT=2" would otherwise put a second setting
  // into the file.
  for (const ConfigLine& l : lines) {
    if (HasLineBreakOrNul(l.value) || HasLineBreakOrNul(l.key) || l.key.empty()) {
      return gofmt::error(pyxerr::New(pyxerr::ErrInvalidInput, "Invalid configuration value for " + l.key));
    }
  }
  ZorConfigFileChange change;
  // The file's own path: a FIFO or device here must not hold the full
  // configuration (and every later one, behind its lock).
  if (gofmt::error err = pyxerr::ReadNamedFile(paths::P(paths::kConfigFile), &change.before)) return err;
  change.after = RewriteZorConfigFile(change.before, lines);
  return change;
}

gofmt::error WriteZorConfigFile(const std::string& text) {
  safefile::Failure f;
  if (!safefile::WriteFile(paths::P(paths::kConfigFile), text, 0600, &f)) {
    // Carries the failed operation, its path and errno, so callers see which step of the
    // replacement failed.
    return pyxerr::NewOsError(f.op, f.path, f.errnum);
  }
  return nullptr;
}

gofmt::error updateZorConfigFileLines(const std::vector<ConfigLine>& lines) {
  auto [change, err] = PlanZorConfigFileLines(lines);
  if (err) return err;
  // A dropped byte-order mark is a difference by itself, so such a file is rewritten even when no
  // key matches.
  if (change.after == change.before) return nullptr;
  return WriteZorConfigFile(change.after);
}

gofmt::error updateZorConfigFile(const std::string& key, const std::string& value) {
  return updateZorConfigFileLines({{key, value, false}});
}

gofmt::error updatezkuri(const std::string& value) { return updateZorConfigFile("ZK_URI", value); }

}  // namespace common
