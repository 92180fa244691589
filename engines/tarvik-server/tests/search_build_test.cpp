// Builds and follower passes over a real database, with writers running beside them.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "search/search_service.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik_process.hpp"

namespace tarvik::server {
namespace {

using search::IndexConfig;

Principal admin() {
  Principal p;
  p.role = "admin";
  p.admin = true;
  return p;
}

class SearchBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Engine::init(dir.path(), std::nullopt, core::sql_statement_engine());
    ASSERT_TRUE(made) << made.error().message;
    engine = std::move(made->first);
    ASSERT_TRUE(engine->create_database(admin(), "shop"));
    db = *engine->database("shop");
    auto opened = search::SearchIndex::open((dir.path() / "databases" / "shop-search.tarvik").string());
    ASSERT_TRUE(opened) << opened.error();
    index = *opened;
  }
  void sql(const std::string& text) {
    auto r = db->run_sql(admin(), text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
  }
  std::uint64_t documents(const std::string& table) {
    auto statuses = index->index_statuses();
    for (const auto& s : *statuses)
      if (s.config.table == table) return s.documents;
    return 0;
  }
  // Passes until the change log is taken in; the last problem any of them named.
  std::optional<std::string> follow() {
    std::optional<std::string> problem;
    for (;;) {
      auto pass = follow_changes_into_indexes(DatabaseRef(db), *index);
      EXPECT_TRUE(pass) << pass.error();
      if (!pass) return problem;
      if (pass->problem) problem = pass->problem;
      if (!pass->applied && !pass->full) return problem;
    }
  }
  std::string config_record(const std::string& table) {
    auto rd = index->store().begin_read();
    auto v = rd.get(search::configs_tree, table);
    return v && *v ? **v : std::string();
  }
  void put_config_record(const std::string& table, const std::string& record) {
    auto txn = index->store().begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(txn->insert(search::configs_tree, table, record));
    ASSERT_TRUE(txn->commit());
  }
  bool has_document(const std::string& table, const std::string& key_json) {
    auto rd = index->store().begin_read();
    auto v = rd.get(search::docs_tree, search::join_key(table, key_json));
    return v && *v;
  }

  tarvik_test::TempDir dir;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<Database> db;
  std::shared_ptr<search::SearchIndex> index;
};

TEST_F(SearchBuild, RowsDeletedDuringABuildNeverHideTheRowsAfterThem) {
  sql("CREATE TABLE notes (id int PRIMARY KEY, body text)");
  for (int from = 0; from < 3000; from += 500) {
    std::string values;
    for (int i = from; i < from + 500; ++i) values += (values.empty() ? "" : ", ") + ("(" + std::to_string(i) + ", 'word " + std::to_string(i) + "')");
    sql("INSERT INTO notes VALUES " + values);
  }
  const IndexConfig config{"notes", {"body"}, std::nullopt, {"id"}};
  ASSERT_TRUE(index->create_index(config));
  std::atomic<bool> done{false};
  std::thread deleter([&] {
    // Earlier rows go while the build pages through the later ones.
    for (int i = 0; i < 1500 && !done; i += 10)
      (void)db->run_sql(admin(), "DELETE FROM notes WHERE id >= " + std::to_string(i) + " AND id < " + std::to_string(i + 10));
  });
  auto built = build_search_index(DatabaseRef(db), *index, config);
  done = true;
  deleter.join();
  ASSERT_TRUE(built) << built.error();
  for (int i = 1500; i < 3000; ++i) ASSERT_TRUE(has_document("notes", "[" + std::to_string(i) + "]")) << i;
  follow();
  auto rows = db->run_sql(admin(), "SELECT count(*) FROM notes");
  ASSERT_TRUE(rows);
  EXPECT_EQ(documents("notes"), static_cast<std::uint64_t>(rows->rows[0][0].to_json().as_u64()));
}

// A process killed in the middle of a build (a rebuild that had cleared part of the documents,
// or a first build) leaves its index marked as being built, with part of the rows: nothing in
// the change log brings the others, so the follower builds it again in place.
TEST_F(SearchBuild, ABuildCutShortIsFinishedByTheFollower) {
  sql("CREATE TABLE notes (id int PRIMARY KEY, body text)");
  for (int from = 0; from < 1200; from += 400) {
    std::string values;
    for (int i = from; i < from + 400; ++i)
      values += (values.empty() ? "" : ", ") + ("(" + std::to_string(i) + ", 'note w" + std::to_string(i) + "')");
    sql("INSERT INTO notes VALUES " + values);
  }
  const IndexConfig config{"notes", {"body"}, std::nullopt, {"id"}};
  ASSERT_TRUE(index->create_index(config));
  ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, config));
  EXPECT_EQ(config_record("notes").find("building"), std::string::npos) << "a finished build leaves no mark";
  follow();

  // What the killed build left: the mark, the rows after 700 indexed again, one of a row gone.
  put_config_record("notes", R"({"table":"notes","fields":["body"],"tenantColumn":null,"keyColumns":["id"],"building":true})");
  ASSERT_TRUE(index->clear_documents("notes"));
  std::vector<json::JsonValue> rows;
  for (int i = 700; i < 1200; ++i) {
    json::JsonObject row;
    row.set("id", json::JsonValue(static_cast<std::int64_t>(i)));
    row.set("body", json::JsonValue("note w" + std::to_string(i)));
    rows.emplace_back(std::move(row));
  }
  json::JsonObject gone;
  gone.set("id", json::JsonValue(std::int64_t{5000}));
  gone.set("body", json::JsonValue(std::string("note w5000")));
  rows.emplace_back(std::move(gone));
  ASSERT_TRUE(index->index_rows(config, rows));
  ASSERT_EQ(documents("notes"), 501u);

  EXPECT_FALSE(follow());
  EXPECT_EQ(documents("notes"), 1200u);
  EXPECT_TRUE(has_document("notes", "[0]"));
  EXPECT_FALSE(has_document("notes", "[5000]"));
  auto hits = index->search("w5", std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
  EXPECT_EQ(config_record("notes").find("building"), std::string::npos);
  EXPECT_EQ(*index->checkpoint(), *db->latest_change_seq());
}

