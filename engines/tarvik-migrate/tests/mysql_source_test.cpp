// The MySQL/MariaDB source: URL and binary-log decoding on their own, then inspection, paging,
// following, the fence and write-back against a MariaDB server that the suite starts on
// loopback with its own data directory.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mariadb_test_server.hpp"
#include "mysql/binlog_rows.hpp"
#include "mysql/mysql_source.hpp"
#include "mysql/mysql_types.hpp"
#include "mysql/mysql_url.hpp"
#include "tarvik-migrate/source_io.hpp"
#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::migrate {
namespace {

namespace fs = std::filesystem;
using namespace source_servers;

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// ---------------------------------------------------------------------------------------
// Without a server

TEST(MysqlUrlTest, PartsAndRefusals) {
  auto u = parse_mysql_url("mysql://mig:p%40ss:w@rd@db.example:3307/shop?server_id=77");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->user, "mig");
  EXPECT_EQ(u->password, "p@ss:w@rd");
  EXPECT_EQ(u->host, "db.example");
  EXPECT_EQ(u->port, 3307u);
  EXPECT_EQ(u->database, "shop");
  EXPECT_EQ(u->server_id, 77u);

  auto v6 = parse_mysql_url("mariadb://root@[::1]/app");
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 3306u);
  EXPECT_EQ(v6->address(), "[::1]:3306");

  for (const char* bad : {"mysql://u:secret@host:3306", "mysql://u:secret@host:99999/db", "mysql://u:secret@host:x/db",
                          "mysql://u:sec%zzret@host/db", "mysql://u:secret@host/db?server_id=0"}) {
    auto r = parse_mysql_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
  }
}

TEST(MysqlUrlTest, UnreachableServerGivesOnlyTheAddress) {
  const int port = free_port();  // nothing listens there
  auto src = open_sql_source("mysql://mig:hunter2@127.0.0.1:" + std::to_string(port) + "/shop");
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error(), "cannot connect to the MySQL source at 127.0.0.1:" + std::to_string(port) +
                             ": the connection was refused: no server listens on that port");
}

TEST(MysqlTypesTest, MappingTable) {
  struct Case {
    const char* data_type;
    const char* column_type;
    std::uint64_t precision, scale, length;
    Target target;
    const char* declared;
    bool issue;
  };
  const Case cases[] = {
      {"tinyint", "tinyint(1)", 3, 0, 0, Target::Bool, "BOOLEAN", false},
      {"tinyint", "tinyint(4)", 3, 0, 0, Target::Int, "SMALLINT", false},
      {"int", "int(10) unsigned", 10, 0, 0, Target::Int, "BIGINT", false},
      {"bigint", "bigint(20)", 19, 0, 0, Target::Int, "BIGINT", false},
      {"bigint", "bigint(20) unsigned", 20, 0, 0, Target::Numeric, "NUMERIC(20,0)", true},
      {"decimal", "decimal(10,2)", 10, 2, 0, Target::Numeric, "NUMERIC(10,2)", false},
      {"float", "float", 12, 0, 0, Target::Float, "DOUBLE PRECISION", false},
      {"varchar", "varchar(20)", 0, 0, 20, Target::Text, "VARCHAR(20)", false},
      {"longtext", "longtext", 0, 0, 4294967295, Target::Text, "TEXT", false},
      {"date", "date", 0, 0, 0, Target::Date, "DATE", false},
      {"datetime", "datetime(3)", 0, 0, 0, Target::Timestamp, "TIMESTAMPTZ", true},
      {"timestamp", "timestamp", 0, 0, 0, Target::Timestamp, "TIMESTAMPTZ", false},
      {"decimal", "decimal(65,30)", 65, 30, 0, Target::Numeric, "NUMERIC", true},  // past the local range
      {"json", "json", 0, 0, 0, Target::Json, "JSONB", true},  // numbers a float only comes near
      {"blob", "blob", 0, 0, 65535, Target::Text, "TEXT", true},
      {"varbinary", "varbinary(8)", 0, 0, 8, Target::Text, "TEXT", true},
      {"enum", "enum('a','b')", 0, 0, 1, Target::Text, "TEXT", false},
      {"set", "set('a','b')", 0, 0, 3, Target::Text, "TEXT", true},
      {"time", "time", 0, 0, 0, Target::Text, "TEXT", true},
      {"bit", "bit(5)", 5, 0, 0, Target::Int, "BIGINT", false},
  };
  for (const Case& c : cases) {
    const MysqlTypeMapping m = map_mysql_type(c.data_type, c.column_type, c.precision, c.scale, c.length);
    EXPECT_EQ(m.target, c.target) << c.column_type;
    EXPECT_EQ(m.declared, c.declared) << c.column_type;
    EXPECT_EQ(m.issue.has_value(), c.issue) << c.column_type;
  }
  EXPECT_EQ(map_mysql_type("blob", "blob", 0, 0, 0).issue->message, "BLOB is kept as hex text (\\x…)");
  EXPECT_EQ(mysql_type_labels("enum('new','it''s','')"), (std::vector<std::string>{"new", "it's", ""}));
  EXPECT_EQ(mysql_column_form("binary(16)").carry, MysqlCarry::Hex);
  EXPECT_EQ(mysql_column_form("binary(16)").width, 16u);
  EXPECT_TRUE(mysql_column_form("int(10) unsigned").is_unsigned);
}

