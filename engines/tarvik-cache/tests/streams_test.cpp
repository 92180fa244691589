/*
 * Checks the stream commands: ids, trimming, ranges, blocking reads, consumer groups, dump and
 * restore, and the bookkeeping of memory. Most tests run a script on one store, where each line
 * builds on the stream, the groups and the delivery counts left by earlier lines. Some go on to
 * search XINFO replies for a label followed by its value. Where a test needs the reply object or
 * the request to block rather than encoded text, it sets ctx.now_ms and calls store.execute
 * itself.
 */
#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

using Streams = CacheFixture;

const std::string kNullArray = "*-1\r\n";
const std::string kTop = err("ERR The ID specified in XADD is equal or smaller than the target stream top item");
const std::string kBadId = err("ERR Invalid stream ID specified as stream command argument");

// Builds the expected form of one entry, an array of the id and a flat array of fields:
// entry("1-1", {"a", "1"}) holds "1-1" and then [a, 1]. The fields are encoded first because arr
// joins parts that are already encoded.
std::string entry(const std::string& id, const std::vector<std::string>& fields) {
  std::vector<std::string> f;
  for (const auto& x : fields) f.push_back(bulk(x));
  return arr({bulk(id), arr(f)});
}

// Two "*" ids in the same millisecond differ in sequence, -0 then -1. When the sequence, or the
// whole id, is at its largest, nothing can follow and the add is refused. On t, MAXLEN ~ 2 trims
// exactly, leaving 2-0 and 3-0, and MINID 3 then drops 2-0. XDEL with a bad id deletes nothing, so
// the next XDEL still finds 3-0, and it counts the repeated id once.
TEST_F(Streams, IdsAppendAndTrim) {
  const std::string now = std::to_string(clock_ms);
  script({
      {"XADD k * f v", bulk(now + "-0")},
      {"XADD k * f v", bulk(now + "-1")},
      {"XADD s 5 a 1", bulk("5-0")},
      {"XADD s 5-* a 2", bulk("5-1")},
      // An id written out with the largest sequence is stored as written, not read as "5-*".
      {"XADD s 5-18446744073709551615 a 3", bulk("5-18446744073709551615")},
      {"XADD s 5-* a 4", kTop},
      {"XADD s * a 5", bulk(now + "-0")},
      {"XADD e 18446744073709551615-18446744073709551615 a 1", bulk("18446744073709551615-18446744073709551615")},
      {"XADD e * a 2", err("ERR The stream has exhausted the last possible ID, unable to add more items")},
      {"XADD n 0-0 f v", err("ERR The ID specified in XADD must be greater than 0-0")},
      {"EXISTS n", integer(0)},  // the refused XADD made no stream
      {"XADD n 0-* f v", bulk("0-1")},
      {"XADD k * f", err("ERR wrong number of arguments for 'xadd' command")},
      {"XADD k MAXLEN -1 * f v", err("ERR The MAXLEN argument must be >= 0.")},
      {"XADD k MAXLEN 10 LIMIT abc * f v", kNotInt},
      {"XADD k MAXLEN 2 NOMKSTREAM * f v", kBadId},
      {"XADD absent nomkstream * f v", kNil},
      {"EXISTS absent", integer(0)},
      {"XADD m MAXLEN 0 9-9 f v", bulk("9-9")},
      {"XLEN m", integer(0)},
      {"XADD m 9-9 f v", kTop},  // an emptied stream keeps its top
      {"XADD t 1 a 1", bulk("1-0")},
      {"XADD t 2 a 1", bulk("2-0")},
      {"XADD t MAXLEN ~ 2 3 a 1", bulk("3-0")},
      {"XLEN t", integer(2)},
      {"XTRIM t MINID 3", integer(1)},
      {"XTRIM t MAXLEN 5 extra", kSyntax},
      {"XTRIM absent MAXLEN 1", integer(0)},
      {"XDEL t 3-0 bad", kBadId},
      {"XDEL t 3-0 3-0", integer(1)},
      {"SET str x", kOk},
      {"XADD str * f v", kWrongType},
  });
}

