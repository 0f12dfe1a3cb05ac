// The undo of a full configuration kept in a file while its writes are made,
// so that a start after a kill puts back what the run had written.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/safefile/safefile.h"
#include "zor/config/common/fullconfig.h"
#include "zor/shared/pyxerr/pyxerr.h"
#include "zor/shared/zlog/zlog.h"
#include "zor/shared/zzk/zzk.h"

namespace common {
namespace fullconfig {

namespace {

// Values are raw bytes: each field is written in hexadecimal.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading through unsigned char keeps the shift from a negative index: byte 0xff becomes "ff".
  // The output holds no blank or newline, so the separators of Text stay unambiguous whatever the
  // value contains.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}
// The strict inverse of Hex: an odd length, an uppercase digit or any other character is refused.
// An empty field is valid and gives an empty value. On failure out may hold the bytes decoded so
// far, so callers must look at the result first.
bool Unhex(std::string_view hex, std::string* out) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// One line: its fields split at blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  // The bound includes line.size() so that a blank at the end still yields a last, empty field.
  // "param 61 " gives "param", "61" and "", which is how Text writes an empty value and why Parse
  // can insist on exact field counts. Even an empty line gives one field, so f[0] in Parse exists.
  for (size_t pos = 0; pos <= line.size();) {
    const size_t blank = line.find(' ', pos);
    out.push_back(line.substr(pos, blank == line.npos ? line.npos : blank - pos));
    if (blank == line.npos) break;
    pos = blank + 1;
  }
  return out;
}

}  // namespace

std::string JournalPath() { return paths::P(paths::kConfigDir) + ".fullconfig.undo"; }

// Writes one record per line and closes with "end", the mark by which Parse tells a whole journal
// from one cut at a line boundary. A change of fields or their order here must be made in Parse
// too. Of each node only path, found flag and value are written; Parse fills the remaining member
// with 0.
std::string Journal::Text() const {
  std::string out = "servers " + Hex(servers) + "\n";
  for (const auto& [name, value] : params) out += "param " + Hex(name) + " " + Hex(value) + "\n";
  for (const zzk::NodeRead& n : nodes) {
    out += "node " + Hex(n.path) + " " + (n.found ? "1" : "0") + " " + Hex(n.value) + "\n";
  }
  for (const FileBefore& f : files) {
    // The state word carries what the hex field cannot: an absent file and an empty one both have
    // an empty last field, and only "none" or "file" tells them apart. The leave flag wins over
    // any content.
    const char* state = f.leave ? "leave" : f.content ? "file" : "none";
    // The mode goes out in decimal, so 0600 is written as 384, and Parse reads it back in base
    // ten.
    out += std::string("file ") + Hex(f.path) + " " + state + " " + std::to_string(f.mode) + " " +
           Hex(f.content.value_or("")) + "\n";
  }
  return out + "end\n";
}

bool Journal::Parse(std::string_view text, Journal* out) {
  *out = Journal{};
  bool ended = false;
  for (size_t pos = 0; pos < text.size() && !ended;) {
    const size_t nl = text.find('\n', pos);
    if (nl == text.npos) return false;  // cut short
    const std::vector<std::string_view> f = Fields(text.substr(pos, nl - pos));
    pos = nl + 1;
    std::string a, b;
    if (f[0] == "servers" && f.size() == 2 && Unhex(f[1], &out->servers)) continue;
    if (f[0] == "param" && f.size() == 3 && Unhex(f[1], &a) && Unhex(f[2], &b)) {
      out->params.emplace_back(a, b);
      continue;
    }
    if (f[0] == "node" && f.size() == 4 && Unhex(f[1], &a) && Unhex(f[3], &b)) {
      out->nodes.push_back({a, b, f[2] == "1", 0});
      continue;
    }
    // The checks on the mode come before std::stoul, which throws on an empty or non-numeric
    // string and on a number too large. At most six digits, so at most 999999, keeps it from
    // throwing.
    if (f[0] == "file" && f.size() == 5 && Unhex(f[1], &a) && Unhex(f[4], &b) && !f[3].empty() && f[3].size() <= 6 &&
        f[3].find_first_not_of("0123456789") == std::string_view::npos) {
      FileBefore file{a, std::nullopt, static_cast<mode_t>(std::stoul(std::string(f[3]))), f[2] == "leave"};
      if (f[2] == "file") file.content = b;
      out->files.push_back(std::move(file));
      continue;
    }
    if (f[0] == "end" && f.size() == 1) {
      ended = true;
      continue;
    }
    return false;
  }
  return ended;
}

// Mode 0600 because the journal carries parameter values and file contents, and hexadecimal hides
// nothing from a reader.
gofmt::error Journal::Write() const {
  safefile::Failure fail;
  if (!safefile::WriteFile(JournalPath(), Text(), 0600, &fail)) {
    return pyxerr::NewOsError(fail.op, fail.path, fail.errnum);
  }
  return nullptr;
}

// A journal that is already gone counts as removed, so calling this twice does no harm.
gofmt::error RemoveJournal() {
  if (::unlink(JournalPath().c_str()) != 0 && errno != ENOENT) {
    return pyxerr::NewOsError("remove", JournalPath(), errno);
  }
  return nullptr;
}

// Each step is tried even when an earlier one failed, so that as much as possible is restored; the
// first error is the one returned. PutBackInterrupted keeps the journal on any error, and all
// steps are then run again from it.
gofmt::error Journal::PutBack() const {
  gofmt::error first;
  auto keep = [&](const gofmt::error& err) {
    if (err && !first) first = err;
  };
  // The files the other way round from their writes: the local file first.
  for (auto it = files.rbegin(); it != files.rend(); ++it) keep(it->PutBack());
  // The store is reached through the servers recorded in the journal, not through those the local
  // configuration names at this moment.
  const zzk::Store store(servers);
  std::vector<zzk::ParamValue> values;
  for (const auto& [name, value] : params) values.push_back({name, value});
  keep(store.SetConfigParams(values));
  keep(store.RestoreRecordNodes(nodes));
  return first;
}

gofmt::error PutBackInterrupted() {
  std::string text;
  int errnum = 0;
  if (!safefile::ReadFile(JournalPath(), &text, &errnum)) {
    // No journal means no interrupted run, the usual case at a start.
    if (errnum == ENOENT) return nullptr;
    return pyxerr::NewOsError("open", JournalPath(), errnum);
  }
  Journal journal;
  // The journal is put in place whole: one that does not parse was not
  // written by a run, and nothing is put back from it.
  if (!Journal::Parse(text, &journal)) return pyxerr::New(pyxerr::ErrInternalError, "Unreadable " + JournalPath());
  // The journal is removed only after everything was put back. Were it removed earlier, a failure
  // or a kill in between would lose the earlier values; kept, it lets the next call repeat the
  // work.
  if (gofmt::error err = journal.PutBack()) return err;
  zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr}.Warnf(
      "Put back what a configuration that was stopped before its end had written");
  return RemoveJournal();
}

}  // namespace fullconfig

void FinishInterruptedConfiguration() {
  // Held to the end of the function, across both the reading of the journal and its removal.
  const std::unique_lock lock = LockFullConfiguration();
  if (gofmt::error err = fullconfig::PutBackInterrupted()) {
    zlog::LogFields{zlog::mod::ZORCONFIG, zlog::op::INIT, nullptr}.Errorf(
        "Failed to put back a configuration that was stopped before its end (tried again later): %v", err);
  }
}

}  // namespace common
