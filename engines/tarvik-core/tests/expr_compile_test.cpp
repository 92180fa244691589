// Compilation: names, literals, parameters, refusals, grouping substitution, function
// resolution, aggregates and windows.

#include "expr_test_util.hpp"
#include "tarvik-core/expr/callbacks.hpp"

namespace tarvik::core::testing {
namespace {

// Column order matters, since the tests check indexes: b is 1, u.a is 2 and x is 4. The name a
// stands in both t and u, so it is ambiguous alone, and the column user competes with the special
// name. Parameter $1 is an int and $2 a setting name.
CompileScope table_scope() {
  CompileScope s;
  s.columns = {{"t", "a"}, {"t", "b"}, {"u", "a"}, {"t", "user"}, {"t", "x"}};
  s.principal.role = "app_user";
  s.params = {Value::integer(1), Value::text("tarvik.role")};
  s.statement_time = 1'700'000'000'000'000;  // 2023-11-14T22:13:20Z
  return s;
}

// Success comes back as the word compiled, so a test that expected a refusal fails with a readable
// difference.
std::string compile_error(const CompileScope& s, const std::string& text) {
  auto c = compile(s, text);
  return c ? "compiled" : show_error(c.error());
}

TEST(ExprCompile, NamesResolveByScopeThenArgumentsThenSpecialNames) {
  CompileScope s = table_scope();
  auto b = compile(s, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, ExprKind::Column);
  EXPECT_EQ(b->index, 1u);
  auto ua = compile(s, "u.a");
  ASSERT_TRUE(ua);
  EXPECT_EQ(ua->index, 2u);
  EXPECT_EQ(compile(s, "public.t.b")->index, 1u);
  EXPECT_EQ(compile_error(s, "a"), "error:42702:column reference \"a\" is ambiguous");
  EXPECT_EQ(compile_error(s, "t.zz"), "error:42703:column \"t.zz\" does not exist");
  EXPECT_EQ(compile_error(s, "zz"), "error:42703:column \"zz\" does not exist");
  EXPECT_EQ(compile_error(s, "other.t.c"), "error:42703:unknown column other.t.c");
  EXPECT_EQ(compile_error(s, "a.b.c.d"), "error:42703:unknown column a.b.c.d");
  // A column named user wins over the special name.
  EXPECT_EQ(compile(s, "user")->kind, ExprKind::Column);
  CompileScope bare;
  bare.principal.role = "r1";
  bare.statement_time = 1'700'000'000'000'000;
  EXPECT_EQ(run(bare, "current_user"), "text:r1");
  EXPECT_EQ(run(bare, "user"), "text:r1");
  EXPECT_EQ(run(bare, "current_date"), "date:2023-11-14");
  EXPECT_EQ(run(bare, "current_timestamp"), "timestamp:2023-11-14T22:13:20Z");
  // Quoting makes it an ordinary identifier, which must be a column; the special name applies to
  // the bare word.
  EXPECT_EQ(compile_error(bare, "\"user\""), "error:42703:column \"user\" does not exist");
  bare.statement_time = -1;  // one microsecond before 1970: the day before
  // Division toward zero would give day 0, 1970-01-01; the day count has to round down to -1.
  EXPECT_EQ(run(bare, "current_date"), "date:1969-12-31");
}

TEST(ExprCompile, RoutineArgumentsAreParameters) {
  CompileScope s;
  // Names pair with parameters by position: x reads 7 and y reads 8. The routine's own name works
  // as a qualifier, and another name, such as g, does not.
  s.routine = RoutineArgNames{"f", {"x", "y"}};
  s.params = {Value::integer(7), Value::integer(8)};
  EXPECT_EQ(run(s, "y"), "int:8");
  EXPECT_EQ(run(s, "f.x"), "int:7");
  EXPECT_EQ(compile_error(s, "g.x"), "error:42703:column \"g.x\" does not exist");
  s.columns = {{"t", "x"}};
  EXPECT_EQ(compile(s, "x")->kind, ExprKind::Column);
}

TEST(ExprCompile, LiteralsAndParameters) {
  CompileScope s = table_scope();
  // The largest int literal stays an int, one more becomes a numeric, and 1e400 gives float
  // infinity. A plus sign passes text through, while a minus needs a number. The table runs in an
  // empty scope, so chr and x fail as names.
  check_table({
      {"9223372036854775807", "int:9223372036854775807"},
      {"9223372036854775808", "numeric:9223372036854775808"},
      {"1.50", "numeric:1.5"},
      {"1e3", "numeric:1000"},
      {"1e400", "float:inf"},
      {"+ 'abc'", "text:abc"},
      {"- 'abc'", "error:42804:cannot negate abc"},
      {"E'a\\nb' = 'a' || chr", "error:42703:column \"chr\" does not exist"},
      {"$$dollar$$", "text:dollar"},
      {"CAST('12' AS serial)", "int:12"},
      {"'12'::bigint + 1", "int:13"},
      {"DATE '2024-01-01'", "date:2024-01-01"},
      {"EXTRACT(year FROM x)", "error:42703:column \"x\" does not exist"},
  }, CompileScope{});
  EXPECT_EQ(run(s, "$1 + 1"), "int:2");
  // Two parameters were given, so $3 is past the end. Zero gets a message of its own, because
  // numbering starts at 1.
  EXPECT_EQ(compile_error(s, "$3"), "error:22023:there is no parameter $3 (2 given)");
  EXPECT_EQ(compile_error(s, "$0"), "error:42601:use $1, $2\u2026 for parameters, not $0");
  EXPECT_EQ(compile_error(s, "CAST(x AS foo)"), "error:42704:type \"foo\" is not supported");
  EXPECT_EQ(compile_error(s, "B'101'"), "error:0A000:literal is not supported: B'101'");
}

TEST(ExprCompile, UnsupportedFormsNameTheExpression) {
  CompileScope s = table_scope();
  // Where x and b occur they are real columns, so the refusal is about the form itself and not
  // about an unknown name.
  for (const char* text : {"INTERVAL '1 day'", "ARRAY[1,2]", "x = ANY(b)", "b AT TIME ZONE 'UTC'",
                           "(x, b) = (1, 2)", "x IS UNKNOWN", "x SIMILAR TO 'a'", "x LIKE 'a' ESCAPE '!'",
                           "TRIM(BOTH ' ' FROM x)", "TRIM(LEADING x)", "x COLLATE \"C\"", "x[1:2]",
                           "x BETWEEN SYMMETRIC 1 AND 2"}) {
    std::string e = compile_error(s, text);
    EXPECT_TRUE(e.starts_with("error:0A000:expression is not supported: ")) << text << " -> " << e;
  }
  EXPECT_EQ(compile_error(s, "x ^ 2"), "error:0A000:operator ^ is not supported");
  EXPECT_EQ(compile_error(s, "~ x"), "error:0A000:operator ~ is not supported");
  EXPECT_EQ(compile(s, "TRIM(x)")->builtin, Builtin::Btrim);
  // POSITION names the needle first, but strpos takes the text to search first, so compiling must
  // swap the two: child 0 is 'abc'.
  auto pos = compile(s, "POSITION('b' IN 'abc')");
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->builtin, Builtin::Strpos);
  EXPECT_EQ(pos->children[0].value.as_text(), "abc");
  // Four spellings end in one subscript call. x.k is a field access because no table x is in
  // scope, whereas t.zz is a missing column because t is a table.
  for (const char* text : {"x[1]", "x['k']", "(x).k", "x.k"}) {
    auto c = compile(s, text);
    ASSERT_TRUE(c) << text << " " << show_error(c.error());
    EXPECT_EQ(c->kind, ExprKind::Call) << text;
    EXPECT_EQ(c->builtin, Builtin::Subscript) << text;
  }
}

TEST(ExprCompile, FunctionResolution) {
  CompileScope s = table_scope();
  // Both clock readings come from the statement's time, which is why they are equal. tarvik.role
  // is read from the principal, and the tenant is null as none was set. A true second argument of
  // current_setting turns an unknown name into null.
  check_table({
      {"now() = now()", "bool:true"},
      {"now() = current_timestamp", "bool:true"},
      {"version()", "text:PostgreSQL 16.0 (Tarvik 0.2.9)"},
      {"current_database()", "text:tarvik"},
      {"current_schema()", "text:public"},
      {"current_setting('tarvik.role')", "text:app_user"},
      {"current_setting('tarvik.tenant')", "null"},
      {"current_setting($2)", "text:app_user"},
      {"current_setting('work_mem', false)", "error:42704:unrecognized configuration parameter \"work_mem\""},
      {"current_setting('work_mem', true)", "null"},
      {"current_tenant()", "null"},
      {"public.lower('A')", "text:a"},
      {"pg_catalog.lower('A')", "text:a"},
      {"lower(DISTINCT 'A')", "text:a"},
      {"pg_trigger_depth()", "int:0"},
  }, s);
  EXPECT_EQ(compile_error(s, "current_setting('work_mem')"),
            "error:42704:unrecognized configuration parameter \"work_mem\"");
  // $1 holds the int 1, not a text. The next call would give a text, but its value is not known
  // while compiling, and a setting name must be.
  EXPECT_EQ(compile_error(s, "current_setting($1)"), "error:22023:current_setting needs a text name");
  EXPECT_EQ(compile_error(s, "current_setting(lower('x'))"), "error:0A000:current_setting needs a constant name");
  EXPECT_EQ(compile_error(s, "current_setting()"), "error:42883:current_setting takes a setting name");
  EXPECT_EQ(compile_error(s, "now(1)"), "error:42883:function now(integer) does not exist");
  EXPECT_EQ(compile_error(s, "version('x')"), "error:42883:function version(unknown) does not exist");
  // Quotes keep the capitals, so LOWER does not match lower; likewise app is not one of the two
  // schemas accepted above.
  EXPECT_EQ(compile_error(s, "\"LOWER\"('x')"), "error:42883:function LOWER(unknown) does not exist");
  EXPECT_EQ(compile_error(s, "app.lower('x')"), "error:42883:function app.lower(unknown) does not exist");
  // An unknown function's error names the argument types, as PostgreSQL does; where a column
  // or a call stands, the list is left out rather than guessed.
  EXPECT_EQ(compile_error(s, "nosuch(1, 'a', 2.5, 3000000000, true, NULL, 1::int8, 'x'::varchar)"),
            "error:42883:function nosuch(integer, unknown, numeric, bigint, boolean, unknown, bigint, "
            "character varying) does not exist");
  EXPECT_EQ(compile_error(s, "nosuch(DATE '2024-01-01', '1'::timestamptz, 1.5::float8)"),
            "error:42883:function nosuch(date, timestamp with time zone, double precision) does not exist");
  // Arguments are compiled before the function is refused, so the bad column is the error
  // reported; 12 characters cover the prefix and its code.
  EXPECT_EQ(compile_error(s, "nosuch(-1, nocolumn)").substr(0, 12), "error:42703:");
  EXPECT_EQ(compile_error(s, "nosuch(1, lower(x))"), "error:42883:function nosuch() does not exist");
  EXPECT_EQ(compile_error(s, "a.b.lower('x')"),
            "error:0A000:names with more than two parts are not supported: a.b.lower");
  EXPECT_EQ(compile_error(s, "lower('a', 'b')"), "error:42883:function lower does not take 2 arguments");
  EXPECT_EQ(compile_error(s, "lower(x ORDER BY x)"),
            "error:42601:FILTER, WITHIN GROUP and ORDER BY are only allowed in aggregate calls: lower(x ORDER BY x)");
  EXPECT_TRUE(compile_error(s, "lower(x) FILTER (WHERE true)").starts_with("error:42601:FILTER, WITHIN GROUP"));
  EXPECT_EQ(compile_error(s, "lower(t.*)"), "error:42601:* is only allowed in count(*)");
  EXPECT_EQ(compile_error(s, "sum(x)"), "error:42803:aggregate functions are not allowed here");
  EXPECT_EQ(compile_error(s, "row_number() OVER ()"), "error:42P20:window functions are not allowed here");
}

// A fake statement context with one stored function and one procedure.
struct RoutineCallbacks : ExecCallbacks {
  std::expected<QueryRows, SqlError> run_subquery(const sql::Query&, std::vector<Value>) override {
    return QueryRows{};
  }
  std::expected<std::vector<std::string>, SqlError> relation_columns(const sql::TableRef&) override {
    return std::vector<std::string>{};
  }
  // The three flags mark a procedure, a trigger function and a set-returning function, in that
  // order, and the refusals in the next test follow from them. The second number limits twice to
  // two arguments.
  std::expected<std::optional<RoutineFacts>, SqlError> find_routine(std::string_view name) override {
    if (name == "twice") return RoutineFacts{false, false, false, 1, 2, {}};
    if (name == "proc") return RoutineFacts{true, false, false, 0, 0, {}};
    if (name == "trig") return RoutineFacts{false, true, false, 0, 0, {}};
    if (name == "rows") return RoutineFacts{false, false, true, 0, 0, {}};
    return std::optional<RoutineFacts>();
  }
  std::expected<Value, SqlError> call_function(std::string_view name, std::vector<Value> args, std::size_t) override {
    if (name != "twice") return std::unexpected(SqlError::make("42883", "no"));
    // The first argument is read without a check of the count, so an evaluated call has to bring
    // at least one int.
    return Value::integer(args[0].as_int() * 2);
  }
};

TEST(ExprCompile, StoredFunctionsGoThroughTheCallbacks) {
  CompileScope s;
  auto without = compile(s, "twice(2)");
  EXPECT_EQ(show_error(without.error()), "error:42883:function twice(integer) does not exist");
  RoutineCallbacks cb;
  {
    ExecCallbacksScope on(&cb);
    EXPECT_EQ(run(s, "twice(21)"), "int:42");
    // Too few arguments are left to the call, which knows the routine's defaults.
    EXPECT_TRUE(compile(s, "twice()").has_value());
    EXPECT_EQ(compile_error(s, "twice(1, 2, 3)"), "error:42883:function twice does not take 3 arguments");
    EXPECT_EQ(compile_error(s, "proc()"), "error:42809:proc is a procedure; use CALL proc(\u2026)");
    EXPECT_EQ(compile_error(s, "trig()"), "error:0A000:trigger functions can only be called as triggers");
    EXPECT_EQ(compile_error(s, "rows()"),
              "error:0A000:set-returning function rows() belongs in FROM: SELECT * FROM rows(\u2026)");
    auto compiled = compile(s, "twice(1)");
    ASSERT_TRUE(compiled);
    // Evaluated once the statement has ended: refused, not crashed.
    ExecCallbacksScope off(nullptr);
    // The callbacks are looked up at evaluation, not kept in the expression; the inner scope hides
    // the outer one until the block ends.
    EXPECT_EQ(show(eval_expr(*compiled, EvalInput{})), "error:0A000:functions cannot be called here");
  }
  EXPECT_EQ(current_exec_callbacks(), nullptr);
}

// A built-in set-returning function where one value is wanted gets the refusal that says
// where it belongs, with or without a statement around it.
TEST(ExprCompile, BuiltInSetFunctionsBelongInFrom) {
  CompileScope s;
  RoutineCallbacks cb;
  // The fake lookup knows neither name, so with callbacks on the refusal must still come from the
  // built-in functions; otherwise the message would be that of an unknown function.
  for (bool with_callbacks : {false, true}) {
    ExecCallbacksScope on(with_callbacks ? &cb : nullptr);
    EXPECT_EQ(compile_error(s, "generate_series(1, 3)"),
              "error:0A000:set-returning function generate_series() belongs in FROM: SELECT * FROM "
              "generate_series(\u2026)");
    EXPECT_EQ(compile_error(s, "1 + jsonb_array_elements_text('[1]')"),
              "error:0A000:set-returning function jsonb_array_elements_text() belongs in FROM: SELECT * FROM "
              "jsonb_array_elements_text(\u2026)");
  }
}

// Stands in for a select with GROUP BY b + x, x. Slots 0 and 1 hold the keys, and aggregate
// results follow from slot 2 in the order of aggs. Compiling adds to aggs through a pointer held
// by g, so a copied object would still write into the first one's list.
struct Grouped {
  CompileScope scope = table_scope();
  std::vector<AggregateCall> aggs;
  GroupingScope g;
  Grouped() {
    g.aggregates = &aggs;
    g.group_texts = {{"b + x", 0}, {"x", 1}};
    g.group_columns = {4};
    g.aggregate_slot_base = 2;
  }
  std::expected<Expr, SqlError> compile(const std::string& text) { return compile_expr(scope, g, parse(text)); }
};

TEST(ExprCompile, GroupByMatchesPrintedText) {
  Grouped q;
  auto sum = q.compile("b + x");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->kind, ExprKind::Slot);
  EXPECT_EQ(sum->index, 0u);
  // Spaces and outer parentheses vanish in the printed form, so this matches the key b + x.
  auto paren = q.compile("(b+x)");
  ASSERT_TRUE(paren);
  EXPECT_EQ(paren->kind, ExprKind::Slot);
  // A part of an expression can match too: the multiplication stays, and its left child reads the
  // key's slot.
  auto times = q.compile("(b + x) * 2");
  ASSERT_TRUE(times);
  EXPECT_EQ(times->kind, ExprKind::Binary);
  EXPECT_EQ(times->children[0].kind, ExprKind::Slot);
  // b is part of a key but not a key itself, so its value is not fixed within a group.
  EXPECT_EQ(show_error(q.compile("b").error()),
            "error:42803:column \"b\" must appear in the GROUP BY clause or be used in an aggregate function");
  auto agg = q.compile("count(*) + sum(b)");
  ASSERT_TRUE(agg) << show_error(agg.error());
  ASSERT_EQ(q.aggs.size(), 2u);
  EXPECT_EQ(q.aggs[0].kind, AggregateKind::CountStar);
  EXPECT_EQ(q.aggs[1].kind, AggregateKind::Sum);
  // The second aggregate sits at 2 + 1 = 3, the slot base plus its place in aggs.
  EXPECT_EQ(agg->children[1].index, 3u);
  // Slot values: grouping keys, then aggregate results.
  std::vector<Value> slots = {Value::integer(10), Value::integer(1), Value::integer(4), Value::integer(6)};
  EXPECT_EQ(show(eval_expr(*agg, EvalInput{{}, {}, slots})), "int:10");
}

