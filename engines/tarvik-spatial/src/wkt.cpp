// WKT and EWKT: the one geometry text reader, and the WKT writer.

#include <charconv>
#include <cmath>
#include <cstdio>

#include "tarvik-text/text_util.hpp"
#include "tarvik-spatial/text_forms.hpp"
#include "tarvik-spatial/wkb.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::spatial {

namespace {

// Turns geometry text into shapes and shapes back into text. parse_geometry_text looks at the
// trimmed input and sends it to the GeoJSON reader, the hex reader or WktReader, after taking off
// an SRID prefix for the last of these. WktReader moves one index through the text, and its small
// helpers skip white space first, so the grammar methods need not. Writing goes the other way
// through write_wkt, with format_coordinate deciding how each number looks.
SqlError wkt_error(std::string_view what) {
  return SqlError::make(sqlstate::invalid_text_representation, "parse error - invalid geometry: Invalid WKT: " + std::string(what));
}

// Compares ASCII ranges directly, so the result does not depend on the locale.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Changes only ASCII letters and keeps the length, so offsets found in the result also fit the
// original text.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A recursive-descent reader over the OGC grammar: type words in any case, EMPTY, and
// parenthesised lists of "x y" pairs.
class WktReader {
 public:
  // Holds a view, so the text must outlive the reader.
  explicit WktReader(std::string_view t) : t_(t) {}

  SqlResult<Geometry> read_top() {
    skip();
    // Text that does not start with a letter, empty text included, gets a format error here
    // instead of the "Expected a word" that word() would give.
    if (i_ >= t_.size() || !is_alpha(t_[i_])) {
      if (i_ < t_.size() && static_cast<unsigned char>(t_[i_]) >= 0x80) return std::unexpected(wkt_error("Encountered non-ascii word"));
      return std::unexpected(wkt_error("Invalid WKT format"));
    }
    Geometry g = TARVIK_TRY(read_geometry(0, true));
    skip();
    // The whole text has to be used up: "POINT(1 2) x" is refused although a point was read.
    if (i_ != t_.size()) return std::unexpected(wkt_error("Unexpected text after the geometry"));
    return g;
  }

