#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <csignal>

#include <sys/stat.h>

#include "tarvik_process.hpp"
#include "vellistor/store.hpp"

namespace {

using namespace tarvik_test;

// A server over a data directory made beforehand.
ServeOptions serving(const std::filesystem::path& data, std::vector<std::string> args = {}) {
  ServeOptions options;
  options.data_dir = data;
  options.init = false;
  options.args = std::move(args);
  options.env = {{"TARVIK_NO_HARDEN", "1"}};
  return options;
}

TEST(DataDirCommands, InitShowsTheAdminKeyOnceAndTheSetupLink) {
  TempDir dir;
  auto data = (dir.path() / "d").string();
  auto r = run_tarvik({"init", "--data", data, "--public-url", "https://db.example.com///"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex shape(
      "Initialized a Tarvik server in " + data +
      "\nAdmin key \\(shown once, store it safely\\): tk_[0-9a-f]{48}\n"
      "Create the console account \\(one per server\\) at:\n"
      "  https://db\\.example\\.com/setup#su_[0-9a-f]{48}\n"
      "The link works once, until \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\.\n");
  EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "d" / "system.tarvik"));

  // A second init refuses with the engine's error and prints nothing.
  auto again = run_tarvik({"init", "--data", data});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "tarvik: " + data + " already holds a Tarvik server (42710)\n");

  // A new setup link while the account is still missing; recovery needs an account.
  auto link = run_tarvik({"setup-link", "--data", data});
  EXPECT_EQ(link.status, 0);
  // Without a public URL the link opens the HTTP listener the settings name.
  EXPECT_NE(link.out.find("  http://127.0.0.1:7900/setup#su_"), std::string::npos) << link.out;
  auto recover = run_tarvik({"recovery-link", "--data", data, "--email", "a@b.c"});
  EXPECT_EQ(recover.status, 2);
  EXPECT_EQ(recover.err, "tarvik: no account has that email\n");
}

TEST(DataDirCommands, EncryptedInitCreatesTheKeyFileFirst) {
  TempDir dir;
  auto key = (dir.path() / "master.key").string();
  auto r = run_tarvik({"init", "--data", (dir.path() / "d").string(), "--encrypt", "--key-file", key});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Created master key file " + key +
                                " (keep it apart from the data and its backups)\nInitialized a Tarvik server in " +
                                (dir.path() / "d").string() + " (encrypted)\n"))
      << r.out;
  // The same key file is read, not made again, by a second init elsewhere.
  auto second = run_tarvik({"init", "--data", (dir.path() / "e").string(), "--encrypt", "--key-file", key});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out.find("Created master key file"), std::string::npos);
}

TEST(DataDirCommands, BackupRestoreAndKeyRotation) {
  TempDir dir;
  auto data = (dir.path() / "d").string(), key = (dir.path() / "k").string(), out = (dir.path() / "b.tarvik").string();
  ASSERT_EQ(run_tarvik({"init", "--data", data, "--encrypt", "--key-file", key}).status, 0);
  auto backup = run_tarvik({"backup", "--data", data, "--key-file", key, "--database", "system", "--out", out});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_TRUE(std::regex_match(backup.out, std::regex("Backup written to " + out +
                                                      " \\(0 rows in 0 tables, sha256 [0-9a-f]{64}, verified\\)\n")))
      << backup.out;
  auto restore = run_tarvik({"restore", "--data", data, "--key-file", key, "--database", "system", "--backup", out});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_TRUE(restore.out.starts_with("Restored database system from the backup of ")) << restore.out;
  EXPECT_TRUE(restore.out.ends_with(" (0 rows, checksum and integrity checked)\n")) << restore.out;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"backup", "--data", data, "--key-file", key, "--database", "shop", "--out", out},
       "database \"shop\" does not exist (3D000)"},
      {{"restore", "--data", data, "--key-file", key, "--database", "shop", "--backup", out},
       "database \"shop\" does not exist; create it first, then restore into it"},
  };
  for (const Case& c : cases) {
    auto r = run_tarvik(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tarvik: " + c.err + "\n");
  }

  // The new key file is made silently; afterwards only the new key opens the directory.
  auto next = (dir.path() / "k2").string();
  auto rotated = run_tarvik({"rotate-key", "--data", data, "--key-file", key, "--new-key-file", next});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_EQ(rotated.out, "The data key is now wrapped by " + next + ". Old backups still need the old key.\n");
  EXPECT_EQ(run_tarvik({"setup-link", "--data", data, "--key-file", next}).status, 0);
  EXPECT_EQ(run_tarvik({"setup-link", "--data", data, "--key-file", key}).status, 2);
}

