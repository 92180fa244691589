#include "tarvik-core/exec/hnsw.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <queue>
#include <unordered_set>

#include "graph_distance.hpp"
#include "node_image.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

namespace {

constexpr char kMetaTag = 'm', kNodeTag = 'n', kRowTag = 'k';

std::string u64_be(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

std::uint64_t read_u64_be(std::string_view b) {
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i, v >>= 8) out.push_back(static_cast<char>(v & 0xFF));
}

// A cursor over a node record; every read is held against what remains.
struct NodeReader {
  std::string_view bytes;
  std::size_t pos = 0;
  bool take(std::size_t n) {
    if (bytes.size() - pos < n) return false;
    return true;
  }
  std::optional<std::uint64_t> le(int n) {
    if (!take(static_cast<std::size_t>(n))) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[pos + static_cast<std::size_t>(i)]);
    pos += static_cast<std::size_t>(n);
    return v;
  }
};

}  // namespace

// The marks of the visited set, one per node id, kept by each thread for all its searches: a
// search takes the next epoch as its mark instead of clearing (or allocating) one per node.
// A search runs to its end before another on the same thread begins.
struct HnswVisitMarks {
  std::vector<std::uint32_t> marks;
  std::uint32_t epoch = 0;
};

namespace {

HnswVisitMarks& visit_marks() {
  thread_local HnswVisitMarks kept;
  return kept;
}

// Ascending (key, id) for the candidate queue, descending for the result set.
struct Farther {
  bool operator()(const HnswScored& a, const HnswScored& b) const { return hnsw_nearer(b, a); }
};
struct Nearer {
  bool operator()(const HnswScored& a, const HnswScored& b) const { return hnsw_nearer(a, b); }
};

struct MetricNames {
  Metric metric;
  std::string_view operator_class, op;
};
constexpr MetricNames kMetricNames[] = {
    {Metric::L2, "vector_l2_ops", "<->"},
    {Metric::InnerProduct, "vector_ip_ops", "<#>"},
    {Metric::Cosine, "vector_cosine_ops", "<=>"},
    {Metric::L1, "vector_l1_ops", "<+>"},
};

}  // namespace

std::optional<Metric> metric_of_operator_class(std::string_view name) {
  for (const auto& n : kMetricNames)
    if (n.operator_class == name) return n.metric;
  return std::nullopt;
}

std::optional<Metric> metric_of_operator(std::string_view op) {
  for (const auto& n : kMetricNames)
    if (n.op == op) return n.metric;
  return std::nullopt;
}

std::string_view operator_class_of(Metric metric) {
  for (const auto& n : kMetricNames)
    if (n.metric == metric) return n.operator_class;
  return kMetricNames[0].operator_class;
}

std::uint32_t hnsw_level(std::string_view row_key, std::uint32_t m) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : row_key) h = (h ^ c) * 0x100000001b3ULL;
  std::uint64_t z = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  double u = static_cast<double>((z >> 11) + 1) * 0x1.0p-53;
  double level = std::floor(std::log(u) * (-1.0 / std::log(static_cast<double>(std::max<std::uint32_t>(m, 2)))));
  if (!(level > 0)) return 0;
  return level >= kHnswMaxLevel ? kHnswMaxLevel : static_cast<std::uint32_t>(level);
}

std::string hnsw_key(std::string_view prefix, char tag, std::string_view suffix) {
  std::string key;
  key.reserve(prefix.size() + 1 + suffix.size());
  key.append(prefix);
  key.push_back(tag);
  key.append(suffix);
  return key;
}

SqlError damaged_hnsw_node() {
  return SqlError::make(sqlstate::data_corrupted,
                        "an HNSW index node is damaged; rebuild the index (REINDEX by DROP and CREATE INDEX)");
}

std::string encode_hnsw_node(const HnswNode& node) {
  std::string out;
  std::size_t links = 0;
  for (const auto& l : node.layers) links += l.size();
  out.reserve(9 + node.row_key.size() + 4 * node.vector.size() + 4 * node.layers.size() + 8 * links);
  put_le(out, node.row_key.size(), 4);
  out.append(node.row_key);
  put_le(out, node.vector.size(), 4);
  for (float f : node.vector) put_le(out, std::bit_cast<std::uint32_t>(f), 4);
  out.push_back(static_cast<char>(node.layers.size()));
  for (const auto& layer : node.layers) {
    put_le(out, layer.size(), 4);
    for (std::uint64_t id : layer) put_le(out, id, 8);
  }
  return out;
}

