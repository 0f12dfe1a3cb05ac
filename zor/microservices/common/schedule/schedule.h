#pragma once
// The schedule of a periodic job: its frequency, start and duration.
#include <string>
#include <utility>

#include "platform/gofmt/error.h"
#include "platform/gofmt/record.h"
#include "platform/gojson/gojson.h"

namespace schedule {

// One of "none", "once", "daily", "weekly", "monthly". Reading JSON refuses
// any other text; writing gives the value as it stands.
class ScheduleFrequencyT {
 public:
  ScheduleFrequencyT() = default;
  ScheduleFrequencyT(std::string value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  ScheduleFrequencyT(const char* value) : value_(value) {}             // NOLINT(google-explicit-constructor)

  const std::string& String() const { return value_; }

  // A JSON string of the closed set becomes the value. A text outside it
  // (null reads as the empty text) fails with "ErrInvalidScheduleFrequency"
  // and leaves the value unchanged; a value that is not a string fails the
  // same code with the decoding failure wrapped.
  gofmt::error UnmarshalJSON(const gojson::Value& v);
  gofmt::error MarshalJSON(std::string* out) const;

  friend bool operator==(const ScheduleFrequencyT&, const ScheduleFrequencyT&) = default;

 private:
  std::string value_;
};

struct ScheduleT {
  ScheduleFrequencyT Type;
  std::string StartDate;  // free text
  std::string StartTime;  // free text
  std::string Duration;   // free text
};
GO_RECORD(ScheduleT, (Type, "type"), (StartDate, "startdate"), (StartTime, "starttime"), (Duration, "duration"))

}  // namespace schedule