// A copy is written under the name with the extension "partial" and then moved to the name asked
// for; when that name already ends in ".partial" the two are one file, and the clean-up of the
// work file must not delete the backup it has just reported written.
TEST(DataDirCommands, ABackupWhoseNameEndsInPartialIsKept) {
  TempDir dir;
  const auto data = (dir.path() / "d").string();
  ASSERT_EQ(run_tarvik({"init", "--data", data}).status, 0);
  const auto out = (dir.path() / "b.partial").string();
  auto backup = run_tarvik({"backup", "--data", data, "--database", "system", "--out", out});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_TRUE(std::filesystem::exists(out)) << backup.out;
  auto restore = run_tarvik({"restore", "--data", data, "--database", "system", "--backup", out});
  EXPECT_EQ(restore.status, 0) << restore.err;
}

// A backup named without a folder lies in the working directory; its manifest is flushed
// there too, and the backup is not reported failed once both are in place.
TEST(DataDirCommands, ABackupNamedWithoutAFolderLiesInTheWorkingDirectory) {
  TempDir dir;
  const auto data = (dir.path() / "d").string();
  ASSERT_EQ(run_tarvik({"init", "--data", data}).status, 0);
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto backup = run_tarvik({"backup", "--data", data, "--database", "system", "--out", "b.tarvik"});
  auto restore = run_tarvik({"restore", "--data", data, "--database", "system", "--backup", "b.tarvik"});
  std::filesystem::current_path(before);
  EXPECT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(backup.err, "");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "b.tarvik.json"));
  EXPECT_EQ(restore.status, 0) << restore.err;
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A backup holds no name of its database, yet the system store and a database keep records of
// their own: a restore of one kind's backup into the other's place is refused before any file
// moves, whether the database has tables or none yet.
TEST(DataDirCommands, ARestoreRefusesABackupOfTheOtherKindOfDatabase) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path data = dir.path() / "d";
  const std::string admin = init_data_dir(data);
  ASSERT_FALSE(admin.empty());
  {
    Server s(serving(data));
    ASSERT_TRUE(s.started()) << s.output();
    for (const char* name : {"shop", "empty"}) {
      auto made = bearer_request(s.port(), "POST", "/v1/databases", admin, std::string(R"({"name":")") + name + R"("})");
      ASSERT_EQ(made.status, 201) << made.body;
    }
    auto table = bearer_request(s.port(), "POST", "/v1/db/shop/query", admin,
                                R"j({"sql":"CREATE TABLE items (id int PRIMARY KEY)"})j");
    ASSERT_EQ(table.status, 200) << table.body;
    ASSERT_EQ(s.stop(SIGTERM), 0);
  }
  auto backup_of = [&](const std::string& name) {
    const std::string out = (dir.path() / (name + ".tarvik")).string();
    EXPECT_EQ(run_tarvik({"backup", "--data", data.string(), "--database", name, "--out", out}).status, 0) << name;
    return out;
  };
  const std::string system = backup_of("system"), shop = backup_of("shop"), empty = backup_of("empty");

  const std::string into_system =
      "the backup is of a database, not of the system database; restore it with --database and that database's name (22023)";
  const std::string into_database = "the backup is of the system database; restore it with --database system (22023)";
  struct Case {
    std::string database, backup, err;
  };
  const Case refused[] = {
      {"system", shop, into_system},
      {"system", empty, into_system},
      {"shop", system, into_database},
  };
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(data)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto files = listing();
  const std::string system_file = file_bytes(data / "system.tarvik"), shop_file = file_bytes(data / "databases" / "shop.tarvik");
  for (const Case& c : refused) {
    auto r = run_tarvik({"restore", "--data", data.string(), "--database", c.database, "--backup", c.backup});
    EXPECT_EQ(r.status, 2) << c.database << " from " << c.backup;
    EXPECT_EQ(r.err, "tarvik: " + c.err + "\n");
  }
  EXPECT_EQ(listing(), files);
  EXPECT_TRUE(file_bytes(data / "system.tarvik") == system_file);
  EXPECT_TRUE(file_bytes(data / "databases" / "shop.tarvik") == shop_file);

  // Each kind still goes back into its own place, and a database's into another database.
  for (const Case& c : {Case{"system", system, ""}, Case{"shop", shop, ""}, Case{"shop", empty, ""}}) {
    auto r = run_tarvik({"restore", "--data", data.string(), "--database", c.database, "--backup", c.backup});
    EXPECT_EQ(r.status, 0) << c.database << " from " << c.backup << ": " << r.err;
  }
}

