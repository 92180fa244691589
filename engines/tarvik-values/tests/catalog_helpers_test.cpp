/*
 * Pins down the catalog helpers: who holds a privilege or falls under a policy, whether SQL text
 * mentions a name, what depends on a column, and how definitions are written as JSON. Each test
 * builds its definitions by hand and needs no database. The JSON is compared as dumped text, so
 * key order and spelling are part of what is checked.
 */
#include <gtest/gtest.h>

#include "tarvik-values/catalog/json_values.hpp"
#include "tarvik-values/catalog/schema_description.hpp"

using namespace tarvik;

// A role has its own grants together with those of "public", and Privilege::All stands for each
// privilege asked about here.
TEST(CatalogHelpers, TablePrivileges) {
  GrantMap none;
  EXPECT_FALSE(has_table_privilege(none, "public", Privilege::Select));
  GrantMap g = {{"public", {Privilege::Select}}, {"r", {Privilege::All}}, {"w", {Privilege::Insert}}};
  EXPECT_TRUE(has_table_privilege(g, "anyone", Privilege::Select));
  EXPECT_FALSE(has_table_privilege(g, "anyone", Privilege::Insert));
  EXPECT_TRUE(has_table_privilege(g, "r", Privilege::Delete));
  EXPECT_TRUE(has_table_privilege(g, "w", Privilege::Select));  // through "public"
  EXPECT_FALSE(has_table_privilege(g, "w", Privilege::Update));
  // The empty entry for x does not hide what "public" holds.
  GrantMap pub_all = {{"public", {Privilege::All}}, {"x", {}}};
  EXPECT_TRUE(has_table_privilege(pub_all, "x", Privilege::Update));

  // An empty role list means everyone, and so does a list that contains "public".
  PolicyDef all{"p", PolicyCommand::All, {}, std::nullopt, std::nullopt};
  EXPECT_TRUE(policy_applies(all, PolicyCommand::Delete, "anyone"));
  PolicyDef sel{"p", PolicyCommand::Select, {"public", "x"}, std::nullopt, std::nullopt};
  EXPECT_TRUE(policy_applies(sel, PolicyCommand::Select, "y"));
  // Being named in the policy is not enough; the command has to match too, unless the policy is
  // for All.
  EXPECT_FALSE(policy_applies(sel, PolicyCommand::Update, "x"));
  PolicyDef only_x{"p", PolicyCommand::All, {"x"}, std::nullopt, std::nullopt};
  EXPECT_FALSE(policy_applies(only_x, PolicyCommand::Select, "y"));
}

// Unquoted text matches without regard to case, accented letters included. An ASCII letter, digit
// or underscore next to the name prevents a match, but the À in "ÀTOTAL" does not. Text inside
// single quotes is searched as well.
TEST(CatalogHelpers, WholeWordMentions) {
  struct Case {
    std::string_view sql, name;
    bool found;
  };
  const Case cases[] = {
      {"Total > 0", "total", true},          {"t.total + 1", "total", true},
      {"totals + total", "total", true},     {"subtotal + total_2", "total", false},
      {"", "total", false},                  {"ÉTÉ été", "été", true},
      {"xété été", "été", true},             {"xétéy", "été", false},
      {"(total)", "total", true},            {"total1", "total", false},
      {"'total'", "total", true},            {"ÀTOTAL", "total", true},
      // Quoted names keep their capitals and double their quotes.
      {"\"Total\" > 0", "Total", true},      {"\"Totals\" > 0", "Total", false},
      {"\"a\"\"b\" > 0", "a\"b", true},       {"\"a\"\"bc\" > 0", "a\"b", false},
  };
  // Printing the SQL shows which row of the table failed.
  for (const auto& c : cases) EXPECT_EQ(sql_mentions_name(c.sql, c.name), c.found) << c.sql;
}

