#pragma once

// What a search shows a caller that is not an admin: the rows it could read through SQL.

#include <vector>

#include "endpoint/named_database.hpp"
#include "tarvik-search/search_index.hpp"
#include "tarvik-storage/principal.hpp"

namespace tarvik::server {

// A document is shown when its row, looked up by its key with the caller's own identity, is
// returned: the table's grants and its row-level security policies decide as they do for a
// SELECT. A table the caller may not read, or one the schema has moved away from (dropped, or
// a key column renamed, before the indexes took the change in), is passed over after its
// first refusal; any other failure of the lookup ends the search with its text. Blocking.
// `db` and `principal` must outlive the function.
search::HitVisibility readable_rows(const DatabaseRef& db, const Principal& principal,
                                    std::vector<search::IndexConfig> indexes);

}  // namespace tarvik::server
