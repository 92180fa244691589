// Subqueries: outer references found by name, their placeholders, folding of uncorrelated
// subqueries, and per-row runs of correlated ones, against a small in-memory statement
// context that compiles its queries with the real compiler.

#include <map>

#include "expr_test_util.hpp"
#include "tarvik-core/expr/callbacks.hpp"
#include "tarvik-sql/printer.hpp"

namespace tarvik::core::testing {
namespace {

// Each row holds its values in the order of columns; the join below relies on that to match names
// with positions.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// Runs SELECT items FROM tables [WHERE cond] (cross joins, count/max aggregates without
// GROUP BY), compiling every expression from the tree it is given, as the statement layer does.
struct MiniDb : ExecCallbacks {
  std::map<std::string, Table> tables;
  // Used only for a query started while no other is running. It must equal the parameters of the
  // outer scope, because outer values are appended after them: with two parameters the first outer
  // value is $3.
  std::vector<Value> params;
  // The parameters of the queries running now: a nested query sees those of the query it is
  // compiled or evaluated in, followed by its own outer values.
  std::vector<std::vector<Value>> running;
  // Counts every call of run_subquery, nested ones included, so a test can tell folding at compile
  // time from runs per row.
  int runs = 0;

  // Builds the cross join, filters it by WHERE, then either projects each kept row or computes one
  // aggregate row. Bodies other than a plain select are refused.
  std::expected<QueryRows, SqlError> run_subquery(const sql::Query& query, std::vector<Value> extra) override {
    ++runs;
    const auto* s = std::get_if<sql::Select>(&query.body);
    if (!s) return std::unexpected(SqlError::make("0A000", "mini: select only"));
    CompileScope scope;
    scope.params = running.empty() ? params : running.back();
    // Appended last so that the placeholders written into the query, numbered after the existing
    // parameters, find their values.
    scope.params.insert(scope.params.end(), extra.begin(), extra.end());
    // Pushed before anything is compiled, because compiling an uncorrelated nested subquery
    // already runs it and that run takes its parameters from the top of the stack.
    running.push_back(scope.params);
    // The destructor pops on every return, including the early ones taken on errors; a leftover
    // entry would give later queries the wrong parameters.
    struct Pop {
      std::vector<std::vector<Value>>& s;
      ~Pop() { s.pop_back(); }
    } pop{running};
    // One empty row is the neutral start of a cross join: without FROM it yields a single row, as
    // SELECT 1 needs, and joining an empty table leaves none.
    std::vector<std::vector<Value>> rows = {{}};
    for (const auto& from : s->from) {
      const auto& tn = std::get<sql::TableName>(from.node);
      std::string name = tn.name.parts.back().value;
      // An alias replaces the table name as the qualifier of the columns.
      std::string alias = tn.alias ? tn.alias->name.value : name;
      const Table& t = tables.at(name);
      // Columns are appended table by table, in the same order as the values are joined below, so
      // a column's index in the scope is its index in the row.
      for (const auto& c : t.columns) scope.columns.push_back({alias, c});
      std::vector<std::vector<Value>> next;
      for (const auto& r : rows) {
        for (const auto& tr : t.rows) {
          auto joined = r;
          joined.insert(joined.end(), tr.begin(), tr.end());
          next.push_back(std::move(joined));
        }
      }
      rows = std::move(next);
    }
    std::optional<Expr> where;
    if (s->where) where = TARVIK_TRY(compile_expr_ungrouped(scope, *s->where));
    // One aggregate in any item makes the whole query return a single row.
    bool grouped = false;
    for (const auto& item : s->items) grouped = grouped || expr_has_aggregate(item.expr);
    std::vector<AggregateCall> aggs;
    GroupingScope g;
    // Compiling the items below collects their aggregate calls in aggs; the compiled items then
    // read the results from slots by position.
    if (grouped) g.aggregates = &aggs;
    std::vector<Expr> items;
    for (const auto& item : s->items) items.push_back(TARVIK_TRY(compile_expr(scope, g, item.expr)));
    std::vector<std::vector<Value>> kept;
    for (const auto& r : rows) {
      if (!where || TARVIK_TRY(eval_condition(*where, EvalInput{r, scope.params, {}}))) kept.push_back(r);
    }
    QueryRows out;
    out.column_count = items.size();
    if (grouped) {
      std::vector<Value> slots;
      // Slots must keep the order of aggs, as the items know an aggregate only by its index.
      for (const auto& a : aggs) {
        if (a.kind == AggregateKind::CountStar) {
          slots.push_back(Value::integer(static_cast<std::int64_t>(kept.size())));
          continue;
        }
        // Any kind other than CountStar is computed as a maximum of its first argument. best
        // starts as NULL and gives way to the first value, then only to larger non-null ones: 10,
        // 30, 20 ends at 30, and no kept rows leave NULL.
        Value best;
        for (const auto& r : kept) {
          Value v = TARVIK_TRY(eval_expr(a.args[0], EvalInput{r, scope.params, {}}));
          if (best.is_null() || (!v.is_null() && v.sort_cmp(best) > 0)) best = v;
        }
        slots.push_back(best);
      }
      std::vector<Value> row;
      // Items see only parameters and slots here, with no row. The single result row is added even
      // when nothing was kept, which is how count(*) comes out as 0.
      for (const auto& e : items) row.push_back(TARVIK_TRY(eval_expr(e, EvalInput{{}, scope.params, slots})));
      out.rows.push_back(std::move(row));
      return out;
    }
    for (const auto& r : kept) {
      std::vector<Value> row;
      for (const auto& e : items) row.push_back(TARVIK_TRY(eval_expr(e, EvalInput{r, scope.params, {}})));
      out.rows.push_back(std::move(row));
    }
    return out;
  }
  // Lets names be resolved without running the query. An unknown table, or an item that is not a
  // plain table name, reports no columns instead of an error.
  std::expected<std::vector<std::string>, SqlError> relation_columns(const sql::TableRef& item) override {
    const auto* tn = std::get_if<sql::TableName>(&item.node);
    if (!tn) return std::vector<std::string>{};
    auto it = tables.find(tn->name.parts.back().value);
    return it == tables.end() ? std::vector<std::string>{} : it->second.columns;
  }
  // An empty optional means that no routine of that name exists.
  std::expected<std::optional<RoutineFacts>, SqlError> find_routine(std::string_view) override {
    return std::optional<RoutineFacts>();
  }
  std::expected<Value, SqlError> call_function(std::string_view, std::vector<Value>, std::size_t) override {
    return std::unexpected(SqlError::make("42883", "none"));
  }
};

Value I(std::int64_t i) { return Value::integer(i); }

struct SubqueryTest : ::testing::Test {
  MiniDb db;
  // Declared after db because it holds its address: it is set up once db exists and removed before
  // db is destroyed.
  ExecCallbacksScope installed{&db};
  CompileScope outer;
  // The names overlap on purpose: u has its own a but no n, so inside a query on u a plain n
  // refers to the outer row, while v has an n of its own.
  SubqueryTest() {
    db.tables["t"] = Table{{"a", "n"}, {{I(1), I(100)}, {I(2), I(200)}}};
    db.tables["u"] = Table{{"a", "b", "k"}, {{I(1), I(10), I(0)}, {I(1), I(30), I(0)}, {I(2), I(20), I(0)}}};
    db.tables["v"] = Table{{"n"}, {{I(5)}, {I(7)}}};
    db.tables["w"] = Table{{"m"}, {{I(3)}}};
    db.tables["empty"] = Table{{"z"}, {}};
    outer.columns = {{"t", "a"}, {"t", "n"}};
  }
  std::expected<Expr, SqlError> compile_outer(const std::string& text) { return compile(outer, text); }
  // The row is passed in directly, in the order of outer.columns, and need not exist in the
  // tables.
  std::string eval_row(const Expr& e, std::vector<Value> row) { return show(eval_expr(e, EvalInput{row, outer.params, {}})); }
};

// A subquery without outer references runs while the expression is compiled and leaves a constant,
// so its errors also come from compiling.
TEST_F(SubqueryTest, UncorrelatedSubqueriesRunOnceAndFold) {
  auto e = compile_outer("(SELECT max(b) FROM u)");
  ASSERT_TRUE(e) << show_error(e.error());
  EXPECT_EQ(e->kind, ExprKind::Const);
  EXPECT_EQ(e->value.as_int(), 30);
  EXPECT_EQ(db.runs, 1);
  auto in = compile_outer("a IN (SELECT b FROM u)");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, ExprKind::InList);
  // The left operand a plus the three values of b.
  EXPECT_EQ(in->children.size(), 4u);
  EXPECT_EQ(show_error(compile_outer("a IN (SELECT a, b FROM u)").error()),
            "error:42601:subquery must return only one column");
  EXPECT_EQ(show_error(compile_outer("(SELECT b FROM u)").error()),
            "error:21000:more than one row returned by a subquery used as an expression");
  // No rows gives NULL for a scalar subquery. EXISTS, unlike the other forms, accepts several
  // columns.
  EXPECT_EQ(compile_outer("(SELECT z FROM empty)")->value.is_null(), true);
  EXPECT_EQ(compile_outer("EXISTS (SELECT a, b FROM u)")->value.as_bool(), true);
  EXPECT_EQ(compile_outer("NOT EXISTS (SELECT z FROM empty)")->value.as_bool(), true);
  EXPECT_EQ(eval_row(*compile_outer("a NOT IN (SELECT z FROM empty)"), {I(1), I(0)}), "bool:true");
}

TEST_F(SubqueryTest, CorrelatedSubqueriesBindOuterColumns) {
  // Two parameters already exist, so the outer value must become $3, not $1. The database needs
  // the same two for that number to point at the right value.
  outer.params = {I(0), I(0)};
  db.params = outer.params;
  auto e = compile_outer("(SELECT count(*) FROM u WHERE u.a = t.a)");
  ASSERT_TRUE(e) << show_error(e.error());
  ASSERT_EQ(e->kind, ExprKind::Subquery);
  EXPECT_EQ(e->subquery->outer_columns, std::vector<std::uint32_t>{0});
  EXPECT_EQ(db.runs, 0);  // bound by name: nothing runs before the rows do
  EXPECT_EQ(sql::to_sql(*e->subquery->query), "SELECT count(*) FROM u WHERE u.a = $3");
  // Each evaluation passes t.a from the given row as $3; u has two rows with a = 1, one with a = 2
  // and none with a = 9.
  EXPECT_EQ(eval_row(*e, {I(1), I(100)}), "int:2");
  EXPECT_EQ(eval_row(*e, {I(2), I(200)}), "int:1");
  EXPECT_EQ(eval_row(*e, {I(9), I(200)}), "int:0");

  auto two = compile_outer("(SELECT count(*) FROM u WHERE u.b > n AND u.b < t.n)");
  ASSERT_TRUE(two) << show_error(two.error());
  // n and t.n are the same column spelled in two ways, and each spelling gets its own entry.
  EXPECT_EQ(two->subquery->outer_columns, (std::vector<std::uint32_t>{1, 1}));

  // The left operand of IN belongs to the outer query, so the b of u is not visible there.
  auto in = compile_outer("b IN (SELECT a FROM u WHERE u.a = t.a)");
  EXPECT_EQ(show_error(in.error()), "error:42703:column \"b\" does not exist");
  auto in2 = compile_outer("n / 100 IN (SELECT a FROM u WHERE u.a = t.a)");
  ASSERT_TRUE(in2) << show_error(in2.error());
  // 100 / 100 is 1: for a = 1 the subquery returns 1 twice and matches, for a = 2 it returns only
  // 2.
  EXPECT_EQ(eval_row(*in2, {I(1), I(100)}), "bool:true");
  EXPECT_EQ(eval_row(*in2, {I(2), I(100)}), "bool:false");
  auto ex = compile_outer("NOT EXISTS (SELECT b FROM u WHERE u.a = t.a)");
  EXPECT_EQ(eval_row(*ex, {I(3), I(0)}), "bool:true");
  // Compiles without error because the number of rows depends on the outer row; the failure
  // appears only when a = 1 finds two rows in u.
  auto multi = compile_outer("(SELECT b FROM u WHERE u.a = t.a)");
  EXPECT_EQ(eval_row(*multi, {I(1), I(0)}),
            "error:21000:more than one row returned by a subquery used as an expression");
}

TEST_F(SubqueryTest, ErrorsOfBinding) {
  EXPECT_EQ(show_error(compile_outer("(SELECT max(bogus) FROM u)").error()),
            "error:42703:column \"bogus\" does not exist");
  // With these the outer scope has three columns named a and v has none, so the plain name cannot
  // be decided.
  outer.columns.push_back({"x", "a"});
  outer.columns.push_back({"y", "a"});
  EXPECT_EQ(show_error(compile_outer("(SELECT max(b) FROM v WHERE v.n = a)").error()),
            "error:42702:column reference \"a\" is ambiguous");
  // Replaces the fixture's callbacks with none until the end of the test; even a query that reads
  // no table is then refused.
  ExecCallbacksScope none(nullptr);
  EXPECT_EQ(show_error(compile_outer("(SELECT 1)").error()), "error:0A000:subqueries are not supported here");
}

TEST_F(SubqueryTest, AtMostThirtyOneOuterReferences) {
  Table wide;
  std::vector<Value> row;
  for (int i = 1; i <= 32; ++i) {
    wide.columns.push_back("c" + std::to_string(i));
    outer.columns.push_back({"o", "c" + std::to_string(i)});
  }
  db.tables["wide"] = Table{{"z"}, {{I(1)}}};
  // refs(2) gives "(SELECT z + o.c1 + o.c2 FROM wide)"; each name is distinct, so n references
  // need n entries.
  auto refs = [](int n) {
    std::string s = "(SELECT z";
    for (int i = 1; i <= n; ++i) s += " + o.c" + std::to_string(i);
    return s + " FROM wide)";
  };
  auto ok = compile_outer(refs(31));
  ASSERT_TRUE(ok) << show_error(ok.error());
  EXPECT_EQ(ok->subquery->outer_columns.size(), 31u);
  EXPECT_EQ(show_error(compile_outer(refs(32)).error()),
            "error:54000:the subquery refers to too many outer columns");
}

// The middle query has no t either, so the reference must be bound at the outermost level and
// reach the inner query through the parameters it inherits.
TEST_F(SubqueryTest, ReferencesTwoLevelsOutAreBoundByTheOuterLevel) {
  // The innermost query uses t.a from two levels out.
  auto e = compile_outer("(SELECT max(b) FROM u WHERE EXISTS (SELECT n FROM v WHERE v.n < t.a * 6))");
  ASSERT_TRUE(e) << show_error(e.error());
  ASSERT_EQ(e->kind, ExprKind::Subquery);
  EXPECT_EQ(e->subquery->outer_columns, std::vector<std::uint32_t>{0});
  EXPECT_EQ(eval_row(*e, {I(1), I(0)}), "int:30");  // 5 < 6
  // 5 < 0 and 7 < 0 both fail, so EXISTS is false, no row of u is kept and max gives NULL.
  EXPECT_EQ(eval_row(*e, {I(0), I(0)}), "null");
}

// A nested subquery that has its own column of the bound name keeps its own reference: only
// the levels where no column answers to the name are rewritten.
TEST_F(SubqueryTest, NestedSubqueryKeepsItsOwnColumn) {
  // Both orders are tried so that binding the outer n, before or after the nested query, leaves
  // the inner one alone. The right sum is 100 + 7; if max(n) were bound to the outer value as
  // well, it would be 200.
  for (const char* text : {"(SELECT n + (SELECT max(n) FROM v) FROM u WHERE k = 0 AND u.b = 10)",
                           "(SELECT (SELECT max(n) FROM v) + n FROM u WHERE k = 0 AND u.b = 10)"}) {
    auto e = compile_outer(text);
    ASSERT_TRUE(e) << text << ": " << show_error(e.error());
    EXPECT_EQ(eval_row(*e, {I(1), I(100)}), "int:107") << text;
  }
  // The same name inside a nested subquery without such a column is bound there.
  auto mixed = compile_outer(
      "(SELECT n + (SELECT max(n) FROM v) + (SELECT max(m) + n FROM w) FROM u WHERE u.b = 10)");
  ASSERT_TRUE(mixed) << show_error(mixed.error());
  EXPECT_EQ(eval_row(*mixed, {I(1), I(100)}), "int:210");  // 100 + 7 + (3 + 100)
  // The two outer uses of n share $1, one of them a level deeper, while the n read from v keeps
  // its name.
  EXPECT_EQ(sql::to_sql(*mixed->subquery->query),
            "SELECT $1 + (SELECT max(n) FROM v) + (SELECT max(m) + $1 FROM w) FROM u WHERE u.b = 10");
}

}  // namespace
}  // namespace tarvik::core::testing
