#pragma once

// An in-process stand-in for the distributed layer: members are ordered maps in memory, the
// slot of a "data" key is its first byte modulo the slot table, and every other tree lives on
// the owner of slot 0. It answers like the real participants do, without a network.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "tarvik-storage/shard.hpp"
#include "tarvik-storage/spread_overlay.hpp"
#include "tarvik-text/bytes.hpp"

namespace tarvik::core::testing {

class FakeMember : public Participant {
 public:
  std::map<std::string, std::map<std::string, std::string>> trees;
  std::atomic<bool> down = false;
  std::atomic<int> reserves = 0;
  std::recursive_mutex mutex;

  std::expected<std::optional<std::string>, SqlError> get(const std::string& tree, const std::string& key) override {
    std::lock_guard lock(mutex);
    if (down) return std::unexpected(SqlError{"08006", "member does not answer"});
    auto& t = trees[tree];
    auto it = t.find(key);
    if (it == t.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<std::vector<std::pair<std::string, std::string>>, SqlError> scan(
      const std::string& tree, const Bound& start, const Bound& end, bool reverse, std::size_t limit) override {
    std::lock_guard lock(mutex);
    if (down) return std::unexpected(SqlError{"08006", "member does not answer"});
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [k, v] : trees[tree])
      if (in_range(k, start, end)) out.emplace_back(k, v);
    if (reverse) std::reverse(out.begin(), out.end());
    if (out.size() > limit) out.resize(limit);
    return out;
  }
  std::expected<std::uint64_t, SqlError> trim(const std::string& tree, std::uint64_t keep) override {
    std::lock_guard lock(mutex);
    auto& t = trees[tree];
    std::uint64_t n = 0;
    while (t.size() > keep) {
      t.erase(t.begin());
      ++n;
    }
    return n;
  }
  std::expected<std::int64_t, SqlError> reserve(const std::string& seq, std::uint64_t count,
                                                std::int64_t minimum) override {
    std::lock_guard lock(mutex);
    ++reserves;
    // As a member's store keeps them: decimal text in "meta", where a committed write of the
    // key (a restart) lands too.
    auto& text = trees["meta"][seq];
    std::int64_t c = text.empty() ? 0 : std::stoll(text);
    c = std::max(c, minimum);
    std::int64_t first = c + 1;
    c += static_cast<std::int64_t>(count);
    text = std::to_string(c);
    return first;
  }
  std::expected<void, SqlError> set_counter(const std::string& seq, std::int64_t value) override {
    std::lock_guard lock(mutex);
    trees["meta"][seq] = std::to_string(value);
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
    return static_cast<unsigned char>(key[0]) % slots.size();
  }
  MemberId owner(const std::string& tree, const std::string& key) const override { return slots[slot_of(tree, key)]; }
  std::vector<MemberId> members(const std::string& tree) const override {
    if (tree != "data") return {slots[0]};
    std::vector<MemberId> m(slots.begin(), slots.end());
    std::sort(m.begin(), m.end());
    m.erase(std::unique(m.begin(), m.end()), m.end());
    return m;
  }
  std::shared_ptr<Participant> participant(MemberId m) const override {
    auto it = members_by_id.find(m);
    return it != members_by_id.end() ? it->second : members_by_id.at(self);
  }
  std::optional<MemberId> copy_holder(const std::string& tree, const std::string& key) const override {
    if (tree != "data") return std::nullopt;
    std::size_t s = slot_of(tree, key);
    if (s >= copies.size() || copies[s] == 0) return std::nullopt;
    return copies[s];
  }
  bool ready() const override { return is_ready.load(); }
  std::atomic<bool> is_ready = true;
};

// Whether a check still describes the member's data.
inline bool check_holds(FakeMember& m, const Check& check) {
  if (auto* k = std::get_if<KeyCheck>(&check)) {
    auto v = m.get(k->tree, k->key);
    std::optional<Hash16> now;
    if (*v) now = check_hash(**v);
    return now == k->hash;
  }
  const auto& r = std::get<RangeCheck>(check);
  auto pairs = m.scan(r.tree, r.start, r.end, false, SIZE_MAX);
  std::string fed;
  auto sized = [&](const std::string& b) {
    const auto n = static_cast<std::uint32_t>(b.size());
    fed += static_cast<char>(n >> 24);
    fed += static_cast<char>(n >> 16);
    fed += static_cast<char>(n >> 8);
    fed += static_cast<char>(n);
    fed += b;
  };
  for (auto& [k, v] : *pairs) {
    sized(k);
    sized(v);
  }
  return check_hash(fed) == r.hash;
}

// A one-process distributed commit over the fake members: every check is confirmed, then every
// write applied, under one lock, so either all of a transaction lands or none of it does.
inline SpreadCommitFn fake_spread_commit(std::shared_ptr<FakeLayout> layout) {
  auto lock_all = std::make_shared<std::mutex>();
  return [layout, lock_all](const ShardReader&, const CommitPlan& plan) -> std::expected<SpreadCommit, SqlError> {
    std::lock_guard lock(*lock_all);
    for (auto& [member, checks] : plan.reads) {
      auto& m = *layout->members_by_id.at(member);
      if (m.down) return std::unexpected(SqlError{"08006", "member does not answer"});
      for (auto& c : checks)
        if (!check_holds(m, c)) return SpreadCommit::Refused;
    }
    for (auto& [member, writes] : plan.writes) {
      auto& m = *layout->members_by_id.at(member);
      std::lock_guard ml(m.mutex);
      for (auto& w : writes) {
        auto& t = m.trees[w.tree];
        std::string key = w.key;
        if (key.starts_with(spread_append_marker())) {
          std::uint64_t last = t.empty() || t.rbegin()->first.size() != 8 ? 0 : read_be64(t.rbegin()->first);
          key = be64(last + 1);
        }
        if (w.value)
          t[key] = *w.value;
        else
          t.erase(key);
      }
    }
    return SpreadCommit::Committed;
  };
}

// Two members: "data" keys go to member 1 or 2 by their first byte; the other trees live on 1.
inline std::shared_ptr<FakeLayout> two_member_layout() {
  auto l = std::make_shared<FakeLayout>();
  l->slots = {1, 2};
  l->members_by_id[1] = std::make_shared<FakeMember>();
  l->members_by_id[2] = std::make_shared<FakeMember>();
  return l;
}

}  // namespace tarvik::core::testing
