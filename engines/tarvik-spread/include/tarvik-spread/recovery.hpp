#pragma once

// Finishing transactions that a failure left prepared. A member asks the primary of each
// transaction it has held prepared for a while to decide it, which records an abort when the
// coordinator never decided, and then commits or aborts it as decided. The primary keeps only
// the first decision, so the coordinator and the recovery never disagree.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvik-mesh/state/cluster_state.hpp"
#include "tarvik-spread/member_link.hpp"
#include "tarvik-spread/shard_reader.hpp"
#include "tarvik-spread/spread_stores.hpp"

namespace tarvik::spread {

inline constexpr std::chrono::seconds kStaleAfter{30};

// Finishes the entries at least `cutoff` old in the pending lists of `members`; the number
// finished, or the first error (the entries not reached stay for the next pass).
SqlResult<std::uint64_t> finish_stale_transactions(const SpreadShardReader& reader, const std::vector<MemberId>& members,
                                                   std::chrono::milliseconds cutoff);

// One pass over every spread database in which this member has a part, copies and running
// transfers included: a copy holder prepares the writes of its slots too, and nobody else
// would ever free the keys they hold. Failures are told to `warn` and end only that
// database's pass.
void recover_stale_spread_transactions(const mesh::ClusterState& state, MemberId me, std::shared_ptr<MemberLink> link,
                                       SpreadStores& shares, const std::function<void(const std::string&)>& warn,
                                       std::chrono::milliseconds cutoff = kStaleAfter);

}  // namespace tarvik::spread