// A bound without a sequence covers its whole millisecond, so "2 2" finds 2-1. In XREAD, "+"
// returns the last entry and "$" only what comes later. For a missing key the id is not judged at
// all. The accepted XSETID near the end moves the top to 7-0 and the added count to 10, and the
// checks after the script rely on both.
TEST_F(Streams, RangesAndReads) {
  run("XADD k 1-1 a 1");
  run("XADD k 2-1 b 2");
  run("XADD k 3-1 c 3");
  script({
      {"XRANGE k - +", arr({entry("1-1", {"a", "1"}), entry("2-1", {"b", "2"}), entry("3-1", {"c", "3"})})},
      {"XRANGE k + -", arr({})},
      {"XRANGE k - + COUNT 0", kNullArray},
      {"XRANGE k (1-1 (1-1", arr({})},
      {"XRANGE k 2 2", arr({entry("2-1", {"b", "2"})})},
      {"XRANGE k (1-1 +", arr({entry("2-1", {"b", "2"}), entry("3-1", {"c", "3"})})},
      {"XREVRANGE k + - COUNT 1", arr({entry("3-1", {"c", "3"})})},
      {"XRANGE k - + FOO 1", kSyntax},
      {"XRANGE k x +", kBadId},
      {"XREAD STREAMS k 2-1", arr({arr({bulk("k"), arr({entry("3-1", {"c", "3"})})})})},
      {"XREAD STREAMS k +", arr({arr({bulk("k"), arr({entry("3-1", {"c", "3"})})})})},
      {"XREAD STREAMS k $", kNullArray},
      {"XREAD COUNT 0 STREAMS k 0", kNullArray},
      {"XREAD STREAMS nokey not-an-id", kNullArray},
      {"XREAD STREAMS k j 0", err("ERR Unbalanced 'xread' list of streams: for each stream key an ID or '$' must be specified.")},
      {"XREAD BLOCK -1 STREAMS k 0", err("ERR timeout is negative")},
      {"XSETID k 2-0", err("ERR The ID specified in XSETID is smaller than the target stream top item")},
      {"XSETID k 7-0 ENTRIESADDED -1", kNotInt},
      {"XSETID nokey 1-0", err("ERR no such key")},
      // Counters that would contradict the stream are refused, and change nothing.
      {"XSETID k 7-0 ENTRIESADDED 1", err("ERR The entries_added specified in XSETID is smaller than the target stream length")},
      {"XSETID k 7-0 MAXDELETEDID 8-0", err("ERR The ID specified in XSETID is smaller than the provided max_deleted_entry_id")},
      {"XSETID k 7-0 ENTRIESADDED 10 MAXDELETEDID 1-0", kOk},
      {"XADD k 7-0 f v", kTop},
      {"XINFO FOO k", err("ERR unknown subcommand 'FOO'. Try XINFO HELP.")},
      {"XINFO FOO nokey", err("ERR no such key")},
      {"XINFO STREAM k COUNT 5", kSyntax},
  });
  std::string info = run("XINFO STREAM k");
  // Label and value are searched for as one string, so a 7-0 elsewhere in the reply cannot satisfy
  // the check.
  EXPECT_NE(info.find(bulk("last-generated-id") + bulk("7-0")), std::string::npos) << info;
  EXPECT_NE(info.find(bulk("entries-added") + integer(10)), std::string::npos) << info;
  // A blocking read of "$" waits, and remembers where the stream ended.
  ctx.may_block = true;
  ctx.now_ms = clock_ms;
  // BLOCK 0 means waiting without a limit, hence no timeout_ms. Each position pairs the index of
  // an id among the command's words, counted from 0 at XREAD, with the id that "$" stood for: word
  // 6 becomes k's top 7-0, and word 7 becomes 0-0 because nokey has no stream.
  auto out = store.execute(ctx, split("XREAD BLOCK 0 STREAMS k nokey $ $"));
  ASSERT_TRUE(out.block.has_value());
  EXPECT_FALSE(out.block->timeout_ms.has_value());
  ASSERT_EQ(out.block->positions.size(), 2u);
  EXPECT_EQ(out.block->positions[0], (std::pair<std::size_t, Bytes>{6, "7-0"}));
  EXPECT_EQ(out.block->positions[1], (std::pair<std::size_t, Bytes>{7, "0-0"}));
}

