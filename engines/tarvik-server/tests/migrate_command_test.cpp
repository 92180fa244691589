// `tarvik migrate`: its arguments and database URLs, what it prints from the server's records,
// how it follows a job's log, and the whole command against a running server.

#include <gtest/gtest.h>

#include "migrate/migrate_command.hpp"
#include "migrate_support.hpp"

namespace {

using namespace migrate_test;
using tarvik::server::LogFollower;

std::string usage() { return std::string(tarvik::server::migrate_usage()); }

TEST(MigrateCommand, ArgumentsAndUrlsAreCheckedBeforeAnyRequest) {
  EXPECT_EQ(run_tarvik({"migrate"}).out, usage() + "\n");
  const auto help = run_tarvik({"migrate", "help", "--bogus"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, usage() + "\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const std::string to = "tarvik+http://a:s@127.0.0.1:1/a";
  const Case cases[] = {
      {{"status", "-h"}, {}, "unknown option -h\n\n" + usage()},
      {{"--from", "sqlite:///x", "--tables"}, {}, "--tables needs a value"},
      {{"status"}, {}, "--to <database URL> is required (or TARVIK_URL)\n\n" + usage()},
      {{"status", "--to", "TARVIK://a:s@h/a"}, {}, "the database URL starts with tarvik:// (or tarvik+http://)"},
      {{"status", "--to", "tarvik+https://a:s@h/a"}, {}, "the database URL starts with tarvik:// (or tarvik+http://)"},
      {{"status"}, {{"TARVIK_URL", ""}}, "the database URL starts with tarvik:// (or tarvik+http://)"},
      {{"status", "--to", "tarvik://as@h/a"}, {}, "the database URL carries <db>:<secret>@"},
      {{"status", "--to", "tarvik://a:s/h"}, {}, "the database URL carries <db>:<secret>@"},
      {{"--to", to}, {}, "--from <source URL> is required\n\n" + usage()},
      {{"cancel", "--to", to}, {}, "--id <migration id> is required"},
      {{"cutover", "--to", to}, {}, "--id <migration id> is required"},
      {{"rollback"}, {{"TARVIK_URL", to}}, "--id <migration id> is required"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"migrate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    const auto r = run_tarvik(args, c.env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tarvik: " + c.err + "\n");
  }
}

TEST(MigrateCommand, OptionsAndDatabaseUrls) {
  using tarvik::server::parse_database_url;
  using tarvik::server::parse_migrate_args;
  std::vector<std::string_view> args{"--tables", ",a,,b ,", "--prefix", "--yes", "--copy-only", "--tables", "c,d"};
  auto o = parse_migrate_args(args);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->prefix, "--yes");  // a value that looks like an option is a value
  EXPECT_FALSE(o->follow);
  EXPECT_FALSE(o->yes);
  EXPECT_EQ(o->tables, (std::vector<std::string>{"c", "d"}));
  std::vector<std::string_view> split{"--tables", ",a,,b ,"};
  EXPECT_EQ(parse_migrate_args(split)->tables, (std::vector<std::string>{"a", "b "}));

  auto plain = parse_database_url("tarvik+http://a:s%41%4a%zz%4@host:8080");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->base_url, "http://host:8080/v1/db/a");
  EXPECT_EQ(plain->secret, "sAJ%zz%4");
  auto tls = parse_database_url("tarvik://a:p@ss@db.example/b?x=1");
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->base_url, "https://db.example/v1/db/b");
  EXPECT_EQ(tls->database, "b");
  EXPECT_EQ(tls->secret, "p@ss");  // split at the last "@"
  EXPECT_EQ(parse_database_url("tarvik://a:%ff@h/a")->secret, "\xEF\xBF\xBD");
}

