/*
 * Keeps the console's account, its one-time link codes and its sessions in the system store. A
 * setup code leads to the first operator record and a recovery code to a new password; sign-in
 * then hands out a token that session_operator turns back into an operator. Codes and tokens are
 * stored only as SHA-256 hashes, so each lookup hashes what the caller presents. Reads go through
 * snapshots, while a change and its audit entry, where it has one, share one write transaction
 * that takes effect only at commit. Refusals come back as an empty optional or false, and broken
 * rules or store failures as SqlError.
 */
#include "access/console_store.hpp"

#include <algorithm>

#include "access/crypto.hpp"
#include "access/passwords.hpp"
#include "access/tokens.hpp"
#include "tarvik-text/zero_byte.hpp"
#include "tarvik-json/record.hpp"
#include "tarvik-json/value.hpp"
#include "tarvik-storage/key_store.hpp"
#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-text/text_util.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

using values::SqlError;

namespace {

// Link lifetimes in seconds: seven days for setup, one hour for recovery. make_link adds them to
// the current time, and a code is refused from the very second it reaches that sum.
constexpr std::uint64_t setup_seconds = 604800;
constexpr std::uint64_t recover_seconds = 3600;

// These words end up in the audit detail, in the link principal's label and in the path of the
// link itself, so changing one changes the address the console must answer.
std::string_view purpose_text(LinkPurpose p) { return p == LinkPurpose::setup ? "setup" : "recover"; }

// One slot per purpose, so storing a new code overwrites the pending one. make_link writes under
// the same two names; they have to stay equal or a code it makes is never found.
std::string_view link_meta_key(LinkPurpose p) {
  return p == LinkPurpose::setup ? "console_setup_code" : "console_recovery_code";
}

// An undecodable link code or session is an internal error, kept apart from a refused code or a
// signed-out caller, which are ordinary empty results.
SqlError corrupt_record(const json::JsonError& e) { return SqlError{sqlstate::internal_error, "corrupt record: " + e.to_string()}; }

// The whole record is written, password hash included, so an update has to start from a complete
// operator and change fields in it.
std::string stored_operator(const values::Operator& op) { return json::encode_json(op); }

// Measures the name after trimming, so one made only of white space is refused as empty. Nothing
// is handed back: create_operator trims again for the value it stores.
values::SqlResult<void> check_name(std::string_view name) {
  std::string_view trimmed = text::trim_white(name);
  if (trimmed.empty() || trimmed.size() > 200)
    return std::unexpected(SqlError{sqlstate::invalid_parameter_value, "a name of 1\u2013200 characters is needed"});
  if (holds_zero_byte(trimmed))
    return std::unexpected(SqlError{sqlstate::invalid_parameter_value, "a name cannot contain a zero byte"});
  return {};
}

}  // namespace

// Lookups compare the result for exact equality with the stored email, so an account is found only
// if its address was stored in this same form.
std::string normal_email(std::string_view email) { return text::unicode_lower(text::trim_white(email)); }

// The identity that the sign-in audit entry is written under.
Principal principal_for_operator(const values::Operator& op) {
  Principal p;
  p.role = "admin";
  p.admin = true;
  p.label = "operator:" + op.email;
  return p;
}

// A link is used before anyone is signed in, so the link itself acts, with a label such as
// "console:setup-link". The admin flag is what lets setup and recover pass the privilege checks of
// create_operator and set_password.
Principal principal_for_link(LinkPurpose purpose) {
  Principal p;
  p.role = "admin";
  p.admin = true;
  p.label = "console:" + std::string(purpose_text(purpose)) + "-link";
  return p;
}

// One record that cannot be decoded fails the whole list, and with it the steps that rely on it:
// making links, signing up and signing in.
std::expected<std::vector<values::Operator>, SqlError> ConsoleStore::operators(Database& system) {
  StorageTx snap = TARVIK_TRY(system.begin_snapshot());
  auto pairs = TARVIK_TRY(snap.scan_tree("operators"));
  std::vector<values::Operator> out;
  for (auto& [k, v] : pairs) {
    auto op = values::decode_operator(v);
    if (!op) return std::unexpected(SqlError::from_json(op.error()));
    out.push_back(std::move(*op));
  }
  // Stable, so operators with equal creation times keep the order in which the scan gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const values::Operator& a, const values::Operator& b) { return a.created_at < b.created_at; });
  return out;
}

