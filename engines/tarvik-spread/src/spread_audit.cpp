#include "tarvik-spread/spread_audit.hpp"

#include <algorithm>
#include <thread>

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::spread {

namespace {

bool run_again(const SqlError& e) {
  return e.code == sqlstate::serialization_failure || e.code == sqlstate::connection_failure;
}

}  // namespace

SqlResult<void> write_spread_audit(core::SpreadDatabase& db, const Principal& principal,
                                   const std::vector<AuditNote>& notes) {
  return contain_faults([&]() -> SqlResult<void> {
    if (notes.empty()) return {};
    std::optional<SqlError> last;
    for (int attempt = 0; attempt < core::SpreadDatabase::max_attempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::microseconds(500u << std::min(attempt, 6)));
      if (!db.reader()->ready()) db.wait_ready();
      // A move or copy that freezes slots waits for the transactions under the gate, this one too.
      GateHold hold = TARVIK_TRY(db.gate()->acquire_shared(std::chrono::seconds(10)));
      auto shard = db.reader();
      StorageTx tx = StorageTx::over_reader(shard, db.cipher(), db.sequence_cache());
      auto appended = append_audit(tx, principal, notes);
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
        SqlError{std::string(sqlstate::serialization_failure), "the transaction kept colliding with others; try again"});
  });
}

}  // namespace tarvik::spread