// Follows three entries through one group. Reading with ">" delivers them with count 1, and
// reading again from 0 raises 1-0 to 2. A deleted entry that is still pending comes back with a
// null array for its fields, and XCLAIM then drops it. An acknowledged entry that is still in the
// stream can be made pending again with FORCE. XAUTOCLAIM with COUNT 1 takes 1-0 and returns 3-0
// as the cursor. Deleting c3 replies 1, the number of entries it had pending.
TEST_F(Streams, ConsumerGroups) {
  script({
      {"XGROUP CREATE k g $", err("ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you may "
                                  "want to use the MKSTREAM option to create an empty stream automatically.")},
      {"XGROUP CREATE k g $ MKSTREAM", kOk},
      {"XGROUP CREATE k g $", err("BUSYGROUP Consumer Group name already exists")},
      {"XGROUP CREATE k", err("ERR unknown subcommand or wrong number of arguments for 'CREATE'")},
      {"XGROUP FOO k g", err("ERR unknown subcommand 'FOO'. Try XGROUP HELP.")},
      {"XGROUP SETID k g $ EXTRA", kSyntax},
      {"XADD k 1-0 a 1", bulk("1-0")},
      {"XADD k 2-0 b 2", bulk("2-0")},
      {"XADD k 3-0 c 3", bulk("3-0")},
      {"XREADGROUP GROUP g c STREAMS k >",
       arr({arr({bulk("k"), arr({entry("1-0", {"a", "1"}), entry("2-0", {"b", "2"}), entry("3-0", {"c", "3"})})})})},
      {"XREADGROUP GROUP g c STREAMS k >", kNullArray},
      {"XPENDING k g", arr({integer(3), bulk("1-0"), bulk("3-0"), arr({arr({bulk("c"), bulk("3")})})})},
      {"XREADGROUP GROUP g c COUNT 1 STREAMS k 0", arr({arr({bulk("k"), arr({entry("1-0", {"a", "1"})})})})},
      {"XPENDING k g - + 1", arr({arr({bulk("1-0"), bulk("c"), integer(0), integer(2)})})},
      {"XPENDING k g + - 10", arr({})},
      {"XPENDING k g (5-0 (5-0 10", arr({})},
      {"XACK k g 1-0 1-0", integer(1)},
      {"XDEL k 2-0", integer(1)},
      {"XREADGROUP GROUP g c STREAMS k 0",
       arr({arr({bulk("k"), arr({arr({bulk("2-0"), kNullArray}), entry("3-0", {"c", "3"})})})})},
      {"XCLAIM k g c2 0 2-0 3-0 JUSTID", arr({bulk("3-0")})},  // 2-0 is gone: dropped, not replied
      {"XPENDING k g - + 10 c2", arr({arr({bulk("3-0"), bulk("c2"), integer(0), integer(2)})})},  // JUSTID kept the count
      {"XCLAIM k g c 0 3-0 RETRYCOUNT 7 JUSTID", arr({bulk("3-0")})},
      {"XPENDING k g - + 10", arr({arr({bulk("3-0"), bulk("c"), integer(0), integer(7)})})},
      {"XCLAIM k g c 3600000 3-0", arr({})},
      {"XCLAIM k g c 0 1-0 FORCE JUSTID", arr({bulk("1-0")})},
      {"XAUTOCLAIM k g c3 0 0-0 COUNT 1 JUSTID", arr({bulk("3-0"), arr({bulk("1-0")}), arr({})})},
      {"XAUTOCLAIM k g c3 0 3-0 COUNT 0", err("ERR COUNT must be > 0")},
      {"XGROUP CREATECONSUMER k g c9", integer(1)},
      {"XGROUP CREATECONSUMER k g c9", integer(0)},
      {"XGROUP DELCONSUMER k g c3", integer(1)},
      {"XREADGROUP GROUP nog c STREAMS k >",
       err("NOGROUP No such key 'k' or consumer group 'nog' in XREADGROUP with GROUP option")},
      // A refusal for a later key leaves the earlier key's group where it was: with NOACK the
      // entry handed out would be lost.
      {"XADD k 9-0 z 1", bulk("9-0")},
      {"XREADGROUP GROUP g c NOACK STREAMS k nokey > >",
       err("NOGROUP No such key 'nokey' or consumer group 'g' in XREADGROUP with GROUP option")},
      {"XREADGROUP GROUP g c NOACK STREAMS k k > x", err("ERR Invalid stream ID specified as stream command argument")},
      {"XREADGROUP GROUP g c NOACK STREAMS k >", arr({arr({bulk("k"), arr({entry("9-0", {"z", "1"})})})})},
      {"XACK nokey g 1-0", integer(0)},
      {"XGROUP DESTROY k g", integer(1)},
      {"XPENDING k g", err("NOGROUP No such key or consumer group")},
  });
}