// An unknown id is an empty optional, not an error, because callers judge it differently:
// set_password reports it, while check_password answers false and session_operator passes on the
// empty result.
std::expected<std::optional<values::Operator>, SqlError> ConsoleStore::operator_by_id(Database& system,
                                                                                   const std::string& id) {
  StorageTx snap = TARVIK_TRY(system.begin_snapshot());
  auto raw = TARVIK_TRY(snap.get("operators", id));
  if (!raw) return std::optional<values::Operator>();
  auto op = values::decode_operator(*raw);
  if (!op) return std::unexpected(SqlError::from_json(op.error()));
  return std::optional<values::Operator>(std::move(*op));
}

// A setup link is made only while no operator exists, a recovery link only for an existing one,
// whose id is stored with the code. The later use of a recovery code therefore needs no email.
std::expected<LinkMade, SqlError> ConsoleStore::make_link(Database& system, LinkPurpose purpose,
                                                          const std::optional<std::string>& email) {
  std::optional<std::string> operator_id;
  auto ops = TARVIK_TRY(operators(system));
  if (purpose == LinkPurpose::setup) {
    if (!ops.empty())
      return std::unexpected(
          SqlError{sqlstate::duplicate_object, "this server already has its account; use a recovery link to reset its password"});
  } else {
    if (!email) return std::unexpected(SqlError{sqlstate::invalid_parameter_value, "a recovery link needs the account's email"});
    std::string wanted = normal_email(*email);
    for (const auto& op : ops)
      if (op.email == wanted) operator_id = op.id;
    if (!operator_id) return std::unexpected(SqlError{sqlstate::undefined_object, "no account has that email"});
  }
  // 24 random bytes give 48 hex digits, so with its three-character prefix a code is 51 characters
  // long.
  auto hex = random_hex(24);
  if (!hex) return std::unexpected(SqlError{sqlstate::internal_error, "the system's random source failed"});
  LinkMade made{std::string(purpose == LinkPurpose::setup ? "su_" : "rc_") + *hex,
                unix_now_seconds() + (purpose == LinkPurpose::setup ? setup_seconds : recover_seconds)};
  // The hash covers the prefix too, so a code has to be presented whole. The plain code lives only
  // in the returned value.
  values::LinkCode record{text::sha256_hex(made.code), made.expires, operator_id};

  StorageTx tx = TARVIK_TRY(begin_store_write(system.store(), system.cipher()));
  TARVIK_TRY(tx.put_meta(purpose == LinkPurpose::setup ? "console_setup_code" : "console_recovery_code",
                         json::encode_json(record)));
  json::JsonObject detail;
  detail.set("expires", json::JsonValue(static_cast<std::uint64_t>(made.expires)));
  detail.set("purpose", json::JsonValue(std::string(purpose_text(purpose))));
  // Written in the transaction that stores the code, so no link exists without its audit entry.
  TARVIK_TRY(append_audit(tx, principal_for_link(purpose),
                                {AuditNote{"console.link", json::JsonValue(std::move(detail))}}));
  // The code is handed out only after the commit; a failed commit returns the error instead of a
  // code the store does not know.
  TARVIK_TRY(std::move(tx).commit());
  return made;
}

// No such token, an expired session and a session whose operator no longer exists all give an
// empty result. An expired record is merely ignored here; end_sessions is what clears it away.
std::expected<std::optional<values::Operator>, SqlError> ConsoleStore::session_operator(Database& system,
                                                                                     const std::string& token) {
  std::optional<std::string> raw;
  {
    // The snapshot closes with this block, before operator_by_id opens its own.
    StorageTx snap = TARVIK_TRY(system.begin_snapshot());
    raw = TARVIK_TRY(snap.get("console_sessions", text::sha256_hex(token)));
  }
  if (!raw) return std::optional<values::Operator>();
  auto session = values::decode_console_session(*raw);
  if (!session) return std::unexpected(SqlError::from_json(session.error()));
  if (unix_now_seconds() >= session->expires) return std::optional<values::Operator>();
  return operator_by_id(system, session->operator_id);
}

