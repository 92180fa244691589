/*
 * Pins the exact output of row digests, canonical value text, target table names and generated DDL
 * against literal expectations. Tables and progress records are built in memory, and the DDL is
 * compared as text without being run. The pieces chain together: target_tables turns source tables
 * into progress records, target_name_of turns those into a name lookup, and foreign_key_ddl uses
 * that lookup to decide which references can be declared.
 */
#include <gtest/gtest.h>

#include "sql/local_schema.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-migrate/row_digest.hpp"
#include "tarvik-migrate/target_names.hpp"

using namespace tarvik;

namespace {

// The result is unwrapped without a check, so each literal passed here must be valid JSON.
JsonValue parsed(std::string_view text) { return parse_json_value(text).value(); }

}  // namespace

TEST(RowDigest, KindsAndTextsMakeTheDigest) {
  // The empty row is SHA-256 of nothing.
  const RowDigest empty = row_digest({});
  // Only the two ends of the 32-byte digest are compared: SHA-256 of empty input starts e3 b0 c4
  // and ends 52 b8 55.
  EXPECT_EQ(empty[0], 0xe3);
  EXPECT_EQ(empty[31], 0x55);

  const auto d = [](std::vector<Value> row) { return row_digest(row); };
  // The kind must enter the digest along with the text: shortest_float_text writes 1.0 as "1", so
  // integer 1 and real 1.0 would otherwise be hard to tell apart.
  EXPECT_NE(d({Value::null()}), d({Value::text("null")}));
  EXPECT_NE(d({Value::integer(1)}), d({Value::real(1.0)}));
  EXPECT_NE(d({Value::integer(1), Value::integer(2)}), d({Value::integer(2), Value::integer(1)}));
  // The length framing keeps ("ab", "c") apart from ("a", "bc").
  EXPECT_NE(d({Value::text("ab"), Value::text("c")}), d({Value::text("a"), Value::text("bc")}));
  // Inside JSON the rule is looser than for plain values: key order does not count, and 1.0 equals
  // 1.
  EXPECT_EQ(d({Value::json(parsed(R"({"b":1,"a":[1.0,true]})"))}), d({Value::json(parsed(R"({"a":[1,true],"b":1})"))}));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to 9007199254740992. Equal
  // digests therefore do not prove that JSON integers this large were equal.
  EXPECT_EQ(d({Value::json(parsed("9007199254740993"))}), d({Value::json(parsed("9007199254740992"))}));
  EXPECT_NE(d({Value::json(parsed(R"({"a":"1"})"))}), d({Value::json(parsed(R"({"a":1})"))}));

  struct Case {
    JsonValue value;
    std::string text;
  };
  // Canonical text sorts keys, drops trailing zeros and writes 1e16 out in full, while control
  // characters stay escaped.
  for (const Case& c : std::vector<Case>{
           {parsed(R"({"b":1,"a":[1.0,true,null,"x\"y"]})"), R"({"a":[1,true,null,"x\"y"],"b":1})"},
           {parsed("0.1"), "0.1"},
           {parsed("1e16"), "10000000000000000"},
           {parsed("-2.50"), "-2.5"},
           {parsed(R"({"k\tey\u0001":{}})"), R"({"k\tey\u0001":{}})"},
           {parsed("[]"), "[]"},
       })
    EXPECT_EQ(canonical_value_text(c.value), c.text);
  EXPECT_EQ(shortest_float_text(1.0), "1");
  EXPECT_EQ(shortest_float_text(-1.0 / 0.0), "-inf");
  EXPECT_EQ(shortest_float_text(0.0 / 0.0), "NaN");
  // Small numbers also avoid exponents, where printf's %g would give 1e-07.
  EXPECT_EQ(shortest_float_text(1e-7), "0.0000001");
}

