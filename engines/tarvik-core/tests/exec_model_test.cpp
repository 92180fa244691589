// Random INSERT, UPDATE, DELETE and SELECT statements over a parent and a child table, run
// both here and in SQLite on the same data: every write must succeed or fail in both, and
// every query must give the same rows. The statements keep to what the two dialects read
// alike (integer arithmetic without division, explicit NULLS LAST, immediate key checks).

#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "exec_dml_fixture.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

// Wraps one in-memory SQLite connection that serves as the reference answer. Rows come back as
// plain strings, in the same shape as_text gives the engine's rows, so the two can be compared
// directly.
class Oracle {
 public:
  Oracle() {
    // ":memory:" gives every Oracle its own empty database, which vanishes when the destructor
    // closes the handle.
    sqlite3_open(":memory:", &db_);
    // SQLite leaves foreign keys unenforced by default, per connection. Without this line an
    // insert into c with an unknown pid would succeed there, and ON DELETE CASCADE would do
    // nothing.
    exec("PRAGMA foreign_keys = ON");
  }
  ~Oracle() { sqlite3_close(db_); }
  // The handle is owned here and closed in the destructor, so a copy would close it twice.
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  // Whether the statement succeeded; rows (as text, NULL for null) in `out`.
  bool run(const std::string& sql, std::vector<std::vector<std::string>>* out = nullptr) {
    sqlite3_stmt* st = nullptr;
    // Prepare compiles only the first statement in the text, so pass one statement per call. On an
    // error it leaves st null, which is why this path returns without finalizing.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      last_error_ = sqlite3_errmsg(db_);
      return false;
    }
    int rc;
    // Stepping is what executes the statement, so the loop runs to the end even when the caller
    // wants no rows; a write normally reaches SQLITE_DONE at the first step.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (!out) continue;
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // A null pointer stands for SQL NULL. The text belongs to SQLite and lasts only until the
        // next step, hence the copy into a string. A text value spelled NULL would look the same
        // as a null, but the generators never store one.
        auto* t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out->push_back(std::move(row));
    }
    // The message is taken before finalize, while it still describes the step that failed.
    if (rc != SQLITE_DONE) last_error_ = sqlite3_errmsg(db_);
    // Finalizing on success and failure alike matters for the destructor: sqlite3_close refuses to
    // close a connection that still has open statements.
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
  }
  // For statements that have to work, such as the schema. ASSERT_TRUE needs a void function and
  // returns only from this one, so a failure is recorded but the calling test goes on.
  void exec(const std::string& sql) { ASSERT_TRUE(run(sql)) << sql << ": " << last_error_; }
  const std::string& last_error() const { return last_error_; }

 private:
  sqlite3* db_ = nullptr;
  std::string last_error_;
};

// Turns the engine's typed rows into the strings Oracle::run produces, including the word NULL for
// nulls. The comparison therefore rests on to_text spelling a value as SQLite does.
std::vector<std::vector<std::string>> as_text(const StatementResult& r) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : r.rows) {
    std::vector<std::string> t;
    for (const auto& v : row) t.push_back(v.is_null() ? "NULL" : v.to_text());
    out.push_back(std::move(t));
  }
  return out;
}

// Flattens rows into one string, so a mismatch prints both tables in full. A row holding 1 and
// null becomes "1,NULL," and a newline; no rows give an empty string.
std::string show(const std::vector<std::vector<std::string>>& rows) {
  std::string s;
  for (const auto& r : rows) {
    for (const auto& v : r) s += v + ",";
    s += "\n";
  }
  return s;
}

class ExecModelTest : public DmlTest {
 protected:
  // The seed is fixed and GoogleTest builds a new fixture for each test, so a rerun of the same
  // build repeats the same statements and a reported step can be reached again. Adding or removing
  // a pick call shifts everything drawn after it.
  std::mt19937 rng{20261219};
  // Both ends are included: pick(0, 9) has ten outcomes.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  std::string num(int lo, int hi) { return std::to_string(pick(lo, hi)); }
  // Null comes up once in six draws on average.
  std::string maybe_null(int lo, int hi) { return pick(0, 5) == 0 ? "NULL" : num(lo, hi); }

