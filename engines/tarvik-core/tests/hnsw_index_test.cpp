// The HNSW graph as stored records: meta, nodes and row map, levels, repairs, and recall
// against an exact scan.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "exec/hnsw/graph_distance.hpp"
#include "storage_test_util.hpp"
#include "tarvik-core/exec/hnsw.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::core {
namespace {

using testing::TempDir;

std::string row_key_of(int i) {
  std::string k = table_rows_prefix(7);
  encode_key_int(i, k);
  return k;
}

IndexDef hnsw_def(Metric metric, std::uint32_t m = 16, std::uint32_t ef = 64) {
  IndexDef d;
  d.id = 3;
  d.name = "v_idx";
  d.columns = {"v"};
  d.method = IndexMethod{IndexMethod::Kind::Hnsw, metric, m, ef, {}};
  return d;
}

struct Graph {
  TempDir dir;
  vellistor::Store store = testing::fresh_store(dir);
  StorageTx tx = StorageTx::direct(store.begin_write().value(), nullptr);
  IndexDef def;
  explicit Graph(IndexDef d) : def(std::move(d)) {}
  HnswIndex open() { return *HnswIndex::open(tx, 7, def); }
  std::string prefix() const { return vector_index_prefix(7, def.id); }
  std::string meta_text() { return tx.get_data(hnsw_key(prefix(), 'm', {})).value().value_or("none"); }
  std::vector<KeyValue> nodes() { return tx.collect_data_prefix(hnsw_key(prefix(), 'n', {})).value(); }
  // Row i holds data[i], put in one insert at a time or as one bulk build.
  void fill(const std::vector<std::vector<float>>& data, bool bulk) {
    auto build = open();
    if (bulk) build.begin_bulk();
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(build.insert(row_key_of(static_cast<int>(i)), data[i]));
    ASSERT_TRUE(build.finish_bulk());
  }
};

std::vector<std::vector<float>> clustered(std::size_t n, std::size_t dims, std::uint32_t seed, std::size_t clusters = 16,
                                          float spread = 0.15f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0, spread);
  std::uniform_real_distribution<float> centre(-1, 1);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dims));
  for (auto& c : centres)
    for (auto& x : c) x = centre(rng);
  std::vector<std::vector<float>> out(n, std::vector<float>(dims));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t d = 0; d < dims; ++d) out[i][d] = centres[i % centres.size()][d] + noise(rng);
  return out;
}

TEST(HnswIndex, DistanceKeysOrderNanLastAndNegativeZeroFirst) {
  std::vector<double> ascending = {-HUGE_VAL, -1.5, -0.0, 0.0, 1e-300, 2, HUGE_VAL};
  for (std::size_t i = 1; i < ascending.size(); ++i)
    EXPECT_LT(distance_key(ascending[i - 1]), distance_key(ascending[i])) << ascending[i];
  EXPECT_EQ(distance_key(std::nan("")), distance_key(HUGE_VAL));
  EXPECT_TRUE(hnsw_nearer({1, 2}, {1, 3}));
}

