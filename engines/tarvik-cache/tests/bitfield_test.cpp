/*
 * Runs BITFIELD and BITFIELD_RO as scripted commands against one store per test, so each expected
 * reply rests on the bits that earlier steps left behind.
 */
#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

using Bitfield = CacheFixture;

const std::string kBadType =
    err("ERR Invalid bitfield type. Use something like i16 u8. Note that u64 is not supported but i64 is.");

TEST_F(Bitfield, GetSetIncrAndOverflow) {
  // The refused FAIL step leaves byte 0 at 127 (0x7f). For an i4, #1 means bit offset 1 * 4 = 4,
  // where the old bits 1111 read as -1. Writing -3 stores 1101, which u4 reads as 13, so the byte
  // is now 0x7d and the old i64 is 0x7d followed by seven zero bytes. Bit 100 falls in byte 12,
  // hence a length of 13.
  script({
      {"BITFIELD k", arr({})},
      {"BITFIELD k SET u8 0 255 GET u8 0 GET i8 0", arr({integer(0), integer(255), integer(-1)})},
      {"GET k", bulk("\xff")},
      {"BITFIELD k INCRBY u8 0 1", arr({integer(0)})},  // WRAP by default
      {"BITFIELD k OVERFLOW SAT INCRBY u8 0 -5 INCRBY i8 0 200", arr({integer(0), integer(127)})},
      {"BITFIELD k OVERFLOW FAIL INCRBY i8 0 1 GET i8 0", arr({kNil, integer(127)})},
      {"BITFIELD k SET i4 #1 -3 GET i4 4 GET u4 4", arr({integer(-1), integer(-3), integer(13)})},
      {"BITFIELD k SET i64 0 -1 GET i64 0", arr({integer(0x7d00000000000000LL), integer(-1)})},
      {"BITFIELD n SET u1 100 1", arr({integer(0)})},
      {"STRLEN n", integer(13)},
      {"BITFIELD_RO n GET u1 100", arr({integer(1)})},
  });
}

TEST_F(Bitfield, RefusalsWriteNothing) {
  // The BOUNCE and FROB lines each start with a valid SET, so EXISTS k answering 0 shows that a
  // line is checked to its end before anything is written.
  script({
      {"BITFIELD k SET u64 0 1", kBadType},
      {"BITFIELD k GET x8 0", kBadType},
      {"BITFIELD k GET u0 0", kBadType},
      {"BITFIELD k GET u8 -1", err("ERR bit offset is not an integer or out of range")},
      {"BITFIELD k GET u8 4294967296", err("ERR bit offset is not an integer or out of range")},
      {"BITFIELD k SET u8 0 1 OVERFLOW BOUNCE", err("ERR Invalid OVERFLOW type specified")},
      {"BITFIELD k SET u8 0 1 FROB", kSyntax},
      {"BITFIELD k SET u8 0", kSyntax},
      {"EXISTS k", integer(0)},
      {"BITFIELD_RO k SET u8 0 1", err("ERR BITFIELD_RO only supports the GET subcommand")},
      {"RPUSH l a", integer(1)},
      {"BITFIELD l GET u8 0", kWrongType},
  });
}

}  // namespace
}  // namespace tarvik::cache::testing
