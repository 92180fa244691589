#include "tarvik-core/exec/spatial_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <unordered_set>

#include "tarvik-core/exec/geometry_box.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

namespace {

constexpr std::size_t kEntryHead = 14;  // prefix 9, level 1, code 4
constexpr std::uint32_t kMaxCellsPerLevel = 256;

std::string encode_box(const BoxArray& b) {
  std::string out;
  out.reserve(32);
  for (double d : b) {
    auto bits = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i, bits >>= 8) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

BoxArray decode_box(std::string_view v) {
  BoxArray b{};
  for (std::size_t k = 0; k < 4; ++k) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(v[k * 8 + static_cast<std::size_t>(i)]);
    b[k] = std::bit_cast<double>(bits);
  }
  return b;
}

// floor(t * g) held to 0 .. t-1; NaN goes to 0.
std::uint32_t cell_index(double t, double g) {
  double c = std::floor(t * g);
  if (!(c > 0)) return 0;
  if (c > t - 1) return static_cast<std::uint32_t>(t - 1);
  return static_cast<std::uint32_t>(c);
}

void append_level_and_code(std::string& key, std::uint8_t level, std::uint32_t code) {
  key.push_back(static_cast<char>(level));
  for (int s = 24; s >= 0; s -= 8) key.push_back(static_cast<char>((code >> s) & 0xFF));
}

}  // namespace

SqlResult<std::optional<BoxArray>> indexed_geometry_bbox(const TableDef& def, const std::vector<std::string>& columns,
                                                         std::span<const Value> row) {
  if (columns.empty()) return std::optional<BoxArray>{};
  std::size_t pos = TARVIK_TRY(def.column_index(columns.front()));
  if (pos >= row.size() || row[pos].is_null()) return std::optional<BoxArray>{};
  auto box = TARVIK_TRY(geometry_box(row[pos]));
  // An empty point has NaN for its box: it is empty, and not indexed.
  if (box && std::isnan((*box)[0])) return std::optional<BoxArray>{};
  return box;
}

std::uint32_t morton_code(std::uint32_t x, std::uint32_t y) {
  std::uint32_t code = 0;
  for (unsigned k = 0; k < 16; ++k) {
    code |= ((x >> k) & 1u) << (2 * k);
    code |= ((y >> k) & 1u) << (2 * k + 1);
  }
  return code;
}

SpatialCell spatial_cell(const BoxArray& e, const BoxArray& b) {
  bool inside = e[0] <= b[0] && e[1] <= b[1] && b[2] <= e[2] && b[3] <= e[3];
  if (!inside) return {};
  double w = e[2] - e[0], h = e[3] - e[1];
  double gx0 = (b[0] - e[0]) / w, gy0 = (b[1] - e[1]) / h, gx1 = (b[2] - e[0]) / w, gy1 = (b[3] - e[1]) / h;
  SpatialCell found{};
  for (std::uint8_t i = 0; i < kSpatialLevels; ++i) {
    double t = std::ldexp(1.0, i);
    std::uint32_t x0 = cell_index(t, gx0), x1 = cell_index(t, gx1), y0 = cell_index(t, gy0), y1 = cell_index(t, gy1);
    if (x0 != x1 || y0 != y1) break;
    found = {x0, i, y0};
  }
  return found;
}

std::string spatial_entry_key(std::string_view prefix, std::uint8_t level, std::uint32_t x, std::uint32_t y,
                              std::string_view row_key) {
  std::string key(prefix);
  append_level_and_code(key, level, morton_code(x, y));
  key.append(row_key);
  return key;
}

std::optional<SpatialIndex> SpatialIndex::open(StorageTx& tx, std::uint32_t table_id, const IndexDef& def) {
  if (def.method.kind != IndexMethod::Kind::Spatial) return std::nullopt;
  return SpatialIndex{vector_index_prefix(table_id, def.id), &tx, def.method.extent};
}

std::pair<std::string, std::string> SpatialIndex::entry(const std::string& row_key, const BoxArray& box) const {
  SpatialCell c = spatial_cell(extent, box);
  return {spatial_entry_key(prefix, c.level, c.x, c.y, row_key), encode_box(box)};
}

SqlResult<void> SpatialIndex::insert(const std::string& row_key, const BoxArray& box) {
  auto [key, value] = entry(row_key, box);
  return tx->put_data(key, value);
}

SqlResult<void> SpatialIndex::remove(const std::string& row_key, const BoxArray& box) {
  SpatialCell c = spatial_cell(extent, box);
  return tx->delete_data(spatial_entry_key(prefix, c.level, c.x, c.y, row_key));
}