TEST(ExprCompile, AggregateCalls) {
  Grouped q;
  auto ok = [&](const std::string& t) {
    auto c = q.compile(t);
    return c ? std::string("ok") : show_error(c.error());
  };
  EXPECT_EQ(ok("count()"), "error:42883:function count does not take 0 arguments");
  EXPECT_EQ(ok("sum(*)"), "error:42601:* is only allowed in count(*)");
  EXPECT_EQ(ok("string_agg(b)"), "error:42883:function string_agg does not take 1 arguments");
  EXPECT_EQ(ok("sum(count(b))"), "error:42803:aggregate calls cannot be nested");
  EXPECT_EQ(ok("percentile_cont(0.5)"), "error:42601:percentile_cont needs WITHIN GROUP (ORDER BY \u2026)");
  EXPECT_EQ(ok("sum(b) WITHIN GROUP (ORDER BY b)"),
            "error:42601:WITHIN GROUP is only for ordered-set aggregates, not sum");
  EXPECT_EQ(ok("string_agg(b, ',' ORDER BY count(b))"), "error:42803:aggregate calls cannot be nested");
  EXPECT_EQ(ok("sum(b) FILTER (WHERE max(b) > 1)"), "error:42803:aggregate calls cannot be nested");
  // Earlier calls may have left entries behind; the checks that follow count from an empty list.
  q.aggs.clear();
  EXPECT_EQ(ok("percentile_cont(0.5) WITHIN GROUP (ORDER BY b DESC)"), "ok");
  ASSERT_EQ(q.aggs.size(), 1u);
  // The fraction 0.5 is kept apart as the direct argument, and the sorted column b becomes
  // args[0].
  EXPECT_TRUE(q.aggs[0].direct_arg.has_value());
  ASSERT_EQ(q.aggs[0].order.size(), 1u);
  EXPECT_TRUE(q.aggs[0].order[0].descending);
  EXPECT_TRUE(q.aggs[0].order[0].nulls_first);
  EXPECT_EQ(q.aggs[0].args[0].kind, ExprKind::Column);
  EXPECT_EQ(ok("count(DISTINCT b) FILTER (WHERE b > 1)"), "ok");
  EXPECT_TRUE(q.aggs.back().distinct);
  EXPECT_TRUE(q.aggs.back().filter.has_value());
  // The two-argument form is the spatial function, not the aggregate.
  std::size_t gathered = q.aggs.size();
  // What matters is the unchanged count: the call must not be gathered as an aggregate, whatever
  // error it ends in.
  EXPECT_NE(ok("st_union(b, x)"), "ok");
  EXPECT_EQ(q.aggs.size(), gathered);
}

