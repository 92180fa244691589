/*
 * Appends audit notes to the "audit" log inside a storage transaction, each under the next
 * sequence number as an eight-byte key. An entry's JSON is made in two halves: a head with the
 * number, time and principal, and a tail with the note. Tails depend on the note alone, so they
 * can be made before the number is known. Calls that share one LogEnds read the log's last key
 * only once.
 */
#include "tarvik-core/datetime.hpp"
#include "tarvik-core/json/writer.hpp"
#include "tarvik-core/storage/database.hpp"
#include "tarvik-core/storage/log_tails.hpp"
#include "tarvik-core/storage/storage_tx.hpp"
#include "tarvik-core/storage/text_util.hpp"

namespace tarvik::core {

namespace {

// An entry's first fields, and the comma before its tail.
std::string entry_head(std::uint64_t seq, const std::string& at, const Principal& principal) {
  JsonWriter w;
  w.begin_object();
  w.key("seq");
  w.u64(seq);
  w.key("at");
  w.string(at);
  w.key("keyId");
  if (principal.label)
    w.string(*principal.label);
  else
    w.null();
  w.key("role");
  w.string(principal.role);
  w.end_object();
  std::string head = std::move(w).take();
  // The closing brace becomes the comma, so a head ending in "role":"x"} now ends in "role":"x",
  // and the tail follows directly.
  head.back() = ',';
  return head;
}

// The note's action and detail and the entry's closing brace.
std::string entry_tail(const AuditNote& note) {
  JsonWriter w;
  w.begin_object();
  w.key("action");
  w.string(note.action);
  w.key("detail");
  w.value(note.detail);
  w.end_object();
  // Drops the opening brace, since the head has already opened the object.
  return std::move(w).take().substr(1);
}

}  // namespace

std::vector<std::string> audit_note_tails(const std::vector<AuditNote>& notes) {
  std::vector<std::string> tails;
  tails.reserve(notes.size());
  for (const auto& note : notes) tails.push_back(entry_tail(note));
  return tails;
}

std::expected<void, SqlError> append_audit(StorageTx& tx, const Principal& principal,
                                           const std::vector<AuditNote>& notes) {
  LogEnds ends;
  return append_audit(tx, principal, notes, ends);
}

std::expected<void, SqlError> append_audit(StorageTx& tx, const Principal& principal,
                                           const std::vector<AuditNote>& notes, LogEnds& ends) {
  return append_audit(tx, principal, notes, ends, {});
}

std::expected<void, SqlError> append_audit(StorageTx& tx, const Principal& principal,
                                           const std::vector<AuditNote>& notes, LogEnds& ends,
                                           std::span<const std::string> tails) {
  if (notes.empty()) return {};
  if (!ends.audit_seq) {
    auto last = TARVIK_TRY(tx.last_entry("audit"));
    if (last && last->first.size() != 8) return std::unexpected(SqlError{"XX001", "a malformed audit key"});
    // An empty log counts from 0, so its first entry gets 1.
    ends.audit_seq = last ? read_be64(last->first) : 0;
  }
  std::uint64_t seq = *ends.audit_seq;
  const std::string at = format_timestamp(now_micros());
  // Ready tails are matched to notes by index; when the counts differ, each tail is made here
  // instead.
  const bool have_tails = tails.size() == notes.size();
  for (std::size_t i = 0; i < notes.size(); ++i) {
    ++seq;
    const std::string key = be64(seq);
    std::string text = entry_head(seq, at, principal);
    text += have_tails ? tails[i] : entry_tail(notes[i]);
    if (tx.cipher()) text = tx.cipher()->seal(text, key);
    TARVIK_TRY(tx.put("audit", key, text));
  }
  // Moved only after every put succeeded; an early return leaves the caller's number as it was.
  ends.audit_seq = seq;
  return {};
}

std::expected<void, SqlError> flush_pending_audit(PendingAuditList& list, StorageTx& tx) {
  LogEnds ends;
  return flush_pending_audit(list, tx, ends);
}

std::expected<void, SqlError> flush_pending_audit(PendingAuditList& list, StorageTx& tx, LogEnds& ends) {
  std::vector<PendingAudit> taken;
  {
    // The swap keeps the lock short: the storage writes below run without it.
    std::lock_guard lock(list.mutex);
    taken.swap(list.entries);
  }
  // The shared ends carry the numbering on: after 7, items with two notes and one note get 8, 9
  // and 10.
  for (const auto& e : taken) TARVIK_TRY(append_audit(tx, e.principal, e.notes, ends));
  return {};
}

}  // namespace tarvik::core
