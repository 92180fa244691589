/*
 * Checks the conversion of dates and timestamps between text and plain counts: days from
 * 1970-01-01, and microseconds from that day's midnight in UTC. The formatter is first tested
 * alone on raw numbers. The parsing tests then use two helpers that parse a text and format the
 * result, so they lean on the formatter being right. Later tests cover the notes left when
 * fraction digits are dropped, and the years beyond four digits or before year 1.
 */
#include <gtest/gtest.h>

#include "tarvik-values/conversion_notes.hpp"
#include "tarvik-values/datetime.hpp"

using namespace tarvik;

namespace {
// Gives the normalized text in UTC, or the error code and message joined by a space, so one
// expected string covers either outcome.
std::string ts(std::string_view text) {
  auto r = parse_timestamp(text);
  return r ? format_timestamp(*r) : r.error().code + " " + r.error().message;
}
std::string date(std::string_view text) {
  auto r = parse_date(text);
  return r ? format_date(*r) : r.error().code + " " + r.error().message;
}
}  // namespace

TEST(DateTime, FormatsAcrossTheCalendar) {
  EXPECT_EQ(format_date(0), "1970-01-01");
  EXPECT_EQ(format_date(-1), "1969-12-31");
  // From 1970 to 2024 there are 54 years of 365 days, or 19710, plus 13 leap days, which makes
  // 19723.
  EXPECT_EQ(format_date(19723), "2024-01-01");
  EXPECT_EQ(format_date(days_from_civil(10000, 1, 1)), "+10000-01-01");
  EXPECT_EQ(format_date(days_from_civil(-1, 3, 1)), "-0001-03-01");
  EXPECT_EQ(format_date(days_from_civil(0, 2, 29)), "0000-02-29");
  EXPECT_EQ(format_date(days_from_civil(999, 12, 31)), "0999-12-31");
  EXPECT_EQ(format_date(days_from_civil(9999, 12, 31)), "9999-12-31");
  EXPECT_EQ(format_date(days_from_civil(kMinYear, 1, 1)), "-262143-01-01");
  EXPECT_EQ(format_date(days_from_civil(kMaxYear, 12, 31)), "+262142-12-31");
  // One day past the last supported year there is no calendar form, so the bare count is written
  // instead of an error.
  EXPECT_EQ(format_date(days_from_civil(kMaxYear, 12, 31) + 1), std::to_string(days_from_civil(kMaxYear, 12, 31) + 1));
  EXPECT_EQ(format_date(INT32_MIN), "-2147483648");
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00Z");
  // The fraction has no digits, three or six: 123000 microseconds give .123, 120001 give .120001,
  // and zero gives no fraction at all.
  EXPECT_EQ(format_timestamp(1704067200123000), "2024-01-01T00:00:00.123Z");
  EXPECT_EQ(format_timestamp(1704067200123456), "2024-01-01T00:00:00.123456Z");
  EXPECT_EQ(format_timestamp(1704067200120000), "2024-01-01T00:00:00.120Z");
  EXPECT_EQ(format_timestamp(1704067200120001), "2024-01-01T00:00:00.120001Z");
  EXPECT_EQ(format_timestamp(1704067200000001), "2024-01-01T00:00:00.000001Z");
  EXPECT_EQ(format_timestamp(1704067200001000), "2024-01-01T00:00:00.001Z");
  // Counts before 1970 must be split by rounding down. Rounding toward zero would put -1 on day 0
  // with a negative time of day, instead of in the last microsecond of the day before.
  EXPECT_EQ(format_timestamp(-1), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_timestamp(INT64_MAX), "9223372036854775807");
  // One day after another and back again, across a day's last microsecond.
  EXPECT_EQ(format_timestamp(1704067199999999), "2023-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_timestamp(1704067200000000), "2024-01-01T00:00:00Z");
  EXPECT_EQ(format_timestamp(1704067199000000), "2023-12-31T23:59:59Z");
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00Z");
  // A reused buffer holds only the new text, whether it held a longer or a shorter one.
  std::string reused = "leftover text longer than any timestamp's";
  // The texts are 19, 27, 20, 19 and 27 characters long, so the buffer has to both shrink and grow
  // between calls.
  for (std::int64_t t : {INT64_MAX, std::int64_t{1704067200123456}, std::int64_t{0}, INT64_MAX, std::int64_t{-1}}) {
    format_timestamp_into(reused, t);
    EXPECT_EQ(reused, format_timestamp(t));
  }
  EXPECT_EQ(timestamp_to_date(-1), -1);
  // That many days, in microseconds, is far beyond 64 bits; the conversion must return an empty
  // result instead of overflowing.
  EXPECT_FALSE(date_to_timestamp(INT64_MAX / 1000));
}

TEST(DateTime, ParsesTimestampForms) {
  struct Case {
    std::string_view in, out;
  };
  // The offset is subtracted to reach UTC, so 10:00 at -0230 becomes 12:30. The separator matters:
  // after a space the offset may be just +02 or be missing, while after a T those forms are
  // refused. Errors quote the text with the outer blanks removed.
  const Case cases[] = {
      {"2024-01-01 10:00:00+02", "2024-01-01T08:00:00Z"},
      {"2024-01-01T10:00:00+02:00", "2024-01-01T08:00:00Z"},
      {"2024-01-01t10:00:00z", "2024-01-01T10:00:00Z"},
      {"2024-01-01 10:00:00-0230", "2024-01-01T12:30:00Z"},
      {"2024-02-29 10:11:12.123456+05:30:00", "2024-02-29T04:41:12.123456Z"},
      {"1920-06-01 12:00:00+01:19:32", "1920-06-01T10:40:28Z"},
      {"2024-01-01T10:00:00-00:00:30", "2024-01-01T10:00:30Z"},
      {"2024-01-01 10:00:00+01:00:", "22007 invalid timestamp: \"2024-01-01 10:00:00+01:00:\""},
      {"2024-01-01 10:00:00+01:00:60", "22007 invalid timestamp: \"2024-01-01 10:00:00+01:00:60\""},
      {"2024-01-01 10:00:00.5", "2024-01-01T10:00:00.500Z"},
      {"2024-01-01T10:00:00.1234567Z", "2024-01-01T10:00:00.123456Z"},
      {"  2024-01-01  ", "2024-01-01T00:00:00Z"},
      {"2024-01-01T10:00", "22007 invalid timestamp: \"2024-01-01T10:00\""},
      {"2024-01-01T10:00:00+02", "22007 invalid timestamp: \"2024-01-01T10:00:00+02\""},
      {"2024-01-01t10:00:00", "22007 invalid timestamp: \"2024-01-01t10:00:00\""},
      {"2024-01-01 24:00:00", "22007 invalid timestamp: \"2024-01-01 24:00:00\""},
      {"2024-01-01 10:00:00.", "22007 invalid timestamp: \"2024-01-01 10:00:00.\""},
      {" 2023-02-29 ", "22007 invalid timestamp: \"2023-02-29\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ts(c.in), c.out) << c.in;
}

// Fraction digits past the microsecond are dropped; within a statement's scope a text that
// loses a digit other than zero says so, and the value is the same either way.
TEST(DateTime, DroppedFractionDigitsAreNamed) {
  struct Case {
    std::string_view in, out;
    std::vector<std::string> notes;
  };
  // Surplus digits are cut, never rounded: .99999951 stays at .999999 and does not carry into the
  // next second. Surplus zeros lose nothing and so leave no note.
  const Case cases[] = {
      {"2024-01-05 10:00:00.1234567", "2024-01-05T10:00:00.123456Z",
       {"the text 2024-01-05 10:00:00.1234567 read as a timestamp has more digits after the point than the 6 a "
        "timestamp holds: it is taken as 2024-01-05T10:00:00.123456Z"}},
      {" 2024-01-05T10:00:00.99999951+01:00 ", "2024-01-05T09:00:00.999999Z",
       {"the text 2024-01-05T10:00:00.99999951+01:00 read as a timestamp has more digits after the point than the 6 "
        "a timestamp holds: it is taken as 2024-01-05T09:00:00.999999Z"}},
      {"2024-01-05 10:00:00.123456000", "2024-01-05T10:00:00.123456Z", {}},
      {"2024-01-05 10:00:00.5", "2024-01-05T10:00:00.500Z", {}},
  };
  for (const auto& c : cases) {
    {
      // The parser is not handed this object, yet its notes arrive here, so it must be alive
      // before the parse begins. The inner block ends it, and the call after the block checks the
      // value with no collector in place.
      ConversionNotes notes;
      EXPECT_EQ(ts(c.in), c.out) << c.in;
      EXPECT_EQ(notes.notes(), c.notes) << c.in;
    }
    EXPECT_EQ(ts(c.in), c.out) << c.in;
  }
}

TEST(DateTime, ParsesDates) {
  EXPECT_EQ(date("2024-02-29"), "2024-02-29");
  EXPECT_EQ(date("2023-02-29"), "22007 invalid date: \"2023-02-29\"");
  EXPECT_EQ(date("  2024-01-01  "), "2024-01-01");
  EXPECT_EQ(date("  nope "), "22007 invalid date: \"nope\"");
  // With a time of day and an offset, the date as written, wherever the offset puts it in UTC.
  EXPECT_EQ(date("2024-01-01T23:30:00-02:00"), "2024-01-01");
  EXPECT_EQ(date("2024-02-29T00:00:00.000+05:30"), "2024-02-29");
  EXPECT_EQ(date("2024-02-29 00:00:00+05:30:00"), "2024-02-29");
  EXPECT_EQ(date("2024-12-31 23:59:59.999-08"), "2024-12-31");
  EXPECT_EQ(date("2024-03-01 10:00:00"), "2024-03-01");
  EXPECT_EQ(date("2024-02-30T00:00:00Z"), "22007 invalid date: \"2024-02-30T00:00:00Z\"");
  // The time of day is validated even though the date result discards it; hour 25 fails the whole
  // text.
  EXPECT_EQ(date("2024-02-29T25:00:00Z"), "22007 invalid date: \"2024-02-29T25:00:00Z\"");
  // 1900 divides by 100 but not by 400 and is no leap year; 2000 divides by 400 and is one.
  EXPECT_EQ(date("1900-02-29"), "22007 invalid date: \"1900-02-29\"");
  EXPECT_EQ(date("2000-02-29"), "2000-02-29");
}

// Every date and timestamp of the calendar that is written reads back as itself: the years
// past 9999 and before 0 carry their sign.
TEST(DateTime, WrittenFormsReadBack) {
  for (std::int64_t days : {days_from_civil(10000, 1, 1), days_from_civil(-1, 12, 31), days_from_civil(-4, 2, 29),
                            days_from_civil(kMinYear, 1, 1), days_from_civil(kMaxYear, 12, 31), std::int64_t{0}}) {
    const std::string text = format_date(days);
    EXPECT_EQ(date(text), text);
    // The extra microsecond forces a six-digit fraction, so the longest form is tested too. Even
    // at the outermost years the product still fits in 64 bits.
    const std::string at = format_timestamp(days * kMicrosPerDay + 1);
    EXPECT_EQ(ts(at), at);
  }
  EXPECT_EQ(ts("+10000-01-01 10:00:00+02"), "+10000-01-01T08:00:00Z");
  // The years 262143 and -262144 lie one beyond each end of the range. Year -3 is not a leap year,
  // though 0 and -4 are.
  for (std::string_view bad : {"+999-01-01", "+1000000-01-01", "+262143-01-01", "-262144-12-31", "262143-01-01",
                               "-0003-02-29", "+-2024-01-01", "+"})
    EXPECT_EQ(date(bad), "22007 invalid date: \"" + std::string(bad) + "\"") << bad;
}

// What a PostgreSQL client is handed for the years outside 1 to 9999, and sends back: the year
// past 9999 without a sign, and a year before 1 counted back from 1 BC with " BC" after the whole
// value.
TEST(DateTime, PostgresFormsOfFarYearsReadBack) {
  struct Case {
    std::string_view in, out;
  };
  // Year n BC is year 1 - n here, so 44 BC is -43. 5 BC becomes -4, a leap year with a 29
  // February, while 4 BC becomes -3, which has none. 262144 BC lands exactly on the first
  // supported year. There is no year 0 BC, a sign cannot be combined with BC, and the era needs a
  // space before it.
  const Case dates[] = {
      {"10000-01-01", "+10000-01-01"},
      {"262142-12-31", "+262142-12-31"},
      {"0001-12-31 BC", "0000-12-31"},
      {"0044-03-15 bc", "-0043-03-15"},
      {"  0005-02-29 BC ", "-0004-02-29"},
      {"2024-05-01 AD", "2024-05-01"},
      {"0001-12-31 23:00:00+00 BC", "0000-12-31"},
      {"0000-01-01 BC", "22007 invalid date: \"0000-01-01 BC\""},
      {"-0001-01-01 BC", "22007 invalid date: \"-0001-01-01 BC\""},
      {"0004-02-29 BC", "22007 invalid date: \"0004-02-29 BC\""},
      {"2024-05-01BC", "22007 invalid date: \"2024-05-01BC\""},
      {"262144-01-01 BC", "-262143-01-01"},
      {"262145-12-31 BC", "22007 invalid date: \"262145-12-31 BC\""},
  };
  for (const auto& c : dates) EXPECT_EQ(date(c.in), c.out) << c.in;
  // The era follows the offset but applies to the year, so it has to be taken off before the rest
  // is read. The offset still shifts the time as usual: 12:00:00.5 at +01 becomes 11:00:00.500.
  const Case stamps[] = {
      {"0001-12-31 23:00:00+00 BC", "0000-12-31T23:00:00Z"},
      {"0044-03-15 12:00:00.5+01 BC", "-0043-03-15T11:00:00.500Z"},
      {"10000-01-01 00:00:00+00", "+10000-01-01T00:00:00Z"},
      {"0001-01-01 BC", "0000-01-01T00:00:00Z"},
      {"0001-01-01 00:00:00+00 XX", "22007 invalid timestamp: \"0001-01-01 00:00:00+00 XX\""},
  };
  for (const auto& c : stamps) EXPECT_EQ(ts(c.in), c.out) << c.in;
}
