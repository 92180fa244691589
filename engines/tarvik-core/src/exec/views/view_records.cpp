// View records in the "meta" tree, and the one name space tables and views share.

#include "tarvik-core/exec/views.hpp"

namespace tarvik::core {

namespace {

constexpr std::string_view kViewPrefix = "view/";

std::string view_key(std::string_view name) { return std::string(kViewPrefix) + std::string(name); }

}  // namespace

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

SqlResult<std::vector<ViewDef>> load_all_views(StorageTx& tx) {
  // Only the keys that begin with the prefix: "view0" is the first key past them.
  std::string end(kViewPrefix);
  end.back() = static_cast<char>(end.back() + 1);
  std::vector<std::string> records;
  TARVIK_TRY(tx.visit("meta", Bound::included(std::string(kViewPrefix)), Bound::excluded(end), false,
                      [&](const std::string&, const std::string& value) {
                        records.push_back(value);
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

SqlResult<bool> relation_exists(StorageTx& tx, std::string_view name) {
  if (TARVIK_TRY(tx.get_catalog(std::string(name)))) return true;
  return TARVIK_TRY(tx.get_meta(view_key(name))).has_value();
}

}  // namespace tarvik::core
