/*
 * Checks the migration job record: how a job is created, logged to and updated under its lock, and
 * how it is written as file text, read back and turned into reply JSON. Two fixtures feed the
 * tests, a bare job whose optional members are absent and a full one with awkward strings and
 * extreme numbers. The reading tests encode the full job compactly, swap one piece of that text
 * and parse the result, so they depend on the exact member order and spelling of the encoder. The
 * file keeps the members in record order, while the reply sorts them by name.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tarvik-migrate/job.hpp"

using namespace tarvik;

namespace {

// A job with fixed times, so that its file text is known byte for byte.
Job bare_job() {
  // Create stamps the current time, so both times are overwritten below; the layout test compares
  // the whole text and could not pass with a moving clock.
  Job j = Job::create("mig_1", "shop", "postgres://app:secret@db:5432/shop", true, "pg_", {"orders"});
  j.createdAt = "2024-05-01T12:00:00Z";
  j.updatedAt = "2024-05-01T12:00:01Z";
  return j;
}

// A job with every member filled, strings that need escapes included.
Job full_job() {
  Job j = bare_job();
  j.phase = Phase::Following;
  // The two columns cover both sides of the optional members: id is serial with neither default
  // nor value list, mood is nullable and has both.
  SourceColumn id{"id", "integer", Target::Int, "BIGINT", false, std::nullopt, true, std::nullopt};
  SourceColumn mood{"mood", "mood", Target::Text, "TEXT", true, "'ok'", false, std::vector<std::string>{"ok", "sad"}};
  SourceTable t{"public.orders", {id, mood}, {"id"}, {{"orders_mood_key", {"mood"}}}, {{"orders_mood_idx", {"mood"}}},
                {{"orders_cust_fk", {"cust"}, "public.customers", {"id"}, "CASCADE", std::nullopt}},
                {{"positive", "id > 0"}}, -1};
  j.schema = SourceSchema{"postgres", "PostgreSQL 15.4", {t}, {{Level::Warning, "public.orders.mood", "enum as text"}},
                          true, "logical decoding"};
  // The last key mixes an unsigned number, a string with a quote, backslash, newline and control
  // byte, a negative number, a fraction and a null, so the round trip has to keep different JSON
  // kinds in one array.
  j.tables = {{"public.orders", "pg_public_orders", 10, 4,
               std::vector<JsonValue>{JsonValue(std::uint64_t{7}), JsonValue("a\"b\\c\n\x01"), JsonValue(-3),
                                      JsonValue(1.5), JsonValue(nullptr)},
               false, "tab\there"}};
  j.issues = {{Level::Error, "", "whole source"}};
  j.position = "0/16B3748";
  // The largest 64-bit unsigned value: a detour through a signed integer or a double would change
  // it.
  j.changesApplied = 18446744073709551615ULL;
  j.lastChangeAt = "2024-05-01T12:00:02.5Z";
  j.verification = Verification{"2024-05-01T12:00:03Z", false, {{"public.orders", 4, 3, 3, 1, {"id=4: missing"}}}, 12};
  j.cutover = Cutover{"2024-05-01T12:00:04Z", "0/16B3800", 42, true, "default_transaction_read_only = on"};
  // Stays absent even in the full job; MembersSortedByName expects a null for it.
  j.error = std::nullopt;
  j.log = {"2024-05-01T12:00:00Z started", "\xc3\xa9t\xc3\xa9 \x7f"};
  j.sourceSettings = {{"notify-keyspace-events@h:6379", ""}};
  return j;
}

// Changes the first match only. A pattern that is not found fails the test but gives the text back
// unchanged, since replace would throw at npos; when the encoder's spelling changes, this is the
// check that reports it.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Accepted text gives the marker "(read)", so a refusal case that is wrongly accepted shows up as
// a plain string mismatch.
std::string parse_error(std::string_view text) {
  auto r = parse_job_file(text);
  return r ? std::string("(read)") : r.error().to_string();
}

// Keys come in stored order and are not sorted here, because the order itself is what the reply
// test checks.
std::vector<std::string> keys_of(const JsonValue& v) {
  std::vector<std::string> keys;
  for (const auto& m : v.as_object()) keys.push_back(m.key);
  return keys;
}

}  // namespace

TEST(MigrationJob, CreateFillsTheFirstState) {
  const Job j = Job::create("mig_a", "db", "postgres://app:secret@h/db", true, "p_", {"t1", "t2"});
  EXPECT_EQ(j.id, "mig_a");
  EXPECT_EQ(j.database, "db");
  // The password is already gone from the stored source; the job record never shows it, so code
  // that must connect needs the URL separately.
  EXPECT_EQ(j.source, "postgres://app:***@h/db");
  EXPECT_EQ(j.kind, "postgres");
  EXPECT_TRUE(j.follow);
  EXPECT_EQ(j.prefix, "p_");
  EXPECT_EQ(j.only, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(j.phase, Phase::Inspecting);
  // The fraction is optional in the pattern, so a time with or without one passes.
  EXPECT_TRUE(std::regex_match(j.createdAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)"))) << j.createdAt;
  EXPECT_FALSE(j.updatedAt.empty());
  EXPECT_FALSE(j.schema || j.position || j.lastChangeAt || j.verification || j.cutover || j.error);
  EXPECT_TRUE(j.tables.empty() && j.issues.empty() && j.log.empty() && j.sourceSettings.empty());
  EXPECT_EQ(j.changesApplied, 0u);

  struct Case {
    std::string url, kind;
  };
  // The kind is the text before "://" in lower case, with "+ssl" kept. A source without a scheme
  // is lower-cased whole, which is why the path /Data/Shop.DB gives /data/shop.db.
  for (const Case& c : std::vector<Case>{{"kafka+ssl://host:9093", "kafka+ssl"},
                                         {"REDIS://h", "redis"},
                                         {"/Data/Shop.DB", "/data/shop.db"},
                                         {"MySQL://Root:PW@h/db", "mysql"}})
    EXPECT_EQ(Job::create("i", "d", c.url, false, "", {}).kind, c.kind) << c.url;
}

TEST(MigrationJob, RedactHidesPasswordsOnly) {
  struct Case {
    std::string url, shown;
  };
  for (const Case& c : std::vector<Case>{
           {"postgres://app:secret@db:5432/shop", "postgres://app:***@db:5432/shop"},
           {"postgres://app@db/shop", "postgres://app@db/shop"},
           {"postgres://db:5432/shop", "postgres://db:5432/shop"},
           {"mysql://root:p@ss:w@h/db", "mysql://root:***@h/db"},  // the last "@" ends the password
           {"mysql://root:@h/db", "mysql://root:***@h/db"},
           {"redis://:secret@h:6379/0", "redis://:***@h:6379/0"},
           // Redis reads user information without a colon as a password.
           {"redis://secret@h:6379", "redis://***@h:6379"},
           {"REDISS://secret@h", "REDISS://***@h"},
           {"redis://@h", "redis://@h"},
           {"kafka://user@broker:9092", "kafka://user@broker:9092"},
           {"sqlite:///tmp/shop.db", "sqlite:///tmp/shop.db"},
           {"user:pw@host", "user:pw@host"},
           // libpq takes the password from the query too.
           {"postgres://app@db/shop?password=secret", "postgres://app@db/shop?password=***"},
           {"postgres://db/shop?sslmode=require&PassWord=s&x=1", "postgres://db/shop?sslmode=require&PassWord=***&x=1"},
           {"postgresql://a:b@db/shop?sslpassword=k&password=", "postgresql://a:***@db/shop?sslpassword=***&password="},
           {"postgres://db/shop?application_name=password", "postgres://db/shop?application_name=password"},
       })
    EXPECT_EQ(redact_source_url(c.url), c.shown) << c.url;
  EXPECT_EQ(Job::create("i", "d", "redis://secret@h", false, "", {}).source, "redis://***@h");
}

TEST(MigrationJob, PhasesAndLog) {
  // The order matters: the loop takes the first five entries as the running phases and the other
  // four as ended ones. These display names start with a capital, unlike the names in the job
  // file, such as cuttingOver.
  const std::vector<std::pair<Phase, std::string_view>> phases = {
      {Phase::Inspecting, "Inspecting"}, {Phase::Copying, "Copying"},       {Phase::Following, "Following"},
      {Phase::Copied, "Copied"},         {Phase::CuttingOver, "CuttingOver"}, {Phase::CutOver, "CutOver"},
      {Phase::RolledBack, "RolledBack"}, {Phase::Cancelled, "Cancelled"},   {Phase::Failed, "Failed"}};
  for (std::size_t i = 0; i < phases.size(); ++i) {
    EXPECT_EQ(phase_display_name(phases[i].first), phases[i].second);
    EXPECT_EQ(phase_is_running(phases[i].first), i < 5) << phases[i].second;
  }

  Job j = bare_job();
  for (int i = 0; i < 205; ++i) j.push_log("line " + std::to_string(i));
  // Fatal on purpose: front and back below need a log that is not empty.
  ASSERT_EQ(j.log.size(), kJobLogLines);
  EXPECT_TRUE(j.log.front().ends_with(" line 5"));
  EXPECT_TRUE(j.log.back().ends_with(" line 204"));
  // The text before the first space is the time stamp that push_log puts in front, and it ends in
  // Z for UTC.
  EXPECT_EQ(j.log.back().substr(0, j.log.back().find(' ')).back(), 'Z');
  // Adding a log line also renews the job's update time.
  EXPECT_NE(j.updatedAt, "2024-05-01T12:00:01Z");
  // A file that holds more than the cap (an older writer) is cut back on the next line.
  j.log.resize(250, "old");
  // One more line makes 251, so 51 entries have to go in a single call; dropping just one per call
  // would leave the log over its cap.
  j.push_log("new");
  EXPECT_EQ(j.log.size(), kJobLogLines);
  EXPECT_TRUE(j.log.back().ends_with(" new"));
}

TEST(MigrationJob, SharedJobUpdatesSaveUnderTheLock) {
  SharedJob shared(bare_job());
  // The fence is on from the start, while cancel, cutover and running start off.
  EXPECT_TRUE(shared.fence);
  EXPECT_FALSE(shared.cancel || shared.cutover || shared.running);
  std::vector<Job> saved;
  // The vector has no lock of its own, and two threads reach it through this callback. That works
  // only because update_job calls the callback while it still holds the job's lock.
  const SaveFn save = [&](const Job& j) { saved.push_back(j); };
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) update_job(shared, save, [](Job& j) { ++j.changesApplied; });
  });
  for (int i = 0; i < 50; ++i) update_job(shared, save, [](Job& j) { ++j.changesApplied; });
  // Joining first lets the checks below read the vector and shared.job directly.
  other.join();
  ASSERT_EQ(saved.size(), 100u);
  // Two threads with 50 updates each give 100 saves. The last one must show 100, because a lost
  // increment or a save made from a stale copy would leave a lower count.
  EXPECT_EQ(saved.back().changesApplied, 100u);
  EXPECT_NE(saved.back().updatedAt, "2024-05-01T12:00:01Z");
  // The snapshot is a separate copy: the log line added to the shared job afterwards must not
  // appear in it.
  const Job copy = snapshot_job(shared);
  EXPECT_EQ(copy, shared.job);
  update_job(shared, nullptr, [](Job& j) { j.log.push_back("x"); });  // no save callback
  EXPECT_TRUE(copy.log.empty());
}

TEST(MigrationJobFile, LayoutOfAJobWithAbsentMembers) {
  // The text is pinned whole: two spaces per level, members in record order, null for an absent
  // optional, [] on one line for an empty list, the phase in its file spelling and no newline
  // after the last brace.
  const std::string text = job_file_text(bare_job());
  EXPECT_EQ(text, R"({
  "id": "mig_1",
  "database": "shop",
  "source": "postgres://app:***@db:5432/shop",
  "kind": "postgres",
  "follow": true,
  "prefix": "pg_",
  "only": [
    "orders"
  ],
  "phase": "inspecting",
  "createdAt": "2024-05-01T12:00:00Z",
  "updatedAt": "2024-05-01T12:00:01Z",
  "schema": null,
  "tables": [],
  "issues": [],
  "position": null,
  "changesApplied": 0,
  "lastChangeAt": null,
  "verification": null,
  "cutover": null,
  "error": null,
  "log": [],
  "sourceSettings": []
})");
  auto back = parse_job_file(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, bare_job());
  // Writing what was read must give the same bytes, so loading and saving a job leaves its file
  // unchanged.
  EXPECT_EQ(job_file_text(*back), text);
}

TEST(MigrationJobFile, FullJobRoundTripsWithEscapes) {
  const Job j = full_job();
  const std::string text = job_file_text(j);
  // The indent picks out the schema's table list. Its entries sit at six spaces, one level deeper
  // than the job's own table list, whose entries sit at four.
  EXPECT_NE(text.find("\n      {\n        \"name\": \"public.orders\",\n        \"columns\": [\n          {\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("a\"b\\c\n\u0001")"), std::string::npos);
  EXPECT_NE(text.find(R"("tab\there")"), std::string::npos);
  EXPECT_NE(text.find("\"\xc3\xa9t\xc3\xa9 \x7f\""), std::string::npos);  // UTF-8 and DEL as they are
  EXPECT_NE(text.find("\"changesApplied\": 18446744073709551615,"), std::string::npos);
  // No comma follows the -1, which fixes estimatedRows as the last member of a table.
  EXPECT_NE(text.find("\"estimatedRows\": -1\n"), std::string::npos);
  // A check is written as a two-element array of name and expression, not as an object with named
  // members.
  EXPECT_NE(text.find("\"checks\": [\n          [\n            \"positive\",\n            \"id > 0\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("\"default\": null,"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto back = parse_job_file(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, j);
  EXPECT_EQ(job_file_text(*back), text);
  // The compact form reads too: layout is not part of the reading.
  auto compact = parse_job_file(encode_json(j));
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, j);
}

TEST(MigrationJobFile, ReadingRules) {
  const std::string base = encode_json(full_job());

  // Members that may be missing, and nulls that mean absent.
  {
    // The comma goes out together with the member, so the text stays valid JSON and only the
    // missing member is tested.
    auto r = parse_job_file(replaced(base, R"(,"sourceSettings":[["notify-keyspace-events@h:6379",""]])", ""));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->sourceSettings.empty());
    EXPECT_NE(job_file_text(*r).find("\"sourceSettings\": []"), std::string::npos);
  }
  {
    auto r = parse_job_file(replaced(base, R"("fenced":true,)", ""));
    ASSERT_TRUE(r) << r.error().to_string();
    // A missing "fenced" reads as false, while a null there is refused in the table further down.
    EXPECT_FALSE(r->cutover->fenced);
  }
  {
    auto r = parse_job_file(replaced(base, R"("rowsEstimated":10)", R"("rowsEstimated":-1)"));
    ASSERT_TRUE(r) << r.error().to_string();
    // Row estimates are signed, so -1 has to be read as it stands.
    EXPECT_EQ(r->tables[0].rowsEstimated, -1);
  }
  {
    // The verification becomes null and its old object moves under an unknown name, which keeps
    // the brackets balanced. A second unknown member holds nested values, so the reader has to
    // skip a whole tree and not just a scalar.
    auto r = parse_job_file(replaced(replaced(base, R"("verification":{"at")", R"("verification":null,"x":{"at")"),
                                     R"({"id":"mig_1")", R"({"owner":{"deep":[1,{"a":null}]},"id":"mig_1")"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->verification);
    // Unknown members are read past and not kept, so the next save drops them.
    EXPECT_EQ(job_file_text(*r).find("owner"), std::string::npos);
  }
  {
    // A phase may also come as an object with one member, named after the phase and holding null.
    auto r = parse_job_file(replaced(base, R"("phase":"following")", R"("phase":{"following":null})"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->phase, Phase::Following);
  }
  {
    // A column without default and values reads both as absent.
    auto r = parse_job_file(replaced(base, R"("default":null,"serial":true,"values":null)", R"("serial":true)"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->schema->tables[0].columns[0].default_);
    EXPECT_FALSE(r->schema->tables[0].columns[0].values);
  }
  {
    auto r = parse_job_file(replaced(base, R"("serial":true,)", R"("serial":true,"comment":"x",)"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(job_file_text(*r).find("comment"), std::string::npos);
  }
  {
    // A record in the positional form.
    auto r = parse_job_file(replaced(base, R"({"at":"2024-05-01T12:00:04Z","position":"0/16B3800","feedSeq":42,"fenced":true,"fence":"default_transaction_read_only = on"})",
                                     R"(["2024-05-01T12:00:04Z","0/16B3800",42,true,"on"])"));
    // An array stands for a record when it gives the values in member order: at, position,
    // feedSeq, fenced, fence.
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->cutover->fence, "on");
  }

  // Refusals: each names the fault and the place.
  struct Refused {
    std::string from, to, message;
  };
  // 18446744073709551616 is one more than the largest unsigned 64-bit number; its empty message
  // means that only the refusal and its position are checked. 4.0 and 4e1 are whole in value but
  // not written as integers, so they are refused. The rows that add "x" park the old value under
  // an unknown name to keep the JSON valid. Lists and flags may not be null, even where the member
  // may be left out.
  for (const Refused& c : std::vector<Refused>{
           {R"("phase":"following")", R"("phase":"done")",
            "unknown variant `done`, expected one of `inspecting`, `copying`, `following`, `copied`, `cuttingOver`, "
            "`cutOver`, `rolledBack`, `cancelled`, `failed`"},
           {R"("changesApplied":18446744073709551615)", R"("changesApplied":-1)", "invalid value"},
           {R"("changesApplied":18446744073709551615)", R"("changesApplied":18446744073709551616)", ""},
           {R"("rowsCopied":4)", R"("rowsCopied":4.0)", "invalid type"},
           {R"("feedSeq":42)", R"("feedSeq":4e1)", "invalid type"},
           {R"("tables":[{)", R"("tables":null,"x":[{)", "invalid type: null"},
           {R"("sourceSettings":[[)", R"("sourceSettings":null,"x":[[)", "invalid type: null"},
           {R"("fenced":true)", R"("fenced":null)", "invalid type: null"},
           {R"("sourceSettings":[["notify-keyspace-events@h:6379",""]])", R"("sourceSettings":[["a"]])",
            "invalid length 1, expected a tuple of size 2"},
           {R"("id":"mig_1",)", "", "missing field `id`"},
           {R"("database":"shop")", R"("database":"shop","database":"x")", "duplicate field `database`"},
           {R"("level":"warning")", R"("level":"warn")",
            "unknown variant `warn`, expected one of `info`, `warning`, `error`"},
           {R"("primaryKey":["id"])", R"("primaryKey":null)", "invalid type: null"},
           {R"(,"changeCaptureNote":"logical decoding")", "", "missing field `changeCaptureNote`"},
           {R"(["positive","id > 0"])", R"(["positive"])", "invalid length 1, expected a tuple of size 2"},
           {R"(["positive","id > 0"])", R"(["positive","id > 0","x"])", "invalid length 3"},
           {R"("target":"int")", R"("target":"bigint")", "unknown variant `bigint`"},
           {R"({"at":"2024-05-01T12:00:04Z","position":"0/16B3800","feedSeq":42,"fenced":true,"fence":"default_transaction_read_only = on"})",
            R"(["2024-05-01T12:00:04Z","0/16B3800"])", "invalid length 2, expected struct Cutover with 5 elements"},
           {R"("verification":{)", R"("verification":7,"x":{)", "expected struct Verification"},
       }) {
    const std::string message = parse_error(replaced(base, c.from, c.to));
    // Needed most for the row with an empty message, since the search below finds an empty string
    // in any text.
    EXPECT_NE(message, "(read)") << c.to;
    EXPECT_NE(message.find(c.message), std::string::npos) << c.to << "\n" << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
  // A second document after the first is refused and not ignored.
  EXPECT_NE(parse_error(base + base).find("trailing characters"), std::string::npos);
  // The job itself may be positional too, so an array is measured against the record's 21 members
  // instead of being refused for its type.
  EXPECT_NE(parse_error("[\"mig_1\"]").find("invalid length 1, expected struct Job with 21 elements"), std::string::npos);
  EXPECT_NE(parse_error("\"mig_1\"").find("expected struct Job"), std::string::npos);
  // Spaces, tabs and line ends after the closing brace are accepted.
  EXPECT_TRUE(parse_job_file(job_file_text(full_job()) + " \n\t\r\n"));
}

// A source's text with bytes that are not UTF-8 (a mangled file name in an error) still
// leaves a job that replies and reads back, the bad bytes as U+FFFD, good ones kept.
TEST(MigrationJobFile, BytesThatAreNotUtf8DoNotLoseTheJob) {
  Job j = Job::create("mig_1", "shop", "mysql://u@h/db", true, "", {});
  // The first bad byte is a lead byte followed by a tab, the second a lone continuation byte, and
  // the last two a three-byte sequence cut short. The tab, the control byte and the accented
  // letter are valid and must survive.
  j.error = "at binlog.000001\xcc\t\x10\xaa:4043 (\xc3\xa9, \xe2\x82)";
  // The same bytes go into the log as well, so the file is readable only if strings inside lists
  // are repaired too.
  j.push_log(*j.error);
  const JsonValue v = job_to_json(j);
  ASSERT_TRUE(v.is_object());
  // The cut sequence at the end turns into two replacement characters, one for each of its bytes.
  EXPECT_EQ(v.find("error")->as_string(), "at binlog.000001\xef\xbf\xbd\t\x10\xef\xbf\xbd:4043 (\xc3\xa9, \xef\xbf\xbd\xef\xbf\xbd)");
  auto back = parse_job_file(job_file_text(j));
  ASSERT_TRUE(back) << back.error().to_string();
  // File and reply must repair the text in the same way, or a job would show a different error
  // after a restart.
  EXPECT_EQ(back->error, v.find("error")->as_string());
}

TEST(MigrationJobReply, MembersSortedByName) {
  const JsonValue v = job_to_json(full_job());
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"changesApplied", "createdAt", "cutover", "database", "error", "follow",
                                                  "id", "issues", "kind", "lastChangeAt", "log", "only", "phase",
                                                  "position", "prefix", "schema", "source", "sourceSettings",
                                                  "tables", "updatedAt", "verification"}));
  EXPECT_EQ(keys_of(v.find("tables")->as_array()[0]),
            (std::vector<std::string>{"done", "error", "lastKey", "name", "rowsCopied", "rowsEstimated", "target"}));
  EXPECT_EQ(keys_of(*v.find("cutover")),
            (std::vector<std::string>{"at", "feedSeq", "fence", "fenced", "position"}));
  EXPECT_EQ(keys_of(*v.find("verification")), (std::vector<std::string>{"at", "ms", "ok", "tables"}));
  EXPECT_EQ(keys_of(v.find("verification")->find("tables")->as_array()[0]),
            (std::vector<std::string>{"compared", "examples", "mismatched", "name", "sourceRows", "targetRows"}));
  // The counter is read back as unsigned; the reply must carry it without rounding.
  EXPECT_EQ(v.find("changesApplied")->as_u64(), 18446744073709551615ULL);
  EXPECT_TRUE(v.find("error")->is_null());
  // Inside the JSON value the string is raw; escapes exist only in encoded text.
  EXPECT_EQ(v.find("tables")->as_array()[0].find("lastKey")->as_array()[1].as_string(), "a\"b\\c\n\x01");

  // The schema can also be turned into JSON on its own, and its nested records are sorted by name
  // in the same way.
  const JsonValue s = schema_to_json(*full_job().schema);
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"changeCapture", "changeCaptureNote", "issues", "kind", "tables",
                                                  "version"}));
  const JsonValue& table = s.find("tables")->as_array()[0];
  EXPECT_EQ(keys_of(table), (std::vector<std::string>{"checks", "columns", "estimatedRows", "foreignKeys", "indexes",
                                                      "name", "primaryKey", "uniques"}));
  EXPECT_EQ(keys_of(table.find("columns")->as_array()[0]),
            (std::vector<std::string>{"declared", "default", "name", "nullable", "serial", "sourceType", "target",
                                      "values"}));
  EXPECT_EQ(keys_of(table.find("foreignKeys")->as_array()[0]),
            (std::vector<std::string>{"columns", "name", "onDelete", "onUpdate", "refColumns", "table"}));
  EXPECT_EQ(keys_of(s.find("issues")->as_array()[0]), (std::vector<std::string>{"level", "message", "object"}));
  EXPECT_EQ(table.find("estimatedRows")->as_i64(), -1);
  // Element 0 of a check is its name and element 1 its expression, as in the file.
  EXPECT_EQ(table.find("checks")->as_array()[0].as_array()[1].as_string(), "id > 0");
}