TEST(MysqlTypesTest, Defaults) {
  struct Case {
    std::optional<std::string> raw;
    Target target;
    bool mariadb, generated;
    std::optional<std::string> value;
    bool not_carried;
  };
  const Case cases[] = {
      {std::nullopt, Target::Int, true, false, std::nullopt, false},
      {"NULL", Target::Text, true, false, std::nullopt, false},
      {"0", Target::Int, true, false, "0", false},
      {"'0.00'", Target::Numeric, true, false, "0.00", false},
      {"'it''s'", Target::Text, true, false, "'it''s'", false},
      {"1", Target::Bool, true, false, "true", false},
      {"current_timestamp(3)", Target::Timestamp, true, false, "now()", false},
      {"curdate()", Target::Date, true, false, "CURRENT_DATE", false},
      {"'abc'", Target::Int, true, false, std::nullopt, true},
      {"'{}'", Target::Json, true, false, std::nullopt, true},
      {"uuid()", Target::Text, true, false, std::nullopt, true},
      // MySQL gives the bare literal, and expressions only with DEFAULT_GENERATED.
      {"it's", Target::Text, false, false, "'it''s'", false},
      {"CURRENT_TIMESTAMP", Target::Timestamp, false, true, "now()", false},
  };
  for (const Case& c : cases) {
    const MysqlDefault d = translate_mysql_default(c.raw, c.target, c.mariadb, c.generated);
    EXPECT_EQ(d.value, c.value) << c.raw.value_or("(none)");
    EXPECT_EQ(d.not_carried, c.not_carried) << c.raw.value_or("(none)");
  }
}

// A row event taken from a MariaDB 10.11 binary log: its table map and the image of
//   (4294967295, 18446744073709551615, -5, -12.34, 1.5, 2.25, '2024-05-01 12:30:00.123',
//    '2024-05-01 10:00:00', '2024-05-01', '{"a": [1, 2]}', x'00ff10', 'b', 'x,y', 'héllo'
//    in latin1, 1, b'10101', '-12:30:00', 2024)
// for the columns INT UNSIGNED, BIGINT UNSIGNED, TINYINT, DECIMAL(10,2), FLOAT, DOUBLE,
// DATETIME(3), TIMESTAMP, DATE, JSON, BLOB, ENUM('a','b','c'), SET('x','y'), VARCHAR(20),
// BOOL, BIT(5), TIME, YEAR.
struct CapturedRow {
  std::string types = unhex("030801f6040512110afcfcfefe0f0110130d");
  std::string meta = unhex("0a02040803000402f701f8011400050000");
  std::string data = unhex(
      "0000fcfffffffffffffffffffffffffb7ffffff3dd0000c03f000000000000024099b342c78004ce663212a0a1d00f0d0000007b2261223a205b3"
      "12c20325d7d030000ff1002030568e96c6c6f01157f38807c");
  std::vector<BinlogColumn> columns() const {
    const char* types[] = {"int(10) unsigned", "bigint(20) unsigned", "tinyint(4)", "decimal(10,2)", "float", "double",
                           "datetime(3)", "timestamp", "date", "longtext", "blob", "enum('a','b','c')", "set('x','y')",
                           "varchar(20)", "tinyint(1)", "bit(5)", "time", "year(4)"};
    std::vector<BinlogColumn> out;
    for (const char* t : types) {
      BinlogColumn c;
      c.name = "c" + std::to_string(out.size());
      c.form = mysql_column_form(t);
      c.charset = MysqlCharset::Latin1;
      if (std::string_view(t).starts_with("enum")) c.enum_labels = mysql_type_labels(t);
      if (std::string_view(t) == "blob") c.charset = MysqlCharset::Binary;
      out.push_back(std::move(c));
    }
    return out;
  }
};