SqlResult<HnswNode> decode_hnsw_node(std::string_view bytes) {
  NodeReader r{bytes};
  HnswNode node;
  auto k = r.le(4);
  if (!k || !r.take(*k)) return std::unexpected(damaged_hnsw_node());
  node.row_key.assign(bytes.substr(r.pos, *k));
  r.pos += *k;
  auto d = r.le(4);
  if (!d || *d > (bytes.size() - r.pos) / 4) return std::unexpected(damaged_hnsw_node());
  node.vector.resize(*d);
  for (auto& f : node.vector) f = std::bit_cast<float>(static_cast<std::uint32_t>(*r.le(4)));
  auto layers = r.le(1);
  // A node without layers is never written; it is reported like a cut record.
  if (!layers || *layers == 0) return std::unexpected(damaged_hnsw_node());
  node.layers.resize(*layers);
  for (auto& layer : node.layers) {
    auto c = r.le(4);
    if (!c || *c > (bytes.size() - r.pos) / 8) return std::unexpected(damaged_hnsw_node());
    layer.resize(*c);
    for (auto& id : layer) id = *r.le(8);
  }
  return node;
}

HnswIndex::HnswIndex(StorageTx& tx, std::string prefix, std::uint32_t m, std::uint32_t ef_construction,
                     Metric metric)
    : prefix_(std::move(prefix)),
      tx_(&tx),
      m_(m),
      ef_construction_(ef_construction),
      metric_(metric),
      shares_nodes_(tx.snapshot_identity().has_value()) {}

double HnswIndex::distance(std::span<const float> a, std::span<const float> b) const {
  return graph_distance(metric_, a, b);
}

[[gnu::always_inline]] inline bool HnswIndex::visit(std::uint64_t id) {
  auto& [marks, epoch] = *marks_;
  // An id within the marks is marked there, whichever handle made them that long.
  if (id >= marks.size()) [[unlikely]] {
    if (id >= flat_limit_) return visit_far_.insert(id).second;
    marks.resize(std::min<std::uint64_t>(flat_limit_, std::max<std::uint64_t>(id + 1, 2 * marks.size())));
  }
  if (marks[id] == epoch) return false;
  marks[id] = epoch;
  return true;
}

std::optional<HnswIndex> HnswIndex::open(StorageTx& tx, std::uint32_t table_id, const IndexDef& def) {
  if (def.method.kind != IndexMethod::Kind::Hnsw) return std::nullopt;
  return HnswIndex(tx, vector_index_prefix(table_id, def.id), def.method.m, def.method.ef_construction,
                   def.method.metric);
}

SqlResult<HnswMeta> HnswIndex::read_meta() {
  if (bulk_) {
    flat_limit_ = std::max<std::uint64_t>(flat_limit_, bulk_->meta.next + (1 << 16));
    return bulk_->meta;
  }
  auto bytes = TARVIK_TRY(tx_->get_data(hnsw_key(prefix_, kMetaTag, {})));
  HnswMeta meta;
  if (bytes) {
    auto decoded = decode_hnsw_meta(*bytes);
    if (!decoded) return std::unexpected(SqlError::from_json(decoded.error()));
    meta = std::move(*decoded);
  }
  flat_limit_ = std::max<std::uint64_t>(flat_limit_, meta.next + (1 << 16));
  if (shares_nodes_ && !image_) image_ = HnswNodeImage::for_state(tx_->snapshot_identity()->database, prefix_, meta);
  return meta;
}

SqlResult<void> HnswIndex::write_meta(const HnswMeta& meta) {
  if (bulk_) {
    bulk_->meta = meta;
    return {};
  }
  return tx_->put_data(hnsw_key(prefix_, kMetaTag, {}), encode_json(meta));
}

