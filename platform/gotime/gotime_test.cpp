/*
 * Checks the text forms, parsing, arithmetic and printing of durations and times against exact
 * expected strings. The larger tests are tables run through one loop, where a null expected error
 * or a null expected text tells the loop whether the input must parse. Tests that depend on the
 * local zone share a fixture that sets TZ to a fixed rule before each body and puts the old value
 * back afterwards, so the machine's own zone does not change the results.
 */
#include "platform/gotime/gotime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace {

using gotime::Duration;
using gotime::Time;

TEST(Duration, TextForm) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Below one second a single unit is used with a fraction, so 12500 microseconds print as 12.5ms.
  // From a minute up the smaller units stay even when zero, as in 5m0s. INT64_MIN is listed
  // because its magnitude does not fit in an int64.
  const Case cases[] = {
      {Duration(0), "0s"},
      {Duration(2), "2ns"},
      {gotime::Microsecond * 850, "850\u00b5s"},
      {gotime::Millisecond * 300, "300ms"},
      {gotime::Microsecond * 12500, "12.5ms"},
      {gotime::Second * 90, "1m30s"},
      {gotime::Minute * 5, "5m0s"},
      {gotime::Hour * 2, "2h0m0s"},
      {gotime::Minute + gotime::Millisecond * 2500, "1m2.5s"},
      {-gotime::Second * 3, "-3s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want);
}

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    std::int64_t ns;
    const char* err;  // nullptr: parses
  };
  // The accepted range is lopsided: 9223372036854775808ns is one more than INT64_MAX and fails,
  // while the same number with a minus sign is exactly INT64_MIN and parses.
  const Case cases[] = {
      {"300ms", 300000000, nullptr},
      {"1h30m", 5400000000000, nullptr},
      {"-1.5h", -5400000000000, nullptr},
      {"+2us", 2000, nullptr},
      {"3\u00b5s", 3000, nullptr},
      {".5s", 500000000, nullptr},
      {"0", 0, nullptr},
      {"10", 0, "time: missing unit in duration \"10\""},
      {"", 0, "time: invalid duration \"\""},
      {"1d", 0, "time: unknown unit \"d\" in duration \"1d\""},
      {"s", 0, "time: invalid duration \"s\""},
      {"9999999999h", 0, "time: invalid duration \"9999999999h\""},
      // The minimum duration, but not its magnitude.
      {"-9223372036854775808ns", INT64_MIN, nullptr},
      {"-2562047h47m16.854775808s", INT64_MIN, nullptr},
      {"9223372036854775808ns", 0, "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", 0, "time: invalid duration \"-9223372036854775809ns\""},
      // Non-ASCII and control bytes appear as \xNN, whatever strconv would do.
      {"1\u00e9", 0, "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {"1\xffs", 0, "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {"\"1\\\t", 0, "time: invalid duration \"\\\"1\\\\\\x09\""},
  };
  for (const auto& c : cases) {
    // Starts at -1, a value no case expects, so the "0" case fails if the parser reports success
    // without writing its result.
    Duration d(-1);
    gofmt::error err = gotime::ParseDuration(c.text, &d);
    if (c.err == nullptr) {
      ASSERT_FALSE(err) << c.text << ": " << err->Error();
      EXPECT_EQ(d.Nanoseconds(), c.ns) << c.text;
    } else {
      // Has to be an ASSERT: it leaves the test when there is no error, before the next line
      // dereferences err.
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err->Error(), c.err);
    }
  }
}

// In a POSIX rule the sign counts west of UTC, so CET-1 is one hour ahead. Summer time runs from
// the last Sunday of March to the last Sunday of October.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may not survive the setenv below.
    saved_ = tz ? tz : "";
    // Keeps an unset TZ apart from an empty one, since both leave saved_ empty but select the zone
    // differently.
    had_ = tz != nullptr;
    // A POSIX rule, so that no zone database is needed.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    // The C library must reread TZ, or later tests in this process would keep the fixture's zone.
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(TimeTest, ZeroTimeAndRfc3339) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  // Being zero depends on the instant alone, so moving to the local zone does not change it.
  EXPECT_TRUE(zero.Local().IsZero());

  Time t = Time::Date(2021, 3, 4, 5, 6, 7, 500000000, gotime::Location::UTC());
  EXPECT_EQ(t.FormatRFC3339(), "2021-03-04T05:06:07Z");
  EXPECT_EQ(t.FormatRFC3339Nano(), "2021-03-04T05:06:07.5Z");
  EXPECT_EQ(t.Local().FormatRFC3339(), "2021-03-04T06:06:07+01:00");
  EXPECT_EQ(t.Local().String(), "2021-03-04 06:06:07.5 +0100 CET");
  EXPECT_EQ(t.Unix(), 1614834367);
  // Past nine fraction digits the layout still writes nine.
  EXPECT_EQ(t.Format("05.99999999999|05,000000000000"), "07.5|07,500000000");
  // The fields are wall clock time in the given zone, so the hour stays 12, and July falls under
  // summer time, hence +02:00.
  EXPECT_EQ(Time::Date(2021, 7, 1, 12, 0, 0, 0, gotime::Location::Local()).FormatRFC3339(),
            "2021-07-01T12:00:00+02:00");
}

