/*
 * Exercises the PF commands, the string form in which a HyperLogLog can be read and stored, and
 * the accuracy of its count. Some tests call store.execute directly with an argument vector,
 * because the values are raw bytes or the commands are built in a loop; they then set ctx.now_ms
 * themselves.
 */
#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

using HyperLogLog = CacheFixture;

TEST_F(HyperLogLog, AddCountMerge) {
  // PFADD without elements answers 1 when it creates the key, and PFCOUNT creates nothing. Merging
  // {a, b, c} with {c, d} counts 4, as c is shared. The length 12304 is a 16-byte header plus
  // 16384 registers of 6 bits, 12288 bytes.
  script({
      {"PFADD k", integer(1)},
      {"PFADD k", integer(0)},
      {"PFCOUNT k", integer(0)},
      {"PFADD h a b c", integer(1)},
      {"PFADD h a", integer(0)},
      {"PFCOUNT h", integer(3)},
      {"PFCOUNT nope other", integer(0)},
      {"EXISTS nope", integer(0)},
      {"RPUSH l x", integer(1)},
      {"PFCOUNT l h", kWrongType},
      {"SET s hello", kOk},
      {"PFADD s a", err("WRONGTYPE Key is not a valid HyperLogLog string value.")},
      {"PFADD g c d", integer(1)},
      {"PFMERGE d h g", kOk},
      {"PFCOUNT d", integer(4)},
      {"PFMERGE empty", kOk},
      {"TYPE empty", "+string\r\n"},
      {"STRLEN h", integer(12304)},
      {"GETRANGE h 0 3", bulk("HYLL")},
      {"MGET h", arr({kNil})},
  });
}

TEST_F(HyperLogLog, DenseStringFormReadsBack) {
  run("PFADD h a b c");
  std::string dense = store.execute(ctx, split("GET h")).reply.text;
  ctx.now_ms = clock_ms;
  EXPECT_EQ(store.execute(ctx, {"SET", "copy", dense}).reply.encoded(2), kOk);
  script({{"PFCOUNT copy", integer(3)}, {"PFADD copy zz", integer(1)}, {"PFCOUNT copy", integer(4)}});
  run("SET big x");
  run("EXPIRE h 100");
  // Adding an element must leave the key's expiry as it was.
  run("PFADD h new");
  EXPECT_EQ(run("TTL h"), integer(100));
}

TEST_F(HyperLogLog, LargeCardinalityIsClose) {
  for (int i = 0; i < 20000; i += 100) {
    Argv cmd{"PFADD", "big"};
    for (int j = i; j < i + 100; ++j) cmd.push_back("e" + std::to_string(j));
    ctx.now_ms = clock_ms;
    store.execute(ctx, cmd);
  }
  auto n = store.execute(ctx, split("PFCOUNT big")).reply.integer;
  // With 16384 registers the standard error is about 0.8%, so the 3% margin, 600 elements, leaves
  // ample room.
  EXPECT_NEAR(static_cast<double>(n), 20000.0, 20000 * 0.03);
}

}  // namespace
}  // namespace tarvik::cache::testing

namespace tarvik::cache::testing {
namespace {

TEST_F(HyperLogLog, SparseStringFormIsRead) {
  // The explicit length 8 keeps the zero bytes, at the first of which a plain C string would end.
  const std::string header = std::string("HYLL\x01\0\0\0", 8) + std::string(7, '\0') + "\x80";
  auto set = [&](const std::string& key, const std::string& bytes) {
    ctx.now_ms = clock_ms;
    return store.execute(ctx, {"SET", key, bytes}).reply.encoded(2);
  };
  // The low 14 bits of the two bytes are the run length less one: 0x3fff gives 16384 and 0x3ffe
  // gives 16383. The runs must cover all 16384 registers exactly.
  ASSERT_EQ(set("empty", header + "\x7f\xff"), kOk);  // one run of 16384 zero registers
  ASSERT_EQ(set("short", header + "\x7f\xfe"), kOk);  // 16383: not a valid form
  // Register 0 holds 3 (VAL with v = 2, one register), then 16383 zeros.
  ASSERT_EQ(set("one", header + "\x88\x7f\xfe"), kOk);
  script({
      {"PFCOUNT empty", integer(0)},
      {"PFCOUNT short", err("WRONGTYPE Key is not a valid HyperLogLog string value.")},
      {"PFCOUNT one", integer(1)},
      {"PFADD one x", integer(1)},
      {"STRLEN one", integer(12304)},  // written back dense
  });
}

}  // namespace
}  // namespace tarvik::cache::testing