SqlResult<const HnswNode*> HnswIndex::load_node(std::uint64_t id) {
  if (bulk_) return id < bulk_->nodes.size() ? &bulk_->nodes[id] : nullptr;
  if (shares_nodes_) {
    if (!image_) TARVIK_TRY(read_meta());  // which finds the image
    if (image_->holds(id)) {
      const HnswNode* node = nullptr;
      if (image_->find(id, node)) return node;
      auto bytes = TARVIK_TRY(tx_->get_data(hnsw_key(prefix_, kNodeTag, u64_be(id))));
      if (!bytes) return image_->publish(id, nullptr);
      return image_->publish(id, std::make_unique<HnswNode>(TARVIK_TRY(decode_hnsw_node(*bytes))));
    }
  }
  if (auto it = cache_.find(id); it != cache_.end()) return it->second ? &*it->second : nullptr;
  auto bytes = TARVIK_TRY(tx_->get_data(hnsw_key(prefix_, kNodeTag, u64_be(id))));
  if (!bytes) {
    cache_.emplace(id, std::nullopt);
    return nullptr;
  }
  HnswNode node = TARVIK_TRY(decode_hnsw_node(*bytes));
  auto it = cache_.emplace(id, std::move(node)).first;
  return &*it->second;
}

void HnswIndex::store_node(std::uint64_t id, std::optional<HnswNode> node) {
  if (bulk_ && node) {
    // A build only adds nodes, in id order from 0, and changes them in place.
    if (id == bulk_->nodes.size()) bulk_->nodes.push_back(std::move(*node));
    else bulk_->nodes[id] = std::move(*node);
    return;
  }
  cache_[id] = std::move(node);
  dirty_.insert(id);
}

SqlResult<std::optional<std::uint64_t>> HnswIndex::node_id_of_row(const std::string& row_key) {
  auto bytes = TARVIK_TRY(tx_->get_data(hnsw_key(prefix_, kRowTag, row_key)));
  if (!bytes) return std::optional<std::uint64_t>{};
  if (bytes->size() != 8) return std::unexpected(damaged_hnsw_node());
  return std::optional<std::uint64_t>{read_u64_be(*bytes)};
}

void HnswIndex::begin_bulk() { bulk_.emplace(); }

SqlResult<void> HnswIndex::finish_bulk() {
  if (!bulk_) return {};
  // The lists the build let run over their limit are cut down first, each against the graph
  // as it stands at the end, while the nodes are still where the cuts read them.
  for (auto& node : bulk_->nodes)
    for (std::size_t l = 0; l < node.layers.size(); ++l)
      if (node.layers[l].size() > limit_for(l))
        node.layers[l] = TARVIK_TRY(rebuild_list(node.vector, node.layers[l], limit_for(l)));
  Bulk bulk = std::move(*bulk_);
  bulk_.reset();
  // Every record of the index in key order: the row map ('k'), the meta ('m'), the nodes ('n').
  std::vector<std::pair<std::string, std::string>> records;
  records.reserve(2 * bulk.rows.size() + 1 + bulk.nodes.size());
  std::sort(bulk.rows.begin(), bulk.rows.end());
  for (auto& [row_key, id] : bulk.rows) records.emplace_back(hnsw_key(prefix_, kRowTag, row_key), u64_be(id));
  records.emplace_back(hnsw_key(prefix_, kMetaTag, {}), encode_json(bulk.meta));
  for (std::uint64_t id = 0; id < bulk.nodes.size(); ++id)
    records.emplace_back(hnsw_key(prefix_, kNodeTag, u64_be(id)), encode_hnsw_node(bulk.nodes[id]));
  return tx_->put_data_sorted(records);
}

SqlResult<void> HnswIndex::flush() {
  if (bulk_) return {};  // everything is written at the end of the build
  std::set<std::uint64_t> dirty = std::move(dirty_);
  dirty_.clear();
  for (std::uint64_t id : dirty) {
    std::string key = hnsw_key(prefix_, kNodeTag, u64_be(id));
    const auto& node = cache_[id];
    if (node) TARVIK_TRY(tx_->put_data(key, encode_hnsw_node(*node)));
    else TARVIK_TRY(tx_->delete_data(key));
  }
  return {};
}

[[gnu::always_inline]] inline bool HnswIndex::kept_node(std::uint64_t id, const HnswNode*& node) const {
  if (bulk_) {
    node = id < bulk_->nodes.size() ? &bulk_->nodes[id] : nullptr;
    return true;
  }
  return shares_nodes_ && image_ && image_->holds(id) && image_->find(id, node);
}

