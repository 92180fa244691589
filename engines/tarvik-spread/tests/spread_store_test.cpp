#include "tarvik-spread/spread_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "spread_test_support.hpp"
#include "tarvik-spread/participant.hpp"
#include "tarvik-spread/requests.hpp"

namespace tarvik::spread {
namespace {

using namespace testing;

Write put(std::string key, std::string value) { return {"data", std::move(key), std::move(value)}; }
Write append(std::string tree, std::optional<std::string> value) {
  return {std::move(tree), spread_append_marker() + "x", std::move(value)};
}

std::optional<std::string> raw(SpreadStore& s, const std::string& tree, const std::string& key) {
  auto r = s.store().begin_read();
  auto v = r.get(tree, key);
  EXPECT_TRUE(v.has_value());
  return v ? *v : std::nullopt;
}

void raw_put(const std::string& path, const std::string& tree, const std::string& key, const std::string& value) {
  auto s = vellistor::Store::open_path(path);
  if (!s) s = vellistor::Store::create_path(path);
  ASSERT_TRUE(s);
  auto txn = s->begin_write();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(txn->insert(tree, key, value));
  ASSERT_TRUE(txn->commit());
}

std::string seq(std::uint64_t n) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[static_cast<std::size_t>(i)] = static_cast<char>(n >> (56 - 8 * i));
  return k;
}

TEST(SpreadStoreOpen, CreatesReloadsAndRefuses) {
  TempDir dir;
  const std::string path = dir.file("s.vell");
  {
    auto share = open_share(path);
    EXPECT_TRUE(share->pending().empty());
    EXPECT_EQ(share->layout(), std::nullopt);
    EXPECT_EQ(*share->prepare(std::nullopt, 7, 2, {KeyCheck{"data", "a", std::nullopt}}, {put("a", "1")}), true);
    EXPECT_EQ(*share->prepare(std::nullopt, ~TxId{0}, 3, {}, {put("b", "2")}), true);
    // The file is locked while it is open.
    auto second = SpreadStore::open(path);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("is open in another process"), std::string::npos) << second.error().message;
  }
  auto share = open_share(path);
  auto pending = share->pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].txid, 7u);
  EXPECT_EQ(pending[0].primary, 2u);
  EXPECT_EQ(pending[1].txid, ~TxId{0});
  EXPECT_EQ(pending[1].primary, 3u);
  // Read back, they are older than any cutoff: no coordinator is left to finish them.
  EXPECT_GE(pending[0].age, kRestoredAge);
  // The reloaded entries still hold their rows, and commit applies what was prepared.
  EXPECT_FALSE(*share->commit_one(std::nullopt, {}, {put("a", "other")}));
  ASSERT_TRUE(share->commit(7));
  ASSERT_TRUE(share->abort(~TxId{0}));
  EXPECT_EQ(raw(*share, "data", "a"), "1");
  EXPECT_EQ(raw(*share, "data", "b"), std::nullopt);
  EXPECT_EQ(raw(*share, "_prepared", txid_key(7)), std::nullopt);
  EXPECT_TRUE(share->pending().empty());

  struct Bad {
    std::string key;
    std::string value;
    const char* code;
  } bad[] = {{std::string(15, 'x'), R"({"primary":1,"checks":[],"writes":[]})", "XX001"},
             {std::string(17, 'x'), R"({"primary":1,"checks":[],"writes":[]})", "XX001"},
             {std::string(16, 'x'), "not json", "XX000"}};
  for (const auto& b : bad) {
    const std::string p = dir.file("bad-" + std::to_string(b.key.size()) + b.code + ".vell");
    raw_put(p, "_prepared", b.key, b.value);
    auto r = SpreadStore::open(p);
    ASSERT_FALSE(r) << b.code;
    EXPECT_EQ(r.error().code, b.code);
    if (b.code == std::string("XX001")) {
      EXPECT_EQ(r.error().message, "a malformed prepared record");
    }
    // Nothing stays open: the file can be opened again.
    EXPECT_TRUE(vellistor::Store::open_path(p));
  }
}

