#include "mysql/mysql_types.hpp"
#include "sql/source_text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tarvik::inline migrate {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool is_hex_type(std::string_view base) {
  static constexpr std::string_view kinds[] = {
      "tinyblob",   "blob",       "mediumblob", "longblob",        "binary",       "varbinary",
      "geometry",   "point",      "linestring", "polygon",         "multipoint",   "multilinestring",
      "multipolygon", "geometrycollection"};
  return std::ranges::find(kinds, base) != std::end(kinds);
}

bool is_geometry(std::string_view base) { return is_hex_type(base) && !base.ends_with("blob") && !base.ends_with("binary"); }

}  // namespace

std::vector<std::string> mysql_type_labels(std::string_view column_type) {
  std::vector<std::string> out;
  const auto open = column_type.find('(');
  if (open == std::string_view::npos) return out;
  std::size_t i = open + 1;
  while (i < column_type.size() && column_type[i] == '\'') {
    std::string label;
    ++i;
    while (i < column_type.size()) {
      if (column_type[i] == '\'') {
        if (i + 1 < column_type.size() && column_type[i + 1] == '\'') {
          label += '\'';
          i += 2;
          continue;
        }
        break;
      }
      label += column_type[i++];
    }
    out.push_back(std::move(label));
    ++i;  // the closing quote
    if (i < column_type.size() && column_type[i] == ',') ++i;
  }
  return out;
}

MysqlColumnForm mysql_column_form(std::string_view column_type) {
  MysqlColumnForm f;
  const std::string t = lower(trim(column_type));
  std::size_t end = 0;
  while (end < t.size() && (std::isalnum(static_cast<unsigned char>(t[end])) || t[end] == '_')) ++end;
  f.base = t.substr(0, end);
  if (end < t.size() && t[end] == '(' && f.base != "enum" && f.base != "set") {
    const auto close = t.find(')', end);
    const std::string_view inner = std::string_view(t).substr(end + 1, close == std::string::npos ? 0 : close - end - 1);
    std::from_chars(inner.data(), inner.data() + inner.size(), f.width);
  }
  f.is_unsigned = t.find(" unsigned") != std::string::npos;
  if (is_hex_type(f.base)) f.carry = MysqlCarry::Hex;
  if (f.base == "bit") f.carry = MysqlCarry::Bit;
  if (f.base == "set") f.set_labels = mysql_type_labels(column_type);
  return f;
}

