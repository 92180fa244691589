/*
 * Checks SORT and SORT_RO against exact replies: ordering, LIMIT, weights, GET patterns and STORE.
 * A test is one script run in order on one store, so a line relies on the keys that earlier lines
 * left.
 */
#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

using Sort = CacheFixture;

// A negative LIMIT offset counts as 0 and a negative count runs to the end. Set s tells the two
// orders apart: 9 before 10 as numbers, "10" before "9" as text.
TEST_F(Sort, NumericAlphaAndOrder) {
  script({
      {"RPUSH k 3 1 2", integer(3)},
      {"SORT k", arr({bulk("1"), bulk("2"), bulk("3")})},
      {"SORT k DESC", arr({bulk("3"), bulk("2"), bulk("1")})},
      {"SORT k LIMIT -5 2", arr({bulk("1"), bulk("2")})},
      {"SORT k LIMIT 1 -1", arr({bulk("2"), bulk("3")})},
      {"SORT k LIMIT x 1", kNotInt},
      {"RPUSH a a", integer(1)},
      {"SORT a", err("ERR One or more scores can't be converted into double")},
      {"SORT a ALPHA", arr({bulk("a")})},
      {"SADD s 10 9", integer(2)},
      {"SORT s", arr({bulk("9"), bulk("10")})},
      {"SORT s ALPHA", arr({bulk("10"), bulk("9")})},
      {"SET str x", kOk},
      {"SORT str", kWrongType},
      {"SORT k FOO", kSyntax},
      {"SORT k LIMIT 1", kSyntax},
  });
}

// BY nosort keeps list order, here b a c. Only h_a has field f, so GET h_*->f gives nil, 1, nil.
TEST_F(Sort, WeightsAndPatterns) {
  script({
      {"RPUSH k b a c", integer(3)},
      {"SORT k BY nosort GET #", arr({bulk("b"), bulk("a"), bulk("c")})},
      {"SORT k BY w_*", arr({bulk("a"), bulk("b"), bulk("c")})},  // no weights: all 0, by element
      {"SET w_a 3", kOk},
      {"SET w_b \" 2 \"", kOk},
      {"SET w_c 1", kOk},
      {"SORT k BY w_*", arr({bulk("c"), bulk("b"), bulk("a")})},
      {"SET w_c nan", kOk},
      {"SORT k BY w_*", err("ERR One or more scores can't be converted into double")},
      {"HSET h_a f 1", integer(1)},
      {"HSET h_b g 2", integer(1)},
      {"SORT k BY nosort GET h_*->f", arr({kNil, bulk("1"), kNil})},
      {"SORT k BY nosort GET ->f", arr({kNil, kNil, kNil})},
  });
}

// An empty result deletes the destination, and a nil from GET is stored as an empty string.
TEST_F(Sort, Store) {
  script({
      {"RPUSH k 2 1", integer(2)},
      {"SORT k STORE d", integer(2)},
      {"LRANGE d 0 -1", arr({bulk("1"), bulk("2")})},
      {"SORT missing STORE d", integer(0)},
      {"EXISTS d", integer(0)},
      {"SORT_RO k STORE d", kSyntax},
      {"SORT k BY nosort GET nokey_* STORE d", integer(2)},
      {"LRANGE d 0 -1", arr({bulk(""), bulk("")})},
  });
}

}  // namespace
}  // namespace tarvik::cache::testing
