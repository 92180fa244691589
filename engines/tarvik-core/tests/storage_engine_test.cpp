/*
 * Runs an `Engine` against real directories on disk and checks what it keeps there: the system
 * store, one file per database, dropped files and backups. `Engine::init` makes a directory and
 * hands back an admin secret; the databases and keys created afterwards are recorded so that
 * `Engine::open` finds them again. Tests that check persistence therefore release the engine first
 * and open the directory anew, so the answers come from the files and not from memory. Two tests
 * make the disk fail in a forked child, which keeps the failure out of the test process, and
 * report the child's result through its exit status.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "failing_flush.hpp"
#include "storage_test_util.hpp"
#include "tarvik-storage/backup.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-core/session/interactive_tx.hpp"
#include "test_executor.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;
namespace fs = std::filesystem;

namespace {

// Sets both the role and the `admin` flag. A default-constructed `Principal` has neither, and the
// refusal tests use that as the caller without rights.
Principal admin() {
  Principal p;
  p.role = "admin";
  p.admin = true;
  return p;
}

// Members are destroyed in reverse order of declaration, so `engine` closes its stores before
// `dir` goes away; keep `dir` declared first.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The `nullopt` is the master key: these tests run on an unencrypted server. `init` returns
    // the engine together with the secret of the server's first admin key, and that secret is not
    // read back from the engine later.
    auto made = Engine::init(dir.path, std::nullopt, test_executor()).value();
    engine = std::move(made.first);
    admin_secret = made.second;
  }
  TempDir dir;
  std::unique_ptr<Engine> engine;
  std::string admin_secret;
};

}  // namespace

TEST(StorageEngine, DatabaseNames) {
  const std::string form = "a database name is 1\u201363 lowercase letters, digits and underscores, starting with a letter";
  // Each name breaks one part of the form: empty, an uppercase letter, a leading digit, a hyphen,
  // and 64 characters where 63 is the limit.
  for (std::string bad : std::vector<std::string>{"", "Shop", "1shop", "shop-eu", std::string(64, 'a')}) {
    auto e = check_database_name(bad);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().message, form);
  }
  // These names satisfy the form, so they are refused with a message of their own.
  for (std::string r : std::vector<std::string>{"postgres", "template0", "template1", "system", "tarvik"})
    EXPECT_EQ(check_database_name(r).error().message, "\"" + r + "\" is reserved");
  EXPECT_TRUE(check_database_name("shop_2024"));
  EXPECT_TRUE(check_database_name(std::string(63, 'a')));
  // For objects it is the prefix `tarvik_` with its underscore that is refused, even with nothing
  // after it; `tarvik` and `tarvikx` do not carry it and pass.
  EXPECT_TRUE(check_object_name("tarvik"));
  EXPECT_TRUE(check_object_name("tarvikx"));
  EXPECT_FALSE(check_object_name("tarvik_"));
  EXPECT_FALSE(check_object_name("tarvik_rows"));
  EXPECT_TRUE(check_object_name(std::string(63, 'n')));
  EXPECT_FALSE(check_object_name(std::string(64, 'n')));
  std::string wide;
  // The limit counts bytes, not characters: 32 of these letters take two bytes each in UTF-8, so
  // the name is 64 bytes long, one over the limit.
  for (int i = 0; i < 32; ++i) wide += "\u00e9";
  EXPECT_FALSE(check_object_name(wide));
}

TEST_F(EngineTest, CreateResolveReopenAndDrop) {
  auto made = engine->create_database(admin(), "shop");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_EQ(made->key.name, "connection");
  EXPECT_TRUE(made->secret.starts_with("tk_"));
  // 51 is the three characters of `tk_` plus 48 more.
  EXPECT_EQ(made->secret.size(), 51u);
  EXPECT_EQ(engine->create_database(admin(), "shop").error().code, "42P04");
  // The system database exists but is not handed out by name; the caller gets the same message as
  // for an unknown database and reaches it through `system()`.
  EXPECT_EQ(engine->database("system").error().message, "database \"system\" does not exist");

  auto resolved = engine->resolve_key(made->secret).value();
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->database, "shop");
  // The secret from `init` belongs to the server as a whole, so it resolves without a database
  // name.
  auto sys = engine->resolve_key(admin_secret).value();
  ASSERT_TRUE(sys.has_value());
  EXPECT_EQ(sys->database, std::nullopt);
  // A secret must match exactly. Trailing space is not trimmed away, so this one resolves to no
  // key, which is an empty value and not an error.
  EXPECT_FALSE(engine->resolve_key(made->secret + " ").value().has_value());

  // The fields are name, role, tenant, user id and the admin flag.
  NewKey reader{"reader", "reader", std::nullopt, std::nullopt, false};
  auto second = engine->create_database_key(admin(), "shop", reader).value();
  EXPECT_EQ(engine->resolve_key(second.secret).value()->database, "shop");
  EXPECT_EQ(engine->find_key_by_id(second.key.id)->database, "shop");

  ASSERT_TRUE(engine->database("shop").value()->run_sql(admin(), "PUT a 1"));
  // The first engine is released before the directory is opened again, so the row and the database
  // list below must have come from the files.
  engine.reset();
  engine = Engine::open(dir.path, std::nullopt, test_executor()).value();
  EXPECT_EQ(engine->database_names(), std::vector<std::string>{"shop"});
  auto db = engine->database("shop").value();
  EXPECT_EQ(db->run_sql(admin(), "GET a").value().rows.size(), 1u);

  // In use: an open transaction holds the handle.
  auto tx = InteractiveTx::begin(db, admin(), std::chrono::seconds(1)).value();
  // The test gives up its own handle, so the one held by the transaction is what makes the drop
  // fail with 55006. Rolling back consumes the transaction and lets the later drop succeed.
  db.reset();
  auto busy = engine->drop_database(admin(), "shop");
  EXPECT_EQ(busy.error().code, "55006");
  ASSERT_TRUE(std::move(tx).rollback());

  // A sibling file is placed beside the store by hand. The drop must move it too, under the new
  // stem of the store. No `-cache` file was made, so none may turn up among the dropped files.
  std::ofstream(dir.path / "databases" / "shop-streams.tarvik") << "x";
  auto kept = engine->drop_database(admin(), "shop");
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->parent_path(), dir.path / "dropped");
  EXPECT_TRUE(fs::exists(*kept));
  const std::string stem = kept->stem().string();  // shop-SECONDS
  EXPECT_TRUE(fs::exists(dir.path / "dropped" / (stem + "-streams.tarvik")));
  EXPECT_FALSE(fs::exists(dir.path / "dropped" / (stem + "-cache.tarvik")));
  EXPECT_FALSE(engine->resolve_key(made->secret).value().has_value());
  EXPECT_EQ(engine->database("shop").error().code, "3D000");
  // The drop must also be recorded on disk, or the reopened engine would list the database again.
  engine.reset();
  engine = Engine::open(dir.path, std::nullopt, test_executor()).value();
  EXPECT_TRUE(engine->database_names().empty());
}

// Dropping a name again within the same second keeps each drop's files under a name of its own;
// neither the store nor a sibling of the second drop lands on what the first one kept.
TEST_F(EngineTest, DropsOfOneNameWithinASecondKeepEveryFile) {
  std::vector<fs::path> kept;
  // The rounds run back to back, so their drops normally share a second. Each marker tells which
  // round a kept sibling file came from.
  for (const std::string marker : {"first", "second", "third"}) {
    ASSERT_TRUE(engine->create_database(admin(), "shop"));
    std::ofstream(dir.path / "databases" / "shop-streams.tarvik") << marker;
    auto k = engine->drop_database(admin(), "shop");
    ASSERT_TRUE(k.has_value()) << k.error().message;
    kept.push_back(*k);
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Comparing each path with the earlier ones covers each pair once: for three drops, (1,0),
    // (2,0) and (2,1).
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(kept[i], kept[j]);
    EXPECT_TRUE(fs::exists(kept[i]));
    std::ifstream streams(dir.path / "dropped" / (kept[i].stem().string() + "-streams.tarvik"));
    std::string text((std::istreambuf_iterator<char>(streams)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::vector<std::string>({"first", "second", "third"})[i]);
  }
}

// A system store that lists a database whose file is gone (a replica's copy from its primary cut
// short after the system store) is refused with the database and the way out, not "run init".
TEST_F(EngineTest, ADatabaseListedWithoutItsFileIsNamedInTheRefusal) {
  ASSERT_TRUE(engine->create_database(admin(), "shop"));
  // The engine is closed before the file is removed, so the system store still lists the database
  // while its file is gone.
  engine.reset();
  const fs::path file = dir.path / "databases" / "shop.tarvik";
  ASSERT_TRUE(fs::remove(file));
  auto opened = Engine::open(dir.path, std::nullopt, test_executor());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "58030");
  const std::string system = (dir.path / "system.tarvik").string();
  EXPECT_EQ(opened.error().message, "database \"shop\" is listed in " + system + " but its file " + file.string() +
                                        " is missing; put the file back, or, on a replica, remove " + system +
                                        " so that its next start copies the primary again");
}

TEST_F(EngineTest, RefusalsAndStaleFiles) {
  Principal user;
  EXPECT_EQ(engine->create_database(user, "shop").error().message, "creating databases needs admin rights");
  EXPECT_EQ(engine->drop_database(user, "shop").error().message, "dropping databases needs admin rights");
  EXPECT_EQ(engine->drop_database(admin(), "system").error().message, "the system database cannot be dropped");
  EXPECT_EQ(engine->drop_database(admin(), "nope").error().code, "3D000");
  // The system store does not list this file, yet its name is taken: the create is refused with
  // the path instead of overwriting what is there.
  std::ofstream(dir.path / "databases" / "stale.tarvik") << "x";
  auto stale = engine->create_database(admin(), "stale");
  EXPECT_EQ(stale.error().code, "42P04");
  EXPECT_EQ(stale.error().message, "a file for database \"stale\" is already in " +
                                       (dir.path / "databases" / "stale.tarvik").string());
  // The fixture has already initialised this directory, so a second `init` must refuse it and
  // leave the existing server in place.
  auto again = Engine::init(dir.path, std::nullopt, test_executor());
  EXPECT_EQ(again.error().code, "42710");
  EXPECT_EQ(again.error().message, dir.path.string() + " already holds a Tarvik server");
}

// A create that the disk refuses half way (here a file size limit just past the new store's
// headers, as a full disk would) leaves no file behind, so the name can be created once there
// is room again.
TEST_F(EngineTest, CreateRefusedByTheDiskLeavesNoFile) {
  const fs::path file = dir.path / "databases" / "full.tarvik";
  // The file size limit applies to a whole process, so it is set in a child; the parent can then
  // create the same database without it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error to the engine; by default the
    // signal would end the child before any cleanup ran.
    struct rlimit lim;
    ::getrlimit(RLIMIT_FSIZE, &lim);
    // Two times 8192 is 16384 bytes. Only the soft limit is lowered.
    lim.rlim_cur = 2 * 8192;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
    auto made = engine->create_database(admin(), "full");
    // The child leaves through `_exit`, which runs no destructors, so its copies of `engine` and
    // `dir` do not tear down what the parent still uses.
    if (made) _exit(1);
    _exit(fs::exists(file) ? 2 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: created past the limit, 2: a file was left, 3: no limit";
  // The parent has no limit, so the same name must now work; a file left by the child would be
  // refused here as already present.
  auto again = engine->create_database(admin(), "full");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  ASSERT_TRUE(engine->database("full").value()->run_sql(admin(), "PUT a 1"));
}

// When the system store's commit of a new database's records fails while writing its header
// (here its flush fails), the records may be on the file all the same: the database's file is
// kept, so that the next start, which finds them, opens it.
TEST_F(EngineTest, CreateWhoseRecordsMayHaveLandedKeepsItsFile) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Called after the fork, so that flushes of the system store fail in the child alone.
    fail_flushes_of("/system.tarvik");
    auto made = engine->create_database(admin(), "shop");
    if (made) _exit(1);
    // The message shows that the commit failed at its header. An earlier failure would not leave
    // the records possibly on the file, and the test would prove nothing.
    if (made.error().message.find("writing the commit header failed") == std::string::npos) _exit(3);
    _exit(fs::exists(dir.path / "databases" / "shop.tarvik") ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: created, 2: the file was removed, 3: another failure";
  // The parent's engine was opened before the child wrote, so it is released and the directory
  // read afresh.
  engine.reset();
  // The header reached the file before its flush failed: the records are there.
  auto reopened = Engine::open(dir.path, std::nullopt, test_executor());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  EXPECT_EQ((*reopened)->database_names(), std::vector<std::string>{"shop"});
}

TEST(StorageEngineOpen, MissingAndLegacyDirectoriesAreRefused) {
  TempDir dir;
  auto none = Engine::open(dir.path, std::nullopt, test_executor());
  EXPECT_EQ(none.error().message,
            "no Tarvik server in " + dir.path.string() + "; run `tarvik init --data " + dir.path.string() + "` first");
  { auto e = Engine::init(dir.path, std::nullopt, test_executor()).value(); }
  // The directory now holds a valid server as well, so it is the presence of this file that makes
  // `open` refuse with 58030.
  std::ofstream(dir.path / "tarvik.db") << "old";
  EXPECT_EQ(Engine::open(dir.path, std::nullopt, test_executor()).error().code, "58030");
}

TEST(StorageEngineOpen, EncryptedDirectoryRotatesItsMasterKey) {
  TempDir dir;
  Key32 k1{}, k2{};
  k1[0] = 1;
  k2[0] = 2;
  {
    auto e = Engine::init(dir.path, k1, test_executor()).value().first;
    ASSERT_TRUE(e->create_database(admin(), "shop").value().summary.encrypted);
    ASSERT_TRUE(e->database("shop").value()->run_sql(admin(), "PUT a 1"));
    // The new key comes first and the current one second. The block then closes the engine, so
    // both opens below start from the files.
    ASSERT_TRUE(e->rotate_master_key(k2, k1));
  }
  EXPECT_EQ(Engine::open(dir.path, k1, test_executor()).error().code, "28000");
  auto e = Engine::open(dir.path, k2, test_executor()).value();
  // Reading the row shows that data written before the rotation is still readable under the new
  // master key.
  EXPECT_EQ(e->database("shop").value()->run_sql(admin(), "GET a").value().rows.size(), 1u);
}

TEST_F(EngineTest, KeyRequestsAreChecked) {
  auto db = engine->create_database(admin(), "shop");
  ASSERT_TRUE(db);
  auto shop = engine->database("shop").value();
  struct Case {
    NewKey req;
    std::string error;  // empty: accepted
  } cases[] = {
      {{"  ", "reader", {}, {}, false}, "a key needs a name of 1\u2013200 characters"},
      {{std::string(201, 'n'), "reader", {}, {}, false}, "a key needs a name of 1\u2013200 characters"},
      {{"r", "1reader", {}, {}, false}, "role must be lowercase letters, digits and underscores"},
      {{"r", "", {}, {}, false}, "role must be lowercase letters, digits and underscores"},
      {{"r", "admin", {}, {}, false}, "the admin role is only for admin keys; set admin: true"},
      {{"r", "reader", std::string(), {}, false}, "tenant must be 1\u2013200 characters"},
      {{"r", "reader", {}, std::string(), false}, "userId must be 1\u2013200 characters"},
      {{" padded ", "reader", {}, {}, false}, ""},
      {{"boss", "whatever", {}, {}, true}, ""},
  };
  for (const auto& c : cases) {
    auto r = KeyStore::create(*shop, admin(), c.req);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(KeyStore::find_by_secret(*shop, r->secret).value(), r->key);
      // For an admin key the requested role `whatever` is replaced by `admin`. The other accepted
      // case shows that spaces around a name are trimmed before it is stored.
      if (c.req.admin) EXPECT_EQ(r->key.role, "admin");
      else EXPECT_EQ(r->key.name, "padded");
    } else {
      ASSERT_FALSE(r.has_value()) << c.req.name;
      EXPECT_EQ(r.error().code, "22023");
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  Principal user;
  // The caller's rights are checked as well as the request: this principal is not an admin.
  EXPECT_EQ(KeyStore::create(*shop, user, admin_identity("x")).error().message, "creating keys needs an admin key");
}

TEST_F(EngineTest, StatsCountTablesAndRows) {
  auto stats = engine->database_stats().value();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].name, "system");
  EXPECT_TRUE(stats[0].system);
  EXPECT_FALSE(stats[0].created.empty());
  ASSERT_TRUE(engine->create_database(admin(), "shop"));
  auto db = engine->database("shop").value();
  {
    // Writes the catalog and rows directly, past the statement layer, so the test decides exactly
    // which keys exist. No cipher is passed because the server is unencrypted.
    StorageTx w = StorageTx::direct(db->store().begin_write().value(), nullptr);
    TableDef items;
    items.id = 3;
    items.name = "items";
    TableDef empty;
    empty.id = 4;
    empty.name = "empty";
    ASSERT_TRUE(w.put_catalog("items", encode_table_def(items)));
    ASSERT_TRUE(w.put_catalog("empty", encode_table_def(empty)));
    // Appends `a`, `b` and `c` to the row prefix of table 3, which gives three distinct row keys.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.put_data(table_rows_prefix(3) + char('a' + i), "[]"));
    ASSERT_TRUE(w.put_data(table_rows_prefix(5) + "x", "[]"));  // another table's row
    ASSERT_TRUE(std::move(w).commit());
  }
  using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
  // The tables come back ordered by name, and one without rows is still listed with 0. The row
  // under prefix 5 belongs to neither table and is not counted.
  EXPECT_EQ(db->table_stats().value(), (Counts{{"empty", 0}, {"items", 3}}));
  stats = engine->database_stats().value();
  // The system database comes first, so `shop` is at index 1.
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1].tables, 2u);
  EXPECT_EQ(stats[1].rows, 3u);
}

TEST_F(EngineTest, TermsAcceptanceIsRecordedWithTheNormalisedEmail) {
  // The address is stored trimmed and in lowercase. Only the start of the record is compared
  // below, since the acceptance time differs from run to run.
  ASSERT_TRUE(record_terms_acceptance(*engine, "  Ann@Example.COM ", "2026-10-22"));
  StorageTx tx = engine->system().begin_snapshot().value();
  auto stored = tx.get_meta("terms_acceptance").value();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("{\"version\":\"2026-10-22\",\"email\":\"ann@example.com\",\"acceptedAt\":\"")) << *stored;
}

TEST_F(EngineTest, BackupsIntoTheDirectoryArePrunedToTheirKeepCount) {
  EXPECT_EQ(backup_to_directory(*engine, std::nullopt, 3, "system").error().message, "no backup directory is set");
  // Neither level of this path exists yet; the backup has to create both.
  const auto backups = dir.path / "backups" / "nested";
  ASSERT_TRUE(backup_to_directory(*engine, backups, 1, "system"));
  auto second = backup_to_directory(*engine, backups, 0, "system");  // a keep of 0 still keeps one
  ASSERT_TRUE(second);
  auto listed = list_backups(backups / "system");
  // The second backup prunes the first, so the one left must be the newer file.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].file, second->file);
  EXPECT_TRUE(second->file.starts_with("system-"));
  EXPECT_EQ(backup_to_directory(*engine, backups, 1, "nope").error().code, "3D000");
  // An unknown database is refused before a directory is made for it.
  EXPECT_FALSE(std::filesystem::exists(backups / "nope"));
}

// A backup of one database restored into another brings the first one's key records along.
// They belong where the system store places them: found by id (as S3 finds an access key), such
// a copy must not open the database it was restored into, and a revocation in the database that
// owns the key must not leave the copy usable.
TEST_F(EngineTest, KeysCopiedByARestoreIntoAnotherDatabaseDoNotOpenIt) {
  auto shop = engine->create_database(admin(), "shop").value();
  auto copy = engine->create_database(admin(), "copy").value();
  const fs::path backup = dir.path / "shop.backup";
  ASSERT_TRUE(create_backup(*engine->database("shop").value(), backup));
  // The engine is closed before the restore replaces the file of `copy` underneath it.
  engine.reset();
  ASSERT_TRUE(restore_backup(backup, database_file_path(dir.path, "copy"), std::nullopt, test_executor()));
  engine = Engine::open(dir.path, std::nullopt, test_executor()).value();

  // The record of this key now sits in both database files; the system store's placement decides,
  // so the lookup must answer `shop`.
  auto found = engine->find_key_by_id(shop.key.id);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->database, "shop");
  EXPECT_EQ(engine->resolve_key(shop.secret).value()->database, "shop");
  // The restored database's own key was replaced with the backup's and opens nothing now.
  EXPECT_FALSE(engine->find_key_by_id(copy.key.id).has_value());
  EXPECT_FALSE(engine->resolve_key(copy.secret).value().has_value());
}