TEST(BinlogRowsTest, DecodesEveryKindOfColumn) {
  const CapturedRow row;
  auto meta = binlog_column_meta(row.types, row.meta);
  ASSERT_TRUE(meta) << meta.error();
  const auto columns = row.columns();
  const unsigned char all[3] = {0xff, 0xff, 0x03};
  auto images = decode_binlog_rows(row.types, *meta, columns, all, nullptr, row.data);
  ASSERT_TRUE(images) << images.error();
  ASSERT_EQ(images->size(), 1u);
  const std::vector<std::optional<std::string>> expected = {
      "4294967295", "18446744073709551615", "-5", "-12.34", "1.5", "2.25", "2024-05-01 12:30:00.123",
      "2024-05-01 10:00:00", "2024-05-01", R"({"a": [1, 2]})", std::string("\x00\xff\x10", 3), "b", "x,y",
      "h\xc3\xa9llo", "1", "21", "-12:30:00", "2024"};
  EXPECT_EQ(images->front(), expected);

  // A row cut short, or a table that changed its columns, fails instead of guessing.
  auto cut = decode_binlog_rows(row.types, *meta, columns, all, nullptr, row.data.substr(0, 40));
  ASSERT_FALSE(cut);
  auto fewer = decode_binlog_rows(row.types, *meta, std::span(columns).first(17), all, nullptr, row.data);
  ASSERT_FALSE(fewer);
  EXPECT_NE(fewer.error().find("the table changed since"), std::string::npos);
  const unsigned char partial[3] = {0xff, 0xfe, 0x03};
  auto minimal = decode_binlog_rows(row.types, *meta, columns, partial, nullptr, row.data);
  ASSERT_FALSE(minimal);
  EXPECT_NE(minimal.error().find("binlog_row_image = FULL"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Against a MariaDB server

class MysqlSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server().installed()) GTEST_SKIP() << server().why_not();
    ASSERT_TRUE(server().up()) << server().why_not();
  }
  static MariaDbServer& server() { return MariaDbServer::get(); }

  std::unique_ptr<MysqlSource> open(const std::string& db) {
    auto src = MysqlSource::open(server().url(db));
    if (!src) {
      ADD_FAILURE() << src.error();
      return nullptr;
    }
    return std::move(*src);
  }

  static const SourceTable& table_of(const SourceSchema& s, const std::string& name) {
    for (const SourceTable& t : s.tables)
      if (t.name == name) return t;
    static SourceTable none;
    ADD_FAILURE() << "no table " << name;
    return none;
  }
  static const SourceColumn& column_of(const SourceTable& t, const std::string& name) {
    for (const SourceColumn& c : t.columns)
      if (c.name == name) return c;
    static SourceColumn none;
    ADD_FAILURE() << "no column " << t.name << "." << name;
    return none;
  }
  static bool has_issue(const SourceSchema& s, const std::string& object, const std::string& part) {
    for (const Issue& i : s.issues)
      if (i.object == object && i.message.find(part) != std::string::npos) return true;
    return false;
  }

  // The shop schema: keys, a composite key, a foreign key with an action, indexes, NULLs,
  // decimals, date-times, JSON, a BLOB, an enum and a table without a primary key.
  void make_shop(const std::string& db) {
    server().admin({"DROP DATABASE IF EXISTS `" + db + "`", "CREATE DATABASE `" + db + "` CHARACTER SET utf8mb4",
                    "USE `" + db + "`",
                    "CREATE TABLE customers (id INT AUTO_INCREMENT PRIMARY KEY, email VARCHAR(100) NOT NULL, "
                    "name VARCHAR(50), active BOOL NOT NULL DEFAULT 1, created DATETIME(3) DEFAULT CURRENT_TIMESTAMP(3), "
                    "UNIQUE KEY uq_email (email), KEY ix_name (name))",
                    "CREATE TABLE orders (id BIGINT UNSIGNED NOT NULL, line SMALLINT NOT NULL, customer_id INT, "
                    "total DECIMAL(10,2) NOT NULL DEFAULT 0.00, placed TIMESTAMP NULL, meta JSON, receipt BLOB, "
                    "status ENUM('new','paid','it''s') NOT NULL DEFAULT 'new', flags SET('a','b'), note TEXT, "
                    "PRIMARY KEY (id, line), KEY ix_placed (placed), "
                    "CONSTRAINT fk_customer FOREIGN KEY (customer_id) REFERENCES customers (id) ON DELETE SET NULL, "
                    "CONSTRAINT positive CHECK (total >= 0))",
                    "CREATE TABLE events (at DATETIME, what VARCHAR(20))",
                    "CREATE VIEW recent AS SELECT * FROM orders",
                    "INSERT INTO customers (id, email, name) VALUES (1, 'a@x', 'Ann'), (2, 'b@x', NULL)",
                    "INSERT INTO orders VALUES (18446744073709551615, 1, 1, 12.50, '2024-05-01 10:00:00', "
                    "'{\"tags\": [\"x\"]}', x'00ff', 'it''s', 'a,b', 'first'), "
                    "(5, 1, NULL, 0.00, NULL, NULL, NULL, 'new', NULL, NULL), "
                    "(5, 2, 2, 99999999.99, '2024-12-31 23:59:59', '[]', x'', 'paid', '', 'héllo')",
                    "INSERT INTO events VALUES ('2024-01-01 00:00:00', 'b'), ('2024-01-01 00:00:00', 'a'), (NULL, 'c')"});
  }
};

