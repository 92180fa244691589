#pragma once

// Views and materialized views. A view is a stored query with a fixed list of output column
// names, kept as a ViewDef under "view/{name}" in "meta" and run again for the caller each
// time a statement reads it; it has no rows and no rights of its own. A materialized view is
// a table whose definition carries the query, filled when created or refreshed.
//
// Every view and materialized view records the relations its query reads (`depends`); a
// relation cannot be dropped, nor a column of it dropped or renamed, while one depends on it.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-values/catalog/view_def.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

// Views can read views; past this many running inside each other on one thread the next
// fails with 54001 "views are nested too deeply".
inline constexpr int kMaxViewNesting = 32;
// Whether a view read now would run within that bound.
bool view_may_nest();

// The record under "view/{name}", none when absent; XX000 for a record that does not decode.
SqlResult<std::optional<ViewDef>> load_view(StorageTx& tx, std::string_view name);
// Writes the record under "view/{view.name}", replacing any earlier one.
SqlResult<void> save_view_meta(StorageTx& tx, const ViewDef& view);
// Every view record, in name order.
SqlResult<std::vector<ViewDef>> load_all_views(StorageTx& tx);
// The views whose records may name `name` (see may_name), in the order of load_all_views.
SqlResult<std::vector<ViewDef>> load_views_naming(StorageTx& tx, std::string_view name);
// Whether a table, materialized view or view has the name: they share one name space.
SqlResult<bool> relation_exists(StorageTx& tx, std::string_view name);

// A view record as statements read it, with its stored query parsed: shared by every
// statement that reads the same record bytes, so a view read again and again is decoded and
// parsed once, while a replaced or dropped view is seen at once.
struct ReadView {
  ViewDef def;
  std::shared_ptr<const sql::Query> query;  // null when the stored text does not parse
  std::optional<SqlError> query_error;      // why it does not

  // The query with a caller's WHERE moved into it (see push_filter_into_view), for the WHEREs
  // read through the view lately; only for a view whose columns name no `*`, as the columns a
  // `*` stands for are the catalog's. Null: nothing moves.
  struct Filtered {
    sql::Expr where;
    std::string qualifier;
    std::shared_ptr<const sql::Query> query;
    bool whole = false;  // every conjunct of the WHERE moved
  };
  mutable std::mutex filtered_mutex;
  mutable std::vector<Filtered> filtered;
};

// The view of that name as `tx` sees it, null when there is none; XX000 for a record that
// does not decode. What a snapshot found under a name is kept for the thread's next lookups
// in the same committed state.
SqlResult<std::shared_ptr<const ReadView>> find_view(StorageTx& tx, std::string_view name);

// The view's rows for the caller, the columns named after the view's own list: 42501 without
// SELECT on the view (admins pass), 54001 when nested too deeply, 22000 when the stored query
// now gives fewer columns than the view has. Columns the query gained since are cut off.
// `where` (or null) is the caller's WHERE over the view read as `qualifier`; a simple view
// applies what it can of it (push_filter_into_view), the caller still filters after.
SqlResult<StatementResult> run_view_query(ExecContext& ctx, const ViewDef& view, const sql::Expr* where = nullptr,
                                          const std::string& qualifier = {});
// The same for a view found by find_view; `satisfied` (or null) tells whether every row given
// is known to satisfy the whole of `where`.
SqlResult<StatementResult> run_view_query(ExecContext& ctx, const ReadView& view, const sql::Expr* where,
                                          const std::string& qualifier, bool* satisfied = nullptr);

// Runs a stored query for the caller in a context of its own: the caller's CTEs are not the
// query's, nor are its bind parameters unless `params` hands them over. What its functions
// queue goes to `ctx`.
SqlResult<StatementResult> run_query_for_caller(ExecContext& ctx, const sql::Query& query,
                                                const std::vector<Value>* params = nullptr);

// Moves the conjuncts of the caller's `where` (over the view read as `qualifier`) that name
// only the view's columns into the view's stored `query`, rewritten onto the columns they
// stand for, when the view is simple: one relation read, no WITH, aggregate, DISTINCT,
// LIMIT, OFFSET, window or set operation, every column a plain column of that relation, and
// no placeholder of its own. Moves nothing unless every conjunct is a condition that cannot
// fail; whether anything moved, and in `whole` whether every conjunct did, so that every row
// of the view's query then satisfies the whole WHERE. The moved conditions may read the
// caller's parameters.
SqlResult<bool> push_filter_into_view(ExecContext& ctx, const ViewDef& view, sql::Query& query, const sql::Expr& where,
                                      const std::string& qualifier, bool* whole = nullptr);

// The relation names a query reads anywhere (joins, subqueries, CTE bodies), resolved, sorted,
// without the names of the query's own CTEs; names that do not resolve are left out.
std::vector<std::string> view_dependencies(const sql::Query& query);
// Adds the names of the query's CTEs, and of the CTEs of their bodies, to `names`.
void collect_cte_names(const sql::Query& query, std::set<std::string>& names);

// CREATE [OR REPLACE] [MATERIALIZED] VIEW; a materialized view is filled unless `with_data`
// is false.
SqlResult<StatementResult> create_view(ExecContext& ctx, const sql::CreateView& create, bool with_data);
// DROP VIEW or DROP MATERIALIZED VIEW with IF EXISTS and CASCADE, name by name.
SqlResult<StatementResult> drop_view(ExecContext& ctx, bool materialized, bool if_exists,
                                     const std::vector<sql::ObjectName>& names, bool cascade);
// Refuses a change of the relation `name` (or of its `column`) that a view or materialized
// view depends on: 2BP01 "cannot {action} because ...". With `cascade` the dependents are
// dropped instead, each after its own dependents. With a column, only dependents whose query
// text mentions that column count.
SqlResult<void> check_dependent_views(ExecContext& ctx, std::string_view name, std::optional<std::string_view> column,
                                      bool cascade, std::string_view action);
// Refuses dropping `column` of the table `name` while a view or materialized view reads the
// table with `*`: its columns were fixed when it was made, and another column moving into the
// place of the dropped one would be answered under the dropped one's name.
SqlResult<void> refuse_column_drop_under_star(ExecContext& ctx, std::string_view name, std::string_view column);
// REFRESH MATERIALIZED VIEW: the query runs first, then the stored rows are replaced by its
// rows (none WITH NO DATA, which marks the view unpopulated).
SqlResult<StatementResult> refresh_materialized_view(ExecContext& ctx, const sql::RefreshMaterializedView& refresh);

// INSERT, UPDATE and DELETE whose target is a view: the rows are worked out over the view's
// columns and handed to its INSTEAD OF triggers.
SqlResult<StatementResult> insert_into_view(ExecContext& ctx, const sql::Insert& insert, const ViewDef& view);
SqlResult<StatementResult> update_view(ExecContext& ctx, const sql::Update& update, const ViewDef& view);
SqlResult<StatementResult> delete_from_view(ExecContext& ctx, const sql::Delete& del, const ViewDef& view);

}  // namespace tarvik::core