TEST(ExprCompile, WindowCalls) {
  Grouped q;
  WindowRegistry reg;
  // Gets a window specification by parsing it as the OVER part of a call. It is copied out, as the
  // parsed tree ends with the lambda, and then given its name.
  auto def = [](const std::string& name, const std::string& sql_text) {
    auto e = parse("row_number() OVER " + sql_text);
    sql::WindowSpec window = **e.as<sql::FunctionCall>()->over;
    window.name = sql::Ident{name, false};
    return window;
  };
  // w has a partition and no order, framed has an order and a frame, and loop1 and loop2 name each
  // other; each sets up a rule tested below.
  reg.definitions.push_back(def("w", "(PARTITION BY x)"));
  reg.definitions.push_back(def("framed", "(ORDER BY x ROWS 1 PRECEDING)"));
  reg.definitions.push_back(def("loop1", "(loop2)"));
  reg.definitions.push_back(def("loop2", "(loop1)"));
  q.scope.windows = &reg;
  auto ok = [&](const std::string& t) {
    auto c = q.compile(t);
    return c ? std::string("ok") : show_error(c.error());
  };
  auto w = q.compile("row_number() OVER w");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->index, WINDOW_SLOT_BASE);
  ASSERT_EQ(reg.calls.size(), 1u);
  EXPECT_EQ(reg.calls[0].partition_by.size(), 1u);
  EXPECT_EQ(ok("rank() OVER (w ORDER BY x)"), "ok");
  EXPECT_EQ(reg.calls[1].partition_by.size(), 1u);
  EXPECT_EQ(reg.calls[1].order_by.size(), 1u);
  EXPECT_EQ(ok("rank() OVER (w PARTITION BY x)"), "error:42P20:cannot override PARTITION BY clause of window \"w\"");
  EXPECT_EQ(ok("rank() OVER (framed)"), "error:42P20:cannot copy window \"framed\" because it has a frame clause");
  // This call breaks two rules at once; the second ORDER BY is reported ahead of the frame.
  EXPECT_EQ(ok("rank() OVER (framed ORDER BY x)"), "error:42P20:cannot override ORDER BY clause of window \"framed\"");
  EXPECT_EQ(ok("rank() OVER nope"), "error:42704:window \"nope\" does not exist");
  EXPECT_EQ(ok("rank() OVER (loop1)"), "error:42P20:window definitions refer to each other in a loop");
  EXPECT_EQ(ok("lower(x) OVER ()"), "error:42883:function lower() is not a window function");
  EXPECT_EQ(ok("sum(DISTINCT x) OVER ()"), "error:0A000:DISTINCT is not implemented for window functions");
  EXPECT_EQ(ok("row_number(x) OVER ()"), "error:42883:function row_number does not take 1 arguments");
  EXPECT_EQ(ok("lag(x, 1, 0, 5) OVER ()"), "error:42883:function lag does not take 4 arguments");
  EXPECT_EQ(ok("ntile(2) FILTER (WHERE true) OVER ()"),
            "error:42601:FILTER, DISTINCT and ORDER BY are not allowed in ntile()");
  EXPECT_EQ(ok("sum(sum(x) OVER ()) OVER ()"), "error:42P20:window function calls cannot be nested");
  EXPECT_EQ(ok("sum(x) OVER (ORDER BY x ROWS BETWEEN 2 PRECEDING AND $1 FOLLOWING)"), "ok");
  ASSERT_TRUE(reg.calls.back().frame.has_value());
  EXPECT_EQ(reg.calls.back().frame->end.kind, sql::FrameBound::Kind::Following);
  // A frame bound may use a parameter, as above, but no column, since it has to be known without a
  // row; x is reported as missing although the table has it.
  EXPECT_EQ(ok("sum(x) OVER (ORDER BY x ROWS BETWEEN x PRECEDING AND CURRENT ROW)"),
            "error:42703:column \"x\" does not exist");
  // In a grouped select a windowed aggregate may hold aggregates: they become group slots.
  std::size_t before = reg.calls.size();
  EXPECT_EQ(ok("sum(count(b)) OVER ()"), "ok");
  EXPECT_EQ(reg.calls.size(), before + 1);
  EXPECT_EQ(reg.calls.back().function.args[0].kind, ExprKind::Slot);
  // The executor moves window slots to where it keeps them.
  Expr e = *q.compile("1 + rank() OVER (ORDER BY x)");
  // Window slots are told from the others by their number alone; subtracting the base gives the
  // call's place in the registry, here moved to 100 and up.
  visit_expr_nodes(e, [](Expr& n) {
    if (n.kind == ExprKind::Slot && n.index >= WINDOW_SLOT_BASE) n.index = 100 + (n.index - WINDOW_SLOT_BASE);
  });
  EXPECT_EQ(e.children[1].index, 100 + reg.calls.size() - 1);
}

