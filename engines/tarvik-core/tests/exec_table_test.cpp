#include <cmath>

#include "ddl_test_util.hpp"
#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/exec/dml.hpp"
#include "tarvik-storage/changes.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

// Helpers of one statement, run against a write transaction of the test's database.
class ExecTable : public DdlTest {
 protected:
  void SetUp() override {
    DdlTest::SetUp();
    tx.emplace(StorageTx::direct(db->store().begin_write().value(), db->cipher()));
  }
  void TearDown() override {
    if (tx) std::move(*tx).abort();
  }
  ExecContext context(const Principal& who, std::vector<Value> params = {}) {
    return ExecContext(*tx, who, std::move(params), 0);
  }
  static TableDef table_with(std::vector<PolicyDef> policies, bool rls = true) {
    TableDef t;
    t.id = 7;
    t.name = "docs";
    t.columns = {ColumnDef{.name = "owner", .type = DataType::Text}, ColumnDef{.name = "n", .type = DataType::Int}};
    t.rls_enabled = rls;
    t.policies = std::move(policies);
    return t;
  }
  static PolicyDef policy(Privilege command, std::vector<std::string> roles, std::optional<std::string> using_sql,
                          std::optional<std::string> with_check = std::nullopt) {
    return PolicyDef{"p", command, std::move(roles), std::move(using_sql), std::move(with_check)};
  }
  std::optional<StorageTx> tx;
};

TEST_F(ExecTable, CatalogRecordsLoadSaveAndList) {
  auto ctx = context(admin);
  EXPECT_EQ(require_table(ctx, "nope").error().message, "relation \"nope\" does not exist");
  TableDef p = table_with({});
  p.name = "p";
  p.primary_key = {"owner"};
  TableDef b = p, a = p;
  b.name = "b";
  a.name = "a";
  b.foreign_keys = {ForeignKeyDef{.name = "b_fk", .columns = {"owner"}, .ref_table = "p", .ref_columns = {"owner"}}};
  a.foreign_keys = {ForeignKeyDef{.name = "a_fk", .columns = {"owner"}, .ref_table = "p", .ref_columns = {"owner"}}};
  for (const auto* t : {&p, &b, &a}) ASSERT_TRUE(save_table_def(*tx, *t).has_value());
  EXPECT_EQ(require_table(ctx, "b").value(), b);
  auto refs = referencing_foreign_keys(*tx, "p").value();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].second.name, "a_fk");
  EXPECT_EQ(refs[1].second.name, "b_fk");
  EXPECT_TRUE(referencing_foreign_keys(*tx, "a").value().empty());
  EXPECT_EQ(column_positions(p, {"n", "owner"}).value(), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(column_positions(p, {"n", "zz"}).error().message, "column \"zz\" of table \"p\" does not exist");

  ASSERT_TRUE(tx->put("catalog", "broken", "{\"id\":1}").has_value());
  auto corrupt = load_table_def(*tx, "broken");
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().code, "XX000");
  EXPECT_TRUE(corrupt.error().message.starts_with("corrupt record: ")) << corrupt.error().message;
  EXPECT_EQ(load_all_table_defs(*tx).error().code, "XX000");
}

TEST_F(ExecTable, TablePrivileges) {
  auto as_admin = context(admin);
  auto as_user = context(user);
  TableDef t = table_with({});
  EXPECT_TRUE(require_table_privilege(as_admin, t, Privilege::Delete).has_value());
  EXPECT_EQ(require_table_privilege(as_user, t, Privilege::Select).error().message, "permission denied for table docs");
  t.grants["public"] = {Privilege::Select};
  EXPECT_TRUE(require_table_privilege(as_user, t, Privilege::Select).has_value());
  EXPECT_FALSE(require_table_privilege(as_user, t, Privilege::Insert).has_value());
}

TEST_F(ExecTable, RecordedTextIsCutOnACharacterBoundary) {
  EXPECT_EQ(cut_statement_text("SELECT 1"), "SELECT 1");
  EXPECT_EQ(cut_statement_text(std::string(5000, 'a')), std::string(4000, 'a') + "\u2026");
  // "é" takes two bytes; the one that would straddle byte 4000 is left out whole.
  std::string text = std::string(3999, 'a') + "\u00e9" + "zz";
  EXPECT_EQ(cut_statement_text(text), std::string(3999, 'a') + "\u2026");

  auto ctx = context(admin);
  record_ddl(ctx, std::string(4001, 'b'), "CREATE TABLE");
  ASSERT_EQ(ctx.changes.size(), 1u);
  EXPECT_EQ(ctx.changes[0].op, "ddl");
  EXPECT_EQ(ctx.changes[0].sql, std::string(4000, 'b') + "\u2026");
  ASSERT_EQ(ctx.audit_notes.size(), 1u);
  EXPECT_EQ(ctx.audit_notes[0].action, "ddl");
  EXPECT_EQ(ctx.audit_notes[0].detail.find("command")->as_string(), "CREATE TABLE");
}

