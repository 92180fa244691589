#include "access/audit.hpp"

#include <chrono>

#include "runtime/text.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-storage/database_file.hpp"

namespace tarvik::server {

std::expected<void, values::SqlError> write_audit_entry(Database& db, const Principal& principal,
                                                      std::string action, json::JsonValue detail) {
  const DatabaseParts& parts = db.parts();
  if (parts.store.is_replica()) return {};
  std::vector<AuditNote> notes{AuditNote{std::move(action), std::move(detail)}};
  auto park = [&](std::vector<PendingAudit> front) {
    std::lock_guard lock(parts.pending_audit->mutex);
    auto& list = parts.pending_audit->entries;
    list.insert(list.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
  };
  // A running commit thread takes the slot batch after batch and writes the pending list
  // itself, so waiting for the slot would only delay the answer.
  const auto wait = core::queue_of(parts).running() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(20);
  auto w = parts.store.begin_write_until(wait);
  if (!w || !*w) {
    // The slot is busy (or the store would not say): the entry waits for the next writer, and
    // the commit thread is that writer when no other comes first.
    core::CommitQueue::queue_audit(parts, principal, std::move(notes));
    return {};
  }
  StorageTx tx = StorageTx::direct(std::move(**w), parts.cipher);
  std::vector<PendingAudit> taken;
  {
    std::lock_guard lock(parts.pending_audit->mutex);
    taken.swap(parts.pending_audit->entries);
  }
  std::expected<void, values::SqlError> written;
  for (const auto& e : taken) {
    written = append_audit(tx, e.principal, e.notes);
    if (!written) break;
  }
  if (written) written = append_audit(tx, principal, notes);
  if (written) written = std::move(tx).commit();
  if (!written) {
    // Nothing of this transaction was kept: the waiting entries go back, ahead of any that
    // arrived meanwhile, and the new one is reported as not written.
    park(std::move(taken));
    return std::unexpected(written.error());
  }
  return {};
}

json::JsonValue run_as_to_json(const std::string& role, const std::optional<std::string>& tenant,
                               const std::optional<std::string>& user_id, std::string_view sql) {
  json::JsonObject o;
  o.set("role", json::JsonValue(role));
  o.set("sql", json::JsonValue(std::string(utf8_prefix(sql, 2000))));
  o.set("tenant", tenant ? json::JsonValue(*tenant) : json::JsonValue(nullptr));
  o.set("userId", user_id ? json::JsonValue(*user_id) : json::JsonValue(nullptr));
  return json::JsonValue(std::move(o));
}

}  // namespace tarvik::server
