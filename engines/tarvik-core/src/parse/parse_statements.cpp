#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "exec/dml/insert_rows.hpp"
#include "exec/dml/update_plan.hpp"
#include "exec/rows/statement_access_plans.hpp"
#include "exec/select/point_plan.hpp"
#include "statement_access.hpp"
#include "statement_cache.hpp"
#include "tarvik-core/exec/statement_text.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-sql/dialect_forms.hpp"
#include "tarvik-sql/literal_shape.hpp"
#include "tarvik-sql/parser.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-sql/walk.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

constexpr char kCharacterNotInRepertoire[] = "22021";

// A statement's tree together with what its runs keep from it.
struct KeptTree {
  KeptTree(sql::Statement t, std::shared_ptr<const ShapedStatement> from)
      : tree(std::move(t)), access_plans(tree), shape(std::move(from)) {}
  sql::Statement tree;
  mutable StatementAccessPlans access_plans;  // of this very tree: its conditions are its own
  mutable select::PointPlans point_plans;
  mutable dml::UpdatePlans update_plans;
  mutable dml::InsertPlans insert_plans;
  // The shape the tree was made from, whose plans for writes all its texts share; null for a
  // tree the grammar made.
  std::shared_ptr<const ShapedStatement> shape;
  // The rows of parameters an INSERT is run for, each in turn (insert_rows); null for one run.
  std::shared_ptr<const ParameterRows> rows;
};

std::shared_ptr<const void> keep_tree(sql::Statement tree, std::shared_ptr<const ShapedStatement> shape = nullptr) {
  return std::make_shared<const KeptTree>(std::move(tree), std::move(shape));
}

StatementKind transaction_kind(const sql::Transaction& t) {
  using K = StatementKind;
  switch (t.kind) {
    case sql::Transaction::Kind::Begin:
    case sql::Transaction::Kind::Start: return K::Begin;
    case sql::Transaction::Kind::Commit: return K::Commit;
    case sql::Transaction::Kind::Rollback:
    case sql::Transaction::Kind::RollbackTo: return K::Rollback;
    case sql::Transaction::Kind::Savepoint: return K::Savepoint;
    case sql::Transaction::Kind::Release: return K::ReleaseSavepoint;
    default: return K::Other;
  }
}

// The kind of a statement tree, with the refusals of forms the engine reads itself.
SqlResult<StatementKind> kind_of(const sql::Statement& st) {
  using K = StatementKind;
  if (st.is<sql::Query>()) return K::Query;
  if (st.is<sql::Explain>()) return K::Explain;
  if (st.is<sql::Insert>()) return K::Insert;
  if (st.is<sql::Update>()) return K::Update;
  if (st.is<sql::Delete>()) return K::Delete;
  if (auto* t = st.as<sql::Transaction>()) return transaction_kind(*t);
  if (st.is<sql::RefreshMaterializedView>()) return K::RefreshMaterializedView;
  if (auto* d = st.as<sql::Do>()) {
    if (d->language) {
      std::string language = ident_to_name(*d->language);
      if (language != "plpgsql")
        return std::unexpected(
            SqlError::make(sqlstate::feature_not_supported, "DO blocks are PL/pgSQL; language " + language + " is not supported"));
    }
    return K::Do;
  }
  if (auto* f = st.as<sql::CreateFunction>(); f && f->is_procedure) return K::CreateRoutine;
  if (auto* t = st.as<sql::CreateTrigger>()) {
    if (t->constraint)
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "constraint triggers are not supported; use a trigger"));
    if (t->has_transition_tables)
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "transition tables (REFERENCING) are not supported yet"));
    if (t->timing == sql::CreateTrigger::Timing::InsteadOf && !t->row)
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "INSTEAD OF triggers must be FOR EACH ROW"));
    if (t->row && std::find(t->events.begin(), t->events.end(), "truncate") != t->events.end())
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "TRUNCATE FOR EACH ROW triggers are not supported"));
    return K::CreateTrigger;
  }
  if (auto* u = st.as<sql::UnsupportedStatement>(); u && u->kind == "CreateTrigStmt") {
    // The syntax front keeps trigger forms it does not model as text: constraint triggers
    // (refused above when it reads them) and transition tables.
    if (u->sql.find("REFERENCING") != std::string::npos)
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "transition tables (REFERENCING) are not supported yet"));
    return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "constraint triggers are not supported; use a trigger"));
  }
  if (auto* v = st.as<sql::CreateView>(); v && v->materialized && !v->with_data)
    return K::CreateMaterializedViewNoData;
  return K::Other;
}

// The highest $n of the tree, and what its number literals lose as they are read: said to the
// user beside every answer, since the value the statement works with is not the one written.
struct TreeFacts {
  std::size_t highest_parameter = 0;
  std::vector<std::string> notes;
};

