#pragma once

// The HNSW vector index: a layered neighbour graph over one vector column, kept in the
// "data" tree under the index's prefix P ('v', table id, index id) beside the table's rows.
//
//   P 'm'                     the meta record, compact JSON {"entry","max_level","next","count"}
//   P 'n' node id (u64 BE)    the node record below
//   P 'k' row key             the row's node id (u64 BE)
//
// Node record, little-endian, no padding: u32 K, K bytes of row key, u32 D, D floats, one
// byte L (layers, level + 1), then L blocks from layer 0 up, each a u32 count C and C node
// ids as u64. Bytes after the last block are ignored; a record too short for its lengths is
// damaged (XX001).
//
// Invariants kept by insert and remove: the entry point, when set, exists and max_level is
// its level; count is the number of node records; every indexed row has one row-map record
// and one node; a neighbour list holds at most 2m ids on layer 0 and m above, and may still
// name a removed node, which searches skip.
//
// Distances are compared by distance_key (IEEE total order, NaN as +infinity), ties by the
// smaller node id, so every search and every rebuilt list is deterministic.

#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarvik-values/catalog/records.hpp"
#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-values/vector.hpp"

namespace tarvik::core {

struct HnswNode {
  std::string row_key;
  std::vector<float> vector;
  std::vector<std::vector<std::uint64_t>> layers;  // layer 0 first
  std::size_t level() const { return layers.empty() ? 0 : layers.size() - 1; }
};

inline constexpr std::uint32_t kHnswMaxLevel = 16;

// The names of each metric: the operator class of CREATE INDEX ... USING hnsw (column class)
// and EXPLAIN, and the SQL distance operator.
std::optional<Metric> metric_of_operator_class(std::string_view name);
std::optional<Metric> metric_of_operator(std::string_view op);
std::string_view operator_class_of(Metric metric);

// The order key of a distance: unsigned comparison of keys is the IEEE total order of the
// doubles, with NaN taken as +infinity.
inline std::uint64_t distance_key(double d) {
  if (std::isnan(d)) d = HUGE_VAL;
  auto bits = std::bit_cast<std::uint64_t>(d);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}
// The level of a new node: a function of the row key and m alone, at most 16.
std::uint32_t hnsw_level(std::string_view row_key, std::uint32_t m);
std::string hnsw_key(std::string_view prefix, char tag, std::string_view suffix);
std::string encode_hnsw_node(const HnswNode& node);
SqlResult<HnswNode> decode_hnsw_node(std::string_view bytes);
SqlError damaged_hnsw_node();

// A distance and the node it was measured to.
struct HnswScored {
  double distance;
  std::uint64_t id;
};
// Ascending (distance key, id).
inline bool hnsw_nearer(const HnswScored& a, const HnswScored& b) {
  std::uint64_t ka = distance_key(a.distance), kb = distance_key(b.distance);
  return ka != kb ? ka < kb : a.id < b.id;
}

class HnswNodeImage;
struct HnswVisitMarks;

// An open index inside one storage transaction. Nodes are read and decoded at most once per
// handle, and a snapshot's handle shares them with every reader of the same generation;
// changed nodes wait in the dirty set until flush, which writes them in id order.
//
// The graph is built and searched by graph_distance (single precision, see distance()): the
// distances of HnswScored are those, not the exact ones of the SQL operators.
class HnswIndex {
 public:
  // None when the index is not an HNSW one.
  static std::optional<HnswIndex> open(StorageTx& tx, std::uint32_t table_id, const IndexDef& def);

  // Replaces the row's node when it has one.
  SqlResult<void> insert(const std::string& row_key, std::span<const float> vector);
  // Nothing happens when the row has no node.
  SqlResult<void> remove(const std::string& row_key);

  SqlResult<std::vector<HnswScored>> search_layer(std::span<const float> query,
                                                  const std::vector<std::uint64_t>& entries, std::size_t ef,
                                                  std::size_t layer);
  // The nearest nodes the graph search reaches: from the entry point down the upper layers
  // with breadth 1, then layer 0 with breadth ef. Empty for an empty index.
  SqlResult<std::vector<HnswScored>> search(std::span<const float> query, std::size_t ef);
  // Every node of the index, nearest first: for a query the graph search cannot answer whole,
  // as when many equal vectors leave nodes that no list links to.
  SqlResult<std::vector<HnswScored>> search_every_node(std::span<const float> query);
  // Candidates in ascending order of distance to the base vector, the vector whose list this is.
  SqlResult<std::vector<std::uint64_t>> select_neighbours(std::span<const float> base,
                                                          std::span<const HnswScored> candidates,
                                                          std::size_t limit);

  SqlResult<HnswMeta> read_meta();
  SqlResult<void> write_meta(const HnswMeta& meta);
  // The cached node, or null when it does not exist. The pointer stays valid until the next
  // store_node of the same id.
  SqlResult<const HnswNode*> load_node(std::uint64_t id);
  void store_node(std::uint64_t id, std::optional<HnswNode> node);
  SqlResult<std::optional<std::uint64_t>> node_id_of_row(const std::string& row_key);
  SqlResult<void> flush();
  // A build of a new, empty index from rows that each come once: the nodes, the row map and
  // the meta stay in memory until finish_bulk, which writes them in key order, each node once
  // however often its lists changed. Only insert is used in between. While it runs a list
  // may hold up to half as many ids again as its limit; finish_bulk cuts every one down.
  void begin_bulk();
  SqlResult<void> finish_bulk();

  Metric metric() const { return metric_; }
  // The order of nodes by distance the graph keeps: the metric's distance up to rounding, and
  // for L2 its square.
  double distance(std::span<const float> a, std::span<const float> b) const;

 private:
  HnswIndex(StorageTx& tx, std::string prefix, std::uint32_t m, std::uint32_t ef_construction, Metric metric);
  // The node in memory without a read, when it is there (the build's nodes, or the shared
  // image's); false sends the caller to load_node.
  bool kept_node(std::uint64_t id, const HnswNode*& node) const;
  // Marks the id visited by the running search_layer: false when it was already.
  bool visit(std::uint64_t id);
  std::size_t limit_for(std::size_t layer) const { return layer == 0 ? 2 * std::size_t{m_} : m_; }
  // The list of `ids` ordered by distance to `base` and cut down by select_neighbours.
  SqlResult<std::vector<std::uint64_t>> rebuild_list(std::span<const float> base, const std::vector<std::uint64_t>& ids,
                                                     std::size_t limit);

  std::string prefix_;
  StorageTx* tx_;
  std::uint32_t m_, ef_construction_;
  Metric metric_;
  std::unordered_map<std::uint64_t, std::optional<HnswNode>> cache_;
  std::set<std::uint64_t> dirty_;
  struct Bulk {
    HnswMeta meta;
    std::vector<std::pair<std::string, std::uint64_t>> rows;  // row key, node id
    std::deque<HnswNode> nodes;                               // by id; a deque keeps them in place
  };
  std::optional<Bulk> bulk_;
  // A snapshot's nodes, shared; null until the first node is loaded, and for the other modes.
  std::shared_ptr<HnswNodeImage> image_;
  bool shares_nodes_ = false;
  // The visited set: ids below the flat limit by a mark the thread keeps for every handle
  // (`marks_`, taken by each search_layer), the others (only in a damaged graph) by the far set.
  HnswVisitMarks* marks_ = nullptr;
  std::uint64_t flat_limit_ = 1 << 16;
  std::unordered_set<std::uint64_t> visit_far_;
};

}  // namespace tarvik::core