// A damaged file is what a restore mends: neither a database's damaged file nor a damaged system
// store, when it is the one restored, keeps the restore from running, while a running server
// still does.
TEST(DataDirCommands, DamagedFilesAreRestoredFromTheirBackups) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path data = dir.path() / "d";
  const std::string admin = init_data_dir(data);
  ASSERT_FALSE(admin.empty());
  auto query = [&](Server& s, const std::string& sql) {
    return bearer_request(s.port(), "POST", "/v1/db/shop/query", admin, R"({"sql":")" + sql + R"("})");
  };
  const std::string system = (dir.path() / "system.tarvik").string(), shop = (dir.path() / "shop.tarvik").string();
  {
    Server s(serving(data));
    ASSERT_TRUE(s.started()) << s.output();
    ASSERT_EQ(bearer_request(s.port(), "POST", "/v1/databases", admin, R"({"name":"shop"})").status, 201);
    ASSERT_EQ(query(s, "CREATE TABLE items (id int PRIMARY KEY)").status, 200);
    ASSERT_EQ(query(s, "INSERT INTO items VALUES (7)").status, 200);
    auto busy = run_tarvik({"restore", "--data", data.string(), "--database", "shop", "--backup", shop});
    EXPECT_EQ(busy.status, 2);
    EXPECT_NE(busy.err.find("is open in another process"), std::string::npos) << busy.err;
    ASSERT_EQ(s.stop(SIGTERM), 0);
  }
  ASSERT_EQ(run_tarvik({"backup", "--data", data.string(), "--database", "system", "--out", system}).status, 0);
  ASSERT_EQ(run_tarvik({"backup", "--data", data.string(), "--database", "shop", "--out", shop}).status, 0);
  // Both headers of a file overwritten: the file no longer opens.
  auto damage = [](const fs::path& file) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    for (std::streamoff at : {100, 8192 + 100}) {
      f.seekp(at);
      f.write(std::string(64, '\xff').data(), 64);
    }
  };
  damage(data / "databases" / "shop.tarvik");
  damage(data / "system.tarvik");
  for (const auto& [name, backup] : {std::pair{"system", system}, std::pair{"shop", shop}}) {
    auto r = run_tarvik({"restore", "--data", data.string(), "--database", name, "--backup", backup});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
  }
  Server s(serving(data));
  ASSERT_TRUE(s.started()) << s.output();
  EXPECT_EQ(string_member(query(s, "SELECT id FROM items").body, "command"), "SELECT");
  EXPECT_NE(query(s, "SELECT id FROM items").body.find("[[7]]"), std::string::npos);
}

