#pragma once

// The spatial index: one entry per row whose geometry has a bounding box, in the smallest
// cell of a fixed 17-level quadtree over the index's extent that holds the whole box.
//
//   key    P ('v', table id, index id) | level (1 byte, 0..16) | Morton code of the cell
//          (u32 BE: bit 2k is bit k of x, bit 2k+1 bit k of y) | the row key
//   value  the box: min x, min y, max x, max y as little-endian doubles (32 bytes)
//
// All entries of a cell are adjacent and ordered by row key, all cells of a level adjacent
// and ordered by code, so a query reads one prefix per cell it touches. Boxes that leave
// the extent are kept on level 0, which every query reads. A value shorter than 32 bytes
// counts as a candidate of every query that reaches its cell.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::core {

inline constexpr std::uint8_t kSpatialLevels = 17;

struct SpatialCell {
  std::uint32_t x = 0;
  std::uint8_t level = 0;
  std::uint32_t y = 0;
};

using BoxArray = std::array<double, 4>;  // min x, min y, max x, max y

// The geometry's box of the row's value in the index's first column; none for a null or an
// empty geometry. 42703 when the column is gone; value_to_geometry's error for a non-geometry.
SqlResult<std::optional<BoxArray>> indexed_geometry_bbox(const TableDef& def, const std::vector<std::string>& columns,
                                                         std::span<const Value> row);

std::uint32_t morton_code(std::uint32_t x, std::uint32_t y);
SpatialCell spatial_cell(const BoxArray& extent, const BoxArray& box);
std::string spatial_entry_key(std::string_view prefix, std::uint8_t level, std::uint32_t x, std::uint32_t y,
                              std::string_view row_key);

struct SpatialIndex {
  std::string prefix;
  StorageTx* tx;
  BoxArray extent;

  static std::optional<SpatialIndex> open(StorageTx& tx, std::uint32_t table_id, const IndexDef& def);
  SqlResult<void> insert(const std::string& row_key, const BoxArray& box);
  // The key and value insert() writes for the row: a build sorts them all and writes them
  // in one pass.
  std::pair<std::string, std::string> entry(const std::string& row_key, const BoxArray& box) const;
  // `box` is the one that was inserted for the row.
  SqlResult<void> remove(const std::string& row_key, const BoxArray& box);
  // Row keys of every entry, in key order.
  SqlResult<std::vector<std::string>> row_keys();
};

// The rows whose entries' boxes meet `query` (edges included), each once: level by level,
// cells in the order visited, row-key order within a cell. Rows gone since are left out.
// Over the lon/lat extent a box with longitudes past -180 or 180 also meets where it does
// shifted by 360 degrees.
SqlResult<std::vector<KeyedRow>> spatial_index_scan(StorageTx& tx, std::size_t columns, std::uint32_t table_id,
                                                    const IndexDef& def, const BoxArray& query);

// Metres in a degree of latitude, the widening of a geography box's latitudes by a distance.
inline constexpr double kMetresPerDegree = 110574;

// A search box of longitudes and latitudes that reaches past the antimeridian or a pole also
// covers places at the far end of the longitudes (179.9 is next to -179.9, and across a pole
// lies every longitude): such a box is given every longitude, so that no entry there is missed.
void wrap_lon_lat_search_box(BoxArray& box);

// The degrees of longitude by which a box of longitudes and latitudes, reaching `lat_degrees`
// (absolute) at most, is widened to hold every place within `metres` of it: the larger of
// metres / (cos(lat) x 110574) and the spread of longitudes a great circle of that length
// reaches on a sphere of the earth's smallest radius of curvature, which grows faster than
// the first once the distance is long or the latitude high.
double lon_lat_widening(double metres, double lat_degrees);

// The extent a new spatial index over `column` gets from the column's declaration and the
// boxes of the values the table holds now.
BoxArray spatial_extent_for(const ColumnDef& column, std::span<const BoxArray> boxes);

}  // namespace tarvik::core
