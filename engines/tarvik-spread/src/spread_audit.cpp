#include "tarvik-spread/spread_audit.hpp"

#include "tarvik-storage/internal_fault.hpp"

namespace tarvik::spread {

SqlResult<void> write_spread_audit(core::SpreadDatabase& db, const Principal& principal,
                                   const std::vector<AuditNote>& notes) {
  return contain_faults([&]() -> SqlResult<void> { return db.append_audit(principal, notes); });
}

}  // namespace tarvik::spread
