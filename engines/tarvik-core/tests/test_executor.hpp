/*
 * Turns short text commands into ParsedStatements and runs them on the transaction held by the
 * ExecContext. Parsing fixes the kind, the word count and whether the statement writes; execution
 * splits the stored text again and trusts those counts. Data writes go to storage first and are
 * then added to ctx.changes, so a failed write captures nothing. Transaction words are classified
 * but have no effect on storage here. The engine keeps no state between calls, which lets one
 * instance serve many databases.
 */
#pragma once

// A tiny statement language for the storage tests, installed as the statement engine. It
// works on the tree "t" and captures row changes like data modification does:
//   GET k | COUNT                   queries
//   PUT k v | DEL k | ADD k n       writes (ADD reads k as a number, default 0, and adds n)
//   SEQ name                        next sequence value, as the row count
//   FAIL code                       fails with that SQLSTATE
//   QPUT k v                        a query that writes, and says so when parsed
//   SPUT k v                        a query that writes without saying so (fails on a snapshot)
//   EXPLAIN [ANALYZE] stmt, DO ..., BEGIN, COMMIT, ROLLBACK [TO x], SAVEPOINT x, RELEASE x
// Statements are separated by ';'. Any other word is a syntax error.

#include <sstream>

#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-core/session/exec_context.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::core::testing {

class TestExecutor : public StatementEngine {
 public:
  // One bad statement rejects the whole text: "PUT a 1; NOPE" returns 42601 and no statements.
  // Blank parts are skipped, so "GET a;;" gives one statement.
  std::expected<std::vector<ParsedStatement>, SqlError> parse_statements(const std::string& sql) override {
    std::vector<ParsedStatement> out;
    std::stringstream ss(sql);
    std::string part;
    while (std::getline(ss, part, ';')) {
      auto words = split(part);
      if (words.empty()) continue;
      auto st = parse_words(words);
      if (!st) return std::unexpected(st.error());
      out.push_back(std::move(*st));
    }
    return out;
  }

  // Indexes w without checks because parse_words has already matched the word count of the storage
  // commands; a ParsedStatement built by hand must keep to the same counts.
  std::expected<StatementResult, SqlError> execute_statement(ExecContext& ctx,
                                                             const ParsedStatement& st) override {
    auto w = split(st.sql);
    StatementResult r;
    auto& tx = ctx.tx;
    const std::string& op = w[0];
    if (op == "GET") {
      auto v = tx.get("t", w[1]);
      if (!v) return std::unexpected(v.error());
      r.command = "SELECT";
      r.columns.push_back({"v", "text"});
      // A missing key gives an empty result, not a row holding NULL, so row_count is 0.
      if (*v) r.rows.push_back({Value::text(**v)});
      r.row_count = r.rows.size();
    } else if (op == "COUNT") {
      auto all = tx.scan_tree("t");
      if (!all) return std::unexpected(all.error());
      r.command = "SELECT";
      r.row_count = all->size();
    } else if (op == "PUT" || op == "QPUT" || op == "SPUT") {
      // The old value must be read before the put: it decides between insert and update and
      // becomes the old row of the change.
      auto before = tx.get("t", w[1]);
      if (!before) return std::unexpected(before.error());
      if (auto p = tx.put("t", w[1], w[2]); !p) return std::unexpected(p.error());
      ctx.changes.push_back(item(*before ? "update" : "insert", w[1], *before, w[2]));
      // QPUT and SPUT are parsed as queries, so they answer as SELECT even though they store a row
      // and capture a change.
      r.command = op == "PUT" ? "INSERT" : "SELECT";
      r.row_count = 1;
    } else if (op == "DEL") {
      auto before = tx.get("t", w[1]);
      if (!before) return std::unexpected(before.error());
      auto d = tx.del("t", w[1]);
      if (!d) return std::unexpected(d.error());
      // Deleting an absent key succeeds with row_count 0 and captures no change.
      if (*d) ctx.changes.push_back(item("delete", w[1], *before, std::nullopt));
      r.command = "DELETE";
      r.row_count = *d ? 1 : 0;
    } else if (op == "ADD") {
      auto before = tx.get("t", w[1]);
      if (!before) return std::unexpected(before.error());
      // On a missing key, ADD n 5 stores 5 and a following ADD n 3 returns 8. std::stoll throws on
      // text that is not a number, so ADD needs a numeric operand and a key that holds a number.
      long long now = (*before ? std::stoll(**before) : 0) + std::stoll(w[2]);
      if (auto p = tx.put("t", w[1], std::to_string(now)); !p) return std::unexpected(p.error());
      ctx.changes.push_back(item("update", w[1], *before, std::to_string(now)));
      r.command = "UPDATE";
      r.rows.push_back({Value::text(std::to_string(now))});
      r.row_count = 1;
    } else if (op == "SEQ") {
      auto v = tx.next_sequence_value(w[1]);
      if (!v) return std::unexpected(v.error());
      r.command = "SELECT";
      r.row_count = static_cast<std::uint64_t>(*v);
    } else if (op == "FAIL") {
      return std::unexpected(SqlError{w[1], "asked to fail"});
    } else {
      // Words without a storage action, such as BEGIN or DO, come here and return themselves as
      // the command.
      r.command = op;
    }
    return r;
  }

