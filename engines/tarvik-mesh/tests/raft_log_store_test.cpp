#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tarvik-mesh/raft/raft_json.hpp"
#include "tarvik-mesh/raft/log_store.hpp"
#include "tarvik-mesh/raft/raft.hpp"

namespace tarvik::mesh {
namespace {

namespace fs = std::filesystem;

class RaftLogStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("raft_log_store_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "mesh.vell").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  vellistor::Store open() {
    auto s = open_raft_store(path_);
    EXPECT_TRUE(s.has_value()) << s.error();
    return std::move(*s);
  }

  // Stores entries first..last of term 1 through a Ready.
  static Ready entries(std::uint64_t first, std::uint64_t last) {
    Ready r;
    r.entries_from = first;
    for (std::uint64_t i = first; i <= last; ++i) r.entries.push_back({1, i, Data::make_command("c" + std::to_string(i))});
    return r;
  }

  static std::vector<std::uint64_t> indexes(const vellistor::Store& s) {
    std::vector<std::uint64_t> out;
    auto loaded = load_raft_state(s);
    EXPECT_TRUE(loaded.has_value());
    if (loaded)
      for (const Entry& e : loaded->entries) out.push_back(e.index);
    return out;
  }

  fs::path dir_;
  std::string path_;
};

TEST(RaftStoredRecords, TextOfEachRecordAndItsWayBack) {
  using namespace raft_json;
  struct Case {
    Entry entry;
    const char* text;
  };
  const Case cases[] = {
      {{1, 1, Data::noop()}, R"({"term":1,"index":1,"data":"Noop"})"},
      {{2, 7, Data::make_command(std::string("a\0\xff", 3))}, R"({"term":2,"index":7,"data":{"Command":[97,0,255]}})"},
      {{3, 9, Data::make_config(Config{{5, 1}, {}})},
       R"({"term":3,"index":9,"data":{"Config":{"voters":[1,5],"learners":[]}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_entry(c.entry), c.text);
    EXPECT_EQ(decode_entry(c.text), c.entry) << c.text;
  }
  Snapshot s{4, 2, Config{{1}, {3}}, "{}"};
  EXPECT_EQ(encode_snapshot(s), R"({"index":4,"term":2,"config":{"voters":[1],"learners":[3]},"data":[123,125]})");
  EXPECT_EQ(decode_snapshot(encode_snapshot(s)), s);
  EXPECT_EQ(encode_hard_state({3, std::nullopt}), R"({"term":3,"voted_for":null})");
  EXPECT_EQ(decode_hard_state(R"( {"voted_for":7,"x":[{}],"term":3} )"), (HardState{3, 7}));
  EXPECT_EQ(decode_hard_state(R"({"term":3})"), (HardState{3, std::nullopt}));
  EXPECT_EQ(decode_entry(R"([2,5,{"Command":[1]}])"), (Entry{2, 5, Data::make_command("\x01")}));

  struct Bad {
    const char* text;
    const char* starts;
  };
  for (Bad b : {Bad{R"({"term":1,"term":2})", "duplicate field `term`"},
                Bad{R"({"term":1,"index":1})", "missing field `data`"},
                Bad{R"({"term":1,"index":1,"data":"Command"})", "invalid type: unit variant"},
                Bad{R"({"term":1,"index":1,"data":"Nope"})", "unknown variant `Nope`"},
                Bad{R"({"term":1,"index":1,"data":{"Command":[256]}})", "invalid value: integer `256`"},
                Bad{R"({"term":1,"index":1,"data":"Noop"} x)", "trailing characters"},
                Bad{R"([1,1])", "invalid length 2, expected struct Entry with 3 elements"}}) {
    auto r = decode_entry(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().message.rfind(b.starts, 0), 0u) << r.error().message;
  }
}

TEST_F(RaftLogStore, FreshFileIsEmptyAndSoIsAReopenedOne) {
  for (int round = 0; round < 2; ++round) {
    vellistor::Store s = open();
    auto loaded = load_raft_state(s);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->hard_state, HardState{});
    EXPECT_TRUE(loaded->entries.empty());
    EXPECT_FALSE(loaded->snapshot);
    EXPECT_EQ(raft_store_is_empty(s), true);
  }
}

TEST_F(RaftLogStore, ARaftSurvivesAReopenWithItsLogSnapshotAndVote) {
  std::string odd_bytes("\0\x01\"\\\xff{", 6);
  Snapshot snap;
  std::vector<Entry> log;
  {
    vellistor::Store s = open();
    Raft r = Raft::bootstrap(1, Config{{1}, {2}}, 3);
    auto save = [&] {
      for (Ready rd = r.ready(); !rd.empty(); rd = r.ready()) ASSERT_TRUE(save_raft_state(s, rd).has_value());
    };
    save();
    while (r.role() != RaftRole::Leader) r.tick();
    for (int i = 0; i < 6; ++i) r.propose(Data::make_command(odd_bytes + std::to_string(i)));
    r.propose(Data::make_config(Config{{1}, {}}));
    save();
    r.compact(4, "state at 4");
    r.propose(Data::make_command("after"));
    save();
    snap = r.snapshot();
    log = r.log();
  }
  vellistor::Store s = open();  // the first handle closed: the file is free again
  auto loaded = load_raft_state(s);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->hard_state, (HardState{1, 1}));
  EXPECT_EQ(loaded->snapshot, snap);
  EXPECT_EQ(loaded->entries, log);
  EXPECT_EQ(raft_store_is_empty(s), false);

