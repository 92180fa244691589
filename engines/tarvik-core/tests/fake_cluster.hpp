/*
 * Keeps trees and counters in plain maps and routes keys to their holders through a slot table. A
 * caller asks the layout for the owner or copy holder of a key, turns that id into a participant,
 * and reads or changes the member's maps through it. Tests fill the public fields directly, and
 * slots needs at least one entry before a key is routed.
 */
#pragma once

// An in-process stand-in for the distributed layer: members are ordered maps in memory, the
// slot of a "data" key is its first byte modulo the slot table, and every other tree lives on
// the owner of slot 0. It answers like the real participants do, without a network.

#include <map>
#include <memory>
#include <mutex>

#include "tarvik-core/dist/shard.hpp"

namespace tarvik::core::testing {

class FakeMember : public Participant {
 public:
  std::map<std::string, std::map<std::string, std::string>> trees;
  std::map<std::string, std::int64_t> counters;
  bool down = false;

  std::expected<std::optional<std::string>, SqlError> get(const std::string& tree, const std::string& key) override {
    if (down) return std::unexpected(SqlError{"08006", "member does not answer"});
    auto& t = trees[tree];
    auto it = t.find(key);
    if (it == t.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<std::vector<std::pair<std::string, std::string>>, SqlError> scan(
      const std::string& tree, const Bound& start, const Bound& end, bool reverse, std::size_t limit) override {
    if (down) return std::unexpected(SqlError{"08006", "member does not answer"});
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [k, v] : trees[tree])
      if (in_range(k, start, end)) out.emplace_back(k, v);
    // Reversing comes before the cut, so a limit keeps the last keys of the range: a, b, c with
    // limit 2 gives c, b.
    if (reverse) std::reverse(out.begin(), out.end());
    if (out.size() > limit) out.resize(limit);
    return out;
  }
  std::expected<std::uint64_t, SqlError> trim(const std::string& tree, std::uint64_t keep) override {
    auto& t = trees[tree];
    std::uint64_t n = 0;
    while (t.size() > keep) {
      // The map is ordered by key, so the smallest keys go first and the largest `keep` stay.
      t.erase(t.begin());
      ++n;
    }
    return n;
  }
  std::expected<std::int64_t, SqlError> reserve(const std::string& seq, std::uint64_t count,
                                                std::int64_t minimum) override {
    auto& c = counters[seq];
    // The counter holds the last number handed out, and minimum can only raise it. From 5, with
    // minimum 10 and count 3, it returns 11 and leaves 13.
    c = std::max(c, minimum);
    std::int64_t first = c + 1;
    c += static_cast<std::int64_t>(count);
    return first;
  }
  std::expected<void, SqlError> set_counter(const std::string& seq, std::int64_t value) override {
    counters[seq] = value;
    return {};
  }
};

class FakeLayout : public ShardReader {
 public:
  std::vector<MemberId> slots;   // slot -> owner
  std::vector<MemberId> copies;  // slot -> copy holder, 0 for none
  std::map<MemberId, std::shared_ptr<FakeMember>> members_by_id;
  MemberId self = 1;

  std::size_t slot_of(const std::string& tree, const std::string& key) const {
    if (tree != "data" || key.empty()) return 0;
    // The cast keeps bytes from 0x80 up from becoming a negative index where char is signed. With
    // 4 slots, "a" (97) falls in slot 1.
    return static_cast<unsigned char>(key[0]) % slots.size();
  }
  MemberId owner(const std::string& tree, const std::string& key) const override { return slots[slot_of(tree, key)]; }
  std::vector<MemberId> members(const std::string& tree) const override {
    if (tree != "data") return {slots[0]};
    std::vector<MemberId> m(slots.begin(), slots.end());
    std::sort(m.begin(), m.end());
    // unique drops only adjacent repeats, hence the sort: owners 2, 1, 2 become 1, 2.
    m.erase(std::unique(m.begin(), m.end()), m.end());
    return m;
  }
  std::shared_ptr<Participant> participant(MemberId m) const override {
    auto it = members_by_id.find(m);
    // An id without a member falls back to self, which must itself be in the map or at() throws.
    return it != members_by_id.end() ? it->second : members_by_id.at(self);
  }
  std::optional<MemberId> copy_holder(const std::string& tree, const std::string& key) const override {
    if (tree != "data") return std::nullopt;
    std::size_t s = slot_of(tree, key);
    // copies may be shorter than slots; a slot past its end has no copy.
    if (s >= copies.size() || copies[s] == 0) return std::nullopt;
    return copies[s];
  }
  bool ready() const override { return true; }
};

}  // namespace tarvik::core::testing
