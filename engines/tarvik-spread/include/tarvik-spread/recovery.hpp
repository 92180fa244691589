#pragma once

// Finishing transactions that a failure left prepared. A member asks the primary of each
// transaction it has held prepared for a while to decide it, which records an abort when the
// coordinator never decided, and then commits or aborts it as decided. The primary keeps only
// the first decision, so the coordinator and the recovery never disagree.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarvik-mesh/state/cluster_state.hpp"
#include "tarvik-spread/member_link.hpp"
#include "tarvik-spread/shard_reader.hpp"
#include "tarvik-spread/spread_stores.hpp"

namespace tarvik::spread {

inline constexpr std::chrono::seconds kStaleAfter{30};

// A member's start is read from its health reports, in whole seconds of uptime on its own
// clock: entries prepared up to this long before the home's start may still be its own.
inline constexpr std::chrono::seconds kHomeStartSlack{3};

// How long the process now running on a member has been up, when known.
using UpFor = std::function<std::optional<std::chrono::milliseconds>(MemberId)>;

// When this member saw each other member come back after it had counted it offline. A home
// out of reach for a while (a network cut) may have decided transactions whose outcome never
// arrived here; its entries prepared before it came back are then treated as those of a home
// that restarted at that moment (see stale_cutoff), rather than held for the whole cutoff.
// Deciding them early is safe: the primary keeps the first decision, and a coordinator still
// at work on one learns the abort instead of committing.
class ReturnTimes {
 public:
  // The member's state at a look taken at `now_ms` (this server's clock).
  void observe(MemberId id, bool online, std::uint64_t now_ms);
  // How long since the member was first seen back online after being offline; none while it
  // is offline, or when it was never seen offline.
  std::optional<std::chrono::milliseconds> back_for(MemberId id, std::uint64_t now_ms) const;

 private:
  std::set<MemberId> away_;
  std::map<MemberId, std::uint64_t> back_at_;
};

// Looks come a pass apart: a return is seen up to this long after it happened, so the time
// since it is read this much longer.
inline constexpr std::chrono::seconds kReturnSeenLate{3};

// The age from which a database's prepared entries count as stale: `cutoff`, or less once its
// home, the coordinator of its transactions, has restarted. The process that prepared an entry
// before the home's start is gone and will neither commit nor abort it, so waiting longer only
// keeps its rows held; an entry of a live coordinator that recovery reaches first is decided
// abort at the primary, and the coordinator then learns that decision.
std::chrono::milliseconds stale_cutoff(std::chrono::milliseconds cutoff, std::optional<std::chrono::milliseconds> home_up);

// Finishes the entries at least `cutoff` old in the pending lists of `members`; the number
// finished, or the first error (the entries not reached stay for the next pass).
SqlResult<std::uint64_t> finish_stale_transactions(const SpreadShardReader& reader, const std::vector<MemberId>& members,
                                                   std::chrono::milliseconds cutoff);

// One pass over every spread database in which this member has a part, copies and running
// transfers included: a copy holder prepares the writes of its slots too, and nobody else
// would ever free the keys they hold. Each database's cutoff is narrowed by its home's uptime
// from `up_for` (see stale_cutoff). Failures are told to `warn` and end only that database's
// pass.
void recover_stale_spread_transactions(const mesh::ClusterState& state, MemberId me, std::shared_ptr<MemberLink> link,
                                       SpreadStores& shares, const std::function<void(const std::string&)>& warn,
                                       std::chrono::milliseconds cutoff = kStaleAfter, const UpFor& up_for = {});

}  // namespace tarvik::spread
