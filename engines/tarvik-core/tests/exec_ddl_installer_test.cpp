#include "ddl_test_util.hpp"
#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/exec/dml.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

// Constraints added to tables that already hold rows (the path of ALTER TABLE ... ADD
// CONSTRAINT), run on a write transaction that is thrown away afterwards.
class ExecDdlInstaller : public DdlTest {
 protected:
  void SetUp() override {
    DdlTest::SetUp();
    run("CREATE TABLE p (id numeric PRIMARY KEY)");
    run("INSERT INTO p VALUES (1), (5)");
    run("CREATE TABLE t (id int PRIMARY KEY, a int, pid numeric)");
    run("INSERT INTO t VALUES (1, -1, 1), (2, 3, 5), (3, 3, NULL), (4, NULL, NULL)");
  }

  // Installs one kind of pending constraint on t with validation; the error, if any.
  std::optional<SqlError> install_on_t(PendingConstraints pending) {
    auto tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
    std::optional<SqlError> error;
    {
      ExecContext ctx(tx, admin, {}, 0);
      auto def = require_table(ctx, "t").value();
      auto r = install_constraints(ctx, def, std::move(pending), true);
      if (!r) error = r.error();
    }
    std::move(tx).abort();
    return error;
  }
  static PendingConstraints check(const std::string& text) {
    PendingConstraints p;
    p.checks.push_back({std::nullopt, {}, parse_expr_text(text).value()});
    return p;
  }
  static PendingConstraints unique(std::vector<std::string> columns) {
    PendingConstraints p;
    p.uniques.push_back({std::nullopt, std::move(columns)});
    return p;
  }
  static PendingConstraints foreign_key(std::string column) {
    PendingConstraints p;
    PendingConstraints::ForeignKey fk;
    fk.columns = {tarvik::sql::Ident{std::move(column)}};
    fk.ref_table.parts = {tarvik::sql::Ident{"p"}};
    p.foreign_keys.push_back(std::move(fk));
    return p;
  }
};

TEST_F(ExecDdlInstaller, ChecksAreHeldToStoredRowsAndNullPasses) {
  auto e = install_on_t(check("a > 0"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, "23514");
  EXPECT_EQ(e->message, "check constraint \"t_check\" is violated by some row");
  EXPECT_FALSE(install_on_t(check("a > -5")).has_value());
}

TEST_F(ExecDdlInstaller, UniqueConstraintsRefuseStoredDuplicates) {
  auto e = install_on_t(unique({"a"}));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, "23505");
  EXPECT_EQ(e->message, "could not create unique constraint \"t_a_key\": duplicate values exist");
  EXPECT_FALSE(install_on_t(unique({"id", "a"})).has_value());
}

TEST_F(ExecDdlInstaller, ForeignKeysNeedAMatchForEveryStoredValue) {
  EXPECT_FALSE(install_on_t(foreign_key("pid")).has_value());
  run("DELETE FROM p WHERE id = 5");
  auto e = install_on_t(foreign_key("pid"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, "23503");
  EXPECT_EQ(e->message, "insert or update on table \"t\" violates foreign key constraint \"t_pid_fkey\"");
}

// A referencing value of another type (an int where the key is numeric, as a column type
// change can leave it) still finds its row: it is cast to the key's type before the lookup.
TEST_F(ExecDdlInstaller, ForeignKeyValuesAreCastToTheReferencedType) {
  auto tx = StorageTx::direct(db->store().begin_write().value(), db->cipher());
  {
    ExecContext ctx(tx, admin, {}, 0);
    auto p = require_table(ctx, "p").value();
    const std::vector<std::string> id = {"id"};
    EXPECT_TRUE(referenced_row_exists(ctx, p, id, std::vector<Value>{Value::integer(5)}).value());
    EXPECT_FALSE(referenced_row_exists(ctx, p, id, std::vector<Value>{Value::integer(6)}).value());

    auto t = require_table(ctx, "t").value();
    t.foreign_keys.push_back(ForeignKeyDef{.name = "t_a_fkey", .columns = {"a"}, .ref_table = "p", .ref_columns = {"id"}});
    const std::vector<Value> ok = {Value::integer(9), Value::integer(5), Value()};
    const std::vector<Value> dangling = {Value::integer(9), Value::integer(6), Value()};
    EXPECT_TRUE(check_foreign_keys(ctx, t, ok).has_value());
    EXPECT_EQ(check_foreign_keys(ctx, t, dangling).error().code, "23503");
  }
  std::move(tx).abort();
}

}  // namespace
