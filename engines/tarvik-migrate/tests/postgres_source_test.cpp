// The PostgreSQL source against a real PostgreSQL 15 that the test starts on loopback with
// logical decoding on; the tests skip when the server programs are not installed.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "postgres/decoded_change.hpp"
#include "postgres/postgres_connection.hpp"
#include "postgres_test_cluster.hpp"
#include "silent_listener.hpp"
#include "tarvik-migrate/source_io.hpp"
#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::migrate {
namespace {

namespace fs = std::filesystem;
using namespace source_servers;

PostgresCluster* cluster = nullptr;

const char* kSchema = R"(
CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
CREATE TABLE customers (
  id serial PRIMARY KEY,
  email varchar(120) NOT NULL UNIQUE,
  name text DEFAULT 'it''s',
  active boolean DEFAULT true,
  score numeric(10,2) DEFAULT 0,
  created timestamptz DEFAULT now(),
  mood mood,
  born date,
  code text DEFAULT md5('x'));
CREATE TABLE orders (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  customer_id int REFERENCES customers (id) ON DELETE CASCADE,
  total numeric CONSTRAINT total_positive CHECK (total >= 0),
  placed timestamp,
  meta jsonb,
  doc json,
  blob bytea,
  tags text[],
  ref uuid DEFAULT gen_random_uuid(),
  doubled numeric GENERATED ALWAYS AS (total * 2) STORED);
CREATE INDEX orders_placed ON orders (placed);
CREATE INDEX orders_lower_ref ON orders (lower(ref::text));
CREATE TABLE order_lines (
  order_id bigint REFERENCES orders (id) ON DELETE RESTRICT,
  line int,
  qty real,
  price double precision,
  PRIMARY KEY (order_id, line));
CREATE TABLE log_entries (at timestamptz DEFAULT clock_timestamp(), message text);
CREATE UNLOGGED TABLE scratch (id int PRIMARY KEY);
CREATE SCHEMA sales;
CREATE TABLE sales.regions (code char(2) PRIMARY KEY, name text);
CREATE VIEW active_customers AS SELECT * FROM customers WHERE active;
INSERT INTO customers (email, name, score, created, mood, born) VALUES
  ('a@x', 'Ann', 12.50, '2024-05-01 12:30:00.25+02', 'happy', '1990-02-03'),
  ('b@x', NULL, NULL, NULL, NULL, NULL);
INSERT INTO orders (customer_id, total, placed, meta, doc, blob, tags, ref) VALUES
  (1, 99.95, '2024-01-02 03:04:05', '{"b": [1, 2], "a": null}', '{"z": 1}', '\x00ff10', '{red,"big one"}',
   'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11');
INSERT INTO log_entries SELECT now(), 'entry ' || g FROM generate_series(1, 2345) g;
SELECT lo_from_bytea(0, 'kept outside every table');
)";

class PostgresSourceTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    cluster = new PostgresCluster;
    if (!cluster->start()) {
      cluster->stop();
      delete cluster;
      cluster = nullptr;
      return;
    }
    const std::string out = cluster->psql(kSchema);
    ASSERT_EQ(out.find("ERROR"), std::string::npos) << out;
  }
  static void TearDownTestSuite() {
    if (cluster) cluster->stop();
    delete cluster;
    cluster = nullptr;
  }

 protected:
  void SetUp() override {
    if (!cluster) GTEST_SKIP() << "PostgreSQL 15 server programs are not installed";
  }
  std::unique_ptr<SqlSource> open() {
    auto s = open_sql_source(cluster->url());
    EXPECT_TRUE(s) << s.error();
    return s ? std::move(*s) : nullptr;
  }
  static const SourceTable& table(const SourceSchema& s, const std::string& name) {
    for (const auto& t : s.tables)
      if (t.name == name) return t;
    ADD_FAILURE() << "no table " << name;
    static SourceTable none;
    return none;
  }
  static const SourceColumn& column(const SourceTable& t, const std::string& name) {
    for (const auto& c : t.columns)
      if (c.name == name) return c;
    ADD_FAILURE() << "no column " << name << " in " << t.name;
    static SourceColumn none;
    return none;
  }
  static bool has_issue(const SourceSchema& s, Level level, const std::string& object, const std::string& part) {
    for (const auto& i : s.issues)
      if (i.level == level && i.object == object && i.message.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST(DecodedChangeTest, ReadsTheLinesOfTheDecoder) {
  using K = pg::DecodedChange::Kind;
  auto ins = pg::parse_decoded_change(
      "table public.t: INSERT: id[integer]:1 \"My Col\"[text]:'it''s a b' n[numeric]:null tags[text[]]:'{a,b}' "
      "big[text]:unchanged-toast-datum ok[boolean]:true bits[bit(3)]:B'101' vb[bit varying]:B''");
  ASSERT_TRUE(ins) << ins.error();
  EXPECT_EQ(ins->kind, K::Insert);
  ASSERT_EQ(ins->relations.size(), 1u);
  EXPECT_EQ(ins->relations[0], (std::pair<std::string, std::string>{"public", "t"}));
  ASSERT_EQ(ins->columns.size(), 8u);
  EXPECT_EQ(ins->columns[0].value, "1");
  EXPECT_EQ(ins->columns[1].name, "My Col");
  EXPECT_EQ(ins->columns[1].value, "it's a b");
  EXPECT_EQ(ins->columns[2].value, std::nullopt);
  EXPECT_EQ(ins->columns[3].type, "text[]");
  EXPECT_EQ(ins->columns[3].value, "{a,b}");
  EXPECT_TRUE(ins->columns[4].unchanged_toast);
  EXPECT_EQ(ins->columns[5].value, "true");
  EXPECT_EQ(ins->columns[6].value, "101");  // as the copy reads it
  EXPECT_EQ(ins->columns[7].value, "");

  auto upd = pg::parse_decoded_change(
      "table \"Sales\".\"Big.T\": UPDATE: old-key: id[integer]:1 new-tuple: id[integer]:2 name[text]:'x y'");
  ASSERT_TRUE(upd) << upd.error();
  EXPECT_EQ(upd->kind, K::Update);
  EXPECT_EQ(upd->relations[0], (std::pair<std::string, std::string>{"Sales", "Big.T"}));
  ASSERT_EQ(upd->old_key.size(), 1u);
  EXPECT_EQ(upd->old_key[0].value, "1");
  ASSERT_EQ(upd->columns.size(), 2u);
  EXPECT_EQ(upd->columns[1].value, "x y");

  EXPECT_TRUE(upd->has_old);

  // No old row at all, and an old row of NULLs alone (which the decoder writes as nothing).
  auto del = pg::parse_decoded_change("table public.t: DELETE: (no-tuple-data)");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->kind, K::Delete);
  EXPECT_TRUE(del->old_key.empty());
  EXPECT_FALSE(del->has_old);
  auto nulls = pg::parse_decoded_change("table public.t: DELETE:");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_TRUE(nulls->old_key.empty());
  EXPECT_TRUE(nulls->has_old);

  auto trunc = pg::parse_decoded_change("table public.a, s.b: TRUNCATE: restart_seqs cascade");
  ASSERT_TRUE(trunc);
  EXPECT_EQ(trunc->kind, K::Truncate);
  EXPECT_EQ(trunc->relations.size(), 2u);

  EXPECT_EQ(pg::parse_decoded_change("BEGIN 734")->kind, K::Begin);
  EXPECT_EQ(pg::parse_decoded_change("COMMIT 734")->kind, K::Commit);
  EXPECT_FALSE(pg::parse_decoded_change("table public.t: INSERT: id[integer]:'open"));
  EXPECT_FALSE(pg::parse_decoded_change("table public.t INSERT"));
}

// A decoded row whose columns are not the table's as inspected names the change; type
// modifiers and schemas, which the decoder leaves out, are no change.
TEST(DecodedChangeTest, NamesColumnsChangedSinceInspection) {
  SourceTable t;
  t.name = "t";
  for (auto [name, type] : {std::pair{"id", "integer"}, {"name", "character varying(20)"},
                            {"at", "timestamp(3) with time zone"}, {"mood", "public.mood"}, {"twice", "integer"}}) {
    SourceColumn c;
    c.name = name;
    c.sourceType = type;
    t.columns.push_back(c);
  }
  const std::vector<bool> generated{false, false, false, false, true};
  const auto row = [](std::initializer_list<std::pair<const char*, const char*>> cols) {
    std::vector<pg::DecodedColumn> out;
    for (auto [n, type] : cols) out.push_back({n, type, "1", false});
    return out;
  };
  struct Case {
    std::vector<pg::DecodedColumn> columns;
    std::optional<std::string> change;
  };
  const Case cases[] = {
      {row({{"id", "integer"}, {"name", "character varying"}, {"at", "timestamp with time zone"}, {"mood", "mood"}}),
       std::nullopt},
      {row({{"id", "integer"}, {"name", "character varying"}, {"at", "timestamp with time zone"}, {"mood", "mood"},
            {"twice", "integer"}, {"extra", "text"}}),
       "column extra (text) was added at the source"},
      {row({{"id", "integer"}, {"at", "timestamp with time zone"}, {"mood", "mood"}}), "column name was dropped at the source"},
      {row({{"id", "bigint"}, {"name", "character varying"}, {"at", "timestamp with time zone"}, {"mood", "mood"}}),
       "column id changed its type at the source from integer to bigint"},
  };
  for (const auto& c : cases) EXPECT_EQ(pg::column_change(t, generated, c.columns), c.change);
}

TEST_F(PostgresSourceTest, InspectsTablesColumnsKeysAndFindings) {
  auto src = open();
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_EQ(schema->kind, "postgres");
  EXPECT_TRUE(schema->version.starts_with("15")) << schema->version;
  std::vector<std::string> names;
  for (const auto& t : schema->tables) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"customers", "log_entries", "order_lines", "orders", "sales.regions", "scratch"}));
  EXPECT_TRUE(schema->changeCapture) << schema->changeCaptureNote;

  struct Col {
    const char* table;
    const char* column;
    Target target;
    const char* declared;
    bool nullable;
    bool serial;
    std::optional<std::string> default_;
  };
  const Col cases[] = {
      {"customers", "id", Target::Int, "INTEGER", false, true, std::nullopt},
      {"customers", "email", Target::Text, "VARCHAR(120)", false, false, std::nullopt},
      {"customers", "name", Target::Text, "TEXT", true, false, "'it''s'"},
      {"customers", "active", Target::Bool, "BOOLEAN", true, false, "true"},
      {"customers", "score", Target::Numeric, "NUMERIC", true, false, "0"},
      {"customers", "created", Target::Timestamp, "TIMESTAMPTZ", true, false, "now()"},
      {"customers", "mood", Target::Text, "TEXT", true, false, std::nullopt},
      {"customers", "born", Target::Date, "DATE", true, false, std::nullopt},
      {"customers", "code", Target::Text, "TEXT", true, false, std::nullopt},
      {"orders", "id", Target::Int, "BIGINT", false, true, std::nullopt},
      {"orders", "placed", Target::Timestamp, "TIMESTAMP", true, false, std::nullopt},
      {"orders", "meta", Target::Json, "JSONB", true, false, std::nullopt},
      {"orders", "doc", Target::Json, "JSONB", true, false, std::nullopt},
      {"orders", "blob", Target::Text, "TEXT", true, false, std::nullopt},
      {"orders", "tags", Target::Text, "TEXT", true, false, std::nullopt},
      {"orders", "ref", Target::Text, "TEXT", true, false, "gen_random_uuid()"},
      {"log_entries", "at", Target::Timestamp, "TIMESTAMPTZ", true, false, "clock_timestamp()"},
      {"order_lines", "line", Target::Int, "INTEGER", false, false, std::nullopt},
      {"order_lines", "qty", Target::Float, "REAL", true, false, std::nullopt},
      {"order_lines", "price", Target::Float, "DOUBLE PRECISION", true, false, std::nullopt},
      {"sales.regions", "code", Target::Text, "TEXT", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    const SourceColumn& col = column(table(*schema, c.table), c.column);
    EXPECT_EQ(col.target, c.target);
    EXPECT_EQ(col.declared, c.declared);
    EXPECT_EQ(col.nullable, c.nullable);
    EXPECT_EQ(col.serial, c.serial);
    EXPECT_EQ(col.default_, c.default_);
  }
  EXPECT_EQ(column(table(*schema, "customers"), "mood").values, (std::vector<std::string>{"sad", "ok", "happy"}));
  EXPECT_EQ(column(table(*schema, "orders"), "ref").sourceType, "uuid");

  const SourceTable& customers = table(*schema, "customers");
  EXPECT_EQ(customers.primaryKey, std::vector<std::string>{"id"});
  ASSERT_EQ(customers.uniques.size(), 1u);
  EXPECT_EQ(customers.uniques[0].columns, std::vector<std::string>{"email"});
  EXPECT_EQ(customers.estimatedRows >= 0, true);

  const SourceTable& orders = table(*schema, "orders");
  ASSERT_EQ(orders.indexes.size(), 1u);
  EXPECT_EQ(orders.indexes[0].name, "orders_placed");
  ASSERT_EQ(orders.foreignKeys.size(), 1u);
  EXPECT_EQ(orders.foreignKeys[0].table, "customers");
  EXPECT_EQ(orders.foreignKeys[0].columns, std::vector<std::string>{"customer_id"});
  EXPECT_EQ(orders.foreignKeys[0].refColumns, std::vector<std::string>{"id"});
  EXPECT_EQ(orders.foreignKeys[0].onDelete, "CASCADE");
  EXPECT_EQ(orders.foreignKeys[0].onUpdate, std::nullopt);
  ASSERT_EQ(orders.checks.size(), 1u);
  EXPECT_EQ(orders.checks[0].first, "total_positive");
  EXPECT_NE(orders.checks[0].second.find("total >="), std::string::npos) << orders.checks[0].second;

  const SourceTable& lines = table(*schema, "order_lines");
  EXPECT_EQ(lines.primaryKey, (std::vector<std::string>{"order_id", "line"}));
  EXPECT_EQ(lines.foreignKeys.at(0).onDelete, "RESTRICT");

  EXPECT_TRUE(has_issue(*schema, Level::Warning, "orders.blob", "bytea is kept as hex text"));
  EXPECT_TRUE(has_issue(*schema, Level::Warning, "orders.tags", "array"));
  EXPECT_TRUE(has_issue(*schema, Level::Info, "orders.ref", "uuid is kept as text"));
  EXPECT_TRUE(has_issue(*schema, Level::Info, "customers.mood", "enum"));
  EXPECT_TRUE(has_issue(*schema, Level::Info, "orders.doc", "json is kept as jsonb"));
  EXPECT_TRUE(has_issue(*schema, Level::Warning, "orders.doubled", "generated column"));
  EXPECT_TRUE(has_issue(*schema, Level::Warning, "customers.code", "default md5('x'::text) is not carried over"));
  EXPECT_TRUE(has_issue(*schema, Level::Warning, "orders.orders_lower_ref", "expression or partial index"));
  EXPECT_TRUE(has_issue(*schema, Level::Warning, "log_entries", "no primary key"));
  EXPECT_TRUE(has_issue(*schema, Level::Warning, "scratch", "UNLOGGED table"));
  EXPECT_TRUE(has_issue(*schema, Level::Warning, "", "1 triggers and views are not copied"));
  EXPECT_TRUE(has_issue(*schema, Level::Warning, "", "1 large objects are not copied"));
}