TEST_F(MysqlSourceTest, InspectsTablesKeysTypesAndFindings) {
  make_shop("shop");
  auto src = open("shop");
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  EXPECT_EQ(schema->kind, "mariadb");
  ASSERT_EQ(schema->tables.size(), 3u);
  EXPECT_EQ(schema->tables[0].name, "customers");
  EXPECT_EQ(schema->tables[2].name, "orders");

  const SourceTable& customers = table_of(*schema, "customers");
  EXPECT_EQ(customers.primaryKey, std::vector<std::string>{"id"});
  const SourceColumn& id = column_of(customers, "id");
  EXPECT_EQ(id.target, Target::Int);
  EXPECT_TRUE(id.serial);
  EXPECT_FALSE(id.nullable);
  EXPECT_EQ(column_of(customers, "email").declared, "VARCHAR(100)");
  EXPECT_FALSE(column_of(customers, "email").nullable);
  EXPECT_TRUE(column_of(customers, "name").nullable);
  EXPECT_EQ(column_of(customers, "active").target, Target::Bool);
  EXPECT_EQ(column_of(customers, "active").default_, "true");
  EXPECT_EQ(column_of(customers, "created").default_, "now()");
  ASSERT_EQ(customers.uniques.size(), 1u);
  EXPECT_EQ(customers.uniques[0], (Named{"uq_email", {"email"}}));
  ASSERT_EQ(customers.indexes.size(), 1u);
  EXPECT_EQ(customers.indexes[0], (Named{"ix_name", {"name"}}));

  const SourceTable& orders = table_of(*schema, "orders");
  EXPECT_EQ(orders.primaryKey, (std::vector<std::string>{"id", "line"}));
  EXPECT_EQ(column_of(orders, "id").target, Target::Numeric);
  EXPECT_TRUE(has_issue(*schema, "orders.id", "BIGINT UNSIGNED"));
  EXPECT_EQ(column_of(orders, "total").declared, "NUMERIC(10,2)");
  EXPECT_EQ(column_of(orders, "total").default_, "0.00");
  EXPECT_EQ(column_of(orders, "placed").target, Target::Timestamp);
  EXPECT_EQ(column_of(orders, "meta").target, Target::Json);  // MariaDB's LONGTEXT with json_valid
  EXPECT_TRUE(has_issue(*schema, "orders.receipt", "hex text"));
  EXPECT_EQ(column_of(orders, "status").values, (std::vector<std::string>{"new", "paid", "it's"}));
  EXPECT_EQ(column_of(orders, "status").default_, "'new'");
  EXPECT_TRUE(has_issue(*schema, "orders.flags", "SET is kept as text"));
  ASSERT_EQ(orders.foreignKeys.size(), 1u);
  const ForeignKey& fk = orders.foreignKeys[0];
  EXPECT_EQ(fk.name, "fk_customer");
  EXPECT_EQ(fk.columns, std::vector<std::string>{"customer_id"});
  EXPECT_EQ(fk.table, "customers");
  EXPECT_EQ(fk.refColumns, std::vector<std::string>{"id"});
  EXPECT_EQ(fk.onDelete, "SET NULL");
  EXPECT_EQ(fk.onUpdate, "RESTRICT");  // how MariaDB reports the default
  // The json_valid check is how MariaDB marks JSON; only the table's own check is listed.
  ASSERT_EQ(orders.checks.size(), 1u);
  EXPECT_EQ(orders.checks[0].first, "positive");
  EXPECT_EQ(orders.checks[0].second, "\"total\" >= 0");
  EXPECT_EQ(orders.indexes, (std::vector<Named>{{"fk_customer", {"customer_id"}}, {"ix_placed", {"placed"}}}));

  EXPECT_TRUE(table_of(*schema, "events").primaryKey.empty());
  EXPECT_TRUE(has_issue(*schema, "events", "no primary key"));
  EXPECT_TRUE(has_issue(*schema, "", "1 triggers and views are not copied"));
  EXPECT_TRUE(schema->changeCapture) << schema->changeCaptureNote;

  // A user that may not read the binary log copies but does not follow.
  auto plain = MysqlSource::open(server().url("shop", "plain", "plainpw"));
  ASSERT_TRUE(plain) << plain.error();
  auto plain_schema = (*plain)->read_schema();
  ASSERT_TRUE(plain_schema) << plain_schema.error();
  EXPECT_FALSE(plain_schema->changeCapture);
  EXPECT_NE(plain_schema->changeCaptureNote.find("REPLICATION SLAVE"), std::string::npos) << plain_schema->changeCaptureNote;
}

// information_schema shows a user the tables and columns it holds any right on: a table it may
// read only some columns of, or none, is refused at inspection, never copied as a part that
// verification would pass as the whole.
TEST_F(MysqlSourceTest, TablesTheUserMayNotReadWhollyAreRefused) {
  make_shop("rights");
  server().admin({"DROP USER IF EXISTS 'part'@'127.0.0.1'", "CREATE USER 'part'@'127.0.0.1' IDENTIFIED BY 'partpw'",
                  "GRANT SELECT (id, email) ON rights.customers TO 'part'@'127.0.0.1'",
                  "GRANT INSERT ON rights.events TO 'part'@'127.0.0.1'",
                  "GRANT SELECT ON rights.orders TO 'part'@'127.0.0.1'"});
  auto src = MysqlSource::open(server().url("rights", "part", "partpw"));
  ASSERT_TRUE(src) << src.error();
  auto schema = (*src)->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  struct Case {
    std::string table;
    bool refused;
  };
  for (const Case& c : {Case{"customers", true}, Case{"events", true}, Case{"orders", false}}) {
    const bool listed = std::ranges::any_of(schema->tables, [&](const SourceTable& t) { return t.name == c.table; });
    EXPECT_EQ(listed, !c.refused) << c.table;
    const bool named = std::ranges::any_of(schema->issues, [&](const Issue& i) {
      return i.level == Level::Error && i.object == c.table &&
             i.message == "part may not read all of this table: grant it SELECT on the table to copy it";
    });
    EXPECT_EQ(named, c.refused) << c.table;
  }
  EXPECT_EQ(table_of(*schema, "orders").columns.size(), 10u);
}

TEST_F(MysqlSourceTest, RefusedLoginShowsTheServersWordsButNoPassword) {
  auto src = open_sql_source(server().url("shop", "mig", "wrong%20guess"));
  ASSERT_FALSE(src);
  const std::string prefix = "cannot connect to the MySQL source at 127.0.0.1:" + std::to_string(server().port()) + ": ";
  EXPECT_EQ(src.error().rfind(prefix, 0), 0u) << src.error();
  EXPECT_NE(src.error().find("Access denied"), std::string::npos) << src.error();
  EXPECT_EQ(src.error().find("wrong guess"), std::string::npos) << src.error();
}

