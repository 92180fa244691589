#pragma once

// Dates (days since 1970-01-01) and timestamps (microseconds since 1970-01-01 UTC) over the
// proleptic Gregorian calendar from -262143-01-01 to 262142-12-31. Counts outside it have no
// calendar form and print as the plain count.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik-values/sql_error.hpp"

namespace tarvik::inline values {

inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;
inline constexpr std::int64_t kMinYear = -262143;
inline constexpr std::int64_t kMaxYear = 262142;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
CivilDate civil_from_days(std::int64_t days);
bool days_in_calendar(std::int64_t days);
bool valid_civil(std::int64_t y, unsigned m, unsigned d);

std::int64_t now_micros();
std::string format_date(std::int64_t days);
std::string format_timestamp(std::int64_t micros);
// The same text in place of what `out` held: every audit entry and change record carries one,
// and a buffer kept from one to the next needs no allocation.
void format_timestamp_into(std::string& out, std::int64_t micros);
SqlResult<std::int32_t> parse_date(std::string_view text);
SqlResult<std::int64_t> parse_timestamp(std::string_view text);
// Floor of the microseconds into days (-1 us is day -1).
std::int32_t timestamp_to_date(std::int64_t micros);
// days x 86,400,000,000, or none when that does not fit 64 bits.
std::optional<std::int64_t> date_to_timestamp(std::int64_t days);

}  // namespace tarvik::values