// The mark of a build running here is its own; one that cannot be built again is named and
// kept for the next pass, which goes on following the other indexes meanwhile.
TEST_F(SearchBuild, TheFollowerLeavesLiveBuildsAndNamesOnesItCannotFinish) {
  sql("CREATE TABLE notes (id int PRIMARY KEY, body text)");
  sql("CREATE TABLE other (id int PRIMARY KEY, body text)");
  sql("INSERT INTO notes VALUES (1, 'one'), (2, 'two')");
  const IndexConfig config{"notes", {"body"}, std::nullopt, {"id"}}, other{"other", {"body"}, std::nullopt, {"id"}};
  ASSERT_TRUE(index->create_index(other));
  follow();
  ASSERT_TRUE(index->create_index(config));
  index->build_started("notes");
  ASSERT_TRUE(index->mark_building("notes"));
  follow();
  EXPECT_EQ(documents("notes"), 0u);
  // A build that unwinds leaves its mark, and the follower then builds the index.
  ASSERT_TRUE(index->build_ended("notes", false));
  EXPECT_NE(config_record("notes").find("building"), std::string::npos);
  follow();
  EXPECT_EQ(documents("notes"), 2u);
  EXPECT_EQ(config_record("notes").find("building"), std::string::npos);

  put_config_record("missing", R"({"table":"missing","fields":["body"],"keyColumns":["id"],"building":true})");
  sql("INSERT INTO other VALUES (1, 'three')");
  auto problem = follow();
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("\"missing\" was left unfinished"), std::string::npos) << *problem;
  EXPECT_TRUE(has_document("other", "[1]"));
  EXPECT_NE(config_record("missing").find("building"), std::string::npos);
}

TEST_F(SearchBuild, PagesByACompositeKeyWithQuotedNames) {
  sql(R"(CREATE TABLE "my ""notes""" (a int, "b c" text, "the body" text, PRIMARY KEY (a, "b c")))");
  for (int a = 0; a < 3; ++a) {
    std::string values;
    for (int i = 0; i < 400; ++i)
      values += (values.empty() ? "" : ", ") + ("(" + std::to_string(a) + ", 'k" + std::to_string(i) + "', 'text')");
    sql(R"(INSERT INTO "my ""notes""" VALUES )" + values);
  }
  const IndexConfig config{"my \"notes\"", {"the body"}, std::nullopt, {"a", "b c"}};
  ASSERT_TRUE(index->create_index(config));
  auto built = build_search_index(DatabaseRef(db), *index, config);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->indexed, 1200u);
  EXPECT_EQ(documents("my \"notes\""), 1200u);
}