TEST(SpreadStoreVotes, PrepareHoldsRowsUntilTheOutcome) {
  TempDir dir;
  auto share = open_share(dir.file("s.vell"));
  ASSERT_TRUE(*share->prepare(std::nullopt, 1, 1, {}, {put("k", "1")}));
  // A repeated prepare answers yes without looking again, even at other writes.
  EXPECT_TRUE(*share->prepare(std::nullopt, 1, 1, {KeyCheck{"data", "zz", key_hash("no")}}, {put("k", "2")}));
  EXPECT_FALSE(*share->prepare(std::nullopt, 2, 1, {}, {put("k", "3")}));
  EXPECT_FALSE(*share->validate(std::nullopt, {KeyCheck{"data", "k", std::nullopt}}));
  // Appends of two transactions to one tree do not collide.
  EXPECT_TRUE(*share->prepare(std::nullopt, 3, 1, {}, {append("changes", "a")}));
  EXPECT_TRUE(*share->prepare(std::nullopt, 4, 1, {}, {append("changes", "b")}));

  // A reader of the held row resumes as soon as the holder commits.
  std::thread committer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(share->commit(1));
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto v = share->get(std::nullopt, "data", "k");
  committer.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "1");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(*share->prepare(std::nullopt, 2, 1, {KeyCheck{"data", "k", key_hash("1")}}, {put("k", "3")}));

  // Still held after 5 s: the reader is told to try again.
  auto held = share->scan(std::nullopt, "data", Bound::unbounded(), Bound::unbounded(), false, 10);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), (SqlError{"40001", "rows are held by a transaction that has not finished; try again"}));
  ASSERT_TRUE(share->abort(2));
  EXPECT_EQ(*share->get(std::nullopt, "data", "k"), "1");

  // Commit and abort of an unknown or finished id change nothing.
  EXPECT_TRUE(share->commit(1));
  EXPECT_TRUE(share->commit(99));
  EXPECT_TRUE(share->abort(99));
}

TEST(SpreadStoreVotes, PlacementVersionAndChangedReads) {
  TempDir dir;
  auto share = open_share(dir.file("s.vell"));
  ASSERT_TRUE(*share->commit_one(std::nullopt, {}, {put(kSlot0Key, "0"), put(kSlot1Key, "1"), put(kSlot2Key, "2")}));
  // Slot 0 owned, slot 1 owned but frozen, slot 2 elsewhere.
  share->install_layout(3, slots_with(0, {0, 1}), slots_with(0), slots_with(0, {1}));
  LocalParticipant here(share, 3);

  auto moved = here.get("data", kSlot2Key);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), (SqlError{"40001", "this row moved to another server; run again"}));
  EXPECT_EQ(*here.get("data", kSlot1Key), "1");  // frozen rows are still read
  auto rows = here.scan("data", Bound::unbounded(), Bound::unbounded(), false, 10);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);  // the row of slot 2 is skipped, not refused
  // A range read validates against the rows it could see: the row of slot 2 held here (as a
  // copy, or left by a transfer) never took part in it.
  const RangeCheck whole{"data", Bound::unbounded(), Bound::unbounded(), range_hash(*rows)};
  EXPECT_TRUE(*here.validate({whole}));
  EXPECT_TRUE(*here.commit_one({whole}, {}));
  EXPECT_TRUE(here.scan("data", Bound::unbounded(), Bound::unbounded(), false, 0)->empty());
  EXPECT_TRUE(here.scan("nothing", Bound::unbounded(), Bound::unbounded(), true, 5)->empty());
  auto back = here.scan("data", Bound::unbounded(), Bound::unbounded(), true, 1);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].first, std::max(kSlot0Key, kSlot1Key));

  EXPECT_FALSE(*here.prepare(5, 1, {}, {put(kSlot1Key, "x")}));                                   // frozen
  EXPECT_FALSE(*here.prepare(6, 1, {KeyCheck{"data", kSlot2Key, std::nullopt}}, {}));              // not served
  EXPECT_FALSE(*here.commit_one({KeyCheck{"data", kSlot0Key, key_hash("changed")}}, {put(kSlot0Key, "y")}));
  EXPECT_TRUE(*here.validate({KeyCheck{"data", kSlot0Key, key_hash("0")}}));
  EXPECT_TRUE(*here.commit_one({}, {}));
  LocalParticipant stale(share, 2);
  EXPECT_FALSE(*stale.prepare(7, 1, {}, {put(kSlot0Key, "z")}));
  EXPECT_EQ(stale.get("data", kSlot0Key).error().message,
            "the database's layout changed (version 3 here, 2 asked); run again");
  EXPECT_EQ(raw(*share, "data", kSlot0Key), "0");
  EXPECT_TRUE(share->pending().empty());
}

