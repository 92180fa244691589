/*
 * Plans the next small step in spreading a database's slots over its members; the layout itself is
 * only read. plan_copy finds a holder for slots without a copy, and plan_balance moves slots from
 * the most overloaded owner to a member below its target. Both start at slot 1, take at most
 * kSlotsPerStep slots and return nothing when there is no step to make.
 */
#include "tarvik-spread/mover_plans.hpp"

#include <algorithm>
#include <map>

namespace tarvik::spread {

namespace {

MemberId copy_of(const mesh::SpreadDb& layout, std::size_t slot) {
  // `copies` may be shorter than `slots`; a missing entry reads as 0, no copy.
  return slot < layout.copies.size() ? layout.copies[slot] : 0;
}

}  // namespace

std::optional<SlotPlan> plan_copy(const mesh::SpreadDb& layout, const std::vector<MemberId>& live,
                                  const std::set<MemberId>& online) {
  if (live.size() < 2) return std::nullopt;
  std::map<MemberId, std::size_t> held;
  for (MemberId id : live) held[id] = 0;
  for (std::size_t s = 1; s < layout.slots.size(); ++s)
    if (auto it = held.find(copy_of(layout, s)); it != held.end()) ++it->second;
  for (std::size_t s = 1; s < layout.slots.size(); ++s) {
    if (copy_of(layout, s) != 0) continue;
    const MemberId owner = layout.slots[s];
    // Slots of an offline owner are passed over, so they do not hold up later ones.
    if (!online.contains(owner)) continue;
    std::optional<MemberId> holder;
    for (const auto& [id, n] : held)  // ascending ids: the first of the fewest wins
      if (id != owner && (!holder || n < held[*holder])) holder = id;
    if (!holder) return std::nullopt;
    SlotPlan plan{{}, owner, *holder};
    for (std::size_t t = 1; t < layout.slots.size() && plan.slots.size() < kSlotsPerStep; ++t)
      if (layout.slots[t] == owner && copy_of(layout, t) == 0) plan.slots.push_back(t);
    return plan;
  }
  return std::nullopt;
}

std::optional<SlotPlan> plan_balance(const mesh::SpreadDb& layout, const std::vector<MemberId>& eligible) {
  const std::size_t n = eligible.size();
  if (n == 0 || layout.slots.size() < 2) return std::nullopt;
  const std::size_t k = layout.slots.size() - 1;
  std::map<MemberId, std::size_t> owned, target;
  for (std::size_t s = 1; s < layout.slots.size(); ++s) ++owned[layout.slots[s]];
  // With k = 10 and three eligible members the targets are 4, 3 and 3. The extra slot goes to the
  // earliest in `eligible`, so a changed order shifts the targets.
  for (std::size_t i = 0; i < n; ++i) target[eligible[i]] = k / n + (i < k % n ? 1 : 0);
  auto target_of = [&](MemberId id) { return target.contains(id) ? target[id] : std::size_t{0}; };

  MemberId donor = 0;
  std::size_t surplus = 0;
  for (const auto& [id, count] : owned) {
    // An owner that is not eligible has target 0, so all its slots count as surplus.
    const std::size_t t = target_of(id);
    const std::size_t over = count > t ? count - t : 0;
    if (over > 0 && over >= surplus) donor = id, surplus = over;  // ascending: ties go to the higher id
  }
  if (surplus == 0) return std::nullopt;

  std::vector<std::pair<std::size_t, MemberId>> receivers;
  for (MemberId id : eligible) {
    const std::size_t have = owned.contains(id) ? owned[id] : 0;
    if (have < target[id]) receivers.emplace_back(target[id] - have, id);
  }
  if (receivers.empty()) return std::nullopt;
  std::stable_sort(receivers.begin(), receivers.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  auto pick = [&](std::size_t deficit, MemberId to, bool copies_too) {
    SlotPlan plan{{}, donor, to};
    // Capped by both sides, so the donor does not drop below its target nor the receiver rise
    // above its own: deficit 3 and surplus 2 move at most 2.
    const std::size_t want = std::min({deficit, surplus, kSlotsPerStep});
    for (std::size_t s = 1; s < layout.slots.size() && plan.slots.size() < want; ++s)
      if (layout.slots[s] == donor && (copies_too || copy_of(layout, s) != to)) plan.slots.push_back(s);
    return plan;
  };
  // Slots whose copy the receiver already holds are avoided at first, for every receiver in turn;
  // they are accepted only when no other move is left.
  for (const auto& [deficit, id] : receivers)
    if (auto plan = pick(deficit, id, false); !plan.slots.empty()) return plan;
  if (auto plan = pick(receivers.front().first, receivers.front().second, true); !plan.slots.empty()) return plan;
  return std::nullopt;
}

}  // namespace tarvik::spread
