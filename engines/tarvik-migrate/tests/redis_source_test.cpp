// The Redis source's parts that need no server: the URL, the reply reader, cluster slots,
// keyspace channels, the re-creation commands, the comparison over two sides held in memory,
// the inspection report, and the local cache behind the command interface.

#include <gtest/gtest.h>

#include <map>

#include "redis/key_comparison.hpp"
#include "redis/key_dump.hpp"
#include "redis/keyspace_follower.hpp"
#include "redis/redis_probe.hpp"
#include "redis/source_database.hpp"

namespace tarvik::migrate {
namespace {

TEST(RedisUrlTest, Parts) {
  auto u = parse_redis_url("redis://db.example");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->host, "db.example");
  EXPECT_EQ(u->port, 6379);
  EXPECT_FALSE(u->user || u->password || u->db || u->tls);
  EXPECT_TRUE(u->verify);

  // For user, password and db, nullopt means the part was absent from the URL, while an empty
  // string means it was written but empty, as in "u:@h".
  struct Case {
    const char* url;
    std::optional<std::string> user, password;
    std::string host;
    std::uint16_t port;
    std::optional<std::uint32_t> db;
  };
  // Text before "@" without a colon is the password, not the user. The last "@" starts the host,
  // so "u:a@b@c@h" gives password "a@b@c" and host "h". Broken percent escapes stay as written:
  // %41 becomes "A", but %zz and %4 are kept. Text after "]" that does not begin with a colon is
  // ignored and the port falls back to 6379. Extra slashes around the database number are dropped.
  const Case cases[] = {
      {"redis://secret@h", std::nullopt, "secret", "h", 6379, std::nullopt},
      {"redis://:pw@h", std::nullopt, "pw", "h", 6379, std::nullopt},
      {"redis://u:@h", "u", "", "h", 6379, std::nullopt},
      {"redis://@h", std::nullopt, "", "h", 6379, std::nullopt},
      {"redis://u:p%40ss@h:7000/2", "u", "p@ss", "h", 7000, 2},
      {"redis://u:a@b@c@h", "u", "a@b@c", "h", 6379, std::nullopt},
      {"redis://u:%41%zz%4@h", "u", "A%zz%4", "h", 6379, std::nullopt},
      {"redis://[::1]:7000", std::nullopt, std::nullopt, "::1", 7000, std::nullopt},
      {"redis://[::1]x7000", std::nullopt, std::nullopt, "::1", 6379, std::nullopt},
      {"redis://h///3//", std::nullopt, std::nullopt, "h", 6379, 3},
  };
  for (const auto& c : cases) {
    auto p = parse_redis_url(c.url);
    // ASSERT ends the test before p is dereferenced. The streamed p.error() runs just on failure,
    // which matters because error() is undefined on an expected that holds a value.
    ASSERT_TRUE(p) << c.url << ": " << p.error();
    EXPECT_EQ(p->user, c.user) << c.url;
    EXPECT_EQ(p->password, c.password) << c.url;
    EXPECT_EQ(p->host, c.host) << c.url;
    EXPECT_EQ(p->port, c.port) << c.url;
    EXPECT_EQ(p->db, c.db) << c.url;
  }
}

TEST(RedisUrlTest, Refusals) {
  // The scheme is matched case-sensitively, a port must fit 16 bits (70000 does not), and a lone
  // ":6379" counts as a missing host rather than falling back to a default one.
  const std::pair<const char*, const char*> cases[] = {
      {"REDIS://h", "a Redis URL starts with redis:// or rediss://"},
      {"http://h", "a Redis URL starts with redis:// or rediss://"},
      {"redis://[::1", "an IPv6 host needs its closing ]"},
      {"redis://", "the Redis URL has no host"},
      {"redis://:6379", "the Redis URL has no host"},
      {"redis://h:70000", "bad port 70000"},
      {"redis://h/x", "bad database number x"},
      // A password with a bare "/" or "?" is refused without a piece of it in the message.
      {"redis://u:pa/ss@h", "the Redis URL's password must write \"/\" as %2F and \"?\" as %3F"},
      {"redis://u:pa?ss@h", "the Redis URL's password must write \"/\" as %2F and \"?\" as %3F"},
  };
  for (const auto& [url, message] : cases) {
    auto p = parse_redis_url(url);
    ASSERT_FALSE(p) << url;
    EXPECT_EQ(p.error(), message) << url;
  }
}

TEST(RedisUrlTest, OnlyAnExplicitOffTurnsCertificateChecksOff) {
  // Checks go off for a bare insecure, for 1 and true, and for ssl_cert_reqs of none or CERT_NONE.
  // Other values, even "yes", keep verification on, so a misspelt option fails towards checking.
  const std::pair<const char*, bool> cases[] = {
      {"rediss://h", true},
      {"rediss://h?insecure", false},
      {"rediss://h?insecure=1", false},
      {"rediss://h?insecure=true", false},
      {"rediss://h?insecure=no", true},
      {"rediss://h?insecure=0", true},
      {"rediss://h?insecure=false", true},
      {"rediss://h?ssl_cert_reqs=CERT_NONE", false},
      {"rediss://h?ssl_cert_reqs=none", false},
      {"rediss://h?ssl_cert_reqs=required", true},
      {"rediss://h?other=1&insecure=yes", true},
  };
  for (const auto& [url, verify] : cases) {
    auto p = parse_redis_url(url);
    ASSERT_TRUE(p) << url;
    EXPECT_TRUE(p->tls);
    EXPECT_EQ(p->verify, verify) << url;
  }
}

// Each call builds its own reader, so no position carries over between cases. Bytes left after the
// first reply are not looked at.
std::expected<RedisReply, std::string> read_one(std::string bytes) {
  MemoryReplyReader r(std::move(bytes));
  return r.read_reply();
}

TEST(RedisReplyTest, ReadsEveryForm) {
  using R = RedisReply;
  // The newer protocol's types are folded onto the older ones: booleans become 0 or 1, sets and
  // pushes become arrays, and a map of 2 pairs becomes a flat array of 4. Doubles and big numbers
  // stay text, so no digits are lost. Bulk strings go by length, so "a\r\nbc" keeps its line
  // break. The verbatim string declares 15 bytes, of which the 4 of "txt:" are removed.
  const std::pair<const char*, RedisReply> cases[] = {
      {"+OK\r\n", R::simple("OK")},
      {"-ERR no\r\n", R::error("ERR no")},
      {":-12\r\n", R::int_(-12)},
      {"$-1\r\n", R::nil_bulk()},
      {"_\r\n", R::nil_bulk()},
      {"*-1\r\n", R::nil_array()},
      {"$0\r\n\r\n", R::bulk("")},
      {"$5\r\na\r\nbc\r\n", R::bulk("a\r\nbc")},
      {"#f\r\n", R::int_(0)},
      {"#t\r\n", R::int_(1)},
      {",3.14\r\n", R::bulk("3.14")},
      {"(123456789012345678901234567890\r\n", R::bulk("123456789012345678901234567890")},
      {"=15\r\ntxt:hello world\r\n", R::bulk("hello world")},
      {"%2\r\n+a\r\n:1\r\n+b\r\n:2\r\n", R::array({R::simple("a"), R::int_(1), R::simple("b"), R::int_(2)})},
      {"~1\r\n$1\r\nx\r\n", R::array({R::bulk("x")})},
      {">2\r\n$1\r\nx\r\n*0\r\n", R::array({R::bulk("x"), R::array({})})},
  };
  for (const auto& [bytes, want] : cases) {
    auto got = read_one(bytes);
    ASSERT_TRUE(got) << bytes << ": " << got.error();
    EXPECT_EQ(*got, want) << bytes;
  }
}

TEST(RedisReplyTest, RefusesBrokenReplies) {
  // Input that is empty, or that stops inside a bulk body, reads as a closed connection. A line
  // that has started but lacks its full \r\n reads as cut short, and a bare \n does not end a
  // line.
  const std::pair<const char*, const char*> cases[] = {
      {"", "the connection was closed"},
      {":abc\r\n", "bad length or number abc"},
      {"!oops\r\n", "unexpected reply type !"},
      {"+OK\n", "a reply line was cut short"},
      {"\n", "a reply line was cut short"},
      {"+OK", "a reply line was cut short"},
      {"$5\r\nab", "the connection was closed"},
  };
  for (const auto& [bytes, message] : cases) {
    auto got = read_one(bytes);
    ASSERT_FALSE(got) << bytes;
    EXPECT_EQ(got.error(), message) << bytes;
  }
  // No type byte, or a count below -1: refused, and a huge declared count reserves nothing.
  for (const char* bad : {"\r\n", "$-2\r\n", "*-5\r\n", "%-1\r\n", "*9223372036854775807\r\n"}) EXPECT_FALSE(read_one(bad)) << bad;
}

TEST(RedisReplyTest, Conversions) {
  using R = RedisReply;
  EXPECT_EQ(reply_to_bytes(R::int_(7)), "7");
  EXPECT_EQ(reply_to_bytes(R::nil_bulk()), std::nullopt);
  EXPECT_EQ(reply_to_i64(R::bulk("-42")), -42);
  EXPECT_EQ(reply_to_i64(R::bulk("-")), std::nullopt);
  EXPECT_EQ(reply_to_i64(R::bulk("")), std::nullopt);
  // Number text is taken from a bulk reply but not from a simple string.
  EXPECT_EQ(reply_to_i64(R::simple("5")), std::nullopt);
  // A value past the 64-bit range gives nullopt; it is not clamped or wrapped.
  EXPECT_EQ(reply_to_i64(R::bulk("99999999999999999999")), std::nullopt);
  // One element that has no byte form, here the nested array, fails the whole list instead of
  // being skipped.
  EXPECT_EQ(reply_to_byte_list(R::array({R::bulk("a"), R::array({})})), std::nullopt);
  // The flat array is read in pairs. The second "a" overwrites the first, and the unpaired "tail"
  // is dropped, which leaves one entry holding 2.
  auto m = reply_to_map(R::array({R::bulk("a"), R::int_(1), R::bulk("a"), R::int_(2), R::bulk("tail")}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at("a"), R::int_(2));
}

TEST(RedisClusterTest, KeySlots) {
  // 12739 is 0x31C3, the standard CRC-16/XMODEM check value for this text. It is below 16384, so
  // the reduction to a slot leaves it unchanged.
  EXPECT_EQ(key_slot("123456789"), 12739);
  EXPECT_EQ(key_slot("{user1}:a"), key_slot("{user1}:b"));
  EXPECT_EQ(key_slot("{user1}:a"), key_slot("user1"));
  // An empty tag, or none closed, hashes the whole key.
  EXPECT_NE(key_slot("{}x"), key_slot("x"));
  // The tag ends at the first "}" after the first "{". Here that leaves an empty tag, and the
  // later "}" does not rescue it.
  EXPECT_NE(key_slot("{}a}b"), key_slot("a"));
  EXPECT_NE(key_slot("abc{"), key_slot("abc"));
  EXPECT_EQ(key_slot(""), 0);
  const std::vector<SlotRange> slots = {{0, 5460, 0}, {5461, 10922, 1}, {10923, 16383, 2}};
  // A group holds positions in the input list, not the keys themselves, so results fetched per
  // target can be put back in the caller's order.
  auto groups = group_keys_by_target(slots, {"123456789", "{user1}:a", "x"});
  std::size_t placed = 0;
  for (const auto& [t, positions] : groups) placed += positions.size();
  EXPECT_EQ(placed, 3u);
  EXPECT_EQ(groups[2], (std::vector<std::size_t>{0, 2}));  // slots 12739 and 16287
  // Without a slot table every key goes to target 0, the single-server case.
  EXPECT_EQ(group_keys_by_target({}, {"a", "b"}).at(0), (std::vector<std::size_t>{0, 1}));
}

TEST(RedisClusterTest, DatabaseNumbers) {
  // A suffix that is missing, not a number, negative or too large for 32 bits gives 0: 4294967295
  // still fits, 4294967296 does not.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"db12", 12}, {"db", 0}, {"dbx", 0}, {"db-1", 0}, {"db+7", 7}, {"db4294967296", 0}, {"db4294967295", 4294967295u}};
  for (const auto& [name, n] : cases) EXPECT_EQ(database_number(name), n) << name;
}

TEST(RedisFollowerTest, ChannelKeys) {
  EXPECT_EQ(keyspace_channel_key("__keyspace@3__:k"), (ChangedKey{3, "k"}));
  // The key starts after the first "__:", so a key that contains the same separator comes through
  // whole.
  EXPECT_EQ(keyspace_channel_key("__keyspace@0__:a__:b"), (ChangedKey{0, "a__:b"}));
  EXPECT_EQ(keyspace_channel_key("__keyspace@12__:"), (ChangedKey{12, ""}));
  // Keyevent channels carry an event name where keyspace channels carry the key, so reading one
  // here would report a key called "set".
  EXPECT_EQ(keyspace_channel_key("__keyevent@0__:set"), std::nullopt);
  EXPECT_EQ(keyspace_channel_key("__keyspace@x__:k"), std::nullopt);
  EXPECT_EQ(keyspace_channel_key("__keyspace@1_k"), std::nullopt);
}

TEST(RedisProbeTest, VersionsAndNotifications) {
  // The flags are the expected answers for 7.0 and 7.4. A higher major version passes whatever its
  // minor is, so 8.0.1 is at least 7.4. A bare "7" counts as 7.0, and text that does not parse
  // counts as too old.
  const std::tuple<const char*, bool, bool> versions[] = {
      {"7.2.4", true, false}, {"7.4.0", true, true}, {"8.0.1", true, true}, {"6.2.14", false, false},
      {"7", true, false},     {"", false, false},    {"x.y", false, false}};
  for (const auto& [v, abs, field] : versions) {
    EXPECT_EQ(version_at_least(v, 0), abs) << v;
    EXPECT_EQ(version_at_least(v, 4), field) << v;
  }
  // Two things are required, in any order: K for keyspace channels, and all the needed event
  // classes, given as A or letter by letter. "EA" lacks K, and "KEx" has K but just the expired
  // events.
  for (const char* on : {"KEA", "Kg$lshzxet", "AK"}) EXPECT_TRUE(notifications_cover(on)) << on;
  for (const char* off : {"", "Ex", "KEx", "EA"}) EXPECT_FALSE(notifications_cover(off)) << off;
}

TEST(RedisProbeTest, InspectionIssues) {
  RedisProbe p;
  p.name = "Redis";
  p.version = "6.2.14";
  p.targets = {RedisUrl{}, RedisUrl{}, RedisUrl{}};
  p.slots = {{0, 100, 0}};
  p.dbs = {{0, 10}, {300, 2}};
  p.modules = {"ReJSON", "search"};
  p.memory = 8 * 1048576;
  p.notify = std::string("Ex");
  cache::CacheStore local(1048576);
  const SourceSchema s = redis_inspection(p, &local);
  EXPECT_EQ(s.kind, "redis");
  EXPECT_EQ(s.version, "Redis 6.2.14, cluster of 3 primaries");
  ASSERT_EQ(s.tables.size(), 2u);
  EXPECT_EQ(s.tables[1].name, "db300");
  EXPECT_EQ(s.tables[1].estimatedRows, 2);
  // Indexing by object makes the checks independent of the order in which issues are reported. An
  // issue that is absent shows up as a default one and fails its message check.
  std::map<std::string, Issue> by_object;
  for (const auto& i : s.issues) by_object[i.object] = i;
  EXPECT_EQ(by_object["modules"].message, "keys of module types (ReJSON, search) are not copied; each one is listed when met");
  EXPECT_EQ(by_object["expiries"].level, Level::Info);
  // A database the cache cannot hold is refused, never folded onto another one.
  EXPECT_EQ(by_object["db300"].level, Level::Error);
  EXPECT_EQ(by_object["db300"].message, "database 300 cannot be copied: the cache's databases are numbered 0 to 255");
  EXPECT_EQ(by_object["memory"].level, Level::Error);
  EXPECT_EQ(by_object["memory"].message,
            "the source holds about 8 MB of data; this database's cache is limited to 1 MB: raise the cache's memory "
            "limit first");
  // "Ex" does not cover what the follower needs, but the setting could be read, so capture is
  // still offered, with a note that it will be changed and restored.
  EXPECT_TRUE(s.changeCapture);
  EXPECT_EQ(s.changeCaptureNote,
            "keyspace notifications (Ex) are turned on with K and A for the migration and set back after");

  // When the setting cannot be read, capture is reported as unavailable and the server's own error
  // is quoted in the note.
  p.notify = std::unexpected(std::string("ERR unknown command 'CONFIG'"));
  // 255 is the highest database the cache holds, and a null cache gives no limit to compare memory
  // with, so no Error-level issue may appear.
  p.dbs = {{255, 1}};
  const SourceSchema refused = redis_inspection(p, nullptr);
  EXPECT_FALSE(refused.changeCapture);
  EXPECT_NE(refused.changeCaptureNote.find("(ERR unknown command 'CONFIG')"), std::string::npos);
  EXPECT_TRUE(std::ranges::none_of(refused.issues, [](const Issue& i) { return i.level == Level::Error; }));
}

// ---------------------------------------------------------------------------------------
// Re-creation commands

TEST(RedisRestoreTest, CommandsOfEachKind) {
  using C = std::vector<RedisCommand>;
  EXPECT_EQ(restore_commands("k", std::nullopt), (C{{"DEL", "k"}}));
  // A module key yields no commands at all, not even DEL, so whatever the target holds under that
  // name is left in place.
  EXPECT_EQ(restore_commands("k", KeyDump{"k", std::nullopt, DumpModule{"ReJSON-RL"}}), C{});
  // DEL comes first so that nothing of an older value or type remains. The expiry comes last
  // because it can be set just on a key that exists.
  EXPECT_EQ(restore_commands("k", KeyDump{"k", 99, DumpStr{"v"}}), (C{{"DEL", "k"}, {"SET", "k", "v"}, {"PEXPIREAT", "k", "99"}}));
  // The dump stores member then score, while ZADD takes score then member. Scores pass through as
  // text.
  EXPECT_EQ(restore_commands("z", KeyDump{"z", std::nullopt, DumpZSet{{{"a", "inf"}, {"b", "1e-05"}}}}),
            (C{{"DEL", "z"}, {"ZADD", "z", "inf", "a", "1e-05", "b"}}));
  // Field expiries follow the HSET that creates the fields, and the "1" after FIELDS is the number
  // of fields named. Field b has no expiry and gets no command.
  const KeyDump hash{"h", 500, DumpHash{{{"a", "1", 70}, {"b", "2", std::nullopt}}}};
  EXPECT_EQ(restore_commands("h", hash), (C{{"DEL", "h"},
                                            {"HSET", "h", "a", "1", "b", "2"},
                                            {"HPEXPIREAT", "h", "70", "FIELDS", "1", "a"},
                                            {"PEXPIREAT", "h", "500"}}));
  std::vector<RedisBytes> items(2500, "x");
  auto list = restore_commands("l", KeyDump{"l", std::nullopt, DumpList{items}});
  // Items are pushed in runs of 1000: after the DEL come 1000, 1000 and 500 items, each command
  // adding two words for its name and key.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].size(), 1002u);
  EXPECT_EQ(list[2].size(), 1002u);
  EXPECT_EQ(list[3].size(), 502u);
}

TEST(RedisRestoreTest, StreamCommands) {
  using C = std::vector<RedisCommand>;
  // A stream with no entries and no groups still has to exist. XADD with MAXLEN 0 creates it and
  // trims the placeholder at once, then XSETID, which needs an existing key, sets the counters.
  StreamDump empty;
  empty.last_generated_id = "5-0";
  empty.entries_added = 3;
  empty.max_deleted_id = "4-0";
  C out;
  stream_restore_commands("s", empty, out);
  EXPECT_EQ(out, (C{{"XADD", "s", "MAXLEN", "0", "5-0", "_", "_"},
                    {"XSETID", "s", "5-0", "ENTRIESADDED", "3", "MAXDELETEDID", "4-0"}}));

  // XADD refuses the id 0-0, so a stream that never had an entry is created with 0-1 and then set
  // back to 0-0.
  StreamDump never;
  out.clear();
  stream_restore_commands("s", never, out);
  EXPECT_EQ(out[0][4], "0-1");
  EXPECT_EQ(out[1][2], "0-0");

  StreamDump groups;
  // With groups, the first XGROUP CREATE makes the stream through MKSTREAM and no placeholder
  // entry is needed. A read count of 0 is known and is sent as ENTRIESREAD 0; nullopt means
  // unknown, so the argument is left out for b.
  groups.groups = {{"a", "0-0", 0, {"a1", "z1"}, {}}, {"b", "0-0", std::nullopt, {}, {}}};
  out.clear();
  stream_restore_commands("s", groups, out);
  EXPECT_EQ(out, (C{{"XGROUP", "CREATE", "s", "a", "0-0", "MKSTREAM", "ENTRIESREAD", "0"},
                    {"XSETID", "s", "0-0", "ENTRIESADDED", "0", "MAXDELETEDID", "0-0"},
                    {"XGROUP", "CREATECONSUMER", "s", "a", "a1"},
                    {"XGROUP", "CREATECONSUMER", "s", "a", "z1"},
                    {"XGROUP", "CREATE", "s", "b", "0-0"}}));

  // Pending ids whose entries are gone (10-0 orders after 9-0) are added for their claims,
  // then deleted, and the source's largest deleted id is set again.
  StreamDump deleted;
  deleted.entries = {{"9-0", {"f", "v"}}};
  deleted.last_generated_id = "10-0";
  deleted.entries_added = 3;
  deleted.max_deleted_id = "2-0";
  deleted.groups = {{"g", "10-0", 3, {"c"}, {{"2-0", "c", 5, 1}, {"9-0", "c", 5, 1}, {"10-0", "c", 5, 2}}}};
  out.clear();
  stream_restore_commands("s", deleted, out);
  // FORCE creates the pending record although the entry was never delivered to the group. IDLE and
  // RETRYCOUNT restore its delivery state, and the minimum idle time of 0 lets the claim go
  // through at once.
  auto claim = [](std::string id, std::string count) -> RedisCommand {
    return {"XCLAIM", "s", "g", "c", "0", std::move(id), "IDLE", "5", "RETRYCOUNT", std::move(count), "FORCE", "JUSTID"};
  };
  EXPECT_EQ(out, (C{{"XADD", "s", "2-0", "_", "_"},
                    {"XADD", "s", "9-0", "f", "v"},
                    {"XADD", "s", "10-0", "_", "_"},
                    {"XSETID", "s", "10-0", "ENTRIESADDED", "3", "MAXDELETEDID", "2-0"},
                    {"XGROUP", "CREATE", "s", "g", "10-0", "ENTRIESREAD", "3"},
                    {"XGROUP", "CREATECONSUMER", "s", "g", "c"},
                    claim("2-0", "1"),
                    claim("9-0", "1"),
                    claim("10-0", "2"),
                    {"XDEL", "s", "2-0", "10-0"},
                    {"XSETID", "s", "10-0", "ENTRIESADDED", "3", "MAXDELETEDID", "2-0"}}));
}

// ---------------------------------------------------------------------------------------
// The comparison over two sides in memory

class MemorySide final : public KeySide {
 public:
  // The map must be ordered, since the scan resumes from the last key it returned.
  std::map<RedisBytes, KeyDump> keys;
  // Kept small so that even a few keys take several scan rounds. It must be at least 1, because
  // scan_step takes out.back() when keys remain.
  std::size_t per_round = 2;

  // With keys a, b and c, the first round returns a and b and leaves cursor "b"; the second
  // returns c and sets "0" and done. Resuming with upper_bound works even if the cursor's key was
  // erased in between, as a repair may do.
  std::expected<std::vector<RedisBytes>, std::string> scan_step(ScanState& s) override {
    std::vector<RedisBytes> out;
    auto it = s.cursor.empty() || s.cursor == "0" ? keys.begin() : keys.upper_bound(s.cursor);
    for (; it != keys.end() && out.size() < per_round; ++it) out.push_back(it->first);
    s.cursor = it == keys.end() ? "0" : out.back();
    if (s.cursor == "0") s.done = true;
    return out;
  }
  // The result lines up with ks by position, with nullopt for a key that does not exist.
  std::expected<std::vector<std::optional<KeyDump>>, std::string> dump_batch(const std::vector<RedisBytes>& ks) override {
    std::vector<std::optional<KeyDump>> out;
    for (const auto& k : ks) {
      auto it = keys.find(k);
      out.push_back(it == keys.end() ? std::nullopt : std::optional<KeyDump>(it->second));
    }
    return out;
  }
  // An empty dump means the key must not exist, so it is erased; erasing an absent key still
  // counts as a write.
  std::expected<void, std::string> write_key(const RedisBytes& k, const std::optional<KeyDump>& d) override {
    ++writes;
    if (d) keys[k] = *d;
    else keys.erase(k);
    return {};
  }
  std::expected<std::vector<bool>, std::string> keys_exist(const std::vector<RedisBytes>& ks) override {
    std::vector<bool> out;
    for (const auto& k : ks) out.push_back(keys.contains(k));
    return out;
  }
  int writes = 0;
  void put(const KeyDump& d) { keys[d.key] = d; }
};

KeyDump str(std::string k, std::string v, std::optional<std::int64_t> exp = std::nullopt) {
  return {std::move(k), exp, DumpStr{std::move(v)}};
}

TEST(RedisComparisonTest, FindingsAndCounts) {
  MemorySide src, local;
  src.put(str("same", "1"));
  local.put(str("same", "1"));
  src.put(str("changed", "new"));
  local.put(str("changed", "old"));
  src.put(str("missing", "x"));
  local.put(str("extra", "y"));
  src.put(str("ttl", "v", 1000));
  local.put(str("ttl", "v", 1500));
  src.put({"mod", std::nullopt, DumpModule{"ReJSON-RL"}});
  src.put({"list", std::nullopt, DumpList{{"a", "b"}}});
  local.put({"list", std::nullopt, DumpList{{"b", "a"}}});
  StreamDump s1, s2;
  s1.groups = s2.groups = {{"g", "0-0", std::nullopt, {"c"}, {{"1-1", "c", 10, 1}}}};
  // Idle time grows with the clock, so a difference in it alone must not count as a mismatch.
  s2.groups[0].pending[0].idle_ms = 99999;
  src.put({"stream", std::nullopt, DumpStream{s1}});
  local.put({"stream", std::nullopt, DumpStream{s2}});
  std::atomic<bool> cancel{false};

  // The tolerance of 1000 ms covers the 500 ms between the two ttl keys. Findings from the
  // reference side come first in key order; keys found just on the other side follow.
  auto loose = compare_keyspaces(src, local, "db0", false, 1000, cancel);
  ASSERT_TRUE(loose) << loose.error();
  EXPECT_EQ(loose->check.name, "db0");
  EXPECT_EQ(loose->check.sourceRows, 7);
  EXPECT_EQ(loose->check.compared, 7);
  EXPECT_EQ(loose->check.targetRows, 6);
  EXPECT_EQ(loose->check.mismatched, 5);
  EXPECT_EQ(loose->check.examples,
            (std::vector<std::string>{"\"changed\" differs", "\"list\" differs", "\"missing\" is missing",
                                      "\"mod\" is a ReJSON-RL (module type, not copied)", "\"extra\" exists only on one side"}));
  auto strict = compare_keyspaces(src, local, "db0", false, 1, cancel);
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->check.mismatched, 6);  // the expiries 500 ms apart now differ

  auto fixed = compare_keyspaces(src, local, "db0", true, 1, cancel);
  ASSERT_TRUE(fixed) << fixed.error();
  // Changed, list, missing and ttl are written and extra is deleted. The target stays at 6 keys
  // because missing was added as extra went.
  EXPECT_EQ(fixed->repaired, 5u);
  EXPECT_EQ(fixed->check.mismatched, 1);  // the module key, left alone
  EXPECT_EQ(fixed->check.targetRows, 6);
  EXPECT_FALSE(local.keys.contains("mod"));
  EXPECT_FALSE(local.keys.contains("extra"));
  auto again = compare_keyspaces(src, local, "db0", false, 1, cancel);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->check.mismatched, 1);

