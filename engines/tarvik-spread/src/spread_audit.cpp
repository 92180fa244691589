/*
 * Appends the notes and returns early if that fails; the result of the flush after it is
 * discarded, so success promises only the append.
 */
#include "tarvik-spread/spread_audit.hpp"

#include <chrono>

#include "tarvik-storage/internal_fault.hpp"
#include "vellistor/try.hpp"

namespace tarvik::spread {

SqlResult<void> write_spread_audit(core::SpreadDatabase& db, const Principal& principal,
                                   const std::vector<AuditNote>& notes) {
  TARVIK_TRY(contain_faults([&]() -> SqlResult<void> { return db.append_audit(principal, notes); }));
  (void)db.flush_audit(std::chrono::seconds(10));
  return {};
}

}  // namespace tarvik::spread