TEST(MigrateCommand, RecordsPrintLenientlyInTheirLayouts) {
  using tarvik::server::has_error_issue;
  using tarvik::server::inspection_text;
  using tarvik::server::list_line;
  using tarvik::server::status_text;
  using tarvik::server::verification_text;
  const JsonValue report = parse(
      R"({"version":"3.40","tables":[{"name":"a","estimatedRows":1500},{"name":"b","estimatedRows":0},{"name":"c","estimatedRows":-3}],)"
      R"("issues":[{"level":"warning","object":"b","message":"no key"}],"changeCaptureNote":"none"})");
  EXPECT_EQ(inspection_text(report), "Source: 3.40\n  a (about 1500)\n  b\n  c\n  [warning] b: no key\nChanges: none\n");
  EXPECT_EQ(inspection_text(JsonValue()), "Source: ?\nChanges: \n");
  EXPECT_FALSE(has_error_issue(report));
  EXPECT_TRUE(has_error_issue(parse(R"({"issues":[{"level":"info"},{"level":"error"}]})")));
  // With --tables, an error of a table left out does not stop the others.
  const JsonValue unreadable = parse(R"({"issues":[{"level":"error","object":"Sales.Order","message":"may not read"}]})");
  EXPECT_TRUE(has_error_issue(unreadable));
  EXPECT_FALSE(has_error_issue(unreadable, {"fol"}));
  EXPECT_TRUE(has_error_issue(unreadable, {"fol", "Sales.Order"}));
  EXPECT_TRUE(has_error_issue(parse(R"({"issues":[{"level":"error","object":"Sales.Order.v"}]})"), {"Sales.Order"}));
  EXPECT_TRUE(has_error_issue(parse(R"({"issues":[{"level":"error","object":""}]})"), {"fol"}));

  const JsonValue job = parse(
      R"({"id":"mig_1","source":"sqlite:///f","database":"shop","phase":"copied","createdAt":"2026-01-01T10:00:00Z",)"
      R"("tables":[{"name":"items","rowsCopied":3,"done":true},{"name":"orders"}],"changesApplied":0,)"
      R"("verification":{"ok":false,"tables":[{"name":"items","compared":3,"mismatched":1,"examples":["id=2",7]}]}})");
  EXPECT_EQ(status_text(job),
            "mig_1 sqlite:///f \u2192 shop: copied\n  items: 3 copied\n  orders: null copied \u2026\n"
            "  changes applied: 0\nVerification: differences found\n  items: 3 compared, 1 differ\n    id=2\n    \n");
  EXPECT_EQ(verification_text(parse(R"({"verification":null})")), "");
  EXPECT_EQ(list_line(job), "mig_1  copied      2026-01-01T10:00:00Z  sqlite:///f\n");

  using tarvik::server::reply_error_text;
  EXPECT_EQ(reply_error_text(parse(R"({"error":{"code":"22023","message":"cancel the migration first"}})")),
            "cancel the migration first");
  EXPECT_EQ(reply_error_text(parse(R"("gone")")), "gone");
  EXPECT_EQ(reply_error_text(parse(R"({"error":{"code":"XX000"}})")), R"({"code":"XX000"})");
  EXPECT_EQ(reply_error_text(parse("[1,2]")), "[1,2]");
}

// The job keeps its newest 200 lines: once at that bound, lines leave the front as new ones
// arrive, and the follower still prints each new line once.
TEST(MigrateCommand, TheLogIsFollowedPastItsBound) {
  auto lines = [](int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back("t line " + std::to_string(i));
    return v;
  };
  LogFollower f;
  EXPECT_EQ(f.next(lines(0, 200)).size(), 200u);
  EXPECT_TRUE(f.next(lines(0, 200)).empty());
  EXPECT_EQ(f.next(lines(3, 203)), lines(200, 203));
  EXPECT_TRUE(f.next(lines(3, 150)).empty());  // shrunk: nothing new
  EXPECT_EQ(f.next(lines(500, 700)), lines(500, 700));  // nothing in common: all of it is new
  LogFollower since(lines(0, 5));
  EXPECT_EQ(since.next(lines(0, 6)), lines(5, 6));
}