// Every file is re-sealed in a commit of its own: a rotation stopped after the system store
// (a failed write, a crash) leaves the directory under two keys, and running the same command
// again must finish it rather than refuse both keys for good.
TEST(DataDirCommands, AnInterruptedKeyRotationFinishesWhenRunAgain) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path data = dir.path() / "d", copy = dir.path() / "copy";
  const std::string key = (dir.path() / "k").string(), next = (dir.path() / "k2").string();
  const std::string admin = init_data_dir(data, key);
  ASSERT_FALSE(admin.empty());
  {
    Server s(serving(data, {"--key-file", key}));
    ASSERT_TRUE(s.started());
    ASSERT_EQ(bearer_request(s.port(), "POST", "/v1/databases", admin, R"({"name":"shop"})").status, 201);
  }
  // The system store as a finished rotation leaves it, beside the database still under the old key.
  fs::create_directories(copy);
  fs::create_directories(copy);
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    const fs::path to = copy / fs::relative(entry.path(), data);
    if (entry.is_directory()) fs::create_directories(to);
    else if (entry.is_regular_file()) fs::copy_file(entry.path(), to);  // not the link socket
  }
  ASSERT_EQ(run_tarvik({"rotate-key", "--data", copy.string(), "--key-file", key, "--new-key-file", next}).status, 0);
  fs::copy_file(copy / "system.tarvik", data / "system.tarvik", fs::copy_options::overwrite_existing);
  EXPECT_EQ(run_tarvik({"setup-link", "--data", data.string(), "--key-file", key}).status, 2);
  EXPECT_EQ(run_tarvik({"setup-link", "--data", data.string(), "--key-file", next}).status, 2);

  auto again = run_tarvik({"rotate-key", "--data", data.string(), "--key-file", key, "--new-key-file", next});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(run_tarvik({"setup-link", "--data", data.string(), "--key-file", next}).status, 0);
  EXPECT_EQ(run_tarvik({"setup-link", "--data", data.string(), "--key-file", key}).status, 2);
  // A third run, all files sealed by the new key already, changes nothing and succeeds.
  EXPECT_EQ(run_tarvik({"rotate-key", "--data", data.string(), "--key-file", key, "--new-key-file", next}).status, 0);
  EXPECT_EQ(run_tarvik({"setup-link", "--data", data.string(), "--key-file", next}).status, 0);
}

// A database's stream file is sealed under the data key its store keeps, and a restore replaces
// the store alone: a backup of another database brings another data key. Stream records that
// would no longer open keep the restore from running; topics without records, and a backup of
// the database itself, do not.
TEST(DataDirCommands, ARestoreNeverLeavesStreamRecordsUnreadable) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path data = dir.path() / "d";
  const std::string key = (dir.path() / "k").string();
  const std::string admin = init_data_dir(data, key);
  ASSERT_FALSE(admin.empty());
  auto call = [&](Server& s, const std::string& method, const std::string& target, const std::string& body = "") {
    return bearer_request(s.port(), method, target, admin, body);
  };
  {
    Server s(serving(data, {"--key-file", key}));
    ASSERT_TRUE(s.started()) << s.output();
    for (const char* name : {"shop", "orders", "fresh"})
      ASSERT_EQ(call(s, "POST", "/v1/databases", std::string(R"({"name":")") + name + R"("})").status, 201);
    ASSERT_EQ(call(s, "POST", "/v1/db/shop/query", R"j({"sql":"CREATE TABLE items (id int PRIMARY KEY)"})j").status, 200);
    ASSERT_EQ(call(s, "POST", "/v1/db/shop/query", R"j({"sql":"INSERT INTO items VALUES (7)"})j").status, 200);
    for (const char* name : {"orders", "fresh"})
      ASSERT_EQ(call(s, "POST", std::string("/v1/db/") + name + "/streams", R"({"name":"events"})").status, 201);
    ASSERT_EQ(call(s, "POST", "/v1/db/orders/streams/events", R"({"records":[{"value":"kept"}]})").status, 201);
    ASSERT_EQ(s.stop(SIGTERM), 0);
  }
  const std::string shop = (dir.path() / "shop.tarvik").string(), orders = (dir.path() / "orders.tarvik").string();
  ASSERT_EQ(run_tarvik({"backup", "--data", data.string(), "--key-file", key, "--database", "shop", "--out", shop}).status, 0);
  ASSERT_EQ(run_tarvik({"backup", "--data", data.string(), "--key-file", key, "--database", "orders", "--out", orders}).status, 0);

  const std::string before = file_bytes(data / "databases" / "orders.tarvik");
  auto refused = run_tarvik({"restore", "--data", data.string(), "--key-file", key, "--database", "orders", "--backup", shop});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err,
            "tarvik: the backup carries another data key than database \"orders\", whose stream \"events\" is sealed "
            "under its own and could no longer be read; restore the backup into a new database (create it first), or "
            "delete the streams of \"orders\" first (22023)\n");
  EXPECT_TRUE(file_bytes(data / "databases" / "orders.tarvik") == before);
  for (const auto& [name, backup] : {std::pair{"fresh", shop}, std::pair{"orders", orders}}) {
    auto r = run_tarvik({"restore", "--data", data.string(), "--key-file", key, "--database", name, "--backup", backup});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
  }

  Server s(serving(data, {"--key-file", key}));
  ASSERT_TRUE(s.started()) << s.output();
  auto kept = call(s, "GET", "/v1/db/orders/streams/events?offset=0");
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_NE(kept.body.find(R"("value":"kept")"), std::string::npos) << kept.body;
  EXPECT_NE(call(s, "POST", "/v1/db/fresh/query", R"j({"sql":"SELECT id FROM items"})j").body.find("[[7]]"),
            std::string::npos);
  EXPECT_EQ(call(s, "POST", "/v1/db/fresh/streams/events", R"({"records":[{"value":"new"}]})").status, 201);
  EXPECT_NE(call(s, "GET", "/v1/db/fresh/streams/events?offset=0").body.find(R"("value":"new")"), std::string::npos);
}

