// Rows of a self-referencing table that the foreign-key actions of one statement change or
// delete before the statement itself reaches them: the statement writes each from its
// current values, so the actions' changes stay and no index or unique entry is left behind.
// The rows and counts after each statement are PostgreSQL 15's answers: a DELETE counts every
// row it chose, those a cascade of an earlier one took first among them.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "exec_dml_fixture.hpp"
#include "fake_cluster.hpp"
#include "tarvik-core/session/spread_database.hpp"

namespace tarvik::core::testing {
namespace {

constexpr const char* kTable =
    "CREATE TABLE n (id int PRIMARY KEY, "
    "parent int REFERENCES n (id) ON DELETE SET NULL ON UPDATE CASCADE, "
    "owner int REFERENCES n (id) ON DELETE CASCADE ON UPDATE CASCADE, "
    "mate int UNIQUE REFERENCES n (id) ON DELETE SET NULL ON UPDATE CASCADE, w int)";

// Parents come before their children; rows 2 and 3 are each other's mates, row 12 its own.
constexpr const char* kRows[] = {
    "INSERT INTO n VALUES (1, NULL, NULL, NULL, 1), (2, 1, NULL, NULL, 2), (3, 1, NULL, 2, 3)",
    "UPDATE n SET mate = 3 WHERE id = 2",
    "INSERT INTO n VALUES (4, 2, NULL, 1, 4), (5, NULL, 1, NULL, 5), (6, 5, 1, NULL, 6), (7, 6, 5, 6, 7), "
    "(8, NULL, NULL, NULL, 8), (9, 8, 8, 8, 9), (10, 9, NULL, NULL, 10), (11, 10, 9, 10, 11), "
    "(12, 11, NULL, NULL, 12)",
    "UPDATE n SET mate = 12 WHERE id = 12",
};

struct Case {
  const char* statement;
  std::int64_t count;
  const char* rows;  // id,parent,owner,mate,w of each row in id order
};

const Case kCases[] = {
    // ON UPDATE CASCADE carries each moved key to rows the statement moves later.
    {"UPDATE n SET id = id + 100", 12,
     "101,NULL,NULL,NULL,1;102,101,NULL,103,2;103,101,NULL,102,3;104,102,NULL,101,4;105,NULL,101,NULL,5;"
     "106,105,101,NULL,6;107,106,105,106,7;108,NULL,NULL,NULL,8;109,108,108,108,9;110,109,NULL,NULL,10;"
     "111,110,109,110,11;112,111,NULL,112,12"},
    {"UPDATE n SET id = id + 100 WHERE id <= 6", 6,
     "7,106,105,106,7;8,NULL,NULL,NULL,8;9,8,8,8,9;10,9,NULL,NULL,10;11,10,9,10,11;12,11,NULL,12,12;"
     "101,NULL,NULL,NULL,1;102,101,NULL,103,2;103,101,NULL,102,3;104,102,NULL,101,4;105,NULL,101,NULL,5;"
     "106,105,101,NULL,6"},
    // Keys moved both ways, so some rows are reached before and some after their parents.
    {"UPDATE n SET id = 113 - id", 12,
     "101,102,NULL,101,12;102,103,104,103,11;103,104,NULL,NULL,10;104,105,105,105,9;105,NULL,NULL,NULL,8;"
     "106,107,108,107,7;107,108,112,NULL,6;108,NULL,112,NULL,5;109,111,NULL,112,4;110,112,NULL,111,3;"
     "111,112,NULL,110,2;112,NULL,NULL,NULL,1"},
    // The right-hand sides read the row as the statement chose it, not as an action left it.
    {"UPDATE n SET id = id + 100, w = parent", 12,
     "101,NULL,NULL,NULL,NULL;102,101,NULL,103,1;103,101,NULL,102,1;104,102,NULL,101,2;105,NULL,101,NULL,NULL;"
     "106,105,101,NULL,5;107,106,105,106,6;108,NULL,NULL,NULL,NULL;109,108,108,108,8;110,109,NULL,NULL,9;"
     "111,110,109,110,10;112,111,NULL,112,11"},
    // A column set to the value it had keeps what the action wrote; one set to another value
    // takes the statement's.
    {"UPDATE n SET id = id + 100, parent = parent", 12,
     "101,NULL,NULL,NULL,1;102,101,NULL,103,2;103,101,NULL,102,3;104,102,NULL,101,4;105,NULL,101,NULL,5;"
     "106,105,101,NULL,6;107,106,105,106,7;108,NULL,NULL,NULL,8;109,108,108,108,9;110,109,NULL,NULL,10;"
     "111,110,109,110,11;112,111,NULL,112,12"},
    {"UPDATE n SET id = id + 100, parent = parent + 100", 12,
     "101,NULL,NULL,NULL,1;102,101,NULL,103,2;103,101,NULL,102,3;104,102,NULL,101,4;105,NULL,101,NULL,5;"
     "106,105,101,NULL,6;107,106,105,106,7;108,NULL,NULL,NULL,8;109,108,108,108,9;110,109,NULL,NULL,10;"
     "111,110,109,110,11;112,111,NULL,112,12"},
    // Row 12 clears the mate it is itself; row 3 gets its mate's new key.
    {"UPDATE n SET id = id + 100, mate = NULL WHERE id % 2 = 0", 6,
     "1,NULL,NULL,NULL,1;3,1,NULL,102,3;5,NULL,1,NULL,5;7,106,5,106,7;9,108,108,108,9;11,110,9,110,11;"
     "102,1,NULL,NULL,2;104,102,NULL,NULL,4;106,5,1,NULL,6;108,NULL,NULL,NULL,8;110,9,NULL,NULL,10;"
     "112,11,NULL,NULL,12"},
    {"UPDATE n SET id = id + 100, parent = 8 WHERE id <= 3", 3,
     "4,102,NULL,101,4;5,NULL,101,NULL,5;6,5,101,NULL,6;7,6,5,6,7;8,NULL,NULL,NULL,8;9,8,8,8,9;10,9,NULL,NULL,10;"
     "11,10,9,10,11;12,11,NULL,12,12;101,8,NULL,NULL,1;102,8,NULL,103,2;103,8,NULL,102,3"},
    // Only row 1 moves; every other row changes another column after the cascade reached it.
    {"UPDATE n SET id = CASE WHEN id = 1 THEN 101 ELSE id END, w = w + 100", 12,
     "2,101,NULL,3,102;3,101,NULL,2,103;4,2,NULL,101,104;5,NULL,101,NULL,105;6,5,101,NULL,106;7,6,5,6,107;"
     "8,NULL,NULL,NULL,108;9,8,8,8,109;10,9,NULL,NULL,110;11,10,9,10,111;12,11,NULL,12,112;101,NULL,NULL,NULL,101"},
    // Rows 2 and 4 lost their parent or mate to SET NULL before the statement deleted them.
    {"DELETE FROM n WHERE id IN (1, 2, 4)", 3,
     "3,NULL,NULL,NULL,3;8,NULL,NULL,NULL,8;9,8,8,8,9;10,9,NULL,NULL,10;11,10,9,10,11;12,11,NULL,12,12"},
    // Rows 9 and 11 go with their owners first, and are counted.
    {"DELETE FROM n WHERE id >= 8", 5,
     "1,NULL,NULL,NULL,1;2,1,NULL,3,2;3,1,NULL,2,3;4,2,NULL,1,4;5,NULL,1,NULL,5;6,5,1,NULL,6;7,6,5,6,7"},
    // Rows 5, 6 and 7 go with row 1, one of them changed by SET NULL on the way.
    {"DELETE FROM n WHERE id IN (1, 5, 6, 7)", 4,
     "2,NULL,NULL,3,2;3,NULL,NULL,2,3;4,2,NULL,NULL,4;8,NULL,NULL,NULL,8;9,8,8,8,9;10,9,NULL,NULL,10;"
     "11,10,9,10,11;12,11,NULL,12,12"},
};

using Row = std::vector<std::string>;  // id, parent, owner, mate, w as texts

std::vector<Row> parse_rows(const std::string& text) {
  std::vector<Row> out;
  std::stringstream rows(text);
  for (std::string row; std::getline(rows, row, ';');) {
    std::stringstream fields(row);
    Row r;
    for (std::string f; std::getline(fields, f, ',');) r.push_back(f);
    out.push_back(std::move(r));
  }
  return out;
}

class ActionRows : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    admin.role = "admin";
    admin.admin = true;
    if (GetParam()) {
      layout = two_member_layout();
      set_spread_commit(fake_spread_commit(layout));
      spread = SpreadDatabase::make(layout, nullptr, sql_statement_engine());
    } else {
      local = Database::make(fresh_store(dir), nullptr, sql_statement_engine());
    }
  }
  void TearDown() override {
    if (spread) {
      spread.reset();  // its queued audit entries are written while the commit is installed
      set_spread_commit(nullptr);
    }
  }

