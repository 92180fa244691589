#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <algorithm>
#include <thread>

#include "cache_fixture.hpp"
#include "mem_disk.hpp"
#include "tarvik-cache/journal.hpp"
#include "tarvik-cache/script/script.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::cache::testing {
namespace {

namespace fs = std::filesystem;

class Persistence : public ::testing::Test {
 protected:
  fs::path dir;
  std::string path;
  std::string journal;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tarvik-cache-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "db-cache.tarvik").string();
    journal = (dir / "db-cache.journal").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  CacheStore open() {
    auto s = CacheStore::open(path, 64ull << 20);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return std::move(*s);
  }
  static std::string run(CacheStore& s, const std::string& line) { return run_at(s, line, now_ms()); }
  // The command as if it ran at `at` (ms since 1970).
  static std::string run_at(CacheStore& s, const std::string& line, std::uint64_t at) {
    CommandContext ctx;
    ctx.key_prefix = db_key(0, "");
    ctx.admin = true;
    ctx.now_ms = at;
    return s.execute(ctx, split(line)).reply.encoded(2);
  }
  std::string file_bytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void append_bytes(const std::string& p, const std::string& b) {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << b;
  }
  // The commands as one pipelined run of a connection, their records written together after
  // the run; the replies.
  static std::vector<std::string> run_together(CacheStore& s, const std::vector<std::string>& lines) {
    CommandContext ctx;
    ctx.key_prefix = db_key(0, "");
    ctx.admin = true;
    ctx.now_ms = now_ms();
    std::vector<Argv> argvs, stored(lines.size());
    for (const auto& l : lines) argvs.push_back(split(l));
    std::vector<CacheStore::PreparedCommand> cmds;
    for (std::size_t i = 0; i < argvs.size(); ++i) {
      const CommandSpec* row = CommandSpec::find_ignore_case(argvs[i][0]);
      stored_arguments(ctx.key_prefix, *row, argvs[i], stored[i]);
      cmds.push_back({row, &argvs[i], &stored[i], first_key_hash_of(*row, stored[i])});
    }
    std::vector<CommandOutcome> outs(cmds.size());
    const std::uint64_t id = s.register_client("127.0.0.1:1", "default", {});
    s.execute_prepared_run(id, {}, ctx, cmds, outs.data());
    s.drop_client(id);
    std::vector<std::string> replies;
    for (const auto& o : outs) replies.push_back(o.reply.encoded(2));
    return replies;
  }
};

TEST_F(Persistence, EpochRecordAndLoadRules) {
  auto j = FileJournal::open(journal, FsyncMode::No);
  ASSERT_TRUE(j);
  ASSERT_TRUE((*j)->restart(12, 0));
  EXPECT_EQ(file_bytes(journal), std::string("*2\r\n$6\r\n\0epoch\r\n$2\r\n12\r\n", 24));
  ASSERT_TRUE((*j)->append({JournalRecord::Kind::Argv, {"SET", "k", "v"}, {}, {}, {}}));
  ASSERT_TRUE((*j)->append({JournalRecord::Kind::Argv, {Bytes("\0keydel", 7), "a", "b"}, {}, {}, {}}));
  ASSERT_TRUE((*j)->append({JournalRecord::Kind::KeyDel, {}, "gone", {}, {}}));
  ASSERT_TRUE((*j)->flush());
  append_bytes(journal, "*3\r\n$3\r\nSET\r\n$1");  // torn tail
  auto loaded = FileJournal::load(journal, 12);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->records.size(), 3u);
  EXPECT_EQ(loaded->records[0].argv, (Argv{"SET", "k", "v"}));
  EXPECT_EQ(loaded->records[1].kind, JournalRecord::Kind::Argv);
  EXPECT_EQ(loaded->records[2].kind, JournalRecord::Kind::KeyDel);
  EXPECT_TRUE(FileJournal::load(journal, 11)->records.empty());
  EXPECT_EQ(*FileJournal::read_epoch(journal), 12u);
  EXPECT_EQ(*FileJournal::read_epoch((dir / "missing").string()), std::nullopt);
}

TEST_F(Persistence, RecordsReachTheFileBeforeTheyAnswer) {
  const std::string epoch("*2\r\n$6\r\n\0epoch\r\n$1\r\n0\r\n", 23);
  const std::string set_a = "*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\n1\r\n";
  for (FsyncMode mode : {FsyncMode::EverySec, FsyncMode::No, FsyncMode::Always}) {
    fs::remove(journal);
    auto j = FileJournal::open(journal, mode);
    ASSERT_TRUE((*j)->restart(0, 0));
    ASSERT_TRUE((*j)->append_argv({"SET", "a", "1"}));
    EXPECT_EQ(file_bytes(journal), epoch + set_a);
    // A run answered at once writes its records together, before it answers.
    (*j)->defer_writes(true);
    ASSERT_TRUE((*j)->append_argv({"SET", "a", "1"}));
    if (mode != FsyncMode::Always) EXPECT_EQ(file_bytes(journal), epoch + set_a);
    ASSERT_TRUE((*j)->hand_over());
    (*j)->defer_writes(false);
    EXPECT_EQ(file_bytes(journal), epoch + set_a + set_a);
    ASSERT_TRUE((*j)->restart(1, epoch.size()));
    EXPECT_EQ(FileJournal::load(journal, 1)->records.size(), 2u);
  }
}

// A journal made by the opening is in its folder before the first record can be acknowledged.
TEST_F(Persistence, ANewJournalIsInItsFolder) {
  std::vector<fs::path> synced;
  vellistor::watch_syncs([&](const fs::path& p) { synced.push_back(p.lexically_normal()); });
  auto j = FileJournal::open(journal, FsyncMode::Always);
  vellistor::watch_syncs({});
  ASSERT_TRUE(j);
  EXPECT_EQ(synced, std::vector<fs::path>{fs::path(journal).parent_path().lexically_normal()});
}

// A process killed right after its commands answered: every acknowledged write is found when
// the cache opens again, whether it ran alone or in a pipelined run.
TEST_F(Persistence, AKilledProcessLosesNoAcknowledgedWrite) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto s = CacheStore::open(path, 64ull << 20);
    if (!s) ::_exit(3);
    CommandContext ctx;
    ctx.key_prefix = db_key(0, "");
    ctx.admin = true;
    ctx.now_ms = now_ms();
    for (int i = 0; i < 200; ++i) s->execute(ctx, {"SET", "alone" + std::to_string(i), "v"});
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i) lines.push_back("SET run" + std::to_string(i) + " v");
    run_together(*s, lines);
    if (::write(ready[1], "k", 1) != 1) ::_exit(4);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto s = open();
  EXPECT_EQ(run(s, "DBSIZE"), ":250\r\n");
  EXPECT_EQ(run(s, "GET alone199"), "$1\r\nv\r\n");
  EXPECT_EQ(run(s, "GET run49"), "$1\r\nv\r\n");
}