TEST(MigrateCommand, MovesASqliteFileEndToEnd) {
  if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 is not installed";
  TempDir dir;
  const auto file = dir.path() / "shop.db";
  make_shop_file(file);
  MigrationServer env;
  ASSERT_TRUE(env.server->started()) << env.server->output();
  // The secret travels in the environment, not on the command line.
  const std::map<std::string, std::string> url{
      {"TARVIK_URL", "tarvik+http://shop:" + env.admin + "@127.0.0.1:" + std::to_string(env.server->port()) + "/shop"}};

  const auto refused = run_tarvik({"migrate", "--from", "sqlite://" + file.string(), "--copy-only"}, url);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "Move this into database shop? [y/N] tarvik: not started\n");

  const auto started = run_tarvik({"migrate", "--from", "sqlite://" + file.string(), "--copy-only", "--yes"}, url);
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_TRUE(started.out.starts_with("Source: ")) << started.out;
  const std::string id = capture(started.out, "Migration (mig_[0-9a-f]{16}) started");
  ASSERT_FALSE(id.empty()) << started.out;
  EXPECT_NE(started.out.find("Verification: every row matches\n"), std::string::npos) << started.out;
  EXPECT_NE(started.out.find("Copied. To finish:\n  tarvik migrate cutover --to <database URL> --id " + id +
                             " --no-fence\n"),
            std::string::npos)
      << started.out;

  const auto list = run_tarvik({"migrate", "status"}, url);
  EXPECT_NE(list.out.find(id + "  copied      "), std::string::npos) << list.out << list.err;
  const auto one = run_tarvik({"migrate", "status", "--id", id}, url);
  EXPECT_NE(one.out.find(id + " sqlite://" + file.string() + " \u2192 shop: copied\n"), std::string::npos) << one.out;
  const auto unknown = run_tarvik({"migrate", "status", "--id", "mig_none"}, url);
  EXPECT_EQ(unknown.err, "tarvik: no migration mig_none in database shop\n");

  // A fence the source cannot set ends the command with its reason, and so does a difference
  // the verification finds, unless the cut-over is forced.
  const auto unfenced = run_tarvik({"migrate", "cutover", "--id", id}, url);
  EXPECT_NE(unfenced.status, 0);
  EXPECT_NE(unfenced.out.find("cutover refused: could not fence the source (a SQLite file cannot refuse writes by "
                              "itself: stop the application before the cutover)"),
            std::string::npos)
      << unfenced.out;
  EXPECT_EQ(unfenced.err, "tarvik: the cutover was refused (see above)\n");
  env.sql("UPDATE items SET name = 'changed here' WHERE id = 1");
  const auto differs = run_tarvik({"migrate", "cutover", "--id", id, "--no-fence"}, url);
  EXPECT_NE(differs.status, 0);
  EXPECT_NE(differs.out.find("cutover refused: the verification found differences (items: 1 of 3 rows differ)"),
            std::string::npos)
      << differs.out;
  EXPECT_EQ(differs.err, "tarvik: the cutover was refused (see above)\n");
  const auto forced = run_tarvik({"migrate", "cutover", "--id", id, "--no-fence", "--force"}, url);
  ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_NE(forced.out.find("Cut over with the differences above, as --force asked. To go back: tarvik migrate "
                            "rollback --to <database URL> --id " + id + "\n"),
            std::string::npos)
      << forced.out;
  const auto back = run_tarvik({"migrate", "rollback", "--id", id}, url);
  EXPECT_EQ(back.out, "Rolled back: 0 changes written to the source.\n") << back.err;
  const auto cancel = run_tarvik({"migrate", "cancel", "--id", id}, url);
  EXPECT_EQ(cancel.err, "tarvik: the migration is not running\n");
}

// The same file moved again, cut over when every row matches.
TEST(MigrateCommand, CutsOverWhenEveryRowMatches) {
  if (!have_sqlite3()) GTEST_SKIP() << "sqlite3 is not installed";
  TempDir dir;
  const auto file = dir.path() / "shop.db";
  make_shop_file(file);
  MigrationServer env;
  ASSERT_TRUE(env.server->started()) << env.server->output();
  const std::map<std::string, std::string> url{
      {"TARVIK_URL", "tarvik+http://shop:" + env.admin + "@127.0.0.1:" + std::to_string(env.server->port()) + "/shop"}};
  const auto started = run_tarvik({"migrate", "--from", "sqlite://" + file.string(), "--copy-only", "--yes"}, url);
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const std::string id = capture(started.out, "Migration (mig_[0-9a-f]{16}) started");
  const auto cut = run_tarvik({"migrate", "cutover", "--id", id, "--no-fence"}, url);
  ASSERT_EQ(cut.status, 0) << cut.out << cut.err;
  EXPECT_NE(cut.out.find("Cut over. Point the application at Tarvik. To go back: tarvik migrate rollback --to "
                         "<database URL> --id " + id + "\n"),
            std::string::npos)
      << cut.out;
}

}  // namespace