SqlResult<std::vector<HnswScored>> HnswIndex::search_layer(std::span<const float> query,
                                                           const std::vector<std::uint64_t>& entries,
                                                           std::size_t ef, std::size_t layer) {
  marks_ = &visit_marks();
  if (auto& [marks, epoch] = *marks_; ++epoch == 0) {
    std::fill(marks.begin(), marks.end(), 0);
    epoch = 1;
  }
  visit_far_.clear();
  for (std::uint64_t id : entries) visit(id);
  std::priority_queue<HnswScored, std::vector<HnswScored>, Farther> candidates;  // nearest on top
  std::priority_queue<HnswScored, std::vector<HnswScored>, Nearer> found;        // farthest on top
  std::vector<std::pair<std::uint64_t, const HnswNode*>> fresh;
  for (std::uint64_t id : entries) {
    const HnswNode* node = TARVIK_TRY(load_node(id));
    if (!node) continue;
    HnswScored s{distance(query, node->vector), id};
    candidates.push(s);
    found.push(s);
  }
  // One insert walks thousands of nodes and a statement may insert thousands of rows, with no
  // row read between them: the walk itself looks at the statement's interrupt, once for each
  // node it expands.
  while (!candidates.empty()) {
    TARVIK_TRY(check_interrupt());
    HnswScored c = candidates.top();
    candidates.pop();
    if (found.size() >= ef && distance_key(c.distance) > distance_key(found.top().distance)) break;
    const HnswNode* node = nullptr;
    if (!kept_node(c.id, node)) node = TARVIK_TRY(load_node(c.id));
    if (!node || node->layers.size() <= layer) continue;
    // The new neighbours are found first, then their nodes and after them their vectors are
    // asked of memory, and only then measured, in the same order: each read of one waits
    // less on those of the others.
    fresh.clear();
    for (std::uint64_t n : node->layers[layer]) {
      if (!visit(n)) continue;
      const HnswNode* neighbour = nullptr;
      if (!kept_node(n, neighbour)) neighbour = TARVIK_TRY(load_node(n));
      if (!neighbour) continue;
      __builtin_prefetch(&neighbour->vector);
      fresh.emplace_back(n, neighbour);
    }
    for (const auto& [n, neighbour] : fresh) {
      const char* bytes = reinterpret_cast<const char*>(neighbour->vector.data());
      const std::size_t size = neighbour->vector.size() * sizeof(float);
      for (std::size_t at = 0; at < size && at < 256; at += 64) __builtin_prefetch(bytes + at);
    }
    for (const auto& [n, neighbour] : fresh) {
      double d = distance(query, neighbour->vector);
      if (found.size() < ef || distance_key(d) < distance_key(found.top().distance)) {
        candidates.push({d, n});
        found.push({d, n});
        if (found.size() > ef) found.pop();
      }
    }
  }
  std::vector<HnswScored> out;
  out.reserve(found.size());
  while (!found.empty()) {
    out.push_back(found.top());
    found.pop();
  }
  std::reverse(out.begin(), out.end());
  return out;
}

SqlResult<std::vector<HnswScored>> HnswIndex::search(std::span<const float> query, std::size_t ef) {
  HnswMeta meta = TARVIK_TRY(read_meta());
  if (!meta.entry) return std::vector<HnswScored>{};
  std::vector<std::uint64_t> entries{*meta.entry};
  for (std::uint64_t l = meta.max_level; l >= 1; --l) {
    auto found = TARVIK_TRY(search_layer(query, entries, 1, l));
    if (!found.empty()) entries = {found.front().id};
  }
  return search_layer(query, entries, ef, 0);
}

SqlResult<std::vector<HnswScored>> HnswIndex::search_every_node(std::span<const float> query) {
  std::vector<HnswScored> out;
  for (const auto& [key, bytes] : TARVIK_TRY(tx_->collect_data_prefix(hnsw_key(prefix_, kNodeTag, {})))) {
    if (key.size() < 8) return std::unexpected(damaged_hnsw_node());
    HnswNode node = TARVIK_TRY(decode_hnsw_node(bytes));
    out.push_back({distance(query, node.vector), read_u64_be(std::string_view(key).substr(key.size() - 8))});
  }
  std::sort(out.begin(), out.end(), hnsw_nearer);
  return out;
}