TEST(HnswIndex, GraphDistanceFollowsTheExactOneOverEveryLengthAndMetric) {
  // Lengths around the lane widths: whole blocks, a tail alone, blocks and a tail.
  for (std::size_t dims : {1u, 7u, 15u, 16u, 17u, 31u, 128u, 131u}) {
    auto v = clustered(2, dims, static_cast<std::uint32_t>(dims));
    v[1][0] = -3;  // a component of each sign, so that L1 sees an absolute value
    for (Metric metric : {Metric::L2, Metric::InnerProduct, Metric::Cosine, Metric::L1}) {
      SCOPED_TRACE(::testing::Message() << dims << " dims, metric " << static_cast<int>(metric));
      double exact = vector_distance(metric, v[0], v[1]);
      if (metric == Metric::L2) exact *= exact;
      EXPECT_NEAR(graph_distance(metric, v[0], v[1]), exact, 1e-4 * std::max(1.0, std::fabs(exact)));
    }
  }
  // Components whose squares and products single precision cannot hold are still measured,
  // or every node of such a column would look equally far (infinite, or zero) from a query.
  for (float scale : {1e20f, 1e-22f, 3e38f}) {
    auto v = clustered(2, 17, 5);
    for (auto& x : v[0]) x *= scale;
    for (auto& x : v[1]) x *= scale;
    for (Metric metric : {Metric::L2, Metric::InnerProduct, Metric::Cosine, Metric::L1}) {
      SCOPED_TRACE(::testing::Message() << "scale " << scale << ", metric " << static_cast<int>(metric));
      double exact = vector_distance(metric, v[0], v[1]);
      if (metric == Metric::L2) exact *= exact;
      ASSERT_TRUE(std::isfinite(exact) && exact != 0);
      EXPECT_NEAR(graph_distance(metric, v[0], v[1]), exact, 1e-4 * std::fabs(exact));
    }
  }
  std::vector<float> zero(20, 0), one(20, 1), tiny(20, 1e-30f);
  EXPECT_TRUE(std::isnan(graph_distance(Metric::Cosine, zero, one)));
  EXPECT_NEAR(graph_distance(Metric::Cosine, tiny, one), 0, 1e-6);
  EXPECT_EQ(graph_distance(Metric::L2, one, one), 0);
}

TEST(HnswIndex, LevelDependsOnlyOnTheRowKeyAndM) {
  std::map<std::uint32_t, int> histogram;
  for (int i = 0; i < 4000; ++i) {
    std::uint32_t l = hnsw_level(row_key_of(i), 16);
    EXPECT_EQ(l, hnsw_level(row_key_of(i), 16));
    EXPECT_LE(l, kHnswMaxLevel);
    ++histogram[l];
  }
  // About 1/16 of the nodes rise above layer 0 with m = 16.
  EXPECT_GT(histogram[0], 3600);
  EXPECT_GT(histogram[1], 150);
  EXPECT_EQ(hnsw_level("", 1), hnsw_level("", 2));  // m below 2 counts as 2
}

TEST(HnswIndex, FirstInsertAndReinsertOfOneRow) {
  Graph g(hnsw_def(Metric::L2));
  auto index = g.open();
  EXPECT_EQ(g.meta_text(), "none");
  ASSERT_TRUE(index.insert(row_key_of(1), std::vector<float>{1, 2}));
  std::uint32_t level = hnsw_level(row_key_of(1), 16);
  EXPECT_EQ(g.meta_text(), "{\"entry\":0,\"max_level\":" + std::to_string(level) + ",\"next\":1,\"count\":1}");
  HnswNode first = decode_hnsw_node(g.nodes().at(0).second).value();
  EXPECT_EQ(first.layers.size(), level + 1);
  for (const auto& l : first.layers) EXPECT_TRUE(l.empty());

  ASSERT_TRUE(index.insert(row_key_of(1), std::vector<float>{3, 4}));
  auto nodes = g.nodes();
  ASSERT_EQ(nodes.size(), 1u);
  HnswNode again = decode_hnsw_node(nodes[0].second).value();
  EXPECT_EQ(again.layers.size(), level + 1);
  EXPECT_EQ(again.vector, (std::vector<float>{3, 4}));
  EXPECT_EQ(g.meta_text(), "{\"entry\":1,\"max_level\":" + std::to_string(level) + ",\"next\":2,\"count\":1}");
  EXPECT_EQ(index.node_id_of_row(row_key_of(1)).value(), 1u);

  // Removing the last node empties the index; removing a row without a node writes nothing.
  ASSERT_TRUE(index.remove(row_key_of(1)));
  EXPECT_EQ(g.meta_text(), "{\"entry\":null,\"max_level\":0,\"next\":2,\"count\":0}");
  EXPECT_TRUE(g.nodes().empty());
  ASSERT_TRUE(g.tx.delete_data(hnsw_key(g.prefix(), 'm', {})));
  ASSERT_TRUE(index.remove(row_key_of(99)));
  EXPECT_EQ(g.meta_text(), "none");
}