// The outer optional says whether the code was accepted, the inner one carries the operator id. An
// accepted setup code is thus a filled outer with an empty inner, so callers must test the two
// levels separately.
std::expected<std::optional<std::optional<std::string>>, SqlError> ConsoleStore::take_link_code(
    Database& system, LinkPurpose purpose, const std::string& code) {
  using Taken = std::optional<std::optional<std::string>>;
  // The code is read, checked and deleted within one write transaction; the early returns leave
  // without a commit, so they change nothing.
  StorageTx tx = TARVIK_TRY(begin_store_write(system.store(), system.cipher()));
  const std::string key(link_meta_key(purpose));
  auto raw = TARVIK_TRY(tx.get_meta(key));
  if (!raw) return Taken();
  auto record = json::decode_json<values::LinkCode>(*raw);
  if (!record) return std::unexpected(corrupt_record(record.error()));
  // Trimmed first, so a code pasted with a stray space or line end still matches.
  const std::string presented = text::sha256_hex(std::string(text::trim_white(code)));
  // Compared in constant time, so the response time does not tell how much of the hash matched.
  if (!constant_time_eq(presented, record->hash)) return Taken();
  // A refused code stays where it is: only a new code of its purpose replaces it.
  if (unix_now_seconds() >= record->expires) return Taken();
  TARVIK_TRY(tx.delete_meta(key));
  // Committed before the caller does anything with the code, so a later failure cannot bring it
  // back for a second use.
  TARVIK_TRY(std::move(tx).commit());
  return Taken(std::move(record->operator_id));
}

// Works on a snapshot and takes nothing, so it can be asked repeatedly before the code is used. An
// empty slot is false, while an undecodable record is an error.
std::expected<bool, SqlError> ConsoleStore::link_code_pending(Database& system, LinkPurpose purpose,
                                                              const std::string& code) {
  StorageTx snap = TARVIK_TRY(system.begin_snapshot());
  auto raw = TARVIK_TRY(snap.get_meta(std::string(link_meta_key(purpose))));
  if (!raw) return false;
  auto record = json::decode_json<values::LinkCode>(*raw);
  if (!record) return std::unexpected(corrupt_record(record.error()));
  return constant_time_eq(text::sha256_hex(code), record->hash) && unix_now_seconds() < record->expires;
}

// Expects a caller with admin rights, and runs the rule checks before the costly password hash.
// The returned operator is the record as stored, including its hash.
std::expected<values::Operator, SqlError> ConsoleStore::create_operator(Database& system,
                                                                     const Principal& principal,
                                                                     const std::string& email,
                                                                     const std::string& name,
                                                                     const std::string& password) {
  if (!principal.admin) return std::unexpected(SqlError{sqlstate::insufficient_privilege, "adding console operators needs admin rights"});
  std::string normal = TARVIK_TRY(normalize_email(email));
  TARVIK_TRY(check_name(name));
  TARVIK_TRY(check_password_rule(password));
  if (!TARVIK_TRY(operators(system)).empty())
    return std::unexpected(
        SqlError{sqlstate::duplicate_object, "this server already has its account; there is one sign-up per server"});
  // Eight random bytes, so an id is "op_" and 16 hex digits.
  auto hex = random_hex(8);
  if (!hex) return std::unexpected(SqlError{sqlstate::internal_error, "random source failed"});
  values::Operator op;
  op.id = "op_" + *hex;
  op.email = std::move(normal);
  op.name = std::string(text::trim_white(name));
  op.created_at = values::format_timestamp(values::now_micros());
  // Hashing is slow by design, so it is done before the write transaction opens.
  op.password_hash = TARVIK_TRY(hash_password(password));

  StorageTx tx = TARVIK_TRY(begin_store_write(system.store(), system.cipher()));
  TARVIK_TRY(tx.put("operators", op.id, stored_operator(op)));
  json::JsonObject detail;
  detail.set("email", json::JsonValue(op.email));
  detail.set("id", json::JsonValue(op.id));
  TARVIK_TRY(append_audit(tx, principal, {AuditNote{"operator.create", json::JsonValue(std::move(detail))}}));
  TARVIK_TRY(std::move(tx).commit());
  return op;
}