SqlResult<std::vector<std::uint64_t>> HnswIndex::select_neighbours(std::span<const float> base,
                                                                   std::span<const HnswScored> candidates,
                                                                   std::size_t limit) {
  std::vector<std::pair<std::uint64_t, const HnswNode*>> kept;
  // A rejected candidate whose vector equals a kept one's adds no way out that the kept one
  // does not give: the list is filled with such copies last. Among many equal vectors they
  // are the nearest candidates of each other, and filling with them first would leave the
  // copies linked only to copies, a cluster a search enters and cannot leave.
  std::vector<std::uint64_t> rejected, copies;
  for (const auto& c : candidates) {
    if (kept.size() >= limit) break;
    const HnswNode* node = TARVIK_TRY(load_node(c.id));
    if (!node) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.second->vector == node->vector; })) {
      copies.push_back(c.id);
      continue;
    }
    // A kept copy of the base itself is as near to every candidate as the base is, so it
    // would reject them all and leave the list without the directions it should span.
    std::uint64_t key = distance_key(c.distance);
    bool keep = std::all_of(kept.begin(), kept.end(), [&](const auto& k) {
      return std::ranges::equal(k.second->vector, base) ||
             key < distance_key(distance(node->vector, k.second->vector));
    });
    if (keep) kept.emplace_back(c.id, node);
    else rejected.push_back(c.id);
  }
  std::vector<std::uint64_t> out;
  out.reserve(limit);
  for (const auto& k : kept) out.push_back(k.first);
  for (const auto* list : {&rejected, &copies})
    for (std::uint64_t id : *list) {
      if (out.size() >= limit) break;
      out.push_back(id);
    }
  return out;
}

SqlResult<std::vector<std::uint64_t>> HnswIndex::rebuild_list(std::span<const float> base,
                                                              const std::vector<std::uint64_t>& ids,
                                                              std::size_t limit) {
  // The cuts of a build's end and of a removal run without a search between them.
  TARVIK_TRY(check_interrupt());
  std::vector<HnswScored> pairs;
  pairs.reserve(ids.size());
  for (std::uint64_t id : ids) {
    const HnswNode* node = TARVIK_TRY(load_node(id));
    if (node) pairs.push_back({distance(base, node->vector), id});
  }
  std::stable_sort(pairs.begin(), pairs.end(), hnsw_nearer);
  return select_neighbours(base, pairs, limit);
}

SqlResult<void> HnswIndex::insert(const std::string& row_key, std::span<const float> vector) {
  if (!bulk_ && TARVIK_TRY(node_id_of_row(row_key))) TARVIK_TRY(remove(row_key));
  HnswMeta meta = TARVIK_TRY(read_meta());
  std::uint64_t id = meta.next;
  meta.next += 1;
  meta.count += 1;
  std::uint32_t level = hnsw_level(row_key, m_);
  HnswNode node{row_key, std::vector<float>(vector.begin(), vector.end()), std::vector<std::vector<std::uint64_t>>(level + 1)};
  if (bulk_) bulk_->rows.emplace_back(row_key, id);
  else TARVIK_TRY(tx_->put_data(hnsw_key(prefix_, kRowTag, row_key), u64_be(id)));

  if (!meta.entry) {
    store_node(id, std::move(node));
    meta.entry = id;
    meta.max_level = level;
    TARVIK_TRY(flush());
    return write_meta(meta);
  }

  store_node(id, node);
  std::vector<std::uint64_t> entries{*meta.entry};
  for (std::uint64_t l = meta.max_level; l > level; --l) {
    auto found = TARVIK_TRY(search_layer(vector, entries, 1, l));
    if (!found.empty()) entries = {found.front().id};
  }
  for (std::int64_t l = std::min<std::int64_t>(level, static_cast<std::int64_t>(meta.max_level)); l >= 0; --l) {
    auto found = TARVIK_TRY(search_layer(vector, entries, ef_construction_, static_cast<std::size_t>(l)));
    std::erase_if(found, [&](const HnswScored& s) { return s.id == id; });
    // As many neighbours as the layer's lists hold (2m on layer 0): the denser bottom layer
    // is what finds a query's neighbours inside a crowded cluster at a small ef.
    node.layers[static_cast<std::size_t>(l)] = TARVIK_TRY(select_neighbours(vector, found, limit_for(static_cast<std::size_t>(l))));
    entries.clear();
    for (const auto& s : found) entries.push_back(s.id);
    if (entries.empty()) entries = {*meta.entry};
  }
  store_node(id, node);

  if (bulk_) {
    // A build changes the neighbours' lists in place and lets each run over its limit by
    // half of it before cutting it down: the cut, which measures every pair of the list, is
    // then paid once for many links instead of for each one (finish_bulk makes the last
    // cuts).
    for (std::size_t l = 0; l < node.layers.size(); ++l) {
      const std::size_t limit = limit_for(l), most = limit + limit / 2;
      for (std::uint64_t n : node.layers[l]) {
        HnswNode& other = bulk_->nodes[n];
        if (other.layers.size() <= l) continue;
        auto& list = other.layers[l];
        if (std::find(list.begin(), list.end(), id) != list.end()) continue;
        list.push_back(id);
        if (list.size() > most) list = TARVIK_TRY(rebuild_list(other.vector, list, limit));
      }
    }
    if (level > meta.max_level) {
      meta.entry = id;
      meta.max_level = level;
    }
    return write_meta(meta);
  }
  for (std::size_t l = 0; l < node.layers.size(); ++l) {
    for (std::uint64_t n : node.layers[l]) {
      const HnswNode* found = TARVIK_TRY(load_node(n));
      if (!found || found->layers.size() <= l) continue;
      const auto& list = found->layers[l];
      if (std::find(list.begin(), list.end(), id) != list.end()) continue;
      HnswNode changed = *found;
      changed.layers[l].push_back(id);
      if (changed.layers[l].size() > limit_for(l))
        changed.layers[l] = TARVIK_TRY(rebuild_list(changed.vector, changed.layers[l], limit_for(l)));
      store_node(n, std::move(changed));
    }
  }
  if (level > meta.max_level) {
    meta.entry = id;
    meta.max_level = level;
  }
  TARVIK_TRY(flush());
  return write_meta(meta);
}

