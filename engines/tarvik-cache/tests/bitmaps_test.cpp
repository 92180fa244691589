/*
 * Checks the bit commands on plain strings, reading the stored bytes back with GET so that bit
 * order and result length are pinned as well as the replies.
 */
#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

using Bitmaps = CacheFixture;

TEST_F(Bitmaps, BitsCountsAndPositions) {
  // Bit 0 is the highest bit of the first byte: setting bit 7 gives 0x01, and adding bit 0 gives
  // 0x81. BITPOS for a 0 in an all-ones string answers the position just past its end, 8 for one
  // byte, but with an explicit end it answers -1.
  script({
      {"SETBIT k 7 1", integer(0)},
      {"GET k", bulk("\x01")},
      {"SETBIT k 0 1", integer(0)},
      {"GET k", bulk("\x81")},
      {"SETBIT k 0 0", integer(1)},
      {"GETBIT k 7", integer(1)},
      {"GETBIT k 100", integer(0)},
      {"SETBIT k -1 1", err("ERR bit offset is not an integer or out of range")},
      {"SETBIT k 4294967296 1", err("ERR bit offset is not an integer or out of range")},
      {"SETBIT k 1 2", err("ERR bit is not an integer or out of range")},
      {"SET f \xff\x01", kOk},
      {"BITCOUNT f", integer(9)},
      {"BITCOUNT f 1 1", integer(1)},
      {"BITCOUNT f 0 3 BIT", integer(4)},
      {"BITCOUNT f 0", kSyntax},
      {"BITCOUNT nope", integer(0)},
      {"BITPOS f 0", integer(8)},
      {"BITPOS f 0 0 0", integer(-1)},
      {"SET g \xff", kOk},
      {"BITPOS g 0", integer(8)},
      {"BITPOS g 2", err("ERR The bit argument must be 1 or 0.")},
      {"BITPOS nope 0", integer(0)},
      {"BITPOS nope 1", integer(-1)},
      {"RPUSH l a", integer(1)},
      {"GETBIT l 0", kWrongType},
  });
}

TEST_F(Bitmaps, Bitop) {
  // Shorter sources count as zero-padded, so 0x0f AND 0xf1 0x01 gives 0x01 0x00; that literal
  // needs its explicit length to keep the zero byte. DIFF keeps bits of b that a lacks: 0xf1
  // without 0x0f is 0xf0. A result of length 0 deletes the destination.
  script({
      {"SET a \x0f", kOk},
      {"SET b \xf1\x01", kOk},
      {"BITOP AND d a b", integer(2)},
      {"GET d", bulk(std::string("\x01\x00", 2))},
      {"BITOP OR d a b", integer(2)},
      {"GET d", bulk("\xff\x01")},
      {"BITOP XOR d a b", integer(2)},
      {"GET d", bulk("\xfe\x01")},
      {"BITOP NOT d a", integer(1)},
      {"GET d", bulk("\xf0")},
      {"BITOP NOT d a b", err("ERR BITOP NOT must be called with a single source key.")},
      {"BITOP DIFF d b a", integer(2)},
      {"GET d", bulk("\xf0\x01")},
      {"BITOP FOO d a", kSyntax},
      {"BITOP OR d x y", integer(0)},
      {"EXISTS d", integer(0)},
  });
}

}  // namespace
}  // namespace tarvik::cache::testing