TEST_F(PostgresSourceTest, ReadsValuesOfEveryKind) {
  auto src = open();
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  auto rows = src->read_rows(table(*schema, "customers"), std::nullopt, 0, 1000);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_GE(rows->size(), 2u);
  const auto& ann = (*rows)[0];
  EXPECT_EQ(ann[0].as_int(), 1);
  EXPECT_EQ(ann[1].to_text(), "a@x");
  EXPECT_EQ(ann[3].kind(), Value::Kind::Bool);
  EXPECT_EQ(ann[4].to_text(), "12.5");
  EXPECT_EQ(value_to_text(ann[5]), "2024-05-01T10:30:00.250Z");
  EXPECT_EQ(ann[6].to_text(), "happy");
  EXPECT_EQ(ann[7].kind(), Value::Kind::Date);
  const auto& bob = (*rows)[1];
  EXPECT_TRUE(bob[2].is_null());
  EXPECT_TRUE(bob[4].is_null());
  EXPECT_TRUE(bob[5].is_null());

  auto orders = src->read_rows(table(*schema, "orders"), std::nullopt, 0, 1000);
  ASSERT_TRUE(orders) << orders.error();
  ASSERT_EQ(orders->size(), 1u);
  const auto& o = (*orders)[0];
  EXPECT_EQ(o[2].to_text(), "99.95");
  EXPECT_EQ(value_to_text(o[3]), "2024-01-02T03:04:05Z");
  EXPECT_EQ(o[4].kind(), Value::Kind::Json);
  EXPECT_EQ(o[6].to_text(), "\\x00ff10");
  EXPECT_EQ(o[7].to_text(), "{red,\"big one\"}");
  EXPECT_EQ(o[8].to_text(), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_EQ(o[9].to_text(), "199.9");

  auto n = src->count_rows("log_entries");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2345u);
  EXPECT_FALSE(src->count_rows("no_such_table"));
}

TEST_F(PostgresSourceTest, PagesInKeyOrderAndByPosition) {
  // The partitions of a table without a key number their rows alike: a page that ends inside
  // a run of equal ctids must not skip the rest of the run.
  ASSERT_EQ(cluster->psql("CREATE TABLE pages (a int, b text, v int, PRIMARY KEY (a, b));"
                          "INSERT INTO pages SELECT g % 7, 'k' || lpad(g::text, 5, '0'), g FROM generate_series(1, 2500) g;"
                          "CREATE TABLE spread (a int, b text) PARTITION BY RANGE (a);"
                          "CREATE TABLE spread_1 PARTITION OF spread FOR VALUES FROM (0) TO (1000);"
                          "CREATE TABLE spread_2 PARTITION OF spread FOR VALUES FROM (1000) TO (2000);"
                          "CREATE TABLE spread_3 PARTITION OF spread FOR VALUES FROM (2000) TO (3000);"
                          "INSERT INTO spread SELECT p * 1000 + g, 'r' FROM generate_series(0, 2) p, generate_series(1, 700) g"),
            "");
  auto src = open();
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  for (const char* name : {"pages", "log_entries", "spread"}) {
    SCOPED_TRACE(name);
    const SourceTable& t = table(*schema, name);
    std::optional<std::vector<Value>> last;
    std::uint64_t copied = 0;
    std::vector<std::size_t> sizes;
    std::set<std::string> seen;
    std::string previous;
    for (int guard = 0; guard < 10; ++guard) {
      auto page = src->read_rows(t, last, copied, 1000);
      ASSERT_TRUE(page) << page.error();
      if (page->empty()) break;
      sizes.push_back(page->size());
      for (const auto& row : *page) {
        std::string id = row[0].to_text() + "|" + row[1].to_text();
        EXPECT_TRUE(seen.insert(id).second) << "twice: " << id;
        if (t.name == "pages") {
          std::string ordered = std::to_string(row[0].as_int()) + "|" + row[1].to_text();
          EXPECT_LT(previous, ordered);
          previous = ordered;
        }
      }
      copied += page->size();
      if (!t.primaryKey.empty()) last = std::vector<Value>{page->back()[0], page->back()[1]};
    }
    EXPECT_EQ(sizes, (t.name == "pages"         ? std::vector<std::size_t>{1000, 1000, 500}
                      : t.name == "log_entries" ? std::vector<std::size_t>{1000, 1000, 345}
                                                : std::vector<std::size_t>{1000, 1000, 100}));
  }
  // A source that did not read the earlier pages (a resumed job) skips the rows copied.
  auto resumed = open();
  ASSERT_TRUE(resumed);
  ASSERT_TRUE(resumed->read_schema());
  auto tail = resumed->read_rows(table(*schema, "log_entries"), std::nullopt, 2000, 1000);
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_EQ(tail->size(), 345u);
  auto spread_tail = resumed->read_rows(table(*schema, "spread"), std::nullopt, 1500, 1000);
  ASSERT_TRUE(spread_tail) << spread_tail.error();
  EXPECT_EQ(spread_tail->size(), 600u);
}

// A table that others inherit from holds only its own rows here: theirs are copied, counted,
// followed and written back as the rows of their own tables, never twice.
TEST_F(PostgresSourceTest, InheritedTablesAreTheirOwnRowsOnly) {
  ASSERT_EQ(cluster->psql("CREATE TABLE heir_base (id int PRIMARY KEY, name text);"
                          "CREATE TABLE heir_kid (extra int) INHERITS (heir_base);"
                          "INSERT INTO heir_base VALUES (1, 'base');"
                          "INSERT INTO heir_kid VALUES (1, 'kid one', 10), (2, 'kid two', 20)"),
            "");
  auto src = open();
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_TRUE(has_issue(*schema, Level::Info, "heir_base", "inherited by heir_kid: only its own rows are copied here"));
  const SourceTable& base = table(*schema, "heir_base");
  auto rows = src->read_rows(base, std::nullopt, 0, 1000);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][1].as_text(), "base");
  auto after = src->read_rows(base, std::vector<Value>{Value::integer(0)}, 0, 1000);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->size(), 1u);
  auto counted = src->count_rows("heir_base");
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(*counted, 1u);

  using K = SourceChange::Kind;
  auto wrote = src->write_back({base}, {{K::Delete, "heir_base", {Value::integer(1)}}, {K::Truncate, "heir_base", {}}});
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(cluster->psql("SELECT id, name FROM heir_base ORDER BY id, name"), "1|kid one\n2|kid two\n");
}

