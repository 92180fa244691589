/*
 * Checks the Kafka wire reader and writer against bytes written out in hex. The cases cover null,
 * empty and cut-off input, the compact forms with their shifted lengths, and how far the reader
 * moves. Each reader keeps its own position, so consecutive reads on one reader depend on their
 * order.
 */
#include <gtest/gtest.h>

#include "tarvik-stream/kafka/codec.hpp"
#include "test_bytes.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;

TEST(KafkaCodecTest, Strings) {
  // Four strings in a row: length -1 and length -2, both read as null, then an empty one, then two
  // bytes that are not valid UTF-8. There c3 becomes U+FFFD and 28 stays "(".
  Bytes b = hex("ff ff ff fe 00 00 00 02 c3 28");
  KafkaReader r(b);
  EXPECT_EQ(*r.read_nullable_string(), std::nullopt);
  EXPECT_EQ(r.position(), 2u);
  EXPECT_EQ(*r.read_nullable_string(), std::nullopt);
  EXPECT_EQ(*r.read_nullable_string(), std::string());
  EXPECT_EQ(*r.read_nullable_string(), std::string("\xEF\xBF\xBD("));

  Bytes null = hex("ff ff");
  KafkaReader r2(null);
  EXPECT_EQ(r2.read_string().error().fmt(), "corrupt message: null where a string is required");
  // The length says three bytes but only one follows.
  Bytes short_str = hex("00 03 61");
  EXPECT_EQ(KafkaReader(short_str).read_string().error().fmt(), "corrupt message: request ends early");
}

TEST(KafkaCodecTest, ByteStrings) {
  Bytes b = hex("ff ff ff ff");
  EXPECT_EQ(*KafkaReader(b).read_nullable_bytes(), std::nullopt);
  EXPECT_EQ(KafkaReader(b).read_bytes().error().fmt(), "corrupt message: null where bytes are required");
  Bytes short_b = hex("00 00 00 05 01 02 03");
  EXPECT_EQ(KafkaReader(short_b).read_nullable_bytes().error().fmt(), "corrupt message: request ends early");
}

TEST(KafkaCodecTest, ArrayLengths) {
  struct Case {
    const char* in;
    // Compact lengths are stored as count plus one, so 04 means 3 and 00 means null, which reads
    // as 0 here, like the negative plain lengths.
    bool compact;
    std::size_t want;
  } cases[] = {{"ff ff ff ff", false, 0}, {"00 00 00 00", false, 0}, {"80 00 00 00", false, 0},
               {"00 00 00 07", false, 7}, {"00", true, 0},           {"01", true, 0},
               {"04", true, 3}};
  for (const auto& c : cases) {
    Bytes b = hex(c.in);
    EXPECT_EQ(*KafkaReader(b).read_array_len(c.compact), c.want) << c.in;
  }
  KafkaWriter w;
  w.write_array_len(127, true);
  w.write_array_len(30, true);
  // 127 is stored as 128, which needs two varint bytes, 80 01; 30 is stored as 31, or 1f.
  EXPECT_EQ(to_hex(w.buffer()), "80 01 1f");
}

TEST(KafkaCodecTest, VarintsAndBool) {
  struct Case {
    const char* in;
    std::int32_t want;
  } cases[] = {{"01", -1}, {"02", 1}, {"fe ff ff ff 0f", 2147483647}, {"ff ff ff ff 0f", -2147483648}, {"d8 04", 300}};
  // Varints are zigzag coded: d8 04 is 88 + 4 * 128 = 600, which stands for 300, and odd raw
  // values are negative.
  for (const auto& c : cases) {
    Bytes b = hex(c.in);
    EXPECT_EQ(*KafkaReader(b).read_varint(), c.want) << c.in;
  }
  // Both bytes announce a further one, which never comes.
  Bytes unterminated = hex("80 80");
  EXPECT_FALSE(KafkaReader(unterminated).read_varint());
  Bytes t = hex("02");
  EXPECT_TRUE(*KafkaReader(t).read_bool());
}

TEST(KafkaCodecTest, TaggedFields) {
  Bytes none = hex("00");
  KafkaReader r(none);
  ASSERT_TRUE(r.skip_tagged_fields(true));
  EXPECT_EQ(r.position(), 1u);
  // One field with tag 5 and size 3, then its three bytes: six bytes in all.
  Bytes one = hex("01 05 03 aa bb cc");
  KafkaReader r2(one);
  ASSERT_TRUE(r2.skip_tagged_fields(true));
  EXPECT_EQ(r2.position(), 6u);
  Bytes bad = hex("01 05 04 aa");
  EXPECT_EQ(KafkaReader(bad).skip_tagged_fields(true).error().fmt(), "corrupt message: request ends early");
  // With false nothing is read, so even the malformed bytes succeed and the position stays at 0.
  KafkaReader r3(bad);
  ASSERT_TRUE(r3.skip_tagged_fields(false));
  EXPECT_EQ(r3.position(), 0u);
}

TEST(KafkaCodecTest, WritersAndFixedWidthRoundTrip) {
  KafkaWriter w;
  w.write_nullable_string(std::nullopt);
  w.write_nullable_bytes(std::nullopt);
  w.write_nullable_bytes(Bytes{});
  w.write_i16(-2);
  w.write_i32(0x01020304);
  w.write_i64(-1);
  w.write_string("ab");
  EXPECT_EQ(to_hex(w.buffer()), "ff ff ff ff ff ff 00 00 00 00 ff fe 01 02 03 04 ff ff ff ff ff ff ff ff 00 02 61 62");
  KafkaReader r(w.buffer());
  // Skips the null string (2 bytes), the null bytes (4) and the empty bytes (4).
  r.read_slice(10).value();
  EXPECT_EQ(*r.read_i16(), -2);
  EXPECT_EQ(*r.read_i32(), 0x01020304);
  EXPECT_EQ(*r.read_i64(), -1);
  EXPECT_EQ(*r.read_string(), "ab");
  // Everything written has been read back, so one more byte must fail.
  EXPECT_FALSE(r.read_i8());
}
