#include "mysql/mysql_values.hpp"

#include <chrono>

#include "sql/source_text.hpp"
#include "sql/held_values.hpp"

namespace tarvik::inline migrate {
namespace {

MYSQL_TIME time_of_micros(std::int64_t micros, bool with_time) {
  using namespace std::chrono;
  const sys_time<microseconds> t{microseconds{micros}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{t - day};
  MYSQL_TIME out{};
  out.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  out.month = static_cast<unsigned>(ymd.month());
  out.day = static_cast<unsigned>(ymd.day());
  if (with_time) {
    out.hour = static_cast<unsigned>(hms.hours().count());
    out.minute = static_cast<unsigned>(hms.minutes().count());
    out.second = static_cast<unsigned>(hms.seconds().count());
    out.second_part = static_cast<unsigned long>(hms.subseconds().count());
    out.time_type = MYSQL_TIMESTAMP_DATETIME;
  } else {
    out.time_type = MYSQL_TIMESTAMP_DATE;
  }
  return out;
}

}  // namespace

SourceResult<Value> mysql_column_value(const std::string& table, const SourceColumn& column, const MysqlColumnForm& form,
                                       std::optional<std::string> text) {
  if (text && form.carry == MysqlCarry::Hex) text = backslash_hex_text(*text);
  (void)table;
  return source_cell_value(text, column.target);
}

MysqlParam mysql_param_of(const Value& v, const MysqlColumnForm& form) {
  MysqlParam p;
  switch (v.kind()) {
    case Value::Kind::Null: return p;
    case Value::Kind::Bool:
      p.kind = MysqlParam::Kind::Bool;
      p.integer = v.as_bool() ? 1 : 0;
      return p;
    case Value::Kind::Int:
      p.kind = MysqlParam::Kind::Int;
      p.integer = v.as_int();
      return p;
    case Value::Kind::Float:
      p.kind = MysqlParam::Kind::Double;
      p.real = v.as_float();
      return p;
    case Value::Kind::Numeric: return MysqlParam::of_text(v.to_text(), MysqlParam::Kind::Decimal);
    case Value::Kind::Text:
      if (form.carry == MysqlCarry::Hex)
        if (auto bytes = bytes_of_backslash_hex(v.as_text())) return MysqlParam::of_text(std::move(*bytes), MysqlParam::Kind::Blob);
      return MysqlParam::of_text(v.as_text());
    case Value::Kind::Date:
      p.kind = MysqlParam::Kind::Date;
      p.time = time_of_micros(std::int64_t{v.as_date()} * 86'400'000'000LL, false);
      return p;
    case Value::Kind::Timestamp:
      p.kind = MysqlParam::Kind::DateTime;
      p.time = time_of_micros(v.as_timestamp(), true);
      return p;
    default: return MysqlParam::of_text(value_to_text(v).value_or(""));
  }
}

}  // namespace tarvik::migrate