// The LSN of a position "<slot>@<hi>/<lo>" as one number.
std::uint64_t lsn_of(const std::string& position) {
  const std::string lsn = position.substr(position.find('@') + 1);
  return std::stoull(lsn.substr(0, lsn.find('/')), nullptr, 16) << 32 |
         std::stoull(lsn.substr(lsn.find('/') + 1), nullptr, 16);
}

std::vector<SourceChange> changes_until(SqlSource& src, const std::vector<SourceTable>& tables, std::string& position,
                                        std::size_t want) {
  std::vector<SourceChange> all;
  for (int i = 0; i < 40 && all.size() < want; ++i) {
    auto batch = src.read_changes(tables, position);
    EXPECT_TRUE(batch) << batch.error();
    if (!batch) break;
    for (auto& c : batch->changes) all.push_back(std::move(c));
    position = batch->next;
  }
  return all;
}

TEST_F(PostgresSourceTest, FollowsChangesFromItsSlot) {
  ASSERT_EQ(cluster->psql("CREATE TABLE follow (id int PRIMARY KEY, name text, big text, n numeric);"
                          "ALTER TABLE follow ALTER COLUMN big SET STORAGE EXTERNAL;"
                          "CREATE TABLE follow_nokey (v int);"
                          "CREATE TABLE follow_full (id int PRIMARY KEY, v text);"
                          "ALTER TABLE follow_full REPLICA IDENTITY FULL;"
                          "INSERT INTO follow_full VALUES (1, 'a');"
                          "CREATE TABLE parted (id int PRIMARY KEY, v text) PARTITION BY RANGE (id);"
                          "CREATE TABLE parted_low PARTITION OF parted FOR VALUES FROM (0) TO (100);"
                          "CREATE TABLE parted_high PARTITION OF parted FOR VALUES FROM (100) TO (200);"
                          "INSERT INTO follow VALUES (1, 'one', repeat('x', 10000), 1.5), (2, 'two', NULL, NULL)"),
            "");
  auto src = open();
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  std::vector<SourceTable> tables{table(*schema, "follow"), table(*schema, "follow_nokey"), table(*schema, "parted"),
                                 table(*schema, "follow_full")};
  for (const auto& t : schema->tables) EXPECT_FALSE(t.name.starts_with("parted_")) << t.name;
  auto start = src->start_capture();
  ASSERT_TRUE(start) << start.error();
  EXPECT_TRUE(start->starts_with("tarvik_")) << *start;

  // Written after the slot: the copy does not see it, the follow does.
  ASSERT_EQ(cluster->psql("INSERT INTO follow VALUES (3, 'three', NULL, 3)"), "");
  auto copy = src->read_rows(tables[0], std::nullopt, 0, 1000);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->size(), 2u);
  // A failed statement does not leave the source stuck in an aborted transaction.
  EXPECT_FALSE(src->count_rows("no_such_table"));
  auto counted = src->count_rows("follow");
  ASSERT_TRUE(counted) << counted.error();

  ASSERT_EQ(cluster->psql("UPDATE follow SET name = 'uno' WHERE id = 1;"  // big is left as it was
                          "UPDATE follow SET id = 20 WHERE id = 2;"
                          "DELETE FROM follow WHERE id = 3;"
                          "INSERT INTO follow_nokey VALUES (7)"),
            "");
  std::string position = *start;
  auto got = changes_until(*src, tables, position, 6);
  ASSERT_EQ(cluster->psql("TRUNCATE follow"), "");
  for (auto& c : changes_until(*src, tables, position, 1)) got.push_back(std::move(c));
  ASSERT_EQ(got.size(), 7u);
  using K = SourceChange::Kind;
  EXPECT_EQ(got[0].kind, K::Upsert);
  EXPECT_EQ(got[0].values[0].as_int(), 3);
  EXPECT_EQ(got[0].values[3].to_text(), "3");
  EXPECT_EQ(got[1].kind, K::Upsert);
  EXPECT_EQ(got[1].values[1].to_text(), "uno");
  EXPECT_EQ(got[1].values[2].to_text(), std::string(10000, 'x'));  // unchanged, read from the source
  EXPECT_EQ(got[2].kind, K::Delete);
  EXPECT_EQ(got[2].values[0].as_int(), 2);
  EXPECT_EQ(got[3].kind, K::Upsert);
  EXPECT_EQ(got[3].values[0].as_int(), 20);
  EXPECT_TRUE(got[3].values[2].is_null());
  EXPECT_EQ(got[4].kind, K::Delete);
  EXPECT_EQ(got[4].values, std::vector<Value>{Value::integer(3)});
  EXPECT_EQ(got[5].kind, K::Upsert);  // a table without a key still has its inserts followed
  EXPECT_EQ(got[5].table, "follow_nokey");
  EXPECT_EQ(got[6].kind, K::Truncate);
  EXPECT_EQ(got[6].table, "follow");
  EXPECT_NE(position, *start);

  // A fresh source resumes from the position, and sees only what came after it. It is not
  // asked for the schema first (a resumed job has it): it learns the partitions itself.
  src->acknowledge(position);
  const std::string slot = start->substr(0, start->find('@'));
  ASSERT_EQ(cluster->psql("INSERT INTO follow VALUES (5, 'five', NULL, NULL); INSERT INTO parted VALUES (150, 'high');"
                          "UPDATE follow_full SET v = 'b' WHERE id = 1"),
            "");
  auto again = open();
  ASSERT_TRUE(again);
  src.reset();
  std::string resumed = position;
  auto more = changes_until(*again, tables, resumed, 3);
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[0].values[0].as_int(), 5);
  EXPECT_EQ(more[1].table, "parted");  // decoded under its partition's name
  EXPECT_EQ(more[1].values[1].to_text(), "high");
  // The whole old row is logged, under the same key: an upsert alone, no delete before it.
  EXPECT_EQ(more[2].kind, K::Upsert);
  EXPECT_EQ(more[2].values[1].to_text(), "b");
  again->acknowledge(resumed);
  auto empty = again->read_changes(tables, resumed);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->changes.empty());
  // Idle, the position stays or moves with the server's: never back, never to another slot.
  EXPECT_TRUE(empty->next.starts_with(slot + "@")) << empty->next;
  EXPECT_GE(lsn_of(empty->next), lsn_of(resumed));
  EXPECT_FALSE(again->read_changes(tables, "not a position"));
  again->release();
  EXPECT_EQ(cluster->psql("SELECT count(*) FROM pg_replication_slots WHERE slot_name = '" + slot + "'"), "0\n");
}

