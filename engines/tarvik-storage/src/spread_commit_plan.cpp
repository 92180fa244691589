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
  for (const auto& r : reads) slot(plan.reads, r.member).push_back(r.check);
  for (const auto& [tree, keys] : writes)
    for (const auto& [key, value] : keys) {
      SpreadWrite w{tree, key, value};
      if (auto copy = reader.copy_holder(tree, key)) slot(plan.writes, *copy).push_back(w);
      slot(plan.writes, reader.owner(tree, key)).push_back(std::move(w));
    }
  return plan;
}

}  // namespace tarvik::storage