TEST_F(MysqlSourceTest, ReadsValuesAndPagesInKeyOrder) {
  make_shop("pages");
  std::vector<std::string> fill = {"USE pages", "CREATE TABLE items (a INT NOT NULL, b VARCHAR(10) NOT NULL, n INT, PRIMARY KEY (a, b))"};
  // 2500 rows over a composite key: pages must carry on across equal first-key values.
  for (int chunk = 0; chunk < 5; ++chunk) {
    std::string sql = "INSERT INTO items VALUES ";
    for (int i = 0; i < 500; ++i) {
      const int n = chunk * 500 + i;
      sql += (i ? ", (" : "(") + std::to_string(n / 3) + ", 'k" + std::to_string(n % 3) + "', " + std::to_string(n) + ")";
    }
    fill.push_back(sql);
  }
  server().admin(fill);
  auto src = open("pages");
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();

  const SourceTable& items = table_of(*schema, "items");
  std::optional<std::vector<Value>> last;
  std::vector<std::size_t> sizes;
  std::int64_t expected = 0;
  for (int guard = 0; guard < 10; ++guard) {
    auto page = src->read_rows(items, last, 0, 1000);
    ASSERT_TRUE(page) << page.error();
    sizes.push_back(page->size());
    if (page->empty()) break;
    for (const auto& row : *page) EXPECT_EQ(row[2].as_int(), expected++);
    last = std::vector<Value>{page->back()[0], page->back()[1]};
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500, 0}));
  auto count = src->count_rows("items");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 2500u);

  // Every kind of value, NULLs included, in key order.
  auto orders = src->read_rows(table_of(*schema, "orders"), std::nullopt, 0, 1000);
  ASSERT_TRUE(orders) << orders.error();
  ASSERT_EQ(orders->size(), 3u);
  const auto& big = (*orders)[2];
  EXPECT_EQ(big[0].to_text(), "18446744073709551615");
  EXPECT_EQ(big[3], Value::numeric(*Numeric::parse("12.50")));
  EXPECT_EQ(value_to_text(big[4]), "2024-05-01T10:00:00Z");
  EXPECT_EQ(value_to_text(big[5]), R"({"tags":["x"]})");
  EXPECT_EQ(big[6].as_text(), "\\x00ff");
  EXPECT_EQ(big[7].as_text(), "it's");
  EXPECT_EQ(big[8].as_text(), "a,b");
  const auto& empty = (*orders)[0];
  EXPECT_EQ(empty[1].as_int(), 1);
  for (std::size_t i : {2, 4, 5, 6, 8, 9}) EXPECT_TRUE(empty[i].is_null()) << i;
  EXPECT_EQ((*orders)[1][6].as_text(), "\\x");
  EXPECT_EQ((*orders)[1][9].as_text(), "h\xc3\xa9llo");

  // Without a key: by position over the whole row.
  const SourceTable& events = table_of(*schema, "events");
  auto first = src->read_rows(events, std::nullopt, 0, 2);
  auto rest = src->read_rows(events, std::nullopt, 2, 2);
  ASSERT_TRUE(first && rest);
  ASSERT_EQ(first->size(), 2u);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_TRUE((*first)[0][0].is_null());
  EXPECT_EQ((*first)[1][1].as_text(), "a");
  EXPECT_EQ((*rest)[0][1].as_text(), "b");
}

TEST_F(MysqlSourceTest, FollowsInsertsUpdatesDeletesAndTruncates) {
  make_shop("follow");
  server().admin({"CREATE TABLE follow.tags (id INT PRIMARY KEY, label VARCHAR(10))", "INSERT INTO follow.tags VALUES (1, 'x')",
                  "CREATE DATABASE IF NOT EXISTS other", "CREATE TABLE IF NOT EXISTS other.orders (id INT PRIMARY KEY)"});
  auto src = open("follow");
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  auto start = src->start_capture();
  ASSERT_TRUE(start) << start.error();

  server().admin({"USE follow",
                  "INSERT INTO orders VALUES (7, 1, 1, 3.25, '2024-06-01 08:00:00.5', '{\"k\": 1}', x'0a0b', 'paid', 'b', "
                  "'new one')",
                  "UPDATE orders SET total = 4.75, note = NULL WHERE id = 7 AND line = 1",
                  "FLUSH BINARY LOGS",  // the batch goes on in the next file
                  "UPDATE orders SET line = 3 WHERE id = 5 AND line = 2",
                  "DELETE FROM orders WHERE id = 5 AND line = 1",
                  "START TRANSACTION", "INSERT INTO orders (id, line) VALUES (99, 1)", "ROLLBACK",
                  "INSERT INTO events VALUES (NULL, 'followed too')",
                  "TRUNCATE TABLE tags"});
  // A table of the same name in another database is none of this job's business.
  server().admin({"INSERT INTO other.orders VALUES (1)", "TRUNCATE other.orders"});

  auto batch = src->read_changes(schema->tables, *start);
  ASSERT_TRUE(batch) << batch.error();
  using K = SourceChange::Kind;
  std::vector<std::pair<K, std::string>> kinds;
  for (const SourceChange& c : batch->changes) kinds.emplace_back(c.kind, c.table);
  EXPECT_EQ(kinds, (std::vector<std::pair<K, std::string>>{{K::Upsert, "orders"},
                                                           {K::Upsert, "orders"},
                                                           {K::Delete, "orders"},
                                                           {K::Upsert, "orders"},
                                                           {K::Delete, "orders"},
                                                           {K::Upsert, "events"},
                                                           {K::Truncate, "tags"}}));
  ASSERT_EQ(batch->changes.size(), 7u);
  // A followed row is the same value for value as the copied row.
  auto copied = src->read_rows(table_of(*schema, "orders"), std::vector<Value>{Value::integer(6), Value::integer(0)}, 0, 1);
  ASSERT_TRUE(copied) << copied.error();
  ASSERT_EQ(copied->size(), 1u);
  EXPECT_EQ(batch->changes[1].values, copied->front());
  EXPECT_EQ(value_to_text(batch->changes[0].values[4]), "2024-06-01T08:00:00Z");
  EXPECT_EQ(batch->changes[0].values[6].as_text(), "\\x0a0b");
  EXPECT_EQ(batch->changes[0].values[9].as_text(), "new one");
  EXPECT_TRUE(batch->changes[1].values[9].is_null());
  EXPECT_EQ(batch->changes[2].values, (std::vector<Value>{Value::numeric(*Numeric::parse("5")), Value::integer(2)}));
  EXPECT_EQ(batch->changes[3].values[1].as_int(), 3);
  EXPECT_EQ(batch->changes[4].values, (std::vector<Value>{Value::numeric(*Numeric::parse("5")), Value::integer(1)}));
  EXPECT_NE(batch->next, *start);
  EXPECT_EQ(batch->next.substr(0, batch->next.find(':')), server().admin({"SHOW MASTER STATUS"}).front());

  // A resumed job reads the same from a fresh source that holds only the stored schema.
  auto fresh = open("follow");
  ASSERT_TRUE(fresh);
  auto replay = fresh->read_changes(schema->tables, *start);
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_EQ(replay->next, batch->next);
  ASSERT_EQ(replay->changes.size(), batch->changes.size());
  for (std::size_t i = 0; i < replay->changes.size(); ++i) EXPECT_EQ(replay->changes[i].values, batch->changes[i].values) << i;

  // Nothing new: no changes and the same position.
  auto again = src->read_changes(schema->tables, batch->next);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->changes.empty());
  EXPECT_EQ(again->next, batch->next);

  auto bad = src->read_changes(schema->tables, "no-position");
  ASSERT_FALSE(bad);
}

