#pragma once

// The running statement's services that an expression needs while it is compiled or
// evaluated: subqueries and stored functions. The statement executor implements
// `ExecCallbacks` and installs it in the thread's slot for as long as the statement runs
// (ExecCallbacksScope); with the slot empty, subqueries are refused and no stored routine is
// found, so expressions compiled outside a statement (defaults folded at definition time, for
// example) stay self-contained.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-values/value.hpp"
#include "tarvik-sql/ast.hpp"

namespace tarvik::core {

// The rows of a query run for an expression and the number of its columns.
struct QueryRows {
  std::vector<std::vector<Value>> rows;
  std::size_t column_count = 0;
};

// What the function-call compiler needs to know of a stored routine to accept a call of it.
// The statement layer fills it from the routine's definition record.
struct RoutineFacts {
  bool is_procedure = false;
  bool returns_trigger = false;
  bool returns_set = false;       // set_of, or table with its set flag
  std::size_t required_args = 0;  // arguments that are not OUT and have no default
  std::size_t max_args = 0;       // arguments that are not OUT
  // A function that returns one row (OUT arguments, a table's row type): its fields in
  // order. Its call is the row as a whole, and (f(...)).field selects one of them.
  std::vector<std::string> row_fields;
};

class ExecCallbacks {
 public:
  virtual ~ExecCallbacks() = default;

  // Runs `query` with the statement's bind parameters followed by `extra` (so `$n` past the
  // statement's own parameters reads `extra` in order). For a query nested in another
  // subquery, "the statement's bind parameters" are those the enclosing subquery runs with
  // (its own outer values included), since its placeholders are numbered past them.
  virtual std::expected<QueryRows, SqlError> run_subquery(const sql::Query& query,
                                                          std::vector<Value> extra) = 0;

  // Runs an uncorrelated `e IN (query)` as run_subquery does, except that the statement
  // keeps the first run's rows and every later call for the same query answers them: the
  // key lookups the rows choose and the filter that checks each row read must see one set,
  // even of a volatile query (ORDER BY random() LIMIT 5). A failed run is not kept.
  virtual std::expected<QueryRows, SqlError> run_kept_subquery(const sql::Query& query) {
    return run_subquery(query, {});
  }

  // The column names, before any alias, of the table, view or materialized view a FROM item
  // names (or of the statement's CTE of that name), or of the function it calls; none when
  // nothing answers to it, which running the query reports. Nothing is read but definitions.
  virtual std::expected<std::vector<std::string>, SqlError> relation_columns(const sql::TableRef& item) = 0;

  // Whether the column of the stored table a FROM item names leads no key or index the table
  // can be read by, so that an equality on it reads every row. False for anything else (a
  // view, a CTE, a function, a name that answers to nothing) and when unsure.
  virtual bool unkeyed_column(const sql::TableRef&, std::string_view) { return false; }

  // The stored routine of that name, nothing when there is none.
  virtual std::expected<std::optional<RoutineFacts>, SqlError> find_routine(
      std::string_view name) = 0;

  // Calls the stored function `name` (42883 when there is none). `field` 0 is the whole
  // value (a returned row in its composite text form); k > 0 the k-th field of that row.
  virtual std::expected<Value, SqlError> call_function(std::string_view name, std::vector<Value> args,
                                                       std::size_t field) = 0;
};

// The callbacks of the statement running on this thread, or null.
ExecCallbacks* current_exec_callbacks();

// Installs callbacks for the life of the scope and restores the previous ones after, so a
// nested statement gives the outer statement its context back when it ends.
class ExecCallbacksScope {
 public:
  explicit ExecCallbacksScope(ExecCallbacks* callbacks);
  ~ExecCallbacksScope();
  ExecCallbacksScope(const ExecCallbacksScope&) = delete;
  ExecCallbacksScope& operator=(const ExecCallbacksScope&) = delete;

 private:
  ExecCallbacks* previous_;
};

// The routine lookup through the thread's callbacks; nothing without callbacks.
std::expected<std::optional<RoutineFacts>, SqlError> find_routine_via_callbacks(
    std::string_view name);

// Calls a stored function through the thread's callbacks; 0A000 "functions cannot be called
// here" without them.
std::expected<Value, SqlError> run_user_function(std::string_view name, std::vector<Value> args,
                                                 std::size_t field = 0);

}  // namespace tarvik::core

namespace tarvik::core {

// The nesting depth of trigger executions on this thread (pg_trigger_depth()); the trigger
// machinery holds a TriggerDepthScope while a trigger runs.
std::int64_t pg_trigger_depth();

class TriggerDepthScope {
 public:
  TriggerDepthScope();
  ~TriggerDepthScope();
  TriggerDepthScope(const TriggerDepthScope&) = delete;
  TriggerDepthScope& operator=(const TriggerDepthScope&) = delete;
};

}  // namespace tarvik::core