// The decoder writes money as "-$1,234.56": followed, it arrives as the number the copy reads.
TEST_F(PostgresSourceTest, MoneyIsFollowedAsItsNumber) {
  ASSERT_EQ(cluster->psql("CREATE TABLE cash (id int PRIMARY KEY, m money);"
                          "CREATE TABLE cash_nokey (m money); ALTER TABLE cash_nokey REPLICA IDENTITY FULL;"
                          "INSERT INTO cash_nokey VALUES (5.5)"),
            "");
  auto src = open();
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  std::vector<SourceTable> tables{table(*schema, "cash"), table(*schema, "cash_nokey")};
  auto start = src->start_capture();
  ASSERT_TRUE(start) << start.error();
  ASSERT_EQ(cluster->psql("INSERT INTO cash VALUES (1, 1234567.89), (2, -0.01);"
                          "UPDATE cash SET m = 0 WHERE id = 1; DELETE FROM cash_nokey"),
            "");
  std::string position = *start;
  auto got = changes_until(*src, tables, position, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].values[1].to_text(), "1234567.89");
  EXPECT_EQ(got[1].values[1].to_text(), "-0.01");
  EXPECT_EQ(got[2].values[1].to_text(), "0");
  EXPECT_EQ(got[3].kind, SourceChange::Kind::Delete);  // the old row of a table without a key
  ASSERT_EQ(got[3].values.size(), 1u);
  EXPECT_EQ(got[3].values[0].to_text(), "5.5");
  src->release();
}

TEST_F(PostgresSourceTest, AcknowledgeMovesTheSlotAndReleaseDropsIt) {
  auto src = open();
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema);
  std::vector<SourceTable> tables{table(*schema, "customers")};
  auto start = src->start_capture();
  ASSERT_TRUE(start) << start.error();
  const std::string slot = start->substr(0, start->find('@'));
  EXPECT_FALSE(src->start_capture());  // one slot per source
  ASSERT_EQ(cluster->psql("UPDATE customers SET name = 'Bob' WHERE id = 2"), "");
  std::string position = *start;
  auto got = changes_until(*src, tables, position, 1);
  ASSERT_EQ(got.size(), 1u);
  src->acknowledge(position);
  const std::string query = "SELECT confirmed_flush_lsn FROM pg_replication_slots WHERE slot_name = '" + slot + "'";
  std::string flushed;
  for (int i = 0; i < 50; ++i) {
    flushed = cluster->psql(query);
    if (flushed == position.substr(position.find('@') + 1) + "\n") break;
    (void)src->read_changes(tables, position);  // the status goes out with the stream's traffic
  }
  EXPECT_EQ(flushed, position.substr(position.find('@') + 1) + "\n");
  src->release();
  EXPECT_EQ(cluster->psql(query), "");
}

// A cancel shuts the job's connections down; its clean-up then logs in afresh to give the
// source its writes back and to drop the slot, which would keep the source's WAL for good.
TEST_F(PostgresSourceTest, TheCleanUpOfACancelledJobLiftsTheFenceAndDropsTheSlot) {
  ASSERT_EQ(cluster->psql("CREATE TABLE after_cancel (id int PRIMARY KEY)"), "");
  auto sockets = std::make_shared<SourceSockets>();
  const SourceIoScope scope(sockets);
  auto src = open();
  ASSERT_TRUE(src);
  ASSERT_TRUE(src->read_schema());
  auto start = src->start_capture();
  ASSERT_TRUE(start) << start.error();
  const std::string slot = start->substr(0, start->find('@'));
  ASSERT_TRUE(src->set_read_only(true));
  sockets->interrupt();
  auto lifted = src->set_read_only(false);
  EXPECT_TRUE(lifted) << lifted.error();
  EXPECT_EQ(cluster->psql("INSERT INTO after_cancel VALUES (1); SELECT count(*) FROM after_cancel"), "1\n");
  src->release();
  EXPECT_EQ(src->left_at_source(), std::nullopt) << src->left_at_source().value_or("");
  EXPECT_EQ(cluster->psql("SELECT count(*) FROM pg_replication_slots WHERE slot_name = '" + slot + "'"), "0\n");
}

TEST_F(PostgresSourceTest, WritesOfOtherDatabasesMoveThePositionOn) {
  auto src = open();
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema);
  std::vector<SourceTable> tables{table(*schema, "customers")};
  auto start = src->start_capture();
  ASSERT_TRUE(start) << start.error();
  ASSERT_EQ(cluster->psql("CREATE TABLE elsewhere AS SELECT g FROM generate_series(1, 10000) g", "postgres"), "");
  std::string position = *start;
  for (int i = 0; i < 20 && lsn_of(position) <= lsn_of(*start); ++i) {
    auto batch = src->read_changes(tables, position);
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_TRUE(batch->changes.empty());
    position = batch->next;
  }
  // Acknowledged, the slot lets the server recycle that WAL although this database was idle.
  EXPECT_GT(lsn_of(position), lsn_of(*start));
  src->acknowledge(position);
  src->release();
}

TEST_F(PostgresSourceTest, FenceRefusesWritesUntilLifted) {
  ASSERT_EQ(cluster->psql("CREATE TABLE fenced (id int PRIMARY KEY, v text)"), "");
  auto src = open();
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema);
  // A writer in the middle of its transaction when the fence comes: it must not commit.
  cluster->psql_in_background("BEGIN; INSERT INTO fenced VALUES (5, 'late'); SELECT pg_sleep(30); COMMIT");
  std::string waiting;
  for (int i = 0; i < 100 && waiting != "1\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waiting = cluster->psql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(30)%' AND pid <> pg_backend_pid()");
  }
  ASSERT_EQ(waiting, "1\n");
  auto fence = src->set_read_only(true);
  ASSERT_TRUE(fence) << fence.error();
  EXPECT_NE(fence->find("refuses writes"), std::string::npos) << *fence;
  EXPECT_NE(fence->find(" 1 open sessions were ended"), std::string::npos) << *fence;
  EXPECT_EQ(cluster->psql("SELECT count(*) FROM fenced"), "0\n");
  EXPECT_NE(cluster->psql("INSERT INTO fenced VALUES (1, 'no')").find("read-only transaction"), std::string::npos);

  // A rollback writes back into the fenced source before it lifts the fence.
  auto fresh = open();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->read_schema());
  auto wrote = fresh->write_back({table(*schema, "fenced")},
                                 {{SourceChange::Kind::Upsert, "fenced", {Value::integer(9), Value::text("back")}}});
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(*wrote, 1u);

  // ... through a source opened after the fence, as a rollback's is.
  auto lifted = fresh->set_read_only(false);
  ASSERT_TRUE(lifted) << lifted.error();
  EXPECT_NE(lifted->find("may write again"), std::string::npos) << *lifted;
  EXPECT_EQ(cluster->psql("INSERT INTO fenced VALUES (1, 'yes'); SELECT count(*) FROM fenced"), "2\n");
}

TEST_F(PostgresSourceTest, AnOrdinaryUserCanNeitherFollowNorFence) {
  ASSERT_EQ(cluster->psql("CREATE ROLE plain LOGIN; CREATE TABLE open_to_all (id int PRIMARY KEY);"
                          "GRANT SELECT ON open_to_all TO plain"),
            "");
  auto src = open_sql_source("postgres://plain@127.0.0.1:" + std::to_string(cluster->port()) + "/app");
  ASSERT_TRUE(src) << src.error();
  auto schema = (*src)->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_FALSE(schema->changeCapture);
  EXPECT_NE(schema->changeCaptureNote.find("the user plain may not replicate"), std::string::npos)
      << schema->changeCaptureNote;
  EXPECT_TRUE(has_issue(*schema, Level::Error, "customers", "plain may not read this table"));
  ASSERT_EQ(schema->tables.size(), 1u);
  EXPECT_EQ(schema->tables[0].name, "open_to_all");

  auto capture = (*src)->start_capture();
  ASSERT_FALSE(capture);
  auto fence = (*src)->set_read_only(true);
  ASSERT_FALSE(fence);
  EXPECT_NE(fence.error().find("cannot fence the database app: must be owner"), std::string::npos) << fence.error();
  EXPECT_EQ(cluster->psql("INSERT INTO open_to_all VALUES (1); SELECT count(*) FROM open_to_all"), "1\n");
}