// A written row is captured as the text of its JSON object, which the change log writes as
// it would the object itself: members in name order, each value in its JSON form.
TEST_F(ExecTable, CapturedRowsAreWrittenAsTheirObjectsWouldBe) {
  TableDef t;
  t.name = "t\u00e9";
  const std::vector<std::pair<std::string, Value>> cells = {
      {"zeta", Value::integer(-7)},
      {"b", Value::text("q\"\n\x01\u00e9")},
      {"Caps", Value::integer(42)},
      {"a", Value::null()},
      {"flag", Value::boolean(true)},
      {"f", Value::real(2.5)},
      {"nan", Value::real(std::nan(""))},
      {"d", Value::date(19000)},
      {"ts", Value::timestamp(-1)},
      {"n", Value::numeric(Numeric::from_int(12))},
      {"j", Value::json(JsonValue(JsonObject{}))},
      {"ab", Value::text("")},
  };
  std::vector<Value> row, other;
  for (const auto& [name, v] : cells) {
    t.columns.push_back(ColumnDef{.name = name, .type = DataType::Text});
    row.push_back(v);
    other.push_back(Value::integer(static_cast<std::int64_t>(other.size())));
  }
  auto ctx = context(admin);
  record_row_change(ctx, t, "insert", nullptr, &row);
  record_row_change(ctx, t, "update", &row, &other);
  record_row_change(ctx, t, "delete", &other, nullptr);
  ASSERT_EQ(ctx.changes.size(), 3u);
  EXPECT_EQ(ctx.changes[0].new_row_json, encode_json(row_to_json_object(t.columns, row)));
  EXPECT_EQ(ctx.changes[1].old_row_json, ctx.changes[0].new_row_json);
  EXPECT_EQ(ctx.changes[1].new_row_json, encode_json(row_to_json_object(t.columns, other)));
  for (const auto& item : ctx.changes) {
    SCOPED_TRACE(item.op);
    ChangeItem as_objects{item.table, item.op, std::nullopt, std::nullopt, std::nullopt, "", ""};
    if (item.op != "insert") as_objects.old_row = row_to_json_object(t.columns, item.op == "delete" ? other : row);
    if (item.op != "delete") as_objects.new_row = row_to_json_object(t.columns, item.op == "insert" ? row : other);
    EXPECT_EQ(change_record_text(3, 2, "at", item), change_record_text(3, 2, "at", as_objects));
  }

  // Rows of tables whose columns differ from the last ones written, in turns: the same names
  // in another order, a name changed to one that needs escapes, one column fewer, a repeated
  // name, and the first table again.
  auto columns = [](std::vector<std::string> names) {
    std::vector<ColumnDef> cs;
    for (auto& n : names) cs.push_back(ColumnDef{.name = std::move(n), .type = DataType::Text});
    return cs;
  };
  const std::vector<std::vector<ColumnDef>> tables = {
      columns({"id", "k", "v"}), columns({"v", "id", "k"}), columns({"id", "k", "v\""}),
      columns({"id", "k"}),      columns({"id", "k", "id"}), columns({"id", "k", "v"})};
  const std::vector<Value> values = {Value::integer(1), Value::text("x"), Value::integer(-3)};
  for (std::size_t i = 0; i < tables.size(); ++i) {
    TableDef u;
    u.name = "u";
    u.columns = tables[i];
    record_row_change(ctx, u, "insert", nullptr, &values);
    EXPECT_EQ(ctx.changes.back().new_row_json, encode_json(row_to_json_object(u.columns, values))) << i;
  }
}

TEST_F(ExecTable, CompiledDefaultsMayNotNameColumns) {
  auto ctx = context(admin);
  TableDef t = table_with({}, false);
  t.columns[1].default_sql = "1 + 2";
  auto compiled = compile_table(ctx, t, "d");
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  ASSERT_TRUE(compiled->defaults[1].has_value());
  EXPECT_FALSE(compiled->defaults[0].has_value());
  EXPECT_EQ(compiled->scope[0].relation, "d");
  t.columns[1].default_sql = "n + 1";
  EXPECT_EQ(compile_table(ctx, t, "d").error().code, "42703");
  t.columns[1].default_sql = "1 +";
  EXPECT_EQ(compile_table(ctx, t, "d").error().code, "42601");
}

TEST_F(ExecTable, ConstantExpressionsSeeTheParametersButNoColumns) {
  auto ctx = context(admin, {Value::integer(5)});
  auto limit = parse_expr_text("$1 + 1").value();
  EXPECT_EQ(eval_const_expr(ctx, limit).value(), Value::integer(6));
  EXPECT_EQ(eval_const_expr(ctx, parse_expr_text("a").value()).error().code, "42703");
}

