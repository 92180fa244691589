/*
 * Checks the string commands: SET and its options, the older variants, byte ranges, counters and
 * LCS. Each test is a script run in order on one store, so a reply often proves what the line
 * before it did or left alone. Many pairs are a refused command followed by a read that shows the
 * value, type or expiry unchanged.
 */
#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

using Strings = CacheFixture;

// With NX GET the old value is returned and w is not written. A plain SET drops the expiry,
// KEEPTTL keeps it. PXAT 1 lies in the past, so the command succeeds but the key is gone. GET
// makes SET refuse a list, while without it the list is overwritten. The largest EX is refused
// because it does not fit once turned into milliseconds.
TEST_F(Strings, SetOptions) {
  script({
      {"SET k v EX 0", err("ERR invalid expire time in 'set' command")},
      {"EXISTS k", integer(0)},
      {"SET k v EX 10 PX 5", kSyntax},
      {"SET k v EX 10 KEEPTTL", kSyntax},
      {"SET k v KEEPTTL EX 10", kSyntax},
      {"SET k v NX XX", kSyntax},
      {"SET k v EX", kSyntax},
      {"SET k v EX x", kNotInt},
      {"SET k v BOGUS", kSyntax},
      {"SET k v NX NX", kOk},
      {"SET k w NX GET", bulk("v")},
      {"GET k", bulk("v")},
      {"SET m v XX GET", kNil},
      {"EXISTS m", integer(0)},
      {"SET k v2 XX", kOk},
      {"SET k v EX 100", kOk},
      {"TTL k", integer(100)},
      {"SET k v KEEPTTL", kOk},
      {"TTL k", integer(100)},
      {"SET k v", kOk},
      {"TTL k", integer(-1)},
      {"SET k v PXAT 1", kOk},
      {"GET k", kNil},
      {"RPUSH l a", integer(1)},
      {"SET l v GET", kWrongType},
      {"TYPE l", "+list\r\n"},
      {"SET l v", kOk},
      {"TYPE l", "+string\r\n"},
      {"SET k v EX 9223372036854775807", err("ERR invalid expire time in 'set' command")},
  });
}

// GETEX looks up the key before judging its options: "EX" without a number gives nil for a missing
// key and a syntax error for a. MSETNX sets nothing if one key exists, so z stays absent. MGET
// gives nil for a list where GET gives an error.
TEST_F(Strings, SetFamilyAndGetVariants) {
  script({
      {"SETNX a 1", integer(1)},
      {"SETNX a 2", integer(0)},
      {"SETEX b 0 v", err("ERR invalid expire time in 'setex' command")},
      {"PSETEX b 0 v", err("ERR invalid expire time in 'psetex' command")},
      {"SETEX b 10 v", kOk},
      {"PTTL b", integer(10000)},
      {"GETSET b w", bulk("v")},
      {"TTL b", integer(-1)},
      {"GETDEL b", bulk("w")},
      {"GETDEL b", kNil},
      {"GETEX nope EX", kNil},
      {"GETEX a EX", kSyntax},
      {"GETEX a EX 0", err("ERR invalid expire time in 'getex' command")},
      {"GETEX a EX 100 PERSIST", bulk("1")},
      {"TTL a", integer(-1)},
      {"GETEX a PX 5000", bulk("1")},
      {"PTTL a", integer(5000)},
      {"GETEX a PXAT 1", bulk("1")},
      {"EXISTS a", integer(0)},
      {"MSET x 1 y", err("ERR wrong number of arguments for 'mset' command")},
      {"MSET x 1 x 2", kOk},
      {"GET x", bulk("2")},
      {"MSETNX x 1 z 3", integer(0)},
      {"EXISTS z", integer(0)},
      {"MSETNX z 3 w 4", integer(1)},
      {"RPUSH l a", integer(1)},
      {"MGET x l nope", arr({bulk("2"), kNil, kNil})},
      {"GET l", kWrongType},
  });
}

// Writing "ab" at offset 5 of a missing key pads with five zero bytes, so the length is 7.
// 536870912 bytes is 512 MiB: one byte at that offset is too much, while an empty value writes
// nothing and passes. A wrong type is reported before the size.
TEST_F(Strings, RangesAndAppend) {
  script({
      {"SET s Hello", kOk},
      {"GETRANGE s 0 -1", bulk("Hello")},
      {"GETRANGE s -3 -1", bulk("llo")},
      {"GETRANGE s 5 10", bulk("")},
      {"SUBSTR s 3 1", bulk("")},
      {"GETRANGE nope 0 -1", bulk("")},
      {"SETRANGE n 5 ab", integer(7)},
      {"GET n", bulk(std::string(5, '\0') + "ab")},
      {"SETRANGE e 0 ''", integer(0)},
      {"EXISTS e", integer(0)},
      {"SETRANGE e -1 a", err("ERR offset is out of range")},
      {"SETRANGE e 536870912 ''", integer(0)},
      {"SETRANGE e 536870912 a",
       err("ERR string exceeds maximum allowed size (proto-max-bulk-len)")},
      {"RPUSH l a", integer(1)},
      {"SETRANGE l 536870912 a", kWrongType},
      {"SETRANGE l 0 ''", kWrongType},
      {"APPEND s ' world'", integer(11)},
      {"STRLEN s", integer(11)},
      {"STRLEN nope", integer(0)},
  });
}