TEST_F(TimeTest, ParseForms) {
  struct Case {
    std::string_view layout;
    const char* text;
    const char* want_rfc;  // FormatRFC3339Nano of the result; nullptr: fails
    const char* err = nullptr;
  };
  // A fraction is read though the RFC 3339 layout has none, and a one-digit hour is accepted.
  // Unlike Date, parsing refuses 30 February instead of carrying it into March.
  const Case cases[] = {
      {gotime::RFC3339, "2021-03-04T05:06:07Z", "2021-03-04T05:06:07Z"},
      {gotime::RFC3339, "2021-03-04T05:06:07.123456789+01:00", "2021-03-04T05:06:07.123456789+01:00"},
      {gotime::RFC3339, "2021-03-04T05:06:07-05:30", "2021-03-04T05:06:07-05:30"},
      {gotime::RFC3339, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2006-01-02 15:04:05.999999999", "2021-03-04 5:06:07.5", "2021-03-04T05:06:07.5Z"},
      {"2006-01-02 15:04:05.999999999", "2021-03-04T05:06:07", nullptr,
       "parsing time \"2021-03-04T05:06:07\" as \"2006-01-02 15:04:05.999999999\": cannot parse \"T05:06:07\" as \" "
       "\""},
      {gotime::RFC3339, "2021-02-30T00:00:00Z", nullptr, "parsing time \"2021-02-30T00:00:00Z\": day out of range"},
      {gotime::RFC3339, "2021-03-04T05:06:07Zjunk", nullptr,
       "parsing time \"2021-03-04T05:06:07Zjunk\": extra text: \"junk\""},
      {gotime::RFC3339, "2021-03-04T05:06:07Z\n", nullptr,
       "parsing time \"2021-03-04T05:06:07Z\\x0a\": extra text: \"\\x0a\""},
      {gotime::RFC3339, "2021-03-04T05:06:07Z\u00a0\x7f", nullptr,
       "parsing time \"2021-03-04T05:06:07Z\\xc2\\xa0\x7f\": extra text: \"\\xc2\\xa0\x7f\""},
      {gotime::RFC3339, "abc", nullptr,
       "parsing time \"abc\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"abc\" as \"2006\""},
  };
  for (const auto& c : cases) {
    Time t;
    gofmt::error err = gotime::Parse(c.layout, c.text, &t);
    if (c.want_rfc) {
      ASSERT_FALSE(err) << c.text << ": " << err->Error();
      EXPECT_EQ(t.FormatRFC3339Nano(), c.want_rfc);
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err->Error(), c.err);
    }
  }
  // An offset that matches the local zone gives the local zone, others a fixed one.
  Time t;
  // On 4 March the fixture's zone is still on winter time, one hour ahead, so +01:00 matches it.
  ASSERT_FALSE(gotime::ParseRFC3339("2021-03-04T05:06:07+01:00", &t));
  EXPECT_TRUE(t.Loc().IsLocal());
  EXPECT_EQ(t.ZoneName(), "CET");
  ASSERT_FALSE(gotime::ParseRFC3339("2021-03-04T05:06:07Z", &t));
  EXPECT_TRUE(t.Loc().IsUTC());
}

TEST_F(TimeTest, Arithmetic) {
  Time t = Time::Unix(1614834367, 0);
  EXPECT_EQ(t.Add(gotime::Hour * 30).Sub(t), gotime::Hour * 30);
  EXPECT_TRUE(t.Before(t.Add(Duration(1))));
  EXPECT_TRUE(t.UTC().Equal(t));
  // Equality also compares the zone, and Unix() gives a local time, so the same instant in UTC
  // differs.
  EXPECT_FALSE(t.UTC() == t);
  // From 4 March, 27 days reach 31 March and the other 3 end on 3 April.
  EXPECT_EQ(t.UTC().AddDate(0, 0, 30).FormatRFC3339(), "2021-04-03T05:06:07Z");
  EXPECT_EQ(Time::Unix(-1, 500000000).UTC().FormatRFC3339Nano(), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(t.UTC().Format("Mon Jan _2 03:04:05 PM 2006 -0700"), "Thu Mar  4 05:06:07 AM 2021 +0000");
  const Time now = Time::Now();
  // Allows one second of difference, as the clock may tick between the two reads.
  EXPECT_LT(std::llabs(now.Unix() - std::time(nullptr)), 2);
}

}  // namespace

namespace {
TEST(Printing, DurationAndTime) {
  // The formatter sends %v and %s to the text form, while %d falls through to the nanosecond
  // count.
  EXPECT_EQ(gofmt::Sprintf("%v|%s|%d", gotime::Second * 90, gotime::Millisecond, gotime::Second),
            "1m30s|1ms|1000000000");
  EXPECT_EQ(gofmt::Sprintf("%v", gotime::Time()), "0001-01-01 00:00:00 +0000 UTC");
}
}  // namespace
