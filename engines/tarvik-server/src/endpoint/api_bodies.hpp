#pragma once

// The JSON bodies of the SQL, token and database endpoints, read with the system's record
// reader; a body that does not read is 08P01 "invalid request body: " and the reader's text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/credentials.hpp"
#include "http/error_note.hpp"
#include "tarvik-json/record.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-values/value.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

struct StatementIn {
  std::string sql;
  std::vector<json::JsonValue> params;
  std::optional<RunAs> as;
  // What the params lose as they are read: a JSON number is a 64-bit float (or integer), and
  // one whose float is not the number written is named here, for the answer's warnings.
  std::vector<std::string> param_notes;
  static const json::JsonRecord<StatementIn>& json_record();
};

struct TransactionIn {
  std::vector<StatementIn> statements;
  static const json::JsonRecord<TransactionIn>& json_record();
};

struct TokenIn {
  std::string role;
  std::optional<std::string> tenant;
  std::optional<std::string> user_id;
  std::optional<std::uint64_t> ttl_seconds;
  static const json::JsonRecord<TokenIn>& json_record();
};

struct NewKeyIn {
  std::string name;
  std::string role;
  std::optional<std::string> tenant;
  std::optional<std::string> user_id;
  bool admin = false;
  static const json::JsonRecord<NewKeyIn>& json_record();
};

struct DatabaseIn {
  std::string name;
  static const json::JsonRecord<DatabaseIn>& json_record();
};

template <class T>
std::expected<T, ErrorNote> parse_json_body(std::string_view body) {
  auto r = json::decode_json<T>(body);
  if (!r) return std::unexpected(ErrorNote{"invalid request body: " + r.error().to_string(), sqlstate::protocol_violation});
  return std::move(*r);
}

// The statement's bind parameters, $1 first; 22021 for a text the SQL engine cannot hold as sent.
std::expected<std::vector<values::Value>, ErrorNote> params_to_values(const std::vector<json::JsonValue>& params);

// {"columns":[{"name","type"}],"command","rowCount","rows"}
std::string query_result_json(const StatementResult& result);

// The result's warnings as the answer tells them: "01000 <text>" each, and a note for each
// column that holds a float JSON cannot write (NaN, an infinity), which goes out as null.
void collect_warnings(const StatementResult& result, std::vector<std::string>& into);
// The statement's param notes the same way.
void collect_param_notes(const StatementIn& statement, std::vector<std::string>& into);
// Adds the warnings, if any, to the JSON object `answer` as its last member "warning", joined
// by "; ": the request succeeded all the same.
void add_warnings(std::string& answer, const std::vector<std::string>& warnings);
// The same for a write that the synchronous replicas did not confirm in time ("01000 <text>"),
// nothing when they did.
void add_unconfirmed_warning(std::string& answer, const std::optional<std::string>& unconfirmed);

}  // namespace tarvik::server