// The definitions overlap on purpose: a column is used in several places, and column_dependency
// reports just one of them. Removing the reported user shows which one comes next.
TEST(CatalogHelpers, NameLookupsAndDependencies) {
  TableDef t;
  t.name = "t";
  t.columns = {{"a", DataType::Int, false, std::nullopt, false, {}, {}, {}},
               {"b", DataType::Int, false, "a + 1", false, {}, {}, {}},
               {"c", DataType::Int, false, "c * 2", false, {}, {}, {}}};
  t.primary_key = {"a"};
  t.uniques = {UniqueDef{1, "u1", {"b"}, {}, {}, "c > 0"}};
  t.foreign_keys = {ForeignKeyDef{"f1", {"b"}, "o", {"id"}, FkAction::NoAction, FkAction::NoAction}};
  t.indexes = {IndexDef{2, "i1", {"c"}, {}, {}, std::nullopt, {}, {}}};
  t.checks = {CheckDef{"ck", "a > 0 and d < 1"}};
  t.policies = {PolicyDef{"pol", PolicyCommand::All, {}, std::nullopt, "e = 1"}};
  EXPECT_EQ(t.find_column("b"), 1u);
  // Lookup by name is case-sensitive.
  EXPECT_FALSE(t.find_column("B"));
  EXPECT_EQ(t.column_index("zz").error().code, "42703");
  EXPECT_EQ(t.column_index("zz").error().message, "column \"zz\" of table \"t\" does not exist");
  // Names come grouped as unique constraints, foreign keys, checks and indexes, not sorted. The
  // primary key adds no name.
  EXPECT_EQ(t.constraint_names(), (std::vector<std::string>{"u1", "f1", "ck", "i1"}));
  EXPECT_EQ(t.column_dependency("a"), "the primary key");
  // Column b is also in foreign key f1, but the unique constraint is reported first.
  EXPECT_EQ(t.column_dependency("b"), "constraint u1");
  EXPECT_EQ(t.column_dependency("c"), "constraint u1");  // through the partial predicate
  EXPECT_EQ(t.column_dependency("d"), "constraint ck");
  // Only the last expression of the policy mentions e, so that expression has to be searched too.
  EXPECT_EQ(t.column_dependency("e"), "policy pol");
  t.primary_key.clear();
  t.checks.clear();
  // With the primary key and the check gone, what is left for a is "a + 1", the default of b.
  EXPECT_EQ(t.column_dependency("a"), "the default of column b");
  t.uniques.clear();
  // Index i1 still has c among its columns, so an index alone is not reported as a dependency.
  EXPECT_FALSE(t.column_dependency("c"));  // only its own default mentions it
}

