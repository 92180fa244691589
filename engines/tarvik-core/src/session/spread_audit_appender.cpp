#include "session/spread_audit_appender.hpp"

#include "session/spread_back_off.hpp"

#include <thread>

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/session/spread_database.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-storage/log_ends.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-text/bytes.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

namespace {

using Batch = std::vector<std::pair<const Principal*, const std::vector<AuditNote>*>>;

bool run_again(const SqlError& e) {
  return e.code == sqlstate::serialization_failure || e.code == sqlstate::connection_failure;
}

// The entries in one spread transaction, in the order given, run again when it collides
// (with an appender on another member, or a write that appends its own entries).
std::expected<void, SqlError> write_batch(SpreadDatabase& db, const Batch& batch) {
  std::optional<SqlError> last;
  for (int attempt = 0; attempt < SpreadDatabase::max_attempts; ++attempt) {
    if (attempt > 0) back_off(attempt);
    if (!db.reader()->ready()) db.wait_ready();
    // No gate: these entries belong to runs that read only, and those take none, so that an
    // open interactive transaction never holds up a reader. A slot frozen by a move makes the
    // commit collide, and the batch runs again.
    auto shard = db.reader();
    StorageTx tx = StorageTx::over_reader(shard, db.cipher(), db.sequence_cache());
    LogEnds ends;
    std::expected<void, SqlError> appended;
    for (const auto& [principal, notes] : batch) {
      appended = append_audit(tx, *principal, *notes, ends);
      if (!appended) break;
    }
    auto taken = std::move(tx).take_spread_writes();
    if (!taken) internal_fault("a spread run lost its overlay");
    if (!appended) {
      if (!run_again(appended.error())) return std::unexpected(appended.error());
      last = appended.error();
      continue;
    }
    auto c = commit_spread_transaction(*shard, build_spread_commit_plan(*shard, taken->reads, taken->writes));
    if (c && *c == SpreadCommit::Committed) return {};
    if (!c && !run_again(c.error())) return std::unexpected(c.error());
    if (!c) last = c.error();
  }
  if (last) return std::unexpected(*last);
  return std::unexpected(
      SqlError{std::string(sqlstate::serialization_failure), "the audit log kept colliding with other writers; try again"});
}

}  // namespace

std::expected<void, SqlError> SpreadAuditAppender::append(SpreadDatabase& db, const Principal& principal,
                                                          std::vector<AuditNote> notes) {
  if (notes.empty()) return {};
  auto mine = std::make_shared<Entry>(Entry{principal, std::move(notes), false, std::nullopt});
  std::unique_lock lock(mutex_);
  waiting_.push_back(mine);
  while (!mine->done) {
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    // This caller writes what waits now, its own entry among it unless a full batch is ahead.
    writing_ = true;
    std::vector<std::shared_ptr<Entry>> taken;
    while (!waiting_.empty() && taken.size() < max_batch) {
      taken.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    lock.unlock();
    Batch batch;
    batch.reserve(taken.size());
    for (const auto& e : taken) batch.emplace_back(&e->principal, &e->notes);
    auto written = write_batch(db, batch);
    lock.lock();
    for (const auto& e : taken) {
      e->done = true;
      if (!written) e->error = written.error();
    }
    writing_ = false;
    written_.notify_all();
  }
  if (mine->error) return std::unexpected(*mine->error);
  return {};
}

}  // namespace tarvik::core