  Raft back = Raft::restore(1, *loaded, 4);
  EXPECT_EQ(back.last_index(), 9u);
  EXPECT_EQ(back.config(), (Config{{1}, {}}));
  EXPECT_EQ(back.ready().apply_snapshot, snap);
  while (back.role() != RaftRole::Leader) back.tick();
  EXPECT_EQ(back.term(), 2u);
  EXPECT_EQ(back.ready().committed.size(), 6u);  // 5 to 9 applied again, then the new no-op
}

TEST_F(RaftLogStore, SavesReplaceTheLogTailAndDropWhatTheSnapshotCovers) {
  vellistor::Store s = open();
  ASSERT_TRUE(save_raft_state(s, entries(5, 10)).has_value());
  ASSERT_TRUE(save_raft_state(s, entries(7, 8)).has_value());
  EXPECT_EQ(indexes(s), (std::vector<std::uint64_t>{5, 6, 7, 8}));

  Ready r;
  r.snapshot = Snapshot{6, 1, Config{{1}, {}}, "s"};
  ASSERT_TRUE(save_raft_state(s, r).has_value());
  EXPECT_EQ(indexes(s), (std::vector<std::uint64_t>{7, 8}));
  EXPECT_EQ(load_raft_state(s)->snapshot, r.snapshot);
}

TEST_F(RaftLogStore, ReadyWithoutAnythingToStoreBeginsNoTransaction) {
  vellistor::Store s = open();
  ASSERT_TRUE(save_raft_state(s, entries(1, 2)).has_value());
  const std::uint64_t gen = s.begin_read().generation();
  Ready r;
  r.messages.push_back({1, 2, VoteReply{1, true}});
  r.committed.push_back({1, 1, Data::noop()});
  r.apply_snapshot = Snapshot{};
  ASSERT_TRUE(save_raft_state(s, r).has_value());
  EXPECT_EQ(s.begin_read().generation(), gen);
}

TEST_F(RaftLogStore, OnlyAHardStateIsNotEmpty) {
  vellistor::Store s = open();
  Ready r;
  r.hard_state = HardState{3, std::nullopt};
  ASSERT_TRUE(save_raft_state(s, r).has_value());
  EXPECT_EQ(raft_store_is_empty(s), false);
  Raft back = Raft::restore(1, *load_raft_state(s), 1);
  EXPECT_EQ(back.term(), 3u);
  EXPECT_EQ(back.snapshot(), Snapshot{});
}

TEST_F(RaftLogStore, DamagedValueFailsTheLoadWithTheReadersText) {
  {
    vellistor::Store s = open();
    ASSERT_TRUE(save_raft_state(s, entries(1, 1)).has_value());
    auto txn = s.begin_write();
    ASSERT_TRUE(txn.has_value());
    ASSERT_TRUE(txn->insert("log", std::string(7, '\0') + "\x02", "{\"term\":1,").has_value());
    ASSERT_TRUE(txn->commit().has_value());
  }
  vellistor::Store s = open();
  auto loaded = load_raft_state(s);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().rfind("EOF while parsing", 0), 0u) << loaded.error();
  EXPECT_TRUE(loaded.error().ends_with(" at line 1 column 11")) << loaded.error();
  EXPECT_EQ(raft_store_is_empty(s).error(), loaded.error());

  // Missing and repeated fields are refused as well.
  auto txn = s.begin_write();
  ASSERT_TRUE(txn->insert("hard", "hard", R"({"voted_for":null})").has_value());
  ASSERT_TRUE(txn->commit().has_value());
  EXPECT_NE(load_raft_state(s).error().find("missing field `term`"), std::string::npos);
}

TEST_F(RaftLogStore, OpenErrorsNameThePath) {
  vellistor::Store held = open();
  auto second = open_raft_store(path_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().rfind(path_ + ": ", 0), 0u) << second.error();

  auto garbage = (dir_ / "garbage.vell").string();
  std::ofstream(garbage) << "not a store";
  EXPECT_EQ(open_raft_store(garbage).error().rfind(garbage + ": ", 0), 0u);
}

TEST_F(RaftLogStore, EmptyFileLeftByACrashedStartIsLaidDownAfresh) {
  std::ofstream(path_).close();
  vellistor::Store s = open();
  EXPECT_EQ(raft_store_is_empty(s), true);
  ASSERT_TRUE(save_raft_state(s, entries(1, 1)).has_value());
  EXPECT_EQ(indexes(s), (std::vector<std::uint64_t>{1}));
}

}  // namespace
}  // namespace tarvik::mesh
