#pragma once

// CREATE INDEX: the method chosen by USING, then the path of that method. The B-tree path
// lives in create_index.cpp; every other method gets a path of its own beside it and reuses
// the table lookup and the name rule below, so that all index kinds of a database share one
// set of names.

#include <map>
#include <string>

#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core::index {

enum class IndexKind : std::uint8_t { Btree, Spatial, Vector };

// The kind USING asks for: none, btree and hash are B-trees; gist and spgist spatial; hnsw
// and ivfflat vector; anything else 0A000 "index method {} is not supported".
SqlResult<IndexKind> index_kind_of_method(std::string_view method);

// The table CREATE INDEX names: 42809 for a view, 42P01 when there is none.
SqlResult<TableDef> load_index_table(ExecContext& ctx, const sql::ObjectName& name);

// Index and unique-constraint names of every table of the database, with their table.
// Index names are looked up database-wide (DROP INDEX names no table), so a new one must not
// be taken by any table.
SqlResult<std::multimap<std::string, std::string>> index_names_by_table(StorageTx& tx);

// Whether `name` may be given to a new index of `def`: false when it is taken by one of the
// table's constraints or by an index or unique constraint of any table.
SqlResult<bool> index_name_free(StorageTx& tx, const TableDef& def, const std::string& name);

// The HNSW path (USING hnsw or ivfflat) and the spatial path (USING gist or spgist), in
// create_vector_index.cpp: one plain column, backfilled from the stored rows.
SqlResult<StatementResult> create_hnsw_index(ExecContext& ctx, const sql::CreateIndex& create);
SqlResult<StatementResult> create_spatial_index(ExecContext& ctx, const sql::CreateIndex& create);

}  // namespace tarvik::core::index
