// Rows written in bulk by one INSERT of one VALUES row of parameters, against the same rows
// written by INSERT text.

#include <gtest/gtest.h>

#include <algorithm>

#include "sql_fixture.hpp"
#include "tarvik-core/exec/insert_rows.hpp"
#include "tarvik-json/reader.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

// The columns a copy makes: bytea and arrays are kept as their text forms. The rows leave out
// a serial and a column with a default, which the table fills.
const char* const kSchema[] = {
    "CREATE TABLE parent (id bigint PRIMARY KEY, label text)",
    "INSERT INTO parent VALUES (1, 'one'), (2, 'two')",
    "CREATE TABLE t (id bigint PRIMARY KEY, amount numeric(12,2) CHECK (amount >= 0), name text NOT NULL, "
    "data text, doc jsonb, at timestamptz, tags text, drawn serial, "
    "note text DEFAULT 'none', code text UNIQUE, parent_id bigint REFERENCES parent (id))",
    "CREATE INDEX t_at ON t (at)",
    "CREATE INDEX t_doc_name ON t (name, amount)",
};

// Values are bound by position, so this order has to match the one in which row() returns them,
// and the nine parameters of kOneRow.
const std::string kColumns = "id, amount, name, data, doc, at, tags, code, parent_id";
const std::string kOneRow = "INSERT INTO t (" + kColumns + ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
// Leaves out data, at, tags and parent_id, so a stored row that is met again keeps its old values
// there.
const std::string kUpsert = " ON CONFLICT (id) DO UPDATE SET amount = excluded.amount, name = excluded.name, "
                            "doc = excluded.doc, code = excluded.code";

// Builds one row of t from its id, with NULLs falling in different columns: data on multiples of
// 3, doc of 5, at of 4, tags on even ids. Id 4 has data and a doc, but NULL for at and tags.
std::vector<Value> row(std::int64_t id, Value amount, Value name, Value code = Value::null(),
                       Value parent = Value::null()) {
  JsonValue doc = parse_json_value("{\"n\": " + std::to_string(id) + ", \"even\": " + (id % 2 ? "false" : "true") + "}").value();
  // Day 1 + id % 9 and second id % 10 stay single digits, which fit behind the literal 0: id 3
  // gives 2024-01-04T10:00:03+02:00.
  return {Value::integer(id),
          std::move(amount),
          std::move(name),
          id % 3 ? Value::text("\\x00ff" + std::to_string(id)) : Value::null(),
          id % 5 ? Value::json(std::move(doc)) : Value::null(),
          id % 4 ? Value::text("2024-01-0" + std::to_string(1 + id % 9) + "T10:00:0" + std::to_string(id % 10) + "+02:00")
                 : Value::null(),
          id % 2 ? Value::text("{" + std::to_string(id) + ",2,3}") : Value::null(),
          std::move(code),
          std::move(parent)};
}

// The page's rows as the INSERT text of them all, its values as parameters.
StatementInput insert_text(const std::vector<std::vector<Value>>& rows, const std::string& tail = "") {
  StatementInput st{"INSERT INTO t (" + kColumns + ") VALUES ", {}};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    st.sql += r ? ", (" : "(";
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      // Pushed before the placeholder is written, so the new size is its 1-based number: the first
      // row takes $1 to $9, the second $10 to $18.
      st.params.push_back(rows[r][c]);
      st.sql += (c ? ", $" : "$") + std::to_string(st.params.size());
    }
    st.sql += ")";
  }
  // The tail follows the last row, so one ON CONFLICT clause covers the whole page.
  st.sql += tail;
  return st;
}