  std::expected<StatementResult, SqlError> sql(const std::string& text) {
    return spread ? spread->run_sql(admin, text) : local->run_sql(admin, text);
  }
  StatementResult run(const std::string& text) {
    auto r = sql(text);
    EXPECT_TRUE(r) << text << ": " << r.error().code << " " << r.error().message;
    return r ? std::move(*r) : StatementResult{};
  }
  std::string ids(const std::string& where) {
    std::string out;
    for (const auto& row : run("SELECT id FROM n WHERE " + where + " ORDER BY id").rows)
      out += (out.empty() ? "" : ",") + row.at(0).to_text();
    return out;
  }

  // What the rows say, asked through each index and unique entry: the rows that refer to
  // each id, and whether a new row may take each id as its mate. Then the ids 1 to 12 that
  // no row holds now are taken again, each by a row of its first w: an entry of (w) or
  // (w, parent) that the statement left for the old row would find the new one twice.
  void expect_entries_match(std::vector<Row> rows) {
    for (const Row& target : rows) {
      const std::string& id = target[0];
      for (auto [column, at] : {std::pair{"parent", 1}, {"owner", 2}, {"mate", 3}}) {
        std::string expected;
        for (const Row& r : rows)
          if (r[at] == id) expected += (expected.empty() ? "" : ",") + r[0];
        EXPECT_EQ(ids(std::string(column) + " = " + id), expected) << column << " = " << id;
      }
      const bool taken = std::ranges::any_of(rows, [&](const Row& r) { return r[3] == id; });
      auto added = sql("INSERT INTO n (id, mate) VALUES (999, " + id + ")");
      EXPECT_EQ(added ? "" : added.error().code, taken ? "23505" : "") << "mate " << id;
      if (added) run("DELETE FROM n WHERE id = 999");
    }
    for (int i = 1; i <= 12; ++i) {
      const std::string id = std::to_string(i);
      if (std::ranges::any_of(rows, [&](const Row& r) { return r[0] == id; })) continue;
      const std::string parent = rows.front()[0];
      run("INSERT INTO n (id, parent, w) VALUES (" + id + ", " + parent + ", " + id + ")");
      rows.push_back(Row{id, parent, "NULL", "NULL", id});
    }
    for (int w = 1; w <= 12; ++w) {
      std::vector<int> expected;
      for (const Row& r : rows)
        if (r[4] == std::to_string(w)) expected.push_back(std::stoi(r[0]));
      std::ranges::sort(expected);
      std::string text;
      for (int id : expected) text += (text.empty() ? "" : ",") + std::to_string(id);
      EXPECT_EQ(ids("w = " + std::to_string(w)), text) << "w = " << w;
    }
  }