// The forms that never wait give the waiting forms' answers, refusals included, or none
// where those would wait: for a prepared write on a key read, or for a layout to catch up.
TEST(SpreadStoreVotes, ReadsAtOnceAnswerAsTheWaitingFormsOrNotAtAll) {
  TempDir dir;
  auto share = open_share(dir.file("s.vell"));
  ASSERT_TRUE(*share->commit_one(std::nullopt, {}, {put(kSlot0Key, "0"), put(kSlot2Key, "2")}));
  // Slots 0 and 1 served here, slot 2 elsewhere; a prepared write holds the key of slot 1.
  share->install_layout(3, slots_with(0, {0, 1}), slots_with(0), slots_with(0));
  ASSERT_TRUE(*share->prepare(std::nullopt, 9, 1, {}, {put(kSlot1Key, "x")}));

  // Whether each form answers: the read of all keys, the read of the last key alone, and
  // the vote on all keys read (which waits for no held row, only for the layout).
  struct Case {
    std::optional<std::uint64_t> version;
    std::vector<std::string> keys;
    bool many, one, vote;
  };
  const std::vector<Case> cases = {
      {3, {kSlot0Key}, true, true, true},
      {std::nullopt, {kSlot0Key, kSlot0Key}, true, true, true},
      {3, {kSlot0Key, kSlot2Key}, true, true, true},   // a moved row: the same refusal
      {2, {kSlot0Key}, true, true, true},              // a stale planner: refused at once
      {4, {kSlot0Key}, false, false, false},           // ahead of this member: the waiting forms wait
      {3, {kSlot1Key, kSlot0Key}, false, true, true},  // a prepared write holds a key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys) + " at " + ::testing::PrintToString(c.version));
    auto many = share->get_many_now(c.version, "data", c.keys, kGetManyReplyBudget);
    auto one = share->get_now(c.version, "data", c.keys.back());
    std::vector<Check> checks;
    for (const auto& k : c.keys) checks.push_back(KeyCheck{"data", k, key_hash("0")});
    auto vote = share->validate_now(c.version, checks);
    ASSERT_EQ(many.has_value(), c.many);
    ASSERT_EQ(one.has_value(), c.one);
    ASSERT_EQ(vote.has_value(), c.vote);
    if (vote) EXPECT_EQ(*vote, share->validate(c.version, checks));
    if (one) EXPECT_EQ(*one, share->get(c.version, "data", c.keys.back()));
    if (many) EXPECT_EQ(*many, share->get_many(c.version, "data", c.keys, kGetManyReplyBudget));
  }
  EXPECT_EQ(**share->get_now(3, "data", kSlot0Key), "0");
  ASSERT_TRUE(share->commit(9));
  EXPECT_EQ(**share->get_now(3, "data", kSlot1Key), "x");
}

