#pragma once

// A fresh database with the SQL statement layer installed, for statement tests:
//   run("CREATE TABLE t (a int)");            // must succeed
//   EXPECT_EQ(fail("SELECT x").code, "42703");
//   auto r = run("SELECT 1", user);           // as a non-admin caller

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../../tarvik-storage/tests/storage_test_util.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/storage_tx.hpp"

namespace tarvik::core::testing {

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = Database::make(fresh_store(dir), nullptr, sql_statement_engine());
    admin.role = "admin";
    admin.admin = true;
    user.role = "app";
  }

  StatementResult run(const std::string& sql, const Principal& who, const std::vector<Value>& params = {}) {
    auto r = db->run_sql(who, sql, params);
    EXPECT_TRUE(r.has_value()) << sql << "\n  -> " << (r ? "" : r.error().code + " " + r.error().message);
    return r ? std::move(*r) : StatementResult{};
  }
  StatementResult run(const std::string& sql) { return run(sql, admin); }

  SqlError fail(const std::string& sql, const Principal& who, const std::vector<Value>& params = {}) {
    auto r = db->run_sql(who, sql, params);
    EXPECT_FALSE(r.has_value()) << sql << " succeeded";
    return r ? SqlError{} : r.error();
  }
  SqlError fail(const std::string& sql) { return fail(sql, admin); }

  // Definitions the SQL front cannot write yet (grants, row-level security, secondary indexes,
  // aliases) are changed in the catalog directly.
  void change_table(const std::string& name, const std::function<void(TableDef&)>& fn) {
    StorageTx tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
    TableDef def = load_table_def(tx, name).value().value();
    fn(def);
    ASSERT_TRUE(save_table_def(tx, def));
    ASSERT_TRUE(std::move(tx).commit());
  }

  TempDir dir;
  std::shared_ptr<Database> db;
  Principal admin;
  Principal user;
};

}  // namespace tarvik::core::testing
