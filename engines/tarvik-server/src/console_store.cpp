/*
 * Keeps the console's operators, link codes and sessions in the system database. make_link
 * consults the operator list to decide whether a link may be issued, then writes the code's hash
 * and an audit note in one transaction. session_operator goes from a token's hash to its session
 * record and on through operator_by_id to the account. Reads run on snapshots, and storage or
 * decoding failures come back as SqlError, while a record that is not found is an empty optional.
 */
#include "console_store.hpp"

#include <algorithm>

#include "crypto.hpp"
#include "tokens.hpp"
#include "tarvik-core/json/record.hpp"
#include "tarvik-core/json/value.hpp"
#include "tarvik-core/keys/key_store.hpp"
#include "tarvik-core/storage/database_file.hpp"
#include "tarvik-core/storage/storage_tx.hpp"
#include "vellistor/try.hpp"

namespace tarvik::server {

using core::SqlError;

namespace {

// Link lifetimes, added to the current time in make_link: seven days for setup, one hour for
// recovery.
constexpr std::uint64_t setup_seconds = 604800;
constexpr std::uint64_t recover_seconds = 3600;

std::string_view purpose_text(LinkPurpose p) { return p == LinkPurpose::setup ? "setup" : "recover"; }

std::string normal_email(std::string_view email) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!email.empty() && is_space(email.front())) email.remove_prefix(1);
  while (!email.empty() && is_space(email.back())) email.remove_suffix(1);
  std::string out(email);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

core::Principal principal_for_operator(const core::Operator& op) {
  core::Principal p;
  p.role = "admin";
  p.admin = true;
  p.label = "operator:" + op.email;
  return p;
}

// Stands in as the actor of an audit entry when no operator is at hand; the label reads
// "console:setup-link" or "console:recover-link".
core::Principal principal_for_link(LinkPurpose purpose) {
  core::Principal p;
  p.role = "admin";
  p.admin = true;
  p.label = "console:" + std::string(purpose_text(purpose)) + "-link";
  return p;
}

std::expected<std::vector<core::Operator>, SqlError> ConsoleStore::operators(core::Database& system) {
  core::StorageTx snap = TARVIK_TRY(system.begin_snapshot());
  auto pairs = TARVIK_TRY(snap.scan_tree("operators"));
  std::vector<core::Operator> out;
  for (auto& [k, v] : pairs) {
    auto op = core::decode_operator(v);
    // One record that cannot be decoded fails the whole listing instead of being skipped, so
    // make_link never mistakes a damaged account for an absent one.
    if (!op) return std::unexpected(SqlError::from_json(op.error()));
    out.push_back(std::move(*op));
  }
  // Stable, so operators with the same created_at keep the order of the scan.
  std::stable_sort(out.begin(), out.end(),
                   [](const core::Operator& a, const core::Operator& b) { return a.created_at < b.created_at; });
  return out;
}

std::expected<std::optional<core::Operator>, SqlError> ConsoleStore::operator_by_id(core::Database& system,
                                                                                   const std::string& id) {
  core::StorageTx snap = TARVIK_TRY(system.begin_snapshot());
  auto raw = TARVIK_TRY(snap.get("operators", id));
  if (!raw) return std::optional<core::Operator>();
  auto op = core::decode_operator(*raw);
  if (!op) return std::unexpected(SqlError::from_json(op.error()));
  return std::optional<core::Operator>(std::move(*op));
}

std::expected<LinkMade, SqlError> ConsoleStore::make_link(core::Database& system, LinkPurpose purpose,
                                                          const std::optional<std::string>& email) {
  std::optional<std::string> operator_id;
  auto ops = TARVIK_TRY(operators(system));
  // Setup is allowed only while no operator exists, and it ignores `email`; recovery needs one
  // that matches an account.
  if (purpose == LinkPurpose::setup) {
    if (!ops.empty())
      return std::unexpected(
          SqlError{"42710", "this server already has its account; use a recovery link to reset its password"});
  } else {
    if (!email) return std::unexpected(SqlError{"22023", "a recovery link needs the account's email"});
    // Only the requested address is normalized. Stored emails are compared as they are, so they
    // must already be trimmed and lowercase to match.
    std::string wanted = normal_email(*email);
    for (const auto& op : ops)
      if (op.email == wanted) operator_id = op.id;
    if (!operator_id) return std::unexpected(SqlError{"42704", "no account has that email"});
  }
  // 24 random bytes give the 48 hex digits of the code. If the random source fails, no link is
  // made and nothing has been written yet.
  auto hex = random_hex(24);
  if (!hex) return std::unexpected(SqlError{"XX000", "the system's random source failed"});
  // A setup link made at second 1000 expires at 605800, a recovery link at 4600.
  LinkMade made{std::string(purpose == LinkPurpose::setup ? "su_" : "rc_") + *hex,
                unix_now_seconds() + (purpose == LinkPurpose::setup ? setup_seconds : recover_seconds)};
  // The record holds the hash alone, so the plain code exists only in `made` and cannot be read
  // back later. operator_id stays empty for setup.
  core::LinkCode record{core::sha256_hex(made.code), made.expires, operator_id};

  core::StorageTx tx = TARVIK_TRY(core::begin_store_write(system.store(), system.cipher()));
  // Each purpose has a single key, so a new link overwrites the pending one of its kind and leaves
  // the other kind alone.
  TARVIK_TRY(tx.put_meta(purpose == LinkPurpose::setup ? "console_setup_code" : "console_recovery_code",
                         core::encode_json(record)));
  core::JsonObject detail;
  detail.set("expires", core::JsonValue(static_cast<std::uint64_t>(made.expires)));
  detail.set("purpose", core::JsonValue(std::string(purpose_text(purpose))));
  // Written in the same transaction as the code, so neither is stored without the other. The
  // detail names expiry and purpose but not the code.
  TARVIK_TRY(core::append_audit(tx, principal_for_link(purpose),
                                {core::AuditNote{"console.link", core::JsonValue(std::move(detail))}}));
  // The code is returned only after the commit succeeds, so a caller never gets a link that was
  // not stored.
  TARVIK_TRY(std::move(tx).commit());
  return made;
}

std::expected<std::optional<core::Operator>, SqlError> ConsoleStore::session_operator(core::Database& system,
                                                                                     const std::string& token) {
  std::optional<std::string> raw;
  {
    // The inner scope ends this snapshot before operator_by_id opens its own.
    core::StorageTx snap = TARVIK_TRY(system.begin_snapshot());
    raw = TARVIK_TRY(snap.get("console_sessions", core::sha256_hex(token)));
  }
  if (!raw) return std::optional<core::Operator>();
  auto session = core::decode_console_session(*raw);
  if (!session) return std::unexpected(SqlError::from_json(session.error()));
  // The expiry second itself already counts as expired. The stale record is left in place, and the
  // caller sees the same empty result as for an unknown token.
  if (unix_now_seconds() >= session->expires) return std::optional<core::Operator>();
  return operator_by_id(system, session->operator_id);
}

std::string link_url(const std::optional<std::string>& public_url, LinkPurpose purpose, const std::string& code) {
  std::string base = public_url ? *public_url : std::string("https://<this server>");
  while (public_url && base.ends_with('/')) base.pop_back();
  // The code follows "#" because browsers keep the fragment to themselves, so opening the link
  // does not send the code in the page request.
  return base + "/" + std::string(purpose_text(purpose)) + "#" + code;
}

}  // namespace tarvik::server