 private:
  void skip() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // Skips white space but leaves the character itself, so callers must step past it.
  bool peek(char c) {
    skip();
    return i_ < t_.size() && t_[i_] == c;
  }
  SqlResult<void> expect(char c) {
    if (!peek(c)) return std::unexpected(wkt_error(std::string("Expected '") + c + "'"));
    ++i_;
    return {};
  }
  SqlResult<std::string> word() {
    skip();
    std::size_t s = i_;
    while (i_ < t_.size() && (is_alpha(t_[i_]) || static_cast<unsigned char>(t_[i_]) >= 0x80)) ++i_;
    std::string_view w = t_.substr(s, i_ - s);
    // Bytes from 0x80 up are gathered into the word above so that it can be refused here as
    // non-ASCII, rather than being cut short and reported as some other error.
    for (char c : w)
      if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(wkt_error("Encountered non-ascii word"));
    if (w.empty()) return std::unexpected(wkt_error("Expected a word"));
    return upper(w);
  }
  // EMPTY, or the opening parenthesis of a list.
  SqlResult<bool> empty_or_open() {
    skip();
    // A letter here can only begin EMPTY; every other case must be an opening parenthesis, which
    // is consumed.
    if (i_ < t_.size() && is_alpha(t_[i_])) {
      std::string w = TARVIK_TRY(word());
      if (w != "EMPTY") return std::unexpected(wkt_error("Expected EMPTY or '('"));
      return true;
    }
    TARVIK_TRY(expect('('));
    return false;
  }
  // Gathers a run of characters that may occur in a number, then requires from_chars to use all of
  // it. "1-2" is gathered whole but parsing stops after 1, so it is refused. Words such as "nan"
  // and "inf" gather nothing and fail too.
  SqlResult<double> number() {
    skip();
    std::size_t s = i_;
    while (i_ < t_.size() && (std::isdigit(static_cast<unsigned char>(t_[i_])) || t_[i_] == '-' || t_[i_] == '+' ||
                              t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E'))
      ++i_;
    std::string_view n = t_.substr(s, i_ - s);
    // std::from_chars does not accept a leading plus sign.
    if (!n.empty() && n[0] == '+') n.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    // A value out of the range of double, such as 1e999, sets ec and is refused as well.
    if (n.empty() || ec != std::errc() || p != n.data() + n.size()) return std::unexpected(wkt_error("Expected a number"));
    return v;
  }
  SqlResult<Coord> coord() {
    double x = TARVIK_TRY(number());
    double y = TARVIK_TRY(number());
    return Coord{x, y};
  }
  // "(x y, x y, ...)" or EMPTY.
  SqlResult<std::vector<Coord>> coord_list() {
    std::vector<Coord> out;
    if (TARVIK_TRY(empty_or_open())) return out;
    // The loop condition also consumes the comma: ++i_ is at least 1 and therefore true. After a
    // comma another item must follow, so "(1 2,)" fails.
    do out.push_back(TARVIK_TRY(coord()));
    while (peek(',') && ++i_);
    TARVIK_TRY(expect(')'));
    return out;
  }
  // Each ring is itself a coordinate list and may be EMPTY on its own.
  SqlResult<std::vector<Ring>> rings() {
    std::vector<Ring> out;
    if (TARVIK_TRY(empty_or_open())) return out;
    do out.push_back(TARVIK_TRY(coord_list()));
    while (peek(',') && ++i_);
    TARVIK_TRY(expect(')'));
    return out;
  }
  // A list of members read by `one`, or EMPTY.
  template <class F>
  SqlResult<std::vector<Geometry>> members(F one) {
    std::vector<Geometry> out;
    if (TARVIK_TRY(empty_or_open())) return out;
    do out.push_back(TARVIK_TRY(one()));
    while (peek(',') && ++i_);
    TARVIK_TRY(expect(')'));
    return out;
  }

  // `top` is true only for the outermost geometry and changes just how POINT EMPTY is read.
  // `depth` grows only through GEOMETRYCOLLECTION, the one type here that can contain itself.
  SqlResult<Geometry> read_geometry(int depth, bool top) {
    // Stops recursion before deep input can use up the stack. A point inside 32 collections is
    // read at depth 32 and passes; inside 33 it is refused.
    if (depth > 32) return std::unexpected(wkt_error("nested too deeply"));
    std::string w = TARVIK_TRY(word());
    if (w == "POINT") {
      if (TARVIK_TRY(empty_or_open())) {
        // A point cannot be empty here: the outermost POINT EMPTY is an empty multi point.
        if (top) return Geometry::multi(GeometryKind::MultiPoint, {});
        return Geometry::empty_point();
      }
      Coord c = TARVIK_TRY(coord());
      TARVIK_TRY(expect(')'));
      return Geometry::point(c.x, c.y);
    }
    if (w == "LINESTRING") return Geometry::line(TARVIK_TRY(coord_list()));
    if (w == "POLYGON") return Geometry::polygon(TARVIK_TRY(rings()));
    if (w == "MULTIPOINT") {
      auto ms = TARVIK_TRY(members([&]() -> SqlResult<Geometry> {
        // Members are written "(x y)" or bare "x y"; EMPTY has no point to convert.
        skip();
        if (i_ < t_.size() && is_alpha(t_[i_])) {
          std::string e = TARVIK_TRY(word());
          if (e == "EMPTY") {
            return std::unexpected(SqlError::make(
                sqlstate::invalid_text_representation, "parse error - invalid geometry: an empty point cannot be a member of a multi point"));
          }
          return std::unexpected(wkt_error("Expected a number"));
        }
        // Remembers the form of this member, so that a closing parenthesis is required only if one
        // was opened; both forms may be mixed in one list.
        bool paren = peek('(');
        if (paren) ++i_;
        Coord c = TARVIK_TRY(coord());
        if (paren) TARVIK_TRY(expect(')'));
        return Geometry::point(c.x, c.y);
      }));
      return Geometry::multi(GeometryKind::MultiPoint, std::move(ms));
    }
    if (w == "MULTILINESTRING") {
      auto ms = TARVIK_TRY(members([&]() -> SqlResult<Geometry> { return Geometry::line(TARVIK_TRY(coord_list())); }));
      return Geometry::multi(GeometryKind::MultiLineString, std::move(ms));
    }
    if (w == "MULTIPOLYGON") {
      auto ms = TARVIK_TRY(members([&]() -> SqlResult<Geometry> { return Geometry::polygon(TARVIK_TRY(rings())); }));
      return Geometry::multi(GeometryKind::MultiPolygon, std::move(ms));
    }
    if (w == "GEOMETRYCOLLECTION") {
      // Members are no longer outermost, so POINT EMPTY inside a collection stays a point.
      auto ms = TARVIK_TRY(members([&] { return read_geometry(depth + 1, false); }));
      return Geometry::multi(GeometryKind::GeometryCollection, std::move(ms));
    }
    return std::unexpected(wkt_error("Invalid type encountered"));
  }

  std::string_view t_;
  // Index of the next unread character; it never passes the end of t_.
  std::size_t i_ = 0;
};

// Accepts an optional sign and decimal digits only. Inner spaces, a missing number and values
// outside 32 bits give no result.
std::optional<std::int32_t> read_srid(std::string_view s) {
  std::string_view d = s;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  // Checked before the plus sign is removed, so "+-5" cannot pass as -5.
  for (char c : d)
    if (c < '0' || c > '9') return std::nullopt;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

void coord_text(std::string& out, const Coord& c) {
  out += format_coordinate(c.x);
  out += ' ';
  out += format_coordinate(c.y);
}
void coord_list(std::string& out, const std::vector<Coord>& cs) {
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (i) out += ',';
    coord_text(out, cs[i]);
  }
}
void polygon_rings(std::string& out, const Geometry& p) {
  out += '(';
  for (std::size_t i = 0; i < p.rings.size(); ++i) {
    if (i) out += ',';
    out += '(';
    coord_list(out, p.rings[i]);
    out += ')';
  }
  out += ')';
}
// The first ring is the outer one; without its points the polygon is empty whatever rings follow.
bool polygon_empty(const Geometry& p) { return p.rings.empty() || p.rings.front().empty(); }

// Appends the type name and the body. Simple kinds return inside the switch, so the code after it
// deals only with kinds that have members.
void write_wkt(std::string& out, const Geometry& g) {
  std::string name = upper(kind_name(g.kind));
  out += name;
  switch (g.kind) {
    case GeometryKind::Point:
      // An empty point still has a coordinate pair; NaN in x marks it.
      if (std::isnan(g.coords[0].x)) { out += " EMPTY"; return; }
      out += '(';
      coord_text(out, g.coords[0]);
      out += ')';
      return;
    case GeometryKind::LineString:
      if (g.coords.empty()) { out += " EMPTY"; return; }
      out += '(';
      coord_list(out, g.coords);
      out += ')';
      return;
    case GeometryKind::Polygon:
      if (polygon_empty(g)) { out += " EMPTY"; return; }
      polygon_rings(out, g);
      return;
    default: break;
  }
  if (g.members.empty()) { out += " EMPTY"; return; }
  out += '(';
  for (std::size_t i = 0; i < g.members.size(); ++i) {
    if (i) out += ',';
    const Geometry& m = g.members[i];
    // Members of a typed multi geometry are written without their own type name, while members of
    // a collection are written in full by recursion.
    switch (g.kind) {
      case GeometryKind::MultiPoint:
        out += '(';
        coord_text(out, m.coords[0]);
        out += ')';
        break;
      case GeometryKind::MultiLineString:
        out += '(';
        coord_list(out, m.coords);
        out += ')';
        break;
      case GeometryKind::MultiPolygon:
        if (polygon_empty(m)) out += "EMPTY";
        else polygon_rings(out, m);
        break;
      default: write_wkt(out, m); break;
    }
  }
  out += ')';
}

}  // namespace

// The order of the checks matters: a brace means GeoJSON, then long all-hex text means WKB, and
// the rest is read as WKT with an optional SRID.
SqlResult<Shape> parse_geometry_text(std::string_view input) {
  std::string_view text = text::trim_white(input);
  if (!text.empty() && text[0] == '{') return parse_geojson(text);
  // No valid WKT consists of hex digits alone, so the two cannot be confused. Text of 8 characters
  // or fewer goes on to the WKT reader: "01010000" gets a WKT error, while "010100000" gets the
  // hex one.
  if (text.size() > 8 && all_hex(text)) return parse_hex_ewkb(text);
  std::int32_t srid = 0;
  std::string_view wkt = text;
  if (auto semi = text.find(';'); semi != std::string_view::npos) {
    std::string_view head = text::trim_white(text.substr(0, semi));
    std::string up = upper(head);
    // Any other text before a semicolon is left in place, and the WKT reader then refuses it:
    // "FOO=1;POINT(1 2)" fails at the word FOO.
    if (up.size() > 4 && up.starts_with("SRID=")) {
      auto v = read_srid(head.substr(5));
      if (!v) return std::unexpected(SqlError::make(sqlstate::invalid_text_representation, "invalid SRID in \"" + std::string(text) + "\""));
      srid = *v;
      wkt = text.substr(semi + 1);
    }
  }
  // Z and M are refused before reading, from the head of the text up to its first "(".
  std::string head = upper(wkt.substr(0, wkt.find('(')));
  // A view into head with trailing white space removed, so that "POINTZ (" is still seen to end in
  // Z.
  std::string_view h = head;
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t' || h.back() == '\n' || h.back() == '\r')) h.remove_suffix(1);
  // "POINT Z (1 2 3)" is caught by " Z" and "POINTM(1 2 3)" by its last letter. No supported type
  // name ends in Z or M.
  if (head.find(" Z") != std::string::npos || head.find(" M") != std::string::npos || h.ends_with('Z') ||
      h.ends_with('M')) {
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "only two-dimensional geometries are supported"));
  }
  Geometry g = TARVIK_TRY(WktReader(wkt).read_top());
  return Shape{std::move(g), srid, false};
}

