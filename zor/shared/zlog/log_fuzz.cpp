// Log entries of arbitrary values: each entry is exactly one line, whatever
// bytes a value holds, so that no value can forge or split an entry.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "zor/shared/zlog/zlog.h"

namespace {

int g_out = -1;  // the memory file the entries go to

void Setup(bool file_mode) {
  if (g_out < 0) {
    g_out = memfd_create("log", MFD_CLOEXEC);
    if (g_out < 0) std::abort();
  }
  zlog::Logger setup;
  if (file_mode) setup.File = std::make_shared<zlog::LogFile>(dup(g_out));
  setup.LogLevel = "debug";
  (void)zlog::ZlogInit(setup);
}

// The written entries, then the file emptied for the next input.
std::string Take() {
  const off_t end = lseek(g_out, 0, SEEK_END);
  std::string out(static_cast<std::size_t>(end), '\0');
  if (pread(g_out, out.data(), out.size(), 0) != end) std::abort();
  if (ftruncate(g_out, 0) != 0 || lseek(g_out, 0, SEEK_SET) != 0) std::abort();
  return out;
}

void CheckLines(std::string_view out, int entries) {
  int lines = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c == '\n') {
      ++lines;
    } else if (c < 0x20 || c == 0x7f) {
      std::abort();  // a raw control character inside an entry
    }
  }
  if (lines != entries || (!out.empty() && out.back() != '\n')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool file_mode = data[0] & 1;
  const std::string value(reinterpret_cast<const char*>(data) + 1, size - 1);
  Setup(file_mode);
  if (!file_mode) {
    // Console entries go to standard output; point it at the memory file.
    if (dup2(g_out, STDOUT_FILENO) < 0) std::abort();
  }
  zlog::Info(value);
  zlog::Errorf("value %s and %q", value, value);
  zlog::LogFields{zlog::mod::REST, zlog::op::READ, nullptr}.Debugf("%v", value);
  CheckLines(Take(), 3);
  return 0;
}
