/*
 * Covers the record a member keeps for a prepared transaction: the checks on what it read and the
 * writes it intends. The tests follow the record from its JSON text, through the hashes its checks
 * carry, to comparing those checks with a real store. They end with finding conflicts between a
 * new request and the entries already prepared, and with the text that describes a check.
 */
#include "tarvik-spread/prepared.hpp"

#include <gtest/gtest.h>

#include "spread_test_support.hpp"
#include "tarvik-text/sha256.hpp"

namespace tarvik::spread {
namespace {

using namespace testing;

Write put(std::string tree, std::string key, std::string value = "v") { return {std::move(tree), std::move(key), std::move(value)}; }
// The marker takes the place of a key, so two appends carry equal keys without being writes of the
// same row.
Write append(std::string tree) { return {std::move(tree), spread_append_marker(), std::string("x")}; }

TEST(PreparedRecord, JsonFormAndRefusals) {
  // The explicit lengths matter: without one, the value 00 2a would end at its first byte and be
  // empty.
  const Prepared p{2,
                   {KeyCheck{"data", std::string("\x01\x07", 2), std::nullopt}},
                   {{"data", std::string("\x01\x07", 2), std::string("\x00\x2a", 2)},
                    {"changes", spread_append_marker(), std::string("{}")}}};
  const std::string text = encode_prepared(p);
  // Keys and values are arrays of byte numbers, so bytes that are not valid text survive: 00 2a
  // becomes [0,42].
  EXPECT_EQ(text,
            R"({"primary":2,"checks":[{"Key":{"tree":"data","key":[1,7],"hash":null}}],)"
            R"("writes":[["data",[1,7],[0,42]],["changes",[255,255,97,112,112,101,110,100],[123,125]]]})");
  EXPECT_EQ(decode_prepared(text), p);
  // The reader also takes a record as an array of its fields in order, object members in another
  // order, and a missing hash as null.
  EXPECT_EQ(decode_prepared(R"([2,[{"Key":{"key":[1,7],"tree":"data"}}],[["data",[1,7],[0,42]],["changes",[255,255,97,112,112,101,110,100],[123,125]]]])"), p);

  // In turn: a negative primary, a write given as an object instead of a triple, text after the
  // record, and a missing list of writes.
  for (const char* bad : {R"({"primary":-1,"checks":[],"writes":[]})",
                          R"({"primary":1,"checks":[],"writes":[{"tree":"data","key":[],"value":null}]})",
                          R"({"primary":1,"checks":[],"writes":[]} x)", R"({"primary":1,"checks":[]})"}) {
    auto r = decode_prepared(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "XX000");
    EXPECT_TRUE(r.error().message.starts_with("corrupt record: ")) << r.error().message;
  }
}

// encode_prepared must give exactly the text of the general encoder, for an empty record as well
// as a full one. The key holding all 256 byte values covers numbers of one, two and three digits,
// and the 5000-byte value a long array.
TEST(PreparedRecord, WrittenAsItsRecordWritesIt) {
  Hash16 h{};
  h[3] = 200;
  std::string all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<char>(v));
  const Prepared p{7,
                   {KeyCheck{"data", "k", h}, RangeCheck{"data", Bound::included("a"), Bound::unbounded(), h},
                    RangeCheck{"t", Bound::excluded(all), Bound::included(""), h}},
                   {{"data", "", std::string()}, {"data", all, std::nullopt}, {"data", "z", std::string(5000, 'q')}}};
  EXPECT_EQ(encode_prepared(p), mesh::encode_mesh(p));
  EXPECT_EQ(encode_prepared(Prepared{}), mesh::encode_mesh(Prepared{}));
  EXPECT_EQ(decode_prepared(encode_prepared(p)), p);
}

TEST(PreparedRecord, HashesAreHalfASha256) {
  const auto empty = sha256_digest("");
  EXPECT_TRUE(std::equal(empty.begin(), empty.begin() + 16, range_hash({}).begin()));
  // Each row as 4-byte lengths before key and value.
  const auto fed = sha256_digest(std::string("\0\0\0\x01" "a" "\0\0\0\x02" "bc", 11));
  EXPECT_TRUE(std::equal(fed.begin(), fed.begin() + 16, range_hash({{"a", "bc"}}).begin()));
}

TEST(PreparedRecord, ChecksAgainstTheStore) {
  TempDir dir;
  auto share = open_share(dir.file("s.vell"));
  // Each call commits its own transaction, and a null value erases the key. A failed ASSERT leaves
  // only this lambda, not the test.
  auto write = [&](std::string tree, std::string key, std::optional<std::string> value) {
    auto txn = share->store().begin_write();
    ASSERT_TRUE(txn);
    if (value) ASSERT_TRUE(txn->insert(tree, key, *value));
    else ASSERT_TRUE(txn->erase(tree, key));
    ASSERT_TRUE(txn->commit());
  };
  // A new reader for each check lets it see the writes committed just before.
  auto holds = [&](const Check& c) {
    auto reader = share->store().begin_read();
    auto r = check_holds(c, reader);
    EXPECT_TRUE(r.has_value());
    return r && *r;
  };
  // A null hash asks that the key be absent; a set one asks that its value still hash the same.
  const Check absent = KeyCheck{"data", "k", std::nullopt};
  const Check was_v = KeyCheck{"data", "k", key_hash("v")};
  const Check nothing_in_t = RangeCheck{"t", Bound::unbounded(), Bound::unbounded(), range_hash({})};
  const Check t_ab = RangeCheck{"t", Bound::included("a"), Bound::excluded("c"), range_hash({{"a", "1"}, {"b", "2"}})};

  EXPECT_TRUE(holds(absent));
  EXPECT_FALSE(holds(was_v));
  EXPECT_TRUE(holds(nothing_in_t));  // a tree that does not exist reads as empty
  write("data", "k", "v");
  EXPECT_FALSE(holds(absent));
  EXPECT_TRUE(holds(was_v));
  write("data", "k", std::nullopt);
  EXPECT_FALSE(holds(was_v));

  write("t", "a", "1");
  write("t", "b", "2");
  write("t", "c", "3");  // past the excluded end
  EXPECT_TRUE(holds(t_ab));
  EXPECT_FALSE(holds(nothing_in_t));
  // The keys in the range stay the same; the changed value alone alters the hash.
  write("t", "b", "22");
  EXPECT_FALSE(holds(t_ab));
}

TEST(PreparedRecord, ConflictsWithPreparedEntries) {
  PreparedTable table;
  // Entry 1 has read the range above "m" up to and including "p", so a write of "p" meets it and a
  // write of "m" does not.
  table[1] = PreparedEntry{1, {RangeCheck{"data", Bound::excluded("m"), Bound::included("p"), range_hash({})}},
                           {put("data", "k"), append("changes")}, {}};
  table[2] = PreparedEntry{1, {KeyCheck{"data", "q", std::nullopt}}, {put("catalog", "c")}, {}};

  struct Case {
    const char* what;
    // The transaction whose own entry is left out of the comparison, so that it does not conflict
    // with itself.
    std::optional<TxId> skip;
    std::vector<Check> checks;
    std::vector<Write> writes;
    bool conflict;
  } cases[] = {
      {"read of a key another writes", std::nullopt, {KeyCheck{"data", "k", std::nullopt}}, {}, true},
      {"read of the same key in another tree", std::nullopt, {KeyCheck{"meta", "k", std::nullopt}}, {}, false},
      {"range read covering another's write", std::nullopt, {RangeCheck{"data", Bound::included("a"), Bound::included("k"), {}}}, {}, true},
      {"excluded start at the written key", std::nullopt, {RangeCheck{"data", Bound::excluded("k"), Bound::unbounded(), {}}}, {}, false},
      {"excluded end at the written key", std::nullopt, {RangeCheck{"data", Bound::unbounded(), Bound::excluded("k"), {}}}, {}, false},
      {"unbounded range of another tree", std::nullopt, {RangeCheck{"other", Bound::unbounded(), Bound::unbounded(), {}}}, {}, false},
      {"write of a key another writes", std::nullopt, {}, {put("data", "k")}, true},
      {"write of a key another read", std::nullopt, {}, {put("data", "q")}, true},
      {"write inside another's range read", std::nullopt, {}, {put("data", "p")}, true},
      {"write at another's excluded start", std::nullopt, {}, {put("data", "m")}, false},
      {"appends to a tree another appends to", std::nullopt, {}, {append("changes"), append("changes")}, false},
      {"own entry skipped", TxId{1}, {KeyCheck{"data", "k", std::nullopt}}, {put("data", "k"), put("data", "p")}, false},
      {"other entry not skipped", TxId{1}, {}, {put("catalog", "c")}, true},
  };
  // Conflicts are looked for both ways: new reads against prepared writes, and new writes against
  // prepared reads and writes. Appends to one tree do not conflict with each other.
  for (const auto& c : cases) EXPECT_EQ(prepared_conflict(table, c.skip, c.checks, c.writes).has_value(), c.conflict) << c.what;

  // An append does count as a write for someone reading the whole tree; leaving out entry 1, the
  // only one that appends, clears it.
  EXPECT_TRUE(prepared_writes_in_range(table, std::nullopt, "changes", Bound::unbounded(), Bound::unbounded()));
  EXPECT_FALSE(prepared_writes_in_range(table, TxId{1}, "changes", Bound::unbounded(), Bound::unbounded()));
  // The text names the key, the other transaction's id in hex, and the size of that transaction's
  // entry.
  EXPECT_EQ(*prepared_conflict(table, std::nullopt, {KeyCheck{"data", "k", std::nullopt}}, {}),
            "read key data/k meets 0x1's write data/k (2 writes, 1 checks)");
}

TEST(PreparedRecord, CheckText) {
  EXPECT_EQ(check_text(KeyCheck{"data", "r1", std::nullopt}), "key data/r1");
  EXPECT_EQ(check_text(RangeCheck{"data", Bound::included("r"), Bound::unbounded(), {}}), "range data Included(\"r\")..Unbounded");
  // Quotes, backslashes and newlines are escaped, and the byte ff, which is not valid UTF-8, shows
  // as the replacement character.
  EXPECT_EQ(check_text(RangeCheck{"t", Bound::excluded("a\"\\\n"), Bound::included("\xff"), {}}),
            "range t Excluded(\"a\\\"\\\\\\n\")..Included(\"\xef\xbf\xbd\")");
  // A long key is cut for display: of 70 characters, 60 remain.
  EXPECT_EQ(check_text(KeyCheck{"data", std::string(70, 'x'), std::nullopt}), "key data/" + std::string(60, 'x'));
}

}  // namespace
}  // namespace tarvik::spread