TEST_F(SearchBuild, ARebuildNeverSkipsChangesAnotherIndexHasNotTakenIn) {
  sql("CREATE TABLE a (id int PRIMARY KEY, body text)");
  sql("CREATE TABLE b (id int PRIMARY KEY, body text)");
  sql("INSERT INTO a VALUES (1, 'apple')");
  const IndexConfig ia{"a", {"body"}, std::nullopt, {"id"}}, ib{"b", {"body"}, std::nullopt, {"id"}};
  for (const auto& c : {ia, ib}) {
    ASSERT_TRUE(index->create_index(c));
    ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, c));
  }
  follow();
  const std::uint64_t before = *index->checkpoint();
  sql("INSERT INTO b VALUES (1, 'banana')");
  sql("INSERT INTO a VALUES (2, 'apricot')");
  ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, ia));
  EXPECT_EQ(*index->checkpoint(), before);
  EXPECT_EQ(documents("a"), 2u);
  follow();
  EXPECT_TRUE(has_document("b", "[1]"));
  EXPECT_EQ(documents("a"), 2u);
  EXPECT_EQ(*index->checkpoint(), *db->latest_change_seq());

  // The only index of a database takes the sequence read before its build.
  ASSERT_TRUE(index->drop_index("b"));
  sql("INSERT INTO a VALUES (3, 'avocado')");
  ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, ia));
  EXPECT_EQ(*index->checkpoint(), *db->latest_change_seq());
}

// A rebuild reads the table's definition once it holds the definitions: one dropped or
// replaced while it waited (the drop and the creation take the same hold) is never built from
// the copy read before. A dropped one put back would leave documents under no definition, which
// queries find and no change ever reaches again.
TEST_F(SearchBuild, ARebuildBuildsTheDefinitionStoredWhenItGetsTheHold) {
  sql("CREATE TABLE notes (id int PRIMARY KEY, title text, body text)");
  sql("INSERT INTO notes VALUES (1, 'heading', 'content')");
  const IndexConfig by_body{"notes", {"body"}, std::nullopt, {"id"}};
  ASSERT_TRUE(index->create_index(by_body));
  ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, by_body));

  // Runs a rebuild that has to wait while `meanwhile` changes the definitions.
  auto rebuild_behind = [&](const std::function<void()>& meanwhile) {
    std::expected<std::optional<BuildResult>, ErrorNote> rebuilt = std::unexpected(ErrorNote{"not run", "XX000"});
    auto held = index->hold_definitions();
    std::thread rebuild([&] { rebuilt = rebuild_search_index(DatabaseRef(db), *index, "notes"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    meanwhile();
    held.unlock();
    rebuild.join();
    return rebuilt;
  };

  const IndexConfig by_title{"notes", {"title"}, std::nullopt, {"id"}};
  auto replaced = rebuild_behind([&] { EXPECT_TRUE(index->create_index(by_title)); });
  ASSERT_TRUE(replaced) << replaced.error().message;
  ASSERT_TRUE(*replaced);
  EXPECT_EQ((*replaced)->indexed, 1u);
  auto hits = index->search("heading", std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].fields, (std::map<std::string, std::string>{{"title", "heading"}}));

  auto dropped = rebuild_behind([&] { EXPECT_TRUE(index->drop_index("notes")); });
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_FALSE(*dropped);
  EXPECT_FALSE(has_document("notes", "[1]"));
  hits = index->search("heading", std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
}

TEST_F(SearchBuild, TheFollowerGoesOnPastARowItCannotIndex) {
  sql("CREATE TABLE notes (id int PRIMARY KEY, body text)");
  const IndexConfig config{"notes", {"body"}, std::nullopt, {"id"}};
  ASSERT_TRUE(index->create_index(config));
  ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, config));
  sql("INSERT INTO notes VALUES (1, 'hex " + std::string(3072, 'f') + " tail')");
  sql("INSERT INTO notes VALUES (2, 'later')");
  sql("UPDATE notes SET id = 5 WHERE id = 2");
  auto problem = follow();
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("too long to index"), std::string::npos) << *problem;
  EXPECT_EQ(*index->checkpoint(), *db->latest_change_seq());
  EXPECT_TRUE(has_document("notes", "[1]"));
  EXPECT_TRUE(has_document("notes", "[5]"));
  EXPECT_FALSE(has_document("notes", "[2]"));
  auto hits = index->search("tail", std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);

  // A dropped table takes its index with it.
  sql("DROP TABLE notes");
  follow();
  EXPECT_TRUE(index->indexes()->empty());
  EXPECT_EQ(documents("notes"), 0u);
}

