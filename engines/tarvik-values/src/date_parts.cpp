/*
 * Implements `date_trunc` and `extract` on dates, timestamps and text. Both turn the value into
 * microseconds since 1970, split that into a day number and a time of day, check the day against
 * the calendar, and then work on whichever half the unit needs.
 */
#include "tarvik-values/date_parts.hpp"

#include "tarvik-values/datetime.hpp"
#include "tarvik-base/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline values {

namespace {

// Rounds down where `/` rounds toward zero. For -1 µs it gives day -1, leaving a time of day of
// 86,399,999,999; plain division would give day 0 and a negative time.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// `what` only names the calling function in the error. Text is read as a timestamp, and its parse
// error is passed on.
SqlResult<std::int64_t> micros_of(const Value& v, std::string_view what) {
  switch (v.kind()) {
    case Value::Kind::Timestamp: return v.as_timestamp();
    case Value::Kind::Date: {
      auto t = date_to_timestamp(v.as_date());
      if (!t) return std::unexpected(SqlError::timestamp_out_of_range());
      return *t;
    }
    case Value::Kind::Text: return parse_timestamp(v.as_text());
    default:
      return std::unexpected(
          SqlError::make(sqlstate::datatype_mismatch, std::string(what) + " needs a date or timestamp, not " + std::string(v.kind_name())));
  }
}

// 0 = Monday ... 6 = Sunday; day 0 (1970-01-01) was a Thursday.
int weekday_from_monday(std::int64_t days) { return static_cast<int>(((days % 7) + 7 + 3) % 7); }

int iso_week(std::int64_t days) {
  CivilDate c = civil_from_days(days);
  // The ISO week belongs to the year of its Thursday.
  std::int64_t thursday = days - weekday_from_monday(days) + 3;
  CivilDate t = civil_from_days(thursday);
  std::int64_t jan1 = days_from_civil(t.year, 1, 1);
  (void)c;
  return static_cast<int>((thursday - jan1) / 7 + 1);
}

}  // namespace

SqlResult<Value> date_trunc(std::string_view unit, const Value& v) {
  std::int64_t us = TARVIK_TRY(micros_of(v, "date_trunc"));
  std::int64_t days = floor_div(us, kMicrosPerDay);
  if (!days_in_calendar(days)) return std::unexpected(SqlError::timestamp_out_of_range());
  std::int64_t tod = us - days * kMicrosPerDay;
  CivilDate c = civil_from_days(days);
  std::int64_t out;
  // Each branch sets `out` or returns. Integer division drops the remainder: for August, (8 - 1) /
  // 3 * 3 + 1 = 7, so the quarter starts in July.
  if (unit == "second") out = days * kMicrosPerDay + tod / 1'000'000 * 1'000'000;
  else if (unit == "minute") out = days * kMicrosPerDay + tod / 60'000'000 * 60'000'000;
  else if (unit == "hour") out = days * kMicrosPerDay + tod / 3'600'000'000LL * 3'600'000'000LL;
  else if (unit == "day") out = days * kMicrosPerDay;
  else if (unit == "week") out = (days - weekday_from_monday(days)) * kMicrosPerDay;
  else if (unit == "month") out = days_from_civil(c.year, c.month, 1) * kMicrosPerDay;
  else if (unit == "quarter") out = days_from_civil(c.year, (c.month - 1) / 3 * 3 + 1, 1) * kMicrosPerDay;
  else if (unit == "year") out = days_from_civil(c.year, 1, 1) * kMicrosPerDay;
  else return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "date_trunc unit \"" + std::string(unit) + "\" is not supported"));
  // A date stays a date; a timestamp or text yields a timestamp.
  if (v.kind() == Value::Kind::Date) return Value::date(timestamp_to_date(out));
  return Value::timestamp(out);
}

SqlResult<Value> date_extract(std::string_view field, const Value& v) {
  std::int64_t us = TARVIK_TRY(micros_of(v, "extract"));
  std::int64_t days = floor_div(us, kMicrosPerDay);
  if (!days_in_calendar(days)) return std::unexpected(SqlError::timestamp_out_of_range());
  std::int64_t tod = us - days * kMicrosPerDay;
  CivilDate c = civil_from_days(days);
  auto i = [](std::int64_t x) { return Value::integer(x); };
  // The calendar counts a year 0 (1 BC), as ISO 8601 does; SQL's year has none, so 1 BC is -1
  // and 44 BC is -44.
  if (field == "year") return i(c.year <= 0 ? c.year - 1 : c.year);
  if (field == "quarter") return i((c.month - 1) / 3 + 1);
  if (field == "month") return i(c.month);
  if (field == "week") return i(iso_week(days));
  if (field == "day") return i(c.day);
  if (field == "doy") return i(days - days_from_civil(c.year, 1, 1) + 1);
  // Here Sunday is 0 and Saturday 6, while `isodow` below runs from Monday 1 to Sunday 7.
  if (field == "dow") return i((weekday_from_monday(days) + 1) % 7);
  if (field == "isodow") return i(weekday_from_monday(days) + 1);
  if (field == "hour") return i(tod / 3'600'000'000LL);
  if (field == "minute") return i(tod / 60'000'000 % 60);
  // The scale of 6 turns microseconds into seconds with their fraction: 30,500,000 becomes 30.5.
  if (field == "second") return Value::numeric(TARVIK_TRY(Numeric::make(tod % 60'000'000, 6)));
  // Uses the whole count, not the time of day, so moments before 1970 are negative.
  if (field == "epoch") return Value::numeric(TARVIK_TRY(Numeric::make(us, 6)));
  return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "extract field \"" + std::string(field) + "\" is not supported"));
}

}  // namespace tarvik::values