TEST(HnswIndex, NodeRecordsRoundTripAndCutRecordsAreDamaged) {
  HnswNode node{"rowkey", {1.5f, -2}, {{1, 2, 3}, {4}}};
  std::string bytes = encode_hnsw_node(node);
  EXPECT_EQ(bytes.size(), 4 + 6 + 4 + 8 + 1 + (4 + 24) + (4 + 8));
  HnswNode back = decode_hnsw_node(bytes + "extra").value();
  EXPECT_EQ(back.row_key, "rowkey");
  EXPECT_EQ(back.vector, node.vector);
  EXPECT_EQ(back.layers, node.layers);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    auto r = decode_hnsw_node(bytes.substr(0, cut));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().code, "XX001");
    EXPECT_EQ(r.error().message,
              "an HNSW index node is damaged; rebuild the index (REINDEX by DROP and CREATE INDEX)");
  }
  // A count far beyond the record is refused before anything is allocated.
  std::string huge = bytes;
  huge[10] = huge[11] = huge[12] = huge[13] = '\xff';
  EXPECT_EQ(decode_hnsw_node(huge).error().code, "XX001");
}

TEST(HnswIndex, MetaReadingAndDamagedRecordsFailTheirStatements) {
  Graph g(hnsw_def(Metric::L2));
  auto index = g.open();
  ASSERT_TRUE(g.tx.put_data(hnsw_key(g.prefix(), 'm', {}), R"({"max_level":0,"next":5,"count":0})"));
  auto meta = index.read_meta().value();
  EXPECT_FALSE(meta.entry);
  EXPECT_EQ(meta.next, 5u);
  ASSERT_TRUE(g.tx.put_data(hnsw_key(g.prefix(), 'm', {}), R"({"entry":null,"next":5})"));
  EXPECT_EQ(index.read_meta().error().code, "XX000");

  ASSERT_TRUE(g.tx.delete_data(hnsw_key(g.prefix(), 'm', {})));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(index.insert(row_key_of(i), std::vector<float>{float(i), 0}));
  auto cut = g.nodes().at(1);
  ASSERT_TRUE(g.tx.put_data(cut.first, cut.second.substr(0, 9)));
  auto fresh = g.open();
  auto r = fresh.search(std::vector<float>{1, 0}, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "XX001");
}

TEST(HnswIndex, ListsStayWithinTheirLimitsAndRemovalRepairsTheGraph) {
  Graph g(hnsw_def(Metric::L2, 2, 4));
  auto index = g.open();
  auto data = clustered(300, 4, 5);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(index.insert(row_key_of(i), data[static_cast<std::size_t>(i)]));
  auto check = [&](std::size_t expected_nodes) {
    auto nodes = g.nodes();
    ASSERT_EQ(nodes.size(), expected_nodes);
    for (const auto& [key, value] : nodes) {
      HnswNode n = decode_hnsw_node(value).value();
      for (std::size_t l = 0; l < n.layers.size(); ++l) EXPECT_LE(n.layers[l].size(), l == 0 ? 4u : 2u);
      std::uint64_t id = 0;
      for (std::size_t i = key.size() - 8; i < key.size(); ++i) id = (id << 8) | static_cast<unsigned char>(key[i]);
      EXPECT_EQ(index.node_id_of_row(n.row_key).value(), id);
    }
    HnswMeta meta = index.read_meta().value();
    EXPECT_EQ(meta.count, expected_nodes);
    if (expected_nodes) {
      const HnswNode* entry = index.load_node(*meta.entry).value();
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->level(), meta.max_level);
    } else {
      EXPECT_FALSE(meta.entry);
    }
  };
  check(300);
  // Remove the entry point again and again: it moves to a node that still exists.
  for (int round = 0; round < 20; ++round) {
    HnswMeta meta = index.read_meta().value();
    const HnswNode* entry = index.load_node(*meta.entry).value();
    ASSERT_TRUE(index.remove(std::string(entry->row_key)));
  }
  check(280);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(index.remove(row_key_of(i)));
  check(0);
  EXPECT_TRUE(index.search(std::vector<float>{0, 0, 0, 0}, 10).value().empty());
}

