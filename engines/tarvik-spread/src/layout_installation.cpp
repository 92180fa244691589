#include "tarvik-spread/layout_installation.hpp"

#include <charconv>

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

// The database's share, never the file of an older database of the same name: a member that
// was down while it was dropped and made again still holds that one, under the same name, and
// sees no drop. The file learns whose it is with its first layout.
SqlResult<std::shared_ptr<SpreadStore>> open_share(SpreadStores& shares, const std::string& name,
                                                   std::uint64_t created_ms) {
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
