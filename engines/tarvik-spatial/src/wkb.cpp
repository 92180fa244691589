// WKB and EWKB reading and writing.

#include "tarvik-spatial/wkb.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-base/hex_digit.hpp"

namespace tarvik::spatial {

namespace {

// Decodes geometries from WKB and EWKB bytes or hex, and encodes them back to little-endian bytes.
// Decoding runs through one cursor: parse_hex_ewkb turns digits into bytes for read_wkb, and
// read_geometry and read_parts call each other to descend into nested members, all moving the same
// position forward. quick_wkb_box walks the same layout without building a geometry, and returns
// nothing for input it leaves to the full decode. The layout and limits are repeated there, so a
// change to the format has to be made in the reader, the quick path and write_wkb together.
SqlError bad(std::string_view what) { return SqlError::make(sqlstate::invalid_text_representation, "invalid WKB: " + std::string(what)); }

constexpr std::uint32_t kSridFlag = 0x20000000;
// The outermost geometry has depth 0 and depth 32 is still read, so 33 nested levels pass and the
// 34th is refused.
constexpr int kMaxDepth = 32;

// A cursor over the whole input; `little` is the byte order of the geometry being read.
struct WkbReader {
  std::string_view in;
  std::size_t pos = 0;
  // Each geometry sets this from its own first byte, and nothing restores it after a member. That
  // works because a parent reads its count before its members, and nothing of its own after them.
  bool little = true;

  SqlResult<std::uint32_t> u32() {
    // The subtraction cannot wrap, because pos moves only after a length check and so never passes
    // in.size().
    if (in.size() - pos < 4) return std::unexpected(bad("too short"));
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      std::uint32_t b = static_cast<unsigned char>(in[pos + static_cast<std::size_t>(i)]);
      // Bytes E6 10 00 00 give 0x10E6 = 4326 when little; in the other order the first byte is
      // shifted by 24 instead.
      v |= little ? b << (8 * i) : b << (8 * (3 - i));
    }
    pos += 4;
    return v;
  }
  SqlResult<double> f64() {
    if (in.size() - pos < 8) return std::unexpected(bad("too short"));
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      std::uint64_t b = static_cast<unsigned char>(in[pos + static_cast<std::size_t>(i)]);
      v |= little ? b << (8 * i) : b << (8 * (7 - i));
    }
    pos += 8;
    return std::bit_cast<double>(v);
  }
  SqlResult<std::vector<Coord>> points() {
    std::uint32_t n = TARVIK_TRY(u32());
    // A point takes 16 bytes, so a list that is really present never exceeds this limit, and the
    // reserve below stays in proportion to the input. With 21 bytes of input the limit is 21 / 16
    // + 1 = 2, so a claimed count of 1000 fails before memory is taken.
    if (n > in.size() / 16 + 1) return std::unexpected(bad("too many points"));
    std::vector<Coord> out;
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      double x = TARVIK_TRY(f64());
      double y = TARVIK_TRY(f64());
      out.push_back({x, y});
    }
    return out;
  }
};

struct Read {
  Geometry g;
  bool has_srid = false;
  std::int32_t srid = 0;
};

SqlResult<Read> read_geometry(WkbReader& r, int depth);

// Reads a count and then that many complete geometries, each with its own byte order and type.
// Only the geometry of each member is kept, so an SRID written inside a member is consumed and
// dropped.
SqlResult<std::vector<Geometry>> read_parts(WkbReader& r, int depth) {
  std::uint32_t n = TARVIK_TRY(r.u32());
  // A loose limit, as each member needs several bytes; a count that passes but is still too high
  // fails when the input runs out.
  if (n > r.in.size()) return std::unexpected(bad("too many parts"));
  std::vector<Geometry> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    Read m = TARVIK_TRY(read_geometry(r, depth + 1));
    out.push_back(std::move(m.g));
  }
  return out;
}

SqlResult<Read> read_geometry(WkbReader& r, int depth) {
  if (depth > kMaxDepth) return std::unexpected(bad("nested too deeply"));
  if (r.pos >= r.in.size()) return std::unexpected(bad("empty"));
  // A first byte of 1 means little-endian; other values are read as big-endian.
  r.little = r.in[r.pos++] == 1;
  std::uint32_t type = TARVIK_TRY(r.u32());
  Read out;
  if (type & kSridFlag) {
    out.has_srid = true;
    // The SRID stands between the type and the body, so it must be consumed before any coordinate
    // or count is read.
    out.srid = static_cast<std::int32_t>(TARVIK_TRY(r.u32()));
  }
  // Drops the four top bits. The SRID flag has been handled, the two highest are refused just
  // below, and 0x10000000 is ignored: 0x10000001 reads as type 1, a point.
  std::uint32_t t = type & 0x0FFFFFFF;
  // Z and M flags sit in the two highest bits. Codes such as 1001 carry the dimension in the
  // number itself and are caught by t > 7.
  if ((type & 0xC0000000) != 0 || t > 7) {
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "only two-dimensional geometries are supported"));
  }
  switch (t) {
    case 1: {
      double x = TARVIK_TRY(r.f64());
      double y = TARVIK_TRY(r.f64());
      out.g = Geometry::point(x, y);
      break;
    }
    case 2: out.g = Geometry::line(TARVIK_TRY(r.points())); break;
    case 3: {
      std::uint32_t n = TARVIK_TRY(r.u32());
      if (n > r.in.size()) return std::unexpected(bad("too many rings"));
      std::vector<Ring> rings;
      for (std::uint32_t i = 0; i < n; ++i) rings.push_back(TARVIK_TRY(r.points()));
      out.g = Geometry::polygon(std::move(rings));
      break;
    }
    case 4: case 5: case 6: {
      // A multi geometry keeps only members of its own member kind.
      auto member = static_cast<GeometryKind>(t - 3);
      std::vector<Geometry> kept;
      for (auto& m : TARVIK_TRY(read_parts(r, depth)))
        if (m.kind == member) kept.push_back(std::move(m));
      out.g = Geometry::multi(static_cast<GeometryKind>(t), std::move(kept));
      break;
    }
    default:  // 7, and 0 read as a collection
      out.g = Geometry::multi(GeometryKind::GeometryCollection, TARVIK_TRY(read_parts(r, depth)));
      break;
  }
  return out;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_f64(std::string& out, double d) {
  auto v = std::bit_cast<std::uint64_t>(d);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_points(std::string& out, const std::vector<Coord>& cs) {
  put_u32(out, static_cast<std::uint32_t>(cs.size()));
  for (const auto& c : cs) {
    put_f64(out, c.x);
    put_f64(out, c.y);
  }
}

}  // namespace

