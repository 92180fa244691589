#include "statement_access.hpp"

#include <algorithm>

#include "tarvik-core/exec/transaction_modes.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-sql/walk.hpp"
#include "tarvik-text/text_util.hpp"

namespace tarvik::core {

namespace {

bool changes_data(const sql::WithClause& with) {
  return std::any_of(with.ctes.begin(), with.ctes.end(),
                     [](const sql::Cte& c) { return !c.statement->is<sql::Query>(); });
}

// A stored function may change data; the engine's own functions never do. A name the engine
// answers itself is never looked up among the stored routines, so a routine of that name is
// never called.
bool may_change_data(const sql::Statement& tree) {
  if (auto* q = tree.as<sql::Query>(); q && q->with && changes_data(*q->with)) return true;
  bool writes = false;
  sql::visit(tree, [&](const sql::Expr& e) {
    if (auto* s = e.as<sql::Subquery>(); s && s->query->with && changes_data(*s->query->with)) {
      writes = true;
    } else if (auto* f = e.as<sql::FunctionCall>()) {
      auto name = resolve_relation_name(f->name);
      writes = !name || !is_engine_function(*name);
    }
    return writes ? sql::Walk::Stop : sql::Walk::Continue;
  });
  return writes;
}

void add_name(std::vector<std::string>& out, const sql::ObjectName& name) {
  auto resolved = resolve_relation_name(name);
  if (resolved && std::find(out.begin(), out.end(), *resolved) == out.end()) out.push_back(std::move(*resolved));
}

// What the query reads, and the targets of its data-changing WITH items.
void add_query(std::vector<std::string>& out, const sql::Query& query) {
  for (auto& name : view_dependencies(query))
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  if (!query.with) return;
  for (const auto& cte : query.with->ctes) {
    if (auto* i = cte.statement->as<sql::Insert>()) add_name(out, i->table);
    if (auto* u = cte.statement->as<sql::Update>()) add_name(out, u->table);
    if (auto* d = cte.statement->as<sql::Delete>()) add_name(out, d->table);
  }
}

// INSERT, UPDATE and DELETE: their target, and rows only through RETURNING.
template <class Write>
void written(StatementAccess& a, const Write& w) {
  a.writes = true;
  a.returns_rows = !w.returning.empty();
  add_name(a.tables, w.table);
}

bool is_set_transaction(const sql::SetVariable& set) {
  return set.form == sql::SetVariable::Form::Other && set.name.size() == 1 && ascii_lower(set.name[0].value) == "transaction";
}

// SET transaction_read_only = on (or TO off, true, 1, ...), PostgreSQL's other spelling of SET
// TRANSACTION READ ONLY: the mode it names, none for any other SET or a value it cannot be.
std::optional<bool> assigned_read_only(const sql::SetVariable& set) {
  if (set.form != sql::SetVariable::Form::Assign || set.name.size() != 1 || set.name[0].quoted ||
      ascii_lower(set.name[0].value) != "transaction_read_only")
    return std::nullopt;
  return assigned_boolean(set);
}

// Statements that change neither data nor definitions, which a read-only transaction runs too:
// LISTEN, UNLISTEN, NOTIFY, PREPARE, DEALLOCATE, the cursor statements DECLARE, FETCH (and
// MOVE) and CLOSE, and EXECUTE, which has nothing to run while PREPARE is refused (once it
// keeps a statement, an EXECUTE of a write is that write).
bool changes_nothing_stored(const sql::Statement& tree) {
  const auto* u = tree.as<sql::UnsupportedStatement>();
  if (!u) return false;
  for (std::string_view kind : {"ListenStmt", "UnlistenStmt", "NotifyStmt", "PrepareStmt", "ExecuteStmt", "DeallocateStmt",
                                "DeclareCursorStmt", "FetchStmt", "ClosePortalStmt"})
    if (u->kind == kind) return true;
  return false;
}

}  // namespace

StatementAccess statement_access(const sql::Statement& tree, StatementKind kind) {
  StatementAccess a;
  switch (kind) {
    case StatementKind::Query:
      a.writes = may_change_data(tree);
      add_query(a.tables, *tree.as<sql::Query>());
      return a;
    case StatementKind::Insert: {
      const auto& i = *tree.as<sql::Insert>();
      written(a, i);
      if (i.source) add_query(a.tables, **i.source);
      return a;
    }
    case StatementKind::Update:
      written(a, *tree.as<sql::Update>());
      return a;
    case StatementKind::Delete:
      written(a, *tree.as<sql::Delete>());
      return a;
    case StatementKind::Begin:
      for (const auto& m : tree.as<sql::Transaction>()->modes)
        if (auto mode = named_read_only(m)) a.read_only = mode;
      a.returns_rows = false;
      return a;
    case StatementKind::Commit:
    case StatementKind::Rollback:
    case StatementKind::Savepoint:
    case StatementKind::ReleaseSavepoint:
      a.returns_rows = false;
      return a;
    case StatementKind::Explain:
      return a;
    default:
      break;
  }
  if (tree.is<sql::Show>()) return a;
  if (auto* set = tree.as<sql::SetVariable>(); set && is_set_transaction(*set)) {
    a.sets_transaction = true;
    a.read_only = named_read_only(set->text);
  } else if (auto mode = set ? assigned_read_only(*set) : std::nullopt) {
    a.sets_transaction = true;
    a.read_only = mode;
  }
  a.writes = !tree.is<sql::SetVariable>() && !changes_nothing_stored(tree);
  a.returns_rows = !tree.is<sql::SetVariable>();
  return a;
}

}  // namespace tarvik::core
