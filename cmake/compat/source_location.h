#pragma once
// Forced into every file of the fuzz build only: clang 14 lacks the builtin
// that libstdc++ 12's <source_location> needs, so std::source_location is
// missing there. This stand-in reports the file, line and plain function name
// (not the full signature), which only changes the "source" of log entries.
#include <version>
#if !defined(__cpp_lib_source_location)
#include <cstdint>
namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(), const char* fn = __builtin_FUNCTION(),
                                           std::uint_least32_t line = __builtin_LINE(),
                                           std::uint_least32_t col = __builtin_COLUMN()) noexcept {
    source_location l;
    l.file_ = file;
    l.fn_ = fn;
    l.line_ = line;
    l.col_ = col;
    return l;
  }
  constexpr source_location() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return fn_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return col_; }

 private:
  const char* file_ = "";
  const char* fn_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t col_ = 0;
};
}  // namespace std
#endif