// A table whose row-level security filters what this user reads is refused at inspection:
// its copy and the verification, both reading through the policies, would pass a part for the
// whole. The owner (unless forced) and a superuser read every row and copy it.
TEST_F(PostgresSourceTest, RowLevelSecurityThatHidesRowsRefusesTheTable) {
  ASSERT_EQ(cluster->psql("CREATE ROLE rls_reader LOGIN;"
                          "CREATE TABLE rls_policy (id int PRIMARY KEY, tenant text);"
                          "INSERT INTO rls_policy VALUES (1, 'rls_reader'), (2, 'other');"
                          "ALTER TABLE rls_policy ENABLE ROW LEVEL SECURITY;"
                          "CREATE POLICY mine ON rls_policy USING (tenant = current_user);"
                          "CREATE TABLE rls_no_policy (id int PRIMARY KEY);"
                          "ALTER TABLE rls_no_policy ENABLE ROW LEVEL SECURITY;"
                          "CREATE TABLE rls_off (id int PRIMARY KEY);"
                          "CREATE TABLE rls_owned (id int PRIMARY KEY); ALTER TABLE rls_owned OWNER TO rls_reader;"
                          "ALTER TABLE rls_owned ENABLE ROW LEVEL SECURITY;"
                          "CREATE TABLE rls_forced (id int PRIMARY KEY); ALTER TABLE rls_forced OWNER TO rls_reader;"
                          "ALTER TABLE rls_forced ENABLE ROW LEVEL SECURITY; ALTER TABLE rls_forced FORCE ROW LEVEL SECURITY;"
                          "GRANT SELECT ON rls_policy, rls_no_policy, rls_off TO rls_reader"),
            "");
  struct Case {
    std::string user, table;
    bool refused;
  };
  const Case cases[] = {
      {"rls_reader", "rls_policy", true},  {"rls_reader", "rls_no_policy", true}, {"rls_reader", "rls_forced", true},
      {"rls_reader", "rls_owned", false},  {"rls_reader", "rls_off", false},      {"mig", "rls_policy", false},
      {"mig", "rls_forced", false},
  };
  std::map<std::string, SourceSchema> schemas;
  for (const char* user : {"rls_reader", "mig"}) {
    auto src = open_sql_source("postgres://" + std::string(user) + "@127.0.0.1:" + std::to_string(cluster->port()) + "/app");
    ASSERT_TRUE(src) << src.error();
    auto schema = (*src)->read_schema();
    ASSERT_TRUE(schema) << schema.error();
    schemas[user] = std::move(*schema);
  }
  for (const auto& c : cases) {
    const SourceSchema& s = schemas[c.user];
    const bool listed = std::ranges::any_of(s.tables, [&](const SourceTable& t) { return t.name == c.table; });
    EXPECT_EQ(listed, !c.refused) << c.user << " " << c.table;
    EXPECT_EQ(has_issue(s, Level::Error, c.table, "row-level security shows " + c.user + " only some of this table's rows"),
              c.refused)
        << c.user << " " << c.table;
  }
}

// Without a key a row is known by all of it: followed where the source logs whole old rows,
// reported as not followed where it does not, and written back one twin at a time.
TEST_F(PostgresSourceTest, TablesWithoutAKeyAreFollowedByWholeRows) {
  ASSERT_EQ(cluster->psql("CREATE TABLE bag_full (v int, note text, doc json, big text);"
                          "ALTER TABLE bag_full REPLICA IDENTITY FULL;"
                          "ALTER TABLE bag_full ALTER COLUMN big SET STORAGE EXTERNAL;"
                          "CREATE TABLE bag_plain (v int);"
                          "CREATE TABLE keyed_nothing (id int PRIMARY KEY, v text);"
                          "ALTER TABLE keyed_nothing REPLICA IDENTITY NOTHING;"
                          "INSERT INTO bag_full VALUES (1, 'a', '{\"k\": 1}', repeat('x', 9000)), "
                          "  (1, 'a', '{\"k\": 1}', repeat('x', 9000)), (2, NULL, NULL, NULL);"
                          "INSERT INTO bag_plain VALUES (1); INSERT INTO keyed_nothing VALUES (1, 'one')"),
            "");
  auto src = open();
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_TRUE(has_issue(*schema, Level::Info, "bag_full", "followed by its whole rows"));
  EXPECT_TRUE(has_issue(*schema, Level::Warning, "bag_plain", "REPLICA IDENTITY FULL"));
  EXPECT_TRUE(has_issue(*schema, Level::Warning, "keyed_nothing", "reported as not followed"));
  std::vector<SourceTable> tables{table(*schema, "bag_full"), table(*schema, "bag_plain"), table(*schema, "keyed_nothing")};
  auto start = src->start_capture();
  ASSERT_TRUE(start) << start.error();
  ASSERT_EQ(cluster->psql("UPDATE bag_full SET note = 'b' WHERE ctid = (SELECT ctid FROM bag_full WHERE v = 1 LIMIT 1);"
                          "DELETE FROM bag_full WHERE v = 2; INSERT INTO bag_full VALUES (NULL, NULL, NULL, NULL);"
                          "DELETE FROM bag_full WHERE v IS NULL;"
                          "INSERT INTO bag_plain VALUES (2); UPDATE bag_plain SET v = 3 WHERE v = 1; DELETE FROM bag_plain;"
                          "DELETE FROM keyed_nothing"),
            "");
  std::string position = *start;
  auto got = changes_until(*src, tables, position, 10);
  ASSERT_EQ(got.size(), 10u);
  using K = SourceChange::Kind;
  // The row of NULLs alone goes in and out again.
  const std::vector<Value> nulls(4, Value::null());
  EXPECT_EQ(got[3].kind, K::Upsert);
  EXPECT_EQ(got[3].values, nulls);
  EXPECT_EQ(got[4].kind, K::Delete);
  EXPECT_EQ(got[4].values, nulls);
  got.erase(got.begin() + 3, got.begin() + 5);
  const Value doc = *value_from_source_text(R"({"k": 1})", Target::Json);
  const std::vector<Value> twin{Value::integer(1), Value::text("a"), doc, Value::text(std::string(9000, 'x'))};
  EXPECT_EQ(got[0].kind, K::Delete);
  EXPECT_EQ(got[0].values, twin);
  EXPECT_EQ(got[1].kind, K::Upsert);
  // The large value the update did not touch comes from the old row.
  EXPECT_EQ(got[1].values, (std::vector<Value>{Value::integer(1), Value::text("b"), doc, Value::text(std::string(9000, 'x'))}));
  EXPECT_EQ(got[2].kind, K::Delete);
  EXPECT_EQ(got[2].values, (std::vector<Value>{Value::integer(2), Value::null(), Value::null(), Value::null()}));
  EXPECT_EQ(got[3].kind, K::Upsert);
  EXPECT_EQ(got[3].values, std::vector<Value>{Value::integer(2)});
  // One update and two deletes of bag_plain, one delete of keyed_nothing: each one said.
  for (std::size_t i : {4, 5, 6, 7}) {
    EXPECT_EQ(got[i].kind, K::Unfollowed) << i;
    ASSERT_EQ(got[i].values.size(), 1u);
    EXPECT_NE(got[i].values[0].to_text().find(i == 7 ? "REPLICA IDENTITY DEFAULT" : "REPLICA IDENTITY FULL"), std::string::npos)
        << got[i].values[0].to_text();
  }
  EXPECT_EQ(got[7].table, "keyed_nothing");
  src->release();

  // Write-back: one of two equal rows goes, NULLs and JSON compared as values.
  ASSERT_EQ(cluster->psql("INSERT INTO bag_full VALUES (2, NULL, NULL, NULL), (2, NULL, NULL, NULL)"), "");
  auto back = open();
  ASSERT_TRUE(back && back->read_schema());
  auto wrote = back->write_back(tables, {{K::Delete, "bag_full", {Value::integer(2), Value::null(), Value::null(), Value::null()}},
                                         {K::Delete, "bag_full", twin},
                                         {K::Delete, "bag_full", {Value::integer(9), Value::null(), Value::null(), Value::null()}}});
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(cluster->psql("SELECT v, coalesce(note, '-'), length(big) FROM bag_full ORDER BY v, note"), "1|b|9000\n2|-|\n");
}

