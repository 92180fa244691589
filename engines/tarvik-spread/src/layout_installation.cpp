#include "tarvik-spread/layout_installation.hpp"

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
      if (auto opened = shares.open(name)) share = *opened;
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
