#pragma once

// SqlTest with a compact text form of query results for the data-changing statements' tests:
//   EXPECT_EQ(rows("SELECT a, b FROM t ORDER BY a"), "1,x;2,NULL");

#include <string>

#include "sql_fixture.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::core::testing {

inline std::string result_text(const StatementResult& r) {
  std::string out;
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    if (i) out += ';';
    for (std::size_t j = 0; j < r.rows[i].size(); ++j) {
      if (j) out += ',';
      out += r.rows[i][j].is_null() ? "NULL" : r.rows[i][j].to_text();
    }
  }
  return out;
}

class DmlTest : public SqlTest {
 protected:
  std::string rows(const std::string& sql) { return result_text(run(sql)); }
  // The rows or the error code of a statement, with the table rows it read.
  struct Answer {
    std::string error;
    std::vector<std::vector<Value>> rows;
    std::uint64_t read = 0;
  };
  Answer answer(const std::string& sql, const std::vector<Value>& params = {}) {
    Answer a;
    const std::uint64_t before = table_rows_read();
    auto r = db->run_sql(admin, sql, params);
    a.read = table_rows_read() - before;
    if (r)
      a.rows = std::move(r->rows);
    else
      a.error = r.error().code;
    return a;
  }
  // The EXPLAIN text of a statement, a line each.
  std::string explain(const std::string& sql) {
    std::string plan;
    for (const auto& row : run("EXPLAIN " + sql).rows) plan += row.at(0).as_text() + "\n";
    return plan;
  }
  void script(std::initializer_list<const char*> statements) {
    for (const char* s : statements) run(s);
  }
  // Changes a stored table definition directly, for records whose statements come later
  // (grants, policies, triggers).
  template <class F>
  void edit_table(const std::string& name, F&& change) {
    StorageTx tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
    TableDef def = load_table_def(tx, name).value().value();
    change(def);
    ASSERT_TRUE(save_table_def(tx, def).has_value());
    ASSERT_TRUE(std::move(tx).commit().has_value());
  }
};

}  // namespace tarvik::core::testing