// A group created at 0 has no read count yet, but its lag is known to be the whole stream, 3.
// Reading everything makes that 3 read and lag 0. ENTRIESREAD is kept as given, even 5 for a
// stream of three.
TEST_F(Streams, GroupLagAndEntriesRead) {
  run("XADD k 1-0 a 1");
  run("XADD k 2-0 a 2");
  run("XADD k 3-0 a 3");
  run("XGROUP CREATE k g 0");
  std::string groups = run("XINFO GROUPS k");
  EXPECT_NE(groups.find(bulk("entries-read") + kNil + bulk("lag") + integer(3)), std::string::npos) << groups;
  run("XREADGROUP GROUP g c STREAMS k >");
  groups = run("XINFO GROUPS k");
  EXPECT_NE(groups.find(bulk("entries-read") + integer(3) + bulk("lag") + integer(0)), std::string::npos) << groups;
  run("XGROUP SETID k g 0 ENTRIESREAD 5");
  EXPECT_NE(run("XINFO GROUPS k").find(bulk("entries-read") + integer(5)), std::string::npos);
  // SETID without ENTRIESREAD forgets the count. With 2-0 then deleted from the middle, the
  // entries still to read can no longer be derived from the counters, so the lag is nil too.
  run("XGROUP SETID k g 0");
  run("XDEL k 2-0");
  groups = run("XINFO GROUPS k");
  EXPECT_NE(groups.find(bulk("entries-read") + kNil + bulk("lag") + kNil), std::string::npos) << groups;
}

}  // namespace
}  // namespace tarvik::cache::testing

namespace tarvik::cache::testing {
namespace {

// The stream is given a deleted entry, a group with a set read count and a pending entry, so the
// dump has more to carry than the entries themselves.
TEST_F(Streams, GroupsSurviveDumpAndRestore) {
  run("XADD k 1-0 a 1");
  run("XADD k 2-0 a 2");
  run("XDEL k 1-0");
  run("XGROUP CREATE k g 0 ENTRIESREAD 1");
  run("XREADGROUP GROUP g c STREAMS k >");
  const std::string before = run("XINFO STREAM k FULL");
  ctx.now_ms = clock_ms;
  // Takes the raw payload from the reply, without the length and line ends that encoding would
  // add.
  auto dumped = store.execute(ctx, split("DUMP k")).reply.text;
  ASSERT_FALSE(dumped.empty());
  ctx.now_ms = clock_ms;
  // The payload can hold any byte, spaces and quotes included, so the words are passed as a list
  // and not through split.
  EXPECT_EQ(store.execute(ctx, {"RESTORE", "copy", "0", dumped}).reply.encoded(2), kOk);
  EXPECT_EQ(run("XINFO STREAM copy FULL"), before);
}

}  // namespace
}  // namespace tarvik::cache::testing