// A vote planned under a layout this member has not installed yet waits for it, and the
// share's outcomes go on meanwhile: the commit of a prepared transaction finishes while the
// vote still waits, and the vote then answers from the rows as they are once the layout came.
TEST(SpreadStoreVotes, AVoteWaitingForItsLayoutHoldsUpNoCommit) {
  TempDir dir;
  auto share = open_share(dir.file("s.vell"));
  share->install_layout(3, slots_with(0, {0}), slots_with(0), slots_with(0));
  ASSERT_TRUE(*share->prepare(3, 1, 1, {}, {put(kSlot0Key, "1")}));

  std::atomic<bool> voting{false};
  auto vote = std::async(std::launch::async, [&] {
    voting = true;
    return share->validate(4, {KeyCheck{"data", kSlot0Key, key_hash("1")}});
  });
  while (!voting) std::this_thread::yield();
  // Time for the vote to reach its wait; a commit that came first would prove nothing, and
  // that is the worst this sleep can do.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(share->commit(1));
  EXPECT_EQ(vote.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the commit waited for the vote's layout wait";
  share->install_layout(4, slots_with(0, {0}), slots_with(0), slots_with(0));
  auto answer = vote.get();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(*answer);
  EXPECT_EQ(raw(*share, "data", kSlot0Key), "1");
}

TEST(SpreadStoreWrites, AppendsNumberTheirTreeAndTellTheListener) {
  TempDir dir;
  auto share = open_share(dir.file("s.vell"));
  std::vector<std::pair<std::string, std::uint64_t>> told;
  share->set_append_listener([&](const std::string& tree, std::uint64_t last) { told.emplace_back(tree, last); });

  ASSERT_TRUE(*share->commit_one(std::nullopt, {}, {append("changes", "a"), append("log", std::nullopt), append("changes", "b")}));
  EXPECT_EQ(raw(*share, "changes", seq(1)), "a");
  EXPECT_EQ(raw(*share, "changes", seq(2)), "b");
  EXPECT_EQ(raw(*share, "log", seq(1)), "");
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::uint64_t>>{{"changes", 2}, {"log", 1}}));

  // A tree whose greatest key is no sequence number starts again at 1.
  ASSERT_TRUE(*share->commit_one(std::nullopt, {}, {{"odd", "zzz", std::string("x")}, append("odd", "y")}));
  EXPECT_EQ(raw(*share, "odd", seq(1)), "y");

  // A prepared append is numbered when it commits, deleting its record in the same step.
  ASSERT_TRUE(*share->prepare(std::nullopt, 9, 1, {}, {append("changes", "c"), {"data", "gone", std::nullopt}}));
  ASSERT_TRUE(share->commit(9));
  EXPECT_EQ(raw(*share, "changes", seq(3)), "c");
  EXPECT_EQ(told.back(), (std::pair<std::string, std::uint64_t>{"changes", 3}));
}