// The search file outlives its database's file: put back from a backup, or copied anew to a
// replica, the database's change log ends before what the indexes took in. They are built
// again from the rows it holds (an index whose table it lacks goes) and followed from its end.
TEST_F(SearchBuild, ALogThatEndsBeforeTheCheckpointIsIndexedAgain) {
  sql("CREATE TABLE notes (id int PRIMARY KEY, body text)");
  sql("CREATE TABLE later (id int PRIMARY KEY, body text)");
  const IndexConfig notes{"notes", {"body"}, std::nullopt, {"id"}}, later{"later", {"body"}, std::nullopt, {"id"}};
  for (const auto& c : {notes, later}) {
    ASSERT_TRUE(index->create_index(c));
    ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, c));
  }
  for (int i = 1; i <= 5; ++i)
    sql("INSERT INTO notes VALUES (" + std::to_string(i) + ", 'newer " + std::to_string(i) + "')");
  sql("INSERT INTO later VALUES (1, 'newer')");
  follow();
  ASSERT_EQ(documents("notes"), 5u);

  // An older copy of the database under the same search file.
  ASSERT_TRUE(engine->create_database(admin(), "older"));
  db = *engine->database("older");
  sql("CREATE TABLE notes (id int PRIMARY KEY, body text)");
  sql("INSERT INTO notes VALUES (1, 'older 1')");
  ASSERT_LT(*db->latest_change_seq(), *index->checkpoint());
  follow();
  EXPECT_EQ(documents("notes"), 1u);
  EXPECT_TRUE(has_document("notes", "[1]"));
  EXPECT_FALSE(has_document("notes", "[2]"));
  EXPECT_EQ(index->search("newer", std::nullopt, std::nullopt, 20)->size(), 0u);
  ASSERT_TRUE(index->indexes());
  EXPECT_EQ(index->indexes()->size(), 1u);
  EXPECT_EQ(*index->checkpoint(), *db->latest_change_seq());

  sql("INSERT INTO notes VALUES (7, 'older 7')");
  follow();
  EXPECT_TRUE(has_document("notes", "[7]"));
  EXPECT_EQ(documents("notes"), 2u);
}

// The hits of a query as table and key, in byte order, and the columns of the best hit.
struct Found {
  std::vector<std::string> keys;
  std::vector<std::string> first_fields;
};
Found find(search::SearchIndex& index, std::string_view query, std::optional<std::string> table = std::nullopt) {
  Found out;
  auto hits = index.search(query, table, std::nullopt, 20);
  EXPECT_TRUE(hits) << hits.error();
  if (!hits) return out;
  for (const auto& h : *hits) {
    json::JsonWriter w;
    w.begin_array();
    for (const auto& v : h.key) w.value(v);
    w.end_array();
    out.keys.push_back(h.table + std::move(w).take());
  }
  if (!hits->empty())
    for (const auto& [name, text] : hits->front().fields) out.first_fields.push_back(name);
  std::sort(out.keys.begin(), out.keys.end());
  return out;
}

using Keys = std::vector<std::string>;
using Names = std::vector<std::string>;