namespace tarvik::cache::testing {
namespace {

// The size kept for a stream key moves with each command by what the command changed; after
// every kind of change to a long stream with groups it must still equal a fresh count, and
// the memory in use must have moved with it.
TEST_F(Streams, SizeOfALongStreamFollowsEveryChange) {
  const Bytes key = db_key(0, "s");
  // The lock is held until the lambda returns, so commands run between checks and never inside
  // one. The total adds key length and entry size over the whole keyspace.
  auto check = [&](const std::string& after) {
    auto st = store.lock();
    auto it = st->keyspace.find(key);
    ASSERT_NE(it, st->keyspace.end()) << after;
    EXPECT_EQ(it->second.size, it->second.data.memory_size()) << after;
    std::uint64_t total = 0;
    for (const auto& [k, e] : st->keyspace) total += k.size() + e.size;
    EXPECT_EQ(st->used_memory, total) << after;
  };
  constexpr int kEntries = 20000;
  // Field names cycle through f0 to f6 and values through 1 to 13 bytes, so a size worked out from
  // a wrong entry is likely to show.
  for (int i = 1; i <= kEntries; ++i)
    run("XADD s " + std::to_string(i) + "-0 f" + std::to_string(i % 7) + " " + std::string(1 + i % 13, 'v'));
  check("XADD");
  run("XGROUP CREATE s g 0");
  run("XGROUP CREATE s h $");
  EXPECT_EQ(run("XLEN s"), integer(kEntries));
  // Leaves 1-0 to 15000-0 pending for c1, while the last 5000 entries stay undelivered.
  run("XREADGROUP GROUP g c1 COUNT 15000 STREAMS s >");
  run("XREADGROUP GROUP h c1 STREAMS s >");  // nothing new for h
  check("XREADGROUP");
  EXPECT_EQ(run("XACK s g 1-0 2-0 3-0 99999-0"), integer(3));
  check("XACK");
  // 4-0 is taken over from c1. 19000-0 was never delivered, so only FORCE can make it pending.
  EXPECT_EQ(run("XCLAIM s g c2 0 4-0 19000-0 FORCE JUSTID"), arr({bulk("4-0"), bulk("19000-0")}));
  check("XCLAIM");
  // 5-0 and 6-0 leave the stream but stay pending, which gives the XAUTOCLAIM loop two entries to
  // drop. The unknown id is not counted.
  EXPECT_EQ(run("XDEL s 5-0 6-0 123456-0"), integer(2));
  check("XDEL");
  // Draining the pending list a hundred at a time claims each entry once and drops the two
  // deleted ones.
  std::string cursor = "0-0";
  std::size_t claimed = 0, calls = 0;
  std::string deleted;
  // With 14998 entries pending, a hundred per call takes about 150 calls. The cap of 1000 ends the
  // loop if the cursor never returns to 0-0.
  do {
    ctx.now_ms = clock_ms;
    auto reply = store.execute(ctx, split("XAUTOCLAIM s g c3 0 " + cursor + " COUNT 100 JUSTID")).reply;
    ASSERT_EQ(reply.elems.size(), 3u);
    cursor = reply.elems[0].text;
    claimed += reply.elems[1].elems.size();
    for (const auto& d : reply.elems[2].elems) deleted += d.text + " ";
  } while (cursor != "0-0" && ++calls < 1000);
  EXPECT_EQ(claimed, 15000u - 3 + 1 - 2);  // read, acked, forced, deleted
  EXPECT_EQ(deleted, "5-0 6-0 ");
  check("XAUTOCLAIM");
  // Two entries are already deleted, so trimming 19998 down to 1000 removes 18998.
  EXPECT_EQ(run("XTRIM s MAXLEN 1000"), integer(kEntries - 2 - 1000));
  check("XTRIM");
  run("XADD s MAXLEN 10 * f v");
  check("XADD MAXLEN");
  // MAXLEN 0 drops the new entry as well. The emptied stream must keep its key, or the lookup in
  // check fails.
  run("XADD s MAXLEN 0 * f v");
  EXPECT_EQ(run("XLEN s"), integer(0));
  check("XADD MAXLEN 0");
}

}  // namespace
}  // namespace tarvik::cache::testing