MysqlTypeMapping map_mysql_type(std::string_view data_type, std::string_view column_type, std::uint64_t precision,
                                std::uint64_t scale, std::uint64_t char_length) {
  const std::string dt = lower(data_type);
  const MysqlColumnForm form = mysql_column_form(column_type);
  auto mapped = [](Target t, std::string declared) { return MysqlTypeMapping{t, std::move(declared), std::nullopt}; };
  auto with = [](Target t, std::string declared, Level level, std::string message) {
    return MysqlTypeMapping{t, std::move(declared), Issue{level, "", std::move(message)}};
  };

  if (dt == "tinyint") {
    // tinyint(1) is how MySQL spells BOOLEAN.
    if (lower(column_type).starts_with("tinyint(1)")) return mapped(Target::Bool, "BOOLEAN");
    return mapped(Target::Int, "SMALLINT");
  }
  if (dt == "smallint") return mapped(Target::Int, form.is_unsigned ? "INTEGER" : "SMALLINT");
  if (dt == "mediumint") return mapped(Target::Int, "INTEGER");
  if (dt == "int" || dt == "integer") return mapped(Target::Int, form.is_unsigned ? "BIGINT" : "INTEGER");
  if (dt == "bigint") {
    if (form.is_unsigned)
      return with(Target::Numeric, "NUMERIC(20,0)", Level::Warning,
                  "BIGINT UNSIGNED is kept as NUMERIC(20,0): its values may pass the range of BIGINT");
    return mapped(Target::Int, "BIGINT");
  }
  if (dt == "decimal" || dt == "numeric" || dt == "fixed") {
    // The local NUMERIC keeps 38 digits, 18 of them after the point.
    if (precision > 38 || scale > 18)
      return with(Target::Numeric, "NUMERIC", Level::Warning,
                  "values that the local NUMERIC cannot hold (more than 38 digits or 18 places) are copied as NULL, "
                  "each named with its count in the job's issues and counted by verification");
    return mapped(Target::Numeric, "NUMERIC(" + std::to_string(precision) + "," + std::to_string(scale) + ")");
  }
  if (dt == "float" || dt == "double" || dt == "real" || dt == "double precision")
    return mapped(Target::Float, "DOUBLE PRECISION");
  if (dt == "bit") {
    if (form.width >= 64) return mapped(Target::Numeric, "NUMERIC(20,0)");
    return mapped(Target::Int, "BIGINT");
  }
  if (dt == "year") return mapped(Target::Int, "SMALLINT");
  if (dt == "char" || dt == "varchar") {
    if (char_length > 0) return mapped(Target::Text, "VARCHAR(" + std::to_string(char_length) + ")");
    return mapped(Target::Text, "TEXT");
  }
  if (dt == "tinytext" || dt == "text" || dt == "mediumtext" || dt == "longtext") return mapped(Target::Text, "TEXT");
  if (dt == "json")
    return with(Target::Json, "JSONB", Level::Info,
                "numbers that a 64-bit float cannot hold exactly (more than 17 digits, integers past 64 bits) are "
                "copied rounded to the nearest, each such value named with its count in the job's issues and counted "
                "by verification");
  if (dt == "date") return mapped(Target::Date, "DATE");
  if (dt == "datetime")
    return with(Target::Timestamp, "TIMESTAMPTZ", Level::Info, "DATETIME has no time zone: its values are taken as UTC");
  if (dt == "timestamp") return mapped(Target::Timestamp, "TIMESTAMPTZ");
  if (dt == "enum") return mapped(Target::Text, "TEXT");
  if (dt == "set") return with(Target::Text, "TEXT", Level::Warning, "SET is kept as text: its members joined by commas");
  if (is_geometry(dt))
    return with(Target::Text, "TEXT", Level::Warning, upper(dt) + " is kept as hex text of its stored form (\\x…)");
  if (is_hex_type(dt)) return with(Target::Text, "TEXT", Level::Warning, upper(dt) + " is kept as hex text (\\x…)");
  return with(Target::Text, "TEXT", Level::Warning, upper(dt) + " is kept as text");
}

MysqlDefault translate_mysql_default(const std::optional<std::string>& raw, Target target, bool mariadb, bool generated) {
  MysqlDefault out;
  if (!raw) return out;
  const std::string_view v = trim(*raw);
  out.shown = std::string(v);
  bool quoted = false;
  std::string s(v);
  if (mariadb) {
    if (upper(v) == "NULL") return out;
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
      quoted = true;
      s.clear();
      for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        if (v[i] == '\'' && i + 2 < v.size() && v[i + 1] == '\'') ++i;
        else if (v[i] == '\\' && i + 2 < v.size()) ++i;  // MariaDB shows \\ and \' escapes
        s += v[i];
      }
    }
  } else {
    quoted = !generated;
  }
  if (!quoted) {
    const std::string u = upper(v);
    if (u.starts_with("CURRENT_TIMESTAMP") || u.starts_with("NOW(") || u.starts_with("LOCALTIMESTAMP")) {
      if (target == Target::Timestamp) out.value = "now()";
      else out.not_carried = true;
      return out;
    }
    if (u == "CURRENT_DATE" || u == "CURRENT_DATE()" || u == "CURDATE()") {
      if (target == Target::Date) out.value = "CURRENT_DATE";
      else out.not_carried = true;
      return out;
    }
  }
  switch (target) {
    case Target::Int:
    case Target::Float:
    case Target::Numeric:
      if (is_decimal_number(s)) out.value = s;
      break;
    case Target::Bool: {
      const std::string l = lower(s);
      if (l == "1" || l == "true") out.value = "true";
      else if (l == "0" || l == "false") out.value = "false";
      break;
    }
    case Target::Text:
    case Target::Date:
    case Target::Timestamp:
      if (quoted || is_decimal_number(s)) out.value = sql_string_literal(s);
      break;
    case Target::Json: break;
  }
  if (!out.value) out.not_carried = true;
  return out;
}

}  // namespace tarvik::migrate