TEST(ExprCompile, AggregateAnalysis) {
  EXPECT_EQ(aggregate_kind("count", true), AggregateKind::CountStar);
  EXPECT_EQ(aggregate_kind("count", false), AggregateKind::CountExpr);
  // The star belongs to count alone, and names must come in lower case: Sum is not recognised.
  EXPECT_FALSE(aggregate_kind("sum", true));
  EXPECT_FALSE(aggregate_kind("Sum", false));
  EXPECT_FALSE(aggregate_kind("median", false));
  // The check works on the parsed tree without a scope, so x, y and g need not exist. An aggregate
  // used as a window function counts too.
  for (const char* yes : {"sum(x) + 1", "coalesce(max(x), 0)", "CASE WHEN count(*) > 1 THEN 1 END",
                          "st_union(g)", "sum(x) OVER ()", "x IN (1, min(y))", "NOT bool_or(x)"}) {
    EXPECT_TRUE(expr_has_aggregate(parse(yes))) << yes;
  }
  // An aggregate in a subquery belongs to that subquery, and row_number() is a window function
  // without being an aggregate.
  for (const char* no : {"lower(x)", "(SELECT max(x) FROM t)", "st_union(a, b)", "row_number() OVER ()",
                         "EXTRACT(year FROM max(x))"}) {
    EXPECT_FALSE(expr_has_aggregate(parse(no))) << no;
  }
}

