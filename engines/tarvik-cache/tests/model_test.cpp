// Random commands over strings, hashes, lists, sets and sorted sets, checked against a plain
// in-memory model of what each key should hold.

#include <map>
#include <random>
#include <set>

#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

// Drives the cache with 3000 pseudo-random commands and checks each reply against one worked out
// from plain standard containers. Each step picks a key, an item and one of eleven commands,
// updates the Model and builds the expected reply, then runs the command and compares the encoded
// text. A key sits in at most one of the Model's maps, and no empty container outlives a step.
// That lets exists() stand for "the key is there" and a missing entry in one map mean wrong type
// or absent.
struct Model {
  std::map<std::string, std::string> strings;
  std::map<std::string, std::map<std::string, std::string>> hashes;
  std::map<std::string, std::deque<std::string>> lists;
  std::map<std::string, std::set<std::string>> sets;
  std::map<std::string, std::map<std::string, long long>> zsets;  // integer scores only

  bool exists(const std::string& k) const {
    return strings.count(k) || hashes.count(k) || lists.count(k) || sets.count(k) || zsets.count(k);
  }
  void erase(const std::string& k) {
    strings.erase(k);
    hashes.erase(k);
    lists.erase(k);
    sets.erase(k);
    zsets.erase(k);
  }
};

using ModelTest = CacheFixture;

TEST_F(ModelTest, RandomCommandsAgreeWithTheModel) {
  // The constant seed gives the same command sequence on every run, so a failing step number can
  // be reproduced. Adding or moving a draw changes every step after it.
  std::mt19937 rng(12345);
  Model m;
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e"};
  const std::vector<std::string> items = {"x", "y", "z", "w"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  for (int step = 0; step < 3000; ++step) {
    std::string k = pick(keys), i = pick(items);
    int op = static_cast<int>(rng() % 11);
    std::string cmd, expect;
    // Taken before the switch touches the model: any set while the command's own map lacks k means
    // k holds another type.
    const bool any = m.exists(k);
    switch (op) {
      case 0:
        cmd = "SET " + k + " " + i;
        // SET replaces a value of any type, so k must leave all five maps first or it would count
        // as two types at once.
        m.erase(k);
        m.strings[k] = i;
        expect = kOk;
        break;
      case 1:
        cmd = "GET " + k;
        expect = m.strings.count(k) ? bulk(m.strings[k]) : (any ? kWrongType : kNil);
        break;
      case 2:
        cmd = "DEL " + k;
        expect = integer(any ? 1 : 0);
        m.erase(k);
        break;
      case 3:
        cmd = "HSET " + k + " " + i + " v" + std::to_string(step);
        if (any && !m.hashes.count(k)) {
          expect = kWrongType;
        } else {
          // Must be worked out before the assignment below adds the field: 1 for a new field, 0
          // for an overwritten one.
          expect = integer(m.hashes[k].count(i) ? 0 : 1);
          m.hashes[k][i] = "v" + std::to_string(step);
        }
        break;
      case 4:
        cmd = "HGETALL " + k;
        if (any && !m.hashes.count(k)) {
          expect = kWrongType;
        } else {
          std::vector<std::string> out;
          if (m.hashes.count(k))
            for (auto& [f, v] : m.hashes[k]) {
              out.push_back(bulk(f));
              out.push_back(bulk(v));
            }
          // An absent key gives an empty array, not nil. Fields are expected in the map's byte
          // order, w before x.
          expect = arr(out);
        }
        break;
      case 5:
        cmd = "RPUSH " + k + " " + i;
        if (any && !m.lists.count(k)) {
          expect = kWrongType;
        } else {
          m.lists[k].push_back(i);
          expect = integer(static_cast<long long>(m.lists[k].size()));
        }
        break;
      case 6:
        cmd = "LPOP " + k;
        if (any && !m.lists.count(k)) {
          expect = kWrongType;
        } else if (!m.lists.count(k)) {
          expect = kNil;
        } else {
          expect = bulk(m.lists[k].front());
          m.lists[k].pop_front();
          // Popping the last element removes the key, so a later HSET or SADD on it is expected to
          // succeed rather than answer wrong type.
          if (m.lists[k].empty()) m.lists.erase(k);
        }
        break;
      case 7:
        cmd = "SADD " + k + " " + i;
        if (any && !m.sets.count(k)) {
          expect = kWrongType;
        } else {
          expect = integer(m.sets[k].insert(i).second ? 1 : 0);
        }
        break;
      case 8:
        cmd = "SREM " + k + " " + i;
        if (any && !m.sets.count(k)) {
          expect = kWrongType;
        } else if (!m.sets.count(k)) {
          expect = integer(0);
        } else {
          expect = integer(static_cast<long long>(m.sets[k].erase(i)));
          if (m.sets[k].empty()) m.sets.erase(k);
        }
        break;
      case 9: {
        // Five scores among up to four members make ties common, which exercises the ordering by
        // member.
        long long score = static_cast<long long>(rng() % 5);
        cmd = "ZADD " + k + " " + std::to_string(score) + " " + i;
        if (any && !m.zsets.count(k)) {
          expect = kWrongType;
        } else {
          expect = integer(m.zsets[k].count(i) ? 0 : 1);
          m.zsets[k][i] = score;
        }
        break;
      }
      default: {
        cmd = "ZRANGE " + k + " 0 -1 WITHSCORES";
        if (any && !m.zsets.count(k)) {
          expect = kWrongType;
        } else {
          std::vector<std::pair<long long, std::string>> order;
          if (m.zsets.count(k))
            for (auto& [mem, s] : m.zsets[k]) order.emplace_back(s, mem);
          // Pairs compare by score, then member: x=2, w=2, y=0 comes out as y, w, x.
          std::sort(order.begin(), order.end());
          std::vector<std::string> out;
          for (auto& [s, mem] : order) {
            out.push_back(bulk(mem));
            out.push_back(bulk(std::to_string(s)));
          }
          expect = arr(out);
        }
        break;
      }
    }
    // Stops at the first mismatch, since the model and store may disagree from there on.
    ASSERT_EQ(run(cmd), expect) << "step " << step << ": " << cmd;
    // Writers that account their own growth must land where a full count would.
    auto st = store.lock();
    for (const auto& [key, e] : st->keyspace)
      ASSERT_EQ(e.size, e.data.memory_size()) << "step " << step << ": " << cmd;
  }
  // Memory accounting returns to nothing once every key is gone.
  for (const auto& k : keys) run("DEL " + k);
  EXPECT_EQ(store.lock()->used_memory, 0u);
}

}  // namespace
}  // namespace tarvik::cache::testing