// An index follows its table's definition at its place in the log: rows written after a rename
// carry the new names, and rows written before keep being found.
TEST_F(SearchBuild, IndexesFollowRenamedAndDroppedColumnsAndRenamedTables) {
  sql("CREATE TABLE notes (id int PRIMARY KEY, title text, body text)");
  sql("INSERT INTO notes VALUES (1, 'red', 'leather')");
  const IndexConfig config{"notes", {"title", "body"}, std::nullopt, {"id"}};
  ASSERT_TRUE(index->create_index(config));
  ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, config));
  follow();

  // The rename and the rows on both sides of it are taken in by one pass.
  sql("INSERT INTO notes VALUES (2, 'blue', 'wool')");
  sql("ALTER TABLE notes RENAME COLUMN body TO \"Detail\"");
  sql("INSERT INTO notes VALUES (3, 'green', 'felt')");
  EXPECT_FALSE(follow());
  EXPECT_EQ(index->index_config("notes")->value().fields, (Names{"title", "Detail"}));
  EXPECT_EQ(find(*index, "felt").keys, Keys{"notes[3]"});
  EXPECT_EQ(find(*index, "wool").keys, Keys{"notes[2]"});
  EXPECT_EQ(find(*index, "leather").first_fields, (Names{"Detail", "title"}));
  // A rebuild reads the column by its new name.
  auto rebuilt = build_search_index(DatabaseRef(db), *index, index->index_config("notes")->value());
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(rebuilt->indexed, 3u);
  EXPECT_EQ(find(*index, "felt").keys, Keys{"notes[3]"});

  // A dropped column leaves the fields that remain, and no document keeps its text.
  sql("ALTER TABLE notes DROP COLUMN title");
  sql("INSERT INTO notes VALUES (4, 'silk')");
  follow();
  EXPECT_EQ(index->index_config("notes")->value().fields, Names{"Detail"});
  EXPECT_TRUE(find(*index, "red").keys.empty());
  EXPECT_EQ(find(*index, "leather").first_fields, Names{"Detail"});
  EXPECT_EQ(find(*index, "silk").keys, Keys{"notes[4]"});

  // A renamed table takes its index along, even when the pass that reads the rename comes after
  // one that read other schema changes and saw the table gone from its old name.
  sql("CREATE TABLE other (id int PRIMARY KEY)");
  std::string values;
  for (int i = 0; i < 600; ++i) values += (values.empty() ? "" : ", ") + ("(" + std::to_string(i) + ")");
  sql("INSERT INTO other VALUES " + values);
  sql("ALTER TABLE notes RENAME TO memos");
  sql("INSERT INTO memos VALUES (5, 'linen')");
  follow();
  EXPECT_FALSE(index->index_config("notes")->has_value());
  ASSERT_TRUE(index->index_config("memos")->has_value());
  EXPECT_EQ(documents("memos"), 5u);
  EXPECT_EQ(find(*index, "leather linen", "memos").keys, (Keys{"memos[1]", "memos[5]"}));

  // Without a field left, the index goes.
  sql("ALTER TABLE memos ADD COLUMN extra text");
  sql("ALTER TABLE memos DROP COLUMN \"Detail\"");
  follow();
  EXPECT_TRUE(index->indexes()->empty());
  EXPECT_EQ(documents("memos"), 0u);
  EXPECT_TRUE(find(*index, "leather").keys.empty());
}

// A table put aside or dropped, made again under its name and indexed anew before the follower
// reads the change: the new index was made after the change and is not carried over it.
TEST_F(SearchBuild, AnIndexMadeAfterASchemaChangeStaysOutOfIt) {
  sql("CREATE TABLE other (id int PRIMARY KEY, body text)");
  const IndexConfig other{"other", {"body"}, std::nullopt, {"id"}};
  ASSERT_TRUE(index->create_index(other));  // keeps the checkpoint where the follower is
  sql("CREATE TABLE posts (id int PRIMARY KEY, body text)");
  sql("INSERT INTO posts VALUES (1, 'older')");
  const IndexConfig posts{"posts", {"body"}, std::nullopt, {"id"}};
  ASSERT_TRUE(index->create_index(posts));
  ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, posts));
  follow();

  int key = 1;
  for (const std::string aside : {"ALTER TABLE posts RENAME TO old_posts", "DROP TABLE posts"}) {
    sql(aside);
    sql("CREATE TABLE posts (id int PRIMARY KEY, body text)");
    const std::string k = std::to_string(++key);
    sql("INSERT INTO posts VALUES (" + k + ", 'newer')");
    const IndexConfig fresh{"posts", {"body"}, std::nullopt, {"id"}, *db->latest_change_seq()};
    ASSERT_TRUE(index->create_index(fresh));
    ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, fresh));
    follow();
    ASSERT_TRUE(index->index_config("posts")->has_value()) << aside;
    EXPECT_EQ(index->index_config("posts")->value(), fresh) << aside;
    EXPECT_FALSE(index->index_config("old_posts")->has_value()) << aside;
    EXPECT_EQ(find(*index, "newer older").keys, Keys{"posts[" + k + "]"}) << aside;
  }
}