// Integers must be written without spaces, but floats may have them around the number. DECRBY by
// the smallest 64-bit value is refused because its negation does not fit. Counters keep the
// expiry, so t still shows 100.
TEST_F(Strings, Counters) {
  script({
      {"SET k +5", kOk},
      {"INCR k", integer(6)},
      {"DECRBY k 10", integer(-4)},
      {"SET k ' 1'", kOk},
      {"INCR k", kNotInt},
      {"SET k ''", kOk},
      {"INCR k", kNotInt},
      {"SET k 9223372036854775807", kOk},
      {"INCR k", err("ERR increment or decrement would overflow")},
      {"GET k", bulk("9223372036854775807")},
      {"DECRBY k -9223372036854775808", err("ERR decrement would overflow")},
      {"INCRBY k x", kNotInt},
      {"INCRBYFLOAT f 0.1", bulk("0.10000000000000001")},
      {"SET g ' 2.5 '", kOk},
      {"INCRBYFLOAT g 1", bulk("3.5")},
      // Unicode white space around a stored number is trimmed at both ends alike.
      {"SET u \"\xc2\xa0" "2.5\xe3\x80\x80\"", kOk},
      {"INCRBYFLOAT u 1", bulk("3.5")},
      {"SET u \"2.5\xe2\x80\xaf\xe2\x81\x9f\"", kOk},
      {"INCRBYFLOAT u 1", bulk("3.5")},
      {"SET u \"2.5\xc2\xa0x\"", kOk},
      {"INCRBYFLOAT u 1", err("ERR value is not a valid float")},
      {"INCRBYFLOAT g inf", err("ERR increment would produce NaN or Infinity")},
      {"INCRBYFLOAT g abc", err("ERR value is not a valid float")},
      {"SET g abc", kOk},
      {"INCRBYFLOAT g 1", err("ERR value is not a valid float")},
      {"SET t 10 EX 100", kOk},
      {"INCR t", integer(11)},
      {"INCRBYFLOAT t 1.5", bulk("12.5")},
      {"TTL t", integer(100)},
  });
}

TEST_F(Strings, Lcs) {
  // Index pairs into a=xabcyde and b=abzcde, listed from the end: "de" at 5-6 and 4-5, "c" at 3
  // and 3, "ab" at 1-2 and 0-1. MINMATCHLEN 2 leaves out the middle one.
  const std::string m1 = arr({arr({integer(5), integer(6)}), arr({integer(4), integer(5)})});
  const std::string m2 = arr({arr({integer(3), integer(3)}), arr({integer(3), integer(3)})});
  const std::string m3 = arr({arr({integer(1), integer(2)}), arr({integer(0), integer(1)})});
  script({
      {"MSET a xabcyde b abzcde c abc d cba e kitchen f thicken", kOk},
      {"LCS a b", bulk("abcde")},
      {"LCS a b LEN", integer(5)},
      {"LCS a b IDX", "*4\r\n" + bulk("matches") + arr({m1, m2, m3}) + bulk("len") + integer(5)},
      {"LCS a b IDX MINMATCHLEN 2", "*4\r\n" + bulk("matches") + arr({m1, m3}) + bulk("len") + integer(5)},
      {"LCS c d", bulk("a")},
      {"LCS e f", bulk("icen")},
      {"LCS x y", bulk("")},
      {"LCS x y IDX", "*4\r\n" + bulk("matches") + arr({}) + bulk("len") + integer(0)},
      {"LCS a b LEN IDX", err("ERR If you want both the length and indexes, please just use IDX.")},
  });
  // The same matches with their lengths added, 2 + 1 + 2, which make up the total of 5.
  const std::string wl = arr({arr({arr({integer(5), integer(6)}), arr({integer(4), integer(5)}), integer(2)}),
                              arr({arr({integer(3), integer(3)}), arr({integer(3), integer(3)}), integer(1)}),
                              arr({arr({integer(1), integer(2)}), arr({integer(0), integer(1)}), integer(2)})});
  EXPECT_EQ(run("LCS a b IDX WITHMATCHLEN"), "*4\r\n" + bulk("matches") + wl + bulk("len") + integer(5));
  // Protocol 3 sends a map of two entries where protocol 2 sends a flat array of four.
  EXPECT_EQ(run("LCS a b IDX", 3).substr(0, 4), "%2\r\n");
}

}  // namespace
}  // namespace tarvik::cache::testing
