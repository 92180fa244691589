/*
 * Turns a value into six optional text pieces, year to second, then walks the template once from
 * left to right and writes pieces, quoted text or plain characters. Dates and timestamps get their
 * pieces by calendar arithmetic, numbers are refused, and other kinds are split from their text
 * form. The piece array and the pattern table share one index, so their orders must change
 * together. An unsupported pattern ends the call with an error, and the output built so far is
 * dropped.
 */
#include "expr/to_char.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-values/datetime.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

using values::SqlError;
using values::Value;

// The six patterns written here, in the order of their pieces.
constexpr std::array<std::string_view, 6> kWritten = {"YYYY", "MM", "DD", "HH24", "MI", "SS"};

// Every other pattern and modifier a PostgreSQL template understands. A template holding one
// is refused: copying it out as plain text would give a wrong date rather than no date.
constexpr std::string_view kOthers[] = {
    "A.D.", "A.M.", "AD", "AM", "B.C.", "BC", "CC", "DAY", "DDD", "DY", "Day", "Dy", "D",
    "FF1", "FF2", "FF3", "FF4", "FF5", "FF6", "FX", "FM", "TM", "HH12", "HH", "IDDD", "ID", "IW",
    "IYYY", "IYY", "IY", "I", "J", "MONTH", "MON", "MS", "Month", "Mon", "OF", "P.M.", "PM", "Q",
    "RM", "SSSSS", "SSSS", "TZH", "TZM", "TZ", "US", "WW", "W", "Y,YYY", "YYY", "YY", "Y",
    "a.d.", "a.m.", "ad", "am", "b.c.", "bc", "cc", "day", "ddd", "dy", "d", "ff1", "ff2", "ff3",
    "ff4", "ff5", "ff6", "fx", "fm", "tm", "hh12", "hh", "iddd", "id", "iw", "iyyy", "iyy", "iy",
    "i", "j", "month", "mon", "ms", "of", "p.m.", "pm", "q", "rm", "sssss", "ssss", "tzh", "tzm",
    "tz", "us", "ww", "w", "y,yyy", "yyy", "yy", "y",
};

// Matches only the all-lowercase spelling: for HH24 the text must begin with hh24, as the digits
// are compared unchanged. Mixed case such as Yyyy matches neither this nor the uppercase test.
bool lower_form(std::string_view at, std::string_view pattern) {
  if (at.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (at[i] != c) return false;
  }
  return true;
}

SqlError unsupported(std::string_view pattern) {
  return SqlError::make(sqlstate::feature_not_supported,
                        "to_char pattern \"" + std::string(pattern) + "\" is not supported");
}