TEST(CatalogHelpers, SchemaDescription) {
  // Empty input still gives all three lists, so a reader need not test for missing keys.
  EXPECT_EQ(describe_schema({}, {}, {}).dump(), R"({"routines":[],"tables":[],"views":[]})");

  TableDef t;
  t.name = "b";
  t.created_at = "c";
  t.columns = {{"x", DataType::Vector, true, std::nullopt, false, "vector(3)", 3u, std::nullopt}};
  t.uniques = {UniqueDef{1, "u", {"x"}, {}, {}, std::nullopt}};
  // The numbers 16 and 64 come out as "m" and "ef_construction"; the leading 2 does not appear in
  // the description.
  t.indexes = {IndexDef{2, "i", {"x"}, {"lower(x)"}, {DataType::Text}, "x > 1", {IndexMethod::Kind::Hnsw, Metric::L2, 16, 64, {}}, {}}};
  t.foreign_keys = {ForeignKeyDef{"f", {"x"}, "o", {"y"}, FkAction::SetNull, FkAction::Restrict}};
  t.policies = {PolicyDef{"p", PolicyCommand::All, {}, "true", std::nullopt}};
  // Insert is written first here but the output lists SELECT first, and z stays in the output with
  // an empty list.
  t.grants = {{"r", {Privilege::Insert, Privilege::Select}}, {"z", {}}};
  t.triggers = {TriggerDef{"tr", TriggerTiming::After, {TriggerEvent::Delete}, {}, false, std::nullopt, "f", {}, true, "c"}};
  // Differs from t in its name, its missing triggers and its materialized definition, so the full
  // text expected for table b cannot match this one.
  TableDef a = t;
  a.name = "a";
  a.triggers.clear();
  a.materialized = MaterializedDef{"select 1", {"b"}, false};
  // Fields left unset show their defaults in the expected text, such as "volatile" and a void
  // return.
  RoutineDef r;
  r.name = "p";
  r.procedure = true;
  r.args = {RoutineArg{std::nullopt, DataType::Int, ArgMode::Out, std::nullopt}};
  r.created_at = "c";
  ViewDef v{"v", "select 1", {"one"}, {}, {}, "c", {}};
  // The tables are passed as b, then a, so that the order check below proves they are sorted by
  // name.
  std::string doc = describe_schema({t, a}, {v}, {r}).dump();
  const std::string table_b =
      R"x({"checks":[],"columns":[{"declaredType":"vector(3)","default":null,"name":"x","notNull":true,"serial":false,"type":"vector"}],)x"
      R"("createdAt":"c","foreignKeys":[{"columns":["x"],"name":"f","onDelete":"set_null","onUpdate":"restrict",)"
      R"("referencedColumns":["y"],"references":"o"}],"grants":{"r":["SELECT","INSERT"],"z":[]},)"
      R"x("indexes":[{"columns":["x"],"expressions":["lower(x)"],"include":[],"method":{"ef_construction":64,"kind":"hnsw","m":16,"metric":"l2"},)x"
      R"("name":"i","where":"x > 1"}],"materializedView":null,"name":"b","policies":[{"command":"ALL","name":"p",)"
      R"("roles":["public"],"using":"true","withCheck":null}],"primaryKey":[],"rowLevelSecurity":false,)"
      R"("triggers":[{"arguments":[],"columns":[],"createdAt":"c","enabled":true,"events":["delete"],"function":"f",)"
      R"("level":"statement","name":"tr","timing":"after","when":null}],)"
      R"("unique":[{"columns":["x"],"expressions":null,"name":"u","where":null}]})";
  EXPECT_NE(doc.find(table_b), std::string::npos) << doc;
  EXPECT_LT(doc.find(R"("name":"a")"), doc.find(R"("name":"b")"));
  EXPECT_NE(doc.find(R"("materializedView":{"definition":"select 1","dependsOn":["b"],"populated":false})"), std::string::npos);
  EXPECT_NE(doc.find(R"("routines":[{"arguments":[{"default":null,"mode":"out","name":null,"type":"int"}],"createdAt":"c",)"
                     R"("execute":null,"kind":"procedure","language":"","name":"p","returns":{"kind":"void"},)"
                     R"("securityDefiner":false,"strict":false,"volatility":"volatile"}])"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("views":[{"columns":["one"],"createdAt":"c","definition":"select 1","dependsOn":[],"grants":{},)"
                     R"("name":"v","triggers":[]}])"),
            std::string::npos);
}

TEST(CatalogHelpers, FreeJsonConversionsKeepStoredSpellings) {
  // Pairs are written as arrays, which keeps "id" before "at"; the keys of an object come out
  // sorted, as json_of_string_lists shows below.
  EXPECT_EQ(json_of_typed_names({{"id", DataType::Int}, {"at", DataType::Timestamp}}).dump(), R"([["id","int"],["at","timestamp"]])");
  EXPECT_EQ(json_of_trigger_events({TriggerEvent::Truncate, TriggerEvent::Insert}).dump(), R"(["truncate","insert"])");
  EXPECT_EQ(json_of_string_lists({{"b", {"x"}}, {"a", {}}}).dump(), R"({"a":[],"b":["x"]})");
  EXPECT_EQ(json_of_checks({CheckDef{"c", "a > 0"}}).dump(), R"([{"expr":"a > 0","name":"c"}])");
  // The order is by byte value, so the capital "B" comes before "a".
  EXPECT_EQ(json_of_ordered_set({"b", "B", "a"}).dump(), R"(["B","a","b"])");
  EXPECT_EQ(metric_name(Metric::InnerProduct).dump(), R"("inner_product")");
}
