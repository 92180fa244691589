#pragma once

// The failure value of the SQL engine: a five-character SQLSTATE and a lower-case message
// without a final stop. The constructors below keep the texts of frequent errors in one place.

#include <string>
#include <string_view>

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-json/reader.hpp"

namespace tarvik::inline values {

struct SqlError {
  std::string code;
  std::string message;

  static SqlError make(std::string_view code, std::string message) { return {std::string(code), std::move(message)}; }

  // A stored record that cannot be read: XX000 "corrupt record: <reader message at line L column C>".
  static SqlError from_json(const JsonError& e) { return make(sqlstate::internal_error, "corrupt record: " + e.to_string()); }
  // Text given as json that does not read: 22P02 "invalid input for json: <reader message>".
  static SqlError invalid_json(const JsonError& e) { return make(sqlstate::invalid_text_representation, "invalid input for json: " + e.to_string()); }
  static SqlError internal(std::string_view what) {
    return make(sqlstate::internal_error, "internal error (" + std::string(what) + "); nothing was changed");
  }

  static SqlError numeric_out_of_range() { return make(sqlstate::numeric_value_out_of_range, "numeric value out of range"); }
  static SqlError division_by_zero() { return make(sqlstate::division_by_zero, "division by zero"); }
  static SqlError invalid_input(std::string_view type, std::string_view text) {
    return make(sqlstate::invalid_text_representation, "invalid input for " + std::string(type) + ": \"" + std::string(text) + "\"");
  }
  // "cannot use a date value as int"
  static SqlError cannot_use(std::string_view kind, std::string_view type) {
    return make(sqlstate::datatype_mismatch, "cannot use a " + std::string(kind) + " value as " + std::string(type));
  }
  static SqlError cannot_compare(std::string_view left, std::string_view right) {
    return make(sqlstate::datatype_mismatch, "cannot compare " + std::string(left) + " with " + std::string(right));
  }
  static SqlError timestamp_out_of_range() { return make(sqlstate::invalid_datetime_format, "timestamp out of range"); }

  friend bool operator==(const SqlError&, const SqlError&) = default;
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

}  // namespace tarvik::values
