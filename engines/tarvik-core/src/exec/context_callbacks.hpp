#pragma once

#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-core/session/exec_context.hpp"

namespace tarvik::core {

// The running statement's services for its expressions: subqueries run as child contexts
// of `ctx`, routines are looked up and called in `ctx`.
class ContextCallbacks final : public ExecCallbacks {
 public:
  explicit ContextCallbacks(ExecContext& ctx) : ctx_(ctx) {}
  std::expected<QueryRows, SqlError> run_subquery(const sql::Query& query, std::vector<Value> extra) override;
  std::expected<QueryRows, SqlError> run_kept_subquery(const sql::Query& query) override;
  std::expected<std::vector<std::string>, SqlError> relation_columns(const sql::TableRef& item) override;
  bool unkeyed_column(const sql::TableRef& item, std::string_view column) override;
  std::expected<std::optional<RoutineFacts>, SqlError> find_routine(std::string_view name) override;
  std::expected<Value, SqlError> call_function(std::string_view name, std::vector<Value> args,
                                               std::size_t field) override;

 private:
  ExecContext& ctx_;
};

// Keeps the rows of the uncorrelated IN subqueries one statement runs in `ctx` for the life
// of the scope; an enclosing scope of the same context keeps them already.
class KeptSubqueryRowsScope {
 public:
  explicit KeptSubqueryRowsScope(ExecContext& ctx) : ctx_(ctx), opened_(!ctx.kept_subquery_rows) {
    if (opened_) ctx.kept_subquery_rows.emplace();
  }
  ~KeptSubqueryRowsScope() {
    if (opened_) ctx_.kept_subquery_rows.reset();
  }
  KeptSubqueryRowsScope(const KeptSubqueryRowsScope&) = delete;
  KeptSubqueryRowsScope& operator=(const KeptSubqueryRowsScope&) = delete;

 private:
  ExecContext& ctx_;
  bool opened_;
};

// Puts a context into the thread's current-context slot for the life of the scope.
class CurrentContextScope {
 public:
  explicit CurrentContextScope(ExecContext& ctx) : callbacks_(ctx), scope_(&callbacks_) {}

 private:
  ContextCallbacks callbacks_;
  ExecCallbacksScope scope_;
};

}  // namespace tarvik::core
