#include "tarvik-spread/distributed_commit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "member_world.hpp"
#include "tarvik-spread/shard_reader.hpp"

namespace tarvik::spread {
namespace {

using namespace testing;
using Log = std::vector<std::pair<MemberId, std::string>>;

// Three members; member 1 coordinates. Slot s belongs to `owner_of(s)`.
class DistributedCommit : public ::testing::Test {
 protected:
  void lay_out(std::function<MemberId(std::size_t)> owner_of) {
    std::vector<MemberId> slots(kSlotCount);
    for (std::size_t s = 0; s < kSlotCount; ++s) slots[s] = owner_of(s);
    for (MemberId id : {1, 2, 3}) {
      std::vector<std::uint8_t> owned(kSlotCount);
      for (std::size_t s = 0; s < kSlotCount; ++s) owned[s] = slots[s] == id;
      world.at(id).share->install_layout(1, owned, std::vector<std::uint8_t>(kSlotCount), std::vector<std::uint8_t>(kSlotCount));
    }
    reader = std::make_shared<SpreadShardReader>("s", 1, slots, std::vector<MemberId>{}, 1, world.at(1).share, world.link());
  }
  void SetUp() override {
    for (MemberId id : {1, 2, 3}) world.add(id);
    // Slot 0 and slot 1 on member 1, slot 2 on member 2, slot 255 and the rest on member 3.
    lay_out([](std::size_t s) -> MemberId { return s <= 1 ? 1 : s == 2 ? 2 : 3; });
  }

  SqlResult<SpreadCommit> commit(CommitPlan plan) {
    world.take_log();
    auto r = run_distributed_commit(*reader, plan);
    wait_for_sent_outcomes();
    return r;
  }
  std::optional<std::string> row(MemberId m, const std::string& key) {
    auto r = world.at(m).share->store().begin_read();
    return *r.get("data", key);
  }

  // Member m takes a transaction's commit only once `released` is ready (3 s at most).
  void hold_commits(MemberId m, std::shared_future<void> released) {
    world.at(m).answer = [released](std::string_view req) -> std::optional<mesh::CallOutcome> {
      if (req.starts_with(R"({"Commit")")) released.wait_for(std::chrono::seconds(3));
      return std::nullopt;
    };
  }