// The sync in steps: the records are written when it begins, the wait for the disk counts
// what was written by then, and a restart in between leaves the new start still to sync.
TEST_F(Persistence, SyncInStepsCountsWhatItMadeDurable) {
  auto j = FileJournal::open(journal, FsyncMode::EverySec);
  ASSERT_TRUE(j);
  ASSERT_TRUE((*j)->restart(3, 0));
  ASSERT_TRUE((*j)->append_argv({"SET", "k", "v"}));
  auto t = (*j)->begin_sync();
  ASSERT_TRUE(t);
  ASSERT_GE(t->fd, 0);
  EXPECT_NE(file_bytes(journal).find("SET"), std::string::npos);
  ASSERT_TRUE((*j)->append_argv({"SET", "k2", "v"}));  // written meanwhile
  ASSERT_TRUE(FileJournal::wait_for_disk(*t));
  (*j)->synced(*t);
  EXPECT_EQ((*j)->unsynced(), 28u);  // k2 came after the ticket: still to sync
  auto nothing = (*j)->begin_sync();
  ASSERT_TRUE(nothing);
  ASSERT_GE(nothing->fd, 0);
  ASSERT_TRUE(FileJournal::wait_for_disk(*nothing));
  (*j)->synced(*nothing);
  auto idle = (*j)->begin_sync();
  ASSERT_TRUE(idle);
  EXPECT_LT(idle->fd, 0);

  ASSERT_TRUE((*j)->append_argv({"SET", "k3", "v"}));
  auto before_restart = (*j)->begin_sync();
  ASSERT_TRUE(before_restart);
  ASSERT_TRUE((*j)->restart(4, (*j)->size()));
  ASSERT_TRUE(FileJournal::wait_for_disk(*before_restart));
  (*j)->synced(*before_restart);
  EXPECT_GT((*j)->unsynced(), 0u);
}

TEST_F(Persistence, RestartKeepsWhatWasWrittenAfterTheMark) {
  auto j = FileJournal::open(journal, FsyncMode::No);
  ASSERT_TRUE((*j)->restart(0, 0));
  ASSERT_TRUE((*j)->append({JournalRecord::Kind::Argv, {"SET", "a", "1"}, {}, {}, {}}));
  std::uint64_t mark = (*j)->size();  // the snapshot captured the state here
  ASSERT_TRUE((*j)->append({JournalRecord::Kind::Argv, {"SET", "b", "2"}, {}, {}, {}}));
  ASSERT_TRUE((*j)->restart(1, mark));
  auto loaded = FileJournal::load(journal, 1);
  ASSERT_EQ(loaded->records.size(), 1u);
  EXPECT_EQ(loaded->records[0].argv, (Argv{"SET", "b", "2"}));
}

TEST_F(Persistence, ReopenReplaysTheJournal) {
  {
    auto s = open();
    for (const char* line :
         {"SET s v", "HSET h a 1 b 2", "RPUSH l x y z", "SADD set m n o", "ZADD z 1 a 2 b",
          "SPOP set", "LPOP l", "DEL h", "INCRBYFLOAT f 1.5", "SET t v EX 1000", "MULTI",
          "EXEC"})
      run(s, line);
    CommandContext ctx;
    ctx.key_prefix = db_key(0, "");
    ctx.admin = true;
    ctx.now_ms = now_ms();
    s.exec_transaction(ctx, {split("SET tx 1"), split("SELECT 2"), split("SET other 2")}, {});
  }  // dropped without a snapshot, like a killed process
  auto s = open();
  EXPECT_EQ(run(s, "GET s"), bulk("v"));
  EXPECT_EQ(run(s, "EXISTS h"), integer(0));
  EXPECT_EQ(run(s, "LRANGE l 0 -1"), arr({bulk("y"), bulk("z")}));
  EXPECT_EQ(run(s, "SCARD set"), integer(2));
  EXPECT_EQ(run(s, "ZRANGE z 0 -1 WITHSCORES"), arr({bulk("a"), bulk("1"), bulk("b"), bulk("2")}));
  EXPECT_EQ(run(s, "GET f"), bulk("1.5"));
  EXPECT_EQ(run(s, "GET tx"), bulk("1"));
  EXPECT_EQ(run(s, "EXISTS other"), integer(0));
  std::string ttl = run(s, "TTL t");
  EXPECT_TRUE(ttl == integer(1000) || ttl == integer(999)) << ttl;
}

// Each queued command of a transaction is journaled, also one that changes the key the
// command before it changed: the record of every step is needed to replay the sum of them.
TEST_F(Persistence, EveryStepOfATransactionOnOneKeyIsReplayed) {
  {
    auto s = open();
    run(s, "SET s str");
    CommandContext ctx;
    ctx.key_prefix = db_key(0, "");
    ctx.admin = true;
    ctx.now_ms = now_ms();
    for (const std::vector<std::string>& lines : std::vector<std::vector<std::string>>{
             {"INCR c", "INCR c", "INCR c"},
             {"RPUSH d 1", "RPUSH d 2", "LPOP d"},
             {"SET e 1", "EXPIRE e 1000", "APPEND e x"},
             {"SET b 5", "LPUSH s x", "INCR b"},
             {"SET f 1", "EVAL \"return redis.call('INCR', KEYS[1])\" 1 f", "INCR f"},
         }) {
      std::vector<Argv> queued;
      for (const auto& l : lines) queued.push_back(split(l));
      s.exec_transaction(ctx, queued, {});
    }
  }  // dropped without a snapshot, like a killed process
  auto s = open();
  EXPECT_EQ(run(s, "MGET c e b f"), arr({bulk("3"), bulk("1x"), bulk("6"), bulk("3")}));
  EXPECT_EQ(run(s, "LRANGE d 0 -1"), arr({bulk("2")}));
  std::string ttl = run(s, "TTL e");
  EXPECT_TRUE(ttl == integer(1000) || ttl == integer(999)) << ttl;
}

// SORT's BY and GET patterns name keys that are not among its key arguments, so a replay of
// the command itself could not find them; what it stored comes back as stored.
TEST_F(Persistence, ASortThatStoresComesBackAsItStored) {
  {
    auto s = open();
    for (const char* line : {"RPUSH l 3 1 2", "MSET w_1 W1 w_2 W2 w_3 W3 o_1 30 o_2 20 o_3 10", "HSET h_1 f H1",
                             "SORT l GET # GET w_* GET h_*->f STORE s1", "SORT l BY o_* STORE s2",
                             "SET s3 old", "SORT nosuch STORE s3"})
      run(s, line);
  }  // dropped without a snapshot, like a killed process
  auto s = open();
  EXPECT_EQ(run(s, "LRANGE s1 0 -1"), arr({bulk("1"), bulk("W1"), bulk("H1"), bulk("2"), bulk("W2"), bulk(""),
                                          bulk("3"), bulk("W3"), bulk("")}));
  EXPECT_EQ(run(s, "LRANGE s2 0 -1"), arr({bulk("3"), bulk("2"), bulk("1")}));
  EXPECT_EQ(run(s, "EXISTS s3"), integer(0));
}

