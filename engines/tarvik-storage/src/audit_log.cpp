#include "tarvik-values/datetime.hpp"
#include "tarvik-json/writer.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-storage/log_tails.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

namespace {

// The member names are written as the fixed key texts they always are: an admin's every
// statement appends an entry, and the names need no look for characters to escape.

// An entry's first fields, up to and without the comma before its action.
void write_entry_head(JsonWriter& w, std::uint64_t seq, std::string_view at, const Principal& principal) {
  w.raw_open("{\"seq\":");
  w.u64(seq);
  w.raw_open("\"at\":");
  w.string(at);
  w.raw_open("\"keyId\":");
  if (principal.label)
    w.string(*principal.label);
  else
    w.null();
  w.raw_open("\"role\":");
  w.string(principal.role);
}

// The note's action and detail and the entry's closing brace.
void write_entry_tail(JsonWriter& w, const AuditNote& note) {
  w.raw_open("\"action\":");
  w.string(note.action);
  w.raw_open("\"detail\":");
  if (!note.detail_json.empty())
    w.raw(note.detail_json);
  else
    w.value(note.detail);
  w.end_object();
}

// The calling thread's buffers for the entries it writes, reused from entry to entry: an
// admin's every statement appends one on the commit thread.
struct EntryBuffers {
  JsonWriter writer{512};
  std::string text;
  std::string at;  // the entries' time, kept at its capacity
};

EntryBuffers& entry_buffers() {
  thread_local EntryBuffers buffers;
  return buffers;
}

}  // namespace

std::vector<std::string> audit_note_tails(const std::vector<AuditNote>& notes) {
  std::vector<std::string> tails;
  tails.reserve(notes.size());
  JsonWriter w;
  for (const auto& note : notes) {
    w.clear();
    w.begin_object();
    write_entry_tail(w, note);
    tails.emplace_back(w.view().substr(1));
  }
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
    if (last && last->first.size() != 8) return std::unexpected(SqlError{sqlstate::data_corrupted, "a malformed audit key"});
    ends.audit_seq = last ? read_be64(last->first) : 0;
  }
  std::uint64_t seq = *ends.audit_seq;
  EntryBuffers& b = entry_buffers();
  format_timestamp_into(b.at, now_micros());
  const std::string_view at = b.at;
  const bool have_tails = tails.size() == notes.size();
  for (std::size_t i = 0; i < notes.size(); ++i) {
    ++seq;
    const std::string key = be64(seq);
    b.writer.clear();
    write_entry_head(b.writer, seq, at, principal);
    // The writer owes the head's last value its comma, and puts it before the tail too.
    if (have_tails)
      b.writer.raw_open(tails[i]);
    else
      write_entry_tail(b.writer, notes[i]);
    // Unencrypted, the entry goes in as the writer holds it, without a copy.
    if (tx.cipher()) {
      b.text = tx.cipher()->seal(b.writer.view(), key);
      TARVIK_TRY(tx.put("audit", key, b.text));
    } else {
      TARVIK_TRY(tx.put("audit", key, b.writer.view()));
    }
  }
  ends.audit_seq = seq;
  return {};
}

TakenAudit::~TakenAudit() {
  if (taken_.empty()) return;
  std::lock_guard lock(list_->mutex);
  auto& list = list_->entries;
  list.insert(list.begin(), std::make_move_iterator(taken_.begin()), std::make_move_iterator(taken_.end()));
}

std::expected<void, SqlError> TakenAudit::write_into(StorageTx& tx, LogEnds& ends) {
  {
    std::lock_guard lock(list_->mutex);
    auto& list = list_->entries;
    taken_.insert(taken_.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    list.clear();
  }
  for (const auto& e : taken_) TARVIK_TRY(append_audit(tx, e.principal, e.notes, ends));
  return {};
}

}  // namespace tarvik::storage

namespace tarvik::inline storage {

std::expected<std::vector<AuditEntry>, SqlError> Database::audit_entries(std::size_t limit) {
  return contain_faults([&]() -> std::expected<std::vector<AuditEntry>, SqlError> {
    StorageTx tx = TARVIK_TRY(begin_snapshot());
    auto pairs = TARVIK_TRY(tx.last_entries("audit", limit));
    std::vector<AuditEntry> out;
    out.reserve(pairs.size());
    for (auto& [k, v] : pairs) {
      std::string text = parts_.cipher ? TARVIK_TRY(parts_.cipher->open(v, k)) : std::move(v);
      auto e = decode_audit_entry(text);
      if (!e) return std::unexpected(SqlError::from_json(e.error()));
      out.push_back(std::move(*e));
    }
    return out;
  });
}

}  // namespace tarvik::storage
