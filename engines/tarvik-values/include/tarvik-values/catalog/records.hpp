#pragma once

// The small persisted records beside the schema: captured changes, audit entries, API keys,
// console operators, links and sessions, the terms acceptance and HNSW index meta records.
// Member names are mixed on purpose (camelCase where the API shows them): they are a format.

#include <expected>
#include <string_view>

#include "tarvik-json/record.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::inline values {

struct Change {
  std::uint64_t seq = 0;
  std::uint64_t commit = 0;
  std::string at;
  std::string table;
  std::string op;
  std::optional<JsonValue> old_row;
  std::optional<JsonValue> new_row;
  std::optional<std::string> sql;
  friend bool operator==(const Change&, const Change&) = default;
  static const JsonRecord<Change>& json_record();

  // Compact JSON with members in the order seq, commit, at, table, op, old, new, sql; absent
  // optional members are left out. A record that cannot be read is XX000 "corrupt record: ...".
  std::string to_json() const;
  static std::expected<Change, SqlError> from_json(std::string_view text);
};

struct AuditEntry {
  std::uint64_t seq = 0;
  std::string at;
  std::optional<std::string> key_id;
  std::string role;
  std::string action;
  JsonValue detail;  // required; null is a value
  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
  static const JsonRecord<AuditEntry>& json_record();
};

struct ApiKey {
  std::string id;
  std::string name;
  std::string role;
  std::optional<std::string> tenant;
  std::optional<std::string> user_id;
  bool admin = false;
  std::string created_at;
  std::optional<std::string> revoked_at;
  friend bool operator==(const ApiKey&, const ApiKey&) = default;
  static const JsonRecord<ApiKey>& json_record();

  std::string to_json() const;
  static std::expected<ApiKey, SqlError> from_json(std::string_view text);
};

// Written with its members in name order (it used to be kept as a free JSON object);
// the positional form keeps the declared order.
struct Operator {
  std::string id;
  std::string email;
  std::string name;
  std::string created_at;
  std::optional<std::string> last_login_at;
  std::string password_hash;
  friend bool operator==(const Operator&, const Operator&) = default;
  static const JsonRecord<Operator>& json_record();
};

struct LinkCode {
  std::string hash;
  std::uint64_t expires = 0;
  std::optional<std::string> operator_id;
  friend bool operator==(const LinkCode&, const LinkCode&) = default;
  static const JsonRecord<LinkCode>& json_record();
};

struct ConsoleSession {
  std::string operator_id;
  std::uint64_t expires = 0;
  friend bool operator==(const ConsoleSession&, const ConsoleSession&) = default;
  static const JsonRecord<ConsoleSession>& json_record();
};

struct TermsAcceptance {
  std::string version;
  std::string email;
  std::string accepted_at;
  friend bool operator==(const TermsAcceptance&, const TermsAcceptance&) = default;
  static const JsonRecord<TermsAcceptance>& json_record();
};

// The meta record of one HNSW vector index.
struct HnswMeta {
  std::optional<std::uint64_t> entry;
  std::uint64_t max_level = 0;
  std::uint64_t next = 0;
  std::uint64_t count = 0;
  friend bool operator==(const HnswMeta&, const HnswMeta&) = default;
  static const JsonRecord<HnswMeta>& json_record();
};

JsonResult<Change> decode_change(std::string_view bytes);
JsonResult<AuditEntry> decode_audit_entry(std::string_view bytes);
JsonResult<ApiKey> decode_api_key(std::string_view bytes);
JsonResult<Operator> decode_operator(std::string_view bytes);
JsonResult<ConsoleSession> decode_console_session(std::string_view bytes);
JsonResult<HnswMeta> decode_hnsw_meta(std::string_view bytes);
// The labels of an enumerated type, in stored order.
JsonResult<std::vector<std::string>> decode_enum_labels(std::string_view bytes);

}  // namespace tarvik::values