TEST_F(Persistence, AKeyWhoseTimeHasPassedDoesNotComeBack) {
  {
    auto s = open();
    run(s, "SET a v PX 30");
    run(s, "SET b v");
    run(s, "PEXPIRE b 30");
    run(s, "HSET h f 1 g 2");
    run(s, "HPEXPIRE h 30 FIELDS 1 f");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  auto s = open();
  EXPECT_EQ(run(s, "EXISTS a b"), integer(0));
  EXPECT_EQ(run(s, "HKEYS h"), arr({bulk("g")}));
}

// A cache whose keys outgrew a lowered maxmemory comes back with exactly the keys it held:
// loading is no write, so it neither refuses keys nor evicts others than those the journal
// records as evicted.
TEST_F(Persistence, KeysOverTheMemoryBoundAllComeBack) {
  const std::string value(1000, 'x');
  auto present = [](CacheStore& s) {
    std::string out = run(s, "DBSIZE");
    for (int i = 0; i < 1600; ++i) out += run(s, "EXISTS k" + std::to_string(i)) == integer(1) ? '1' : '0';
    return out;
  };
  for (const char* policy : {"noeviction", "allkeys-lru"}) {
    SCOPED_TRACE(policy);
    std::string before;
    {
      auto s = open();
      run(s, "FLUSHALL");
      run(s, std::string("CONFIG SET maxmemory 4mb maxmemory-policy ") + policy);
      for (int i = 0; i < 1500; ++i) run(s, "SET k" + std::to_string(i) + " " + value);
      run(s, "CONFIG SET maxmemory 1mb");
      auto saved = s.save_snapshot();
      ASSERT_TRUE(saved && *saved);
      // After the snapshot, so these writes and what they evict live only in the journal.
      for (int i = 1500; i < 1600; ++i) run(s, "SET k" + std::to_string(i) + " " + value);
      before = present(s);
    }  // dropped without a snapshot, like a killed process
    auto s = open();
    EXPECT_EQ(present(s), before);
  }
}

// Commands that met a key before its time passed, and one that met it after, replay as they
// ran: a counter given a time while alive does not come back as a key that never expires, and a
// key made anew once its time had passed is not lost.
TEST_F(Persistence, CommandsReplayAtTheTimeTheyRan) {
  const std::uint64_t t0 = now_ms() - 60'000;
  {
    auto s = open();
    struct {
      std::uint64_t at;
      const char* line;
      std::string reply;
    } const steps[] = {
        {t0, "INCR limit", integer(1)},
        {t0, "PEXPIRE limit 1000", integer(1)},
        {t0 + 10, "INCR limit", integer(2)},
        {t0 + 20, "SET token v PX 1000", kOk},
        {t0 + 30, "APPEND token x", integer(2)},
        {t0 + 40, "HSET h f 1", integer(1)},
        {t0 + 40, "HPEXPIRE h 1000 FIELDS 1 f", arr({integer(1)})},
        {t0 + 50, "HINCRBY h f 1", integer(2)},
        {t0, "SET reborn v PX 1000", kOk},
        {t0 + 5'000, "APPEND reborn x", integer(1)},
        {t0 + 5'000, "HINCRBY hreborn f 5", integer(5)},
        {t0 + 5'000, "HPEXPIRE hreborn 1000 FIELDS 1 f", arr({integer(1)})},
        {t0 + 9'000, "HINCRBY hreborn f 1", integer(1)},
    };
    for (const auto& st : steps) EXPECT_EQ(run_at(s, st.line, st.at), st.reply) << st.line;
  }  // dropped without a snapshot, like a killed process
  auto s = open();
  EXPECT_EQ(run(s, "EXISTS limit token h"), integer(0));
  EXPECT_EQ(run(s, "GET reborn"), bulk("x"));
  EXPECT_EQ(run(s, "TTL reborn"), integer(-1));
  EXPECT_EQ(run(s, "HGET hreborn f"), bulk("1"));
}

// Expiry times far out, past the signed 64-bit range once worked out, come back with their keys.
TEST_F(Persistence, FarExpiriesComeBack) {
  constexpr const char* kFar = "9223372036854775807";
  std::string dumped;
  {
    auto s = open();
    run(s, "SET d v");
    CommandContext ctx;
    ctx.key_prefix = db_key(0, "");
    ctx.admin = true;
    ctx.now_ms = now_ms();
    dumped = s.execute(ctx, split("DUMP d")).reply.text;
    const std::string far = kFar;
    for (const std::string& line : std::vector<std::string>{
             "SET s v PX " + far, "SET p v EX 100", "PEXPIRE p " + far, "SET g v EX 100", "GETEX g PX " + far,
             "HSETEX hs PX " + far + " FIELDS 1 f v", "HSET he f v", "HPEXPIRE he " + far + " FIELDS 1 f"})
      EXPECT_FALSE(run(s, line).starts_with("-")) << line;
    Argv restore{"RESTORE", "r", kFar, dumped};
    EXPECT_EQ(s.execute(ctx, restore).reply.encoded(2), kOk);
  }
  auto s = open();
  for (const char* key : {"s", "p", "g", "r"}) {
    const std::string pttl = run(s, std::string("PTTL ") + key);  // the far time less what has passed
    EXPECT_TRUE(pttl.size() == 22 && pttl.starts_with(":92233720368547")) << key << " " << pttl;
  }
  for (const char* key : {"hs", "he"}) EXPECT_EQ(run(s, std::string("HGET ") + key + " f"), bulk("v")) << key;
  EXPECT_EQ(run(s, "HPERSIST he FIELDS 1 f"), arr({integer(1)}));
}

// A record longer than any request a client may send (a key restated whole, its value written
// as JSON) is read back, and so is every record after it.
TEST_F(Persistence, ARecordLongerThanARequestIsReadBack) {
  {
    auto s = open();
    run(s, "SET before 1");
  }
  const std::uint64_t len = kMaxRequestBulk + 1;
  const std::string head("*3\r\n$7\r\n\0keyset\r\n$3\r\nbig\r\n$", 27);
  append_bytes(journal, head + std::to_string(len) + "\r\n");
  // The record's bytes are a hole in the file: zeros that take no room on the disk.
  fs::resize_file(journal, fs::file_size(journal) + len);
  const Bytes after = db_key(0, "") + "after";  // records hold stored keys
  append_bytes(journal,
               "\r\n*3\r\n$3\r\nSET\r\n$" + std::to_string(after.size()) + "\r\n" + after + "\r\n$1\r\n2\r\n");
  auto s = open();
  EXPECT_EQ(run(s, "MGET before after big"), arr({bulk("1"), bulk("2"), kNil}));
}

TEST_F(Persistence, ATornRecordIsCutSoLaterRecordsSurvive) {
  {
    auto s = open();
    run(s, "SET a 1");
  }
  append_bytes(journal, "*3\r\n$3\r\nSET\r\n$1\r\nb");  // crash in the middle of a write
  {
    auto s = open();
    EXPECT_EQ(run(s, "GET a"), bulk("1"));
    run(s, "SET c 3");
  }
  auto s = open();
  EXPECT_EQ(run(s, "MGET a b c"), arr({bulk("1"), kNil, bulk("3")}));
}

// A transaction reaches the journal as several records; a kill between them leaves MULTI and
// part of its commands. Reopening applies a transaction whole or not at all, and writes made
// after that reopening are not hidden behind the cut-off block.
TEST_F(Persistence, ATransactionCutByAKillComesBackWholeOrNotAtAll) {
  const std::string exec_record = "*1\r\n$4\r\nEXEC\r\n";
  auto transaction = [](CacheStore& s, const std::vector<std::string>& lines) {
    CommandContext ctx;
    ctx.key_prefix = db_key(0, "");
    ctx.admin = true;
    ctx.now_ms = now_ms();
    std::vector<Argv> queued;
    for (const auto& l : lines) queued.push_back(split(l));
    return s.exec_transaction(ctx, queued, {}).encoded(2);
  };
  auto cut_exec = [&] {
    const std::string bytes = file_bytes(journal);
    ASSERT_TRUE(bytes.ends_with(exec_record));
    fs::resize_file(journal, bytes.size() - exec_record.size());
  };
  {
    auto s = open();
    run(s, "SET a 1");
    EXPECT_EQ(transaction(s, {"SET b 1", "SET c 1"}), arr({kOk, kOk}));
    EXPECT_EQ(transaction(s, {"SET b 2", "INCR a", "SET c 2"}), arr({kOk, integer(2), kOk}));
  }
  cut_exec();
  {
    auto s = open();
    EXPECT_EQ(run(s, "MGET a b c"), arr({bulk("1"), bulk("1"), bulk("1")}));
    run(s, "SET d 1");
  }
  {
    auto s = open();
    EXPECT_EQ(run(s, "MGET a b c d"), arr({bulk("1"), bulk("1"), bulk("1"), bulk("1")}));
    EXPECT_EQ(transaction(s, {"SET b 3", "SET c 3"}), arr({kOk, kOk}));
  }
  // A journal written before such blocks were cut on opening holds one with later records
  // behind it, which begin with the time of their commands. That server replayed the block and
  // went on from there, so the block stays, and so do the records after it.
  cut_exec();
  const Bytes e = db_key(0, "") + "e";
  append_bytes(journal, "*2\r\n$5\r\n" + std::string("\0time", 5) + "\r\n$13\r\n" + std::to_string(now_ms()) +
                            "\r\n*3\r\n$3\r\nSET\r\n$" + std::to_string(e.size()) + "\r\n" + e + "\r\n$1\r\n1\r\n");
  auto s = open();
  EXPECT_EQ(run(s, "MGET b c d e"), arr({bulk("3"), bulk("3"), bulk("1"), bulk("1")}));
}

// A script's changes reach the journal as one record per key: a kill among them must not
// bring the script back in part either.
TEST_F(Persistence, AScriptCutByAKillComesBackWholeOrNotAtAll) {
  const std::string body = "for i = 1, 3 do redis.call('SET', KEYS[1] .. i, ARGV[1]) end";
  {
    auto s = open();
    run(s, "EVAL \"" + body + "\" 1 k old");
    run(s, "EVAL \"" + body + "\" 1 k new");
  }
  const std::string bytes = file_bytes(journal);
  // The second run's records of k1, k2 and k3 are the last three; cut just before k2's.
  const std::string marker("*3\r\n$7\r\n\0keyset", 15);
  const std::size_t k3 = bytes.rfind(marker);
  ASSERT_NE(k3, std::string::npos);
  fs::resize_file(journal, bytes.rfind(marker, k3 - 1));
  {
    auto s = open();
    EXPECT_EQ(run(s, "MGET k1 k2 k3"), arr({bulk("old"), bulk("old"), bulk("old")}));
    run(s, "EVAL \"" + body + "\" 1 k next");
  }
  auto s = open();
  EXPECT_EQ(run(s, "MGET k1 k2 k3"), arr({bulk("next"), bulk("next"), bulk("next")}));
}

// Eviction is the cache's own choice, made again at random when a journal is replayed under a
// bound: a key it removed must not come back from the journal, nor (once a client's DEL found
// it gone and changed nothing) with the value the client deleted.
TEST_F(Persistence, AnEvictedKeyDoesNotComeBackFromTheJournal) {
  {
    auto opened = CacheStore::open(path, 1 << 20);
    ASSERT_TRUE(opened) << opened.error();
    auto& s = *opened;
    run(s, "SET token secret");
    const std::string value(20000, 'v');
    // Eviction takes the oldest of a few sampled keys, so the oldest of all, token, goes only
    // once it is drawn: some 250 evictions leave it a chance of about 0.9^250.
    for (int i = 0; i < 300; ++i)
      ASSERT_EQ(s.execute(CommandContext{db_key(0, ""), now_ms(), 0, 2, true}, Argv{"SET", "fill" + std::to_string(i), value})
                    .reply.encoded(2),
                kOk);
    ASSERT_EQ(run(s, "EXISTS token"), integer(0));
    EXPECT_EQ(run(s, "DEL token"), integer(0));
  }
  auto s = open();  // a bound the whole journal fits in
  EXPECT_EQ(run(s, "GET token"), kNil);
}

TEST_F(Persistence, SnapshotThenJournal) {
  {
    auto s = open();
    run(s, "SET k v");
    run(s, "SET gone v");
    run(s, "SET " + std::string(3000, 'L') + " long");  // beyond the page store's key limit
    run(s, "SET timed v EX 1000");
    auto saved = s.save_snapshot();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(*saved);
    EXPECT_FALSE(*s.save_snapshot());  // nothing changed since
    run(s, "DEL gone");
    run(s, "SET after 1");
  }
  EXPECT_EQ(*FileJournal::read_epoch(journal), 1u);
  {
    auto s = open();
    EXPECT_EQ(run(s, "MGET k gone after"), arr({bulk("v"), kNil, bulk("1")}));
    EXPECT_EQ(run(s, "GET " + std::string(3000, 'L')), bulk("long"));
    EXPECT_EQ(run(s, "GET timed"), bulk("v"));
    const std::string ttl = run(s, "TTL timed");  // the expiry came back with the value
    EXPECT_TRUE(ttl == integer(1000) || ttl == integer(999)) << ttl;
    ASSERT_TRUE(s.save_snapshot());
  }
  auto s = open();
  EXPECT_EQ(run(s, "DBSIZE"), integer(4));
}

// A kill at any moment of a snapshot's journal switch (while the keyspace is copied, and after
// the epoch is committed but before the new journal takes the old one's name) loses no
// acknowledged write and replays none twice. The files a kill leaves are copied aside at that
// moment and opened as the next start would.
TEST_F(Persistence, AKillDuringTheJournalSwitchLosesNoAcknowledgedWrite) {
  auto state_of = [&](CacheStore& s) {
    return run(s, "GET n") + run(s, "MGET w0 w1 w2 w3 w4 w5 w6 w7 w8 w9") + run(s, "DBSIZE");
  };
  struct Crash {
    fs::path dir;
    std::string state;
  };
  std::vector<Crash> crashes;
  auto crash_here = [&](CacheStore& s) {
    Crash c{dir.string() + "-kill" + std::to_string(crashes.size()), state_of(s)};
    fs::remove_all(c.dir);
    fs::create_directories(c.dir);
    for (const auto& f : fs::directory_iterator(dir)) fs::copy_file(f.path(), c.dir / f.path().filename());
    crashes.push_back(std::move(c));
  };
  std::string expected;
  for (FsyncMode mode : {FsyncMode::EverySec, FsyncMode::Always}) {
    {
      auto s = open();
      run(s, std::string("CONFIG SET appendfsync ") + (mode == FsyncMode::Always ? "always" : "everysec"));
      for (int i = 0; i < 10; ++i) run(s, "SET k" + std::to_string(i) + " v");
      run(s, "INCR n");
      int round = 0;
      SnapshotPacing pacing;
      pacing.keys_per_turn = 2;
      pacing.between_turns = [&] {
        run(s, "INCR n");
        run(s, "SET w" + std::to_string(round++ % 10) + " during");
        if (round == 3) crash_here(s);
      };
      pacing.before_journal_rename = [&] {
        run(s, "INCR n");
        run(s, "SET w9 window");
        crash_here(s);
      };
      auto saved = s.save_snapshot(pacing);
      ASSERT_TRUE(saved) << saved.error();
      ASSERT_TRUE(*saved);
      run(s, "INCR n");
      expected = state_of(s);
      EXPECT_FALSE(fs::exists(journal + ".new"));
    }
    auto s = open();
    EXPECT_EQ(state_of(s), expected);
  }
  ASSERT_EQ(crashes.size(), 4u);
  for (const Crash& c : crashes) {
    const std::string crashed_path = (c.dir / fs::path(path).filename()).string();
    for (int again = 0; again < 2; ++again) {  // the second start reads what the first left
      auto s = CacheStore::open(crashed_path, 64ull << 20);
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(state_of(*s), c.state) << c.dir << " start " << again;
    }
    EXPECT_FALSE(fs::exists(c.dir / "db-cache.journal.new"));
    fs::remove_all(c.dir);
  }
}

// A snapshot whose commit fails while writing its header may have put its epoch on the file or
// not: whichever the next opening finds, every write acknowledged before, during and after the
// failed save comes back, and the journals are left for that opening to resolve.
TEST_F(Persistence, ASnapshotWhoseHeaderFailsLosesNoAcknowledgedWrite) {
  struct Case {
    const char* name;
    bool header_lands;  // the header is written and the flush after it fails
  };
  for (const Case c : {Case{"the header write fails", false}, Case{"the flush after the header fails", true}}) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto file = std::make_shared<::vellistor::testing::MemFile>();
    {
      auto pages = ::vellistor::Store::create(::vellistor::testing::mem_disk(file));
      ASSERT_TRUE(pages) << pages.error().message;
      auto s = CacheStore::open_store(std::move(*pages), path, 64ull << 20);
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(run(*s, "SET before 1"), kOk);
      ASSERT_TRUE(s->save_snapshot().value_or(false));
      EXPECT_EQ(run(*s, "SET marked 2"), kOk);
      if (c.header_lands)
        file->fail_sync = true;
      else
        file->fail_write = [](std::uint64_t page) { return page < 2; };
      auto failed = s->save_snapshot();
      ASSERT_FALSE(failed) << c.name;
      EXPECT_NE(failed.error().find("writing the commit header failed"), std::string::npos) << failed.error();
      file->fail_sync = false;
      file->fail_write = nullptr;
      EXPECT_EQ(run(*s, "SET after 3"), kOk);
      EXPECT_FALSE(s->save_snapshot()) << "the page store waits to be opened again";
      EXPECT_EQ(run(*s, "SET later 4"), kOk);
    }
    auto pages = ::vellistor::Store::open(::vellistor::testing::mem_disk(file));
    ASSERT_TRUE(pages) << pages.error().message;
    auto s = CacheStore::open_store(std::move(*pages), path, 64ull << 20);
    ASSERT_TRUE(s) << s.error();
    for (const auto& [key, value] : {std::pair{"before", "1"}, {"marked", "2"}, {"after", "3"}, {"later", "4"}})
      EXPECT_EQ(run(*s, std::string("GET ") + key), bulk(value)) << c.name << ": " << key;
    EXPECT_FALSE(fs::exists(journal + ".new")) << c.name;
  }
}

// INFO tells a save that failed from one that was written, and a later save that is written
// sets it right again; a save with nothing to write leaves it as it was.
TEST_F(Persistence, InfoReportsTheLastSaveStatus) {
  auto file = std::make_shared<::vellistor::testing::MemFile>();
  auto pages = ::vellistor::Store::create(::vellistor::testing::mem_disk(file));
  ASSERT_TRUE(pages) << pages.error().message;
  auto s = CacheStore::open_store(std::move(*pages), path, 64ull << 20);
  ASSERT_TRUE(s) << s.error();
  auto status = [&] {
    const std::string info = run(*s, "INFO persistence");
    const std::string field = "rdb_last_bgsave_status:";
    const auto at = info.find(field);
    if (at == std::string::npos) return std::string("missing");
    const auto from = at + field.size();
    return info.substr(from, info.find('\r', from) - from);
  };
  EXPECT_EQ(status(), "ok");
  run(*s, "SET a 1");
  file->fail_write = [](std::uint64_t page) { return page >= 2; };
  ASSERT_FALSE(s->save_snapshot());
  EXPECT_EQ(status(), "err");
  file->fail_write = nullptr;
  ASSERT_TRUE(s->save_snapshot().value_or(false));
  EXPECT_EQ(status(), "ok");
  EXPECT_FALSE(s->save_snapshot().value_or(true));
  EXPECT_EQ(status(), "ok");
}

// A function library is part of what a killed process must keep: its loading, replacing,
// deleting and flushing are journaled like writes and come back without a snapshot.
TEST_F(Persistence, FunctionLibrariesSurviveWithoutASnapshot) {
  const std::string lib = "\"#!lua name=lib\nredis.register_function('f', function() return 1 end)\"";
  const std::string other = "\"#!lua name=other\nredis.register_function('g', function() return 2 end)\"";
  const std::string replaced = "\"#!lua name=lib\nredis.register_function('f', function() return 3 end)\"";
  {
    auto s = open();
    EXPECT_EQ(run(s, "FUNCTION LOAD " + lib), bulk("lib"));
    EXPECT_EQ(run(s, "FUNCTION LOAD " + lib), err("ERR Library 'lib' already exists"));
  }  // dropped without a snapshot, like a killed process
  {
    auto s = open();
    EXPECT_EQ(run(s, "FCALL f 0"), integer(1));
    EXPECT_EQ(run(s, "FUNCTION LOAD REPLACE " + replaced), bulk("lib"));
    EXPECT_EQ(run(s, "FUNCTION LOAD " + other), bulk("other"));
    EXPECT_EQ(run(s, "FUNCTION DELETE other"), kOk);
    EXPECT_EQ(run(s, "FUNCTION DELETE other"), err("ERR Library not found"));
  }
  {
    auto s = open();
    EXPECT_EQ(run(s, "FCALL f 0"), integer(3));
    EXPECT_EQ(run(s, "FCALL g 0"), err("ERR Function not found"));
    EXPECT_EQ(run(s, "FUNCTION FLUSH"), kOk);
  }
  auto s = open();
  EXPECT_EQ(run(s, "FUNCTION LIST"), arr({}));
}

// A ZADD that leaves the set as it was (members at the scores given, NX, XX of absent members)
// gives the journal and the snapshot nothing, but still ends a transaction watching the key;
// a zero given again with its other sign is stored, so it is journaled.
TEST_F(Persistence, AZaddThatChangesNothingIsNotJournaled) {
  {
    auto s = open();
    run(s, "ZADD z 1 a 0 b");
    ASSERT_TRUE(s.save_snapshot());
    const std::uint64_t before = s.stats().journal_bytes;
    for (const char* line : {"ZADD z 1 a", "ZADD z NX 5 a", "ZADD z XX 2 c", "ZADD z GT 0 a", "ZADD z INCR 0 a"})
      run(s, line);
    EXPECT_EQ(s.stats().journal_bytes, before);
    EXPECT_FALSE(*s.save_snapshot());

    auto watched = s.watch({db_key(0, "") + "z"}, now_ms());
    run(s, "ZADD z 1 a");
    CommandContext ctx;
    ctx.key_prefix = db_key(0, "");
    ctx.admin = true;
    ctx.now_ms = now_ms();
    EXPECT_EQ(s.exec_transaction(ctx, {split("SET t 1")}, watched).encoded(2), "*-1\r\n");

    run(s, "ZADD z -0 b");
    EXPECT_GT(s.stats().journal_bytes, before);
  }  // dropped without a snapshot, like a killed process
  auto s = open();
  EXPECT_EQ(run(s, "ZRANGE z 0 -1 WITHSCORES"), arr({bulk("b"), bulk("0"), bulk("a"), bulk("1")}));
  EXPECT_EQ(run(s, "EXISTS c t"), integer(0));
}

// The snapshot writes its keys in byte order, found from past the bytes they all share: keys
// with one long stem, keys that are prefixes of others, tails shorter and longer than the
// compared window, zero bytes and high bytes all come back, each with its own value.
TEST_F(Persistence, SnapshotOrdersKeysThatShareALongStem) {
  const std::string stem = "application:session:user:";
  std::vector<Bytes> keys = {stem, stem + std::string(1, '\0'), stem + "\xff", stem + "a", stem + "a\0",
                             stem + std::string(15, 'z'), stem + std::string(16, 'z'), stem + std::string(17, 'z'),
                             stem + std::string(16, 'z') + "a", stem + std::string(40, 'm') + "1",
                             stem + std::string(40, 'm') + "0", stem + std::string(40, 'm')};
  for (int i = 0; i < 300; ++i) keys.push_back(stem + std::to_string((i * 7919) % 1000));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::mt19937 shuffle_with(7);
  std::vector<Bytes> added = keys;
  std::shuffle(added.begin(), added.end(), shuffle_with);
  CommandContext ctx;
  ctx.key_prefix = db_key(0, "");
  ctx.admin = true;
  {
    auto s = open();
    for (const auto& k : added) {
      ctx.now_ms = now_ms();
      ASSERT_EQ(s.execute(ctx, Argv{"SET", k, "v" + k}).reply.encoded(2), "+OK\r\n");
    }
    auto saved = s.save_snapshot();
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(*saved);
  }
  fs::remove(journal);  // what comes back comes from the snapshot alone
  auto s = open();
  EXPECT_EQ(run(s, "DBSIZE"), integer(static_cast<std::int64_t>(keys.size())));
  for (const auto& k : keys) {
    ctx.now_ms = now_ms();
    EXPECT_EQ(s.execute(ctx, Argv{"GET", k}).reply.encoded(2), bulk("v" + k)) << k.size();
  }
}

// Large values are copied into room of their own; the small keys copied before and after them
// share blocks as usual, and all of them come back from the snapshot.
TEST_F(Persistence, SnapshotKeepsLargeValuesBetweenSmallOnes) {
  const std::string big(600'000, 'b');
  {
    auto s = open();
    for (int i = 0; i < 50; ++i) run(s, "SET a" + std::to_string(i) + " v" + std::to_string(i));
    CommandContext ctx;
    ctx.key_prefix = db_key(0, "");
    ctx.now_ms = now_ms();
    s.execute(ctx, Argv{"SET", "big", big});
    Argv push{"RPUSH", "list"};
    for (int i = 0; i < 40'000; ++i) push.push_back("element-" + std::to_string(i));
    s.execute(ctx, push);
    s.execute(ctx, Argv{"SET", "big2", big + "2"});
    for (int i = 0; i < 50; ++i) run(s, "SET z" + std::to_string(i) + " w" + std::to_string(i));
    auto saved = s.save_snapshot();
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(*saved);
  }
  fs::remove(journal);
  auto s = open();
  EXPECT_EQ(run(s, "DBSIZE"), integer(103));
  EXPECT_EQ(run(s, "GET big"), bulk(big));
  EXPECT_EQ(run(s, "GET big2"), bulk(big + "2"));
  EXPECT_EQ(run(s, "LLEN list"), integer(40'000));
  EXPECT_EQ(run(s, "LINDEX list 39999"), bulk("element-39999"));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(run(s, "GET a" + std::to_string(i)), bulk("v" + std::to_string(i)));
    EXPECT_EQ(run(s, "GET z" + std::to_string(i)), bulk("w" + std::to_string(i)));
  }
}

// The script cache lives only in the snapshot: what EVAL and SCRIPT LOAD cached before a save
// is there after a reopen, bodies that are not UTF-8 included, and SCRIPT FLUSH is saved too.
TEST_F(Persistence, SnapshotKeepsTheScriptCache) {
  const std::string odd("return '\xff\x00'", 11);
  const std::string odd_digest = sha1_hex(odd);
  auto exec = [](CacheStore& s, Argv argv, std::string_view ns = "") {
    CommandContext ctx;
    ctx.key_prefix = db_key(0, ns);
    ctx.admin = ns.empty();
    return s.execute(ctx, argv).reply.encoded(2);
  };
  {
    auto s = open();
    exec(s, {"EVAL", "return 1", "0"});
    EXPECT_EQ(exec(s, {"SCRIPT", "LOAD", odd}), bulk(odd_digest));
    exec(s, {"EVAL", "return 2", "0"}, std::string("t\x001", 3));
    ASSERT_TRUE(s.save_snapshot());
  }
  {
    auto s = open();
    EXPECT_EQ(exec(s, {"EVALSHA", sha1_hex("return 1"), "0"}), integer(1));
    EXPECT_EQ(exec(s, {"EVALSHA", odd_digest, "0"}), bulk(std::string("\xff\x00", 2)));
    // A tenant's script comes back in its namespace only.
    EXPECT_EQ(exec(s, {"EVALSHA", sha1_hex("return 2"), "0"}, std::string("t\x001", 3)), integer(2));
    EXPECT_EQ(exec(s, {"SCRIPT", "EXISTS", sha1_hex("return 2")}), arr({integer(0)}));
    EXPECT_EQ(exec(s, {"SCRIPT", "FLUSH"}), "+OK\r\n");
    ASSERT_TRUE(s.save_snapshot());
  }
  auto s = open();
  EXPECT_EQ(exec(s, {"SCRIPT", "EXISTS", odd_digest}), arr({integer(0)}));
}

// Commands change keys between the turns of a snapshot's copy, so some keys are copied before
// a change and some after; the snapshot and the journal together must still give exactly the
// state of the moment the cache closed: no INCR or push counted twice, no key lost or revived.
TEST_F(Persistence, ChangesWhileTheSnapshotCopiesAreNeitherLostNorDoubled) {
  auto state_of = [&](CacheStore& s) {
    std::string out;
    for (int i = 0; i < 12; ++i) {
      std::string n = std::to_string(i);
      out += run(s, "MGET c" + n + " d" + n + " new" + n) + run(s, "LRANGE l" + n + " 0 -1");
    }
    return out + run(s, "DBSIZE");
  };
  std::string expected;
  {
    auto s = open();
    for (int i = 0; i < 12; ++i) {
      std::string n = std::to_string(i);
      run(s, "SET c" + n + " 0");
      run(s, "RPUSH l" + n + " a");
      run(s, "SET d" + n + " v");
    }
    int round = 0;
    SnapshotPacing pacing;
    pacing.keys_per_turn = 4;
    pacing.between_turns = [&] {
      std::string n = std::to_string(11 - round % 12);  // ahead of the copy, then behind it
      for (const char* cmd : {"INCR c", "RPUSH l", "INCR c", "DEL d", "SET new"})
        run(s, cmd + n + (cmd[0] == 'R' ? " x" : cmd[0] == 'S' ? " v" : ""));
      ++round;
    };
    auto saved = s.save_snapshot(pacing);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(*saved);
    ASSERT_GT(round, 3);
    run(s, "INCR c0");  // after the copy: journaled as it came
    expected = state_of(s);
  }
  auto s = open();
  EXPECT_EQ(state_of(s), expected);
}

// A key the copy has taken is journaled by its commands from then on, not restated whole; a
// key not yet taken, or left out as expired by the copy's clock, is restated at its first
// change, so a command that still saw it live cannot bring it back without its expiry.
TEST_F(Persistence, OnlyKeysNotYetCopiedAreRestated) {
  CommandContext stale;
  stale.key_prefix = db_key(0, "");
  stale.admin = true;
  std::uint64_t journal_after = 0;
  {
    auto s = open();
    run(s, "SET gone 5 PX 20");
    Argv push{"RPUSH", "big"};
    for (int i = 0; i < 20'000; ++i) push.push_back("element-" + std::to_string(i));
    stale.now_ms = now_ms();
    s.execute(stale, push);
    for (int i = 0; i < 20; ++i) run(s, "SET k" + std::to_string(i) + " 0");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SnapshotPacing pacing;
    pacing.keys_per_turn = 4;
    int round = 0;
    pacing.between_turns = [&] {
      if (round++ > 0) return;
      // The copy has passed "gone" and "big", and no "k" yet.
      run(s, "RPUSH big last");
      run(s, "INCR k19");
      stale.now_ms = now_ms() - 60'000;  // a clock by which "gone" still lives
      EXPECT_EQ(s.execute(stale, Argv{"INCR", "gone"}).reply.encoded(2), integer(6));
    };
    auto saved = s.save_snapshot(pacing);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(*saved);
    journal_after = fs::file_size(journal);
  }
  // The epoch record and three short records, and none of the list's 20,000 elements.
  EXPECT_LT(journal_after, 1000u);
  auto s = open();
  EXPECT_EQ(run(s, "LLEN big"), integer(20'001));
  EXPECT_EQ(run(s, "LINDEX big -1"), bulk("last"));
  EXPECT_EQ(run(s, "GET k19"), bulk("1"));
  EXPECT_EQ(run(s, "GET gone"), kNil);
  EXPECT_EQ(run(s, "DBSIZE"), integer(21));
}

// Large values are taken when the snapshot starts, wherever the copy would reach them: a
// change to one made before the copy gets there is journaled as its command, not restated
// whole, and a large key removed and added again meanwhile is copied afresh.
TEST_F(Persistence, LargeValuesAreTakenAtTheStart) {
  std::uint64_t journal_after = 0;
  std::string expected;
  auto state_of = [&](CacheStore& s) {
    return run(s, "LLEN big") + run(s, "LRANGE big -2 -1") + run(s, "ZCARD zbig") + run(s, "ZSCORE zbig m7") +
           run(s, "ZRANGE gone 0 -1 WITHSCORES") + run(s, "GET k19") + run(s, "DBSIZE");
  };
  {
    auto s = open();
    for (int i = 0; i < 20; ++i) run(s, "SET k" + std::to_string(i) + " 0");
    Argv push{"RPUSH", "big"};
    Argv add{"ZADD", "zbig"}, add_gone{"ZADD", "gone"};
    for (int i = 0; i < 20'000; ++i) push.push_back("element-" + std::to_string(i));
    for (int i = 0; i < 5'000; ++i)
      for (Argv* a : {&add, &add_gone}) {
        a->push_back(std::to_string(i));
        a->push_back("m" + std::to_string(i));
      }
    CommandContext ctx;
    ctx.key_prefix = db_key(0, "");
    ctx.admin = true;
    ctx.now_ms = now_ms();
    for (const Argv* a : {&push, &add, &add_gone}) s.execute(ctx, *a);
    SnapshotPacing pacing;
    pacing.keys_per_turn = 4;
    int round = 0;
    pacing.between_turns = [&] {
      switch (round++) {
        case 0:  // the copy is still among the k keys
          run(s, "RPUSH big last");
          run(s, "ZADD zbig 0.5 m7");
          break;
        case 1:
          run(s, "DEL gone");
          run(s, "ZADD gone 3 again");
          break;
        case 2: run(s, "INCR k19"); break;
      }
    };
    auto saved = s.save_snapshot(pacing);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(*saved);
    ASSERT_GT(round, 3);
    journal_after = fs::file_size(journal);
    expected = state_of(s);
  }
  // The epoch record and a few short records, and none of the large values' elements.
  EXPECT_LT(journal_after, 1000u);
  auto s = open();
  EXPECT_EQ(state_of(s), expected);
  EXPECT_EQ(run(s, "ZRANGE gone 0 -1 WITHSCORES"), arr({bulk("again"), bulk("3")}));
  EXPECT_EQ(run(s, "LRANGE big -1 -1"), arr({bulk("last")}));
}

// A large value is taken at the start of a snapshot by a mark and imaged over the copy's turns
// while commands change it and delete it. The snapshot alone holds each value as it was at the
// start (a value deleted and added again may be taken anew); with the journal (commands only,
// nothing restated) it reads back as it is now. Each case fills two keys, `key` and
// `key` + "del".
struct ImagedCase {
  const char* name;
  std::string key;
  std::string (*fill)(int i);  // the i-th element's arguments
  const char* fill_command;
  const char* read;  // the command that reads a whole key, before the key's name
  const char* read_tail;
  std::vector<std::vector<std::string>> rounds;
  bool all_rounds_run_before_the_end;  // false: the last round lets the walk finish at once
  const char* probe;
  std::string probe_reply;
};

TEST_F(Persistence, LargeValuesChangedWhileImagedReadBack) {
  const ImagedCase cases[] = {
      {"sorted set", "z", [](int i) { return std::to_string(i) + " member-" + std::to_string(10'000 + i); },
       "ZADD", "ZRANGE ", " 0 -1 WITHSCORES",
       {{"ZADD z 100000 member-10001", "ZADD z -1 member-13000", "ZREM z member-13001", "ZADD z 5 new-a"},
        {"ZADD z 99999 new-b", "ZREM z member-10000", "ZINCRBY z 1 member-13500"},
        {"ZADD z 7 member-10000", "ZADD zdel -3 member-12000", "DEL zdel", "ZADD zdel 1 only"},
        {"ZPOPMIN z 3", "ZREMRANGEBYSCORE z 2000 2100", "ZADD zdel 2 more"}},
       true, "ZSCORE z member-10000", bulk("7")},
      // Pushes and pops at both ends while the walk is under way, a list moved onto itself,
      // changes in the middle that let the walk finish at once, and a list deleted and made again.
      {"list", "l", [](int i) { return "element-" + std::to_string(10'000 + i); },
       "RPUSH", "LRANGE ", " 0 -1",
       {{"LPUSH l new-a new-b", "RPOP l", "LPOP l 3", "RPUSH l tail-a"},
        {"RPOP l 5", "LMOVE l l RIGHT LEFT", "LPUSH ldel x", "DEL ldel", "RPUSH ldel only"},
        {"RPOPLPUSH l l", "LPOP l"},
        {"LSET l 100 changed", "LINSERT l BEFORE element-12000 inserted", "RPUSH ldel more"}},
       false, "LINDEX l 100", bulk("changed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto read = [&](const std::string& key) { return std::string(c.read) + key + c.read_tail; };
    std::string at_start, now;
    std::uint64_t journal_after = 0;
    {
      auto s = open();
      CommandContext ctx;
      ctx.key_prefix = db_key(0, "");
      ctx.admin = true;
      ctx.now_ms = now_ms();
      for (const std::string& key : {c.key, c.key + "del"}) {
        Argv add{c.fill_command, key};
        for (int i = 0; i < 4'000; ++i)
          for (auto& word : split(c.fill(i))) add.push_back(std::move(word));
        s.execute(ctx, add);
      }
      at_start = run(s, read(c.key));
      SnapshotPacing pacing;
      pacing.keys_per_turn = 50;
      std::size_t round = 0;
      pacing.between_turns = [&] {
        if (round < c.rounds.size())
          for (const auto& line : c.rounds[round]) run(s, line);
        ++round;
      };
      auto saved = s.save_snapshot(pacing);
      ASSERT_TRUE(saved) << saved.error();
      ASSERT_TRUE(*saved);
      if (c.all_rounds_run_before_the_end)
        ASSERT_GT(round, c.rounds.size());
      else
        ASSERT_EQ(round, c.rounds.size());
      journal_after = fs::file_size(journal);
      now = run(s, read(c.key)) + run(s, read(c.key + "del"));
    }
    EXPECT_LT(journal_after, 2000u);
    const std::string kept = journal + ".kept";
    fs::rename(journal, kept);
    {
      auto s = open();
      EXPECT_EQ(run(s, read(c.key)), at_start);
    }
    fs::rename(kept, journal);
    auto s = open();
    EXPECT_EQ(run(s, read(c.key)) + run(s, read(c.key + "del")), now);
    EXPECT_EQ(run(s, c.probe), c.probe_reply);
  }
}

// While it lives, writes to files past the size given fail (with "File too large") as they
// would on a full disk.
struct FileSizeLimit {
  rlimit before{};
  explicit FileSizeLimit(std::uint64_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit r = before;
    r.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &before); }
};

// Once the journal cannot be written nothing more is acknowledged: a command whose records
// did not reach the file, alone or in a pipelined run, and every write after it answer
// MISCONF, while reads go on. Writes come back once a sync pass wrote what waited, and the
// cache opened again holds every acknowledged write and what was kept in memory.
TEST_F(Persistence, WritesAreRefusedWhileTheJournalCannotBeWritten) {
  const std::string refused = err("MISCONF Errors writing to the journal: File too large");
  const std::string kept = err(
      "MISCONF Errors writing to the journal: File too large; this command's change is kept in memory only "
      "until the journal can be written");
  {
    auto s = open();
    EXPECT_EQ(run(s, "SET a 1"), kOk);
    {
      FileSizeLimit full(fs::file_size(journal));
      EXPECT_EQ(run(s, "SET b 2"), kept);
      for (const char* write : {"SET c 3", "DEL a", "INCR n", "HSET h f v"}) EXPECT_EQ(run(s, write), refused) << write;
      EXPECT_TRUE(run(s, "EVAL \"return redis.call('SET', 'e', 1)\" 0").starts_with("-MISCONF Errors writing")) ;
      EXPECT_EQ(run(s, "GET b"), bulk("2"));
      EXPECT_EQ(run(s, "EVAL \"return redis.call('GET', 'a')\" 0"), bulk("1"));
      EXPECT_TRUE(run(s, "INFO persistence").find("aof_last_write_status:err") != std::string::npos);
      s.sync_journal();
      EXPECT_EQ(run(s, "SET c 3"), refused);
    }
    s.sync_journal();
    EXPECT_EQ(run(s, "SET c 3"), kOk);
    {
      FileSizeLimit full(fs::file_size(journal));
      EXPECT_EQ(run_together(s, {"SET r1 x", "GET a", "SET r2 y"}), (std::vector<std::string>{kept, bulk("1"), kept}));
      EXPECT_EQ(run_together(s, {"GET r1", "SET r3 z"}), (std::vector<std::string>{bulk("x"), refused}));
    }
    s.sync_journal();
    EXPECT_EQ(run_together(s, {"SET r3 z"}), std::vector<std::string>{kOk});
  }
  auto s = open();
  for (const auto& [key, value] : {std::pair{"a", "1"}, {"b", "2"}, {"c", "3"}, {"r1", "x"}, {"r2", "y"}, {"r3", "z"}})
    EXPECT_EQ(run(s, std::string("GET ") + key), bulk(value)) << key;
  EXPECT_EQ(run(s, "EXISTS e n h"), integer(0));
}

// A command that writes several records, the first of which cannot be written, is kept in
// memory whole: every one of its records waits for the journal, not the first alone. A command
// run in a new millisecond writes its time first, and that is such a first record too.
TEST_F(Persistence, ACommandOfSeveralRecordsIsKeptWhole) {
  const std::string kept = err(
      "MISCONF Errors writing to the journal: File too large; this command's change is kept in memory only "
      "until the journal can be written");
  CommandContext ctx;
  ctx.key_prefix = db_key(0, "");
  ctx.admin = true;
  {
    auto s = open();
    EXPECT_EQ(run(s, "SET a 1"), kOk);
    const std::function<std::string()> commands[] = {
        [&] { return run_at(s, "SET single 1", now_ms() + 1'000); },
        [&] {
          ctx.now_ms = now_ms();
          return s.exec_transaction(ctx, {split("SET t1 a"), split("INCR t2"), split("RPUSH t3 x y")}, {}).encoded(2);
        },
        [&] { return run(s, "EVAL \"redis.call('SET', 'e1', 1) redis.call('HSET', 'e2', 'f', 2) return 1\" 0"); },
    };
    for (const auto& command : commands) {
      {
        FileSizeLimit full(fs::file_size(journal));
        EXPECT_EQ(command(), kept);
      }
      s.sync_journal();
      EXPECT_EQ(run(s, "SET after 1"), kOk);
    }
  }
  auto s = open();
  EXPECT_EQ(run(s, "MGET single t1 t2 e1"), arr({bulk("1"), bulk("a"), bulk("1"), bulk("1")}));
  EXPECT_EQ(run(s, "LRANGE t3 0 -1"), arr({bulk("x"), bulk("y")}));
  EXPECT_EQ(run(s, "HGET e2 f"), bulk("2"));
}

TEST_F(Persistence, AppendOnlyOffWritesNothing) {
  {
    auto s = open();
    s.lock()->config.appendonly = false;
    run(s, "SET a 1");
  }
  auto s = open();
  EXPECT_EQ(run(s, "EXISTS a"), integer(0));
}

}  // namespace
}  // namespace tarvik::cache::testing
