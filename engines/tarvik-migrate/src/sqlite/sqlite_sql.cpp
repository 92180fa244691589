/*
 * Builds the SQL fragments and value conversions that the SQLite source needs, as free functions
 * that work from their arguments alone. Names are quoted into the statement text while values go
 * into a parameter list, so the order of the placeholders and of the parameters must agree. Keys
 * pass from local values through decode_hex_text_value into the keyset condition. Times go through
 * a pair: time_spelling_of learns a column's form from a stored text and spell_time writes a value
 * in that form.
 */
#include "sqlite/sqlite_sql.hpp"

#include <algorithm>

#include "tarvik-migrate/sql_source.hpp"
#include "tarvik-values/datetime.hpp"
#include "sql/source_text.hpp"

namespace tarvik::inline migrate {

std::string sqlite_ascii_upper(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only, independent of the locale, so the length stays the same and the
  // bytes of UTF-8 characters pass through untouched.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string sqlite_quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    // A quote inside the name is doubled, so it cannot end the identifier: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> sqlite_quoted_columns(const SourceTable& table) {
  std::vector<std::string> out;
  out.reserve(table.columns.size());
  for (const SourceColumn& c : table.columns) out.push_back(sqlite_quote_ident(c.name));
  return out;
}

std::string sqlite_join_comma(std::span<const std::string> parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::string sqlite_keyset_condition(std::span<const std::string> key_columns, std::span<const Value> after,
                                    std::span<const std::uint8_t> key_flags, std::vector<SqliteParam>& params) {
  std::vector<SqliteParam> stored;
  // Flags may be fewer than the key columns; a missing one counts as 0 and the value stays text.
  for (std::size_t j = 0; j < after.size() && j < key_columns.size(); ++j)
    stored.push_back(decode_hex_text_value(after[j], j < key_flags.size() ? key_flags[j] : 0));
  return sqlite_keyset_condition_of_params(key_columns, stored, params);
}

std::string sqlite_keyset_condition_of_params(std::span<const std::string> key_columns,
                                              std::span<const SqliteParam> after, std::vector<SqliteParam>& params) {
  std::string out;
  // Group i fixes the first i columns and moves past the next one. For keys a, b after (5, 7) the
  // result is ("a" > ?) OR ("a" = ? AND "b" > ?) with parameters 5, 5, 7. Earlier values repeat in
  // each later group, so three key columns take six parameters.
  for (std::size_t i = 0; i < key_columns.size(); ++i) {
    if (i > 0) out += " OR ";
    out += '(';
    for (std::size_t j = 0; j <= i; ++j) {
      if (j > 0) out += " AND ";
      out += sqlite_quote_ident(key_columns[j]);
      out += j < i ? " = ?" : " > ?";
      // Placeholder and parameter are added in the same step to keep them aligned. With too few
      // values in after, the text would hold more placeholders than params has entries.
      if (j < after.size()) params.push_back(after[j]);
    }
    out += ')';
  }
  return out;
}

std::vector<std::uint8_t> column_kinds_by_name(const SourceTable& table, std::span<const std::uint8_t> column_flags,
                                               std::span<const std::string> names) {
  std::vector<std::uint8_t> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::uint8_t flag = 0;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      if (table.columns[i].name == name) {
        flag = i < column_flags.size() ? column_flags[i] : 0;
        break;
      }
    }
    out.push_back(flag);
  }
  return out;
}

namespace {

}  // namespace

SqliteParam decode_hex_text_value(const Value& v, std::uint8_t flag) {
  switch (v.kind()) {
    case Value::Kind::Null: return std::monostate{};
    case Value::Kind::Bool: return std::int64_t{v.as_bool() ? 1 : 0};
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Float: return v.as_float();
    case Value::Kind::Text:
      // Text that does not parse as hex falls through and is stored as it stands, even in a
      // flagged column.
      if (flag == kHexBlobColumn) {
        if (auto bytes = bytes_of_backslash_hex(v.as_text())) return SqliteBlob{std::move(*bytes)};
      }
      return v.as_text();
    // The remaining kinds are stored as their text form, or as empty text when they have none.
    default: return value_to_text(v).value_or(std::string());
  }
}

TimeSpelling time_spelling_of(std::string_view t) {
  TimeSpelling out;
  // Nineteen characters are "YYYY-MM-DD HH:MM:SS"; anything shorter, or without the dash and colon
  // in place, gets the default spelling.
  if (t.size() < 19 || t[4] != '-' || t[13] != ':') return out;
  out.separator = t[10] == 'T' || t[10] == 't' ? 'T' : ' ';
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++out.fraction_digits;
  }
  // Only the form of the zone is learnt, not its offset: "+02:00" yields "+00:00", because
  // spell_time writes UTC. From "2024-05-01T12:30:00.250Z" come separator T, three digits and zone
  // Z.
  const std::string_view zone = t.substr(i);
  if (zone == "Z" || zone == "z") out.zone = "Z";
  else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') out.zone = "+00:00";
  else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) out.zone = "+0000";
  return out;
}

std::string spell_time(std::int64_t micros, const TimeSpelling& spelling) {
  // "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff]Z"; a year beyond four digits keeps that form.
  std::string rfc = format_timestamp(micros);
  if (rfc.size() < 20 || rfc[10] != 'T' || rfc.back() != 'Z') return rfc;
  std::string out = rfc.substr(0, 19);
  out[10] = spelling.separator;
  // The digits start at 20, after the dot, and the 21 subtracted covers those 20 characters and
  // the closing Z.
  std::string fraction = rfc.size() > 20 ? rfc.substr(20, rfc.size() - 21) : "";
  fraction.resize(6, '0');
  std::size_t needed = 6;
  while (needed > 0 && fraction[needed - 1] == '0') --needed;
  // Neither precision nor the column's width is lost. Half a second in a three-digit column needs
  // one digit but is written ".500"; 250 microseconds in the same column needs five and becomes
  // ".00025".
  const std::size_t digits = std::max(needed, static_cast<std::size_t>(std::max(spelling.fraction_digits, 0)));
  if (digits > 0) {
    fraction.resize(digits, '0');
    out += '.';
    out += fraction;
  }
  out += spelling.zone;
  return out;
}

std::string sqlite_lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in; the rest are
    // continuation bytes. A broken sequence gives one replacement for its longest valid start.
    std::size_t len = 0;
    // The narrowed range applies to the second byte alone; it is what rejects overlong forms,
    // surrogates and code points past the Unicode limit.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;  // overlong below
      if (b == 0xED) hi = 0x9F;  // surrogates above
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;  // overlong below
      if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
    }
    // A byte that can start no sequence leaves good at 0, and one that can starts at 1 for itself.
    std::size_t good = len == 0 ? 0 : 1;
    while (good > 0 && good < len && i + good < s.size()) {
      const unsigned char c = byte(i + good);
      const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (len != 0 && good == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      // Moves at least one byte so that the loop ends, and leaves the byte that broke the sequence
      // to be read afresh. E2 82 41 gives one replacement and then "A"; C0 80 gives two
      // replacements.
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

std::string sqlite_path_of_url(std::string_view url) {
  const auto sep = url.find("://");
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  return std::string(rest.substr(0, rest.find('?')));
}

}  // namespace tarvik::migrate