// A rebuild made before the follower has carried its index over a rename of the table reads a
// table that is not there and fails once it has taken the documents off. Its mark stays, so the
// follower, having carried the index over the rename, builds it again: no row loses its document.
TEST_F(SearchBuild, ARebuildThatFailsBehindARenameIsFinishedByTheFollower) {
  sql("CREATE TABLE notes (id int PRIMARY KEY, body text)");
  sql("INSERT INTO notes VALUES (1, 'alpha'), (2, 'beta'), (3, 'gamma')");
  const IndexConfig config{"notes", {"body"}, std::nullopt, {"id"}};
  ASSERT_TRUE(index->create_index(config));
  ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, config));
  follow();
  sql("ALTER TABLE notes RENAME TO memos");
  EXPECT_FALSE(build_search_index(DatabaseRef(db), *index, config));
  EXPECT_NE(config_record("notes").find("building"), std::string::npos);
  // The pass that carries the index over the rename asks for the next one at once, which
  // builds it: the task would otherwise wait for a commit with the index empty.
  auto carried = follow_changes_into_indexes(DatabaseRef(db), *index);
  ASSERT_TRUE(carried) << carried.error();
  EXPECT_TRUE(carried->full);
  ASSERT_TRUE(follow_changes_into_indexes(DatabaseRef(db), *index));
  EXPECT_EQ(documents("memos"), 3u);
  follow();
  EXPECT_EQ(documents("memos"), 3u);
  EXPECT_EQ(find(*index, "alpha beta gamma").keys, (Keys{"memos[1]", "memos[2]", "memos[3]"}));
  EXPECT_EQ(config_record("memos").find("building"), std::string::npos);

  // The rebuild a client asks for tells it to try again, which works once the follower has
  // carried the index over the change.
  sql("ALTER TABLE memos RENAME COLUMN body TO content");
  auto behind = rebuild_search_index(DatabaseRef(db), *index, "memos");
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().code, "40001");
  EXPECT_EQ(behind.error().message,
            R"(the index of table "memos" has yet to follow a change of its table (column "body" does not exist); try again)");
  follow();
  auto again = rebuild_search_index(DatabaseRef(db), *index, "memos");
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->indexed, 3u);
}

// An older copy of the database may lack columns that its indexes name, renamed or added after
// it was taken. Built again from its tables, an index keeps the fields its table has and goes
// when it has none of them, or not its tenant column; the others are built all the same, and
// the follower goes on from the copy's log.
TEST_F(SearchBuild, AnOlderCopyWithoutAnIndexedColumnIsIndexedByTheColumnsItHas) {
  sql("CREATE TABLE notes (id int PRIMARY KEY, headline text, body text)");
  sql("CREATE TABLE memos (id int PRIMARY KEY, content text)");
  sql("CREATE TABLE tagged (id int PRIMARY KEY, body text, org text)");
  sql("CREATE TABLE plain (id int PRIMARY KEY, body text)");
  const IndexConfig configs[] = {{"notes", {"headline", "body"}, std::nullopt, {"id"}},
                                 {"memos", {"content"}, std::nullopt, {"id"}},
                                 {"tagged", {"body"}, "org", {"id"}},
                                 {"plain", {"body"}, std::nullopt, {"id"}}};
  for (const auto& c : configs) {
    ASSERT_TRUE(index->create_index(c));
    ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, c));
  }
  for (const std::string t : {"notes", "memos", "tagged", "plain"}) {
    const std::string columns = t == "notes" ? "(id, headline, body)" : t == "memos" ? "(id, content)" : "(id, body)";
    const std::string values = t == "notes" ? "(9, 'newer', 'newer')" : "(9, 'newer')";
    sql("INSERT INTO " + t + " " + columns + " VALUES " + values);
  }
  for (int i = 0; i < 5; ++i) sql("INSERT INTO plain VALUES (" + std::to_string(20 + i) + ", 'filler')");
  follow();

  ASSERT_TRUE(engine->create_database(admin(), "older"));
  db = *engine->database("older");
  sql("CREATE TABLE notes (id int PRIMARY KEY, title text, body text)");
  sql("CREATE TABLE memos (id int PRIMARY KEY, body text)");
  sql("CREATE TABLE tagged (id int PRIMARY KEY, body text)");
  sql("CREATE TABLE plain (id int PRIMARY KEY, body text)");
  for (const std::string t : {"notes", "memos", "tagged", "plain"})
    sql("INSERT INTO " + t + " (id, body) VALUES (1, 'older')");
  ASSERT_LT(*db->latest_change_seq(), *index->checkpoint());
  const auto problem = follow();
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("dropped"), std::string::npos) << *problem;

  auto left = index->indexes();
  ASSERT_TRUE(left);
  std::vector<std::string> tables;
  for (const auto& c : *left) tables.push_back(c.table);
  EXPECT_EQ(tables, (std::vector<std::string>{"notes", "plain"}));
  EXPECT_EQ(index->index_config("notes")->value().fields, std::vector<std::string>{"body"});
  EXPECT_EQ(find(*index, "older").keys, (Keys{"notes[1]", "plain[1]"}));
  EXPECT_EQ(find(*index, "newer filler").keys, Keys{});
  EXPECT_EQ(*index->checkpoint(), *db->latest_change_seq());

  sql("INSERT INTO notes VALUES (2, 'heading', 'later')");
  follow();
  EXPECT_EQ(find(*index, "later").keys, Keys{"notes[2]"});
}