// Runs in a fixed order: input rules, then the check for an existing account, then the code, then
// the record. Only the third step spends the code.
std::expected<std::optional<values::Operator>, SqlError> ConsoleStore::setup(Database& system,
                                                                          const std::string& code,
                                                                          const std::string& email,
                                                                          const std::string& name,
                                                                          const std::string& password) {
  // Called just for its verdict; the normalized address is dropped, since create_operator works it
  // out again.
  TARVIK_TRY(normalize_email(email));
  TARVIK_TRY(check_name(name));
  TARVIK_TRY(check_password_rule(password));
  if (!TARVIK_TRY(operators(system)).empty())
    return std::unexpected(SqlError{sqlstate::duplicate_object, "this server already has its account; sign in instead"});
  // From here on the code is spent: if create_operator fails, a new setup link is needed.
  auto taken = TARVIK_TRY(take_link_code(system, LinkPurpose::setup, code));
  if (!taken) return std::optional<values::Operator>();
  return std::optional<values::Operator>(
      TARVIK_TRY(create_operator(system, principal_for_link(LinkPurpose::setup), email, name, password)));
}

std::expected<std::optional<values::Operator>, SqlError> ConsoleStore::recover(Database& system,
                                                                            const std::string& code,
                                                                            const std::string& new_password) {
  // Checked ahead of the code, so a password that breaks the rule does not cost the user the
  // recovery link.
  TARVIK_TRY(check_password_rule(new_password));
  auto taken = TARVIK_TRY(take_link_code(system, LinkPurpose::recover, code));
  // A code stored without an operator id names nobody to recover, so it is treated like a refused
  // one.
  if (!taken || !*taken) return std::optional<values::Operator>();
  return std::optional<values::Operator>(
      TARVIK_TRY(set_password(system, principal_for_link(LinkPurpose::recover), **taken, new_password)));
}

// Loads the full operator, swaps only the hash and writes the record back. An id that does not
// exist is an error here, unlike in the lookups.
std::expected<values::Operator, SqlError> ConsoleStore::set_password(Database& system,
                                                                  const Principal& principal,
                                                                  const std::string& operator_id,
                                                                  const std::string& new_password) {
  if (!principal.admin) return std::unexpected(SqlError{sqlstate::insufficient_privilege, "changing passwords needs admin rights"});
  TARVIK_TRY(check_password_rule(new_password));
  auto found = TARVIK_TRY(operator_by_id(system, operator_id));
  if (!found) return std::unexpected(SqlError{sqlstate::undefined_object, "operator " + operator_id + " does not exist"});
  values::Operator op = std::move(*found);
  op.password_hash = TARVIK_TRY(hash_password(new_password));

  StorageTx tx = TARVIK_TRY(begin_store_write(system.store(), system.cipher()));
  TARVIK_TRY(tx.put("operators", op.id, stored_operator(op)));
  // In the same transaction as the new hash, so the new password never takes effect while sessions
  // opened with the old one live on.
  TARVIK_TRY(end_sessions(tx, op.id));
  json::JsonObject detail;
  detail.set("operator", json::JsonValue(op.email));
  TARVIK_TRY(append_audit(tx, principal, {AuditNote{"operator.password", json::JsonValue(std::move(detail))}}));
  TARVIK_TRY(std::move(tx).commit());
  return op;
}

// Walks every stored session, because they are keyed by token hash and not by operator. It leaves
// the commit to the caller, and a single undecodable session returns an error, which makes
// set_password give up before its commit.
std::expected<void, SqlError> ConsoleStore::end_sessions(StorageTx& tx, const std::string& operator_id) {
  auto all = TARVIK_TRY(tx.scan_tree("console_sessions"));
  const std::uint64_t now = unix_now_seconds();
  for (auto& [key, value] : all) {
    auto session = values::decode_console_session(value);
    if (!session) return std::unexpected(corrupt_record(session.error()));
    // The bound agrees with session_operator: a session that expires at 1000 is already dead when
    // the clock reads 1000.
    if (session->operator_id == operator_id || session->expires <= now) TARVIK_TRY(tx.del("console_sessions", key));
  }
  return {};
}