TEST_F(PostgresSourceTest, WritesBackInOneTransaction) {
  ASSERT_EQ(cluster->psql("CREATE TABLE wb_parent (id int PRIMARY KEY);"
                          "CREATE TABLE wb (a int, b text, v jsonb, at timestamptz, raw bytea, "
                          "  gen int GENERATED ALWAYS AS (a * 10) STORED, PRIMARY KEY (a, b));"
                          "CREATE TABLE wb_child (id int PRIMARY KEY, parent int REFERENCES wb_parent (id));"
                          "CREATE TABLE wb_ident (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name text);"
                          // The source's triggers must not change the rows written back, and
                          // are left as they were: firing, firing always, or off.
                          "CREATE FUNCTION wb_touch() RETURNS trigger LANGUAGE plpgsql AS $$"
                          "  BEGIN NEW.name := NEW.name || ' (touched)'; RETURN NEW; END $$;"
                          "CREATE TRIGGER wb_on BEFORE INSERT OR UPDATE ON wb_ident FOR EACH ROW EXECUTE FUNCTION wb_touch();"
                          "CREATE TRIGGER wb_always BEFORE INSERT ON wb_ident FOR EACH ROW EXECUTE FUNCTION wb_touch();"
                          "ALTER TABLE wb_ident ENABLE ALWAYS TRIGGER wb_always;"
                          "CREATE TRIGGER wb_off BEFORE INSERT ON wb_ident FOR EACH ROW EXECUTE FUNCTION wb_touch();"
                          "ALTER TABLE wb_ident DISABLE TRIGGER wb_off;"
                          "INSERT INTO wb_parent VALUES (1);"
                          "INSERT INTO wb (a, b) VALUES (1, 'x'), (2, 'y'), (3, 'z')"),
            "");
  auto src = open();
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  std::vector<SourceTable> tables{table(*schema, "wb"), table(*schema, "wb_child"), table(*schema, "wb_ident"),
                                  table(*schema, "wb_parent")};
  auto json = Value::text("{\"k\": [1, \"it's\"]}").cast(DataType::Json);
  ASSERT_TRUE(json);
  using K = SourceChange::Kind;
  std::vector<SourceChange> changes{
      {K::Upsert, "wb", {Value::integer(1), Value::text("x"), *json, Value::timestamp(1714559400000000), Value::text("\\x00ff"), Value::null()}},
      {K::Upsert, "wb", {Value::integer(4), Value::text("'; DROP TABLE wb; --"), Value::null(), Value::null(), Value::null(), Value::null()}},
      {K::Delete, "wb", {Value::integer(2), Value::text("y")}},
      {K::Upsert, "wb_ident", {Value::integer(42), Value::text("kept id")}},
      {K::Upsert, "not_listed", {Value::integer(1)}},
  };
  auto wrote = src->write_back(tables, changes);
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(*wrote, 4u);
  EXPECT_EQ(cluster->psql("SET timezone = 'UTC'; SELECT a, b, v, at, encode(raw, 'hex'), gen FROM wb ORDER BY a"),
            "1|x|{\"k\": [1, \"it's\"]}|2024-05-01 10:30:00+00|00ff|10\n"
            "3|z||||30\n"
            "4|'; DROP TABLE wb; --||||40\n");
  EXPECT_EQ(cluster->psql("SELECT id, name FROM wb_ident"), "42|kept id\n");
  EXPECT_EQ(cluster->psql("SELECT tgname, tgenabled FROM pg_trigger WHERE tgrelid = 'wb_ident'::regclass ORDER BY tgname"),
            "wb_always|A\nwb_off|D\nwb_on|O\n");

  // The third change breaks a foreign key: nothing of the call stays.
  auto failed = src->write_back(tables, {{K::Upsert, "wb_ident", {Value::integer(42), Value::text("undone")}},
                                         {K::Truncate, "wb", {}},
                                         {K::Upsert, "wb_child", {Value::integer(1), Value::integer(1)}},
                                         {K::Upsert, "wb_child", {Value::integer(2), Value::integer(99)}}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("23503"), std::string::npos) << failed.error();
  EXPECT_EQ(cluster->psql("SELECT count(*) FROM wb; SELECT count(*) FROM wb_child"), "3\n0\n");
  EXPECT_EQ(cluster->psql("SELECT name FROM wb_ident; SELECT string_agg(tgenabled::text, '' ORDER BY tgname) FROM pg_trigger "
                          "WHERE tgrelid = 'wb_ident'::regclass"),
            "kept id\nADO\n");

  auto none = src->write_back(tables, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

// Each way a connection fails says which it is, and never repeats the password.
TEST_F(PostgresSourceTest, ConnectionFailuresSayWhatFailed) {
  ASSERT_EQ(cluster->psql("CREATE ROLE pwuser LOGIN PASSWORD 'rightpw'"), "");
  cluster->hba_first("host all pwuser 127.0.0.1/32 scram-sha-256");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server reads its rules again
  const SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string silent_port = std::to_string(silent.port());
  const std::string port = std::to_string(cluster->port());
  const std::string closed = std::to_string(free_port());
  struct Case {
    std::string url, error;
  };
  const std::vector<Case> cases = {
      {"postgresql://mig:s3cretpw@127.0.0.1:" + closed + "/app",
       "cannot connect to the PostgreSQL source at 127.0.0.1:" + closed +
           ": the connection was refused: no server listens on that port"},
      {"postgres://mig:s3cretpw@127.0.0.1:" + port + "/nope",
       "cannot connect to the PostgreSQL source at 127.0.0.1:" + port + ": database \"nope\" does not exist"},
      {"postgres://pwuser:wrongpw@127.0.0.1:" + port + "/app",
       "cannot connect to the PostgreSQL source at 127.0.0.1:" + port +
           ": password authentication failed for user \"pwuser\""},
      {"postgres://mig:s3cretpw@nohost.invalid:" + port + "/app",
       "cannot connect to the PostgreSQL source at nohost.invalid:" + port + ": the host name is not known"},
      {"postgres://mig:s3cretpw@127.0.0.1:port%zz/app",
       "not a valid PostgreSQL URL: use postgres://user:password@host:port/database"},
      {"postgres://mig:s3cretpw@127.0.0.1:" + silent_port + "/app?connect_timeout=2",
       "cannot connect to the PostgreSQL source at 127.0.0.1:" + silent_port + ": no answer within the connect time-out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto began = std::chrono::steady_clock::now();
    auto src = open_sql_source(c.url);
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error(), c.error);
    EXPECT_EQ(src.error().find("s3cretpw"), std::string::npos);
    EXPECT_EQ(src.error().find("wrongpw"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
  }
  auto right = open_sql_source("postgres://pwuser:rightpw@127.0.0.1:" + port + "/app");
  EXPECT_TRUE(right) << right.error();

  // A password with an unescaped "@" ends at the last one, as the job's masked URL reads it.
  ASSERT_EQ(cluster->psql("CREATE ROLE atuser LOGIN PASSWORD 'ri@ght@pw'"), "");
  cluster->hba_first("host all atuser 127.0.0.1/32 scram-sha-256");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto with_at = open_sql_source("postgres://atuser:ri@ght@pw@127.0.0.1:" + port + "/app");
  EXPECT_TRUE(with_at) << with_at.error();
  auto wrong_at = open_sql_source("postgres://atuser:wr@ngpw@127.0.0.1:" + port + "/app");
  ASSERT_FALSE(wrong_at);
  EXPECT_EQ(wrong_at.error(), "cannot connect to the PostgreSQL source at 127.0.0.1:" + port +
                                  ": password authentication failed for user \"atuser\"");
}

// A statement the source does not answer fails after the read time-out, and a cancel of the
// job ends the wait at once.
TEST_F(PostgresSourceTest, AStatementWithoutAnswerFailsInBoundedTimeAndCancelEndsIt) {
  auto info = pg::ConnectInfo::parse(cluster->url());
  ASSERT_TRUE(info) << info.error();
  set_source_read_timeout(std::chrono::milliseconds(1500));
  {
    auto conn = pg::Connection::open(*info);
    ASSERT_TRUE(conn) << conn.error();
    const auto began = std::chrono::steady_clock::now();
    auto slow = conn->exec("SELECT pg_sleep(20)");
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "the PostgreSQL source did not answer within 1 s");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(6));
    EXPECT_TRUE(conn->lost());
  }
  set_source_read_timeout(std::chrono::milliseconds(0));

  auto sockets = std::make_shared<SourceSockets>();
  std::string error;
  std::thread job([&] {
    const SourceIoScope scope(sockets);
    auto conn = pg::Connection::open(*info);
    if (!conn) return;
    auto slow = conn->exec("SELECT pg_sleep(20)");
    error = slow ? std::string("answered") : slow.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto began = std::chrono::steady_clock::now();
  sockets->interrupt();
  job.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_FALSE(error.empty());
  EXPECT_NE(error, "answered");
}

// A source that takes the connection and never answers the login: the open gives up after
// its connect time-out (a cancel ends it sooner: see silent_source_test).
TEST(PostgresConnectTest, ALoginWithoutAnswerEndsAtItsTimeOut) {
  const SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  auto info = pg::ConnectInfo::parse("postgres://u:secretpw@" + silent.address() + "/db?connect_timeout=2");
  ASSERT_TRUE(info) << info.error();
  const auto began = std::chrono::steady_clock::now();
  auto timed_out = pg::Connection::open(*info);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "cannot connect to the PostgreSQL source at " + silent.address() +
                                   ": no answer within the connect time-out");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
}

// A source restarted while it is followed: the failure says the source was lost, the next
// reads take up the slot again from the position given, and the slot is dropped after it.
TEST_F(PostgresSourceTest, FollowingOutlivesARestartAndReleaseDropsTheSlotAfterIt) {
  ASSERT_EQ(cluster->psql("CREATE TABLE restarted (id int PRIMARY KEY, v text)"), "");
  auto src = open();
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema);
  std::vector<SourceTable> tables{table(*schema, "restarted")};
  auto start = src->start_capture();
  ASSERT_TRUE(start) << start.error();
  const std::string slot = start->substr(0, start->find('@'));
  std::string position = *start;
  ASSERT_EQ(cluster->psql("INSERT INTO restarted VALUES (1, 'before')"), "");
  ASSERT_EQ(changes_until(*src, tables, position, 1).size(), 1u);

  ASSERT_TRUE(cluster->restart());
  ASSERT_EQ(cluster->psql("INSERT INTO restarted VALUES (2, 'after')"), "");
  bool lost = false;
  std::vector<SourceChange> got;
  for (int i = 0; i < 40 && got.empty(); ++i) {
    auto batch = src->read_changes(tables, position);
    if (!batch) {
      EXPECT_TRUE(src->lost_source()) << batch.error();
      lost = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    got = std::move(batch->changes);
    position = batch->next;
  }
  EXPECT_TRUE(lost);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].values[1], Value::text("after"));

  // Both sessions are gone again when the job ends: release opens a fresh one to drop the slot.
  ASSERT_TRUE(cluster->restart());
  src->release();
  EXPECT_FALSE(src->left_at_source()) << *src->left_at_source();
  EXPECT_EQ(cluster->psql("SELECT count(*) FROM pg_replication_slots WHERE slot_name = '" + slot + "'"), "0\n");

  // A source that cannot be reached keeps its slot: the text says how to drop it there.
  const std::string closed = "postgres://mig@127.0.0.1:" + std::to_string(free_port()) + "/app";
  auto left = release_left_capture(closed, "postgres", "tarvik_0123abcd@0/16B3748");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "the replication slot tarvik_0123abcd is left at the source and keeps its WAL: drop it there with "
                   "SELECT pg_drop_replication_slot('tarvik_0123abcd')");
  EXPECT_FALSE(release_left_capture(closed, "mysql", "binlog.000001:4"));
}

// default_transaction_read_only is a default that any session may set off for itself: the
// fence does not stop it, but the change stream shows every write that passed it.
TEST_F(PostgresSourceTest, AWriteThatLiftsTheFenceForItsSessionIsSeen) {
  ASSERT_EQ(cluster->psql("CREATE TABLE lifted (id int PRIMARY KEY)"), "");
  auto src = open();
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema);
  std::vector<SourceTable> tables{table(*schema, "lifted")};
  auto start = src->start_capture();
  ASSERT_TRUE(start) << start.error();
  std::string position = *start;
  ASSERT_EQ(cluster->psql("INSERT INTO lifted VALUES (1)"), "");  // before the fence
  ASSERT_TRUE(src->set_read_only(true));
  ASSERT_EQ(changes_until(*src, tables, position, 1).size(), 1u);
  EXPECT_FALSE(src->written_after_fence());

  EXPECT_NE(cluster->psql("INSERT INTO lifted VALUES (2)").find("read-only transaction"), std::string::npos);
  ASSERT_EQ(cluster->psql("SET default_transaction_read_only = off; INSERT INTO lifted VALUES (3)"), "");
  ASSERT_EQ(changes_until(*src, tables, position, 1).size(), 1u);
  EXPECT_TRUE(src->written_after_fence());

  ASSERT_TRUE(src->set_read_only(false));
  EXPECT_FALSE(src->written_after_fence());
  src->release();
}

}  // namespace
}  // namespace tarvik::migrate
