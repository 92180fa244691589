// pgJDBC, the driver of most Java applications, against the running executable's PostgreSQL
// listener. The checks are one Java program beside this file (jdbc/JdbcChecks.java), run with
// the JDK's single-file launcher; without java or the driver's jar the tests are skipped.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell_command.hpp"
#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;

const std::filesystem::path jdbc_jar = "/usr/share/java/postgresql.jar";
const std::filesystem::path checks = std::filesystem::path(TARVIK_SERVER_TEST_DIR) / "jdbc" / "JdbcChecks.java";

std::string why_no_jdbc() {
  if (shell("command -v java >/dev/null 2>&1").second != 0) return "java is not installed (scripts/install-deps)";
  if (!std::filesystem::exists(jdbc_jar)) return jdbc_jar.string() + " is missing (scripts/install-deps)";
  return "";
}

// `tarvik serve` with the PostgreSQL listener on a free port and the database "shop", whose key
// the checks log in with.
class JdbcServer {
 public:
  JdbcServer() : server_(std::vector<std::string>{"--pg-listen", "127.0.0.1:0"}, {{"TARVIK_NO_HARDEN", "1"}}) {
    auto out = server_.wait_for_output("Postgres protocol listening");
    if (!out) return;
    auto at = out->find("addr=127.0.0.1:", out->find("Postgres protocol listening"));
    if (at == std::string::npos) return;
    pg_port_ = static_cast<unsigned short>(std::stoi(out->substr(at + 15)));
    auto made = http_request(server_.port(), "POST", "/v1/databases", R"({"name":"shop"})",
                             {{"authorization", "Bearer " + server_.admin_key()}, {"content-type", "application/json"}});
    const std::string field = "\"key\":\"";
    if (made.status / 100 != 2) return;
    auto key = made.body.find(field, made.body.find("\"key\":{"));
    if (key == std::string::npos) return;
    key += field.size();
    shop_key_ = made.body.substr(key, made.body.find('"', key) - key);
  }
  bool ready() const { return pg_port_ != 0 && !shop_key_.empty(); }
  std::string output() { return "pg port " + std::to_string(pg_port_) + "\n" + server_.output(); }

  // The check's output; the run is bounded so that a server that stops answering fails it.
  // `options` are added to the connection URL ("&binaryTransfer=false").
  std::string check(const std::string& name, const std::string& options = "", int limit_seconds = 60) const {
    return shell("timeout " + std::to_string(limit_seconds) + " java -cp " + jdbc_jar.string() + " " +
                 checks.string() + " " + name + " " + std::to_string(pg_port_) + " " + shell_quote(shop_key_) + " " +
                 shell_quote(options) + " 2>&1")
        .first;
  }

 private:
  Server server_;
  unsigned short pg_port_ = 0;
  std::string shop_key_;
};

class PgJdbc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = why_no_jdbc(); !why.empty()) GTEST_SKIP() << why;
    server_.emplace();
    ASSERT_TRUE(server_->ready()) << server_->output();
  }
  std::optional<JdbcServer> server_;
};

// With autocommit off and a fetch size, the driver reads a result in pieces, one Execute of the
// open portal each. Each piece costs its own rows only: half a million rows ten at a time come
// whole and in order, where moving the rows left at every piece took minutes.
TEST_F(PgJdbc, ALargeResultReadTenRowsAtATime) {
  EXPECT_EQ(server_->check("fetch-in-pieces"), "rows 500000 sum 125000250000 ordered true\n");
}

// The driver sends booleans as text under their type, and every number so with binary transfer
// off (the setting binary results need). Taken as text, 9 < 10 was false, greatest(9, 10) was 9,
// and SELECT ? answered a string; as PostgreSQL, the values are of their declared types.
TEST_F(PgJdbc, TextParametersAreOfTheirDeclaredTypes) {
  const std::string answers =
      "SELECT ? < ? true:Boolean\n"
      "SELECT greatest(?, ?) 10:Number\n"
      "SELECT least(?, ?) * 2 18:Number\n"
      "SELECT ?, ? 9:Number 10:Number\n"
      "SELECT x FROM (VALUES (?), (?)) v(x) ORDER BY x DESC LIMIT 1 10:Number\n"
      "mixed true:Boolean false:Boolean true:Boolean 2.5:Number\n";
  EXPECT_EQ(server_->check("typed-text-parameters", "&binaryTransfer=false"), answers);
  EXPECT_EQ(server_->check("typed-text-parameters"), answers);
}

// Past its fifth run the driver prepares a statement by name and reads later runs' rows by the
// description it had once. A table that gained a column sent rows wider than that description,
// and one that lost a column sent another column's values under the lost one's name (b's 5 as
// a). The changed statement is refused as PostgreSQL refuses it, with the routine the driver
// knows, on which it prepares the statement again and reads the new shape.
TEST_F(PgJdbc, APreparedStatementFollowsItsTableChanging) {
  const std::string runs = " id=1,a=one id=1,a=one id=1,a=one id=1,a=one id=1,a=one id=1,a=one id=1,a=one,b=5"
                           " id=1,a=one,b=5 id=1,b=5 id=1,b=5\n";
  EXPECT_EQ(server_->check("table-changes", "&binaryTransfer=false"), "int:" + runs + "bigint:" + runs);
}

}  // namespace