TEST(TargetNames, PrefixAndMapping) {
  EXPECT_EQ(target_table_name("legacy_", "orders"), "legacy_orders");
  EXPECT_EQ(target_table_name("", "orders"), "orders");
  // Dots become underscores after the prefix; spaces and quotes pass through unchanged, so quoting
  // is left to whoever builds the SQL.
  EXPECT_EQ(target_table_name("p_", "a.b.c"), "p_a_b_c");
  EXPECT_EQ(target_table_name("", "My \"Table\""), "My \"Table\"");

  std::vector<SourceTable> tables(3);
  tables[0].name = "public.a";
  tables[0].estimatedRows = 7;
  tables[1].name = "public.b";
  tables[2].name = "sales.c";
  // An empty selection means every table, and each record starts with no progress and no error.
  const auto all = target_tables(tables, {}, "x_");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].target, "x_public_a");
  EXPECT_EQ(all[0].rowsEstimated, 7);
  EXPECT_FALSE(all[0].done || all[0].lastKey || all[0].error);
  const auto some = target_tables(tables, {"sales.c", "public.a"}, "");
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].name, "public.a");  // the source's order
  EXPECT_EQ(some[1].target, "sales_c");

  auto progress = some;
  progress[0].target = "renamed";
  // A recorded target wins over the prefix rule, hence "renamed"; a table without a record, such
  // as public.b, still gets a computed name, but copies() is false for it.
  const TargetNames names = target_name_of(progress, "p_");
  EXPECT_EQ(names("public.a"), "renamed");
  EXPECT_EQ(names("public.b"), "p_public_b");
  EXPECT_TRUE(names.copies("sales.c"));
  EXPECT_FALSE(names.copies("public.b"));
}

TEST(LocalSchema, CreateTableAndWhatIsLeftOut) {
  SourceTable t;
  t.name = "public.orders";
  // The fifth value is nullability, so false gives NOT NULL; the sixth is the default. The true in
  // seventh place turns id from BIGINT into BIGSERIAL.
  t.columns = {{"id", "integer", Target::Int, "BIGINT", false, std::nullopt, true, std::nullopt},
               {"state", "text", Target::Text, "TEXT", true, "'new'::text", false, std::nullopt},
               {"amount", "numeric(10,2)", Target::Numeric, "NUMERIC(10, 2)", true, "0", false, std::nullopt},
               {"evil", "x", Target::Text, "TEXT); DROP TABLE t; --", true, "1); DROP TABLE t; --", false,
                std::nullopt},
               {"at", "timestamptz", Target::Timestamp, "TIMESTAMP WITH TIME ZONE", true, "now()", false, std::nullopt}};
  t.primaryKey = {"id"};
  // orders_pkey repeats the primary key's column and orders_state_idx that of the unique key, so
  // neither appears among the expected indexes.
  t.uniques = {{"orders_state_key", {"state"}}, {"orders_pkey", {"id"}}};
  t.indexes = {{"orders_state_idx", {"state"}}, {"orders_at_idx", {"at"}}};
  t.checks = {{"positive", "amount > 0"}};
  // The first key's last action is not a known one and is dropped without an issue, while
  // "cascade" becomes ON DELETE CASCADE.
  t.foreignKeys = {{"orders_cust_fk", {"id"}, "public.customers", {"id"}, "cascade", "DROP TABLE x"},
                   {"orders_gone_fk", {"id"}, "public.gone", {"id"}, std::nullopt, std::nullopt}};
  // The quote in the target name must come out doubled, or it would end the identifier early.
  // Index names start with the target name too.
  const auto ddl = local_table_ddl(t, "o\"rders");
  EXPECT_EQ(ddl.create,
            // A serial key draws from a sequence of its own here too.
            "CREATE TABLE IF NOT EXISTS \"o\"\"rders\" (\"id\" BIGSERIAL NOT NULL, \"state\" TEXT DEFAULT 'new'::text, "
            "\"amount\" NUMERIC(10, 2) DEFAULT 0, \"evil\" TEXT, \"at\" TIMESTAMP WITH TIME ZONE DEFAULT now(), "
            "PRIMARY KEY (\"id\"))");
  EXPECT_EQ(ddl.indexes, (std::vector<std::string>{
                             "CREATE UNIQUE INDEX IF NOT EXISTS \"o\"\"rders_orders_state_key\" ON \"o\"\"rders\" (\"state\")",
                             "CREATE INDEX IF NOT EXISTS \"o\"\"rders_orders_at_idx\" ON \"o\"\"rders\" (\"at\")"}));
  // Column evil accounts for two issues, its type (replaced by TEXT) and its default; the check
  // constraint is the third. Foreign keys are not reported here but by foreign_key_ddl.
  ASSERT_EQ(ddl.issues.size(), 3u);
  EXPECT_EQ(ddl.issues[0].object, "public.orders.evil");
  EXPECT_NE(ddl.issues[0].message.find("cannot be declared here; the column is TEXT"), std::string::npos);
  EXPECT_NE(ddl.issues[1].message.find("is not copied"), std::string::npos);
  EXPECT_EQ(ddl.issues[2].message, "check constraints are not copied: positive");

  // public.gone has no record, so its key yields an issue instead of a statement; public.customers
  // resolves to "c".
  std::vector<TableProgress> progress(2);
  progress[0].name = "public.orders";
  progress[0].target = "o";
  progress[1].name = "public.customers";
  progress[1].target = "c";
  const auto fks = foreign_key_ddl(t, "o", target_name_of(progress, ""));
  EXPECT_EQ(fks.statements, (std::vector<std::string>{"ALTER TABLE \"o\" ADD CONSTRAINT \"o_orders_cust_fk\" FOREIGN "
                                                      "KEY (\"id\") REFERENCES \"c\" (\"id\") ON DELETE CASCADE"}));
  ASSERT_EQ(fks.issues.size(), 1u);
  EXPECT_NE(fks.issues[0].message.find("public.gone"), std::string::npos);

  for (const char* good : {"0", "-1.5e3", "'it''s'", "TRUE", "null", "CURRENT_TIMESTAMP", "'x'::character varying"})
    EXPECT_TRUE(safe_default_text(good)) << good;
  // The whole text has to match, not just its start: "1; DROP" begins with a valid number and is
  // still refused.
  for (const char* bad : {"'x' || (SELECT 1)", "nextval('s')", "'open", "1; DROP", "'a'::text; x", "", "1 + 1"})
    EXPECT_FALSE(safe_default_text(bad)) << bad;
}