SqlResult<void> HnswIndex::remove(const std::string& row_key) {
  auto id = TARVIK_TRY(node_id_of_row(row_key));
  if (!id) return {};
  const HnswNode* found = TARVIK_TRY(load_node(*id));
  if (!found) return {};
  HnswNode removed = *found;
  TARVIK_TRY(tx_->delete_data(hnsw_key(prefix_, kRowTag, row_key)));
  store_node(*id, std::nullopt);

  for (std::size_t l = 0; l < removed.layers.size(); ++l) {
    for (std::uint64_t n : removed.layers[l]) {
      const HnswNode* neighbour = TARVIK_TRY(load_node(n));
      if (!neighbour || neighbour->layers.size() <= l) continue;
      HnswNode changed = *neighbour;
      auto& list = changed.layers[l];
      std::erase(list, *id);
      std::vector<std::uint64_t> ids;
      std::unordered_set<std::uint64_t> seen;
      auto collect = [&](std::uint64_t c) {
        if (c == n || c == *id || !seen.insert(c).second) return;
        ids.push_back(c);
      };
      for (std::uint64_t c : list) collect(c);
      for (std::uint64_t c : removed.layers[l]) collect(c);
      list = TARVIK_TRY(rebuild_list(changed.vector, ids, limit_for(l)));
      store_node(n, std::move(changed));
    }
  }

  HnswMeta meta = TARVIK_TRY(read_meta());
  if (meta.count > 0) meta.count -= 1;
  if (meta.entry == *id) {
    meta.entry.reset();
    meta.max_level = 0;
    for (std::size_t l = removed.layers.size(); l-- > 0 && !meta.entry;) {
      for (std::uint64_t c : removed.layers[l]) {
        const HnswNode* node = TARVIK_TRY(load_node(c));
        if (!node) continue;
        meta.entry = c;
        meta.max_level = node->level();
        break;
      }
    }
    if (!meta.entry) {
      TARVIK_TRY(flush());
      auto nodes = TARVIK_TRY(tx_->collect_data_prefix(hnsw_key(prefix_, kNodeTag, {})));
      if (!nodes.empty()) {
        HnswNode first = TARVIK_TRY(decode_hnsw_node(nodes.front().second));
        meta.entry = read_u64_be(std::string_view(nodes.front().first).substr(nodes.front().first.size() - 8));
        meta.max_level = first.level();
      }
    }
  }
  TARVIK_TRY(flush());
  return write_meta(meta);
}

}  // namespace tarvik::core