// A schema change that lands between the check of a new definition and its build makes the
// build's statements fail. The creation gives way to the change, as though it had come first:
// it answers what the check answers now, and the table keeps the index it had before, which
// the follower carries over the change and builds again.
TEST_F(SearchBuild, ACreationOvertakenByAChangeOfItsTableGivesWayToIt) {
  struct Case {
    std::string change;  // "@" stands for the table's name
    std::string code;
    std::string message;
    std::string table_after;  // where the earlier index is found afterwards; empty: nowhere
  };
  const Case cases[] = {
      {"ALTER TABLE @ RENAME COLUMN body TO content", "42703", R"(column "body" does not exist)", "@"},
      {"ALTER TABLE @ DROP COLUMN body", "42703", R"(column "body" does not exist)", "@"},
      {"ALTER TABLE @ RENAME TO moved_@", "42P01", R"(table "@" does not exist)", "moved_@"},
      {"DROP TABLE @", "42P01", R"(table "@" does not exist)", ""},
  };
  int n = 0;
  for (const auto& c : cases)
    for (const bool had_index : {false, true}) {
      const std::string table = "notes" + std::to_string(n++);
      auto named = [&](std::string text) {
        for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + table.size()))
          text.replace(at, 1, table);
        return text;
      };
      SCOPED_TRACE(named(c.change) + (had_index ? " over an earlier index" : ""));
      sql("CREATE TABLE " + table + " (id int PRIMARY KEY, title text, body text)");
      sql("INSERT INTO " + table + " VALUES (1, 'heading', 'alpha'), (2, 'heading', 'beta'), (3, 'heading', 'gamma')");
      const IndexConfig earlier{table, {"title"}, std::nullopt, {"id"}};
      if (had_index) {
        ASSERT_TRUE(index->create_index(earlier));
        ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, earlier));
      }
      follow();

      auto schema = db->describe_schema();
      ASSERT_TRUE(schema);
      auto checked = index_definition(*schema, IndexConfig{table, {"title", "body"}, std::nullopt, {}});
      ASSERT_TRUE(checked) << checked.error().message;
      checked->since = *db->latest_change_seq();
      sql(named(c.change));
      auto created = create_search_index(DatabaseRef(db), *index, *checked);
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().code, c.code);
      EXPECT_EQ(created.error().message, named(c.message));
      auto stored = index->index_config(table);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->has_value(), had_index);
      if (*stored) EXPECT_EQ((*stored)->fields, earlier.fields);

      follow();
      const std::string after = named(c.table_after);
      for (const auto& t : {table, "moved_" + table}) {
        const bool kept = had_index && t == after;
        EXPECT_EQ(index->index_config(t)->has_value(), kept) << t;
        EXPECT_EQ(documents(t), kept ? 3u : 0u) << t;
        if (kept) EXPECT_EQ(config_record(t).find("building"), std::string::npos) << t;
      }
      EXPECT_EQ(find(*index, "alpha beta gamma").keys, Keys{});
    }
}

