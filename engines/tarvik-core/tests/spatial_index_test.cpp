// The quadtree cells of the spatial index, its keys, and the scan's reading of entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <tuple>

#include "storage_test_util.hpp"
#include "tarvik-core/exec/spatial_index.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::core {
namespace {

const BoxArray kExtent{0, 0, 100, 100};

TEST(SpatialIndex, CellsOfBoxes) {
  struct Case {
    BoxArray box;
    std::uint8_t level;
    std::uint32_t x, y;
  };
  const std::vector<Case> cases = {
      {{10, 10, 10, 10}, 16, 6553, 6553},  // a point sits on the deepest level
      {{49, 10, 51, 20}, 0, 0, 0},         // straddles the centre line
      {{-1, 10, 5, 20}, 0, 0, 0},          // leaves the extent
      {{200, 200, 300, 300}, 0, 0, 0},     // wholly outside
      {{std::nan(""), 1, 2, 2}, 0, 0, 0},  // NaN is never inside
      {{60, 60, 70, 70}, 2, 2, 2},         // inside the quarter [50, 75) on both axes
      {{100, 100, 100, 100}, 16, 65535, 65535},  // the maximum corner keeps to the last cell
  };
  for (const auto& c : cases) {
    SpatialCell cell = spatial_cell(kExtent, c.box);
    EXPECT_EQ(cell.level, c.level) << c.box[0] << " " << c.box[1];
    EXPECT_EQ(cell.x, c.x) << c.box[0];
    EXPECT_EQ(cell.y, c.y) << c.box[1];
  }
  EXPECT_EQ(morton_code(0, 0), 0u);
  EXPECT_EQ(morton_code(1, 0), 1u);
  EXPECT_EQ(morton_code(0, 1), 2u);
  EXPECT_EQ(morton_code(1, 1), 3u);
  EXPECT_EQ(morton_code(3, 2), 13u);
  EXPECT_EQ(morton_code(0xFFFF, 0xFFFF), 0xFFFFFFFFu);
  std::string key = spatial_entry_key("P", 2, 3, 2, "row");
  EXPECT_EQ(key, std::string("P\x02\x00\x00\x00\x0drow", 9));
}

TEST(SpatialIndex, ExtentsFollowTheColumnAndItsValues) {
  ColumnDef planar, lon_lat, geography;
  planar.type = lon_lat.type = DataType::Geometry;
  lon_lat.geo = GeoMod{std::nullopt, 4326};
  geography.type = DataType::Geography;
  std::vector<BoxArray> two_points{{0, 0, 0, 0}, {10, 4, 10, 4}};
  std::vector<BoxArray> one_point{{5, 5, 5, 5}};
  EXPECT_EQ(spatial_extent_for(planar, two_points), (BoxArray{-10, -10, 20, 14}));
  EXPECT_EQ(spatial_extent_for(planar, one_point), (BoxArray{4, 4, 6, 6}));
  EXPECT_EQ(spatial_extent_for(planar, {}), (BoxArray{-10000000, -10000000, 10000000, 10000000}));
  EXPECT_EQ(spatial_extent_for(lon_lat, two_points), (BoxArray{-180, -90, 180, 90}));
  EXPECT_EQ(spatial_extent_for(geography, {}), (BoxArray{-180, -90, 180, 90}));
}

// Index 2 over column "g" of the fixed extent, as both scan tests open it on table 9.
IndexDef spatial_index_def() {
  IndexDef def;
  def.id = 2;
  def.columns = {"g"};
  def.method = IndexMethod{IndexMethod::Kind::Spatial, Metric::L2, 0, 0, kExtent};
  return def;
}

TEST(SpatialIndex, ScanKeepsMeetingBoxesAndSkipsRowsThatAreGone) {
  testing::TempDir dir;
  auto store = testing::fresh_store(dir);
  StorageTx tx = StorageTx::direct(store.begin_write().value(), nullptr);
  const IndexDef def = spatial_index_def();
  auto index = *SpatialIndex::open(tx, 9, def);
  auto row = [](int i) {
    std::string k = table_rows_prefix(9);
    encode_key_int(i, k);
    return k;
  };
  ASSERT_TRUE(index.insert(row(1), {10, 10, 20, 20}));
  ASSERT_TRUE(index.insert(row(2), {20, 20, 20, 20}));  // touches row 1's corner
  ASSERT_TRUE(index.insert(row(3), {80, 80, 90, 90}));
  // Rows 1 and 3 exist; row 2's row was deleted after its entry was written.
  ASSERT_TRUE(tx.put_data(row(1), encode_row(std::vector<Value>{Value::integer(1)})));
  ASSERT_TRUE(tx.put_data(row(3), encode_row(std::vector<Value>{Value::integer(3)})));
  EXPECT_EQ(index.row_keys().value(), (std::vector<std::string>{row(1), row(3), row(2)}));  // levels 2, 2, 16
  auto found = spatial_index_scan(tx, 1, 9, def, {20, 20, 85, 85}).value();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].key, row(1));
  EXPECT_EQ(found[1].key, row(3));
  EXPECT_TRUE(spatial_index_scan(tx, 1, 9, def, {30, 30, 40, 40}).value().empty());
  // A wide query reads whole levels and finds the same rows.
  EXPECT_EQ(spatial_index_scan(tx, 1, 9, def, {0, 0, 100, 100}).value().size(), 2u);
  ASSERT_TRUE(index.remove(row(3), {80, 80, 90, 90}));
  EXPECT_EQ(spatial_index_scan(tx, 1, 9, def, {0, 0, 100, 100}).value().size(), 1u);
  // A value too short to hold a box is a candidate of every query that reaches its cell.
  ASSERT_TRUE(tx.put_data(spatial_entry_key(vector_index_prefix(9, 2), 0, 0, 0, row(3)), "x"));
  ASSERT_TRUE(tx.put_data(row(3), encode_row(std::vector<Value>{Value::integer(3)})));
  EXPECT_EQ(spatial_index_scan(tx, 1, 9, def, {30, 30, 40, 40}).value().size(), 1u);
}