// Waits, at most 10 s, until the share has n writes queued for its next commit.
bool writes_queued(SpreadStore& share, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (share.writes_waiting() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(SpreadStoreWrites, WritesWaitingTogetherShareOneCommit) {
  TempDir dir;
  auto share = open_share(dir.file("s.vell"));
  const auto before = share->store().stats().generation;
  // The test holds the writer slot, so every write queues behind the first one.
  auto slot = share->store().begin_write();
  ASSERT_TRUE(slot);
  std::vector<std::thread> calls;
  std::atomic<int> yes{0};
  for (std::string key : {"a", "b", "c", "d"})
    calls.emplace_back([&, key] { yes += *share->commit_one(std::nullopt, {}, {put(key, key + "1")}); });
  calls.emplace_back([&] { yes += *share->prepare(std::nullopt, 10, 1, {}, {put("p", "1")}); });
  calls.emplace_back([&] { yes += *share->prepare(std::nullopt, 11, 1, {}, {put("q", "1")}); });
  calls.emplace_back([&] { yes += *share->decide(20, true); });
  ASSERT_TRUE(writes_queued(*share, 7));

  // Votes meanwhile count the queued writes as written; reads do not wait for them.
  EXPECT_FALSE(*share->prepare(std::nullopt, 12, 1, {KeyCheck{"data", "a", std::nullopt}}, {put("z", "1")}));
  EXPECT_FALSE(*share->commit_one(std::nullopt, {}, {put("p", "2")}));
  EXPECT_FALSE(*share->validate(std::nullopt, {KeyCheck{"data", "b", std::nullopt}}));
  EXPECT_EQ(*share->get(std::nullopt, "data", "a"), std::nullopt);
  // The same transaction's calls wait for its prepare to be durable.
  auto again = std::async(std::launch::async, [&] { return *share->prepare(std::nullopt, 10, 1, {}, {put("p", "1")}); });
  auto commit = std::async(std::launch::async, [&] { return share->commit(11).has_value(); });
  EXPECT_EQ(again.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(commit.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);

  slot->abort();
  for (auto& t : calls) t.join();
  EXPECT_TRUE(again.get());
  EXPECT_TRUE(commit.get());
  EXPECT_EQ(yes.load(), 7);
  // One commit for the seven queued writes, one for the commit of 11 and whatever queued with it.
  EXPECT_EQ(share->store().stats().generation, before + 2);
  for (std::string key : {"a", "b", "c", "d"}) EXPECT_EQ(*share->get(std::nullopt, "data", key), key + "1");
  EXPECT_EQ(*share->get(std::nullopt, "data", "q"), "1");
  EXPECT_TRUE(*share->decide(20, false));
  ASSERT_EQ(share->pending().size(), 1u);
  EXPECT_EQ(share->pending()[0].txid, TxId{10});
  ASSERT_TRUE(share->commit(10));
  EXPECT_EQ(*share->get(std::nullopt, "data", "p"), "1");

  // A write that fails fails alone, with the answer it gets by itself; its group is written.
  const std::string too_long(3000, 'k');
  slot = share->store().begin_write();
  ASSERT_TRUE(slot);
  SqlResult<bool> failed = true, e = false, f = false;
  calls.clear();
  calls.emplace_back([&] { e = share->commit_one(std::nullopt, {}, {put("e", "1")}); });
  calls.emplace_back([&] { failed = share->commit_one(std::nullopt, {}, {put(too_long, "x")}); });
  calls.emplace_back([&] { f = share->commit_one(std::nullopt, {}, {put("f", "1")}); });
  ASSERT_TRUE(writes_queued(*share, 3));
  slot->abort();
  for (auto& t : calls) t.join();
  EXPECT_TRUE(e && *e);
  EXPECT_TRUE(f && *f);
  auto alone = share->commit_one(std::nullopt, {}, {put(too_long, "x")});
  ASSERT_FALSE(alone);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), alone.error());
  EXPECT_EQ(*share->get(std::nullopt, "data", "e"), "1");
  EXPECT_EQ(*share->get(std::nullopt, "data", "f"), "1");
  EXPECT_TRUE(share->pending().empty());
}

// A share's file in memory that keeps what the last sync made durable, and can hold syncs.
struct HeldFile {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint8_t> bytes, durable;
  bool hold = false;
};
class HeldSyncDisk final : public vellistor::Disk {
 public:
  explicit HeldSyncDisk(std::shared_ptr<HeldFile> f) : f_(std::move(f)) {}
  vellistor::Result<void> read_at(std::uint64_t page, std::span<std::uint8_t> buf) override {
    std::lock_guard lock(f_->mu);
    const std::size_t at = page * vellistor::kPageSize;
    if (at + buf.size() > f_->bytes.size()) return vellistor::fail(vellistor::StoreError::io("unexpected end of file"));
    std::memcpy(buf.data(), f_->bytes.data() + at, buf.size());
    return {};
  }
  vellistor::Result<void> write_at(std::uint64_t page, std::span<const std::uint8_t> b) override {
    std::lock_guard lock(f_->mu);
    const std::size_t at = page * vellistor::kPageSize;
    if (f_->bytes.size() < at + b.size()) f_->bytes.resize(at + b.size());
    std::memcpy(f_->bytes.data() + at, b.data(), b.size());
    return {};
  }
  vellistor::Result<void> sync() override {
    std::unique_lock lock(f_->mu);
    f_->cv.wait(lock, [&] { return !f_->hold; });
    f_->durable = f_->bytes;
    return {};
  }
  vellistor::Result<std::uint64_t> len_pages() override {
    std::lock_guard lock(f_->mu);
    return f_->bytes.size() / vellistor::kPageSize;
  }
  vellistor::Result<void> set_len_pages(std::uint64_t pages) override {
    std::lock_guard lock(f_->mu);
    f_->bytes.resize(pages * vellistor::kPageSize);
    return {};
  }

 private:
  std::shared_ptr<HeldFile> f_;
};

void hold_syncs(HeldFile& f, bool hold) {
  {
    std::lock_guard lock(f.mu);
    f.hold = hold;
  }
  f.cv.notify_all();
}

// The second phase of a prepared transaction answers before the device has it: its record is
// durable, and so is the decision at its primary. A crash that loses the commit leaves the
// record, which reads back at the restart and commits again; the next write waits for the
// flush. A commit that appends waits for the device as before.
TEST(SpreadStoreOutcomes, ASecondPhaseCommitAnswersBeforeItsFlushAndALostOneCommitsAgain) {
  TempDir dir;
  auto file = std::make_shared<HeldFile>();
  auto store = vellistor::Store::create(std::make_unique<HeldSyncDisk>(file), 64, 64);
  ASSERT_TRUE(store);
  auto share = std::make_shared<SpreadStore>(std::move(*store));
  ASSERT_TRUE(*share->prepare(std::nullopt, 1, 1, {}, {put("k", "1")}));

  hold_syncs(*file, true);
  auto committed = std::async(std::launch::async, [&] { return share->commit(1).has_value(); });
  const bool answered = committed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!answered) hold_syncs(*file, false);
  ASSERT_TRUE(answered) << "the commit waited for its flush";
  EXPECT_TRUE(committed.get());
  EXPECT_EQ(*share->get(std::nullopt, "data", "k"), "1");
  EXPECT_TRUE(share->pending().empty());

  // A crash now: the share restarts from what the device holds.
  {
    std::vector<std::uint8_t> durable;
    {
      std::lock_guard lock(file->mu);
      durable = file->durable;
    }
    const std::string path = dir.file("crashed.vell");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(durable.data()),
                                                static_cast<std::streamsize>(durable.size()));
    auto crashed = open_share(path);
    ASSERT_TRUE(crashed);
    ASSERT_EQ(crashed->pending().size(), 1u);
    EXPECT_EQ(crashed->pending()[0].txid, TxId{1});
    EXPECT_EQ(raw(*crashed, "data", "k"), std::nullopt);
    ASSERT_TRUE(crashed->commit(1));  // as recovery does, from the primary's "commit"
    EXPECT_EQ(*crashed->get(std::nullopt, "data", "k"), "1");
  }

  // The next write waits for the flush held.
  auto next = std::async(std::launch::async, [&] { return *share->prepare(std::nullopt, 2, 1, {}, {put("j", "1")}); });
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  hold_syncs(*file, false);
  EXPECT_TRUE(next.get());

  // An append's commit waits for the device.
  ASSERT_TRUE(*share->prepare(std::nullopt, 3, 1, {}, {append("changes", "a")}));
  hold_syncs(*file, true);
  auto appended = std::async(std::launch::async, [&] { return share->commit(3).has_value(); });
  EXPECT_EQ(appended.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  hold_syncs(*file, false);
  EXPECT_TRUE(appended.get());
  EXPECT_EQ(raw(*share, "changes", seq(1)), "a");
}