TEST_F(ExecTable, RowLevelSecurityOnReads) {
  const std::vector<Value> mine = {Value::text("app"), Value::integer(1)};
  const std::vector<Value> theirs = {Value::text("bob"), Value::integer(2)};
  auto as_user = context(user);
  auto as_admin = context(admin);
  auto visible = [&](ExecContext& ctx, const TableDef& t, const std::vector<Value>& row) {
    auto c = compile_table(ctx, t, t.name).value();
    return rls_row_visible(ctx, c, Privilege::Select, row);
  };
  // Switched on without policies: hidden from everyone but an administrator.
  EXPECT_FALSE(visible(as_user, table_with({}), mine).value());
  EXPECT_TRUE(visible(as_admin, table_with({}), mine).value());
  EXPECT_TRUE(visible(as_user, table_with({}, false), mine).value());

  auto own = table_with({policy(Privilege::Select, {}, "owner = current_user")});
  EXPECT_TRUE(visible(as_user, own, mine).value());
  EXPECT_FALSE(visible(as_user, own, theirs).value());
  // Policies are alternatives: a later one can allow what an earlier one does not.
  auto two = table_with({policy(Privilege::All, {}, "false"), policy(Privilege::Select, {"public"}, "n = 2")});
  EXPECT_TRUE(visible(as_user, two, theirs).value());
  // Roles match exactly; policies for other commands do not apply.
  EXPECT_FALSE(visible(as_user, table_with({policy(Privilege::Select, {"APP"}, std::nullopt)}), mine).value());
  EXPECT_TRUE(visible(as_user, table_with({policy(Privilege::Select, {"app"}, std::nullopt)}), mine).value());
  EXPECT_FALSE(visible(as_user, table_with({policy(Privilege::Delete, {}, std::nullopt)}), mine).value());
  // Null hides the row; a value that is no truth value fails the statement.
  EXPECT_FALSE(visible(as_user, table_with({policy(Privilege::All, {}, "NULL")}), mine).value());
  EXPECT_EQ(visible(as_user, table_with({policy(Privilege::All, {}, "n")}), mine).error().code, "42804");
}

TEST_F(ExecTable, RowLevelSecurityOnNewRows) {
  const std::vector<Value> row = {Value::text("app"), Value::integer(1)};
  auto as_user = context(user);
  auto check = [&](const TableDef& t, Privilege command) {
    auto c = compile_table(as_user, t, t.name).value();
    return check_rls_new_row(as_user, c, command, row);
  };
  auto refused = check(table_with({}), Privilege::Insert);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "42501");
  EXPECT_EQ(refused.error().message, "new row violates row-level security policy for table \"docs\"");
  // A read policy does not let rows in.
  EXPECT_FALSE(check(table_with({policy(Privilege::Select, {}, std::nullopt)}), Privilege::Insert).has_value());
  // FOR ALL with USING only: the new row is held to USING.
  EXPECT_TRUE(check(table_with({policy(Privilege::All, {}, "n = 1")}), Privilege::Insert).has_value());
  EXPECT_FALSE(check(table_with({policy(Privilege::All, {}, "n = 2")}), Privilege::Update).has_value());
  // WITH CHECK, when present, is the test instead of USING.
  EXPECT_TRUE(check(table_with({policy(Privilege::All, {}, "false", "n = 1")}), Privilege::Insert).has_value());
  auto as_admin = context(admin);
  auto c = compile_table(as_admin, table_with({}), "docs").value();
  EXPECT_TRUE(check_rls_new_row(as_admin, c, Privilege::Insert, row).has_value());
}

}  // namespace

namespace {

TEST(ExecDdlExpressionChecks, ColumnsNamedAndImmutability) {
  TableDef t;
  t.name = "t";
  t.columns = {ColumnDef{.name = "a"}, ColumnDef{.name = "b"}};
  auto expr = [](const char* text) { return parse_expr_text(text).value(); };
  EXPECT_EQ(referenced_columns(t, expr("lower(t.b) || a || b || zz")), (std::vector<std::string>{"b", "a"}));

  struct Case {
    const char* text;
    std::optional<std::string> part;
  };
  const Case cases[] = {
      {"lower(a) || 'x'", std::nullopt}, {"now() > b", "now()"},
      {"a > current_date", "current_date"}, {"a = $1", "a parameter"},
      {"a IN (SELECT 1)", "a subquery"}, {"EXISTS (SELECT 1)", "a subquery"},
      {"pg_catalog.random() > 0.5", "random()"}, {"nextval('s') > 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(non_immutable_part(expr(c.text)), c.part) << c.text;
  EXPECT_EQ(require_immutable(expr("a = (SELECT 1)"), "index expressions").error().message,
            "cannot use subquery in index expressions");
  auto e = require_immutable(expr("now() > a"), "index predicates").error();
  EXPECT_EQ(e.code, "42P17");
  EXPECT_EQ(e.message, "index predicates must be immutable; now() is not");
}

}  // namespace