  // Describes the statement without running it: GET a gives the single line "Plan GET a".
  std::expected<std::vector<std::string>, SqlError> explain_statement(ExecContext&,
                                                                      const ParsedStatement& st) override {
    return std::vector<std::string>{"Plan " + st.sql};
  }

  // Reports the tree "t" as one table with as many rows as it has keys, and adds no issues.
  std::expected<VerifyReport, SqlError> verify_database(ExecContext& ctx) override {
    auto all = ctx.tx.scan_tree("t");
    if (!all) return std::unexpected(all.error());
    VerifyReport v;
    v.tables = 1;
    v.rows = all->size();
    return v;
  }
  // The engine may be shared, but each call hands out a new queue.
  std::shared_ptr<StatementRunner> make_runner() override { return std::make_shared<CommitQueue>(); }

  static std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> w;
    std::stringstream ss(s);
    std::string x;
    while (ss >> x) w.push_back(x);
    return w;
  }

 private:
  // A side without a value leaves its row unset: an insert has no old row and a delete no new one.
  static ChangeItem item(std::string op, const std::string& k, const std::optional<std::string>& old,
                         const std::optional<std::string>& now) {
    ChangeItem c;
    c.table = "t";
    c.op = std::move(op);
    auto row = [&](const std::string& v) {
      JsonObject o;
      o.set("k", JsonValue(k));
      o.set("v", JsonValue(v));
      return JsonValue(std::move(o));
    };
    if (old) c.old_row = row(*old);
    if (now) c.new_row = row(*now);
    return c;
  }

  // Needs at least one word. parse_statements drops blank parts, and the EXPLAIN branch checks the
  // length before it recurses.
  std::expected<ParsedStatement, SqlError> parse_words(const std::vector<std::string>& w) {
    // The number counts the command word too, so PUT k v is 3. EXPLAIN, DO and ROLLBACK vary in
    // length and are handled before the lookup.
    static const std::map<std::string, std::pair<StatementKind, std::size_t>> table = {
        {"GET", {StatementKind::Query, 2}},    {"COUNT", {StatementKind::Query, 1}},
        {"QPUT", {StatementKind::Query, 3}},   {"SPUT", {StatementKind::Query, 3}},
        {"PUT", {StatementKind::Insert, 3}},
        {"DEL", {StatementKind::Delete, 2}},   {"ADD", {StatementKind::Update, 3}},
        {"SEQ", {StatementKind::Other, 2}},    {"FAIL", {StatementKind::Other, 2}},
        {"BEGIN", {StatementKind::Begin, 1}},  {"COMMIT", {StatementKind::Commit, 1}},
        {"SAVEPOINT", {StatementKind::Savepoint, 2}}, {"RELEASE", {StatementKind::ReleaseSavepoint, 2}},
    };
    ParsedStatement st;
    // Joining with single spaces evens out the text: "PUT  a   1" is kept as "PUT a 1".
    for (auto& x : w) st.sql += (st.sql.empty() ? "" : " ") + x;
    if (w[0] == "EXPLAIN") {
      st.kind = StatementKind::Explain;
      std::size_t at = 1;
      // The inner statement starts at word 1, or at word 2 after ANALYZE; a bare "EXPLAIN ANALYZE"
      // therefore ends too early and is a syntax error.
      if (w.size() > 1 && w[1] == "ANALYZE") st.analyze = true, at = 2;
      if (w.size() <= at) return std::unexpected(SqlError{"42601", "syntax error at end of input"});
      auto inner = parse_words(std::vector<std::string>(w.begin() + at, w.end()));
      if (!inner) return std::unexpected(inner.error());
      st.inner = std::make_shared<ParsedStatement>(std::move(*inner));
      return st;
    }
    if (w[0] == "DO") {
      st.kind = StatementKind::Do;
      return st;
    }
    if (w[0] == "ROLLBACK") {
      st.kind = StatementKind::Rollback;
      // Just the three-word form names a savepoint; other forms leave it unset.
      if (w.size() == 3 && w[1] == "TO") st.savepoint = SavepointName{w[2], false};
      return st;
    }
    auto it = table.find(w[0]);
    if (it == table.end() || w.size() != it->second.second)
      return std::unexpected(SqlError{"42601", "syntax error at or near \"" + w[0] + "\""});
    st.kind = it->second.first;
    // BEGIN, COMMIT and the savepoint words count as writes too, since they are not queries.
    // EXPLAIN, DO and ROLLBACK returned earlier and keep the default flag.
    st.writes = st.kind != StatementKind::Query || w[0] == "QPUT";
    if (st.kind == StatementKind::Savepoint || st.kind == StatementKind::ReleaseSavepoint)
      st.savepoint = SavepointName{w[1], false};
    return st;
  }
};

// The one TestExecutor the storage tests give their databases.
inline std::shared_ptr<StatementEngine> test_executor() {
  // A function-local static is built once, on first use, even when several threads call at the
  // same time.
  static const std::shared_ptr<StatementEngine> engine = std::make_shared<TestExecutor>();
  return engine;
}

}  // namespace tarvik::core::testing
