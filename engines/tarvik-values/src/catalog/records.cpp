/*
 * Describes how catalog records map to JSON, and reads and writes them. Each json_record function
 * lists key and member pairs in a static description that is built on its first call and shared by
 * later ones. The decode functions return a JsonResult, while the from_json methods of ApiKey and
 * Change turn a failure into a SqlError. The to_json methods run the same descriptions through a
 * JsonWriter, so both directions use one list of keys.
 */
#include "tarvik-values/catalog/records.hpp"

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-json/writer.hpp"

namespace tarvik::inline values {

// The quoted names are the stored format and the member pointers are the C++ side, so a member can
// be renamed freely, but a changed key no longer matches records already written. old, new and sql
// are marked omit_empty; the other five fields are not.
const JsonRecord<Change>& Change::json_record() {
  // Initialisation of a local static is thread-safe in C++, so concurrent first calls still build
  // it once.
  static const JsonRecord<Change> r("struct Change", {
                                                         field("seq", &Change::seq),
                                                         field("commit", &Change::commit),
                                                         field("at", &Change::at),
                                                         field("table", &Change::table),
                                                         field("op", &Change::op),
                                                         field("old", &Change::old_row).omit_empty(),
                                                         field("new", &Change::new_row).omit_empty(),
                                                         field("sql", &Change::sql).omit_empty(),
                                                     });
  return r;
}

const JsonRecord<AuditEntry>& AuditEntry::json_record() {
  static const JsonRecord<AuditEntry> r("struct AuditEntry", {
                                                                 field("seq", &AuditEntry::seq),
                                                                 field("at", &AuditEntry::at),
                                                                 field("keyId", &AuditEntry::key_id),
                                                                 field("role", &AuditEntry::role),
                                                                 field("action", &AuditEntry::action),
                                                                 field("detail", &AuditEntry::detail),
                                                             });
  return r;
}

// to_json and from_json below both work from this list, so a field added here is written and read
// from then on.
const JsonRecord<ApiKey>& ApiKey::json_record() {
  static const JsonRecord<ApiKey> r("struct ApiKey", {
                                                         field("id", &ApiKey::id),
                                                         field("name", &ApiKey::name),
                                                         field("role", &ApiKey::role),
                                                         field("tenant", &ApiKey::tenant),
                                                         field("userId", &ApiKey::user_id),
                                                         field("admin", &ApiKey::admin),
                                                         field("createdAt", &ApiKey::created_at),
                                                         field("revokedAt", &ApiKey::revoked_at),
                                                     });
  return r;
}

// passwordHash is the only field in these records with a rule for a missing key: fill_default
// gives the member its default value instead of rejecting the text. The write_by_name option is
// likewise set on this record alone.
const JsonRecord<Operator>& Operator::json_record() {
  static const JsonRecord<Operator> r(
      "struct Operator",
      {
          field("id", &Operator::id),
          field("email", &Operator::email),
          field("name", &Operator::name),
          field("createdAt", &Operator::created_at),
          field("lastLoginAt", &Operator::last_login_at),
          field("passwordHash", &Operator::password_hash).when_absent(Absent::fill_default),
      },
      RecordOptions{.write_by_name = true});
  return r;
}

const JsonRecord<LinkCode>& LinkCode::json_record() {
  static const JsonRecord<LinkCode> r("struct LinkCode", {
                                                             field("hash", &LinkCode::hash),
                                                             field("expires", &LinkCode::expires),
                                                             field("operatorId", &LinkCode::operator_id),
                                                         });
  return r;
}

// Here the key is operator_id with an underscore, while LinkCode spells its key operatorId. Making
// them uniform would change the JSON of one of the two.
const JsonRecord<ConsoleSession>& ConsoleSession::json_record() {
  static const JsonRecord<ConsoleSession> r("struct ConsoleSession", {
                                                                         field("operator_id", &ConsoleSession::operator_id),
                                                                         field("expires", &ConsoleSession::expires),
                                                                     });
  return r;
}

const JsonRecord<TermsAcceptance>& TermsAcceptance::json_record() {
  static const JsonRecord<TermsAcceptance> r("struct TermsAcceptance", {
                                                                           field("version", &TermsAcceptance::version),
                                                                           field("email", &TermsAcceptance::email),
                                                                           field("acceptedAt", &TermsAcceptance::accepted_at),
                                                                       });
  return r;
}

// The label is struct Meta, not the type name HnswMeta. max_level names its codec, UsizeCodec,
// explicitly; the other three fields leave the choice to field().
const JsonRecord<HnswMeta>& HnswMeta::json_record() {
  static const JsonRecord<HnswMeta> r("struct Meta", {
                                                         field("entry", &HnswMeta::entry),
                                                         field<UsizeCodec>("max_level", &HnswMeta::max_level),
                                                         field("next", &HnswMeta::next),
                                                         field("count", &HnswMeta::count),
                                                     });
  return r;
}

// Takes the stored nesting budget, the same one Change::from_json passes to its reader. The two
// must agree, or a deeply nested record could decode by one path and fail by the other.
JsonResult<Change> decode_change(std::string_view b) { return decode_json<Change>(b, JsonReader::kStoredNestingBudget); }
JsonResult<AuditEntry> decode_audit_entry(std::string_view b) { return decode_json<AuditEntry>(b); }
JsonResult<ApiKey> decode_api_key(std::string_view b) { return decode_json<ApiKey>(b); }
JsonResult<Operator> decode_operator(std::string_view b) { return decode_json<Operator>(b); }
JsonResult<ConsoleSession> decode_console_session(std::string_view b) { return decode_json<ConsoleSession>(b); }
JsonResult<HnswMeta> decode_hnsw_meta(std::string_view b) { return decode_json<HnswMeta>(b); }
JsonResult<std::vector<std::string>> decode_enum_labels(std::string_view b) {
  return decode_json<std::vector<std::string>>(b);
}

namespace {

// A stored change record that does not read is damage to the store, not the caller's input.
SqlError corrupt_record(const JsonError& e) {
  return SqlError{sqlstate::internal_error, "corrupt record: " + e.to_string()};
}

}  // namespace

std::string ApiKey::to_json() const {
  JsonWriter w;
  ApiKey::json_record().write(w, *this);
  // take() is called on the writer as an rvalue, so w must not be used after this line.
  return std::move(w).take();
}

// Fills a local key and returns it only when both read and finish succeed, so the caller never
// gets a half-read one. Errors go through SqlError::from_json, unlike those of Change, which
// become internal_error.
std::expected<ApiKey, SqlError> ApiKey::from_json(std::string_view text) {
  JsonReader r(text);
  ApiKey k;
  if (auto ok = ApiKey::json_record().read(r, k); !ok) return std::unexpected(SqlError::from_json(ok.error()));
  if (auto ok = r.finish(); !ok) return std::unexpected(SqlError::from_json(ok.error()));
  return k;
}

std::string Change::to_json() const {
  JsonWriter w;
  Change::json_record().write(w, *this);
  return std::move(w).take();
}

// Uses the stored nesting budget and the general error style, where ApiKey::from_json keeps the
// reader's defaults. Either failure is reported through corrupt_record, as bad stored data and not
// as a bad request.
std::expected<Change, SqlError> Change::from_json(std::string_view text) {
  JsonReader r(text, JsonErrorStyle::general, JsonReader::kStoredNestingBudget);
  Change c;
  if (auto ok = Change::json_record().read(r, c); !ok) return std::unexpected(corrupt_record(ok.error()));
  if (auto ok = r.finish(); !ok) return std::unexpected(corrupt_record(ok.error()));
  return c;
}

}  // namespace tarvik::values