  MemberWorld world;
  std::shared_ptr<SpreadShardReader> reader;
};

// The outcome goes to the members at once: the calls from `from` on are sorted.
// The members of one step are asked at once: each step's entries, from each cut to the next
// (the last to the end), in member order.
Log steps_sorted(Log log, std::initializer_list<std::size_t> cuts) {
  std::vector<std::size_t> at(cuts);
  at.push_back(log.size());
  for (std::size_t i = 0; i + 1 < at.size(); ++i)
    if (at[i] < at[i + 1] && at[i + 1] <= log.size())
      std::sort(log.begin() + static_cast<std::ptrdiff_t>(at[i]), log.begin() + static_cast<std::ptrdiff_t>(at[i + 1]));
  return log;
}

Write put(const std::string& key, std::string value) { return {"data", key, std::move(value)}; }
Check absent(const std::string& key) { return KeyCheck{"data", key, std::nullopt}; }

TEST_F(DistributedCommit, ReadsOnlyAndOneMember) {
  last_spread_transaction_id().reset();
  EXPECT_EQ(*commit({}), SpreadCommit::Committed);
  EXPECT_TRUE(world.take_log().empty());
  EXPECT_EQ(last_spread_transaction_id(), std::nullopt);

  // Reads on three members: validated in member order; a refusal stops the walk.
  EXPECT_EQ(*commit({{{3, {absent(kSlot255Key)}}, {1, {absent(kSlot0Key)}}, {2, {absent(kSlot2Key)}}}, {}}),
            SpreadCommit::Committed);
  EXPECT_EQ(world.take_log(), (Log{{2, "Validate"}, {3, "Validate"}}));  // member 1 is this one
  EXPECT_EQ(*commit({{{1, {absent(kSlot0Key)}}, {2, {KeyCheck{"data", kSlot2Key, key_hash("x")}}}, {3, {absent(kSlot255Key)}}}, {}}),
            SpreadCommit::Refused);
  EXPECT_EQ(world.take_log(), (Log{{2, "Validate"}}));

  // Checks and writes on one member: one step carries both.
  EXPECT_EQ(*commit({{{2, {absent(kSlot2Key)}}}, {{2, {put(kSlot2Key, "v")}}}}), SpreadCommit::Committed);
  EXPECT_EQ(world.take_log(), (Log{{2, "CommitOne"}}));
  EXPECT_EQ(row(2, kSlot2Key), "v");
  EXPECT_EQ(*commit({{{2, {absent(kSlot2Key)}}}, {{2, {put(kSlot2Key, "w")}}}}), SpreadCommit::Refused);
  EXPECT_EQ(row(2, kSlot2Key), "v");
}

TEST_F(DistributedCommit, TwoPhaseAcrossMembers) {
  EXPECT_EQ(*commit({{{2, {absent(kSlot2Key)}}}, {{3, {put(kSlot255Key, "c")}}}}), SpreadCommit::Committed);
  EXPECT_EQ(steps_sorted(world.take_log(), {0, 2}), (Log{{2, "Prepare"}, {3, "Prepare"}, {2, "Commit"}, {3, "Commit"}}));
  EXPECT_EQ(row(3, kSlot255Key), "c");
  ASSERT_TRUE(last_spread_transaction_id());
  // The decision is kept by the owner of slot 0 (here this member), even though it was never
  // asked to prepare.
  const std::string key(last_spread_transaction_id()->begin(), last_spread_transaction_id()->end());
  EXPECT_EQ(*world.at(1).share->store().begin_read().get("_decisions", key), "commit");
  for (MemberId m : {1, 2, 3}) EXPECT_TRUE(world.at(m).share->pending().empty());

  // One of the others refuses: the one that voted yes is told to abort, and the primary, which
  // votes last, never hears of it.
  ASSERT_TRUE(*world.at(2).share->prepare(std::nullopt, 77, 1, {}, {put(kSlot2Key, "held")}));
  EXPECT_EQ(*commit({{}, {{1, {put(kSlot1Key, "a")}}, {2, {put(kSlot2Key, "b")}}, {3, {put(kSlot255Key, "d")}}}}),
            SpreadCommit::Refused);
  EXPECT_EQ(steps_sorted(world.take_log(), {0, 2}), (Log{{2, "Prepare"}, {3, "Prepare"}, {3, "Abort"}}));
  EXPECT_TRUE(world.at(3).share->pending().empty());
  EXPECT_EQ(row(1, kSlot1Key), std::nullopt);
  EXPECT_TRUE(world.at(1).share->pending().empty());
  EXPECT_EQ(row(3, kSlot255Key), "c");
  ASSERT_TRUE(world.at(2).share->abort(77));
}

TEST_F(DistributedCommit, ThePrimaryVotesLastWithItsWritesAndItsDecision) {
  auto& primary = *world.at(1).share;
  auto generation = [&] { return primary.store().begin_read().generation(); };
  auto decided = [&]() -> std::optional<std::string> {
    const std::string key(last_spread_transaction_id()->begin(), last_spread_transaction_id()->end());
    return *primary.store().begin_read().get("_decisions", key);
  };

  // Once the others are prepared, its vote, its row and the decision are one commit there.
  const auto before = generation();
  EXPECT_EQ(*commit({{}, {{1, {put(kSlot1Key, "a")}}, {2, {put(kSlot2Key, "b")}}, {3, {put(kSlot255Key, "c")}}}}),
            SpreadCommit::Committed);
  EXPECT_EQ(steps_sorted(world.take_log(), {0, 2}), (Log{{2, "Prepare"}, {3, "Prepare"}, {2, "Commit"}, {3, "Commit"}}));
  EXPECT_EQ(generation(), before + 1);
  EXPECT_EQ(decided(), "commit");
  EXPECT_EQ(row(1, kSlot1Key), "a");
  EXPECT_EQ(row(2, kSlot2Key), "b");
  EXPECT_EQ(row(3, kSlot255Key), "c");
  for (MemberId m : {1, 2, 3}) EXPECT_TRUE(world.at(m).share->pending().empty());

  // Its own check no longer holds: nothing is recorded there, and the prepared members abort.
  EXPECT_EQ(*commit({{{1, {absent(kSlot1Key)}}}, {{1, {put(kSlot1Key, "x")}}, {2, {put(kSlot2Key, "y")}}}}),
            SpreadCommit::Refused);
  EXPECT_EQ(world.take_log(), (Log{{2, "Prepare"}, {2, "Abort"}}));
  EXPECT_EQ(decided(), std::nullopt);
  EXPECT_EQ(row(1, kSlot1Key), "a");
  EXPECT_EQ(row(2, kSlot2Key), "b");
  EXPECT_TRUE(world.at(2).share->pending().empty());

  // An abort that recovery recorded first stands: the vote is no, and writes nothing.
  ASSERT_FALSE(*primary.decide(91, false));
  EXPECT_FALSE(*primary.commit_deciding(std::nullopt, 91, {}, {put(kSlot1Key, "late")}));
  EXPECT_EQ(row(1, kSlot1Key), "a");
  EXPECT_FALSE(*primary.decide(91, true));
}

// The client is answered once the decision is durable; a member still being told holds the
// rows, and a later commit that asks it waits for that instead of meeting them prepared.
TEST_F(DistributedCommit, TheAnswerDoesNotWaitForTheMembersAndTheNextCommitWaitsForThem) {
  std::promise<void> release;
  hold_commits(3, release.get_future().share());
  ASSERT_EQ(run_distributed_commit(*reader, {{}, {{1, {put(kSlot1Key, "a")}}, {3, {put(kSlot255Key, "c")}}}}),
            SpreadCommit::Committed);
  EXPECT_EQ(row(1, kSlot1Key), "a");
  EXPECT_EQ(world.at(3).share->pending().size(), 1u);
  EXPECT_EQ(row(3, kSlot255Key), std::nullopt);

  auto next = std::async(std::launch::async, [&] {
    return run_distributed_commit(*reader, {{{3, {KeyCheck{"data", kSlot255Key, key_hash("c")}}}},
                                            {{1, {put(kSlot1Key, "b")}}, {3, {put(kSlot255Key, "d")}}}});
  });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(next.get(), SpreadCommit::Committed);
  wait_for_sent_outcomes();
  EXPECT_EQ(row(3, kSlot255Key), "d");
  for (MemberId m : {1, 2, 3}) EXPECT_TRUE(world.at(m).share->pending().empty());
}

// A caller that lets later transactions in once every write is held, before the decision: a
// read of the primary's row made then waits for the decision and sees it, and a commit started
// then on the same rows waits for the decision and for the member still being told, instead of
// meeting the rows held and being refused.
TEST_F(DistributedCommit, HeldWritesLetLaterTransactionsInBeforeTheDecision) {
  std::promise<void> release;
  hold_commits(3, release.get_future().share());
  int held = 0;
  std::future<SqlResult<std::optional<std::string>>> read;
  std::future<SqlResult<SpreadCommit>> next;
  CommitPlan plan{{}, {{1, {put(kSlot1Key, "a")}}, {3, {put(kSlot255Key, "c")}}}};
  plan.on_held = [&] {
    ++held;
    EXPECT_EQ(row(1, kSlot1Key), std::nullopt);
    read = std::async(std::launch::async, [&] { return reader->spread_participant(1)->get("data", kSlot1Key); });
    next = std::async(std::launch::async, [&] {
      return run_distributed_commit(*reader, {{}, {{1, {put(kSlot1Key, "b")}}, {3, {put(kSlot255Key, "d")}}}});
    });
  };
  ASSERT_EQ(run_distributed_commit(*reader, plan), SpreadCommit::Committed);
  EXPECT_EQ(held, 1);
  ASSERT_TRUE(read.valid());
  EXPECT_EQ(*read.get(), "a");
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(next.get(), SpreadCommit::Committed);
  wait_for_sent_outcomes();
  EXPECT_EQ(row(1, kSlot1Key), "b");
  EXPECT_EQ(row(3, kSlot255Key), "d");
  for (MemberId m : {1, 2, 3}) EXPECT_TRUE(world.at(m).share->pending().empty());

  // A commit of one member has nothing held to tell of.
  plan = CommitPlan{{}, {{2, {put(kSlot2Key, "e")}}}};
  plan.on_held = [&] { ++held; };
  EXPECT_EQ(*commit(plan), SpreadCommit::Committed);
  EXPECT_EQ(held, 1);
}

TEST_F(DistributedCommit, DecisionsAndLostAnswers) {
  // The primary on another member, which answers abort: recovery decided first.
  lay_out([](std::size_t s) -> MemberId { return s == 0 ? 2 : s == 2 ? 2 : 3; });
  world.at(2).answer = [](std::string_view req) -> std::optional<mesh::CallOutcome> {
    if (req.starts_with(R"({"Decide")")) return R"({"Ok":false})";
    return std::nullopt;
  };
  EXPECT_EQ(*commit({{}, {{2, {put(kSlot2Key, "x")}}, {3, {put(kSlot255Key, "y")}}}}), SpreadCommit::Refused);
  EXPECT_EQ(steps_sorted(world.take_log(), {0, 2, 3}),
            (Log{{2, "Prepare"}, {3, "Prepare"}, {2, "Decide"}, {2, "Abort"}, {3, "Abort"}}));
  EXPECT_EQ(row(2, kSlot2Key), std::nullopt);

  // The decision cannot be confirmed: the outcome is unknown, never "run again", and the
  // members stay prepared for recovery.
  world.at(2).answer = [](std::string_view req) -> std::optional<mesh::CallOutcome> {
    if (req.starts_with(R"({"Decide")")) return std::unexpected(std::string("server 2 stopped answering"));
    return std::nullopt;
  };
  auto unknown = commit({{}, {{2, {put(kSlot2Key, "x")}}, {3, {put(kSlot255Key, "y")}}}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (SqlError{"08007", "the outcome is not known; check before running it again"}));
  EXPECT_EQ(world.at(2).share->pending().size(), 1u);
  EXPECT_EQ(world.at(3).share->pending().size(), 1u);
  for (MemberId m : {2, 3}) ASSERT_TRUE(world.at(m).share->abort(world.at(m).share->pending()[0].txid));

  // A commit that does not reach one member after the decision: still committed, and that
  // member keeps the transaction prepared until recovery finishes it.
  world.at(2).answer = nullptr;
  world.at(3).answer = [](std::string_view req) -> std::optional<mesh::CallOutcome> {
    if (req.starts_with(R"({"Commit")")) return std::unexpected(std::string("server 3 did not answer within 30 s"));
    return std::nullopt;
  };
  EXPECT_EQ(*commit({{}, {{2, {put(kSlot2Key, "x")}}, {3, {put(kSlot255Key, "y")}}}}), SpreadCommit::Committed);
  EXPECT_EQ(row(2, kSlot2Key), "x");
  EXPECT_EQ(world.at(3).share->pending().size(), 1u);
}

TEST_F(DistributedCommit, AppendsOverSeveralMembersCommitAtomically) {
  const Write append1{"changes", spread_append_marker(), std::string("a")};
  EXPECT_TRUE(is_append_key(spread_append_marker()));
  EXPECT_FALSE(is_append_key(spread_append_marker().substr(0, 7)));

  // An append that fails on one member after another took its share would be doubled by
  // the client's retry; two-phase commit keeps all of it or none of it.
  world.at(3).answer = [](std::string_view req) -> std::optional<mesh::CallOutcome> {
    if (req.starts_with(R"({"Prepare")")) return std::unexpected(std::string("server 3 stopped answering"));
    return std::nullopt;
  };
  auto failed = commit({{}, {{2, {append1}}, {3, {append1}}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "08006");
  EXPECT_EQ(steps_sorted(world.take_log(), {0, 2}), (Log{{2, "Prepare"}, {3, "Prepare"}, {2, "Abort"}}));
  EXPECT_TRUE(world.at(2).share->store().begin_read().get("changes", std::string(7, '\0') + "\x01")->has_value() == false);

  world.at(3).answer = nullptr;
  EXPECT_EQ(*commit({{}, {{2, {append1}}, {3, {append1}}}}), SpreadCommit::Committed);
  EXPECT_EQ(*world.at(2).share->store().begin_read().get("changes", std::string(7, '\0') + "\x01"), "a");
  EXPECT_EQ(*world.at(3).share->store().begin_read().get("changes", std::string(7, '\0') + "\x01"), "a");
}

}  // namespace
}  // namespace tarvik::spread
