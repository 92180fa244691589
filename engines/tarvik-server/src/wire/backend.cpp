#include "tarvik-server/wire/backend.hpp"

#include <cmath>
#include <limits>

#include "tarvik-values/datetime.hpp"

namespace tarvik::server {

namespace {

void put_i16(std::string& b, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  b.push_back(static_cast<char>(u >> 8));
  b.push_back(static_cast<char>(u & 0xFF));
}

void put_i32(std::string& b, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((u >> shift) & 0xFF));
}

// A zero byte ends the field, so one inside the text (a value a client sent, quoted in an
// error) would cut it short and let the rest pass for fields of the client's choosing: it is
// written as U+FFFD, as the field readers take bytes that are not UTF-8.
void put_cstring(std::string& b, std::string_view s) {
  for (std::size_t at = 0;;) {
    const std::size_t nul = s.find('\0', at);
    b.append(s.substr(at, nul - at));
    if (nul == std::string_view::npos) break;
    b.append("\xEF\xBF\xBD");
    at = nul + 1;
  }
  b.push_back('\0');
}

// Appends the type byte and a length placeholder; `finish` fills the length once the body is in.
std::size_t begin_message(OutputBuffer& out, char type) {
  out.push_back(type);
  const std::size_t at = out.size();
  put_i32(out, 0);
  return at;
}

void finish_message(OutputBuffer& out, std::size_t length_at) {
  const auto len = static_cast<std::uint32_t>(out.size() - length_at);
  for (int i = 0; i < 4; ++i) out[length_at + i] = static_cast<char>((len >> (24 - 8 * i)) & 0xFF);
}

void write_empty(OutputBuffer& out, char type) { write_message(out, type, {}); }

void write_error_fields(OutputBuffer& out, std::string_view severity, std::string_view code,
                        std::string_view message, char type = 'E', std::string_view routine = {}) {
  const std::size_t at = begin_message(out, type);
  out.push_back('S');
  put_cstring(out, severity);
  out.push_back('V');
  put_cstring(out, severity);
  out.push_back('C');
  put_cstring(out, code);
  out.push_back('M');
  put_cstring(out, message);
  if (!routine.empty()) {
    out.push_back('R');
    put_cstring(out, routine);
  }
  out.push_back('\0');
  finish_message(out, at);
}

}  // namespace

OutputBuffer new_output_buffer() {
  OutputBuffer b;
  b.reserve(4096);
  return b;
}

void write_message(OutputBuffer& out, char type, std::string_view body) {
  const std::size_t at = begin_message(out, type);
  out.append(body);
  finish_message(out, at);
}

void write_auth_cleartext_request(OutputBuffer& out) {
  const std::size_t at = begin_message(out, 'R');
  put_i32(out, 3);
  finish_message(out, at);
}

void write_auth_ok(OutputBuffer& out) {
  const std::size_t at = begin_message(out, 'R');
  put_i32(out, 0);
  finish_message(out, at);
}

void write_parameter_status(OutputBuffer& out, std::string_view name, std::string_view value) {
  const std::size_t at = begin_message(out, 'S');
  put_cstring(out, name);
  put_cstring(out, value);
  finish_message(out, at);
}

void write_backend_key_data(OutputBuffer& out, std::int32_t process_id, std::int32_t secret) {
  const std::size_t at = begin_message(out, 'K');
  put_i32(out, process_id);
  put_i32(out, secret);
  finish_message(out, at);
}

void write_ready_for_query(OutputBuffer& out, char status) { write_message(out, 'Z', std::string_view(&status, 1)); }

void write_greeting(OutputBuffer& out, std::string_view application_name, std::int32_t process_id,
                    std::int32_t secret) {
  write_auth_ok(out);
  // Fixed whatever the client asked for: every text leaves as UTF-8 and times as UTC.
  write_parameter_status(out, "server_version", "16.0");
  write_parameter_status(out, "server_encoding", "UTF8");
  write_parameter_status(out, "client_encoding", "UTF8");
  write_parameter_status(out, "DateStyle", "ISO, MDY");
  write_parameter_status(out, "TimeZone", "UTC");
  write_parameter_status(out, "integer_datetimes", "on");
  write_parameter_status(out, "standard_conforming_strings", "on");
  write_parameter_status(out, "application_name", application_name);
  write_backend_key_data(out, process_id, secret);
  write_ready_for_query(out, 'I');
}

