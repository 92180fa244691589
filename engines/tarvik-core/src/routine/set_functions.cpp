// The built-in set-returning functions of FROM: generate_series over integers, exact decimals
// and timestamps, and the JSON functions that turn an object or an array into rows. Each
// function hands its rows to a feed as it makes them, so a consumer that folds them (count(*)
// over a long series) holds none; only a feed that keeps them is bounded.

#include <algorithm>
#include <charconv>

#include "routine/routines.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-values/conversion_notes.hpp"
#include "tarvik-values/json_text.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-json/reader.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// Produces the rows of the built-in set-returning functions and hands them one by one to a
// SetRowFeed. feed_set_returning_function chooses by name; generate_series then chooses integer,
// numeric or timestamp stepping from the kinds of its arguments, while the JSON functions share
// one routine steered by the function name. Columns are announced before the first row, and a
// false answer from the feed ends the loop without an error. A failure part way through is
// returned as an error after earlier rows have already been fed. Zero steps are refused up front
// because the loops would never end.
SqlError zero_step() { return SqlError::make(sqlstate::invalid_parameter_value, "step size cannot equal zero"); }

SqlResult<void> one_column(SetRowFeed& feed, std::string type) {
  return feed.columns({StatementColumn{"generate_series", std::move(type)}});
}

// One value row to the feed; false when the feed wants no more. `row` serves every row of
// the series: a feed that folds the rows leaves it as it was, one that keeps them takes its
// values.
SqlResult<bool> feed_value(SetRowFeed& feed, std::vector<Value>& row, Value v) {
  // Checked before each row, so a very long series can be interrupted even when the feed stores
  // nothing.
  TARVIK_TRY(check_interrupt());
  // The feed may have left the previous value in place; without clearing, the second row would
  // carry two values.
  row.clear();
  row.push_back(std::move(v));
  return feed.row(row);
}

// Relies on generate_series having checked that there are two or three arguments and that none is
// null. For (1, 10, 4) the rows are 1, 5 and 9; for (5, 1) the default step of 1 is past the stop
// at once, so only the column is announced.
SqlResult<void> integer_series(const std::vector<Value>& args, SetRowFeed& feed) {
  std::vector<std::int64_t> n;
  for (const auto& a : args) n.push_back(TARVIK_TRY(a.cast(DataType::Int)).as_int());
  std::int64_t value = n[0], stop = n[1], step = n.size() == 3 ? n[2] : 1;
  if (step == 0) return std::unexpected(zero_step());
  // The feed is told of the order only for a positive step, and before any column or row reaches
  // it.
  if (step > 0) feed.ascending();
  TARVIK_TRY(one_column(feed, "int"));
  std::vector<Value> row;
  while ((step > 0 && value <= stop) || (step < 0 && value >= stop)) {
    if (!TARVIK_TRY(feed_value(feed, row, Value::integer(value)))) break;
    // When the stop lies at the top of the 64-bit range, the last addition overflows. Ending there
    // is right because no further value could be within the stop; a wrapped value would turn
    // negative and start the series again.
    if (__builtin_add_overflow(value, step, &value)) break;
  }
  return {};
}

// Each value is the previous one plus the step, added exactly, so that 0.1 steps do not drift.
SqlResult<void> numeric_series(const std::vector<Value>& args, SetRowFeed& feed) {
  std::vector<Numeric> n;
  for (const auto& a : args) n.push_back(TARVIK_TRY(a.cast(DataType::Numeric)).as_numeric());
  Numeric value = n[0];
  const Numeric stop = n[1], step = n.size() == 3 ? n[2] : Numeric::from_int(1);
  if (step.compare(Numeric::from_int(0)) == 0) return std::unexpected(zero_step());
  const bool ascending = step.to_f64() > 0;
  // Each value is added exactly, so an ascending series never repeats a value.
  if (ascending) feed.ascending();
  TARVIK_TRY(one_column(feed, "numeric"));
  std::vector<Value> row;
  // The stop is included. For (0.1, 0.3, 0.1) exact addition gives 0.1, 0.2 and 0.3; in binary
  // floating point the third value would be slightly above 0.3 and the last row would be lost.
  while (ascending ? value.compare(stop) <= 0 : value.compare(stop) >= 0) {
    if (!TARVIK_TRY(feed_value(feed, row, Value::numeric(value)))) break;
    value = TARVIK_TRY(value.add(step));
  }
  return {};
}

