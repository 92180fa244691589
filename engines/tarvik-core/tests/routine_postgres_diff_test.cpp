// Routines and triggers run in PostgreSQL 15 and here, with the answers compared: rows, or
// the SQLSTATE of the failure. The test starts a throwaway PostgreSQL cluster on loopback and
// skips when the PostgreSQL 15 server programs are not installed.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "sql_fixture.hpp"

namespace tarvik::core::testing {
namespace {

namespace fs = std::filesystem;

// Only initdb and pg_ctl are taken from this directory. The psql client is looked up on the PATH
// instead, so both places have to be in order before a comparison can run.
const fs::path kPgBin = "/usr/lib/postgresql/15/bin";

// Asks the kernel for a port by binding a loopback socket to port 0 and reading back the number it
// was given. The socket is closed before returning, because the server has to bind the same number
// itself.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialised, so sin_port is 0, which is what tells bind to pick an unused port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname takes the buffer size in and writes the address size back, so this can't be a
  // constant.
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  // The port is stored in network byte order, while the command lines built from it need the
  // host's number.
  return ntohs(a.sin_port);
}

// Runs a command through the shell and returns its standard output. Standard error is not captured
// unless the command redirects it with 2>&1, as run() does. Reading goes on until every holder of
// the pipe's write end has closed it, so a command that leaves a background process attached to
// its output would block here.
std::string shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the command and gives a wait status, not a plain exit code: exit code 1
  // arrives as 256 on Linux. Callers therefore only compare it with zero.
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

// The answer of one statement: its rows ("|" between columns, NULL empty, booleans t/f, as
// psql -At prints them) or "error <SQLSTATE>".
using Answer = std::vector<std::string>;

// Owns one temporary directory and the server running in it. The order is start(), then any number
// of run() calls, then stop(). There is no destructor that shuts the server down, so leaving out
// stop() would leave both the process and the directory behind.
class PostgresCluster {
 public:
  // Goes through finding the programs, making the directory, initdb and server start, and returns
  // false at the first step that fails. The caller turns false into a skipped test, not a failed
  // one. stop() may be called after any of these outcomes.
  bool start() {
    // "command -v psql" prints the path it finds and nothing when there is none, so empty output
    // means the client is absent.
    if (!fs::exists(kPgBin / "initdb") || !fs::exists(kPgBin / "pg_ctl") || shell("command -v psql").empty()) return false;
    // A writable array and not a string literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/tarvik-pgdiff-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    // Recorded before initdb runs, so that stop() also removes the directory when a later step
    // fails.
    dir_ = tmpl;
    port_ = free_port();
    // PostgreSQL refuses to run as root: its programs then run as the postgres user.
    std::string as = ::getuid() == 0 ? "runuser -u postgres -- " : "";
    // mkdtemp creates the directory for its owner alone. Without the change of owner, the postgres
    // user could not create the database, log or socket inside it.
    if (::getuid() == 0) shell("chown postgres " + dir_.string());
    int rc = 0;
    // Creates the data directory with a superuser named diff, the same name run() connects as.
    // Trust authentication lets psql connect without a password prompt, which nobody would be
    // there to answer.
    shell(as + (kPgBin / "initdb").string() + " -D " + (dir_ / "db").string() + " -A trust -U diff >/dev/null 2>&1", &rc);
    if (rc != 0) return false;
    shell(as + (kPgBin / "pg_ctl").string() + " -D " + (dir_ / "db").string() + " -w -l " + (dir_ / "log").string() +
              " -o '-p " + std::to_string(port_) + " -k " + dir_.string() +
              " -c listen_addresses=127.0.0.1 -c fsync=off' start >/dev/null 2>&1",
          &rc);
    started_ = rc == 0;
    // Kept for stop(), since pg_ctl has to run as the same user there too.
    as_ = as;
    return started_;
  }
  // Stops the server before deleting its files. An immediate stop skips the orderly shutdown and
  // would need recovery at the next start, but this data directory never gets one.
  void stop() {
    if (started_)
      shell(as_ + (kPgBin / "pg_ctl").string() + " -D " + (dir_ / "db").string() + " -m immediate stop >/dev/null 2>&1");
    // dir_ is empty when start() gave up before making a directory, and then there is nothing to
    // remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Sends one statement through psql and turns the printed text into an Answer in the same form
  // tarvik() builds. Each call is a new psql process and so a new session: tables and functions
  // carry over to the next call, session settings do not.
  Answer run(const std::string& sql) {
    fs::path file = dir_ / "statement.sql";
    // Passing the statement in a file keeps its quotes and $$ bodies away from the shell, which
    // would expand them on a command line. The stream is a temporary, destroyed at the end of this
    // line, so the text is on file before psql opens it.
    std::ofstream(file) << sql << ";\n";
    int rc = 0;
    // -X ignores any personal psqlrc that could change the output format. Verbose errors are what
    // put the SQLSTATE into the message, and 2>&1 brings that message into the captured text where
    // the pattern below can find it.
    std::string out = shell("psql -X -q -At -F'|' -v ON_ERROR_STOP=1 -v VERBOSITY=verbose -h 127.0.0.1 -p " +
                                std::to_string(port_) + " -U diff -d postgres -f " + file.string() + " 2>&1",
                            &rc);
    // Matches the verbose form with its two spaces after the colon: "ERROR:  22012: division by
    // zero" captures 22012. Being static, the pattern is compiled once for the whole corpus.
    static const std::regex error(R"(ERROR:  ([0-9A-Z]{5}):)");
    std::smatch m;
    // An error replaces the whole answer: any rows printed before it are dropped, and the message
    // text is not compared, only the code.
    if (std::regex_search(out, m, error)) return {"error " + m[1].str()};
    Answer rows;
    std::size_t at = 0;
    // Splits on newlines. For "1||t\n" the first pass adds "1||t" and moves to the end of the
    // text, so the final newline adds no extra row. An empty line does count as a row, which is
    // how a single NULL column looks. A value containing a newline would become two rows here but
    // stay one in tarvik(), so corpus queries should avoid such values.
    while (at < out.size()) {
      std::size_t nl = out.find('\n', at);
      rows.push_back(out.substr(at, nl - at));
      // The last line had no newline; substr has already cut the oversized length at the end of
      // the text.
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    // Statements without rows print their command tags only when not quiet: nothing here.
    return rows;
  }

 private:
  // Holds the data directory, the server log, the socket and the statement file. Empty means no
  // directory was made.
  fs::path dir_;
  int port_ = 0;
  // True only after pg_ctl reported success; stop() uses it to decide whether there is a server to
  // shut down.
  bool started_ = false;
  std::string as_;
};

// Setup statements run in order, then the query, whose full answer is compared. A case may build
// on earlier ones: the INTO STRICT cases read d_t3 from the dynamic SQL case, and the cases with
// OUT fields reuse d_stats. Moving or removing a case can therefore break those after it.
struct Case {
  const char* name;
  // May be empty when the query needs nothing new. Rows returned by a statement here are not
  // compared, only whether it fails and with which code.
  std::vector<const char*> setup;
  // May be meant to fail: d_div(0) agrees when both sides give "error 22012". It may also be an
  // INSERT or a CALL.
  const char* query;
};

// Every object a case makes has a name of its own: the cases share one database on each side.
const Case kCorpus[] = {
    {"integer loop",
     {"CREATE FUNCTION d_fact(n int) RETURNS int LANGUAGE plpgsql AS $$ DECLARE r int := 1; BEGIN FOR i IN 1..n LOOP r := r * i; END LOOP; RETURN r; END $$"},
     "SELECT d_fact(5), d_fact(10), d_fact(0)"},
    {"labels, while, exit and continue",
     {"CREATE FUNCTION d_labels() RETURNS int LANGUAGE plpgsql AS $$ DECLARE n int := 0; BEGIN <<outer>> FOR i IN 1..5 LOOP FOR j IN 1..5 LOOP n := n + 1; EXIT outer WHEN n = 7; CONTINUE outer WHEN j = 2; END LOOP; END LOOP; WHILE n < 20 LOOP n := n + 3; END LOOP; RETURN n; END $$"},
     "SELECT d_labels()"},
    {"reverse and stepped ranges",
     {"CREATE FUNCTION d_steps() RETURNS text LANGUAGE plpgsql AS $$ DECLARE s text := ''; BEGIN FOR i IN REVERSE 10..1 BY 3 LOOP s := s || i || ' '; END LOOP; FOR i IN 1..0 LOOP s := 'never'; END LOOP; RETURN s; END $$"},
     "SELECT d_steps()"},
    {"exception undoes the block's writes",
     {"CREATE TABLE d_t1 (id int PRIMARY KEY)",
      "CREATE FUNCTION d_undo() RETURNS text LANGUAGE plpgsql AS $$ DECLARE x int := 1; BEGIN BEGIN INSERT INTO d_t1 VALUES (1); x := 2; PERFORM 1 / 0; EXCEPTION WHEN division_by_zero THEN RETURN sqlstate || ' ' || x; END; END $$",
      "SELECT d_undo()"},
     "SELECT count(*) FROM d_t1"},
    {"handler conditions by class and code",
     {"CREATE TABLE d_t2 (id int PRIMARY KEY)",
      "CREATE FUNCTION d_classes(k int) RETURNS text LANGUAGE plpgsql AS $$ BEGIN IF k = 1 THEN PERFORM 1 / 0; ELSIF k = 2 THEN PERFORM 'x'::int; ELSE INSERT INTO d_t2 VALUES (5), (5); END IF; RETURN 'none'; EXCEPTION WHEN data_exception THEN RETURN 'data ' || sqlstate; WHEN unique_violation THEN RETURN 'dup ' || sqlstate; END $$"},
     "SELECT d_classes(1), d_classes(2), d_classes(3)"},
    {"RAISE with an errcode",
     {"CREATE FUNCTION d_raise() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'nope %', 1 USING ERRCODE = 'unique_violation'; END $$"},
     "SELECT d_raise()"},
    {"RAISE of a condition name",
     {"CREATE FUNCTION d_raise2() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RAISE division_by_zero; END $$"},
     "SELECT d_raise2()"},
    {"re-raise caught again outside",
     {"CREATE FUNCTION d_reraise() RETURNS text LANGUAGE plpgsql AS $$ BEGIN BEGIN BEGIN PERFORM 1 / 0; EXCEPTION WHEN others THEN RAISE; END; EXCEPTION WHEN division_by_zero THEN RETURN 'again ' || sqlstate; END; END $$"},
     "SELECT d_reraise()"},
    {"uncaught error leaves the routine",
     {"CREATE FUNCTION d_div(a int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN 10 / a; END $$"},
     "SELECT d_div(0)"},
    {"case not found",
     {"CREATE FUNCTION d_case(x int) RETURNS text LANGUAGE plpgsql AS $$ BEGIN CASE x WHEN 1, 2 THEN RETURN 'low'; END CASE; END $$"},
     "SELECT d_case(9)"},
    {"dynamic SQL with USING",
     {"CREATE TABLE d_t3 (id int PRIMARY KEY, name text)", "INSERT INTO d_t3 VALUES (1, 'a'), (2, 'b'), (3, 'c')",
      "CREATE FUNCTION d_dyn(k int) RETURNS text LANGUAGE plpgsql AS $$ DECLARE x text; n int; BEGIN EXECUTE 'SELECT name FROM d_t3 WHERE id = $1' INTO x USING k; EXECUTE 'SELECT count(*) FROM d_t3 WHERE id > $1' INTO n USING k; RETURN x || n; END $$"},
     "SELECT d_dyn(1), d_dyn(2)"},
    {"INTO STRICT without a row",
     {"CREATE FUNCTION d_strict() RETURNS text LANGUAGE plpgsql AS $$ DECLARE x text; BEGIN SELECT name INTO STRICT x FROM d_t3 WHERE id > 5; RETURN x; END $$"},
     "SELECT d_strict()"},
    {"INTO STRICT with several rows",
     {"CREATE FUNCTION d_strict2() RETURNS text LANGUAGE plpgsql AS $$ DECLARE x text; BEGIN SELECT name INTO STRICT x FROM d_t3; RETURN x; END $$"},
     "SELECT d_strict2()"},
    {"FOR over query rows",
     {"CREATE FUNCTION d_rows() RETURNS text LANGUAGE plpgsql AS $$ DECLARE r record; s text := ''; BEGIN FOR r IN SELECT id, name FROM d_t3 ORDER BY id DESC LOOP s := s || r.name || r.id; END LOOP; RETURN s; END $$"},
     "SELECT d_rows()"},
    {"RETURN QUERY and RETURN NEXT",
     {"CREATE FUNCTION d_set(n int) RETURNS SETOF int LANGUAGE plpgsql AS $$ BEGIN FOR i IN 1..n LOOP RETURN NEXT i * i; END LOOP; RETURN QUERY SELECT id FROM d_t3 WHERE id < 3 ORDER BY id; END $$"},
     "SELECT * FROM d_set(3)"},
    {"RETURNS TABLE",
     {"CREATE FUNCTION d_table() RETURNS TABLE (k int, v text) LANGUAGE plpgsql AS $$ BEGIN k := 0; v := 'zero'; RETURN NEXT; RETURN QUERY SELECT id, name FROM d_t3 WHERE id = 2; END $$"},
     "SELECT * FROM d_table()"},
    {"SQL function with a default",
     {"CREATE FUNCTION d_add(a int, b int DEFAULT 2) RETURNS int LANGUAGE sql AS $$ SELECT a + b $$"},
     "SELECT d_add(1), d_add(1, 5)"},
    {"SQL set-returning function in FROM",
     {"CREATE FUNCTION d_names() RETURNS TABLE (id int, name text) LANGUAGE sql AS $$ SELECT id, name FROM d_t3 ORDER BY id $$"},
     "SELECT name FROM d_names() WHERE id > 1"},
    {"strict function on null",
     {"CREATE FUNCTION d_strictf(a int) RETURNS int LANGUAGE sql STRICT AS $$ SELECT 1 / 0 $$"},
     "SELECT d_strictf(NULL) IS NULL"},
    {"procedure changes rows",
     {"CREATE TABLE d_t4 (v int)",
      "CREATE PROCEDURE d_put(x int) LANGUAGE plpgsql AS $$ BEGIN INSERT INTO d_t4 VALUES (x), (x + 1); END $$",
      "CALL d_put(10)"},
     "SELECT sum(v) FROM d_t4"},
    {"DO block",
     {"CREATE TABLE d_t5 (v int)", "DO $$ BEGIN FOR i IN 1..4 LOOP INSERT INTO d_t5 VALUES (i); END LOOP; END $$"},
     "SELECT count(*), sum(v) FROM d_t5"},
    {"BEFORE trigger rewrites rows",
     {"CREATE TABLE d_t6 (id int PRIMARY KEY, name text, n int)",
      "CREATE FUNCTION d_upper() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.name := upper(NEW.name); NEW.n := coalesce(NEW.n, 0) + 1; RETURN NEW; END $$",
      "CREATE TRIGGER d_upper BEFORE INSERT OR UPDATE ON d_t6 FOR EACH ROW EXECUTE FUNCTION d_upper()",
      "INSERT INTO d_t6 VALUES (1, 'ab', NULL), (2, 'cd', 5)", "UPDATE d_t6 SET name = 'xy' WHERE id = 2"},
     "SELECT id, name, n FROM d_t6 ORDER BY id"},
    {"BEFORE trigger cancels rows",
     {"CREATE TABLE d_t7 (id int PRIMARY KEY)",
      "CREATE FUNCTION d_even() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.id % 2 = 1 THEN RETURN NULL; END IF; RETURN NEW; END $$",
      "CREATE TRIGGER d_even BEFORE INSERT ON d_t7 FOR EACH ROW EXECUTE FUNCTION d_even()",
      "INSERT INTO d_t7 VALUES (1), (2), (3), (4)"},
     "SELECT id FROM d_t7 ORDER BY id"},
    {"AFTER audit trigger",
     {"CREATE TABLE d_t8 (id int PRIMARY KEY, v int)", "CREATE TABLE d_audit (op text, id int, v int)",
      "CREATE FUNCTION d_audit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF tg_op = 'DELETE' THEN INSERT INTO d_audit VALUES (tg_op, OLD.id, OLD.v); ELSE INSERT INTO d_audit VALUES (tg_op, NEW.id, NEW.v); END IF; RETURN NULL; END $$",
      "CREATE TRIGGER d_audit AFTER INSERT OR UPDATE OR DELETE ON d_t8 FOR EACH ROW EXECUTE FUNCTION d_audit()",
      "INSERT INTO d_t8 VALUES (1, 10), (2, 20)", "UPDATE d_t8 SET v = v + 1 WHERE id = 1", "DELETE FROM d_t8 WHERE id = 2"},
     "SELECT op, id, v FROM d_audit ORDER BY op, id"},
    {"trigger arguments and WHEN",
     {"CREATE TABLE d_t9 (id int PRIMARY KEY, v int)", "CREATE TABLE d_log (s text)",
      "CREATE FUNCTION d_args() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO d_log VALUES (tg_argv[0] || tg_nargs || NEW.v); RETURN NULL; END $$",
      "CREATE TRIGGER d_args AFTER UPDATE ON d_t9 FOR EACH ROW WHEN (new.v > old.v) EXECUTE FUNCTION d_args('up')",
      "INSERT INTO d_t9 VALUES (1, 1), (2, 5)", "UPDATE d_t9 SET v = 3"},
     "SELECT s FROM d_log"},
    {"trigger that ends without RETURN",
     {"CREATE TABLE d_t10 (id int)",
      "CREATE FUNCTION d_noret() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NULL; END $$",
      "CREATE TRIGGER d_noret BEFORE INSERT ON d_t10 FOR EACH ROW EXECUTE FUNCTION d_noret()"},
     "INSERT INTO d_t10 VALUES (1)"},
    {"upsert fires the UPDATE statement triggers too",
     {"CREATE TABLE d_t11 (id int PRIMARY KEY, v int)", "CREATE TABLE d_slog (n serial, s text)",
      "CREATE FUNCTION d_note() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO d_slog (s) VALUES (tg_when || ' ' || tg_level || ' ' || tg_op); RETURN NULL; END $$",
      "INSERT INTO d_t11 VALUES (1, 1)",
      "CREATE TRIGGER d_note_a BEFORE INSERT OR UPDATE ON d_t11 FOR EACH STATEMENT EXECUTE FUNCTION d_note()",
      "CREATE TRIGGER d_note_b AFTER INSERT OR UPDATE ON d_t11 FOR EACH STATEMENT EXECUTE FUNCTION d_note()",
      "CREATE TRIGGER d_note_c AFTER UPDATE ON d_t11 FOR EACH ROW EXECUTE FUNCTION d_note()",
      "INSERT INTO d_t11 VALUES (1, 5), (2, 2) ON CONFLICT (id) DO UPDATE SET v = excluded.v",
      "INSERT INTO d_t11 VALUES (1, 7) ON CONFLICT DO NOTHING"},
     "SELECT s FROM d_slog ORDER BY n"},
    {"OUT arguments: fields and the whole row",
     {"CREATE FUNCTION d_stats(n int, OUT sq int, OUT label text) LANGUAGE sql AS $$ SELECT n * n, 'n' || n $$"},
     "SELECT (d_stats(3)).label, (d_stats(3)).sq, d_stats(3), (d_stats(2)).sq + 1"},
    {"OUT arguments: every field of the row",
     {},
     "SELECT x, (d_stats(x)).* FROM generate_series(1, 3) x ORDER BY x DESC"},
    {"a returned row in text form: quotes, booleans and nulls",
     {"CREATE FUNCTION d_shown(n int, OUT a text, OUT b boolean, OUT c text, OUT d text, OUT e text) LANGUAGE plpgsql AS $$ BEGIN a := 'x, y'; b := n > 1; d := ''; e := 'say \"hi\" \\ (now)'; END $$"},
     "SELECT d_shown(2), (d_shown(0)).b, (d_shown(1)).c IS NULL"},
    {"function returning a table's row type",
     {"CREATE TABLE d_pt (k int, name text)",
      "CREATE FUNCTION d_row(n int) RETURNS d_pt LANGUAGE sql AS $$ SELECT n, 'r' || n $$"},
     "SELECT d_row(1), (d_row(2)).name, (d_row(5)).k * 2"},
    {"a returned row that is absent is NULL in every field",
     {"CREATE FUNCTION d_none(n int, OUT sq int, OUT label text) LANGUAGE sql AS $$ SELECT 1, 'a' WHERE n > 5 $$"},
     "SELECT d_none(1) IS NULL, (d_none(1)).sq IS NULL, (d_none(9)).label"},
    {"an absent returned row in FROM is one row of NULLs",
     {"CREATE FUNCTION d_sqlpr(n int) RETURNS d_pt LANGUAGE sql STRICT AS $$ SELECT n, 'v' $$"},
     "SELECT * FROM d_none(1) UNION ALL SELECT * FROM d_sqlpr(NULL)"},
    {"PL/pgSQL returning a table's row type: a declared row, %ROWTYPE, a record filled by SELECT INTO",
     {"CREATE TABLE d_pr (a int, b text)", "INSERT INTO d_pr VALUES (7, 'seven'), (8, 'eight')",
      "CREATE FUNCTION d_getpr() RETURNS d_pr LANGUAGE plpgsql AS $$ DECLARE r d_pr; BEGIN r.a := 1; r.b := 'x'; RETURN r; END $$",
      "CREATE FUNCTION d_getpr2(k int) RETURNS d_pr LANGUAGE plpgsql AS $$ DECLARE r d_pr%ROWTYPE; BEGIN r.b := 'n' || k; r.a := k * 2; RETURN r; END $$",
      "CREATE FUNCTION d_getpr3(k int) RETURNS d_pr LANGUAGE plpgsql AS $$ DECLARE r record; BEGIN SELECT * INTO r FROM d_pr WHERE a = k; RETURN r; END $$",
      "CREATE FUNCTION d_getpr4() RETURNS d_pr LANGUAGE plpgsql AS $$ DECLARE r record; BEGIN SELECT 2 AS q, 'y' AS w INTO r; RETURN r; END $$"},
     "SELECT * FROM d_getpr() UNION ALL SELECT * FROM d_getpr2(3) UNION ALL SELECT k.a, k.b FROM d_getpr3(7) k UNION ALL SELECT * FROM d_getpr4()"},
    {"a returned row of a table's type in expressions",
     {},
     "SELECT (d_getpr()).b, d_getpr(), d_getpr2(3), (d_getpr3(8)).b, (d_getpr2(4)).a + 1, d_getpr4()"},
    {"a NULL returned for a table's row type",
     {"CREATE FUNCTION d_nullpr(k int) RETURNS d_pr LANGUAGE plpgsql AS $$ DECLARE r d_pr; BEGIN IF k > 0 THEN RETURN NULL; END IF; RETURN r; END $$"},
     "SELECT d_nullpr(1) IS NULL, (d_nullpr(0)).a IS NULL, d_getpr3(99) IS NULL, (SELECT count(*) FROM d_nullpr(1) WHERE a IS NULL)"},
    {"a row-type function that ends without RETURN",
     {"CREATE FUNCTION d_noretpr() RETURNS d_pr LANGUAGE plpgsql AS $$ BEGIN END $$"},
     "SELECT * FROM d_noretpr()"},
    {"a returned record with more columns than the row type",
     {"CREATE FUNCTION d_widepr() RETURNS d_pr LANGUAGE plpgsql AS $$ DECLARE r record; BEGIN SELECT 2, 'y', 3 INTO r; RETURN r; END $$"},
     "SELECT * FROM d_widepr()"},
    {"a scalar returned for a row type",
     {"CREATE FUNCTION d_scalarpr() RETURNS d_pr LANGUAGE plpgsql AS $$ BEGIN RETURN 5; END $$"},
     "SELECT * FROM d_scalarpr()"},
    {"a field the returned row does not have",
     {},
     "SELECT (d_stats(3)).nosuch"},
    {"CALL answers the INOUT arguments",
     {"CREATE PROCEDURE d_move(a int, b int, INOUT amount int) LANGUAGE plpgsql AS $$ BEGIN amount := amount + a + b; END $$"},
     "CALL d_move(1, 2, 30)"},
    {"CALL with several INOUT arguments, one left as given",
     {"CREATE PROCEDURE d_swap(INOUT x int, a int, INOUT y text, INOUT z text) LANGUAGE plpgsql AS $$ BEGIN x := a * 2; y := 'z'; END $$"},
     "CALL d_swap(NULL, 4, 'q', 'kept')"},
    {"CALL of an SQL procedure with an INOUT argument",
     {"CREATE PROCEDURE d_add1(a int, INOUT x int) LANGUAGE sql AS $$ SELECT a + x $$"},
     "CALL d_add1(1, 5)"},
    {"integer series",
     {},
     "SELECT * FROM generate_series(10, 1, -4)"},
    {"json object members as text",
     {},
     "SELECT key, value FROM json_each_text('{\"a\": \"x\", \"b\": null}')"},
};

// The cluster is static and shared by the suite, since creating one takes far longer than a query.
// The db and admin members used by tarvik() come from the SqlTest base.
class RoutinePostgresDiff : public SqlTest {
 protected:
  static void SetUpTestSuite() {
    pg_ = new PostgresCluster;
    available_ = pg_->start();
  }
  static void TearDownTestSuite() {
    // Has to come before the delete, because destroying the object neither stops the server nor
    // removes its directory.
    pg_->stop();
    delete pg_;
  }

  // Runs a statement in this engine and formats the result by hand to match psql's unaligned
  // output, so that the two answers can be compared as plain strings.
  Answer tarvik(const std::string& sql) {
    auto r = db->run_sql(admin, sql, {});
    // The same "error " prefix that run() uses, so failures compare by code alone.
    if (!r) return {"error " + r.error().code};
    Answer rows;
    for (const auto& row : r->rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        // The separator is added before the null check, so a NULL still holds its column: 1, NULL,
        // true gives "1||t". NULL and the empty string look the same in this form, which is why
        // corpus queries that care about the difference ask with IS NULL.
        if (i) line += "|";
        const Value& v = row[i];
        if (v.is_null()) continue;
        // psql prints booleans as t and f, so they are spelled out here instead of going through
        // to_text().
        if (v.kind() == Value::Kind::Bool) line += v.as_bool() ? "t" : "f";
        else line += v.to_text();
      }
      rows.push_back(line);
    }
    return rows;
  }

  static PostgresCluster* pg_;
  static bool available_;
};

PostgresCluster* RoutinePostgresDiff::pg_ = nullptr;
bool RoutinePostgresDiff::available_ = false;

// The whole corpus runs in one test body, which is what lets later cases see the objects made by
// earlier ones.
TEST_F(RoutinePostgresDiff, CorpusAnswersAlike) {
  if (!available_) GTEST_SKIP() << "PostgreSQL 15 (postgresql-15) could not be started here; the comparison did not run";
  // Checks the connection and the output format at once: a number, a NULL and a boolean. It must
  // stop the test on failure, because a refused connection carries no SQLSTATE. run() would return
  // psql's complaint as ordinary rows, and every setup statement would then look like a success on
  // that side.
  ASSERT_EQ(pg_->run("SELECT 1, NULL, true"), (Answer{"1||t"})) << "the PostgreSQL side does not answer";
  for (const auto& c : kCorpus) {
    for (const char* s : c.setup) {
      // Both sides get each setup statement even when one has failed, so a disagreement is
      // reported and the remaining cases still run.
      Answer p = pg_->run(s), t = tarvik(s);
      // Setup statements agree in success or in their failure's code.
      auto failure = [](const Answer& a) { return !a.empty() && a[0].starts_with("error ") ? a[0] : std::string(); };
      // Successful statements both reduce to an empty string, whatever rows they gave. "SELECT
      // d_undo()" in a setup list is checked this way; its effect is checked by the case's
      // count(*) query.
      EXPECT_EQ(failure(t), failure(p)) << c.name << ": " << s;
    }
    // Row order is part of the comparison, so a query giving several rows needs an ORDER BY or a
    // source that fixes their order. CALL d_move(1, 2, 30), for example, must give the single row
    // "33" on both sides.
    EXPECT_EQ(tarvik(c.query), pg_->run(c.query)) << c.name << ": " << c.query;
  }
}

}  // namespace
}  // namespace tarvik::core::testing