// Search indexes follow their database's change log by position: restored from a backup of
// another database, whose log runs past that position, the indexes were carried on along the
// new log and answered with the documents of rows the database no longer held.
TEST(DataDirCommands, ARestoredDatabaseIsSearchedByItsOwnRows) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path data = dir.path() / "d";
  const std::string admin = init_data_dir(data);
  ASSERT_FALSE(admin.empty());
  auto call = [&](Server& s, const std::string& method, const std::string& target, const std::string& body = "") {
    return bearer_request(s.port(), method, target, admin, body);
  };
  auto query = [&](Server& s, const std::string& db, const std::string& sql) {
    return call(s, "POST", "/v1/db/" + db + "/query", R"({"sql":")" + sql + R"("})");
  };
  {
    Server s(serving(data));
    ASSERT_TRUE(s.started()) << s.output();
    for (const char* name : {"shop", "notes"}) {
      ASSERT_EQ(call(s, "POST", "/v1/databases", std::string(R"({"name":")") + name + R"("})").status, 201);
      ASSERT_EQ(query(s, name, "CREATE TABLE docs (id int PRIMARY KEY, body text)").status, 200);
    }
    // The backup's log runs well past the position the index of notes reaches.
    for (int i = 1; i <= 8; ++i)
      ASSERT_EQ(query(s, "shop", "INSERT INTO docs VALUES (" + std::to_string(i) + ", 'apple')").status, 200);
    ASSERT_EQ(query(s, "notes", "INSERT INTO docs VALUES (1, 'banana')").status, 200);
    auto made = call(s, "POST", "/v1/db/notes/search/indexes", R"({"table":"docs","fields":["body"]})");
    ASSERT_EQ(made.status, 201) << made.body;
    ASSERT_EQ(s.stop(SIGTERM), 0);
  }
  const std::string shop = (dir.path() / "shop.tarvik").string();
  ASSERT_EQ(run_tarvik({"backup", "--data", data.string(), "--database", "shop", "--out", shop}).status, 0);
  auto restored = run_tarvik({"restore", "--data", data.string(), "--database", "notes", "--backup", shop});
  ASSERT_EQ(restored.status, 0) << restored.err;

  Server s(serving(data));
  ASSERT_TRUE(s.started()) << s.output();
  std::string apple;
  for (int tries = 0; tries < 100; ++tries) {
    apple = call(s, "GET", "/v1/db/notes/search?q=apple&limit=50").body;
    if (apple.find(R"("key":[1])") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int id = 1; id <= 8; ++id)
    EXPECT_NE(apple.find("\"key\":[" + std::to_string(id) + "]"), std::string::npos) << id << ": " << apple;
  EXPECT_EQ(call(s, "GET", "/v1/db/notes/search?q=banana").body, R"({"hits":[],"query":"banana"})");
}

// rotate-key re-seals the data keys of the directory and leaves backups as they were: one taken
// before goes back in with the key it was taken under named beside the current one, and a
// restore refused for its key says which key it needs, and why, in words that hold.
TEST(DataDirCommands, ABackupFromBeforeAKeyRotationIsRestoredWithItsOwnKey) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path data = dir.path() / "d", plain = dir.path() / "p";
  const std::string key = (dir.path() / "k").string(), next = (dir.path() / "k2").string();
  const std::string admin = init_data_dir(data, key);
  ASSERT_FALSE(admin.empty());
  auto query = [&](Server& s, const std::string& sql) {
    return bearer_request(s.port(), "POST", "/v1/db/shop/query", admin, R"({"sql":")" + sql + R"("})");
  };
  {
    Server s(serving(data, {"--key-file", key}));
    ASSERT_TRUE(s.started()) << s.output();
    ASSERT_EQ(bearer_request(s.port(), "POST", "/v1/databases", admin, R"({"name":"shop"})").status, 201);
    ASSERT_EQ(query(s, "CREATE TABLE items (id int PRIMARY KEY)").status, 200);
    ASSERT_EQ(query(s, "INSERT INTO items VALUES (7)").status, 200);
    ASSERT_EQ(s.stop(SIGTERM), 0);
  }
  const std::string shop = (dir.path() / "shop.tarvik").string(), system = (dir.path() / "system.tarvik").string(),
                    plain_system = (dir.path() / "plain-system.tarvik").string();
  ASSERT_EQ(run_tarvik({"backup", "--data", data.string(), "--key-file", key, "--database", "shop", "--out", shop}).status, 0);
  ASSERT_EQ(run_tarvik({"backup", "--data", data.string(), "--key-file", key, "--database", "system", "--out", system}).status, 0);
  ASSERT_FALSE(init_data_dir(plain).empty());
  ASSERT_EQ(run_tarvik({"backup", "--data", plain.string(), "--database", "system", "--out", plain_system}).status, 0);
  ASSERT_EQ(run_tarvik({"rotate-key", "--data", data.string(), "--key-file", key, "--new-key-file", next}).status, 0);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<std::string> into_shop = {"restore", "--data", data.string(), "--database", "shop", "--backup", shop};
  auto with = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
  };
  const Case refused[] = {
      {with(into_shop, {"--key-file", next}),
       "the backup's data key is sealed under another master key than " + next +
           "; a backup taken before rotate-key needs --backup-key-file <the key file it was taken under> (28000)"},
      {with(into_shop, {"--backup-key-file", key}), "--backup-key-file needs --key-file (the server's current master key)"},
      {{"restore", "--data", data.string(), "--key-file", next, "--database", "system", "--backup", plain_system},
       "the backup is of a database that is not encrypted, and this server's data is: it cannot be restored here (22023)"},
      {{"restore", "--data", plain.string(), "--database", "system", "--backup", system},
       "the backup is of an encrypted database, and this server's data is not: it cannot be restored here (22023)"},
  };
  for (const Case& c : refused) {
    auto r = run_tarvik(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.err, "tarvik: " + c.err + "\n");
  }

  // Both the database and the system store; the restored copies open under the current key.
  auto restored = run_tarvik(with(into_shop, {"--key-file", next, "--backup-key-file", key}));
  EXPECT_EQ(restored.status, 0) << restored.err;
  auto system_restored = run_tarvik({"restore", "--data", data.string(), "--key-file", next, "--backup-key-file", key,
                                     "--database", "system", "--backup", system});
  EXPECT_EQ(system_restored.status, 0) << system_restored.err;
  Server s(serving(data, {"--key-file", next}));
  ASSERT_TRUE(s.started()) << s.output();
  EXPECT_NE(query(s, "SELECT id FROM items").body.find("[[7]]"), std::string::npos);
}