// The scan against a model of its rule over many entries: every level read cell by cell, or
// whole when the query covers more than 256 of its cells, keeping the entries whose box meets
// the query. Points fill the deepest level (the corner point holds its last code); boxes of
// every size fill the others.
TEST(SpatialIndex, ScanFindsWhatReadingEveryCellOrLevelFinds) {
  testing::TempDir dir;
  auto store = testing::fresh_store(dir);
  StorageTx tx = StorageTx::direct(store.begin_write().value(), nullptr);
  const IndexDef def = spatial_index_def();
  auto index = *SpatialIndex::open(tx, 9, def);
  struct Entry {
    std::string row;
    BoxArray box;
    SpatialCell cell;
  };
  std::vector<Entry> entries;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> at(0, 100), size(0, 30);
  for (int i = 0; i < 3000; ++i) {
    double x = at(rng), y = at(rng), w = i % 3 ? 0 : size(rng) / (1 + i % 7), h = i % 3 ? 0 : size(rng) / (1 + i % 5);
    BoxArray box = i == 0 ? BoxArray{100, 100, 100, 100} : i == 1 ? BoxArray{0, 0, 0, 0} : BoxArray{x, y, x + w, y + h};
    std::string row = table_rows_prefix(9);
    encode_key_int(i, row);
    ASSERT_TRUE(index.insert(row, box));
    ASSERT_TRUE(tx.put_data(row, encode_row(std::vector<Value>{Value::integer(i)})));
    entries.push_back({row, box, spatial_cell(kExtent, box)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tuple(a.cell.level, morton_code(a.cell.x, a.cell.y), a.row) <
           std::tuple(b.cell.level, morton_code(b.cell.x, b.cell.y), b.row);
  });
  std::map<std::tuple<std::uint8_t, std::uint32_t, std::uint32_t>, std::vector<const Entry*>> by_cell;
  for (const auto& e : entries) by_cell[{e.cell.level, e.cell.x, e.cell.y}].push_back(&e);
  auto cell_of = [](double t, double g) { return static_cast<std::uint32_t>(std::clamp(std::floor(t * g), 0.0, t - 1)); };
  auto expected = [&](const BoxArray& q) {
    std::vector<std::string> out;
    auto meets = [&](const BoxArray& b) { return q[2] >= b[0] && b[2] >= q[0] && q[3] >= b[1] && b[3] >= q[1]; };
    for (std::uint8_t i = 0; i < kSpatialLevels; ++i) {
      double t = std::ldexp(1.0, i);
      std::uint32_t x0 = cell_of(t, q[0] / 100), x1 = cell_of(t, q[2] / 100), y0 = cell_of(t, q[1] / 100),
                    y1 = cell_of(t, q[3] / 100);
      if (std::uint64_t{x1 - x0 + 1} * (y1 - y0 + 1) > 256) {
        for (const auto& e : entries)
          if (e.cell.level == i && meets(e.box)) out.push_back(e.row);
        continue;
      }
      for (std::uint32_t x = x0; x <= x1; ++x)
        for (std::uint32_t y = y0; y <= y1; ++y)
          if (auto it = by_cell.find({i, x, y}); it != by_cell.end())
            for (const Entry* e : it->second)
              if (meets(e->box)) out.push_back(e->row);
    }
    return out;
  };
  std::uniform_real_distribution<double> side(0, 60);
  for (int n = 0; n < 150; ++n) {
    double x = at(rng), y = at(rng), w = n % 4 == 0 ? 0 : side(rng) / (1 + n % 9), h = n % 4 == 0 ? 0 : side(rng) / (1 + n % 6);
    BoxArray q = n == 0 ? BoxArray{0, 0, 100, 100} : n == 1 ? BoxArray{99, 99, 100, 100} : BoxArray{x, y, x + w, y + h};
    auto found = spatial_index_scan(tx, 1, 9, def, q);
    ASSERT_TRUE(found);
    std::vector<std::string> got;
    for (const auto& r : *found) got.push_back(r.key);
    EXPECT_EQ(got, expected(q)) << q[0] << " " << q[1] << " " << q[2] << " " << q[3];
  }
}

}  // namespace
}  // namespace tarvik::core
