#include "tarvik-core/datetime.hpp"
#include "tarvik-core/json/writer.hpp"
#include "tarvik-core/storage/database.hpp"
#include "tarvik-core/storage/storage_tx.hpp"
#include "tarvik-core/storage/text_util.hpp"

namespace tarvik::core {

std::expected<void, SqlError> append_audit(StorageTx& tx, const Principal& principal,
                                           const std::vector<AuditNote>& notes) {
  LogEnds ends;
  return append_audit(tx, principal, notes, ends);
}

std::expected<void, SqlError> append_audit(StorageTx& tx, const Principal& principal,
                                           const std::vector<AuditNote>& notes, LogEnds& ends) {
  if (notes.empty()) return {};
  if (!ends.audit_seq) {
    auto last = TARVIK_TRY(tx.last_entry("audit"));
    if (last && last->first.size() != 8) return std::unexpected(SqlError{"XX001", "a malformed audit key"});
    ends.audit_seq = last ? read_be64(last->first) : 0;
  }
  std::uint64_t seq = *ends.audit_seq;
  const std::string at = format_timestamp(now_micros());
  for (const auto& note : notes) {
    ++seq;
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
    w.key("action");
    w.string(note.action);
    w.key("detail");
    w.value(note.detail);
    w.end_object();
    const std::string key = be64(seq);
    std::string text = std::move(w).take();
    if (tx.cipher()) text = tx.cipher()->seal(text, key);
    TARVIK_TRY(tx.put("audit", key, text));
  }
  ends.audit_seq = seq;
  return {};
}

std::expected<void, SqlError> flush_pending_audit(PendingAuditList& list, StorageTx& tx) {
  std::vector<PendingAudit> taken;
  {
    std::lock_guard lock(list.mutex);
    taken.swap(list.entries);
  }
  for (const auto& e : taken) TARVIK_TRY(append_audit(tx, e.principal, e.notes));
  return {};
}

}  // namespace tarvik::core