// Keeps two databases with the same schema: db takes pages through insert_rows, other takes the
// same rows as INSERT text. The helpers turn a database's stored pairs, change log or query
// results into text, so that the two can be compared whole.
class InsertRows : public SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    other = Database::make(fresh_store(dir, "other.tarvik"), nullptr, sql_statement_engine());
    // Both databases must run the same statements in the same order, because stored() compares
    // their catalogs too.
    for (const char* sql : kSchema) {
      run(sql);
      ASSERT_TRUE(other->run_sql(admin, sql)) << sql;
    }
  }

  // Every pair of the data tree (catalog, rows, key, unique and index entries) as text.
  static std::vector<std::string> stored(Database& d) {
    // Comparing raw pairs is stricter than comparing query results: an index entry missing or left
    // behind shows up even if no query here reads it.
    StorageTx tx = d.begin_snapshot().value();
    std::vector<std::string> out;
    const auto pairs = tx.scan_data_prefix("").value();
    for (const auto& kv : pairs) out.push_back(kv.first + " => " + kv.second);
    return out;
  }
  static std::vector<std::string> changes(Database& d) {
    std::vector<std::string> out;
    // The limit must stay above the number of changes a test makes, or the comparison would miss
    // the end of the log. The parents and both pages come to 82 rows.
    const auto read = d.read_changes(0, 10000).value();
    for (const auto& c : read)
      out.push_back(c.table + " " + c.op + " " + (c.old_row ? c.old_row->dump() : "-") + " " +
                    (c.new_row ? c.new_row->dump() : "-"));
    return out;
  }
  // Ends each value with a bar and each row with a line break, so one row of 3 and 'none' reads
  // "3|none|" and a break.
  static std::string dump(Database& d, const std::string& sql) {
    Principal a;
    a.role = "admin";
    a.admin = true;
    std::string out;
    const auto result = d.run_sql(a, sql).value();
    for (const auto& r : result.rows) {
      for (const auto& v : r) out += (v.is_null() ? "NULL" : v.to_text()) + "|";
      out += "\n";
    }
    return out;
  }

  std::shared_ptr<Database> other;
};

TEST_F(InsertRows, WritesWhatTheInsertTextWrites) {
  // Ids 1 to 40, then 21 to 60: in the second page 20 rows update stored ones and 20 are new. The
  // first gives amounts as text, such as '5.5' for id 15, the second as integers, so both have to
  // be converted to numeric. Parents are 1 or 2, which exist, or NULL.
  std::vector<std::vector<Value>> first, second;
  for (std::int64_t id = 1; id <= 40; ++id)
    first.push_back(row(id, Value::text(std::to_string(id * 7 % 100) + ".5"), Value::text("item " + std::to_string(id)),
                        id % 6 ? Value::text("c" + std::to_string(id)) : Value::null(),
                        id % 7 ? Value::integer(1 + id % 2) : Value::null()));
  // The second page meets half of the first on its key, as a page copied again does.
  for (std::int64_t id = 21; id <= 60; ++id)
    second.push_back(row(id, Value::integer(id), Value::text("again " + std::to_string(id)),
                         Value::text("d" + std::to_string(id))));

  auto a = insert_rows(*db, admin, kOneRow, first);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->row_count, 40u);
  auto b = insert_rows(*db, admin, kOneRow + kUpsert, second);
  ASSERT_TRUE(b) << b.error().message;
  // Updated and newly inserted rows count alike.
  EXPECT_EQ(b->row_count, 40u);
  ASSERT_TRUE(other->apply_statements(admin, {insert_text(first)}));
  ASSERT_TRUE(other->apply_statements(admin, {insert_text(second, kUpsert)}));

  EXPECT_EQ(stored(*db), stored(*other));
  EXPECT_EQ(changes(*db), changes(*other));
  // 40 inserts, then 20 updates and 20 inserts, one change per row. The prefix with its space
  // leaves out the changes of parent.
  EXPECT_EQ(std::ranges::count_if(changes(*db), [](const std::string& c) { return c.starts_with("t "); }), 80);
  // Includes drawn, so both ways must also draw the same serial values, even after a page in which
  // half of the rows met a stored key.
  const std::string all = "SELECT id, amount, name, data, doc, at, tags, drawn, note, code, parent_id FROM t ORDER BY id";
  EXPECT_EQ(dump(*db, all), dump(*other, all));
  // Reads through the indexes.
  for (const char* sql : {"SELECT id FROM t WHERE at > '2024-01-05' ORDER BY at, id",
                          "SELECT id, amount FROM t WHERE name = 'again 30'", "SELECT id FROM t WHERE code = 'c7'"})
    EXPECT_EQ(dump(*db, sql), dump(*other, sql)) << sql;
  EXPECT_EQ(dump(*db, "SELECT drawn, note FROM t WHERE id = 3"), "3|none|\n");
}

