#include "tarvik-values/datetime.hpp"

#include <chrono>
#include <limits>
#include <optional>

#include "tarvik-text/text_util.hpp"
#include "tarvik-values/conversion_notes.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline values {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

const std::int64_t kMinDay = days_from_civil(kMinYear, 1, 1);
const std::int64_t kMaxDay = days_from_civil(kMaxYear, 12, 31);

void append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The two digits of `v`, below 100, at `p`.
void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

void append_date(std::string& out, const CivilDate& c) {
  if (c.year >= 0 && c.year <= 9999) {
    // The usual form is written in one piece: a timestamp is written for every log entry.
    const auto y = static_cast<unsigned>(c.year);
    char d[10];
    put2(d, y / 100);
    put2(d + 2, y % 100);
    d[4] = '-';
    put2(d + 5, c.month);
    d[7] = '-';
    put2(d + 8, c.day);
    out.append(d, sizeof d);
    return;
  }
  out.push_back(c.year < 0 ? '-' : '+');
  std::string y = std::to_string(c.year < 0 ? -c.year : c.year);
  if (y.size() < 4) out.append(4 - y.size(), '0');
  out += y;
  out.push_back('-');
  append2(out, c.month);
  out.push_back('-');
  append2(out, c.day);
}

// A cursor over the text of a date or time.
struct Scan {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  char peek() const { return i < s.size() ? s[i] : '\0'; }
  bool digits(std::size_t n, unsigned& out) {
    if (s.size() - i < n) return false;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i += n;
    out = v;
    return true;
  }
};

// A year: four to six digits (0 to 9999, and past 9999 as PostgreSQL writes it), or the sign
// and four to six digits that `append_date` writes for every year of the calendar outside 0 to
// 9999, so that each date written, here or to a PostgreSQL client, reads back. `bc` is a year
// counted back from 1 BC, as PostgreSQL writes a year before 1 ("0044-03-15 BC"): written
// without a sign, and 1 BC being year 0.
bool scan_year(Scan& sc, bool bc, std::int64_t& year) {
  const bool sign = !sc.done() && (sc.peek() == '+' || sc.peek() == '-');
  const bool negative = sign && sc.peek() == '-';
  if (sign) {
    if (bc) return false;
    ++sc.i;
  }
  std::size_t n = 0;
  while (sc.i + n < sc.s.size() && sc.s[sc.i + n] >= '0' && sc.s[sc.i + n] <= '9') ++n;
  unsigned y;
  if (n < 4 || n > 6 || !sc.digits(n, y)) return false;
  year = negative ? -static_cast<std::int64_t>(y) : y;
  if (bc) {
    if (y == 0) return false;
    year = 1 - year;
  }
  return year >= kMinYear && year <= kMaxYear;
}

bool scan_date(Scan& sc, bool bc, std::int64_t& days) {
  std::int64_t y;
  unsigned m, d;
  if (!scan_year(sc, bc, y) || !sc.eat('-') || !sc.digits(2, m) || !sc.eat('-') || !sc.digits(2, d)) return false;
  if (!valid_civil(y, m, d)) return false;
  days = days_from_civil(y, m, d);
  return true;
}

// The text without a trailing era, " BC" or " AD" in either case, which PostgreSQL puts after
// the whole value, time and offset included; `bc` tells which it was.
std::string_view without_era(std::string_view text, bool& bc) {
  bc = false;
  if (text.size() < 4) return text;
  const std::string era = ascii_lower(text.substr(text.size() - 2));
  if (era != "bc" && era != "ad") return text;
  const std::string_view rest = text.substr(0, text.size() - 2);
  if (rest.back() != ' ') return text;
  bc = era == "bc";
  return trim_white(rest);
}

