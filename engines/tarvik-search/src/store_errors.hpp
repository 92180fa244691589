#pragma once

// The page store's failures as the search store reports them, and the propagation shorthands.

#include <string>

#include "tarvik-search/records.hpp"
#include "vellistor/error.hpp"
#include "vellistor/store.hpp"

namespace tarvik::search {

inline std::string store_failure(const vellistor::StoreError& e) { return "search index: " + e.message; }

// The keys of a tree that begin with the prefix, counted on the reader's snapshot.
SearchResult<std::uint64_t> count_with_prefix(const vellistor::ReadTxn& rd, std::string_view tree,
                                              const std::string& prefix);

}  // namespace tarvik::search

// A page-store result propagated as the search store's text.
#define SEARCH_STORE_TRY(expr)                                                  \
  ({                                                                            \
    auto&& search_store_result_ = (expr);                                       \
    if (!search_store_result_)                                                  \
      return std::unexpected(::tarvik::search::store_failure(search_store_result_.error())); \
    std::move(search_store_result_).value();                                    \
  })
