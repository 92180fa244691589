// Data-definition dispatch: the admin rule of each kind comes first, then its executor;
// every successful statement queues its audit note and change record.

#include "tarvik-core/exec/ddl.hpp"

#include <algorithm>
#include <sstream>

#include "ddl/access_statements.hpp"
#include "ddl/schema_objects.hpp"
#include "not_built.hpp"
#include "tarvik-core/exec/routine_hooks.hpp"
#include "table/catalog_generation.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

constexpr std::string_view kSchema = "changing the schema";

// The refusal of a kind this system does not run, named by the first word of its SQL text and
// the second when that is a keyword too (CREATE SEQUENCE, LOCK TABLE). The printer writes
// keywords in capitals and names in lower case or quoted, so a name, a column list or a
// subquery after the first word is left out rather than cut at a blank ("COPY t(k, v)").
SqlError refuse_kind(const sql::Statement& st) {
  std::istringstream words(sql::to_sql(st));
  std::string a, b;
  words >> a >> b;
  const bool keyword = !b.empty() && std::all_of(b.begin(), b.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  std::string head = keyword ? a + " " + b : a;
  return SqlError::make(sqlstate::feature_not_supported, head + " is not supported yet");
}

std::string_view drop_operation(const sql::Drop& d) {
  switch (d.kind) {
    case sql::Drop::Kind::Function: return "dropping functions";
    case sql::Drop::Kind::Procedure: return "dropping procedures";
    case sql::Drop::Kind::Routine: return "dropping routines";
    case sql::Drop::Kind::Policy: return "changing policies";
    case sql::Drop::Kind::Trigger: return "dropping triggers";
    default: return kSchema;
  }
}

SqlResult<StatementResult> run_drop(ExecContext& ctx, const sql::Drop& d) {
  switch (d.kind) {
    case sql::Drop::Kind::Extension: return execute_drop_extension(d);
    case sql::Drop::Kind::Function:
    case sql::Drop::Kind::Procedure:
    case sql::Drop::Kind::Routine: return routine_hooks().drop_routines(ctx, d);
    case sql::Drop::Kind::Trigger: return routine_hooks().drop_trigger(ctx, d);
    case sql::Drop::Kind::Policy: return execute_drop_policy(ctx, d);
    default: return execute_drop(ctx, d);
  }
}

// The statement of a data-definition kind run after its admin rule; none for other kinds.
std::optional<SqlResult<StatementResult>> run_kind(ExecContext& ctx, const sql::Statement& st) {
  auto admin = [&](std::string_view what) { return require_admin(ctx, what); };
  auto gate = [&](std::string_view what, auto&& run) -> std::optional<SqlResult<StatementResult>> {
    if (auto a = admin(what); !a) return SqlResult<StatementResult>(std::unexpected(a.error()));
    return run();
  };
  // SELECT ... INTO would create a table from rows; refused for what it is, before any row is read.
  if (auto* u = st.as<sql::UnsupportedStatement>(); u && u->kind == "SelectInto")
    return SqlResult<StatementResult>(
        std::unexpected(SqlError::make(sqlstate::feature_not_supported, "this SELECT clause is not supported yet")));
  if (auto* t = st.as<sql::CreateTable>()) return gate(kSchema, [&] { return execute_create_table(ctx, *t); });
  if (st.is<sql::CreateTableAs>())
    return gate(kSchema, [&]() -> SqlResult<StatementResult> {
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "this CREATE TABLE form is not supported"));
    });
  if (auto* u = st.as<sql::UnsupportedStatement>(); u && u->kind == "CreateStmt")
    return gate(kSchema, [&]() -> SqlResult<StatementResult> {
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "this CREATE TABLE form is not supported"));
    });
  if (auto* s = st.as<sql::CreateSchema>()) return gate(kSchema, [&] { return execute_create_schema(ctx, *s); });
  if (auto* t = st.as<sql::CreateType>()) return gate(kSchema, [&] { return execute_create_type(ctx, *t); });
  if (auto* e = st.as<sql::CreateExtension>())
    return gate(kSchema, [&] { return check_extension_available(e->name, e->if_not_exists, "CREATE EXTENSION"); });
  if (auto* c = st.as<sql::CreateIndex>()) return gate(kSchema, [&] { return execute_create_index(ctx, *c); });
  if (auto* d = st.as<sql::Drop>()) return gate(drop_operation(*d), [&] { return run_drop(ctx, *d); });
  auto later = [&](std::string_view what, std::string_view form) -> std::optional<SqlResult<StatementResult>> {
    return gate(what, [&]() -> SqlResult<StatementResult> { return std::unexpected(not_supported_yet(form)); });
  };
  if (auto* v = st.as<sql::CreateView>()) return gate(kSchema, [&] { return create_view(ctx, *v, true); });
  if (auto* a = st.as<sql::AlterTable>()) return gate(kSchema, [&] { return execute_alter_table(ctx, *a); });
  if (auto* p = st.as<sql::CreatePolicy>())
    return gate("changing policies", [&] { return execute_create_policy(ctx, *p); });
  if (auto* f = st.as<sql::CreateFunction>())
    return gate("creating functions", [&] { return routine_hooks().create_routine(ctx, *f, false); });
  if (auto* g = st.as<sql::Grant>())
    return gate(g->revoke ? "revoking privileges" : "granting privileges", [&] { return execute_grant_revoke(ctx, *g); });
  return std::nullopt;
}

}  // namespace

SqlResult<StatementResult> execute_ddl(ExecContext& ctx, const sql::Statement& statement) {
  auto result = run_kind(ctx, statement);
  if (!result) return std::unexpected(refuse_kind(statement));
  if (*result) {
    // Whatever it changed, the definitions kept for the old catalog are not used again.
    TARVIK_TRY(bump_catalog_generation(ctx.tx));
    record_ddl(ctx, sql::to_sql(statement), (*result)->command);
  }
  return std::move(*result);
}

}  // namespace tarvik::core