TEST(SpreadStoreOutcomes, DecisionsCountersAndTrim) {
  TempDir dir;
  auto share = open_share(dir.file("s.vell"));
  EXPECT_FALSE(*share->decide(5, false));
  EXPECT_FALSE(*share->decide(5, true));
  EXPECT_EQ(raw(*share, "_decisions", txid_key(5)), "abort");
  EXPECT_TRUE(*share->decide(6, true));

  EXPECT_EQ(*share->reserve("s", 100, 0), 1);
  EXPECT_EQ(raw(*share, "meta", "s"), "100");
  EXPECT_EQ(*share->reserve("s", 100, 0), 101);
  EXPECT_EQ(*share->reserve("s", 10, 500), 501);
  EXPECT_EQ(raw(*share, "meta", "s"), "510");
  ASSERT_TRUE(share->set_counter("s", -5));
  EXPECT_EQ(raw(*share, "meta", "s"), "-5");
  ASSERT_TRUE(share->set_counter("t", 0));
  {
    auto txn = share->store().begin_write();
    ASSERT_TRUE(txn->insert("meta", "abc", "abc"));
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_EQ(*share->reserve("abc", 1, 0), 1);
  ASSERT_TRUE(share->set_counter("max", INT64_MAX));
  auto out = share->reserve("max", 1, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), (SqlError{"22003", "sequence max is exhausted"}));
  EXPECT_EQ(raw(*share, "meta", "max"), std::to_string(INT64_MAX));

  {
    auto txn = share->store().begin_write();
    for (std::uint64_t i = 1; i <= 1000; ++i) ASSERT_TRUE(txn->insert("changes", seq(i), "e"));
    ASSERT_TRUE(txn->insert("odd", "not-eight", "e"));
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_EQ(*share->trim("changes", 1000), 0u);
  EXPECT_EQ(*share->trim("changes", 100), 900u);
  EXPECT_EQ(raw(*share, "changes", seq(900)), std::nullopt);
  EXPECT_EQ(raw(*share, "changes", seq(901)), "e");
  EXPECT_EQ(*share->trim("odd", 0), 0u);
  EXPECT_EQ(*share->trim("missing", 0), 0u);
}

}  // namespace
}  // namespace tarvik::spread
