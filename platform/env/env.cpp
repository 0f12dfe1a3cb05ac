#include "platform/env/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/base/no_destructor.h"
#include "platform/strings/strings.h"

extern char** environ;

namespace env {
namespace {

// A settings file holds a few short lines; more is no settings file.
constexpr std::uint64_t kMaxSettingsFileBytes = std::uint64_t{1} << 20;

struct Settings {
  // Seeded from the process environment.
  Settings() {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      // The first entry of a key wins, as getenv sees it.
      values.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    initial = values;
  }

  std::mutex mu;
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, std::string, std::less<>> initial;  // as seeded, never changed
};

Settings& State() {
  // Seeded once, before any other thread can use the map.
  static base::NoDestructor<Settings> s;
  return *s;
}

bool ValidKey(std::string_view key) {
  return !key.empty() && key.find('=') == std::string_view::npos && !strings::HasNul(key);
}

}  // namespace

void Init() { State(); }

std::string Get(std::string_view key) { return Lookup(key).value_or(std::string()); }

std::optional<std::string> Lookup(std::string_view key) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.values.find(key);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

std::string Initial(std::string_view key) {
  auto& s = State();
  auto it = s.initial.find(key);  // read-only after seeding
  return it == s.initial.end() ? std::string() : it->second;
}

bool Set(std::string_view key, std::string_view value) {
  if (!ValidKey(key) || strings::HasNul(value)) return false;
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.values.find(key);
  if (it == s.values.end()) {
    s.values.emplace(std::string(key), std::string(value));
  } else {
    it->second.assign(value);
  }
  return true;
}

void Unset(std::string_view key) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.values.find(key);
  if (it != s.values.end()) s.values.erase(it);
}

std::vector<std::string> ChildEnvironment() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<std::string> out;
  out.reserve(s.values.size());
  for (const auto& [k, v] : s.values) {
    if (k == "DB_PASS" || k == "ZK_PASS") continue;  // passwords never reach a child
    out.push_back(k + "=" + v);
  }
  return out;
}

bool ReadSettingsFile(const std::string& path, std::map<std::string, std::string>* out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = path + ": " + why;
    return false;
  };
  // The open does not wait (a FIFO without a writer) and takes no terminal;
  // what is not a regular file is then refused before the first read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  // Check the opened file itself, so a swap after the check cannot pass.
  struct stat st {};
  std::string text;
  bool ok = fstat(fd, &st) == 0;
  std::string why = ok ? "" : std::strerror(errno);
  if (ok && !S_ISREG(st.st_mode)) ok = false, why = "not a regular file";
  if (ok && static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFileBytes) {
    ok = false, why = "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
  }
  if (ok && st.st_uid != 0 && st.st_uid != geteuid()) {
    ok = false, why = "not owned by root or the running user";
  }
  if (ok && (st.st_mode & 077) != 0) ok = false, why = "readable or writable by group or others";
  char chunk[4096];
  while (ok) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
      if (text.size() > kMaxSettingsFileBytes) {
        ok = false, why = "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false, why = std::strerror(errno);
    }
  }
  close(fd);
  if (!ok) return fail(why);
  std::map<std::string, std::string> values;
  std::string_view rest(text);
  int lineno = 0;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++lineno;
    line = strings::Trim(line, strings::kBlanksAndCR);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || strings::Trim(line.substr(0, eq), strings::kBlanksAndCR).empty()) {
      return fail("line " + std::to_string(lineno) + " is not KEY=value");
    }
    values[std::string(strings::Trim(line.substr(0, eq), strings::kBlanksAndCR))] =
        std::string(strings::Trim(line.substr(eq + 1), strings::kBlanksAndCR));
  }
  if (out != nullptr) *out = std::move(values);
  return true;
}

}  // namespace env
