/*
 * Pins the byte layout of stored records and the way damaged ones fail. Exact hex guards the
 * format against change, round trips guard the fields, and truncated or lying input must give an
 * error that names the offset. The offset is not part of the encoded bytes, so the decoder is
 * handed it separately.
 */
#include <gtest/gtest.h>

#include "tarvik-stream/record.hpp"
#include "test_bytes.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;

TEST(StoredRecordTest, KnownLayouts) {
  StreamRecord r;
  r.timestamp = 5;
  r.key = bytes("k");
  r.value = bytes("v");
  // 01 is the version and 03 flags a key and a value. Signed numbers are zigzag varints: 0a is
  // timestamp 5, and the three 01 bytes are -1 for producer id, epoch and sequence.
  // Length-prefixed key and value follow, then a header count of 0.
  EXPECT_EQ(to_hex(encode_stored_record(r)), "01 03 0a 01 01 01 01 6b 01 76 00");
  const Bytes as_bytes = encode_stored_record(r);
  EXPECT_EQ(encode_stored_record_text(r), std::string(as_bytes.begin(), as_bytes.end()));
  EXPECT_EQ(accounted_size(r), 26u);

  StreamRecord m;
  m.timestamp = 5;
  m.producer_id = 7;
  m.producer_epoch = 0;
  m.transactional = true;
  m.control = true;
  // The flags 1c combine 04 for transactional with 18 for a control value of true; 0e is producer
  // id 7.
  EXPECT_EQ(to_hex(encode_stored_record(m)), "01 1c 0a 0e 00 01 00");
}

TEST(StoredRecordTest, RoundTripKeepsEveryField) {
  StreamRecord r;
  r.offset = 42;
  r.timestamp = -3;
  r.key = Bytes{};  // present but empty
  r.headers = {{"a", bytes("1")}, {"", {}}};
  r.producer_id = 1LL << 40;
  r.producer_epoch = 7;
  r.sequence = 2147483647;
  r.transactional = true;
  auto enc = encode_stored_record(r);
  // 05 flags a key and a transactional record. The key bit is set although the key is empty, which
  // is what keeps an empty key apart from an absent one.
  EXPECT_EQ(enc[1], 0x05);
  auto back = decode_stored_record(42, enc);
  ASSERT_TRUE(back) << back.error().fmt();
  EXPECT_EQ(*back, r);
  EXPECT_FALSE(back->value.has_value());

  // Trailing bytes are ignored.
  enc.push_back(0x99);
  EXPECT_EQ(*decode_stored_record(42, enc), r);
}

TEST(StoredRecordTest, DamagedValuesFailWithTheirOffset) {
  // In order: nothing at all, an unknown version, a lone version byte, an end before the sequence,
  // and a key that claims five bytes but has one.
  const char* cases[] = {"", "02 00 00 00 00 00 00", "01", "01 00 0a 01 01", "01 01 0a 01 01 01 05 6b",
                         // claims two million headers and holds one
                         "01 00 0a 01 01 01 80 89 7a 01 61 01 62"};
  for (const char* c : cases) {
    auto r = decode_stored_record(-7, hex(c));
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().fmt(), "corrupt message: record at offset -7") << c;
  }
}

TEST(StoredRecordTest, HeaderNamesAreRepairedValuesKept) {
  // One header whose name is the invalid sequence c3 28.
  Bytes raw = hex("01 00 00 01 01 01 01 02 c3 28 02 ff fe");
  auto back = decode_stored_record(0, raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->headers[0].name, "\xEF\xBF\xBD(");
  EXPECT_EQ(back->headers[0].value, hex("ff fe"));
  EXPECT_EQ(back->producer_epoch, -1);
  EXPECT_EQ(back->sequence, -1);
}

TEST(StoredRecordTest, Uvarint) {
  // Nine bytes carry 63 zero bits, so the tenth supplies bit 63. The failing inputs below never
  // reach a byte without the continuation bit.
  auto v = read_uvarint(hex("80 80 80 80 80 80 80 80 80 01"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, 1ULL << 63);
  EXPECT_EQ(v->length, 10u);
  EXPECT_FALSE(read_uvarint(hex("80 80 80 80 80 80 80 80 80 80")));
  EXPECT_FALSE(read_uvarint(hex("80")));
  EXPECT_FALSE(read_uvarint({}));
  EXPECT_EQ(read_uvarint(hex("7f"))->value, 127u);
}
