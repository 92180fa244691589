#include "tarvik-storage/spread_overlay.hpp"

#include <gtest/gtest.h>

#include "fake_cluster.hpp"
#include "tarvik-storage/sequence_blocks.hpp"

using namespace tarvik;
using namespace tarvik::core::testing;

// A key read twice in one transaction is fetched and checked once: the second read answers
// what the first gave even when the member has changed since, so the transaction sees one
// state of the key and the commit's one check catches the change.
TEST(SpreadOverlay, AKeyReadAgainIsAnsweredFromTheFirstRead) {
  auto layout = std::make_shared<FakeLayout>();
  layout->slots = {1, 2};
  for (MemberId m : {1, 2}) layout->members_by_id[m] = std::make_shared<FakeMember>();
  auto& two = *layout->members_by_id[2];
  two.trees["data"]["a"] = "1";  // 'a' = 0x61: slot 1, member 2

  SpreadOverlay overlay(layout, std::make_shared<SequenceBlockCache>());
  EXPECT_EQ(*overlay.lookup("data", "a"), "1");
  EXPECT_EQ(*overlay.lookup("data", "c"), std::nullopt);  // absent keys are remembered too
  two.trees["data"]["a"] = "2";
  two.trees["data"]["c"] = "3";
  two.down = true;  // a second fetch would fail
  EXPECT_EQ(*overlay.lookup("data", "a"), "1");
  EXPECT_EQ(*overlay.lookup("data", "c"), std::nullopt);

  // Its own write wins while it stands; undone, the first read is what is left.
  const std::size_t before = overlay.mark();
  overlay.record("data", "a", std::string("mine"));
  EXPECT_EQ(*overlay.lookup("data", "a"), "mine");
  ASSERT_TRUE(overlay.undo_to(before));
  EXPECT_EQ(*overlay.lookup("data", "a"), "1");

  ASSERT_EQ(overlay.read_log().size(), 2u);
  two.down = false;
  for (const auto& r : overlay.read_log()) EXPECT_FALSE(check_holds(two, r.check));
}

namespace {

// A member that fails every read with its own message.
class FailingMember : public FakeMember {
 public:
  explicit FailingMember(std::string why) : why_(std::move(why)) {}
  std::expected<std::optional<std::string>, SqlError> get(const std::string&, const std::string&) override {
    return std::unexpected(SqlError{"08006", why_});
  }

 private:
  std::string why_;
};

}  // namespace

// Many keys over several members are asked of them at once; the reads are logged member by
// member, ascending, each member's keys in the order given, and a failure is that of the
// lowest member that fails, with only the reads of the members before it logged.
TEST(SpreadOverlay, APrefetchOfManyKeysLogsMembersInOrderAndFailsAsTheFirstFailing) {
  // Keys of three bytes: the first picks the slot (its value modulo 3, so member 1, 2 or 3).
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back(std::string{static_cast<char>(i % 3), static_cast<char>(i / 3), 'k'});
  std::reverse(keys.begin(), keys.end());
  keys.push_back(keys.front());  // asked twice, read once

  struct Case {
    const char* name;
    std::vector<bool> failing;  // members 1..3
    std::string error;          // none: all read
  };
  const Case cases[] = {
      {"all answer", {false, false, false}, ""},
      {"the last fails", {false, false, true}, "member 3"},
      {"two fail", {false, true, true}, "member 2"},
      {"the first fails", {true, false, true}, "member 1"},
  };
  for (const auto& c : cases) {
    auto layout = std::make_shared<FakeLayout>();
    layout->slots = {3, 1, 2};  // slot 0 on member 3: slots and members in different orders
    for (MemberId m : {1, 2, 3}) {
      auto member = c.failing[m - 1] ? std::make_shared<FailingMember>("member " + std::to_string(m))
                                     : std::make_shared<FakeMember>();
      layout->members_by_id[m] = member;
    }
    for (const auto& k : keys)
      if (k[1] % 2 == 0) layout->members_by_id[layout->owner("data", k)]->trees["data"][k] = "v" + k;

    SpreadOverlay overlay(layout, std::make_shared<SequenceBlockCache>());
    auto got = overlay.prefetch("data", keys);
    std::vector<std::pair<MemberId, std::string>> expected;
    for (MemberId m : {1, 2, 3}) {
      if (c.failing[m - 1]) break;
      for (std::size_t i = 0; i + 1 < keys.size(); ++i)
        if (layout->owner("data", keys[i]) == m) expected.emplace_back(m, keys[i]);
    }
    std::vector<std::pair<MemberId, std::string>> logged;
    for (const auto& r : overlay.read_log()) logged.emplace_back(r.member, std::get<KeyCheck>(r.check).key);
    EXPECT_EQ(logged, expected) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name;
      for (auto& [m, member] : layout->members_by_id) member->down = true;  // later lookups make no call
      for (const auto& k : keys) EXPECT_EQ(*overlay.lookup("data", k), k[1] % 2 == 0 ? std::optional("v" + k) : std::nullopt);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
  }
}