  // Every entry of the local database's indexes belongs to a row that holds its values.
  void expect_sound() {
    if (!local) return;
    auto report = local->verify();
    ASSERT_TRUE(report) << report.error().message;
    for (const auto& issue : report->issues) ADD_FAILURE() << issue.table << " " << issue.kind << " " << issue.detail;
  }

  Principal admin;
  TempDir dir;
  std::shared_ptr<Database> local;
  std::shared_ptr<FakeLayout> layout;
  std::shared_ptr<SpreadDatabase> spread;
};

TEST_P(ActionRows, StatementsWriteRowsAsTheirActionsLeftThem) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.statement);
    run("DROP TABLE IF EXISTS n");
    run(kTable);
    run("CREATE INDEX n_parent ON n (parent)");
    run("CREATE INDEX n_owner ON n (owner)");
    run("CREATE INDEX n_w ON n (w, parent)");
    for (const char* r : kRows) run(r);

    auto done = sql(c.statement);
    ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
    EXPECT_EQ(done->row_count, c.count);
    EXPECT_EQ(result_text(run("SELECT id, parent, owner, mate, w FROM n ORDER BY id")), c.rows);
    expect_sound();
    expect_entries_match(parse_rows(c.rows));
    expect_sound();
  }
}

// RETURNING gives every chosen row, as the statement chose it, those a cascade took first too.
TEST_P(ActionRows, ADeleteReturnsTheRowsACascadeTookFirst) {
  run(kTable);
  for (const char* r : kRows) run(r);
  auto done = sql("DELETE FROM n WHERE id >= 8 RETURNING id, owner");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->row_count, 5);
  std::vector<std::string> returned;
  for (const auto& row : done->rows) returned.push_back(row.at(0).to_text() + ":" + row.at(1).to_text());  // NULL: ""
  std::ranges::sort(returned);
  EXPECT_EQ(returned, (std::vector<std::string>{"10:", "11:9", "12:", "8:", "9:8"}));
  EXPECT_EQ(ids("id > 0"), "1,2,3,4,5,6,7");
}

INSTANTIATE_TEST_SUITE_P(LocalAndSpread, ActionRows, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Spread" : "Local"; });

}  // namespace
}  // namespace tarvik::core::testing