  // Returns one random write. Ids are drawn from small ranges, so inserts soon meet ids already
  // taken, and child rows may name parents that are not there. A failing statement is a normal
  // outcome; callers compare whether both sides failed.
  std::string write_statement() {
    switch (pick(0, 9)) {
      case 0:
      case 1:
        return "INSERT INTO p VALUES (" + num(1, 40) + ", 'n" + num(0, 5) + "', " + maybe_null(-50, 50) + ")";
      case 2:
      case 3:
        // Two rows in one statement succeed or fail together. If the second has a taken id or an
        // unknown pid, the first must not stay behind either, and a later query would show it if
        // it did.
        return "INSERT INTO c VALUES (" + num(1, 120) + ", " + maybe_null(1, 45) + ", " + maybe_null(0, 20) +
               ", 'x" + num(0, 3) + "'), (" + num(1, 120) + ", " + maybe_null(1, 45) + ", " + num(0, 20) + ", NULL)";
      case 4:
        return "UPDATE p SET score = score + " + num(-5, 5) + ", name = 'n" + num(0, 5) + "' WHERE id < " + num(1, 40);
      case 5:
        // Rows with a null qty match the second condition but stay null, since arithmetic on null
        // gives null. A qty of 7 with 3 drawn becomes 7 * 2 - 3 = 11.
        return "UPDATE c SET qty = qty * 2 - " + num(0, 9) + " WHERE pid = " + num(1, 40) + " OR qty IS NULL";
      case 6:
        // An unknown pid fails only when a row has the chosen id; with no such row the statement
        // changes nothing and succeeds.
        return "UPDATE c SET pid = " + maybe_null(1, 45) + " WHERE id = " + num(1, 120);
      case 7:
        // Removing a parent also removes its children through the cascade, so this write changes
        // both tables. A null score does not satisfy the second condition.
        return "DELETE FROM p WHERE id = " + num(1, 40) + " OR score > " + num(30, 60);
      case 8:
        // The note condition spares the rows whose note is null, such as those from the second
        // half of the two-row insert above.
        return "DELETE FROM c WHERE qty > " + num(10, 40) + " AND note IS NOT NULL";
      default:
        return "INSERT INTO p SELECT id + 100, name, qty FROM c WHERE id < " + num(1, 30);
    }
  }

  // Queries with a complete ORDER BY, so both sides give one order.
  std::string query() {
    switch (pick(0, 5)) {
      case 0:
        return "SELECT id, name, score FROM p WHERE score > " + num(-30, 30) + " OR name = 'n" + num(0, 5) +
               "' ORDER BY id";
      case 1:
        return "SELECT c.id, c.qty, p.name FROM c JOIN p ON c.pid = p.id WHERE c.qty < " + num(0, 30) +
               " ORDER BY c.id";
      case 2:
        // NULLS LAST is spelled out because SQLite puts nulls first in an ascending order by
        // default. Rows with a null pid form one group.
        return "SELECT pid, count(*), sum(qty), min(note) FROM c GROUP BY pid ORDER BY pid NULLS LAST";
      case 3:
        // A parent without children still gives a row, with a count of 0 and a null max. A drawn
        // bound of 0 keeps such parents, while 1 or 2 drops them.
        return "SELECT p.id, count(c.id), max(c.qty) FROM p LEFT JOIN c ON c.pid = p.id GROUP BY p.id "
               "HAVING count(c.id) >= " + num(0, 2) + " ORDER BY p.id";
      case 4:
        // Many rows can share a qty, so id breaks the ties; without it LIMIT and OFFSET could cut
        // different rows on each side.
        return "SELECT id, qty FROM c ORDER BY qty DESC NULLS LAST, id LIMIT " + num(1, 8) + " OFFSET " + num(0, 5);
      default:
        return "SELECT DISTINCT name FROM p WHERE id IN (SELECT pid FROM c WHERE qty IS NOT NULL) ORDER BY name";
    }
  }
};