// The timestamp of `text`, an era taken off already, or none. Fraction digits past the sixth
// are dropped; `dropped` tells whether any of them was not a zero.
std::optional<std::int64_t> scan_timestamp(std::string_view text, bool bc, bool* dropped = nullptr) {
  Scan sc{text};
  std::int64_t days;
  if (!scan_date(sc, bc, days)) return std::nullopt;
  if (sc.done()) return days * kMicrosPerDay;
  char sep = sc.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  ++sc.i;
  unsigned hh, mm, ss;
  if (!sc.digits(2, hh) || !sc.eat(':') || !sc.digits(2, mm) || !sc.eat(':') || !sc.digits(2, ss)) return std::nullopt;
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  std::int64_t frac = 0;
  if (sc.eat('.')) {
    int n = 0;
    while (!sc.done() && sc.peek() >= '0' && sc.peek() <= '9') {
      if (n < 6) frac = frac * 10 + (sc.peek() - '0');
      else if (dropped && sc.peek() != '0') *dropped = true;
      ++n;
      ++sc.i;
    }
    if (n == 0) return std::nullopt;
    for (int k = n; k < 6; ++k) frac *= 10;
  }
  std::int64_t offset = 0;
  if (sc.done()) {
    // Without an offset only the upper-case "T" or a space separate date and time.
    if (sep == 't') return std::nullopt;
  } else if (sc.eat('Z') || sc.eat('z')) {
  } else if (sc.peek() == '+' || sc.peek() == '-') {
    bool neg = sc.peek() == '-';
    ++sc.i;
    unsigned oh, om = 0, os = 0;
    if (!sc.digits(2, oh)) return std::nullopt;
    if (sc.eat(':')) {
      if (!sc.digits(2, om)) return std::nullopt;
      // Offsets may name their seconds: Go's drivers write every zone as hh:mm:ss, and the
      // local mean times of old dates have them ("+00:19:32").
      if (sc.eat(':') && !sc.digits(2, os)) return std::nullopt;
    } else if (!sc.done()) {
      if (sep != ' ' || !sc.digits(2, om)) return std::nullopt;
    } else if (sep != ' ') {
      return std::nullopt;
    }
    if (oh > 23 || om > 59 || os > 59) return std::nullopt;
    offset = (static_cast<std::int64_t>(oh) * 3600 + om * 60 + os) * (neg ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!sc.done()) return std::nullopt;
  std::int64_t secs = days * 86400 + hh * 3600 + mm * 60 + ss - offset;
  return secs * 1'000'000 + frac;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

bool days_in_calendar(std::int64_t days) { return days >= kMinDay && days <= kMaxDay; }

bool valid_civil(std::int64_t y, unsigned m, unsigned d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  unsigned max = m == 2 && leap ? 29 : kDays[m - 1];
  return d <= max;
}

std::int64_t now_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_date(std::int64_t days) {
  if (!days_in_calendar(days)) return std::to_string(days);
  std::string out;
  append_date(out, civil_from_days(days));
  return out;
}

std::string format_timestamp(std::int64_t micros) {
  // The longest form, a six-digit year with its sign and six digits of fraction, is 30
  // characters, so one allocation holds it.
  std::string out;
  out.reserve(32);
  format_timestamp_into(out, micros);
  return out;
}

void format_timestamp_into(std::string& out, std::int64_t micros) {
  out.clear();
  std::int64_t days = floor_div(micros, kMicrosPerDay);
  if (!days_in_calendar(days)) {
    out.append(std::to_string(micros));
    return;
  }
  std::int64_t tod = micros - days * kMicrosPerDay;
  // Entries written one after another mostly fall on the same day: its text is made once.
  thread_local std::int64_t last_day = std::numeric_limits<std::int64_t>::min();
  thread_local std::string last_date;
  if (days != last_day) {
    last_date.clear();
    append_date(last_date, civil_from_days(days));
    last_day = days;
  }
  out.append(last_date);
  const auto secs = static_cast<unsigned>(tod / 1'000'000);
  const auto frac = static_cast<unsigned>(tod % 1'000'000);
  char t[17];  // THH:MM:SS.ffffffZ
  t[0] = 'T';
  put2(t + 1, secs / 3600);
  t[3] = ':';
  put2(t + 4, secs / 60 % 60);
  t[6] = ':';
  put2(t + 7, secs % 60);
  std::size_t n = 9;
  if (frac != 0) {
    // Milliseconds when the microseconds are whole ones, else all six digits.
    const bool millis = frac % 1000 == 0;
    const std::size_t digits = millis ? 3 : 6;
    t[n] = '.';
    for (std::size_t i = digits, f = millis ? frac / 1000 : frac; i > 0; --i, f /= 10)
      t[n + i] = static_cast<char>('0' + f % 10);
    n += 1 + digits;
  }
  t[n++] = 'Z';
  out.append(t, n);
}

SqlResult<std::int64_t> parse_timestamp(std::string_view input) {
  std::string_view text = trim_white(input);
  bool bc;
  const std::string_view bare = without_era(text, bc);
  bool dropped = false;
  if (auto t = scan_timestamp(bare, bc, &dropped)) {
    if (dropped && ConversionNotes::wanted())
      ConversionNotes::add("the text " + std::string(text) + " read as a timestamp has more digits after the point "
                           "than the 6 a timestamp holds: it is taken as " + format_timestamp(*t));
    return *t;
  }
  return std::unexpected(SqlError::make(sqlstate::invalid_datetime_format, "invalid timestamp: \"" + std::string(text) + "\""));
}

SqlResult<std::int32_t> parse_date(std::string_view input) {
  std::string_view text = trim_white(input);
  bool bc;
  const std::string_view bare = without_era(text, bc);
  Scan sc{bare};
  std::int64_t days;
  const bool dated = scan_date(sc, bc, days);
  if (dated && sc.done()) return static_cast<std::int32_t>(days);
  // A date written with a time of day and an offset is the date as written: the offset only
  // places the time, so "2024-02-29T00:00:00+05:30" (a client's local midnight) stays the 29th.
  if (dated && scan_timestamp(bare, bc)) return static_cast<std::int32_t>(days);
  return std::unexpected(SqlError::make(sqlstate::invalid_datetime_format, "invalid date: \"" + std::string(text) + "\""));
}

std::int32_t timestamp_to_date(std::int64_t micros) {
  return static_cast<std::int32_t>(floor_div(micros, kMicrosPerDay));
}

std::optional<std::int64_t> date_to_timestamp(std::int64_t days) {
  std::int64_t r;
  if (__builtin_mul_overflow(days, kMicrosPerDay, &r)) return std::nullopt;
  return r;
}

}  // namespace tarvik::values