TEST_F(SearchBuild, AnIndexGoesWithItsTenantColumnOrItsTable) {
  sql("CREATE TABLE a (id int PRIMARY KEY, body text, org text)");
  sql("CREATE TABLE b (id int PRIMARY KEY, body text)");
  sql("INSERT INTO a VALUES (1, 'apple', 't1')");
  sql("INSERT INTO b VALUES (1, 'banana')");
  const IndexConfig ia{"a", {"body"}, "org", {"id"}}, ib{"b", {"body"}, std::nullopt, {"id"}};
  for (const auto& c : {ia, ib}) {
    ASSERT_TRUE(index->create_index(c));
    ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, c));
  }
  // A table dropped and made again under its name within one pass loses its index.
  sql("ALTER TABLE a DROP COLUMN org");
  sql("DROP TABLE b");
  sql("CREATE TABLE b (id int PRIMARY KEY, body text)");
  sql("INSERT INTO b VALUES (2, 'blueberry')");
  follow();
  EXPECT_TRUE(index->indexes()->empty());
  EXPECT_TRUE(find(*index, "apple banana blueberry").keys.empty());
}

// The trim of the change log can take changes before the follower has taken them in. The
// indexes are then built again from their tables in place: a query meanwhile finds every row it
// found before, and afterwards rows deleted in the gap have no document and rows written there
// have theirs, with the checkpoint at the log's end.
TEST_F(SearchBuild, ChangesTrimmedBeforeTheFollowerTookThemInAreIndexedFromTheTable) {
  sql("CREATE TABLE notes (id int PRIMARY KEY, body text)");
  sql("INSERT INTO notes SELECT g, 'word ' || g FROM generate_series(1, 3000) g");
  const IndexConfig config{"notes", {"body"}, std::nullopt, {"id"}};
  ASSERT_TRUE(index->create_index(config));
  ASSERT_TRUE(build_search_index(DatabaseRef(db), *index, config));
  follow();
  ASSERT_EQ(documents("notes"), 3000u);

  sql("INSERT INTO notes VALUES (3001, 'fresh')");
  sql("DELETE FROM notes WHERE id = 1");
  sql("UPDATE notes SET body = 'changed' WHERE id = 2");
  ASSERT_TRUE(db->trim_changes(1));  // only the update is left to read

  std::atomic<bool> done{false};
  std::uint64_t fewest = 3000;
  std::thread watcher([&] {
    while (!done) fewest = std::min(fewest, documents("notes"));
  });
  auto problem = follow();
  done = true;
  watcher.join();
  EXPECT_GE(fewest, 3000u);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("trimmed past changes"), std::string::npos) << *problem;
  EXPECT_FALSE(has_document("notes", "[1]"));
  EXPECT_TRUE(has_document("notes", "[3001]"));
  EXPECT_EQ(documents("notes"), 3000u);
  EXPECT_EQ(index->search("fresh", std::nullopt, std::nullopt, 20)->size(), 1u);
  EXPECT_EQ(index->search("changed", std::nullopt, std::nullopt, 20)->size(), 1u);
  EXPECT_EQ(*index->checkpoint(), *db->latest_change_seq());

  // Followed on from there, without building again.
  sql("INSERT INTO notes VALUES (3002, 'later')");
  EXPECT_FALSE(follow());
  EXPECT_TRUE(has_document("notes", "[3002]"));
}

// A build cut short by a kill is made again at the next start, with no client waiting on it.
// A stop meanwhile ends it at its next batch and leaves its mark for the start after; it does
// not hold the process until the last row, past the stop's drain time.
TEST_F(SearchBuild, AStopEndsABuildTakenUpAtStartUp) {
  sql("CREATE TABLE notes (id int PRIMARY KEY, body text)");
  sql("INSERT INTO notes SELECT g, 'note ' || g || ' of the ledger kept by the harbour office on the quay' "
      "FROM generate_series(1, 2000000) g");
  put_config_record("notes", R"({"table":"notes","fields":["body"],"tenantColumn":null,"keyColumns":["id"],"building":true})");
  index.reset();
  db.reset();
  engine.reset();

  tarvik_test::ServeOptions options;
  options.data_dir = dir.path();
  options.init = false;
  {
    tarvik_test::Server server(options);
    ASSERT_TRUE(server.started()) << server.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(server.stop(SIGTERM, std::chrono::seconds(10)), 0) << server.output();
  }
  auto opened = search::SearchIndex::open((dir.path() / "databases" / "shop-search.tarvik").string());
  ASSERT_TRUE(opened) << opened.error();
  index = *opened;
  EXPECT_NE(config_record("notes").find("building"), std::string::npos);
}

}  // namespace
}  // namespace tarvik::server