TEST_F(ExecModelTest, RandomStatementsAgreeWithSqlite) {
  Oracle oracle;
  const char* schema[] = {
      "CREATE TABLE p (id int PRIMARY KEY, name text, score int)",
      "CREATE TABLE c (id int PRIMARY KEY, pid int REFERENCES p (id) ON DELETE CASCADE, qty int, note text)",
  };
  // Both engines get the same schema text, parent first because c refers to p.
  for (const char* s : schema) {
    run(s);
    oracle.exec(s);
  }
  int failures = 0;
  for (int step = 0; step < 400; ++step) {
    // About one step in three reads. A read also checks the writes before it, including that
    // failed ones left nothing behind.
    if (pick(0, 2) == 0) {
      std::string sql = query();
      auto ours = db->run_sql(admin, sql);
      ASSERT_TRUE(ours.has_value()) << sql << ": " << ours.error().message;
      std::vector<std::vector<std::string>> theirs;
      ASSERT_TRUE(oracle.run(sql, &theirs)) << sql << ": " << oracle.last_error();
      // ASSERT ends the test at the first difference. Once the two sides hold different rows,
      // later steps would only report consequences of it.
      ASSERT_EQ(show(as_text(*ours)), show(theirs)) << "step " << step << ": " << sql;
    } else {
      std::string sql = write_statement();
      auto ours = db->run_sql(admin, sql);
      bool theirs = oracle.run(sql);
      ASSERT_EQ(ours.has_value(), theirs) << "step " << step << ": " << sql << "\n  ours: "
                                          << (ours ? "ok" : ours.error().message) << "\n  sqlite: "
                                          << (theirs ? "ok" : oracle.last_error());
      // Both outcomes are known to be equal here, so counting SQLite's failures counts the
      // engine's too.
      failures += theirs ? 0 : 1;
    }
  }
  // The mix must exercise both outcomes of the key checks.
  EXPECT_GT(failures, 10);
  std::vector<std::vector<std::string>> theirs;
  oracle.run("SELECT count(*) FROM c", &theirs);
  EXPECT_EQ(rows("SELECT count(*) FROM c"), theirs[0][0]);
}