// parse_interval fills just one of the two fields. Months stay apart from microseconds because a
// month has no fixed length and must be added on the calendar.
struct IntervalStep {
  std::int64_t months = 0;
  std::int64_t micros = 0;
};

SqlError interval_out_of_range() { return SqlError::make(sqlstate::numeric_value_out_of_range, "interval out of range"); }

// Accepts one number with an optional unit, separated by white space. '2 Weeks' becomes 14 days in
// microseconds and '3' means three days, while '1 day 2 hours' has four words and is refused.
SqlResult<IntervalStep> parse_interval(const std::string& text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  if (words.empty() || words.size() > 2)
    return std::unexpected(SqlError::make(
        sqlstate::invalid_text_representation, "invalid interval \"" + text + "\"; use forms like '1 day' or '6 hours'"));
  const std::string& number = words[0];
  std::size_t digits_at = (number[0] == '+' || number[0] == '-') ? 1 : 0;
  std::int64_t n = 0;
  // At least one digit must follow the optional sign, and nothing but digits. This also stops
  // "+-5", which would otherwise pass once the plus is skipped below.
  bool ok = digits_at < number.size() &&
            std::all_of(number.begin() + static_cast<long>(digits_at), number.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) {
    // std::from_chars reads a minus sign but not a plus, so a leading plus is stepped over. A
    // number too large for 64 bits comes back as an error code and is refused as invalid.
    const char* begin = number.data() + (number[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(begin, number.data() + number.size(), n);
    ok = ec == std::errc() && p == number.data() + number.size();
  }
  if (!ok) return std::unexpected(SqlError::make(sqlstate::invalid_text_representation, "invalid interval \"" + text + "\""));
  // The unit is lowered and stripped of each trailing "s" before the lookup, so "Days" finds
  // "day". This works because no name in the table ends in "s".
  std::string unit = words.size() == 2 ? words[1] : "day";
  for (auto& c : unit)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!unit.empty() && unit.back() == 's') unit.pop_back();
  struct Unit {
    std::string_view name;
    std::int64_t micros;
    std::int64_t months;
  };
  // Each row has a nonzero value in either micros or months, which decides the field of the step
  // that is filled. A year is stored as 12 months.
  static constexpr Unit kUnits[] = {
      {"microsecond", 1, 0},           {"millisecond", 1'000, 0},     {"sec", 1'000'000, 0},
      {"second", 1'000'000, 0},        {"min", 60'000'000, 0},        {"minute", 60'000'000, 0},
      {"hour", 3'600'000'000LL, 0},    {"day", kMicrosPerDay, 0},     {"week", 7 * kMicrosPerDay, 0},
      {"mon", 0, 1},                   {"month", 0, 1},               {"year", 0, 12},
  };
  for (const auto& u : kUnits) {
    if (u.name != unit) continue;
    IntervalStep step;
    if (u.months) {
      // Months are held to the 32-bit range although the field is wider: '200000000 years' is
      // 2,400,000,000 months and is refused.
      if (__builtin_mul_overflow(n, u.months, &step.months) || step.months > INT32_MAX || step.months < INT32_MIN)
        return std::unexpected(interval_out_of_range());
    } else if (__builtin_mul_overflow(n, u.micros, &step.micros)) {
      return std::unexpected(interval_out_of_range());
    }
    // A step of '0 days' would leave the timestamp where it is, and the loop in timestamp_series
    // would never finish.
    if (step.months == 0 && step.micros == 0) return std::unexpected(zero_step());
    return step;
  }
  return std::unexpected(SqlError::make(sqlstate::invalid_text_representation, "unknown interval unit \"" + unit + "\""));
}

SqlResult<std::int64_t> add_interval(std::int64_t ts, const IntervalStep& step) {
  std::int64_t out = ts;
  if (step.months) {
    // Rounds down for times before the epoch, where plain division would round towards zero. One
    // microsecond before the epoch gives day -1, and the time of day stays non-negative.
    std::int64_t day = ts >= 0 ? ts / kMicrosPerDay : -((-ts + kMicrosPerDay - 1) / kMicrosPerDay);
    std::int64_t time = ts - day * kMicrosPerDay;
    CivilDate d = civil_from_days(day);
    // Counts months from year 0. For 2024-01-31 plus one month the total is 24289, which gives
    // year 2024 and month 2; the day is then lowered from 31 until the date is valid, at 29.
    std::int64_t total = d.year * 12 + (d.month - 1) + step.months;
    // Also rounds down, so that the month index stays within 0 to 11: a total of -1 gives year -1
    // and month 12.
    std::int64_t year = total >= 0 ? total / 12 : -((-total + 11) / 12);
    unsigned month = static_cast<unsigned>(total - year * 12) + 1;
    if (year < kMinYear || year > kMaxYear) return std::unexpected(SqlError::timestamp_out_of_range());
    unsigned dom = d.day;
    while (dom > 28 && !valid_civil(year, month, dom)) --dom;
    auto micros = date_to_timestamp(days_from_civil(year, month, dom));
    if (!micros || __builtin_add_overflow(*micros, time, &out)) return std::unexpected(SqlError::timestamp_out_of_range());
  }
  if (step.micros && __builtin_add_overflow(out, step.micros, &out))
    return std::unexpected(SqlError::timestamp_out_of_range());
  return out;
}

// Reads the third argument without a size check, so it must be called only with three arguments,
// as generate_series does.
SqlResult<void> timestamp_series(const std::vector<Value>& args, SetRowFeed& feed) {
  std::int64_t value = TARVIK_TRY(args[0].cast(DataType::Timestamp)).as_timestamp();
  const std::int64_t stop = TARVIK_TRY(args[1].cast(DataType::Timestamp)).as_timestamp();
  IntervalStep step = TARVIK_TRY(parse_interval(args[2].to_text()));
  TARVIK_TRY(one_column(feed, "timestamp"));
  std::vector<Value> row;
  // Only one field of the step is set, so its sign gives the direction of the series.
  const bool ascending = step.months > 0 || (step.months == 0 && step.micros > 0);
  while (ascending ? value <= stop : value >= stop) {
    if (!TARVIK_TRY(feed_value(feed, row, Value::timestamp(value)))) break;
    auto next = add_interval(value, step);
    if (!next) return std::unexpected(next.error());
    // The next step starts from the adjusted date, not from the first one: monthly steps from 31
    // January 2024 give 29 February and then 29 March.
    value = *next;
  }
  return {};
}

SqlResult<void> generate_series(const std::vector<Value>& args, SetRowFeed& feed) {
  if (args.size() < 2 || args.size() > 3)
    return std::unexpected(SqlError::make(sqlstate::undefined_function, "generate_series takes a start, a stop and an optional step"));
  // A null argument gives an empty result that still has its column, not an error.
  for (const auto& v : args)
    if (v.is_null()) return one_column(feed, "int");
  auto kind = [&](std::size_t i) { return args[i].kind(); };
  // Two texts are read as timestamps only when a step is given: ('2024-01-01', '2024-01-03', '1
  // day') yields three rows. This test must come first, as the later ones do not look for dates.
  if (args.size() == 3 && ((kind(0) == Value::Kind::Text && kind(1) == Value::Kind::Text) ||
                           kind(0) == Value::Kind::Date || kind(0) == Value::Kind::Timestamp))
    return timestamp_series(args, feed);
  // One fractional argument is enough to make the whole series numeric, so (1, 2, 0.5) yields 1,
  // 1.5 and 2.
  if (std::any_of(args.begin(), args.end(),
                  [](const Value& v) { return v.kind() == Value::Kind::Float || v.kind() == Value::Kind::Numeric; }))
    return numeric_series(args, feed);
  return integer_series(args, feed);
}

// The argument of a JSON function: none for SQL or JSON null.
SqlResult<std::optional<JsonValue>> json_argument(const Value& v) {
  if (v.is_null()) return std::optional<JsonValue>{};
  JsonValue j;
  if (v.kind() == Value::Kind::Json) {
    j = v.as_json();
  } else {
    // A value of another kind is parsed from its text form, so a text argument holding JSON works
    // too.
    auto parsed = read_json_noting(v.to_text());
    if (!parsed) return std::unexpected(SqlError::make(sqlstate::invalid_text_representation, "invalid input syntax for type json: " + parsed.error().to_string()));
    j = std::move(*parsed);
  }
  if (j.is_null()) return std::optional<JsonValue>{};
  return std::optional(std::move(j));
}

// A string loses its quotes, a JSON null becomes an SQL null and not the word "null", and other
// values keep their JSON spelling.
SqlResult<Value> json_as_text(const JsonValue& j) {
  if (j.is_null()) return Value::null();
  if (j.is_string()) return json_string_text(j.as_string());
  return Value::text(j.dump());
}

// The argument is already whole in memory, so its rows are made from it one at a time.
SqlResult<void> json_function(const std::string& name, const std::vector<Value>& args, SetRowFeed& feed) {
  // Removing the prefix lets the json_ and jsonb_ forms share the code below. One of the two
  // prefixes must be present, which holds for the names in kJsonFunctions.
  std::string_view base = name;
  if (base.starts_with("jsonb_")) base.remove_prefix(6);
  else base.remove_prefix(5);
  if (args.size() != 1) return std::unexpected(SqlError::make(sqlstate::undefined_function, name + " takes one argument"));
  const bool as_text = base.ends_with("_text");
  if (base.starts_with("each")) {
    TARVIK_TRY(feed.columns({{"key", "text"}, {"value", as_text ? "text" : "json"}}));
  } else if (base == "object_keys") {
    TARVIK_TRY(feed.columns({{name, "text"}}));
  } else {
    TARVIK_TRY(feed.columns({{"value", as_text ? "text" : "json"}}));
  }
  // The argument is read after the columns are announced, so a null yields no rows but still a
  // result of the right shape.
  auto arg = TARVIK_TRY(json_argument(args[0]));
  if (!arg) return {};
  std::vector<Value> row;
  if (base.starts_with("each") || base == "object_keys") {
    if (!arg->is_object()) return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "cannot call " + name + " on a non-object"));
    for (const auto& m : arg->as_object()) {
      row.clear();
      row.push_back(TARVIK_TRY(json_string_text(m.key)));
      // The key functions announced a single column, so the value is added only for the "each"
      // forms.
      if (base != "object_keys") row.push_back(as_text ? TARVIK_TRY(json_as_text(m.value)) : Value::json(m.value));
      if (!TARVIK_TRY(feed.row(row))) break;
    }
  } else {
    if (!arg->is_array()) return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "cannot extract elements from a non-array"));
    for (const auto& v : arg->as_array()) {
      row.clear();
      row.push_back(as_text ? TARVIK_TRY(json_as_text(v)) : Value::json(v));
      if (!TARVIK_TRY(feed.row(row))) break;
    }
  }
  return {};
}

// json_function treats a name that is neither an "each" form nor object_keys as an array function,
// so a new entry of another sort needs its own branch there.
constexpr std::string_view kJsonFunctions[] = {
    "json_each",          "jsonb_each",          "json_each_text",          "jsonb_each_text",
    "json_object_keys",   "jsonb_object_keys",   "json_array_elements",     "jsonb_array_elements",
    "json_array_elements_text", "jsonb_array_elements_text",
};

}  // namespace

bool is_builtin_set_function(std::string_view name) {
  return name == "generate_series" ||
         std::find(std::begin(kJsonFunctions), std::end(kJsonFunctions), name) != std::end(kJsonFunctions);
}

SqlResult<void> feed_set_returning_function(const std::string& name, const std::vector<Value>& args,
                                            SetRowFeed& feed) {
  if (name == "generate_series") return generate_series(args, feed);
  if (is_builtin_set_function(name)) return json_function(name, args, feed);
  return std::unexpected(SqlError::make(sqlstate::undefined_function, "function " + name + "() does not exist"));
}

}  // namespace tarvik::core