std::int32_t column_type_oid(const StatementResult& result, std::size_t column) {
  const std::string& type = result.columns[column].type;
  if (type == "int") {
    // int4 only while every value sent fits it, so a client never reads an int8 into 32 bits.
    for (const auto& row : result.rows) {
      if (column >= row.size() || row[column].is_null()) continue;
      const auto& v = row[column];
      if (v.kind() != values::Value::Kind::Int || v.as_int() < std::numeric_limits<std::int32_t>::min() ||
          v.as_int() > std::numeric_limits<std::int32_t>::max())
        return 20;
    }
    return 23;
  }
  if (type == "bool") return 16;
  if (type == "date") return 1082;
  if (type == "json") return 114;
  if (type == "float") return 701;
  if (type == "numeric") return 1700;
  if (type == "timestamp") return 1184;
  return 25;
}

bool binary_form_is_text(std::string_view type) {
  return type != "int" && type != "bool" && type != "date" && type != "float" && type != "numeric" &&
         type != "timestamp";
}

std::optional<values::SqlError> too_many_columns(std::size_t columns) {
  if (columns <= 65535) return std::nullopt;
  return values::SqlError{"54011", "a result may have at most 65535 columns; this one has " + std::to_string(columns)};
}

void write_row_description(OutputBuffer& out, const StatementResult& result) {
  const std::size_t at = begin_message(out, 'T');
  put_i16(out, static_cast<std::int16_t>(result.columns.size()));
  for (std::size_t i = 0; i < result.columns.size(); ++i) {
    put_cstring(out, result.columns[i].name);
    put_i32(out, 0);  // table OID
    put_i16(out, 0);  // column number
    put_i32(out, column_type_oid(result, i));
    put_i16(out, -1);  // type size
    put_i32(out, -1);  // type modifier
    put_i16(out, 0);   // text format
  }
  finish_message(out, at);
}

