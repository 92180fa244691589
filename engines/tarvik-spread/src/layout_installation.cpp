#include "tarvik-spread/layout_installation.hpp"

#include <charconv>
#include <filesystem>

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-spread/shard_reader.hpp"

namespace tarvik::spread {

LayoutLists layout_lists(const mesh::SpreadDb& layout, MemberId me, bool involved) {
  const std::size_t n = layout.slots.size();
  LayoutLists l{std::vector<std::uint8_t>(n), std::vector<std::uint8_t>(n), std::vector<std::uint8_t>(n)};
  if (!involved) return l;
  for (std::size_t s = 0; s < n; ++s) {
    l.owned[s] = layout.slots[s] == me;
    l.copy[s] = s < layout.copies.size() && layout.copies[s] == me;
  }
  for (auto s : layout.frozen)
    if (s < n) l.frozen[s] = 1;
  return l;
}

namespace {

// A share file keeps the creation time of the database it was first given a layout for, in its
// tree "_origin" under "created" (milliseconds, decimal).
SqlResult<std::optional<std::uint64_t>> share_origin(SpreadStore& share) {
  vellistor::ReadTxn reader = share.store().begin_read();
  auto v = TARVIK_TRY(from_store(reader.get("_origin", "created")));
  if (!v) return std::nullopt;
  std::uint64_t ms = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
  if (ec != std::errc() || end != v->data() + v->size())
    return std::unexpected(SqlError{std::string(sqlstate::data_corrupted), "a malformed origin record"});
  return ms;
}

SqlResult<void> set_share_origin(SpreadStore& share, std::uint64_t created_ms) {
  vellistor::WriteTxn txn = TARVIK_TRY(from_store(share.store().begin_write()));
  TARVIK_TRY(from_store(txn.insert("_origin", "created", std::to_string(created_ms))));
  return from_store(txn.commit());
}

// A move into the cluster that gave up waiting for its layout sets its copy aside under
// "<name>.vell.old-<seconds>" and lets the local database serve again; if the layout is
// recorded after all, that copy is the database, not a new empty share. A copy set aside
// before the layout was made belongs to something older and stays where it is.
SqlResult<void> take_back_move_in_copy(SpreadStores& shares, const std::string& name, std::uint64_t created_ms) {
  if (shares.find(name)) return {};
  const auto path = TARVIK_TRY(shares.store_path(name));
  std::error_code ec;
  if (std::filesystem::exists(path, ec) || ec) return {};
  const std::string prefix = path.filename().string() + ".old-";
  std::optional<std::pair<std::uint64_t, std::filesystem::path>> newest;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    const std::string file = e.path().filename().string();
    if (!file.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(file).substr(prefix.size());
    std::uint64_t seconds = 0;
    const auto [end, bad] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (bad != std::errc() || end != digits.data() + digits.size() || seconds < created_ms / 1000) continue;
    if (!newest || seconds > newest->first) newest.emplace(seconds, e.path());
  }
  if (!newest) return {};
  std::filesystem::rename(newest->second, path, ec);
  if (ec)
    return std::unexpected(SqlError{std::string(sqlstate::io_error), "the copy of \"" + name + "\" kept at " +
                                                                         newest->second.string() +
                                                                         " could not be made its share: " + ec.message()});
  return {};
}

// The database's share, never the file of an older database of the same name: a member that
// was down while it was dropped and made again still holds that one, under the same name, and
// sees no drop. The file learns whose it is with its first layout.
SqlResult<std::shared_ptr<SpreadStore>> open_share(SpreadStores& shares, const std::string& name,
                                                   std::uint64_t created_ms) {
  TARVIK_TRY(take_back_move_in_copy(shares, name, created_ms));
  auto share = TARVIK_TRY(shares.open(name));
  const auto origin = TARVIK_TRY(share_origin(*share));
  if (origin == created_ms) return share;
  if (origin) {
    share.reset();
    shares.remove(name);
    share = TARVIK_TRY(shares.open(name));
  }
  TARVIK_TRY(set_share_origin(*share, created_ms));
  return share;
}

}  // namespace

void apply_spread_layouts(const mesh::ClusterState& state, std::uint64_t applied, MemberId me, SpreadStores& shares,
                          const std::function<void(const std::string&, const mesh::SpreadDb&)>& on_layout) {
  // Shares of databases gone (or made again under the same name) go first, so that a new
  // database never opens its predecessor's file.
  std::map<std::string, std::uint64_t> names;
  for (const auto& [name, layout] : state.spread) names.emplace(name, layout.created_ms);
  for (const auto& gone : shares.note_spread_names(names, applied)) shares.remove(gone);
  for (const auto& [name, layout] : state.spread) {
    const bool part = involves(layout, me);
    // A share is opened only for a database that gives this member a part; one that is
    // open already still learns that it serves nothing any more.
    std::shared_ptr<SpreadStore> share;
    if (part) {
      if (auto opened = open_share(shares, name, layout.created_ms)) share = *opened;
    } else {
      share = shares.find(name);
    }
    if (share) {
      auto l = layout_lists(layout, me, part);
      share->install_layout(layout.version, std::move(l.owned), std::move(l.copy), std::move(l.frozen), applied);
    }
    if (on_layout) on_layout(name, layout);
  }
}

}  // namespace tarvik::spread