// Followed rows must be the copied rows value for value, also where the binary log's form
// differs from a SELECT's: latin1 text, padded BINARY keys, BIT, TIME, FLOAT, signed ints.
TEST_F(MysqlSourceTest, FollowedRowsEqualCopiedRows) {
  server().admin({"DROP DATABASE IF EXISTS legacy", "CREATE DATABASE legacy CHARACTER SET latin1",
                  "CREATE TABLE legacy.t (id BINARY(4) PRIMARY KEY, name VARCHAR(20), fixed CHAR(5), t TIME(2), "
                  "b BIT(3), f FLOAT, small TINYINT, m MEDIUMINT UNSIGNED, y YEAR, d DATE, dt DATETIME(6), "
                  "u DECIMAL(30,10)) CHARACTER SET latin1"});
  auto src = open("legacy");
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  auto start = src->start_capture();
  ASSERT_TRUE(start) << start.error();
  server().admin({"INSERT INTO legacy.t VALUES (x'01', 'café €', 'ab', '-838:59:58.5', b'101', 1.1, -128, 16777215, "
                  "1999, '2000-02-29', '1970-01-01 00:00:00.000001', -12345678901234567890.0123456789)",
                  "INSERT INTO legacy.t VALUES (x'02000003', NULL, '', '00:00:00', b'0', -0.5, 127, 0, 2155, '9999-12-31', "
                  "'2038-01-19 03:14:08', 0.0000000001)"});
  auto batch = src->read_changes(schema->tables, *start);
  ASSERT_TRUE(batch) << batch.error();
  auto copied = src->read_rows(schema->tables[0], std::nullopt, 0, 1000);
  ASSERT_TRUE(copied) << copied.error();
  ASSERT_EQ(batch->changes.size(), 2u);
  ASSERT_EQ(copied->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(batch->changes[i].values, (*copied)[i]) << i;
  EXPECT_EQ((*copied)[0][0].as_text(), "\\x01000000");
  EXPECT_EQ((*copied)[0][1].as_text(), "caf\xc3\xa9 \xe2\x82\xac");
  EXPECT_EQ((*copied)[0][3].as_text(), "-838:59:58.50");
  EXPECT_EQ((*copied)[0][4].as_int(), 5);

  // The copied key pages on: the padded binary key compares as its bytes.
  auto next = src->read_rows(schema->tables[0], std::vector<Value>{(*copied)[0][0]}, 1, 1000);
  ASSERT_TRUE(next) << next.error();
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0][0].as_text(), "\\x02000003");
}

// MariaDB logs UUID, INET6 and INET4 as their stored bytes; followed, they must read as the
// text a copy gets.
TEST_F(MysqlSourceTest, FollowedAddressesAndUuidsEqualCopiedOnes) {
  server().admin({"DROP DATABASE IF EXISTS addr", "CREATE DATABASE addr",
                  "CREATE TABLE addr.t (id INT PRIMARY KEY, u UUID, a6 INET6, a4 INET4)"});
  auto src = open("addr");
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  auto start = src->start_capture();
  ASSERT_TRUE(start) << start.error();
  server().admin({"INSERT INTO addr.t VALUES (1, '9c1470a7-05d3-11f2-9724-02fc00000001', '2001:db8::ff00:42:8329', "
                  "'10.1.2.3'), (2, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '::ffff:1.2.3.4', '255.0.0.1'), "
                  "(3, '00000000-0000-0000-0000-000000000000', '::', '0.0.0.0'), (4, NULL, '::1', '10.0.0.0'), "
                  "(5, 'ffffffff-ffff-ffff-ffff-ffffffffff00', 'fe80::1:0:0:2', '127.0.0.1'), (6, '12345678-9abc-4ef0-8234-000000000000', 'ff00::', NULL)"});
  auto batch = src->read_changes(schema->tables, *start);
  ASSERT_TRUE(batch) << batch.error();
  auto copied = src->read_rows(schema->tables[0], std::nullopt, 0, 1000);
  ASSERT_TRUE(copied) << copied.error();
  ASSERT_EQ(batch->changes.size(), 6u);
  ASSERT_EQ(copied->size(), 6u);
  const auto texts = [](const std::vector<Value>& row) {
    std::vector<std::string> out;
    for (const Value& v : row) out.push_back(v.is_null() ? "NULL" : value_to_text(v).value_or("?"));
    return out;
  };
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(texts(batch->changes[i].values), texts((*copied)[i])) << i;
  EXPECT_EQ((*copied)[0][1].as_text(), "9c1470a7-05d3-11f2-9724-02fc00000001");
}