// The single place where text, JSON and stored geometry values become a shape; other kinds give a
// datatype error that names them.
SqlResult<Shape> value_to_geometry(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text: return parse_geometry_text(v.as_text());
    case Value::Kind::Json: return geojson_shape(v.as_json());
    case Value::Kind::Geometry: return shape_of(v.as_geometry());
    default:
      return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "a geometry is needed, not " + std::string(v.kind_name())));
  }
}

// Writes plain decimal notation, never an exponent, with about 15 significant digits for values of
// 1 and above and at most 15 decimals.
std::string format_coordinate(double x) {
  // Whole numbers below 1e15 need no decimals. Zero always ends here, so log10 below never sees
  // it, and the comparison with 0 turns -0.0 into "0".
  if (x == std::trunc(x) && std::fabs(x) < 1e15) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%.0f", x == 0 ? 0.0 : x);
    return std::string(buf, static_cast<std::size_t>(n));
  }
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The number of digits before the decimal point: for 123.456, floor(2.09) + 1 = 3, which leaves
  // 12 decimals. Values below 0.1 would give a negative count and are held at 0.
  int n = static_cast<int>(std::floor(std::log10(std::fabs(x)))) + 1;
  if (n < 0) n = 0;
  int decimals = n <= 15 ? 15 - n : 0;
  // The largest double has 309 digits before the point, and such values get no decimals, so the
  // text fits.
  char buf[400];
  int len = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  std::string out(buf, static_cast<std::size_t>(len));
  // Zeros are stripped only after a decimal point; without this test 1e20 would lose its zeros and
  // become "1".
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

std::string geometry_to_wkt(const Geometry& g) {
  std::string out;
  write_wkt(out, g);
  return out;
}

std::string shape_to_ewkt(const Shape& s) {
  std::string wkt = geometry_to_wkt(s.geometry);
  // SRID 0 means none, so the result is then plain WKT.
  if (s.srid == 0) return wkt;
  return "SRID=" + std::to_string(s.srid) + ";" + wkt;
}

}  // namespace tarvik::spatial