// Only compares: no session is opened and nothing is written. An unknown id gives false, the same
// as a wrong password.
std::expected<bool, SqlError> ConsoleStore::check_password(Database& system, const std::string& operator_id,
                                                          const std::string& password) {
  auto op = TARVIK_TRY(operator_by_id(system, operator_id));
  if (!op) return false;
  return verify_password(password, op->password_hash);
}

std::expected<std::optional<ConsoleStore::SignedIn>, SqlError> ConsoleStore::sign_in(Database& system,
                                                                                   const std::string& email,
                                                                                   const std::string& password) {
  const std::string wanted = normal_email(email);
  std::optional<values::Operator> found;
  for (auto& op : TARVIK_TRY(operators(system)))
    if (op.email == wanted) {
      // Moving out of the list is fine because the loop ends right here.
      found = std::move(op);
      break;
    }
  // An address that no account has costs the same hashing work as the account's own.
  const bool matches = verify_password(password, found ? found->password_hash : decoy_password_hash());
  // Looked at only after the hash has been verified; returning earlier for an unknown address
  // would show in the response time.
  if (!found || !matches) return std::optional<SignedIn>();

  auto hex = random_hex(32);
  if (!hex) return std::unexpected(SqlError{sqlstate::internal_error, "random source failed"});
  // The token is 32 random bytes as 64 hex digits behind "ts_", and the session lasts 43200
  // seconds, which is 12 hours, from now. It is not prolonged by use.
  SignedIn out{std::move(*found), "ts_" + *hex, unix_now_seconds() + console_session_seconds};
  out.op.last_login_at = values::format_timestamp(values::now_micros());

  // The login time, the session and the audit entry are committed together, and the token is
  // returned only after that.
  StorageTx tx = TARVIK_TRY(begin_store_write(system.store(), system.cipher()));
  TARVIK_TRY(tx.put("operators", out.op.id, stored_operator(out.op)));
  // Keyed by the token's hash, so what is read from the store cannot be presented as a token.
  TARVIK_TRY(tx.put("console_sessions", text::sha256_hex(out.token),
                    json::encode_json(values::ConsoleSession{out.op.id, out.expires})));
  json::JsonObject detail;
  detail.set("operator", json::JsonValue(out.op.email));
  TARVIK_TRY(append_audit(tx, principal_for_operator(out.op),
                                {AuditNote{"console.login", json::JsonValue(std::move(detail))}}));
  TARVIK_TRY(std::move(tx).commit());
  return std::optional<SignedIn>(std::move(out));
}

// Ends just the session of this token; the operator's other sessions stay.
std::expected<void, SqlError> ConsoleStore::sign_out(Database& system, const std::string& token) {
  StorageTx tx = TARVIK_TRY(begin_store_write(system.store(), system.cipher()));
  TARVIK_TRY(tx.del("console_sessions", text::sha256_hex(token)));
  return std::move(tx).commit();
}

std::string console_link_base(const std::optional<std::string>& public_url, const std::string& listen, bool tls) {
  // A configured public URL wins outright: the listener and the TLS flag are then not consulted.
  if (public_url) {
    std::string base = *public_url;
    while (base.ends_with('/')) base.pop_back();
    return base;
  }
  std::string host = listen;
  std::string port;
  // Splits at the last colon, unless a "]" follows it, since that colon belongs to a bracketed
  // IPv6 address. "[::1]:8080" gives host "[::1]" and port ":8080", while "[::1]" stays whole with
  // no port. The port keeps its colon, so it can be appended as it is.
  if (auto colon = listen.rfind(':'); colon != std::string::npos && listen.find(']', colon) == std::string::npos) {
    host = listen.substr(0, colon);
    port = listen.substr(colon);
  }
  // A wildcard address is no place a browser can open.
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") host = "<this server>";
  return std::string(tls ? "https://" : "http://") + host + port;
}

// The code goes into the fragment, which browsers do not send with the request, so opening the
// link does not put it into the request line or an access log. The page has to read it and submit
// it itself.
std::string link_url(const std::string& base, LinkPurpose purpose, const std::string& code) {
  return base + "/" + std::string(purpose_text(purpose)) + "#" + code;
}

}  // namespace tarvik::server
