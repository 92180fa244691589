// View records in the "meta" tree, and the one name space tables and views share.

#include <array>
#include <unordered_map>

#include "tarvik-core/exec/query.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"

namespace tarvik::core {

namespace {

constexpr std::string_view kViewPrefix = "view/";

std::string view_key(std::string_view name) { return std::string(kViewPrefix) + std::string(name); }

// The views read lately, by their records' bytes: the same bytes always give the same view,
// so an entry never goes stale; the map is emptied when it grows past its bound.
SqlResult<std::shared_ptr<const ReadView>> read_view_of(const std::string& bytes) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const ReadView>> views;
  constexpr std::size_t kMaxViews = 256;
  {
    std::lock_guard lock(mutex);
    if (auto it = views.find(bytes); it != views.end()) return it->second;
  }
  auto def = decode_view_def(bytes);
  if (!def) return std::unexpected(SqlError::from_json(def.error()));
  auto view = std::make_shared<ReadView>();
  view->def = std::move(*def);
  if (auto query = decode_stored_query(view->def.sql))
    view->query = std::make_shared<const sql::Query>(std::move(*query));
  else
    view->query_error = std::move(query.error());
  std::lock_guard lock(mutex);
  if (views.size() >= kMaxViews) views.clear();
  views.emplace(bytes, view);
  return std::shared_ptr<const ReadView>(std::move(view));
}

// What this thread's recent snapshots found under a name, no view included: a snapshot never
// changes, so the answer holds for every reader of the same committed state.
class SnapshotViews {
 public:
  // Null when this state's answer for the name is not kept; else the answer (null: no view).
  const std::shared_ptr<const ReadView>* find(const StorageTx::SnapshotIdentity& id, std::string_view name) const {
    for (const auto& e : entries_)
      if (e.used && e.id == id && e.name == name) return &e.view;
    return nullptr;
  }
  void keep(const StorageTx::SnapshotIdentity& id, std::string_view name, std::shared_ptr<const ReadView> view) {
    Entry* slot = nullptr;
    for (auto& e : entries_)
      if (e.used && e.id.database == id.database && e.name == name) slot = &e;
    if (!slot) {
      slot = &entries_[next_];
      next_ = (next_ + 1) % entries_.size();
    }
    *slot = Entry{id, std::string(name), std::move(view), true};
  }
  static SnapshotViews& here() {
    thread_local SnapshotViews views;
    return views;
  }

 private:
  struct Entry {
    StorageTx::SnapshotIdentity id;
    std::string name;
    std::shared_ptr<const ReadView> view;
    bool used = false;
  };
  std::array<Entry, 8> entries_;
  std::size_t next_ = 0;
};

}  // namespace

SqlResult<std::shared_ptr<const ReadView>> find_view(StorageTx& tx, std::string_view name) {
  const auto snapshot = tx.snapshot_identity();
  if (snapshot)
    if (const auto* kept = SnapshotViews::here().find(*snapshot, name)) return *kept;
  std::shared_ptr<const ReadView> view;
  if (auto bytes = TARVIK_TRY(tx.get_meta(view_key(name)))) view = TARVIK_TRY(read_view_of(*bytes));
  if (snapshot) SnapshotViews::here().keep(*snapshot, name, view);
  return view;
}

SqlResult<std::optional<ViewDef>> load_view(StorageTx& tx, std::string_view name) {
  auto bytes = TARVIK_TRY(tx.get_meta(view_key(name)));
  if (!bytes) return std::optional<ViewDef>{};
  auto def = decode_view_def(*bytes);
  if (!def) return std::unexpected(SqlError::from_json(def.error()));
  return std::optional<ViewDef>(std::move(*def));
}

SqlResult<void> save_view_meta(StorageTx& tx, const ViewDef& view) {
  return tx.put_meta(view_key(view.name), encode_view_def(view));
}

namespace {

SqlResult<std::vector<ViewDef>> load_views_naming_quoted(StorageTx& tx, const std::optional<std::string>& quoted) {
  // Only the keys that begin with the prefix: "view0" is the first key past them.
  std::string end(kViewPrefix);
  end.back() = static_cast<char>(end.back() + 1);
  std::vector<std::string> records;
  TARVIK_TRY(tx.visit("meta", Bound::included(std::string(kViewPrefix)), Bound::excluded(end), false,
                      [&](const std::string&, const std::string& value) {
                        if (may_name(value, quoted)) records.push_back(value);
                        return true;
                      }));
  std::vector<ViewDef> out;
  out.reserve(records.size());
  for (const auto& bytes : records) {
    auto def = decode_view_def(bytes);
    if (!def) return std::unexpected(SqlError::from_json(def.error()));
    out.push_back(std::move(*def));
  }
  return out;
}

}  // namespace

SqlResult<std::vector<ViewDef>> load_all_views(StorageTx& tx) { return load_views_naming_quoted(tx, std::nullopt); }

SqlResult<std::vector<ViewDef>> load_views_naming(StorageTx& tx, std::string_view name) {
  return load_views_naming_quoted(tx, quoted_in_records(name));
}

SqlResult<bool> relation_exists(StorageTx& tx, std::string_view name) {
  if (TARVIK_TRY(tx.get_catalog(std::string(name)))) return true;
  return TARVIK_TRY(tx.get_meta(view_key(name))).has_value();
}

}  // namespace tarvik::core
