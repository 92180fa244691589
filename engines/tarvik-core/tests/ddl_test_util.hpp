/*
 * Each lookup opens its own snapshot, so it sees what earlier statements stored, while
 * expect_error checks how a statement is refused.
 */
#pragma once

// Reading back what data-definition statements stored.

#include "sql_fixture.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::core::testing {

class DdlTest : public SqlTest {
 protected:
  // A failed load and a missing table both fail the test, yet the caller gets an empty TableDef
  // and runs on.
  TableDef table(const std::string& name) {
    auto tx = db->begin_snapshot();
    EXPECT_TRUE(tx.has_value());
    auto def = load_table_def(*tx, name);
    EXPECT_TRUE(def.has_value() && def->has_value()) << "no table " << name;
    return def && *def ? **def : TableDef{};
  }
  bool has_table(const std::string& name) {
    auto tx = db->begin_snapshot();
    auto def = load_table_def(*tx, name);
    return def && def->has_value();
  }
  // An absent key gives nullopt and passes; a failed read gives nullopt too but fails the test.
  std::optional<std::string> meta(const std::string& key) {
    auto tx = db->begin_snapshot();
    auto v = tx->get_meta(key);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
  void expect_error(const std::string& sql, const std::string& code, const std::string& message,
                    const Principal* who = nullptr) {
    auto e = fail(sql, who ? *who : admin);
    EXPECT_EQ(e.code, code) << sql << ": " << e.message;
    EXPECT_EQ(e.message, message) << sql;
  }
};

}  // namespace tarvik::core::testing
