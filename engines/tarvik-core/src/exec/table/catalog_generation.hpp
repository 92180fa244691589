#pragma once

// The catalog's generation: a mark in "meta" that every change of a table definition, and
// every data-definition statement, replaces with a fresh random value inside its own
// transaction. Two transactions that read the same mark read the same catalog, so what was
// made of a definition under one mark (see writable_tables.hpp) may be used again under it.
// A rolled-back change took its fresh value with it, and no later change draws that value
// again, so a mark never names two catalog states.
//
// Only the page store's own write modes (direct and pre-executed) read it: a spread
// transaction's mark would live on one member while the definitions live on another.

#include <optional>
#include <string>
#include <string_view>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::core {

inline constexpr std::string_view kCatalogGenerationKey = "catalog_generation";

// Writes a fresh mark; nothing in a spread transaction.
SqlResult<void> bump_catalog_generation(StorageTx& tx);
// The mark as `tx` sees it; none when it was never written, or `tx` is not of a mode that
// keeps one.
SqlResult<std::optional<std::string>> catalog_generation(StorageTx& tx);

}  // namespace tarvik::core