// A column retyped at the source stops its table, as a column added or dropped does: its
// rows would otherwise be read as the inspected type (text into an INT turning NULL). A
// change of width alone keeps the table followed.
TEST_F(MysqlSourceTest, RetypedColumnStopsTheTable) {
  server().admin({"DROP DATABASE IF EXISTS retype", "CREATE DATABASE retype", "USE retype",
                  "CREATE TABLE n (id INT PRIMARY KEY, v INT)", "CREATE TABLE s (id INT PRIMARY KEY, v VARCHAR(10))",
                  "CREATE TABLE w (id INT PRIMARY KEY, v VARCHAR(10))", "CREATE TABLE d (id INT PRIMARY KEY, v DATE)"});
  auto src = open("retype");
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  auto start = src->start_capture();
  ASSERT_TRUE(start) << start.error();
  server().admin({"USE retype", "ALTER TABLE n MODIFY v VARCHAR(20)", "INSERT INTO n VALUES (1, 'abc')",
                  "ALTER TABLE s MODIFY v INT", "INSERT INTO s VALUES (1, 7)", "ALTER TABLE w MODIFY v VARCHAR(40)",
                  "INSERT INTO w VALUES (1, 'wider')", "ALTER TABLE d MODIFY v DATETIME", "INSERT INTO d VALUES (1, NOW())"});
  auto batch = src->read_changes(schema->tables, *start);
  ASSERT_TRUE(batch) << batch.error();
  std::map<std::string, std::string> seen;
  for (const SourceChange& c : batch->changes)
    seen[c.table] += c.kind == SourceChange::Kind::SchemaChanged ? c.values.at(0).as_text() : std::string("row");
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"d", "the column v of d changed its type at the source (date when the job inspected it, datetime now)"},
                      {"n", "the column v of n changed its type at the source (int(11) when the job inspected it, varchar now)"},
                      {"s", "the column v of s changed its type at the source (varchar(10) when the job inspected it, int now)"},
                      {"w", "row"}}));
}

