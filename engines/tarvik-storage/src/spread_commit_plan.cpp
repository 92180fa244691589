#include <algorithm>

#include "tarvik-storage/shard.hpp"

namespace tarvik::inline storage {

namespace {

template <class T>
std::vector<T>& slot(std::vector<std::pair<MemberId, std::vector<T>>>& by_member, MemberId m) {
  auto it = std::find_if(by_member.begin(), by_member.end(), [&](const auto& e) { return e.first == m; });
  if (it != by_member.end()) return it->second;
  by_member.emplace_back(m, std::vector<T>{});
  return by_member.back().second;
}

}  // namespace

CommitPlan build_spread_commit_plan(const ShardReader& reader, const std::vector<SpreadRead>& reads,
                                    const SpreadWriteSet& writes) {
  CommitPlan plan;
  // A transaction that writes nothing is not asked about its last read again: that read was
  // current when it was made, and each earlier read is checked after it, so every read held
  // at that one moment. A range read may have taken several calls and keeps its check.
  const bool writes_any = std::any_of(writes.begin(), writes.end(), [](const auto& t) { return !t.second.empty(); });
  std::size_t checked = reads.size();
  if (!writes_any && checked > 0 && std::holds_alternative<KeyCheck>(reads.back().check)) --checked;
  for (std::size_t i = 0; i < checked; ++i) slot(plan.reads, reads[i].member).push_back(reads[i].check);
  for (const auto& [tree, keys] : writes)
    for (const auto& [key, value] : keys) {
      SpreadWrite w{tree, key, value};
      if (auto copy = reader.copy_holder(tree, key)) slot(plan.writes, *copy).push_back(w);
      slot(plan.writes, reader.owner(tree, key)).push_back(std::move(w));
    }
  return plan;
}

}  // namespace tarvik::storage