  // A cancelled run returns an error instead of partial counts, which could be mistaken for a
  // finished comparison.
  cancel = true;
  auto stopped = compare_keyspaces(src, local, "db0", false, 1, cancel);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled");
}

TEST(RedisComparisonTest, RepairNeverDeletesKeysOfTypesNotCopied) {
  // Rollback: the local cache is the reference and the source the side repaired. A module
  // key at the source has no local copy by nature and must survive.
  MemorySide local, source;
  local.put(str("a", "1"));
  source.put(str("a", "1"));
  source.put({"json", std::nullopt, DumpModule{"ReJSON-RL"}});
  source.put(str("stale", "gone locally"));
  std::atomic<bool> cancel{false};
  // The first argument is the reference and the second is the side written to. Of the two keys
  // that local lacks, just the string is deleted.
  auto r = compare_keyspaces(local, source, "db0", true, 1, cancel);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->repaired, 1u);
  EXPECT_TRUE(source.keys.contains("json"));
  EXPECT_FALSE(source.keys.contains("stale"));
}

TEST(RedisComparisonTest, ScoresCompareAsNumbers) {
  auto z = [](std::string score) { return KeyDump{"z", std::nullopt, DumpZSet{{{"m", std::move(score)}}}}; };
  // Both texts parse to the same double; the longer one is its 17-digit form. Comparing the text
  // would report a difference where there is none.
  EXPECT_TRUE(dumps_equal(z("1e-05"), z("1.0000000000000001e-05"), 1));
  EXPECT_TRUE(dumps_equal(z("inf"), z("+inf"), 1));
  EXPECT_FALSE(dumps_equal(z("1"), z("2"), 1));
  // A score that is not a number does not equal one that is.
  EXPECT_FALSE(dumps_equal(z("1"), z("one"), 1));
  EXPECT_FALSE(dumps_equal(z("inf"), z("-inf"), 1));
}