TEST(HnswIndex, SnapshotsShareTheNodesOfOneStateOfTheIndexAndNeverOfAnother) {
  // A serial no database of this process has, so that no other store's image is met.
  static std::atomic<std::uint64_t> serial{std::uint64_t{1} << 62};
  const std::uint64_t db = serial++;
  TempDir dir;
  vellistor::Store store = testing::fresh_store(dir);
  IndexDef def = hnsw_def(Metric::L2, 4, 16);
  auto data = clustered(60, 8, 21);
  auto write = [&](auto&& change) {
    StorageTx tx = StorageTx::direct(store.begin_write().value(), nullptr);
    auto index = *HnswIndex::open(tx, 7, def);
    change(index);
    ASSERT_TRUE(std::move(tx).commit());
  };
  auto reader = [&] {
    StorageTx tx = StorageTx::snapshot(store.begin_read(), nullptr);
    tx.set_database_serial(db);
    return tx;
  };
  write([&](HnswIndex& index) {
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(index.insert(row_key_of(i), data[static_cast<std::size_t>(i)]));
  });
  StorageTx first = reader(), second = reader();
  auto a = *HnswIndex::open(first, 7, def), b = *HnswIndex::open(second, 7, def);
  const HnswNode* from_a = a.load_node(0).value();
  ASSERT_NE(from_a, nullptr);
  EXPECT_EQ(b.load_node(0).value(), from_a);  // decoded once, for both
  auto found = a.search(data[5], 10).value();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(a.load_node(found.front().id).value()->row_key, row_key_of(5));

  // A commit that leaves the index as it was: a later snapshot still shares its nodes.
  {
    StorageTx tx = StorageTx::direct(store.begin_write().value(), nullptr);
    ASSERT_TRUE(tx.put_data("unrelated", "x"));
    ASSERT_TRUE(std::move(tx).commit());
  }
  StorageTx third = reader();
  auto e = *HnswIndex::open(third, 7, def);
  EXPECT_EQ(e.load_node(0).value(), from_a);

  StorageTx old = reader();  // still on the index's first state when it opens its index below
  write([&](HnswIndex& index) {
    ASSERT_TRUE(index.remove(row_key_of(0)));
    ASSERT_TRUE(index.remove(row_key_of(5)));
    ASSERT_TRUE(index.insert(row_key_of(5), data[40]));
  });
  StorageTx later = reader();
  auto c = *HnswIndex::open(later, 7, def);
  EXPECT_EQ(c.load_node(0).value(), nullptr);
  auto around = c.search(data[5], 10).value();
  for (const auto& s : around) EXPECT_NE(c.load_node(s.id).value()->row_key, row_key_of(0));
  auto moved = c.search(data[40], 2).value();
  ASSERT_EQ(moved.size(), 2u);
  std::set<std::string> near{c.load_node(moved[0].id).value()->row_key, c.load_node(moved[1].id).value()->row_key};
  EXPECT_EQ(near, (std::set<std::string>{row_key_of(5), row_key_of(40)}));
  // The older snapshots still see their own state.
  auto d = *HnswIndex::open(old, 7, def);
  ASSERT_NE(d.load_node(0).value(), nullptr);
  EXPECT_EQ(d.load_node(0).value()->row_key, row_key_of(0));
  EXPECT_EQ(a.load_node(0).value(), from_a);
}