// The same comparison over tables whose reads go through secondary, partial, expression and
// unique indexes, with upserts among the writes and indexes created and dropped while rows
// change, so that every indexed read must agree with SQLite's.
TEST_F(ExecModelTest, IndexedReadsAndUpsertsAgreeWithSqlite) {
  Oracle oracle;
  const std::vector<std::string> schema = {
      "CREATE TABLE p (id int PRIMARY KEY, name text, score int)",
      "CREATE TABLE c (id int PRIMARY KEY, pid int REFERENCES p (id) ON DELETE CASCADE, qty int, note text)",
      "CREATE INDEX c_qty ON c (qty)",
      "CREATE INDEX c_pid_qty ON c (pid, qty)",
      "CREATE INDEX c_live ON c (note, qty) WHERE note IS NOT NULL",
      "CREATE INDEX p_lower ON p (lower(name))",
      "CREATE UNIQUE INDEX p_name_score ON p (name, score)",
  };
  for (const auto& s : schema) {
    run(s);
    oracle.exec(s);
  }
  // Inserts with a conflict clause, aimed in turn at the primary key, at no named key, and at the
  // unique index p_name_score.
  auto upsert = [&] {
    switch (pick(0, 3)) {
      case 0:
        // excluded is the row that was offered and p the one stored: a stored score of 5 and an
        // offered -8 give -3. If the stored score is null, the WHERE leaves the row alone and the
        // statement still succeeds. The new name and score can still clash with another row in
        // p_name_score, which this conflict target does not cover.
        return "INSERT INTO p VALUES (" + num(1, 40) + ", 'n" + num(0, 5) + "', " + maybe_null(-20, 20) +
               ") ON CONFLICT (id) DO UPDATE SET score = excluded.score + p.score, name = excluded.name "
               "WHERE p.score IS NOT NULL";
      case 1:
        // With no target named, a clash on either the id or the name and score pair skips just
        // that row, so one of the two may go in without the other.
        return "INSERT INTO p VALUES (" + num(1, 40) + ", 'n" + num(0, 5) + "', " + num(-20, 20) + "), (" +
               num(41, 60) + ", 'n" + num(0, 5) + "', " + num(-20, 20) + ") ON CONFLICT DO NOTHING";
      case 2:
        // The target lists the columns in the other order than the index does, and must still be
        // matched to it. An id that is taken by a row with another name or score is outside the
        // target and makes the statement fail.
        return "INSERT INTO p VALUES (" + num(61, 90) + ", 'n" + num(0, 5) + "', " + num(-5, 5) +
               ") ON CONFLICT (score, name) DO UPDATE SET score = p.score + 100";
      default:
        // On a taken id only qty changes; the stored pid and note stay.
        return "INSERT INTO c VALUES (" + num(1, 120) + ", " + maybe_null(1, 45) + ", " + maybe_null(0, 20) + ", " +
               (pick(0, 2) ? "'x" + num(0, 3) + "'" : std::string("NULL")) +
               ") ON CONFLICT (id) DO UPDATE SET qty = excluded.qty, note = c.note";
    }
  };
  // Each form has a condition that one of the indexes can serve. All sort by id, so the answer
  // does not depend on which index, if any, was read.
  auto indexed_query = [&] {
    switch (pick(0, 6)) {
      case 0: return "SELECT id, pid, note FROM c WHERE qty = " + num(0, 20) + " ORDER BY id";
      case 1:
        // Equality on the first column of c_pid_qty and a range on the second; the next form uses
        // the first column alone.
        return "SELECT id, qty FROM c WHERE pid = " + num(1, 45) + " AND qty >= " + num(0, 15) + " ORDER BY id";
      case 2: return "SELECT id, qty FROM c WHERE pid = " + num(1, 45) + " ORDER BY id";
      // The bounds are drawn separately and may be reversed, as in BETWEEN 9 AND 6, which must
      // give no rows.
      case 3: return "SELECT id, pid FROM c WHERE qty BETWEEN " + num(0, 10) + " AND " + num(5, 25) + " ORDER BY id";
      // Repeats the condition of the partial index c_live, so a planner can see that the index
      // holds every row wanted.
      case 4: return "SELECT id, qty FROM c WHERE note = 'x" + num(0, 3) + "' AND note IS NOT NULL ORDER BY id";
      case 5: return "SELECT id, score FROM p WHERE lower(name) = 'n" + num(0, 5) + "' ORDER BY id";
      default: return "SELECT id FROM p WHERE name = 'n" + num(0, 5) + "' AND score = " + num(-20, 20) + " ORDER BY id";
    }
  };
  int upserts = 0;
  for (int step = 0; step < 500; ++step) {
    std::string sql;
    // Of twenty values, 0 to 5 read, 6 to 10 upsert, 11 drops or creates c_pid_qty, and the rest
    // are plain writes. Nothing tracks whether c_pid_qty exists: dropping it when absent or
    // creating it twice has to fail on both sides.
    const int kind = pick(0, 19);
    if (kind < 6) {
      sql = indexed_query();
      auto ours = db->run_sql(admin, sql);
      ASSERT_TRUE(ours.has_value()) << sql << ": " << ours.error().message;
      std::vector<std::vector<std::string>> theirs;
      ASSERT_TRUE(oracle.run(sql, &theirs)) << sql << ": " << oracle.last_error();
      ASSERT_EQ(show(as_text(*ours)), show(theirs)) << "step " << step << ": " << sql;
      continue;
    }
    if (kind < 11) {
      sql = upsert();
      ++upserts;
    } else if (kind == 11) {
      // An index dropped and made again over the rows as they are now.
      sql = pick(0, 1) ? "DROP INDEX c_pid_qty" : "CREATE INDEX c_pid_qty ON c (pid, qty)";
    } else {
      sql = write_statement();
    }
    auto ours = db->run_sql(admin, sql);
    bool theirs = oracle.run(sql);
    ASSERT_EQ(ours.has_value(), theirs) << "step " << step << ": " << sql << "\n  ours: "
                                        << (ours ? "ok" : ours.error().message) << "\n  sqlite: "
                                        << (theirs ? "ok" : oracle.last_error());
  }
  EXPECT_GT(upserts, 50);
  // Compares both tables whole at the end, which also catches rows the random reads never touched.
  for (const char* t : {"p", "c"}) {
    std::vector<std::vector<std::string>> theirs;
    std::string all = std::string("SELECT * FROM ") + t + " ORDER BY id";
    ASSERT_TRUE(oracle.run(all, &theirs));
    EXPECT_EQ(show(as_text(run(all))), show(theirs)) << t;
  }
  // The reads above went through the indexes, and the entries match the rows.
  EXPECT_NE(rows("EXPLAIN SELECT id FROM c WHERE qty = 3").find("Index scan on c using c_qty"), std::string::npos);
  auto report = db->verify();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->issues.empty());
}