TEST(RedisComparisonTest, TwelveFindingsKeepTenExamples) {
  MemorySide src, local;
  for (int i = 0; i < 12; ++i) src.put(str("k" + std::to_string(10 + i), "v"));
  std::atomic<bool> cancel{false};
  auto r = compare_keyspaces(src, local, "db1", false, 1, cancel);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->check.mismatched, 12);
  // The list of examples stops at 10, while the mismatch count goes on to the full 12.
  EXPECT_EQ(r->check.examples.size(), 10u);
  MemorySide none1, none2;
  auto empty = compare_keyspaces(none1, none2, "db2", false, 1, cancel);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->check, (TableCheck{"db2", 0, 0, 0, 0, {}}));
}

// ---------------------------------------------------------------------------------------
// The local cache behind the command interface

TEST(RedisLocalCacheTest, EveryKindRoundTripsThroughTheCache) {
  cache::CacheStore store;
  LocalDatabase db3(store, 3);
  StreamDump s;
  s.entries = {{"1-1", {"f", "v"}}, {"2-0", {"g", "w"}}};
  // The last id lies above the highest entry, 2-0, and more entries were added than remain, so
  // these counters cannot be rebuilt from the entries and must be carried over themselves.
  s.last_generated_id = "5-0";
  s.entries_added = 4;
  s.max_deleted_id = "3-0";
  // Bob has nothing pending and g2 has no consumers; both must survive although no claim would
  // create them.
  s.groups = {{"g1", "1-1", 1, {"alice", "bob"}, {{"1-1", "alice", 0, 2}}}, {"g2", "0-0", 0, {}, {}}};
  // One hour ahead in milliseconds, so that neither the set nor the hash field expires before it
  // is read back.
  const std::int64_t later = static_cast<std::int64_t>(cache::now_ms()) + 3600000;
  // The string is built with an explicit length of 7 so that its zero byte and the "x" after it
  // are kept. The list repeats "b" to show that order and duplicates survive.
  const std::vector<KeyDump> dumps = {
      str("s", std::string("bytes\0x", 7)),
      {"l", std::nullopt, DumpList{{"b", "a", "b"}}},
      {"set", later, DumpSet{{"a", "b"}}},
      {"z", std::nullopt, DumpZSet{{{"m1", "1.5"}, {"m2", "inf"}}}},
      {"h", std::nullopt, DumpHash{{{"f1", "v1", later}, {"f2", "v2", std::nullopt}}}},
      {"st", std::nullopt, DumpStream{s}},
  };
  std::vector<RedisBytes> keys;
  for (const auto& d : dumps) {
    auto w = db3.write_key(d.key, d);
    ASSERT_TRUE(w) << d.key << ": " << w.error();
    keys.push_back(d.key);
  }
  // Placed last so that the final slot of the batch shows how a key that does not exist is
  // returned.
  keys.push_back("absent");
  auto back = db3.dump_batch(keys);
  ASSERT_TRUE(back) << back.error();
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    ASSERT_TRUE((*back)[i]) << dumps[i].key;
    // With a tolerance of 0, expiries must come back to the exact millisecond.
    EXPECT_TRUE(dumps_equal(dumps[i], *(*back)[i], 0)) << dumps[i].key;
  }
  EXPECT_FALSE(back->back());
  // Another cache database does not see them.
  LocalDatabase db0(store, 0);
  auto exist = db0.keys_exist({"s", "l"});
  ASSERT_TRUE(exist);
  EXPECT_EQ(*exist, (std::vector<bool>{false, false}));
}

TEST(RedisLocalCacheTest, RefusedTransactionNamesTheCommand) {
  cache::CacheStore store;
  LocalCacheConn conn(store, 0);
  // LPUSH fails because SET has just made k a string. The error must name the command that failed,
  // not the first of the transaction.
  auto r = conn.transaction({{"SET", "k", "v"}, {"LPUSH", "k", "x"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("LPUSH: WRONGTYPE")) << r.error();
}

TEST(RedisLocalCacheTest, AFullCacheNamesTheKeyAndTheLimit) {
  cache::CacheStore store(1048576);
  LocalDatabase db(store, 0);
  const std::vector<RedisBytes> keys = {"small", "huge"};
  // The dumps pair with the keys by index. "huge" is 3 MB against a limit of 1 MB, while "small"
  // fits, so the error has to single out the second key.
  const std::vector<std::optional<KeyDump>> dumps = {str("small", "x"), str("huge", std::string(3 << 20, 'h'))};
  auto r = db.write_keys(keys, dumps);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("huge: SET: OOM")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" (the database's cache is full: raise its memory limit)")) << r.error();
}

}  // namespace
}  // namespace tarvik::migrate