TEST_F(MysqlSourceTest, FenceRefusesWritesUntilLifted) {
  make_shop("fence");
  auto src = open("fence");
  ASSERT_TRUE(src);
  auto on = src->set_read_only(true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_NE(on->find("read_only = ON"), std::string::npos) << *on;
  const std::string refused = server().as_user("app", "apppw", "INSERT INTO fence.events VALUES (NULL, 'x')");
  // The application's account can neither lift it for itself nor for the server.
  const std::string lift = server().as_user("app", "apppw", "SET GLOBAL read_only = OFF");
  EXPECT_NE(lift.find("Access denied"), std::string::npos) << lift;
  EXPECT_NE(server().as_user("app", "apppw", "SET SESSION read_only = OFF"), "");
  // A rollback writes back before it lifts the fence: the migration's account still may.
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  auto back = src->write_back(schema->tables, {{SourceChange::Kind::Truncate, "events", {}}});
  EXPECT_TRUE(back) << back.error();
  auto off = src->set_read_only(false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_NE(refused.find("read-only"), std::string::npos) << refused;
  EXPECT_EQ(server().as_user("app", "apppw", "INSERT INTO fence.events VALUES (NULL, 'y')"), "");
}

// A cancel shuts the job's session down; its clean-up logs in afresh to give the source its
// writes back.
TEST_F(MysqlSourceTest, TheCleanUpOfACancelledJobLiftsTheFence) {
  make_shop("fence_cancel");
  auto sockets = std::make_shared<SourceSockets>();
  const SourceIoScope scope(sockets);
  auto src = open("fence_cancel");
  ASSERT_TRUE(src);
  auto on = src->set_read_only(true);
  ASSERT_TRUE(on) << on.error();
  sockets->interrupt();
  auto off = src->set_read_only(false);
  EXPECT_TRUE(off) << off.error();
  EXPECT_EQ(server().as_user("app", "apppw", "INSERT INTO fence_cancel.events VALUES (NULL, 'y')"), "");
  if (!off) server().admin({"SET GLOBAL read_only = OFF"});
}

// Without a key a row is known by all of it, in the binary log's before image and in the
// write-back, which removes one of equal twins.
TEST_F(MysqlSourceTest, TablesWithoutAKeyAreFollowedByWholeRows) {
  server().admin({"DROP DATABASE IF EXISTS nokey", "CREATE DATABASE nokey",
                  "CREATE TABLE nokey.bag (v INT, note VARCHAR(10))",
                  "INSERT INTO nokey.bag VALUES (1, 'a'), (1, 'a'), (2, NULL)"});
  auto src = open("nokey");
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  auto start = src->start_capture();
  ASSERT_TRUE(start) << start.error();
  server().admin({"UPDATE nokey.bag SET note = 'b' WHERE v = 1 LIMIT 1", "DELETE FROM nokey.bag WHERE v = 2"});
  auto batch = src->read_changes(schema->tables, *start);
  ASSERT_TRUE(batch) << batch.error();
  using K = SourceChange::Kind;
  const std::vector<SourceChange> expected{{K::Delete, "bag", {Value::integer(1), Value::text("a")}},
                                           {K::Upsert, "bag", {Value::integer(1), Value::text("b")}},
                                           {K::Delete, "bag", {Value::integer(2), Value::null()}}};
  ASSERT_EQ(batch->changes.size(), expected.size());
  // The file of the position is the one the dump began in, named as the server names it.
  EXPECT_EQ(batch->next.substr(0, batch->next.find(':')), server().admin({"SHOW MASTER STATUS"}).front());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(batch->changes[i].kind, expected[i].kind) << i;
    EXPECT_EQ(batch->changes[i].values, expected[i].values) << i;
  }

  server().admin({"INSERT INTO nokey.bag VALUES (3, NULL), (3, NULL)"});
  auto n = src->write_back(schema->tables, {{K::Delete, "bag", {Value::integer(3), Value::null()}},
                                            {K::Delete, "bag", {Value::integer(1), Value::text("a")}},
                                            {K::Delete, "bag", {Value::integer(9), Value::null()}}});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(server().admin({"SELECT GROUP_CONCAT(CONCAT_WS('|', v, COALESCE(note, '-')) ORDER BY v, note) FROM nokey.bag"}),
            (std::vector<std::optional<std::string>>{"1|b,3|-"}));
}

// The copy reads in the snapshot the capture's position matches: a row written after the
// capture began is among the changes followed and not in the copy, so that a table without
// a key never holds it twice.
TEST_F(MysqlSourceTest, TheCopyReadsInTheSnapshotOfTheCapturesStart) {
  server().admin({"DROP DATABASE IF EXISTS snap", "CREATE DATABASE snap", "CREATE TABLE snap.bag (v INT)",
                  "INSERT INTO snap.bag VALUES (1), (2)"});
  auto src = open("snap");
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  auto start = src->start_capture();
  ASSERT_TRUE(start) << start.error();
  server().admin({"INSERT INTO snap.bag VALUES (3)"});
  auto rows = src->read_rows(table_of(*schema, "bag"), std::nullopt, 0, 100);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 2u) << *start;
  auto batch = src->read_changes(schema->tables, *start);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->changes.size(), 1u);
  EXPECT_EQ(batch->changes[0].values, std::vector<Value>{Value::integer(3)});
  // Once following, reads see the source as it is now.
  auto now = src->read_rows(table_of(*schema, "bag"), std::nullopt, 0, 100);
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(now->size(), 3u);
}

TEST_F(MysqlSourceTest, WritesBackInOneTransaction) {
  make_shop("back");
  auto src = open("back");
  ASSERT_TRUE(src);
  auto schema = src->read_schema();
  ASSERT_TRUE(schema) << schema.error();
  const Value five = Value::numeric(*Numeric::parse("5"));
  auto row = [&](std::int64_t line, const char* total, const char* note) {
    return std::vector<Value>{five,
                              Value::integer(line),
                              Value::integer(2),
                              Value::numeric(*Numeric::parse(total)),
                              Value::timestamp(1'700'000'000'123'000),
                              *value_from_source_text(R"({"b": 2})", Target::Json),
                              Value::text("\\x00ff01"),
                              Value::text("paid"),
                              Value::text("b"),
                              note ? Value::text(note) : Value::null()};
  };
  using K = SourceChange::Kind;
  const std::vector<SourceChange> changes = {
      {K::Upsert, "orders", row(1, "1.50", "updated")},
      {K::Upsert, "orders", row(9, "2.00", nullptr)},
      {K::Delete, "orders", {five, Value::integer(2)}},
      {K::Truncate, "events", {}},
      {K::Upsert, "not_copied", {Value::integer(1)}},
  };
  auto n = src->write_back(schema->tables, changes);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(server().admin({"SELECT CONCAT_WS('|', id, line, total, placed, HEX(receipt), status, flags, COALESCE(note, '-')) "
                            "FROM back.orders ORDER BY id, line"}),
            (std::vector<std::optional<std::string>>{"5|1|1.50|2023-11-14 22:13:20|00FF01|paid|b|updated",
                                                     "5|9|2.00|2023-11-14 22:13:20|00FF01|paid|b|-",
                                                     "18446744073709551615|1|12.50|2024-05-01 10:00:00|00FF|it's|a,b|first"}));
  EXPECT_EQ(server().admin({"SELECT COUNT(*) FROM back.events"}), (std::vector<std::optional<std::string>>{"0"}));

  // One failing change leaves the source as it was.
  std::vector<Value> broken = row(1, "7.00", "x");
  broken[3] = Value::numeric(*Numeric::parse("-1"));  // breaks CHECK (total >= 0)
  auto failed = src->write_back(schema->tables, {{K::Delete, "orders", {five, Value::integer(9)}}, {K::Upsert, "orders", broken}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(server().admin({"SELECT COUNT(*) FROM back.orders"}), (std::vector<std::optional<std::string>>{"3"}));
}

}  // namespace
}  // namespace tarvik::migrate