// The table refuses a default its column could never hold, so such a default is left out and
// the table is still made.
TEST(LocalSchema, DefaultsTheColumnCannotHoldAreLeftOut) {
  SourceTable t;
  t.name = "legacy";
  // Dropping the default leaves NOT NULL in place. Month 0 and 30 February are not dates, whereas
  // 2024-02-03 is kept. The column's type decides: 0 is refused for BOOLEAN here but accepted for
  // NUMERIC in the test above.
  t.columns = {{"at", "datetime", Target::Timestamp, "TIMESTAMPTZ", false, "'0000-00-00 00:00:00'", false, std::nullopt},
               {"on", "date", Target::Date, "DATE", true, "'2024-02-30'", false, std::nullopt},
               {"day", "date", Target::Date, "DATE", true, "'2024-02-03'", false, std::nullopt},
               {"flag", "bit", Target::Bool, "BOOLEAN", true, "0", false, std::nullopt},
               {"n", "int", Target::Int, "BIGINT", true, "'x'", false, std::nullopt},
               {"m", "int", Target::Int, "BIGINT", true, "7", false, std::nullopt}};
  const auto ddl = local_table_ddl(t, "legacy");
  EXPECT_EQ(ddl.create,
            "CREATE TABLE IF NOT EXISTS \"legacy\" (\"at\" TIMESTAMPTZ NOT NULL, \"on\" DATE, \"day\" DATE DEFAULT "
            "'2024-02-03', \"flag\" BOOLEAN, \"n\" BIGINT, \"m\" BIGINT DEFAULT 7)");
  // The four are at, on, flag and n; day and m keep their defaults.
  ASSERT_EQ(ddl.issues.size(), 4u);
  for (const auto& issue : ddl.issues) EXPECT_NE(issue.message.find("is not copied"), std::string::npos) << issue.object;
}