TEST(HnswIndex, ABulkBuildWritesAGraphAsWholeAsInsertsWould) {
  // Enough rows for upper layers and for lists run over and cut down again and again; the
  // build cuts them less often than inserts do, so its lists are its own, but every record
  // kind is there, each list within its limit and the nodes reachable from the entry.
  for (std::size_t n : {1u, 2u, 700u}) {
    SCOPED_TRACE(n);
    auto data = clustered(n, 8, 31);
    Graph one_by_one(hnsw_def(Metric::L2, 4, 16)), bulk(hnsw_def(Metric::L2, 4, 16));
    auto a = one_by_one.open(), b = bulk.open();
    b.begin_bulk();
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(a.insert(row_key_of(static_cast<int>(i)), data[i]));
      ASSERT_TRUE(b.insert(row_key_of(static_cast<int>(i)), data[i]));
    }
    EXPECT_TRUE(bulk.tx.collect_data_prefix(bulk.prefix()).value().empty());  // nothing before the end
    ASSERT_TRUE(b.finish_bulk());
    EXPECT_EQ(bulk.meta_text(), one_by_one.meta_text());
    EXPECT_EQ(bulk.tx.collect_data_prefix(hnsw_key(bulk.prefix(), 'k', {})).value(),
              one_by_one.tx.collect_data_prefix(hnsw_key(one_by_one.prefix(), 'k', {})).value());
    auto built = bulk.nodes(), inserted = one_by_one.nodes();
    ASSERT_EQ(built.size(), inserted.size());
    // The nodes reached from the entry point, every list checked against its limit on the way.
    auto reach = [](Graph& g) {
      auto reader = g.open();
      std::set<std::uint64_t> reached;
      std::vector<std::uint64_t> todo{*reader.read_meta().value().entry};
      while (!todo.empty()) {
        std::uint64_t id = todo.back();
        todo.pop_back();
        if (!reached.insert(id).second) continue;
        const HnswNode* node = reader.load_node(id).value();
        if (!node) return std::size_t{0};
        for (std::size_t l = 0; l < node->layers.size(); ++l) {
          EXPECT_LE(node->layers[l].size(), l == 0 ? 8u : 4u);
          for (std::uint64_t next : node->layers[l]) todo.push_back(next);
        }
      }
      return reached.size();
    };
    // Cut lists can leave a node without links to it, in either build; a few at most.
    std::size_t reached = reach(bulk), by_inserts = reach(one_by_one);
    EXPECT_GE(reached + n / 100, by_inserts);
    EXPECT_GE(reached, n - n / 100);
    for (std::size_t i = 0; i < built.size(); ++i) {
      EXPECT_EQ(built[i].first, inserted[i].first);
      HnswNode x = decode_hnsw_node(built[i].second).value(), y = decode_hnsw_node(inserted[i].second).value();
      EXPECT_EQ(x.row_key, y.row_key);
      EXPECT_EQ(x.vector, y.vector);
      EXPECT_EQ(x.layers.size(), y.layers.size());
    }
  }
}

double recall_at_10(HnswIndex& index, const std::vector<std::vector<float>>& data, const std::set<int>& live,
                    Metric metric, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, data.size() - 1);
  std::normal_distribution<float> jitter(0, 0.05f);
  int hits = 0, total = 0;
  for (int q = 0; q < 50; ++q) {
    std::vector<float> query = data[pick(rng)];
    for (auto& x : query) x += jitter(rng);
    std::vector<HnswScored> exact;
    for (int i : live) exact.push_back({vector_distance(metric, query, data[static_cast<std::size_t>(i)]), std::uint64_t(i)});
    std::sort(exact.begin(), exact.end(), hnsw_nearer);
    std::set<std::string> truth;
    for (std::size_t i = 0; i < 10 && i < exact.size(); ++i) truth.insert(row_key_of(int(exact[i].id)));
    auto found = index.search(query, 40).value();
    for (std::size_t i = 0; i < 10 && i < found.size(); ++i)
      hits += truth.count(index.load_node(found[i].id).value()->row_key) ? 1 : 0;
    total += static_cast<int>(truth.size());
  }
  return double(hits) / total;
}

