/*
 * Decides which member holds a key under one fixed layout and hands out the participant through
 * which to reach it. owner and members turn a tree or key into member ids, and spread_participant
 * turns an id into the local participant or a remote one. The constructor prepares all remotes, so
 * later lookups only read.
 */
#include "tarvik-spread/shard_reader.hpp"

#include <algorithm>

#include "tarvik-spread/slot_layout.hpp"
#include "tarvik-spread/spread_stores.hpp"

namespace tarvik::spread {

// Makes one RemoteMember for each distinct id in slots and copies, skipping 0 and this member. The
// body uses link_ because link has been moved from by then.
SpreadShardReader::SpreadShardReader(std::string db, std::uint64_t version, std::vector<MemberId> slots,
                                     std::vector<MemberId> copies, MemberId me, std::shared_ptr<SpreadStore> local,
                                     std::shared_ptr<MemberLink> link)
    : version_(version),
      slots_(std::move(slots)),
      copies_(std::move(copies)),
      me_(me),
      local_(std::make_shared<LocalParticipant>(std::move(local), version)),
      link_(std::move(link)) {
  auto add = [&](MemberId m) {
    if (m != 0 && m != me_ && !remotes_.contains(m))
      remotes_.emplace(m, std::make_shared<RemoteMember>(version_, db, link_, m));
  };
  for (MemberId m : slots_) add(m);
  for (MemberId m : copies_) add(m);
}

// Without slots everything is local. The modulo keeps the index in range for a short list: slot 10
// of 4 entries uses slots_[2].
MemberId SpreadShardReader::owner(const std::string& tree, const std::string& key) const {
  if (slots_.empty()) return me_;
  return slots_[slot_of(tree, key) % slots_.size()];
}

// Trees other than "data" sit in slot 0, so slots_[0] alone suffices, in line with owner. For
// "data", slots {3, 1, 3} give {1, 3}.
std::vector<MemberId> SpreadShardReader::members(const std::string& tree) const {
  if (slots_.empty()) return {me_};
  if (tree != "data") return {slots_[0]};
  std::vector<MemberId> m(slots_);
  std::sort(m.begin(), m.end());
  m.erase(std::unique(m.begin(), m.end()), m.end());
  return m;
}

// An id without a remote, this member's own included, gets the local participant.
std::shared_ptr<Participant> SpreadShardReader::spread_participant(MemberId member) const {
  if (auto it = remotes_.find(member); it != remotes_.end()) return it->second;
  return local_;
}

std::shared_ptr<tarvik::Participant> SpreadShardReader::participant(MemberId member) const {
  return spread_participant(member);
}

// A 0 in copies_ means the slot has no copy. Unlike owner, a slot beyond the list gives nothing
// and does not wrap.
std::optional<MemberId> SpreadShardReader::copy_holder(const std::string& tree, const std::string& key) const {
  if (tree != "data") return std::nullopt;
  const std::size_t s = data_slot(key);
  if (s >= copies_.size() || copies_[s] == 0) return std::nullopt;
  return copies_[s];
}

// Checks only slots that have a copy, but then needs both copy and owner online.
bool SpreadShardReader::copies_reachable() const {
  const std::size_t n = std::min(slots_.size(), copies_.size());
  auto offline = [&](MemberId m) { return m != me_ && remotes_.contains(m) && !link_->is_online(m); };
  for (std::size_t s = 0; s < n; ++s) {
    if (copies_[s] == 0) continue;
    if (offline(copies_[s]) || offline(slots_[s])) return false;
  }
  return true;
}

// The two ends of a running move or copy count too, even before they appear in slots.
bool involves(const mesh::SpreadDb& layout, MemberId member) {
  if (member == 0) return false;
  if (layout.home == member) return true;
  if (std::find(layout.slots.begin(), layout.slots.end(), member) != layout.slots.end()) return true;
  if (std::find(layout.copies.begin(), layout.copies.end(), member) != layout.copies.end()) return true;
  for (const auto& m : {layout.moving, layout.copying})
    if (m && (m->from == member || m->to == member)) return true;
  return false;
}

// Slots and copies are copied, so later layout changes don't reach this reader.
SqlResult<std::shared_ptr<SpreadShardReader>> build_shard_reader(std::shared_ptr<MemberLink> link, MemberId me,
                                                                 SpreadStores& shares, const std::string& name,
                                                                 const mesh::SpreadDb& layout) {
  auto local = TARVIK_TRY(shares.open(name));
  return std::make_shared<SpreadShardReader>(name, layout.version, layout.slots, layout.copies, me, std::move(local),
                                             std::move(link));
}

}  // namespace tarvik::spread