// Pads but never cuts: 7 gives 07, 123 stays 123.
std::string two_digits(std::int64_t n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

// Gives at least one piece, an empty one for empty input, and keeps empty pieces between
// separators. The pieces are views into s, so text_pieces copies them into strings before its
// input goes away.
std::vector<std::string_view> split_at(std::string_view s, char c) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(c, start);
    if (p == std::string_view::npos) { out.push_back(s.substr(start)); break; }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

using Pieces = std::array<std::optional<std::string>, 6>;

// A date's year as SQL writes it: before year 1 the year of the era (the calendar's year 0 is
// 1 BC), at least four digits.
Pieces calendar_pieces(std::int64_t days, std::int64_t time_of_day) {
  values::CivilDate c = values::civil_from_days(days);
  // Year 0 gives 1 and year -43 gives 44; the padding below then makes them 0001 and 0044.
  std::string year = std::to_string(c.year <= 0 ? 1 - c.year : c.year);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return {year, two_digits(c.month), two_digits(c.day), two_digits(time_of_day / 3'600'000'000LL),
          two_digits(time_of_day / 60'000'000 % 60), two_digits(time_of_day / 1'000'000 % 60)};
}

// Any other value's text read as "year-month-day", then "Thh:mm:ss" when it has a T.
Pieces text_pieces(std::string_view t) {
  // Text without a T keeps this default, so its time patterns write 00.
  std::string_view date_part = t, time_part = "00:00:00";
  if (auto p = t.find('T'); p != std::string_view::npos) {
    date_part = t.substr(0, p);
    time_part = t.substr(p + 1);
  }
  while (!time_part.empty() && time_part.back() == 'Z') time_part.remove_suffix(1);
  auto d = split_at(date_part, '-');
  auto h = split_at(time_part, ':');
  Pieces pieces;
  // Parts that are absent stay unset rather than empty: 2024-05T10:30 has no day and no second.
  for (std::size_t i = 0; i < 3; ++i) {
    if (i < d.size()) pieces[i] = std::string(d[i]);
    if (i < h.size()) pieces[3 + i] = std::string(h[i]);
  }
  // Drops the fraction of a second, 30.25 to 30; with no point, find gives npos and substr keeps
  // the whole text.
  if (pieces[5]) pieces[5] = pieces[5]->substr(0, pieces[5]->find('.'));
  return pieces;
}

}  // namespace

values::SqlResult<Value> to_char_value(const Value& v, std::string_view format) {
  Pieces pieces;
  switch (v.kind()) {
    case Value::Kind::Date:
      if (!values::days_in_calendar(v.as_date())) return std::unexpected(SqlError::timestamp_out_of_range());
      pieces = calendar_pieces(v.as_date(), 0);
      break;
    case Value::Kind::Timestamp: {
      std::int64_t us = v.as_timestamp();
      // Division truncates toward zero, so a negative remainder moves the day back by one. For us
      // = -1 the quotient is 0 and the day becomes -1, leaving 86,399,999,999 microseconds, which
      // is 23:59:59 of the day before.
      std::int64_t days = us / values::kMicrosPerDay - (us % values::kMicrosPerDay < 0 ? 1 : 0);
      if (!values::days_in_calendar(days)) return std::unexpected(SqlError::timestamp_out_of_range());
      pieces = calendar_pieces(days, us - days * values::kMicrosPerDay);
      break;
    }
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Numeric:
      // A number's template (9999.99) means digits, not dates.
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "to_char of numbers is not supported"));
    default: pieces = text_pieces(v.to_text());
  }

  std::string out;
  std::size_t i = 0;
  while (i < format.size()) {
    std::string_view at = format.substr(i);
    if (at[0] == '"') {
      // Quoted text is kept as written; a backslash in it keeps the character after it.
      for (++i; i < format.size() && format[i] != '"'; ++i) {
        if (format[i] == '\\' && i + 1 < format.size()) ++i;
        out += format[i];
      }
      // Steps over the closing quote; if the quote was never closed, i passes the end and the loop
      // stops.
      ++i;
      continue;
    }
    if (at.starts_with("\\\"")) {
      out += '"';
      i += 2;
      continue;
    }
    // The longest supported pattern at this position is found first, so that an unsupported one
    // has to be longer to win.
    std::size_t best = 0, best_len = 0;
    bool written = false;
    for (std::size_t k = 0; k < kWritten.size(); ++k) {
      if ((at.starts_with(kWritten[k]) || lower_form(at, kWritten[k])) && kWritten[k].size() > best_len) {
        best = k;
        best_len = kWritten[k].size();
        written = true;
      }
    }
    std::string_view other;
    for (std::string_view o : kOthers) {
      // Only a strictly longer match counts: DDD beats DD and is refused, while HH24 beats HH and
      // is written.
      if (at.starts_with(o) && o.size() > std::max(best_len, other.size())) other = o;
    }
    if (!other.empty()) return std::unexpected(unsupported(other));
    if (!written) {
      out += at[0];
      ++i;
      continue;
    }
    std::string_view token = at.substr(0, best_len);
    std::string_view after = at.substr(best_len);
    // TH straight after a pattern is the ordinal suffix, so DDTHH24 is refused at its TH; a
    // literal T there has to be quoted, as in DD"T"HH24.
    if (after.starts_with("TH") || after.starts_with("th")) return std::unexpected(unsupported(after.substr(0, 2)));
    // A piece the value's text did not supply leaves the pattern itself in the output.
    out += pieces[best] ? *pieces[best] : std::string(token);
    i += best_len;
  }
  return Value::text(std::move(out));
}

}  // namespace tarvik::core
