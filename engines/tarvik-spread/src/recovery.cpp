/*
 * Finishes transactions left prepared on members of a spread database, going by each one's primary
 * for the outcome. recover_stale_spread_transactions does so for this member in each database that
 * involves it, with an age limit that stale_cutoff may shorten when the home came up recently.
 * ReturnTimes derives how long a member has been back from online and offline sightings.
 */
#include "tarvik-spread/recovery.hpp"

#include <algorithm>

namespace tarvik::spread {

SqlResult<std::uint64_t> finish_stale_transactions(const SpreadShardReader& reader, const std::vector<MemberId>& members,
                                                   std::chrono::milliseconds cutoff) {
  std::uint64_t count = 0;
  for (MemberId m : members) {
    auto p = reader.spread_participant(m);
    for (const PendingTx& e : TARVIK_TRY(p->pending())) {
      if (e.age < cutoff) continue;
      // The primary is asked before anything changes here, and its answer counts, not the false
      // passed in. If asking fails, this transaction stays pending and the run ends, with earlier
      // ones already finished.
      const bool commit = TARVIK_TRY(reader.spread_participant(e.primary)->decide(e.txid, false));
      if (commit) TARVIK_TRY(p->commit(e.txid));
      else TARVIK_TRY(p->abort(e.txid));
      ++count;
    }
  }
  return count;
}

void ReturnTimes::observe(MemberId id, bool online, std::uint64_t now_ms) {
  if (!online) {
    away_.insert(id);
    back_at_.erase(id);
  } else if (away_.erase(id) > 0) {
    // Only the first sighting after an absence sets the time: away at 1000, online at 5000 and
    // 6000, back_for at 8000 gives 3000 ms.
    back_at_[id] = now_ms;
  }
}

std::optional<std::chrono::milliseconds> ReturnTimes::back_for(MemberId id, std::uint64_t now_ms) const {
  auto it = back_at_.find(id);
  if (it == back_at_.end() || away_.contains(id)) return std::nullopt;
  return std::chrono::milliseconds(now_ms > it->second ? now_ms - it->second : 0);
}

std::chrono::milliseconds stale_cutoff(std::chrono::milliseconds cutoff, std::optional<std::chrono::milliseconds> home_up) {
  if (!home_up) return cutoff;
  return std::min(cutoff, std::chrono::milliseconds(*home_up) + std::chrono::milliseconds(kHomeStartSlack));
}

void recover_stale_spread_transactions(const mesh::ClusterState& state, MemberId me, std::shared_ptr<MemberLink> link,
                                       SpreadStores& shares, const std::function<void(const std::string&)>& warn,
                                       std::chrono::milliseconds cutoff, const UpFor& up_for) {
  for (const auto& [name, layout] : state.spread) {
    if (!involves(layout, me)) continue;
    const auto limit = stale_cutoff(cutoff, up_for ? up_for(layout.home) : std::nullopt);
    auto reader = build_shard_reader(link, me, shares, name, layout);
    auto done = reader ? finish_stale_transactions(**reader, {me}, limit)
                       : SqlResult<std::uint64_t>(std::unexpected(reader.error()));
    // A failure is reported and the loop goes on to the next database.
    if (!done && warn) warn("spread " + name + ": finishing stale transactions: " + done.error().message);
  }
}

}  // namespace tarvik::spread
