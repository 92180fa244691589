// Geo commands: GEOADD GEODIST GEOHASH GEOPOS GEORADIUS[_RO] GEORADIUSBYMEMBER[_RO] GEOSEARCH
// GEOSEARCHSTORE.
//
// A geo index is an ordinary sorted set whose scores are 52-bit cell numbers (26 bits of
// longitude interleaved with 26 bits of latitude), so positions read back are cell centres.
// Searches scan every member; there is no other index.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "args.hpp"
#include "router.hpp"

namespace tarvik::cache {

namespace {

// Stores positions as sorted-set scores and answers distance and area queries from them. GEOADD
// checks coordinates with parse_lon_lat, packs them with geohash_encode and inserts the cell
// number as the score; the reading commands turn a score back into a position with geohash_decode.
// GEORADIUS and GEOSEARCH differ in how they parse a centre, a shape and options, then share
// geo_search for the scan and geo_reply_or_store for sorting, cutting and output. Distances are in
// metres inside and are divided by the unit's factor only when shown or stored.
constexpr double kLatLimit = 85.05112878;
constexpr double kLatSpan = 170.10225756;
constexpr double kCells = 67108864.0;  // 2^26
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kEarthDiameter = 12745595.121712;

// Converting a double outside the target's range is undefined in C++, so the limits are tested
// first. The test is written as !(x > 0) so that NaN gives 0 as well as negative numbers.
std::uint64_t saturating_u64(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

// Scales each axis to 0 through 2^26 and interleaves the bits, latitude on even places and
// longitude on odd ones. Longitude 0, latitude 0 gives 2^25 on both axes, which sets bits 50 and
// 51: cell 3377699720527872. Below the upper edges a cell needs 52 bits, which a double holds
// exactly.
std::uint64_t geohash_encode(double lon, double lat) {
  std::uint64_t lon_i = saturating_u64((lon + 180.0) / 360.0 * kCells);
  std::uint64_t lat_i = saturating_u64((lat + kLatLimit) / kLatSpan * kCells);
  std::uint64_t cell = 0;
  for (int k = 0; k < 32; ++k) {
    cell |= ((lat_i >> k) & 1) << (2 * k);
    cell |= ((lon_i >> k) & 1) << (2 * k + 1);
  }
  return cell;
}

struct LonLat {
  double lon = 0, lat = 0;
};

// Undoes the interleaving and returns the middle of the cell, not the position first given.
// Longitude 0 was stored as index 33554432 and reads back as about 0.0000027. Any score is
// accepted, so members added by plain sorted-set commands decode to some position too.
LonLat geohash_decode(double score) {
  std::uint64_t cell = saturating_u64(score);
  std::uint64_t lon_i = 0, lat_i = 0;
  // A position on the upper edge (longitude 180, latitude 85.05112878) is cell 2^26, one past
  // the last: its bit 26 is read too, and its centre, past the edge, is held to the edge.
  for (int k = 0; k < 27; ++k) {
    lat_i |= ((cell >> (2 * k)) & 1) << k;
    lon_i |= ((cell >> (2 * k + 1)) & 1) << k;
  }
  // The centre is the mean of the cell's two edges, each computed on its own, as Redis computes
  // it: (index + 0.5) x step rounds differently and moves the last digits GEOPOS shows.
  auto centre = [](std::uint64_t index, double span, double low) {
    double x = static_cast<double>(index);
    return ((x + 1) * (1.0 / kCells) * span - low + (x * (1.0 / kCells) * span - low)) * 0.5;
  };
  return {std::clamp(centre(lon_i, 360.0, 180.0), -180.0, 180.0),
          std::clamp(centre(lat_i, kLatSpan, kLatLimit), -kLatLimit, kLatLimit)};
}

// Haversine; the grouping of the products is fixed, as stored distances (STOREDIST) show every digit.
double geo_distance(LonLat a, LonLat b) {
  // u and v are the sines of half the latitude and half the longitude difference. The usual factor
  // 2 times the radius is already in kEarthDiameter. One degree along a meridian gives about
  // 111226.3 metres.
  double u = std::sin((b.lat - a.lat) * kDegToRad * 0.5);
  double v = std::sin(kDegToRad * (b.lon - a.lon) * 0.5);
  return std::asin(std::sqrt(v * v * (std::cos(b.lat * kDegToRad) * std::cos(a.lat * kDegToRad)) + u * u)) *
         kEarthDiameter;
}

// Makes the textual geohash by halving the ranges afresh. The score's bits cannot be reused,
// because this form spans latitude -90 to 90 while the score spans only ±85.05112878. For a
// position at 0, 0 the first five bits are 11000, which is 24 and gives the letter 's'.
std::string geohash_text(LonLat p) {
  static constexpr char alphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";
  double lon_lo = -180, lon_hi = 180, lat_lo = -90, lat_hi = 90;
  std::string out;
  bool lon_bit = true;
  for (int c = 0; c < 10; ++c) {
    int index = 0;
    for (int b = 0; b < 5; ++b) {
      // References, so that the halving below narrows the range of the axis whose turn it is.
      double& lo = lon_bit ? lon_lo : lat_lo;
      double& hi = lon_bit ? lon_hi : lat_hi;
      double value = lon_bit ? p.lon : p.lat;
      double mid = (lo + hi) / 2;
      index <<= 1;
      if (value >= mid) {
        index |= 1;
        lo = mid;
      } else {
        hi = mid;
      }
      // The axes alternate across characters as well: with five bits each, one character starts on
      // longitude and the next on latitude.
      lon_bit = !lon_bit;
    }
    out += alphabet[index];
  }
  // Ten characters carry 50 bits; the eleventh is a fixed "0" that fills the text to its usual
  // length.
  return out + "0";
}

std::string distance_text(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", d);
  return buf;
}

// Prints 17 decimals and strips trailing zeros. The decimal point stops the stripping, so 180
// stays "180" and does not become "18".
std::string coordinate_text(double c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17f", c);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();  // a whole degree, as on the edges
  return s;
}

RespReply position_reply(LonLat p) {
  return RespReply::array({RespReply::bulk(coordinate_text(p.lon)), RespReply::bulk(coordinate_text(p.lat))});
}

// Longitude comes first. Latitudes beyond ±85.05112878 are refused, since the cell grid ends
// there; the limits themselves are allowed.
Parsed<LonLat> parse_lon_lat(std::string_view lon_arg, std::string_view lat_arg) {
  auto lon = float_arg(lon_arg);
  auto lat = float_arg(lat_arg);
  if (!lon || !lat) return float_error_reply();
  if (*lon < -180 || *lon > 180 || *lat < -kLatLimit || *lat > kLatLimit) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "ERR invalid longitude,latitude pair %.6f,%.6f", *lon, *lat);
    return RespReply::error(buf);
  }
  return LonLat{*lon, *lat};
}

// Gives metres per unit. Callers multiply by it to read a radius or a side, 5 km becoming 5000,
// and divide by it to show a distance.
Parsed<double> parse_geo_unit(std::string_view arg) {
  std::string u = upper_arg(arg);
  if (u == "M") return 1.0;
  if (u == "KM") return 1000.0;
  if (u == "FT") return 0.3048;
  if (u == "MI") return 1609.34;
  return RespReply::error("ERR unsupported unit provided. please use M, KM, FT, MI");
}

enum class Sort { None, Asc, Desc };

struct GeoSearchOptions {
  Sort sort = Sort::None;
  bool any = false;
  std::optional<std::int64_t> count;
  bool withdist = false, withhash = false, withcoord = false;
  std::optional<Bytes> store, storedist;
};

// Parses the options from index `first` to the end, in any order; a repeated option overwrites the
// earlier one. STORE and STOREDIST count as syntax errors unless `allow_store` is set.
Parsed<GeoSearchOptions> parse_geo_options(const std::vector<Bytes>& args, std::size_t first, bool allow_store) {
  GeoSearchOptions o;
  for (std::size_t i = first; i < args.size(); ++i) {
    std::string w = upper_arg(args[i]);
    if (w == "ASC") {
      o.sort = Sort::Asc;
    } else if (w == "DESC") {
      o.sort = Sort::Desc;
    } else if (w == "ANY") {
      o.any = true;
    } else if (w == "COUNT") {
      if (i + 1 >= args.size()) return syntax_error_reply();
      auto n = int_arg(args[++i]);
      if (!n || *n < 0) return not_integer_reply();
      if (*n == 0) return RespReply::error("ERR COUNT must be > 0");
      o.count = *n;
      // ANY is usually written right after COUNT n, but it is also accepted on its own elsewhere.
      if (i + 1 < args.size() && eq_ignore_case(args[i + 1], "ANY")) {
        o.any = true;
        ++i;
      }
    } else if (w == "WITHDIST") {
      o.withdist = true;
    } else if (w == "WITHHASH") {
      o.withhash = true;
    } else if (w == "WITHCOORD") {
      o.withcoord = true;
    } else if ((w == "STORE" || w == "STOREDIST") && allow_store) {
      if (i + 1 >= args.size()) return syntax_error_reply();
      (w == "STORE" ? o.store : o.storedist) = args[++i];
    } else {
      return syntax_error_reply();
    }
  }
  // Rules between options can be checked only here, as ANY may come before COUNT and STORE before
  // WITHDIST.
  if (o.any && !o.count) return RespReply::error("ERR the ANY argument requires COUNT argument");
  if ((o.store || o.storedist) && (o.withdist || o.withhash || o.withcoord))
    return RespReply::error(
        "ERR STORE option in GEORADIUS is not compatible with WITHDIST, WITHHASH and WITHCOORD options");
  return o;
}

// `box` says which fields count: width and height when set, radius otherwise. Width and height are
// full sides, which geo_search halves around the centre.
struct GeoShape {
  bool box = false;
  double radius = 0, width = 0, height = 0;  // metres
};

struct GeoMatch {
  Bytes member;
  double dist = 0;
  std::uint64_t cell = 0;
  LonLat pos;
};

// Measures to the decoded cell centre of each member and keeps those on the border too. Matches
// come out in the set's own order, and `dist` is the direct distance even for a box, so sorting
// works alike for both shapes.
std::vector<GeoMatch> geo_search(const ZSet& z, LonLat centre, const GeoShape& shape) {
  std::vector<GeoMatch> out;
  for (const auto& [score, member] : z.ordered()) {
    LonLat p = geohash_decode(score);
    double d = geo_distance(centre, p);
    bool keep;
    if (!shape.box) {
      keep = d <= shape.radius;
    } else {
      double north_south = geo_distance(centre, LonLat{centre.lon, p.lat});
      // East-west distance is taken along the member's own latitude, so a box covers more degrees
      // of longitude the nearer a member is to a pole.
      double east_west = geo_distance(p, LonLat{centre.lon, p.lat});
      keep = north_south <= shape.height / 2 && east_west <= shape.width / 2;
    }
    if (keep) out.push_back({member, d, saturating_u64(score), p});
  }
  return out;
}

struct StoreTarget {
  Bytes key;
  bool distances = false;
};

// Last step of both search families. `o` is taken by value because the sort order may be changed
// here.
RespReply geo_reply_or_store(CacheState& st, std::uint64_t now, std::vector<GeoMatch> matches,
                             GeoSearchOptions o, double unit, const std::optional<StoreTarget>& target) {
  // COUNT without ANY means the nearest ones, so a sort is forced before the cut. With distances
  // 300, 100, 200 and COUNT 2 the result is 100, 200; with ANY and no sort it is the first two
  // found, 300 and 100.
  if (o.sort == Sort::None && o.count && !o.any) o.sort = Sort::Asc;
  if (o.sort != Sort::None) {
    // Stable, so members at equal distance keep the order of the scan.
    std::stable_sort(matches.begin(), matches.end(), [&](const GeoMatch& a, const GeoMatch& b) {
      return o.sort == Sort::Asc ? a.dist < b.dist : a.dist > b.dist;
    });
  }
  if (o.count && matches.size() > static_cast<std::size_t>(*o.count))
    matches.resize(static_cast<std::size_t>(*o.count));
  if (!target) {
    std::vector<RespReply> out;
    for (const auto& m : matches) {
      if (!o.withdist && !o.withhash && !o.withcoord) {
        out.push_back(RespReply::bulk(m.member));
        continue;
      }
      // The extras follow in a fixed order, distance, hash, position, however the request listed
      // them.
      std::vector<RespReply> item{RespReply::bulk(m.member)};
      if (o.withdist) item.push_back(RespReply::bulk(distance_text(m.dist / unit)));
      if (o.withhash) item.push_back(RespReply::integer_of(static_cast<std::int64_t>(m.cell)));
      if (o.withcoord) item.push_back(position_reply(m.pos));
      out.push_back(RespReply::array(std::move(item)));
    }
    return RespReply::array(std::move(out));
  }
  // A search without matches removes the destination key, so no old result is left behind.
  if (matches.empty()) {
    st.del(target->key, now);
    return RespReply::integer_of(0);
  }
  ZSet z;
  // Stores either the distance in the requested unit or the cell number. With cell numbers the
  // destination is itself a geo index that can be searched again.
  for (const auto& m : matches) z.insert(m.member, target->distances ? m.dist / unit : static_cast<double>(m.cell));
  if (auto r = st.insert(target->key, CacheValue{std::move(z)}, std::nullopt); !r) return to_reply(r.error());
  st.notify(EV_ZSET, "georadiusstore", target->key);
  return RespReply::integer_of(static_cast<std::int64_t>(matches.size()));
}

// The sorted set of a key for reading: null for an absent key, `wrong` for another type.
struct GeoRef {
  ZSet* z = nullptr;
  bool wrong = false;
};

GeoRef geo_lookup(CacheState& st, const Bytes& key, std::uint64_t now) {
  CacheValue* v = st.lookup_read(key, now);
  if (!v) return {};
  if (auto* z = v->zset()) return {z, false};
  return {nullptr, true};
}

// Gives nullopt when the member is absent; callers turn that into an error or a null.
std::optional<LonLat> member_position(const ZSet& z, const Bytes& member) {
  auto s = z.score(member);
  if (!s) return std::nullopt;
  return geohash_decode(*s);
}

RespReply undecodable_member() { return RespReply::error("ERR could not decode requested zset member"); }

// Works in two passes: all coordinates are parsed into `scores` first, and only then is the key
// opened for writing. A bad third position therefore leaves the first two unwritten.
CommandOutcome geoadd(CacheState& st, const CommandContext& ctx, Argv& argv) {
  bool nx = false, xx = false, ch = false;
  std::size_t i = 2;
  // Flags end at the first other word, so `i` is left on the first longitude. What remains must be
  // whole groups of longitude, latitude and member.
  for (; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    if (w == "NX") nx = true;
    else if (w == "XX") xx = true;
    else if (w == "CH") ch = true;
    else break;
  }
  if (nx && xx) return RespReply::error("ERR XX and NX options at the same time are not compatible");
  std::size_t rest = argv.size() - i;
  if (rest == 0 || rest % 3 != 0) return syntax_error_reply();
  std::vector<double> scores;
  for (std::size_t k = i; k < argv.size(); k += 3) {
    auto p = parse_lon_lat(argv[k], argv[k + 1]);
    if (auto* e = std::get_if<RespReply>(&p)) return *e;
    auto ll = std::get<LonLat>(p);
    scores.push_back(static_cast<double>(geohash_encode(ll.lon, ll.lat)));
  }
  const Bytes& key = argv[1];
  auto v = st.for_write(key, ctx.now_ms, ValueKind::ZSet);
  if (!v) return to_reply(v.error());
  ZSet* z = (*v)->zset();
  if (!z) return wrongtype_reply();
  std::int64_t added = 0, changed = 0;
  for (std::size_t k = i, p = 0; k < argv.size(); k += 3, ++p) {
    const Bytes& member = argv[k + 2];
    double s = scores[p];
    auto old = z->score(member);
    if (old) {
      if (nx) continue;
      // Compares cell numbers, so a move too small to leave the cell does not count as a change.
      if (*old != s) ++changed;
      z->insert(member, s);
    } else {
      if (xx) continue;
      ++added;
      z->insert(member, s);
    }
  }
  st.after_write(key);
  // Notifies only if something was added or moved, whereas after_write runs in either case.
  if (added + changed > 0) st.notify(EV_ZSET, "geoadd", key);
  return RespReply::integer_of(ch ? added + changed : added);
}

// Serves all four GEORADIUS forms. `next` is the index of the radius: 3 after a member, 4 after
// longitude and latitude.
CommandOutcome georadius(CacheState& st, const CommandContext& ctx, std::string_view name, Argv& argv) {
  const bool by_member = name.starts_with("georadiusbymember");
  GeoRef r = geo_lookup(st, argv[1], ctx.now_ms);
  if (r.wrong) return wrongtype_reply();
  if (!r.z) return RespReply::array({});
  LonLat centre;
  std::size_t next;
  if (by_member) {
    auto p = member_position(*r.z, argv[2]);
    if (!p) return undecodable_member();
    centre = *p;
    next = 3;
  } else {
    auto p = parse_lon_lat(argv[2], argv.size() > 3 ? std::string_view(argv[3]) : std::string_view());
    if (auto* e = std::get_if<RespReply>(&p)) return *e;
    centre = std::get<LonLat>(p);
    next = 4;
  }
  if (next + 1 >= argv.size()) return syntax_error_reply();
  auto radius = float_arg(argv[next]);
  if (!radius) return float_error_reply();
  if (*radius < 0) return RespReply::error("ERR radius cannot be negative");
  auto unit = parse_geo_unit(argv[next + 1]);
  if (auto* e = std::get_if<RespReply>(&unit)) return *e;
  double factor = std::get<double>(unit);
  // The read-only forms turn STORE and STOREDIST into syntax errors.
  auto opts = parse_geo_options(argv, next + 2, !name.ends_with("_ro"));
  if (auto* e = std::get_if<RespReply>(&opts)) return *e;
  auto o = std::get<GeoSearchOptions>(opts);
  std::optional<StoreTarget> target;
  // STOREDIST wins when both destinations are given.
  if (o.storedist) target = StoreTarget{*o.storedist, true};
  else if (o.store) target = StoreTarget{*o.store, false};
  // Matches hold copies of the members, so the destination may be the very key being searched.
  auto matches = geo_search(*r.z, centre, GeoShape{false, *radius * factor, 0, 0});
  return geo_reply_or_store(st, ctx.now_ms, std::move(matches), o, factor, target);
}

// With `store` the destination is argv[1] and the source moves to argv[2].
CommandOutcome geosearch(CacheState& st, const CommandContext& ctx, bool store, Argv& argv) {
  const std::size_t src = store ? 2 : 1;
  if (argv.size() <= src) return syntax_error_reply();
  GeoRef r = geo_lookup(st, argv[src], ctx.now_ms);
  if (r.wrong) return wrongtype_reply();
  // An absent source counts as an empty result: the storing form deletes its destination and
  // replies 0.
  if (!r.z) {
    if (!store) return RespReply::array({});
    st.del(argv[1], ctx.now_ms);
    return RespReply::integer_of(0);
  }
  std::optional<LonLat> centre;
  std::optional<GeoShape> shape;
  double factor = 1;
  bool storedist = false;
  // Centre, shape and options may come in any order. Words not known to this loop are gathered
  // here and judged later by parse_geo_options, which also refuses STOREDIST for plain GEOSEARCH.
  std::vector<Bytes> rest;
  for (std::size_t i = src + 1; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    if (w == "FROMMEMBER") {
      if (i + 1 >= argv.size()) return syntax_error_reply();
      auto p = member_position(*r.z, argv[++i]);
      if (!p) return undecodable_member();
      centre = *p;
    } else if (w == "FROMLONLAT") {
      if (i + 2 >= argv.size()) return syntax_error_reply();
      auto p = parse_lon_lat(argv[i + 1], argv[i + 2]);
      if (auto* e = std::get_if<RespReply>(&p)) return *e;
      centre = std::get<LonLat>(p);
      i += 2;
    } else if (w == "BYRADIUS") {
      if (i + 2 >= argv.size()) return syntax_error_reply();
      auto radius = float_arg(argv[i + 1]);
      if (!radius) return float_error_reply();
      auto unit = parse_geo_unit(argv[i + 2]);
      if (auto* e = std::get_if<RespReply>(&unit)) return *e;
      // The unit given with the shape is also the one used for the distances in the reply.
      factor = std::get<double>(unit);
      shape = GeoShape{false, *radius * factor, 0, 0};
      i += 2;
    } else if (w == "BYBOX") {
      if (i + 3 >= argv.size()) return syntax_error_reply();
      auto width = float_arg(argv[i + 1]), height = float_arg(argv[i + 2]);
      if (!width || !height) return float_error_reply();
      auto unit = parse_geo_unit(argv[i + 3]);
      if (auto* e = std::get_if<RespReply>(&unit)) return *e;
      factor = std::get<double>(unit);
      shape = GeoShape{true, 0, *width * factor, *height * factor};
      i += 3;
    } else if (w == "STOREDIST" && store) {
      storedist = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!centre || !shape)
    return RespReply::error("ERR exactly one of FROMMEMBER or FROMLONLAT can be specified for GEOSEARCH");
  auto opts = parse_geo_options(rest, 0, false);
  if (auto* e = std::get_if<RespReply>(&opts)) return *e;
  std::optional<StoreTarget> target;
  if (store) target = StoreTarget{argv[1], storedist};
  auto matches = geo_search(*r.z, *centre, *shape);
  return geo_reply_or_store(st, ctx.now_ms, std::move(matches), std::get<GeoSearchOptions>(opts), factor, target);
}

}  // namespace

// The write and search commands are sent off first; GEODIST, GEOHASH and GEOPOS share the lookup
// below and differ only in output.
CommandOutcome geo_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row, Argv& argv) {
  const std::string_view name = row.name;
  if (name == "geoadd") return geoadd(st, ctx, argv);
  if (name == "geosearch") return geosearch(st, ctx, false, argv);
  if (name == "geosearchstore") return geosearch(st, ctx, true, argv);
  if (name.starts_with("georadius")) return georadius(st, ctx, name, argv);
  GeoRef r = geo_lookup(st, argv[1], ctx.now_ms);
  if (r.wrong) return wrongtype_reply();
  if (name == "geodist") {
    double factor = 1;
    // The unit is checked before the key, so a bad unit is an error even when the key is absent.
    if (argv.size() >= 5) {
      auto unit = parse_geo_unit(argv[4]);
      if (auto* e = std::get_if<RespReply>(&unit)) return *e;
      factor = std::get<double>(unit);
    }
    if (!r.z) return RespReply::null_bulk();
    auto a = member_position(*r.z, argv[2]), b = member_position(*r.z, argv[3]);
    if (!a || !b) return RespReply::null_bulk();
    return RespReply::bulk(distance_text(geo_distance(*a, *b) / factor));
  }
  std::vector<RespReply> out;
  for (std::size_t i = 2; i < argv.size(); ++i) {
    // An absent key is treated like absent members: one null for each name asked, which keeps
    // replies in step with the request. GEOHASH uses a null bulk, GEOPOS a null array.
    auto p = r.z ? member_position(*r.z, argv[i]) : std::nullopt;
    if (name == "geohash")
      out.push_back(p ? RespReply::bulk(geohash_text(*p)) : RespReply::null_bulk());
    else
      out.push_back(p ? position_reply(*p) : RespReply::null_array());
  }
  return RespReply::array(std::move(out));
}

}  // namespace tarvik::cache