TEST(ExprCompile, JoinEqualityKeys) {
  std::vector<ScopeColumn> left = {{"a", "id"}, {"a", "kind"}, {"a", "x"}};
  std::vector<ScopeColumn> right = {{"b", "a_id"}, {"b", "kind"}, {"b", "y"}, {"b", "id"}};
  // A pair holds the left column's index and then the right one's, whichever side of the equals
  // sign each is written on.
  auto keys = [&](const std::string& on) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    join_equality_keys(parse(on), left, right, pairs);
    return pairs;
  };
  using P = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(keys("a.id = b.a_id AND b.kind = a.kind"), (P{{0, 0}, {1, 1}}));
  EXPECT_EQ(keys("b.a_id = a.id"), (P{{0, 0}}));
  // Either half of an OR may fail in a matching row, so neither equality can serve as a key.
  EXPECT_EQ(keys("a.id = b.a_id OR a.x = b.y"), P{});
  EXPECT_EQ(keys("a.id = 5"), P{});
  // Both sides have an id, so the bare name settles nothing and gives no key.
  EXPECT_EQ(keys("id = b.a_id"), P{});
  // x and y are each found on one side, at index 2; the other condition gives no key but does not
  // spoil this one.
  EXPECT_EQ(keys("x = y AND (a.id > 1 OR true)"), (P{{2, 2}}));
}

}  // namespace
}  // namespace tarvik::core::testing