// Columns added, dropped and renamed between writes: the stored rows must follow each change
// the way SQLite's do, defaults filled in for the rows already there, and reads through an
// index on a column that is renamed and moves left as others are dropped must still agree.
TEST_F(ExecModelTest, AlterTableColumnsAgreeWithSqlite) {
  Oracle oracle;
  for (const char* s : {"CREATE TABLE a (id int PRIMARY KEY, w int, v int)", "CREATE INDEX a_v ON a (v)"}) {
    run(s);
    oracle.exec(s);
  }
  // Mirrors the columns of the table apart from id, in table order. Leaving id out keeps it from
  // being dropped, renamed or updated, so ORDER BY id always works.
  std::vector<std::string> columns = {"w", "v"};
  std::string indexed = "v";  // never dropped: SQLite refuses to drop an indexed column
  // One counter numbers both added and renamed columns, as in c0, r1, c2, so no name is ever used
  // twice.
  int next = 0, altered = 0;
  // Returns a copy of the name. The list is never empty, because a drop needs more than two
  // entries.
  auto any_column = [&] { return columns[static_cast<std::size_t>(pick(0, static_cast<int>(columns.size()) - 1))]; };
  for (int step = 0; step < 300; ++step) {
    std::string sql;
    const int kind = pick(0, 11);
    // With six columns already there this branch is passed over and the step becomes an insert
    // further down; the same happens to a drop when only two are left.
    if (kind == 0 && columns.size() < 6) {
      std::string name = "c" + std::to_string(next++);
      const int form = pick(0, 2);
      // Rows already stored read as null in the first form and as the default in the others.
      // SQLite accepts an added NOT NULL column only with a default that is not null.
      sql = "ALTER TABLE a ADD COLUMN " + name + " int" +
            (form == 0 ? "" : form == 1 ? " DEFAULT " + num(-9, 9) : " NOT NULL DEFAULT " + num(0, 9));
      columns.push_back(name);
    } else if (kind == 1 && columns.size() > 2) {
      std::string name = any_column();
      if (name == indexed) continue;
      sql = "ALTER TABLE a DROP COLUMN " + name;
      // The list changes before the statement runs, so it is right only if the ALTER succeeds on
      // both sides.
      std::erase(columns, name);
    } else if (kind == 2) {
      std::string from = any_column(), to = "r" + std::to_string(next++);
      sql = "ALTER TABLE a RENAME COLUMN " + from + " TO " + to;
      // Replacing in place keeps the column's position. from has to be a copy: a reference into
      // columns would change during the replace, and the comparison with indexed below would then
      // miss.
      std::replace(columns.begin(), columns.end(), from, to);
      if (from == indexed) indexed = to;
    } else if (kind <= 6) {
      sql = "INSERT INTO a (id";
      std::string values = num(1, 60);
      // Each column is listed about two times in three. One left out takes its default, or null
      // without one; an explicit null in a NOT NULL column must be refused by both.
      for (const auto& c : columns)
        if (pick(0, 2) != 0) {
          sql += ", " + c;
          values += ", " + maybe_null(-20, 20);
        }
      sql += ") VALUES (" + values + ")";
    } else if (kind == 7) {
      const std::string c = any_column();
      sql = "UPDATE a SET " + c + " = " + c + " + " + num(-3, 3) + " WHERE id < " + num(1, 60);
    } else if (kind == 8) {
      sql = "DELETE FROM a WHERE id = " + num(1, 60);
    } else {
      const std::string c = any_column();
      const int form = pick(0, 2);
      // SELECT * also checks the number and order of columns after the changes. The last form
      // filters on the indexed column under its current name.
      sql = form == 0   ? "SELECT * FROM a ORDER BY id"
            : form == 1 ? "SELECT " + c + ", count(*) FROM a GROUP BY " + c + " ORDER BY " + c + " NULLS LAST"
                        : "SELECT * FROM a WHERE " + indexed + " = " + num(-20, 20) + " ORDER BY id";
      auto ours = db->run_sql(admin, sql);
      ASSERT_TRUE(ours.has_value()) << sql << ": " << ours.error().message;
      std::vector<std::vector<std::string>> theirs;
      ASSERT_TRUE(oracle.run(sql, &theirs)) << sql << ": " << oracle.last_error();
      ASSERT_EQ(show(as_text(*ours)), show(theirs)) << "step " << step << ": " << sql;
      continue;
    }
    auto ours = db->run_sql(admin, sql);
    const bool theirs = oracle.run(sql);
    ASSERT_EQ(ours.has_value(), theirs) << "step " << step << ": " << sql << "\n  ours: "
                                        << (ours ? "ok" : ours.error().message) << "\n  sqlite: "
                                        << (theirs ? "ok" : oracle.last_error());
    if (theirs && sql.starts_with("ALTER")) ++altered;
  }
  EXPECT_GT(altered, 30);
  std::vector<std::vector<std::string>> theirs;
  ASSERT_TRUE(oracle.run("SELECT * FROM a ORDER BY id", &theirs));
  EXPECT_EQ(show(as_text(run("SELECT * FROM a ORDER BY id"))), show(theirs));
  // Agreement over an almost empty table would show little, so enough rows must have survived.
  EXPECT_GT(theirs.size(), 10u);
  // The index keeps the name a_v however often its column is renamed, so the plan is asked for
  // with the current column name.
  EXPECT_NE(rows("EXPLAIN SELECT id FROM a WHERE " + indexed + " = 3").find("using a_v"), std::string::npos);
  auto report = db->verify();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->issues.empty());
}

}  // namespace