namespace {

// Days of 0001-01-01 and of 10000-01-01: between them the system's own forms are PostgreSQL's.
constexpr std::int64_t kFirstDay = -719'162;
constexpr std::int64_t kPastLastDay = 2'932'897;

// PostgreSQL's form of a date outside those years, the one drivers parse: a year past 9999
// with all its digits, a year before 1 counted back from 1 BC (year 0 is 1 BC), whose " BC"
// the caller puts after the whole value. Every day count has this form, so none goes out as a
// bare count.
std::string far_date(std::int64_t days, bool& bc) {
  const values::CivilDate c = values::civil_from_days(days);
  bc = c.year <= 0;
  std::string out = std::to_string(bc ? 1 - c.year : c.year);
  if (out.size() < 4) out.insert(0, 4 - out.size(), '0');
  const auto two = [&out](unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  out.push_back('-');
  two(c.month);
  out.push_back('-');
  two(c.day);
  return out;
}

std::string wire_date(std::int64_t days) {
  if (days >= kFirstDay && days < kPastLastDay) return values::format_date(days);
  bool bc = false;
  std::string d = far_date(days, bc);
  if (bc) d += " BC";
  return d;
}

// "2024-05-01 12:30:00.250+00": the system's own text with a space for its "T" and the zero
// offset for its "Z"; outside years 1 to 9999 the date as above before the same time of day.
std::string wire_timestamp(std::int64_t micros) {
  std::int64_t days = micros / values::kMicrosPerDay;
  std::int64_t tod = micros % values::kMicrosPerDay;
  if (tod < 0) {
    --days;
    tod += values::kMicrosPerDay;
  }
  const bool usual = days >= kFirstDay && days < kPastLastDay;
  // Outside the usual years the time of day is written as the same time on 1970-01-01 is.
  std::string t = values::format_timestamp(usual ? micros : tod);
  t.pop_back();  // "Z"
  t[10] = ' ';
  t += "+00";
  if (usual) return t;
  bool bc = false;
  std::string out = far_date(days, bc);
  out.append(t, 10);
  if (bc) out += " BC";
  return out;
}

}  // namespace

std::optional<std::string> value_wire_text(const values::Value& v) {
  using K = values::Value::Kind;
  switch (v.kind()) {
    case K::Null: return std::nullopt;
    case K::Bool: return std::string(v.as_bool() ? "t" : "f");
    case K::Float:
      // PostgreSQL's words, which drivers parse ("inf" fails in JavaScript and Java).
      if (std::isinf(v.as_float())) return std::string(v.as_float() > 0 ? "Infinity" : "-Infinity");
      return v.to_text();
    case K::Date: return wire_date(v.as_date());
    case K::Timestamp: return wire_timestamp(v.as_timestamp());
    default: return v.to_text();
  }
}

void write_data_row(OutputBuffer& out, const std::vector<values::Value>& row) {
  const std::size_t at = begin_message(out, 'D');
  put_i16(out, static_cast<std::int16_t>(row.size()));
  for (const auto& v : row) {
    auto text = value_wire_text(v);
    if (!text) {
      put_i32(out, -1);
      continue;
    }
    put_i32(out, static_cast<std::int32_t>(text->size()));
    out.append(*text);
  }
  finish_message(out, at);
}

std::string command_tag(const StatementResult& result) {
  const std::string& c = result.command;
  const std::string n = std::to_string(result.row_count);
  if (c == "INSERT") return "INSERT 0 " + n;
  if (c == "SELECT" || c == "UPDATE" || c == "DELETE" || c == "SHOW" || c == "EXPLAIN") return c + " " + n;
  return c;
}

void write_command_complete(OutputBuffer& out, std::string_view tag) {
  const std::size_t at = begin_message(out, 'C');
  put_cstring(out, tag);
  finish_message(out, at);
}

void write_empty_query_response(OutputBuffer& out) { write_empty(out, 'I'); }
void write_parse_complete(OutputBuffer& out) { write_empty(out, '1'); }
void write_bind_complete(OutputBuffer& out) { write_empty(out, '2'); }
void write_close_complete(OutputBuffer& out) { write_empty(out, '3'); }
void write_no_data(OutputBuffer& out) { write_empty(out, 'n'); }
void write_portal_suspended(OutputBuffer& out) { write_empty(out, 's'); }

void write_parameter_description(OutputBuffer& out, std::size_t parameter_count,
                                 std::span<const std::uint32_t> declared_types) {
  const std::size_t at = begin_message(out, 't');
  put_i16(out, static_cast<std::int16_t>(parameter_count));
  for (std::size_t i = 0; i < parameter_count; ++i) {
    const std::uint32_t declared = i < declared_types.size() ? declared_types[i] : 0;
    put_i32(out, declared != 0 ? static_cast<std::int32_t>(declared) : 25);
  }
  finish_message(out, at);
}

void write_error_response(OutputBuffer& out, const values::SqlError& error) {
  write_error_fields(out, "ERROR", error.code, error.message);
}

void write_error_response(OutputBuffer& out, const values::SqlError& error, std::string_view routine) {
  write_error_fields(out, "ERROR", error.code, error.message, 'E', routine);
}

void write_fatal_response(OutputBuffer& out, std::string_view code, std::string_view message) {
  write_error_fields(out, "FATAL", code, message);
}

void write_warning_notice(OutputBuffer& out, std::string_view message) {
  write_error_fields(out, "WARNING", "01000", message, 'N');
}

void write_rows_and_tag(OutputBuffer& out, const StatementResult& result, bool with_description) {
  if (!result.columns.empty()) {
    if (with_description) write_row_description(out, result);
    for (const auto& row : result.rows) write_data_row(out, row);
  }
  for (const auto& w : result.warnings) write_warning_notice(out, w);
  write_command_complete(out, command_tag(result));
}

}  // namespace tarvik::server