#include "tarvik-core/expr/session_settings.hpp"

namespace tarvik::core::testing {
namespace {

// A settings map apart from the caller's session is not what current_setting() reads.
TEST(ExprCompile, SessionSettingsStayOutOfCurrentSetting) {
  SessionSettings s;
  s.set("work_mem", "64MB");
  s.set("work_mem", "128MB");
  EXPECT_EQ(s.get("work_mem"), "128MB");
  EXPECT_FALSE(s.get("tarvik.role"));
  s.reset("work_mem");
  EXPECT_FALSE(s.get("work_mem"));
  CompileScope scope;
  EXPECT_EQ(compile_error(scope, "current_setting('work_mem')"),
            "error:42704:unrecognized configuration parameter \"work_mem\"");
}

TEST(ExprCompile, DistanceOperandsKnownBeforeTheRowsAreReadAsVectorsOnce) {
  CompileScope s;
  s.columns = {{"t", "v"}};
  // $1 is text that reads as a vector, $2 text that does not, $3 a vector already, $4 an int and
  // $5 null.
  s.params = {Value::text("[1,2]"), Value::text("nope"), Value::vector({3, 4}), Value::integer(5), Value()};
  const std::vector<Value> row = {Value::vector({0, 0})};
  struct Fold {
    std::string expr;
    bool compiled_const, bound_const;  // the right operand, compiled and then bound
  };
  // Literals fold while compiling, parameters $1 and $3 when bound. What cannot be read as a
  // vector, and the null, stay unfolded, so a failure still comes at evaluation.
  const Fold cases[] = {
      {"v <-> '[1,2]'", true, true},       {"v <-> '[1,2]'::vector", true, true},
      {"v <-> $1::vector", false, true},   {"v <=> $1", false, true},
      {"v <#> $3", false, true},           {"v <+> $3::vector", false, true},
      {"v <-> $2::vector", false, false},  {"v <-> $4::vector", false, false},
      {"v <-> $5::vector", false, false},  {"v <-> 'nope'::vector", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto compiled = compile(s, c.expr);
    ASSERT_TRUE(compiled);
    EXPECT_EQ(compiled->children.at(1).kind == ExprKind::Const, c.compiled_const);
    // Binding changes the expression in place; the copy leaves compiled as it was, to compare
    // with.
    Expr bound = *compiled;
    bind_vector_operands(bound, s.params);
    EXPECT_EQ(bound.children.at(1).kind == ExprKind::Const, c.bound_const);
    // Folded or not, the value (or the failure) is the one the unfolded form gives.
    EXPECT_EQ(show(eval_expr(bound, row, s.params)), show(eval_expr(*compiled, row, s.params)));
  }
  // Operands deeper in the tree fold too; other operators and the row's own column do not.
  auto nested = compile(s, "1 + (v <-> $1::vector)");
  ASSERT_TRUE(nested);
  Expr unbound = *nested;
  bind_vector_operands(*nested, s.params);
  EXPECT_EQ(nested->children.at(1).children.at(1).kind, ExprKind::Const);
  EXPECT_EQ(show(eval_expr(*nested, row, s.params)), show(eval_expr(unbound, row, s.params)));
  auto other = compile(s, "$1::vector = v");
  ASSERT_TRUE(other);
  bind_vector_operands(*other, s.params);
  // Equality is not a distance operator, so the cast on its left stays in the tree.
  EXPECT_EQ(other->children.at(0).kind, ExprKind::Cast);
}

}  // namespace
}  // namespace tarvik::core::testing