TEST(HnswIndex, RecallAtTenAgainstAnExactScanForEveryMetric) {
  for (Metric metric : {Metric::L2, Metric::InnerProduct, Metric::Cosine, Metric::L1}) {
    SCOPED_TRACE(static_cast<int>(metric));
    Graph g(hnsw_def(metric));
    auto data = clustered(1500, 32, 11);
    std::set<int> live;
    {
      auto index = g.open();
      for (int i = 0; i < 1500; ++i) {
        ASSERT_TRUE(index.insert(row_key_of(i), data[static_cast<std::size_t>(i)]));
        live.insert(i);
      }
    }
    auto index = g.open();
    EXPECT_GE(recall_at_10(index, data, live, metric, 3), metric == Metric::InnerProduct ? 0.8 : 0.9);

    // Deletes and updates, each through a handle of its own as statements do.
    auto moved = clustered(1500, 32, 12);
    for (int i = 0; i < 1500; i += 3) {
      auto h = g.open();
      ASSERT_TRUE(h.remove(row_key_of(i)));
      live.erase(i);
    }
    for (int i = 1; i < 1500; i += 7) {
      auto h = g.open();
      data[static_cast<std::size_t>(i)] = moved[static_cast<std::size_t>(i)];
      ASSERT_TRUE(h.remove(row_key_of(i)));
      ASSERT_TRUE(h.insert(row_key_of(i), data[static_cast<std::size_t>(i)]));
      live.insert(i);  // some of them were deleted above and come back
    }
    auto after = g.open();
    EXPECT_EQ(after.read_meta().value().count, live.size());
    EXPECT_GE(recall_at_10(after, data, live, metric, 4), metric == Metric::InnerProduct ? 0.8 : 0.9);
  }
}

}  // namespace
}  // namespace tarvik::core

namespace tarvik::core {
namespace {

// The graph alone, built by inserts and searched at a small ef, against an exact scan over
// held-out points of the data's own clusters. Few wide clusters are the hard case: a node's
// near neighbours lie in every direction, and a new node that links to too few of them on
// layer 0 leaves searches short of the nearest ones.
TEST(HnswIndex, GraphRecallOnHeldOutPointsOfWideClusters) {
  struct Case {
    std::uint32_t m, ef_construction;
    std::size_t clusters, ef;
    double least;
    bool bulk;  // built as CREATE INDEX builds it
  };
  const Case cases[] = {{16, 64, 2, 10, 0.89, false}, {8, 32, 1, 20, 0.8, false}, {8, 32, 4, 10, 0.82, false},
                        {16, 64, 2, 10, 0.89, true},  {8, 32, 1, 20, 0.8, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "m " << c.m << ", ef_construction " << c.ef_construction << ", "
                                      << c.clusters << " clusters, ef " << c.ef << (c.bulk ? ", bulk" : ""));
    auto points = clustered(2500, 32, 77, c.clusters, 0.3f);
    std::vector<std::vector<float>> data(points.begin(), points.begin() + 2000);
    Graph g(hnsw_def(Metric::L2, c.m, c.ef_construction));
    ASSERT_NO_FATAL_FAILURE(g.fill(data, c.bulk));
    auto index = g.open();
    std::size_t hits = 0;
    for (auto q = points.begin() + 2000; q != points.end(); ++q) {
      std::vector<HnswScored> exact;
      for (std::size_t i = 0; i < data.size(); ++i) exact.push_back({vector_distance(Metric::L2, *q, data[i]), i});
      std::partial_sort(exact.begin(), exact.begin() + 10, exact.end(), hnsw_nearer);
      std::set<std::uint64_t> truth;
      for (std::size_t i = 0; i < 10; ++i) truth.insert(exact[i].id);  // node ids follow the insert order
      auto found = index.search(*q, c.ef).value();
      for (std::size_t i = 0; i < 10 && i < found.size(); ++i) hits += truth.count(found[i].id);
    }
    double recall = double(hits) / double(10 * (points.size() - data.size()));
    EXPECT_GE(recall, c.least);
  }
}

}  // namespace
}  // namespace tarvik::core