// A server that died (killed, crashed) has been waited for, yet the kernel may let go of its
// files a moment later: a backup or a new start right then is not told the data is "open in
// another process" when no process holds it.
TEST(DataDirCommands, ADataDirOpensRightAfterItsServerWasKilled) {
  TempDir dir;
  const auto data = dir.path() / "d";
  ASSERT_FALSE(init_data_dir(data).empty());
  for (int round = 0; round < 6; ++round) {
    {
      Server s(serving(data));
      ASSERT_TRUE(s.started()) << s.output();
      ASSERT_EQ(http_request(s.port(), "GET", "/v1/health").status, 200);
      s.stop(SIGKILL);
    }
    auto backup = run_tarvik({"backup", "--data", data.string(), "--database", "system", "--out",
                              (dir.path() / ("b" + std::to_string(round))).string()});
    ASSERT_EQ(backup.status, 0) << "round " << round << ": " << backup.err;
  }
}

TEST(DataDirCommands, ServeNeedsAnInitializedDirectory) {
  TempDir dir;
  auto r = run_tarvik({"serve", "--data", dir.path().string(), "--listen", "127.0.0.1:0"},
                      {{"TARVIK_NO_HARDEN", "1"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tarvik: no Tarvik server in " + dir.path().string() + "; run `tarvik init --data " +
                       dir.path().string() + "` first (58030) (is the server stopped?)\n");
}

// An init killed before its first commit leaves a system store that holds nothing; the next
// init makes the server over it, while a file with anything in it still stops init.
TEST(DataDirCommands, InitReplacesWhatAStoppedInitLeft) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> leave;
    bool replaced;
  };
  const Case cases[] = {
      {"empty file", [](const std::filesystem::path& p) { std::ofstream{p}; }, true},
      {"store never committed", [](const std::filesystem::path& p) { (void)vellistor::Store::create_path(p.string()).value(); },
       true},
      {"other bytes", [](const std::filesystem::path& p) { std::ofstream{p} << "not a store"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = dir.path() / c.name;
    std::filesystem::create_directories(data);
    c.leave(data / "system.tarvik");
    auto r = run_tarvik({"init", "--data", data.string()});
    if (!c.replaced) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "tarvik: " + data.string() + " already holds a Tarvik server (42710)\n");
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Initialized a Tarvik server in " + data.string() + "\n")) << r.out;
    Server s(serving(data));
    EXPECT_TRUE(s.started()) << s.output();
  }
}

// What a server writes into its data directory is its owner's alone, whatever the umask it was
// started with: the directory 0700, every file and folder in it closed to group and others.
TEST(DataDirCommands, DataFilesAreOwnerOnly) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const mode_t kept = ::umask(022);
  const std::string admin = init_data_dir(data);
  ASSERT_FALSE(admin.empty());
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  {
    Server s(serving(data));
    ::umask(kept);
    ASSERT_TRUE(s.started()) << s.output();
    auto made = http_request(s.port(), "POST", "/v1/databases", R"({"name":"shop"})",
                             {{"authorization", "Bearer " + admin}});
    EXPECT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(s.stop(SIGTERM), 0);
  }
  ::umask(kept);
  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.is_socket()) continue;
    ++files;
    EXPECT_EQ(entry.symlink_status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << entry.path();
  }
  EXPECT_GT(files, 2u);
}