SqlResult<std::vector<std::string>> SpatialIndex::row_keys() {
  std::vector<std::string> out;
  TARVIK_TRY(tx->visit_data_prefix(prefix, [&](std::string_view key, std::string_view) -> SqlResult<bool> {
    if (key.size() >= kEntryHead) out.emplace_back(key.substr(kEntryHead));
    return true;
  }));
  return out;
}

SqlResult<std::vector<KeyedRow>> spatial_index_scan(StorageTx& tx, std::size_t columns, std::uint32_t table_id,
                                                    const IndexDef& def, const BoxArray& q) {
  const BoxArray& e = def.method.extent;
  std::string prefix = vector_index_prefix(table_id, def.id);
  double w = e[2] - e[0], h = e[3] - e[1];
  // A geography value may hold longitudes up to 360 either way, and 200 is the place that
  // -160 names: over a lon/lat extent, a box past the antimeridian (kept on level 0, outside
  // the extent) also meets a query at its places 360 degrees over.
  const bool lon_lat = e == BoxArray{-180, -90, 180, 90};
  auto meets = [&](const BoxArray& b, double shift) {
    return q[2] >= b[0] + shift && b[2] + shift >= q[0] && q[3] >= b[1] && b[3] >= q[1];
  };
  std::vector<std::string> keys;
  std::unordered_set<std::string> taken;
  auto keep = [&](std::string_view key, std::string_view value) -> SqlResult<bool> {
    if (key.size() < kEntryHead) return true;
    if (value.size() >= 32) {
      BoxArray b = decode_box(value);
      const bool wraps = lon_lat && (b[0] < -180 || b[2] > 180);
      if (!(meets(b, 0) || (wraps && (meets(b, 360) || meets(b, -360))))) return true;
    }
    std::string row(key.substr(kEntryHead));
    if (taken.insert(row).second) keys.push_back(std::move(row));
    return true;
  };
  auto code_key = [&](std::uint8_t level, std::uint64_t code) {
    std::string key = prefix;
    // One past the level's last code is where the next level begins.
    if (code > 0xffffffffu) key.push_back(static_cast<char>(level + 1));
    else append_level_and_code(key, level, static_cast<std::uint32_t>(code));
    return key;
  };
  // The entries of a level whose codes lie in [from, to), in key order.
  auto read_codes = [&](std::uint8_t level, std::uint64_t from, std::uint64_t to, const StorageTx::DataVisitor& fn) {
    return tx.visit_data_range(Bound::included(code_key(level, from)), Bound::excluded(code_key(level, to)), fn);
  };
  // The next level at or after `from` that holds any entry (kSpatialLevels for none): one
  // read finds it, where a probe of each empty level would descend the tree once per level
  // (points fill only the last one).
  auto next_level_with_entries = [&](std::uint8_t from) -> SqlResult<std::uint8_t> {
    std::uint8_t found = kSpatialLevels;
    std::string start = prefix, end = prefix;
    start.push_back(static_cast<char>(from));
    end.push_back(static_cast<char>(kSpatialLevels));
    TARVIK_TRY(tx.visit_data_range(Bound::included(start), Bound::excluded(end),
                                   [&](std::string_view key, std::string_view) -> SqlResult<bool> {
                                     if (key.size() > prefix.size())
                                       found = static_cast<std::uint8_t>(key[prefix.size()]);
                                     return false;
                                   }));
    return found;
  };
  std::uint8_t occupied = 0;  // no level below it holds an entry
  for (std::uint8_t i = 0; i < kSpatialLevels; ++i) {
    if (i >= occupied) {
      occupied = TARVIK_TRY(next_level_with_entries(i));
      if (occupied >= kSpatialLevels) break;
      if (occupied > i) i = occupied;
    }
    double t = std::ldexp(1.0, i);
    std::uint32_t x_lo = cell_index(t, (q[0] - e[0]) / w), x_hi = cell_index(t, (q[2] - e[0]) / w);
    std::uint32_t y_lo = cell_index(t, (q[1] - e[1]) / h), y_hi = cell_index(t, (q[3] - e[1]) / h);
    if (x_hi < x_lo || y_hi < y_lo) continue;
    auto cells_at = [&](unsigned k) {
      return std::uint64_t{(x_hi >> k) - (x_lo >> k) + 1} * ((y_hi >> k) - (y_lo >> k) + 1);
    };
    if (cells_at(0) > kMaxCellsPerLevel) {
      // Too many cells to visit one by one. An entry's box lies inside its cell, so only the
      // cells the query touches can hold a box that meets it: the level is read over the runs
      // of codes of the coarser cells (at most 256) that cover the query, in code order, as a
      // read of the whole level would meet them, without the entries far from the query.
      unsigned k = 1;
      while (cells_at(k) > kMaxCellsPerLevel) ++k;
      std::vector<std::uint32_t> coarse;
      for (std::uint32_t x = x_lo >> k; x <= x_hi >> k; ++x)
        for (std::uint32_t y = y_lo >> k; y <= y_hi >> k; ++y) coarse.push_back(morton_code(x, y));
      std::sort(coarse.begin(), coarse.end());
      for (std::size_t a = 0; a < coarse.size();) {
        std::size_t b = a + 1;
        while (b < coarse.size() && coarse[b] == coarse[b - 1] + 1) ++b;
        std::uint64_t from = std::uint64_t{coarse[a]} << (2 * k), to = (std::uint64_t{coarse[b - 1]} + 1) << (2 * k);
        TARVIK_TRY(read_codes(i, from, to, keep));
        a = b;
      }
      continue;
    }
    // A level with no entry between the query's first and last codes is passed at once: one
    // read instead of one per cell (points leave every level but the last empty).
    if (x_lo != x_hi || y_lo != y_hi) {
      bool any = false;
      TARVIK_TRY(read_codes(i, morton_code(x_lo, y_lo), std::uint64_t{morton_code(x_hi, y_hi)} + 1,
                            [&](std::string_view, std::string_view) -> SqlResult<bool> {
                              any = true;
                              return false;
                            }));
      if (!any) continue;
    }
    for (std::uint32_t x = x_lo; x <= x_hi; ++x)
      for (std::uint32_t y = y_lo; y <= y_hi; ++y) {
        std::string cell = prefix;
        append_level_and_code(cell, i, morton_code(x, y));
        TARVIK_TRY(tx.visit_data_prefix(cell, keep));
      }
  }
  std::vector<KeyedRow> out;
  out.reserve(keys.size());
  for (auto& key : keys)
    if (auto row = TARVIK_TRY(read_row(tx, columns, key))) out.push_back(KeyedRow{std::move(key), std::move(*row)});
  return out;
}