namespace tarvik::core {
namespace {

// Half the rows hold one and the same vector. The copies are each other's nearest
// candidates; lists filled with them first link copies only to copies, and a search that
// reaches them stays among them, far from the nearest of the other rows.
TEST(HnswIndex, ManyEqualVectorsLeaveTheOtherRowsReachable) {
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "inserts");
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> at(-50, 50);
    std::vector<std::vector<float>> data;
    for (int i = 0; i < 400; ++i)
      data.push_back(i % 2 ? std::vector<float>{float(at(rng)), float(at(rng))} : std::vector<float>{1, 1});
    Graph g(hnsw_def(Metric::L2));
    ASSERT_NO_FATAL_FAILURE(g.fill(data, bulk));
    auto index = g.open();
    std::uniform_real_distribution<float> query_at(-60, 60);
    int exact_answers = 0;
    const int queries = 60;
    for (int n = 0; n < queries; ++n) {
      std::vector<float> q{query_at(rng), query_at(rng)};
      std::vector<double> exact;
      for (const auto& v : data) exact.push_back(vector_distance(Metric::L2, q, v));
      std::nth_element(exact.begin(), exact.begin() + 4, exact.end());
      const double fifth = exact[4];
      auto found = index.search(q, 40).value();
      ASSERT_GE(found.size(), 5u);
      bool all_near = true;
      for (std::size_t i = 0; i < 5; ++i) all_near &= vector_distance(Metric::L2, q, data[found[i].id]) <= fifth;
      exact_answers += all_near;
    }
    EXPECT_GE(exact_answers, queries - 2);
  }
}

}  // namespace
}  // namespace tarvik::core

namespace tarvik::core {
namespace {

// Rows that share one vector (empty embeddings stored as zeros) sit between clusters and
// become the links between them. Were each copy's list judged against another copy, which is
// as near to every candidate as the copy itself, every candidate would be rejected and the
// list filled nearest first, leading to a few clusters only; rows of the others then could
// not be found even by their own vector.
TEST(HnswIndex, CopiesOfOneVectorKeepTheirListsSpreadOverTheClusters) {
  std::mt19937 rng(1);
  std::normal_distribution<float> gauss(0, 1);
  std::vector<std::vector<float>> centres(40, std::vector<float>(32));
  for (auto& c : centres)
    for (auto& x : c) x = gauss(rng);
  std::vector<std::vector<float>> data(30000, std::vector<float>(32));
  for (auto& v : data) {
    if (rng() % 100 < 3) continue;  // zeros
    const auto& c = centres[rng() % centres.size()];
    for (std::size_t d = 0; d < v.size(); ++d) v[d] = c[d] + 0.15f * gauss(rng);
  }
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "inserts");
    Graph g(hnsw_def(Metric::L2));
    ASSERT_NO_FATAL_FAILURE(g.fill(data, bulk));
    auto index = g.open();
    int missed = 0, tried = 0;
    for (std::size_t i = 0; i < data.size(); i += 15) {
      if (std::all_of(data[i].begin(), data[i].end(), [](float x) { return x == 0; })) continue;
      ++tried;
      auto found = index.search(data[i], 200).value();
      missed += found.empty() || found.front().distance != 0;
    }
    // Without copies about 1% are missed at this breadth; the rejecting copies made it 13 to 19%.
    EXPECT_LE(missed, 3 * tried / 100) << missed << " of " << tried << " rows not found by their own vector";
  }
}

}  // namespace
}  // namespace tarvik::core