// An empty result means "decode in full", not "no box": it covers cut input, empty geometries and
// kinds other than point and polygon.
std::optional<Box> quick_wkb_box(std::string_view bytes) {
  WkbReader r{bytes};
  if (bytes.empty()) return std::nullopt;
  r.little = bytes[r.pos++] == 1;
  auto type = r.u32();
  if (!type) return std::nullopt;
  // The SRID value is not needed, but reading it moves the cursor to the body.
  if ((*type & kSridFlag) && !r.u32()) return std::nullopt;
  const std::uint32_t t = *type & 0x0FFFFFFF;
  if ((*type & 0xC0000000) != 0) return std::nullopt;
  auto coord = [&]() -> std::optional<Coord> {
    auto x = r.f64();
    if (!x) return std::nullopt;
    auto y = r.f64();
    if (!y) return std::nullopt;
    return Coord{*x, *y};
  };
  if (t == 1) {
    auto c = coord();
    // A point with a NaN coordinate has no usable bounds.
    if (!c || std::isnan(c->x) || std::isnan(c->y)) return std::nullopt;
    return Box{c->x, c->y, c->x, c->y};
  }
  if (t != 3) return std::nullopt;
  auto rings = r.u32();
  if (!rings || *rings == 0 || *rings > bytes.size()) return std::nullopt;
  // As bounding_box over the decoded polygon: every ring's points in order (closing a ring
  // repeats its first point, which changes no bound).
  std::optional<Box> box;
  for (std::uint32_t i = 0; i < *rings; ++i) {
    auto n = r.u32();
    // An empty first ring makes the whole polygon empty, as it does in write_wkb; later rings may
    // be empty and add nothing.
    if (!n || *n > bytes.size() / 16 + 1 || (i == 0 && *n == 0)) return std::nullopt;
    for (std::uint32_t k = 0; k < *n; ++k) {
      auto c = coord();
      if (!c) return std::nullopt;
      // The first point starts the box, so no artificial starting bounds can leak into the result.
      if (!box) {
        box = Box{c->x, c->y, c->x, c->y};
        continue;
      }
      box->min_x = std::fmin(box->min_x, c->x);
      box->min_y = std::fmin(box->min_y, c->y);
      box->max_x = std::fmax(box->max_x, c->x);
      box->max_y = std::fmax(box->max_y, c->y);
    }
  }
  return box;
}

SqlResult<Shape> read_wkb(std::string_view bytes) {
  WkbReader r{bytes};
  Read got = TARVIK_TRY(read_geometry(r, 0));
  // SRID 0 stands for none, and shape_to_ewkt then writes no prefix.
  return Shape{std::move(got.g), got.has_srid ? got.srid : 0, false};
}

SqlResult<Shape> parse_hex_ewkb(std::string_view hex) {
  // Each byte needs two digits; this check also keeps hex[i + 1] inside the text.
  if (hex.size() % 2 != 0) return std::unexpected(SqlError::make(sqlstate::invalid_text_representation, "invalid hex WKB"));
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(SqlError::make(sqlstate::invalid_text_representation, "invalid hex WKB"));
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return read_wkb(bytes);
}

// Appends to out without clearing it, which lets members be written in place by recursion.
void write_wkb(std::string& out, const Geometry& g, bool with_srid, std::int32_t srid) {
  // The marker 1 promises little-endian, which is the order put_u32 and put_f64 produce.
  out.push_back(1);
  // A point with SRID 4326 gets type 0x20000001, so its bytes start 01 01000020 E6100000.
  put_u32(out, static_cast<std::uint32_t>(g.kind) | (with_srid ? kSridFlag : 0));
  if (with_srid) put_u32(out, static_cast<std::uint32_t>(srid));
  switch (g.kind) {
    case GeometryKind::Point:
      // A point must hold one coordinate pair, even when it is empty; there is no count to say
      // otherwise.
      put_f64(out, g.coords[0].x);
      put_f64(out, g.coords[0].y);
      break;
    case GeometryKind::LineString: put_points(out, g.coords); break;
    case GeometryKind::Polygon:
      // A polygon whose first ring is empty is written with zero rings, whatever follows that
      // ring.
      if (g.rings.empty() || g.rings.front().empty()) {
        put_u32(out, 0);
      } else {
        put_u32(out, static_cast<std::uint32_t>(g.rings.size()));
        for (const auto& r : g.rings) put_points(out, r);
      }
      break;
    default:
      put_u32(out, static_cast<std::uint32_t>(g.members.size()));
      // Only the outermost geometry carries the SRID.
      for (const auto& m : g.members) write_wkb(out, m, false, 0);
      break;
  }
}

}  // namespace tarvik::spatial