TreeFacts tree_facts(const sql::Statement& tree) {
  int highest = 0;
  TreeFacts facts;
  sql::visit(tree, [&](const sql::Expr& e) {
    if (auto* p = e.as<sql::Param>()) {
      highest = std::max(highest, p->number);
    } else if (auto* l = e.as<sql::Literal>(); l && l->kind == sql::Literal::Kind::Number) {
      if (auto note = inexact_number_note(l->value);
          note && std::find(facts.notes.begin(), facts.notes.end(), *note) == facts.notes.end())
        facts.notes.push_back(std::move(*note));
    }
    return sql::Walk::Continue;
  });
  facts.highest_parameter = static_cast<std::size_t>(highest);
  return facts;
}

SqlResult<ParsedStatement> from_tree(sql::Statement tree) {
  ParsedStatement p;
  TreeFacts facts = tree_facts(tree);
  p.parameters = facts.highest_parameter;
  p.warnings = std::move(facts.notes);
  auto kind = kind_of(tree);
  if (!kind) return std::unexpected(kind.error());
  p.kind = *kind;
  StatementAccess access = statement_access(tree, p.kind);
  p.writes = access.writes;
  p.tables = std::move(access.tables);
  p.returns_rows = access.returns_rows;
  p.read_only = access.read_only;
  p.sets_transaction = access.sets_transaction;
  p.sql = sql::to_sql(tree);
  if (auto* t = tree.as<sql::Transaction>()) {
    if (t->savepoint) p.savepoint = SavepointName{t->savepoint->value, t->savepoint->quoted};
    p.chain = t->chain;
  }
  if (auto* e = tree.as<sql::Explain>()) {
    p.analyze = e->analyze;
    auto inner = from_tree(*e->statement);
    if (!inner) return std::unexpected(inner.error());
    p.writes = e->analyze && inner->writes;
    p.tables = inner->tables;
    p.inner = std::make_shared<const ParsedStatement>(std::move(*inner));
  }
  p.tree = keep_tree(std::move(tree));
  return p;
}

// The texts this thread last found in the shared cache, with what they parse to: a client that
// sends the same few texts over and over finds them without the shared cache's lock and hash,
// which every thread's lookups would otherwise share. Each entry keeps its statements alive,
// so there are few; and, as the shared cache's entries, they are right for ever.
class RecentTexts {
 public:
  SharedStatements find(std::string_view text) const {
    for (const auto& e : entries_)
      if (e.list && e.text == text) return e.list;
    return nullptr;
  }
  void keep(std::string_view text, SharedStatements list) {
    auto& e = entries_[next_];
    next_ = (next_ + 1) % kEntries;
    e.text.assign(text);
    e.list = std::move(list);
  }
  static RecentTexts& here() {
    thread_local RecentTexts recent;
    return recent;
  }

 private:
  static constexpr std::size_t kEntries = 4;
  struct Entry {
    std::string text;
    SharedStatements list;
  };
  std::array<Entry, kEntries> entries_;
  std::size_t next_ = 0;
};

// Statements whose literals a shape may carry: the ones clients send with ever new values.
bool shapes_kind(StatementKind kind) {
  return kind == StatementKind::Query || kind == StatementKind::Insert || kind == StatementKind::Update ||
         kind == StatementKind::Delete;
}

std::shared_ptr<const ShapedStatement> learn_shape(const std::vector<ParsedStatement>& parsed, std::string_view text,
                                                   const sql::LiteralShape& shape) {
  auto s = std::make_shared<ShapedStatement>();
  if (parsed.size() != 1 || !shapes_kind(parsed[0].kind)) return s;
  auto tree = std::shared_ptr<const sql::Statement>(parsed[0].tree, statement_tree(parsed[0]));
  if (!sql::literals_are_generic(*tree, text, shape)) return s;
  s->generic = true;
  s->kind = parsed[0].kind;
  s->tree = std::move(tree);
  s->literals = shape.literals;
  s->parameters = parsed[0].parameters.value_or(0);
  s->writes = parsed[0].writes;
  s->tables = parsed[0].tables;
  s->returns_rows = parsed[0].returns_rows;
  // Only literals that are read exactly are cut out of a shape: the notes of the others hold
  // for every text of it.
  s->warnings = parsed[0].warnings;
  return s;
}

// The statement of a text of a generic shape: the shape's tree with the text's literals put
// in, just as the grammar would have parsed it.
std::optional<std::vector<ParsedStatement>> from_shape(const std::shared_ptr<const ShapedStatement>& kept,
                                                       const sql::LiteralShape& shape) {
  const ShapedStatement& shaped = *kept;
  sql::Statement tree = *shaped.tree;
  if (sql::put_literals(tree, shaped.literals, shape.literals) != shape.literals.size()) return std::nullopt;
  std::vector<ParsedStatement> out(1);
  out[0].kind = shaped.kind;
  out[0].parameters = shaped.parameters;
  out[0].writes = shaped.writes;
  out[0].tables = shaped.tables;
  out[0].returns_rows = shaped.returns_rows;
  out[0].warnings = shaped.warnings;
  out[0].sql = sql::to_sql(tree);
  out[0].tree = keep_tree(std::move(tree), kept);
  return out;
}

}  // namespace