TEST_F(InsertRows, ConstraintErrorsAreTheInsertTextErrors) {
  // The one row that may be left after each case. It holds the key 100 and the code 'taken' that
  // the cases run into.
  run("INSERT INTO t (id, amount, name, code, parent_id) VALUES (100, 1, 'kept', 'taken', 1)");
  struct Case {
    const char* what;
    std::vector<std::vector<Value>> rows;
    std::string tail;
    const char* code;
  };
  const auto ok = [](std::int64_t id) { return row(id, Value::integer(1), Value::text("x")); };
  // A valid row stands ahead of the failing one in each page, so there is something to undo. ON
  // CONFLICT (id) takes care of the key alone, which is why the clash on code still fails beside
  // the upsert.
  const std::vector<Case> cases = {
      {"a key already stored", {ok(1), ok(100)}, "", "23505"},
      {"a key twice in the page", {ok(1), ok(2), ok(1)}, "", "23505"},
      {"a unique value already stored, beside an upsert by key",
       {ok(1), row(2, Value::integer(1), Value::text("x"), Value::text("taken"))}, kUpsert, "23505"},
      {"a missing referenced row", {ok(1), row(2, Value::integer(1), Value::text("x"), Value::null(), Value::integer(9))},
       "", "23503"},
      {"NULL for NOT NULL", {ok(1), row(2, Value::integer(1), Value::null())}, "", "23502"},
      {"a failed CHECK", {ok(1), row(2, Value::integer(-1), Value::text("x"))}, "", "23514"},
      {"a value the column cannot take", {ok(1), row(2, Value::text("many"), Value::text("x"))}, "", "22P02"},
  };
  for (const auto& c : cases) {
    auto bulk = insert_rows(*db, admin, kOneRow + c.tail, c.rows);
    // Runs against the same database as the bulk call, which works because neither attempt may
    // leave a row behind.
    auto text = db->apply_statements(admin, {insert_text(c.rows, c.tail)});
    ASSERT_FALSE(bulk) << c.what;
    ASSERT_FALSE(text) << c.what;
    // The fixed code guards against both ways agreeing on a wrong error.
    EXPECT_EQ(bulk.error().code, c.code) << c.what;
    EXPECT_EQ(bulk.error().code, text.error().code) << c.what;
    EXPECT_EQ(bulk.error().message, text.error().message) << c.what;
    // Nothing of a page that failed is written.
    EXPECT_EQ(dump(*db, "SELECT count(*) FROM t"), "1|\n") << c.what;
  }
}

TEST_F(InsertRows, OnlyAnInsertOfOneValuesRowIntoATable) {
  run("CREATE VIEW v AS SELECT id, label FROM parent");
  const std::vector<Value> one = {Value::integer(5), Value::text("x")};
  // Well-formed statements of another shape give 0A000: a query, two VALUES rows, a SELECT as
  // source, a view as target. A missing table and a syntax error keep their usual codes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT $1, $2", "0A000"},
      {"INSERT INTO parent VALUES ($1, $2), (3, 'x')", "0A000"},
      {"INSERT INTO parent SELECT $1, $2", "0A000"},
      {"INSERT INTO v VALUES ($1, $2)", "0A000"},
      {"INSERT INTO nowhere VALUES ($1, $2)", "42P01"},
      {"INSERT INTO parent VALUES ($1, $2", "42601"},
  };
  for (const auto& [sql, code] : cases) {
    auto r = insert_rows(*db, admin, sql, {one});
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().code, code) << sql << ": " << r.error().message;
  }
  // Other expressions than parameters are evaluated for each row; a row short of a parameter
  // fails as the statement would without it.
  auto r = insert_rows(*db, admin, "INSERT INTO parent VALUES ($1 + 10, upper($2)) RETURNING id",
                       {one, {Value::integer(6), Value::text("y")}});
  ASSERT_TRUE(r) << r.error().message;
  // 5 + 10 with 'X' and 6 + 10 with 'Y'; the filter leaves out the two parents of the set-up.
  EXPECT_EQ(dump(*db, "SELECT id, label FROM parent WHERE id > 10 ORDER BY id"), "15|X|\n16|Y|\n");
  // RETURNING yields a row for each row of the page, not just for the last.
  EXPECT_EQ(r->rows.size(), 2u);
  EXPECT_FALSE(insert_rows(*db, admin, "INSERT INTO parent VALUES ($1, $2)", {{Value::integer(7)}}));
  // An empty page succeeds and counts 0 rows.
  EXPECT_EQ(insert_rows(*db, admin, "INSERT INTO parent VALUES ($1, $2)", {}).value().row_count, 0u);
}

}  // namespace