void wrap_lon_lat_search_box(BoxArray& box) {
  if (box[0] < -180 || box[1] < -90 || box[2] > 180 || box[3] > 90) {
    box[0] = -std::numeric_limits<double>::infinity();
    box[2] = std::numeric_limits<double>::infinity();
  }
}

double lon_lat_widening(double metres, double lat_degrees) {
  constexpr double smallest_radius = 6335439;
  const double lat = lat_degrees * std::numbers::pi / 180;
  const double plain = metres / std::max(std::cos(lat) * kMetresPerDegree, 1.0);
  if (!(metres > 0)) return plain;
  const double arc = metres / smallest_radius;  // radians, at least the places' angular distance
  // An arc that reaches the pole reaches every longitude; the box's latitudes then pass 90,
  // which wrap_lon_lat_search_box takes care of.
  if (arc + lat >= std::numbers::pi / 2) return std::max(plain, 180.0);
  const double spread = std::asin(std::min(std::sin(arc) / std::cos(lat), 1.0)) * 180 / std::numbers::pi;
  return std::max(plain, spread * 1.01);  // a margin for the ellipsoid's flattening
}

BoxArray spatial_extent_for(const ColumnDef& column, std::span<const BoxArray> boxes) {
  bool lon_lat = column.type == DataType::Geography || (column.geo && column.geo->srid == 4326);
  if (lon_lat) return {-180, -90, 180, 90};
  std::optional<BoxArray> all;
  for (const auto& b : boxes) {
    if (std::isnan(b[0]) || std::isnan(b[1]) || std::isnan(b[2]) || std::isnan(b[3])) continue;
    if (!all) all = b;
    else all = BoxArray{std::min((*all)[0], b[0]), std::min((*all)[1], b[1]), std::max((*all)[2], b[2]),
                        std::max((*all)[3], b[3])};
  }
  if (!all) return {-10000000, -10000000, 10000000, 10000000};
  double margin = std::max({(*all)[2] - (*all)[0], (*all)[3] - (*all)[1], 1.0});
  return {(*all)[0] - margin, (*all)[1] - margin, (*all)[2] + margin, (*all)[3] + margin};
}

}  // namespace tarvik::core
