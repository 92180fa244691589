#pragma once

// CREATE INDEX ... USING hnsw (or ivfflat) and USING gist (or spgist): the two index kinds
// that keep structures of their own instead of B-tree entries.

#include <optional>

#include "tarvik-core/sql_error.hpp"
#include "tarvik-core/storage/statements.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

// Whether USING names a vector or spatial method.
bool is_vector_or_spatial_method(std::string_view method);
// Builds the index over every stored row and records it; for the methods above only.
SqlResult<StatementResult> execute_create_vector_or_spatial_index(ExecContext& ctx, const sql::CreateIndex& st);

}  // namespace tarvik::core
