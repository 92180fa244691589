/*
 * Checks the geo commands, which keep each point as a sorted set score standing for a grid cell.
 * Positions read back are therefore cell centres rather than the coordinates given, and distances
 * are measured between those centres. The tests pin exact digits, so a change in the order of
 * floating-point operations shows up as a failure. The remaining tests cover option parsing,
 * refusals that must leave the key as it was, and searches that reply or store.
 */
#include "cache_fixture.hpp"

namespace tarvik::cache::testing {
namespace {

using Geo = CacheFixture;

// GEOPOS answers a missing member with a null array, while GEOHASH and GEODIST use the null bulk
// string kNil.
const std::string kNullArray = "*-1\r\n";

// Longitude comes first, as in the commands' own arguments.
std::string pos(const std::string& lon, const std::string& lat) { return arr({bulk(lon), bulk(lat)}); }

TEST_F(Geo, PointsDistancesAndHashes) {
  // Distances are in metres unless a unit is named, and are printed with four decimals:
  // 166274.1516 m becomes 166.2742 km. The unit is checked before the key is looked up, so
  // "furlong" is an error even for an absent key, which otherwise gives a nil.
  script({
      {"GEOADD k 13.361389 38.115556 Palermo", integer(1)},
      {"ZSCORE k Palermo", bulk("3479099956230698")},
      {"GEOPOS k Palermo nobody", arr({pos("13.36138933897018433", "38.11555639549629859"), kNullArray})},
      {"GEOHASH k Palermo nobody", arr({bulk("sqc8b49rny0"), kNil})},
      {"GEOADD k 15.087269 37.502669 Catania", integer(1)},
      {"GEODIST k Palermo Catania", bulk("166274.1516")},
      {"GEODIST k Palermo Catania km", bulk("166.2742")},
      {"GEOHASH k Catania", arr({bulk("sqdtr74hyu0")})},
      {"GEODIST k Palermo nobody", kNil},
      {"GEODIST absent a b", kNil},
      {"GEODIST absent a b furlong", err("ERR unsupported unit provided. please use M, KM, FT, MI")},
      {"GEOPOS absent a b", arr({kNullArray, kNullArray})},
  });
}

// A cell centre is the mean of its two edges and the haversine groups its products in one fixed
// way; positions and stored distances depend on that rounding down to their last digit.
TEST_F(Geo, CentresAndDistancesKeepTheirRounding) {
  run("GEOADD k 10 20 p 13.361389 38.115556 Palermo 15.087269 37.502669 Catania");
  // STOREDIST keeps the distance as the score, in the unit of the search and at full precision,
  // whereas GEODIST rounds its reply to four decimals.
  script({
      {"GEOPOS k p Catania", arr({pos("10.00000208616256714", "20.00000058910486445"),
                                  pos("15.08726745843887329", "37.50266842333162032")})},
      {"GEOSEARCHSTORE d k FROMLONLAT 15 37 BYRADIUS 200 km STOREDIST", integer(2)},
      {"ZSCORE d Catania", bulk("56.441257870158054")},
      {"ZSCORE d Palermo", bulk("190.44242984775798")},
      {"GEODIST k p Palermo", bulk("2040834.7155")},
  });
}

// The upper edges are a cell of their own; they read back on the same edge, not the opposite.
TEST_F(Geo, PositionsOnTheEdgesReadBackThere) {
  // Elsewhere a point reads back half a cell inside its lower edge. A longitude cell is 360 /
  // 2^26, about 0.00000536 degrees wide, so -180 returns as -179.9999973, and latitude 0 returns
  // as 0.00000127 for the same reason. Longitude 180 returns as exactly 180.
  script({
      {"GEOADD k 180 85.05112878 ne -180 -85.05112878 sw 180 0 e", integer(3)},
      {"GEOPOS k ne sw e", arr({pos("180", "85.0511287799999991"),
                                pos("-179.99999731779098511", "-85.05112751263942528"),
                                pos("180", "0.00000126736058093")})},
      {"GEODIST k e ne km", bulk("9459.9222")},
  });
}

TEST_F(Geo, AddOptionsAndBadInput) {
  // The latitude limit 85.05112878 is itself accepted. Coordinates are parsed for the whole list
  // before any are stored, so the bad third point keeps a and b out too. Moving an existing member
  // counts as 0 unless CH is given, and XX on an absent key does not create it.
  script({
      {"GEOADD k 181 0 m", err("ERR invalid longitude,latitude pair 181.000000,0.000000")},
      {"GEOADD k 0 85.06 m", err("ERR invalid longitude,latitude pair 0.000000,85.060000")},
      {"GEOADD k 0 85.05112878 m", integer(1)},
      {"GEOADD k NX XX 1 1 m", err("ERR XX and NX options at the same time are not compatible")},
      {"GEOADD k 1 1 m 2", kSyntax},
      {"GEOADD k 1 1 a 2 2 b x 3 c", err("ERR value is not a valid float")},
      {"ZCARD k", integer(1)},  // nothing of the failed command was written
      {"GEOADD new XX 1 1 m", integer(0)},
      {"EXISTS new", integer(0)},
      {"GEOADD k CH 1 1 m", integer(1)},
      {"GEOADD k 2 2 m", integer(0)},
      {"SET s x", kOk},
      {"GEOADD s 1 1 m", kWrongType},
  });
}

TEST_F(Geo, SearchesAndStores) {
  // Along the equator 0.001 degrees is about 111 m, so near, mid and far lie roughly 0.11, 1.1 and
  // 11 km from the origin.
  run("GEOADD k 0 0 origin 0.001 0 near 0.01 0 mid 0.1 0 far");
  // A negative radius is an error for GEORADIUS but an empty result for GEOSEARCH. COUNT without
  // an order returns the nearest first. When both STORE and STOREDIST are given, the later one
  // takes effect and the first key is not made. The 3 km box reaches 1.5 km each way, so it takes
  // in mid. Storing an empty result deletes the destination.
  script({
      {"GEORADIUS absent 0 0 1 km STORE d", arr({})},
      {"GEORADIUS k 0 0 -1 km", err("ERR radius cannot be negative")},
      {"GEOSEARCH k FROMLONLAT 0 0 BYRADIUS -1 km", arr({})},
      {"GEORADIUS_RO k 0 0 1 km STORE d", kSyntax},
      {"GEOSEARCH k FROMLONLAT 0 0 COUNT 2",
       err("ERR exactly one of FROMMEMBER or FROMLONLAT can be specified for GEOSEARCH")},
      {"GEOSEARCH k FROMLONLAT 0 0 BYRADIUS 2 km DESC", arr({bulk("mid"), bulk("near"), bulk("origin")})},
      {"GEOSEARCH k FROMMEMBER far BYRADIUS 1 km", arr({bulk("far")})},
      {"GEOSEARCH k FROMMEMBER nobody BYRADIUS 1 km", err("ERR could not decode requested zset member")},
      {"GEORADIUS k 0 0 100 km COUNT 2", arr({bulk("origin"), bulk("near")})},
      {"GEORADIUS k 0 0 100 km COUNT 0", err("ERR COUNT must be > 0")},
      {"GEORADIUS k 0 0 100 km ANY", err("ERR the ANY argument requires COUNT argument")},
      {"GEORADIUS k 0 0 100 km STORE d WITHDIST",
       err("ERR STORE option in GEORADIUS is not compatible with WITHDIST, WITHHASH and WITHCOORD options")},
      {"GEORADIUSBYMEMBER k origin 2 km STORE plain STOREDIST dists", integer(3)},
      {"EXISTS plain", integer(0)},
      {"ZSCORE dists origin", bulk("0")},
      {"GEOSEARCHSTORE d2 k FROMLONLAT 0 0 BYBOX 3 3 km WITHDIST", integer(3)},
      {"GEOSEARCHSTORE d2 absent FROMLONLAT 0 0 BYRADIUS 1 km", integer(0)},
      {"EXISTS d2", integer(0)},
  });
  // Within 200 m there are origin and near. ASC puts origin first, with its distance right after
  // its name: "0." and four decimals make 6 bytes.
  auto with = run("GEOSEARCH k FROMLONLAT 0 0 BYRADIUS 200 m WITHDIST WITHHASH ASC");
  EXPECT_EQ(with.substr(0, 4), "*2\r\n") << with;
  EXPECT_NE(with.find("$6\r\norigin\r\n$6\r\n0."), std::string::npos) << with;
}

}  // namespace
}  // namespace tarvik::cache::testing