SqlError parser_error_to_sql_error(const sql::ParseError& e) {
  switch (e.kind) {
    case sql::ParseError::Kind::Scan:
      // Bytes that are no UTF-8, such as those an escape string spells (E'\xff'), are text the
      // server cannot hold, not bad syntax: the same code as such bytes in the statement itself.
      if (e.message.starts_with("invalid byte sequence")) return SqlError::make(kCharacterNotInRepertoire, e.describe());
      return SqlError::make(sqlstate::syntax_error, e.describe());
    case sql::ParseError::Kind::TooDeep: return SqlError::make(sqlstate::syntax_error, "syntax error: statement is nested too deeply");
    case sql::ParseError::Kind::Count: return SqlError::make(sqlstate::syntax_error, "could not read the statement");
    case sql::ParseError::Kind::Form: return SqlError::make(sqlstate::syntax_error, e.message);
    case sql::ParseError::Kind::Syntax: break;
  }
  // The grammar's own descriptions begin "syntax error at or near ..."; say it once.
  std::string_view description = e.message;
  if (description.starts_with("syntax error ")) description.remove_prefix(13);
  return SqlError::make(sqlstate::syntax_error, "syntax error: " + std::string(description));
}

SqlResult<SharedStatements> parse_sql_statements_shared(std::string_view text) {
  RecentTexts& recent = RecentTexts::here();
  if (auto kept = recent.find(text)) return kept;
  StatementCache& cache = StatementCache::shared();
  if (auto kept = cache.find(text)) {
    recent.keep(text, kept);
    return kept;
  }
  ShapeCache& shapes = ShapeCache::shared();
  std::optional<sql::LiteralShape> shape;
  ShapeCache::Entry shaped;
  if (shapes.keeps(text)) shape = sql::literal_shape(text);
  if (shape) shaped = shapes.find(shape->key);
  if (shaped && shaped->generic) {
    if (auto out = from_shape(shaped, *shape))
      return std::make_shared<const std::vector<ParsedStatement>>(std::move(*out));
  }
  auto trees = sql::parse_statements(text);
  if (!trees && trees.error().kind == sql::ParseError::Kind::Syntax)
    if (auto refusal = sql::other_dialect_refusal(text, trees.error().position))
      return std::unexpected(SqlError::make(sqlstate::feature_not_supported, std::move(*refusal)));
  if (!trees) return std::unexpected(parser_error_to_sql_error(trees.error()));
  std::vector<ParsedStatement> out;
  out.reserve(trees->size());
  for (auto& t : *trees) {
    auto p = from_tree(std::move(t));
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  auto shared = std::make_shared<const std::vector<ParsedStatement>>(std::move(out));
  if (shape && !shaped) {
    auto learnt = learn_shape(*shared, text, *shape);
    const bool generic = learnt->generic;
    shapes.insert(shape->key, std::move(learnt));
    // Its other texts come from the shape: keeping each text as well would only push out the
    // texts that are sent again as they are.
    if (generic) return shared;
  }
  if (cache.keeps(text)) cache.insert(text, shared);
  return shared;
}

SqlResult<std::vector<ParsedStatement>> parse_sql_statements(std::string_view text) {
  return *TARVIK_TRY(parse_sql_statements_shared(text));
}

SqlResult<sql::Expr> parse_expr_text(std::string_view text) {
  auto e = sql::parse_expression(text);
  if (!e) return std::unexpected(parser_error_to_sql_error(e.error()));
  return std::move(*e);
}

const sql::Statement* statement_tree(const ParsedStatement& st) {
  const auto* kept = static_cast<const KeptTree*>(st.tree.get());
  return kept ? &kept->tree : nullptr;
}

select::PointPlans* select::statement_point_plans(const ParsedStatement& st) {
  const auto* kept = static_cast<const KeptTree*>(st.tree.get());
  return kept ? &kept->point_plans : nullptr;
}

dml::UpdatePlans* dml::statement_update_plans(const ParsedStatement& st, bool* shared) {
  const auto* kept = static_cast<const KeptTree*>(st.tree.get());
  *shared = kept && kept->shape;
  if (!kept) return nullptr;
  return *shared ? &kept->shape->update_plans : &kept->update_plans;
}

StatementAccessPlans* statement_access_plans(const ParsedStatement& st) {
  const auto* kept = static_cast<const KeptTree*>(st.tree.get());
  return kept ? &kept->access_plans : nullptr;
}

ParsedStatement dml::statement_with_rows(const ParsedStatement& one_row, std::shared_ptr<const ParameterRows> rows) {
  ParsedStatement st = one_row;
  auto kept = std::make_shared<KeptTree>(*statement_tree(one_row), nullptr);
  kept->rows = std::move(rows);
  st.tree = std::move(kept);
  return st;
}

const ParameterRows* dml::statement_rows(const ParsedStatement& st) {
  const auto* kept = static_cast<const KeptTree*>(st.tree.get());
  return kept ? kept->rows.get() : nullptr;
}

dml::InsertPlans* dml::statement_insert_plans(const ParsedStatement& st) {
  const auto* kept = static_cast<const KeptTree*>(st.tree.get());
  if (!kept) return nullptr;
  return kept->shape ? &kept->shape->insert_plans : &kept->insert_plans;
}

}  // namespace tarvik::core