TEST(DataDirCommands, ServeWritesTheSetupShortcut) {
  Server s({"--public-url", "https://db.example.com/"}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(s.started()) << s.output();
  std::ifstream in(s.data_dir() / "Create your account.url", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(std::regex_match(text.str(), std::regex("\\[InternetShortcut\\]\r\nURL=https://db\\.example\\.com/"
                                                       "setup#su_[0-9a-f]{48}\r\nIconIndex=0\r\n")))
      << text.str();
  EXPECT_NE(s.output().find("wrote the 'Create your account' shortcut"), std::string::npos);
}

std::string shortcut_text(const std::filesystem::path& data) {
  std::ifstream in(data / "Create your account.url", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DataDirCommands, TheLinkInitPrintsStillWorksAfterTheFirstStart) {
  TempDir dir;
  const auto data = dir.path() / "d";
  auto init = run_tarvik({"init", "--data", data.string()});
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string code = capture(init.out, "  http://127\\.0\\.0\\.1:7900/setup#(su_[0-9a-f]{48})\n");
  ASSERT_FALSE(code.empty()) << init.out;
  EXPECT_NE(shortcut_text(data).find("URL=http://127.0.0.1:7900/setup#" + code + "\r\n"), std::string::npos);

  Server s(serving(data));
  ASSERT_TRUE(s.started()) << s.output();
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  // The start keeps init's code and points it at the port it listens on, and says so once.
  auto out = s.wait_for_output("Try: curl");
  ASSERT_TRUE(out) << s.output();
  EXPECT_NE(out->find("  HTTP API and console    " + base + "\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("Create the console account (works once) at:\n  " + base + "/setup#" + code + "\n"),
            std::string::npos)
      << *out;
  EXPECT_NE(shortcut_text(data).find("URL=" + base + "/setup#" + code + "\r\n"), std::string::npos);
  const std::vector<std::pair<std::string, std::string>> console{{"x-tarvik-console", "1"},
                                                                 {"content-type", "application/json"}};
  auto made = http_request(s.port(), "POST", "/api/setup",
                           R"({"setupCode":")" + code + R"(","email":"ops@example.com","name":"Ops",)"
                           R"("password":"a long enough passphrase","acceptedTermsVersion":"2026-10-22"})",
                           console);
  EXPECT_EQ(made.status, 201) << made.body;
}

TEST(DataDirCommands, HelpAfterASubcommandPrintsTheOptions) {
  for (const char* word : {"serve", "init", "backup"}) {
    auto r = run_tarvik({word, "--help"});
    EXPECT_EQ(r.status, 0) << word << ": " << r.err;
    EXPECT_NE(r.out.find("[--pg-listen <addr:port>"), std::string::npos) << word;
  }
}

TEST(DataDirCommands, LinksAreMadeBesideARunningServer) {
  Server s({}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(s.started()) << s.output();
  const std::string data = s.data_dir().string();
  const auto sock = std::filesystem::status(s.data_dir() / "console-link.sock");
  EXPECT_EQ(sock.type(), std::filesystem::file_type::socket);
  EXPECT_EQ(sock.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto link = run_tarvik({"setup-link", "--data", data, "--public-url", "https://db.example.com"});
  ASSERT_EQ(link.status, 0) << link.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(link.out, m, std::regex("Create the console account \\(one per server\\) at:\n"
                                                       "  https://db\\.example\\.com/setup#(su_[0-9a-f]{48})\n"
                                                       "The link works once, until [0-9T:Z-]+\\.\n")))
      << link.out;
  const std::string code = m[1];
  // The server's code works on the server at once.
  const std::vector<std::pair<std::string, std::string>> console{{"x-tarvik-console", "1"},
                                                                 {"content-type", "application/json"}};
  auto made = http_request(s.port(), "POST", "/api/setup",
                           R"({"setupCode":")" + code + R"(","email":"ops@example.com","name":"Ops",)"
                           R"("password":"a long enough passphrase","acceptedTermsVersion":"2026-10-22"})",
                           console);
  EXPECT_EQ(made.status, 201) << made.body;

  // The server's own refusals come back as they are; a recovery link for the new account works.
  auto again = run_tarvik({"setup-link", "--data", data});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.err.find("is the server stopped"), std::string::npos) << again.err;
  auto unknown = run_tarvik({"recovery-link", "--data", data, "--email", "a@b.c"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "tarvik: no account has that email\n");
  auto recover = run_tarvik({"recovery-link", "--data", data, "--email", "ops@example.com"});
  EXPECT_EQ(recover.status, 0) << recover.err;
  // Without a public URL the link opens the running server where it listens, whatever the
  // command's own settings say.
  EXPECT_TRUE(std::regex_search(recover.out, std::regex("Set a new console password at:\n  http://127.0.0.1:" +
                                                        std::to_string(s.port()) + "/recover#rc_[0-9a-f]{48}\n")))
      << recover.out;

  // Once the server has stopped, the socket it left is no server: the command opens the directory.
  ASSERT_EQ(s.stop(SIGTERM), 0);
  auto stopped = run_tarvik({"recovery-link", "--data", data, "--email", "ops@example.com"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