namespace {

// A view answers as its query does, here and in SQLite, through the same random writes:
// views over joins and groups, and simple views over one table that take the caller's WHERE
// into their own query (by key, by index, by range, and one WHERE they cannot take).
TEST_F(ExecModelTest, ViewsAnswerAsTheirQueries) {
  Oracle oracle;
  const char* schema[] = {
      "CREATE TABLE p (id int PRIMARY KEY, name text, score int)",
      "CREATE TABLE c (id int PRIMARY KEY, pid int REFERENCES p (id) ON DELETE CASCADE, qty int, note text)",
      "CREATE INDEX c_pid ON c (pid)",
      "CREATE VIEW pc AS SELECT c.id, c.qty, p.name, p.score FROM c JOIN p ON c.pid = p.id",
      "CREATE VIEW totals AS SELECT pid, count(*) AS n, sum(qty) AS total FROM c GROUP BY pid",
      "CREATE VIEW pv AS SELECT id, name, score FROM p",
      "CREATE VIEW cheap (cid, parent, qty, note) AS SELECT * FROM c WHERE qty < 10",
  };
  for (const char* s : schema) {
    run(s);
    oracle.exec(s);
  }
  // Pairs a view's name with the same query written as a derived table, so one statement text can
  // be built over either.
  struct Relation {
    const char* view;
    const char* query;
  };
  const Relation pc = {"pc", "(SELECT c.id, c.qty, p.name, p.score FROM c JOIN p ON c.pid = p.id)"};
  const Relation totals = {"totals", "(SELECT pid, count(*) AS n, sum(qty) AS total FROM c GROUP BY pid)"};
  const Relation pv = {"pv", "(SELECT id, name, score FROM p)"};
  // The view renames its columns in its own list; here aliases give the same names, so cid and
  // parent work in both.
  const Relation cheap = {"cheap", "(SELECT id AS cid, pid AS parent, qty, note FROM c WHERE qty < 10)"};
  // Indexed by the k that over receives, so its order must follow the cases there: k of 2 needs
  // totals, k of 4 needs cheap.
  const Relation* relation_of[] = {&pc, &pc, &totals, &pv, &cheap, &pv, &pv};
  // Builds the same outer query over a view name or a parenthesized query. The alias v fits both,
  // and lets the BETWEEN form write v.id.
  auto over = [&](const std::string& relation, int k, const std::string& bound) {
    switch (k) {
      case 0: return "SELECT id, qty, name FROM " + relation + " v WHERE qty < " + bound + " ORDER BY id";
      case 1: return "SELECT name, count(*), max(score) FROM " + relation + " v GROUP BY name ORDER BY name";
      case 2: return "SELECT pid, n, total FROM " + relation + " v WHERE n >= " + bound + " ORDER BY pid NULLS LAST";
      // No ORDER BY is needed, since id is the primary key and at most one row matches.
      case 3: return "SELECT * FROM " + relation + " v WHERE id = " + bound;
      case 4: return "SELECT cid, qty FROM " + relation + " v WHERE parent = " + bound + " AND qty >= 2 ORDER BY cid";
      case 5:
        return "SELECT id, name FROM " + relation + " v WHERE v.id BETWEEN " + bound +
               " AND 40 AND (score IS NULL OR score > 0) ORDER BY id";
      default: return "SELECT id FROM " + relation + " v WHERE score * 2 > " + bound + " AND id < 20 ORDER BY id";
    }
  };
  for (int step = 0; step < 300; ++step) {
    if (pick(0, 1) == 0) {
      // Outcomes are not compared here; if only one side accepted the write, the reads that follow
      // can show the difference.
      std::string w = write_statement();
      (void)db->run_sql(admin, w);
      oracle.run(w);
      continue;
    }
    const int k = pick(0, 6);
    // For totals the bound is compared with a count of children per parent, which stays small, so
    // it is drawn from 1 to 3; a bound near 30 would mostly give empty answers.
    const std::string bound = k == 2 ? num(1, 3) : num(0, 30);
    const std::string view_sql = over(relation_of[k]->view, k, bound);
    const std::string query_sql = over(relation_of[k]->query, k, bound);
    // Three answers are compared: the engine through the view, the engine through the written-out
    // query, and SQLite through the view. If only the first differs, the fault lies in how the
    // view is expanded, not in the query itself.
    auto through_view = db->run_sql(admin, view_sql);
    auto through_query = db->run_sql(admin, query_sql);
    ASSERT_TRUE(through_view.has_value()) << view_sql << ": " << through_view.error().message;
    ASSERT_TRUE(through_query.has_value()) << query_sql << ": " << through_query.error().message;
    std::vector<std::vector<std::string>> theirs;
    ASSERT_TRUE(oracle.run(view_sql, &theirs)) << view_sql << ": " << oracle.last_error();
    ASSERT_EQ(show(as_text(*through_view)), show(theirs)) << "step " << step << ": " << view_sql;
    ASSERT_EQ(show(as_text(*through_query)), show(theirs)) << "step " << step << ": " << query_sql;
  }
}

}  // namespace
