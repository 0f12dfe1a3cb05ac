/*
 * Converts schedule frequencies between JSON and a checked value, decoding into a local text first
 * so that a refusal cannot disturb the stored one.
 */
#include "zor/microservices/common/schedule/schedule.h"

#include <string>

#include "zor/shared/pyxerr/pyxerr.h"

namespace schedule {

gofmt::error ScheduleFrequencyT::UnmarshalJSON(const gojson::Value& v) {
  std::string text;
  if (gofmt::error err = gojson::FromValue(v, &text)) {
    return pyxerr::New(pyxerr::ErrInvalidScheduleFrequency, "Error Unmarshalling(JSON) schedule frequency", err);
  }
  // Matching is exact on case and spaces: "Daily" and " daily" both fall through to the refusal.
  if (text == "none" || text == "once" || text == "daily" || text == "weekly" || text == "monthly") {
    value_ = text;
    return nullptr;
  }
  return pyxerr::New(pyxerr::ErrInvalidScheduleFrequency,
                     gofmt::Sprintf("Invalid data for schedule type, data: %s", text));
}

gofmt::error ScheduleFrequencyT::MarshalJSON(std::string* out) const {
  out->clear();
  gojson::AppendQuoted(*out, value_);
  return nullptr;
}

}  // namespace schedule
