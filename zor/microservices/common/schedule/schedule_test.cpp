/*
 * Checks the JSON form of a schedule, mostly by passing whole ScheduleT records through gojson, so
 * that the frequency's own reader runs as it does for real input. Refusals are judged by code,
 * message and the value left behind. The last test calls the reader directly to see the full error
 * text.
 */
#include "zor/microservices/common/schedule/schedule.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/gojson/gojson.h"
#include "zor/shared/pyxerr/pyxerr.h"

namespace schedule {
namespace {

TEST(Schedule, ReadsAndWritesEveryKey) {
  ScheduleT s;
  // The key "StartTime" differs in case from the declared "starttime" and still matches, while the
  // unknown "other" is skipped without an error.
  ASSERT_EQ(gojson::Unmarshal(R"({"type":"daily","startdate":"2021-01-02","StartTime":"10:00","duration":"1h",)"
                              R"("other":1})",
                              &s),
            nullptr);
  EXPECT_EQ(s.Type, "daily");
  EXPECT_EQ(s.StartDate, "2021-01-02");
  EXPECT_EQ(s.StartTime, "10:00");
  EXPECT_EQ(s.Duration, "1h");
  EXPECT_EQ(gojson::Marshal(s).value(),
            R"({"type":"daily","startdate":"2021-01-02","starttime":"10:00","duration":"1h"})");
  for (const char* f : {"none", "once", "weekly", "monthly"}) {
    ScheduleT t;
    EXPECT_EQ(gojson::Unmarshal(std::string(R"({"type":")") + f + "\"}", &t), nullptr) << f;
    EXPECT_EQ(t.Type, f);
  }
}

TEST(Schedule, MissingTypeReadsEmptyAndWritesEmpty) {
  ScheduleT s;
  // With no "type" key UnmarshalJSON is not reached, so an empty frequency passes here although an
  // explicit "" is refused.
  ASSERT_EQ(gojson::Unmarshal(R"({"startdate":"d"})", &s), nullptr);
  EXPECT_EQ(s.Type, "");
  EXPECT_EQ(gojson::Marshal(s).value(), R"({"type":"","startdate":"d","starttime":"","duration":""})");
  s.Type = "hourly";  // written as it stands
  EXPECT_EQ(gojson::Marshal(s).value(), R"({"type":"hourly","startdate":"d","starttime":"","duration":""})");
}

TEST(Schedule, RefusedFrequencies) {
  struct Case {
    const char* json;
    std::string message;
  };
  const Case cases[] = {
      {R"("Daily")", "Invalid data for schedule type, data: Daily"},
      {R"("DAILY")", "Invalid data for schedule type, data: DAILY"},
      {R"(" daily")", "Invalid data for schedule type, data:  daily"},
      {R"("")", "Invalid data for schedule type, data: "},
      {"null", "Invalid data for schedule type, data: "},
      {"1", "Error Unmarshalling(JSON) schedule frequency"},
      {R"({"a":"daily"})", "Error Unmarshalling(JSON) schedule frequency"},
      {R"(["daily"])", "Error Unmarshalling(JSON) schedule frequency"},
      {"true", "Error Unmarshalling(JSON) schedule frequency"},
  };
  for (const auto& c : cases) {
    ScheduleT s;
    // A valid value is set first, so that a refusal that cleared or overwrote it would show.
    s.Type = "weekly";
    // The case is pasted in as raw JSON, so a string case brings its own quotes.
    const gofmt::error err = gojson::Unmarshal(std::string(R"({"type":)") + c.json + "}", &s);
    const pyxerr::Error coded = pyxerr::AsError(err);
    ASSERT_TRUE(coded) << c.json << ": " << (err ? err->Error() : "no error");
    EXPECT_EQ(coded->Code(), pyxerr::ErrInvalidScheduleFrequency) << c.json;
    EXPECT_EQ(coded->Message(), c.message) << c.json;
    EXPECT_EQ(s.Type, "weekly") << c.json;  // left unchanged
    // Without a wrapped cause Error() is exactly the code, a colon and the message; any other text
    // means that a decoding failure was wrapped.
    const bool wraps = coded->Error() != "ErrInvalidScheduleFrequency: " + c.message;
    EXPECT_EQ(wraps, c.message.starts_with("Error Unmarshalling")) << coded->Error();
  }
}

TEST(Schedule, WrappedDecodingFailure) {
  ScheduleFrequencyT f;
  const gofmt::error err = f.UnmarshalJSON(gojson::Value(5));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Error(),
            "ErrInvalidScheduleFrequency: Error Unmarshalling(JSON) schedule frequency, "
            "json: cannot unmarshal number into Go value of type string");
}

}  // namespace
}  // namespace schedule
