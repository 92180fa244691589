#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dying_rename.hpp"
#include "failing_flush.hpp"
#include "storage_test_util.hpp"
#include "tarvik-storage/backup.hpp"
#include "tarvik-storage/database_file.hpp"
#include "test_executor.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;
namespace fs = std::filesystem;

namespace {

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path / "b");
    db = init_database_file(dir.file("shop.tarvik"), std::nullopt, test_executor()).value();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(db->run_sql({}, "PUT k" + std::to_string(i) + " v"));
    StorageTx w = begin_store_write(db->store(), nullptr).value();
    ASSERT_TRUE(w.put("console_sessions", "s", "secret session"));
    ASSERT_TRUE(std::move(w).commit());
  }
  fs::path backup(const std::string& name = "shop-1.tarvik") { return dir.path / "b" / name; }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  TempDir dir;
  std::shared_ptr<Database> db;
};

}  // namespace

TEST_F(BackupTest, BackupVerifyAndRestoreWithData) {
  auto m = create_backup(*db, backup());
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->file, "shop-1.tarvik");
  EXPECT_EQ(m->rows, 20u);
  EXPECT_TRUE(m->verified);
  EXPECT_FALSE(m->encrypted);
  EXPECT_EQ(m->sha256, sha256_file_hex(backup()).value());
  EXPECT_TRUE(fs::exists(dir.path / "b" / "shop-1.tarvik.json"));
  EXPECT_FALSE(fs::exists(dir.path / "b" / "shop-1.partial"));
  auto twice = create_backup(*db, backup());
  EXPECT_EQ(twice.error().code, "42710");

  // Restore over a changed database: the old file is kept aside.
  ASSERT_TRUE(db->run_sql({}, "PUT later v"));
  db.reset();
  const fs::path target = dir.path / "shop.tarvik";
  auto r = restore_backup(backup(), target, std::nullopt, test_executor());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, *m);
  bool kept_aside = false;
  for (auto& e : fs::directory_iterator(dir.path))
    kept_aside |= e.path().filename().string().starts_with("shop.before-restore-");
  EXPECT_TRUE(kept_aside);
  auto restored = open_database_file(target.string(), std::nullopt, test_executor()).value();
  auto snap = restored->begin_snapshot().value();
  EXPECT_EQ(snap.scan_tree("t").value().size(), 20u);
  EXPECT_TRUE(snap.scan_tree("console_sessions").value().empty());  // never carried into a backup
  // A restore into an empty place just puts the file there.
  ASSERT_TRUE(restore_backup(backup(), dir.path / "fresh.tarvik", std::nullopt, test_executor()));
}

// A backup counts only once it and its manifest are on the device: one whose manifest cannot
// be flushed is refused, and leaves nothing behind, neither a manifest that a listing or a
// restore would trust nor an unlisted file that holds its space and its name.
TEST_F(BackupTest, ABackupWhoseManifestCannotBeFlushedIsRefused) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    fail_flushes_of("shop-1.tarvik.json");
    auto m = create_backup(*db, backup());
    if (m) _exit(1);
    if (m.error().message.find("cannot write the manifest") == std::string::npos) _exit(3);
    if (!list_backups(dir.path / "b").empty()) _exit(2);
    if (!fs::is_empty(dir.path / "b")) _exit(4);
    fail_flushes_of("");
    _exit(create_backup(*db, backup()) ? 0 : 5);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported as done, 2: a manifest is listed, 3: another failure, "
                                       "4: a file is left, 5: the same name fails again";
}

// Restores that follow one another within a second each keep the file they replaced: the
// second does not move the first one's result onto the data the first one put aside.
TEST_F(BackupTest, RestoresWithinOneSecondKeepEveryReplacedFile) {
  ASSERT_TRUE(create_backup(*db, backup()));
  ASSERT_TRUE(db->run_sql({}, "PUT later v"));
  db.reset();
  const fs::path target = dir.path / "shop.tarvik";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(restore_backup(backup(), target, std::nullopt, test_executor()));
  std::vector<std::size_t> rows;
  for (auto& e : fs::directory_iterator(dir.path)) {
    if (!e.path().filename().string().starts_with("shop.before-restore-")) continue;
    auto kept = open_database_file(e.path().string(), std::nullopt, test_executor()).value();
    rows.push_back(kept->begin_snapshot().value().scan_tree("t").value().size());
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::size_t>{20, 20, 21}));  // the data before the first restore is kept
}

// A restore that runs out of space while it copies the backup says so, and leaves the target
// as it was and no partial copy that would hold the space a second attempt needs.
TEST_F(BackupTest, ARestoreCutShortByAFullDiskLeavesNothingBehind) {
  ASSERT_TRUE(create_backup(*db, backup()));
  db.reset();
  const fs::path target = dir.path / "shop.tarvik";
  const auto before = fs::file_size(target);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A file size limit refuses writes past it as a full disk does.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8192, 8192};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = restore_backup(backup(), target, std::nullopt, test_executor());
    if (r) _exit(1);
    _exit(r.error().message == std::string("cannot copy the backup: ") + std::strerror(EFBIG) ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported as done, 2: another message";
  EXPECT_FALSE(fs::exists(dir.path / "shop.restoring"));
  EXPECT_EQ(fs::file_size(target), before);
  for (auto& e : fs::directory_iterator(dir.path))
    EXPECT_FALSE(e.path().filename().string().starts_with("shop.before-restore-")) << e.path();
  ASSERT_TRUE(restore_backup(backup(), target, std::nullopt, test_executor()));
}

// A stop asked for while the copy is written or once it is (before its check) ends the backup
// with the stop's reason, and leaves nothing in the folder: no partial copy, no file, no manifest.
TEST_F(BackupTest, AStoppedBackupAnswersTheStopAndLeavesNoFile) {
  for (int stop_at_ask : {1, 2}) {
    int asks = 0;
    const BackupStop stop = [&]() -> std::optional<SqlError> {
      if (++asks < stop_at_ask) return std::nullopt;
      return SqlError{"57P01", "terminating connection due to administrator command"};
    };
    auto m = create_backup(*db, backup(), stop);
    ASSERT_FALSE(m.has_value()) << "stop at ask " << stop_at_ask;
    EXPECT_EQ(m.error().code, "57P01");
    EXPECT_GE(asks, stop_at_ask);
    EXPECT_TRUE(fs::is_empty(dir.path / "b")) << "stop at ask " << stop_at_ask;
  }
  // A stop that never asks leaves the backup as it would be without one.
  auto m = create_backup(*db, backup(), [] { return std::optional<SqlError>{}; });
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->rows, 20u);
}

// A restore killed while it swaps the files leaves a whole database under the target's name,
// the old one or the restored one: never none, which a start would take for no database.
TEST_F(BackupTest, ARestoreKilledWhileItSwapsTheFilesLeavesAWholeDatabase) {
  ASSERT_TRUE(create_backup(*db, backup()));
  db.reset();
  const fs::path target = dir.path / "shop.tarvik";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    die_after_rename_at(target.string());
    auto r = restore_backup(backup(), target, std::nullopt, test_executor());
    _exit(r ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), dying_rename_status);
  auto reopened = open_database_file(target.string(), std::nullopt, test_executor());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  EXPECT_EQ((*reopened)->begin_snapshot().value().scan_tree("t").value().size(), 20u);
  bool kept_aside = false;
  for (auto& e : fs::directory_iterator(dir.path))
    kept_aside |= e.path().filename().string().starts_with("shop.before-restore-");
  EXPECT_TRUE(kept_aside);
}

TEST_F(BackupTest, DamagedOrForeignBackupsAreRefusedBeforeAnythingMoves) {
  ASSERT_TRUE(create_backup(*db, backup()));
  const fs::path target = dir.path / "other.tarvik";
  write(target, "current");
  {
    std::fstream f(backup(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(9000);
    f.put('\x5a');
  }
  auto bad = restore_backup(backup(), target, std::nullopt, test_executor());
  EXPECT_EQ(bad.error().message, "the backup file does not match its manifest's checksum; it was changed or damaged");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(target).rdbuf()), {}), "current");
  auto none = restore_backup(dir.path / "b" / "missing.tarvik", target, std::nullopt, test_executor());
  EXPECT_TRUE(none.error().message.starts_with("the backup has no manifest ("));
}

TEST(StorageBackup, EncryptedBackupNeedsItsMasterKey) {
  TempDir dir;
  Key32 k{};
  k[1] = 7;
  auto db = init_database_file(dir.file("enc.tarvik"), k, test_executor()).value();
  ASSERT_TRUE(db->run_sql({}, "PUT a 1"));
  auto m = create_backup(*db, dir.path / "enc-b.tarvik").value();
  EXPECT_TRUE(m.encrypted);
  auto no_key = restore_backup(dir.path / "enc-b.tarvik", dir.path / "target.tarvik", std::nullopt, test_executor());
  EXPECT_EQ(no_key.error().code, "22023");
  EXPECT_FALSE(fs::exists(dir.path / "target.tarvik"));
  EXPECT_FALSE(fs::exists(dir.path / "target.restoring"));
  ASSERT_TRUE(restore_backup(dir.path / "enc-b.tarvik", dir.path / "target.tarvik", k, test_executor()));
}

TEST_F(BackupTest, ListingAndPruningStayInsideTheDirectory) {
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(create_backup(*db, backup("shop-" + std::to_string(i) + ".tarvik")));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  write(dir.path / "b" / "stray.json", "{\"not\":\"a manifest\"}");
  // A planted manifest pointing outside the directory is never followed.
  write(dir.path / "victim.txt", "keep me");
  auto planted = create_backup(*db, backup("old.tarvik")).value();
  planted.file = "../victim.txt";
  planted.created_at = "2000-01-01T00:00:00Z";
  write(dir.path / "b" / "old.tarvik.json", planted.to_json());
  EXPECT_EQ(restore_backup(backup("old.tarvik"), dir.path / "x.tarvik", std::nullopt, test_executor()).error().message,
            "the backup manifest names a file outside its directory");

  auto listed = list_backups(dir.path / "b");
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[0].file, "shop-5.tarvik");
  EXPECT_TRUE(list_backups(dir.path / "nothing").empty());

  EXPECT_EQ(prune_backups(dir.path / "b", 2), 3u);
  EXPECT_TRUE(fs::exists(dir.path / "victim.txt"));
  EXPECT_TRUE(fs::exists(backup("shop-5.tarvik")));
  EXPECT_TRUE(fs::exists(backup("shop-4.tarvik")));
  EXPECT_FALSE(fs::exists(backup("shop-1.tarvik")));
  EXPECT_FALSE(fs::exists(dir.path / "b" / "shop-1.tarvik.json"));
}

TEST(StorageBackup, ManifestFormAndNames) {
  BackupManifest m{"x.tarvik", "2024-01-01T00:00:00Z", 8192, std::string(64, 'a'), 1, 2, false, true, "0.2.9"};
  const std::string text = m.to_json();
  EXPECT_TRUE(text.starts_with("{\n  \"file\": \"x.tarvik\",\n  \"createdAt\""));
  EXPECT_EQ(BackupManifest::from_json(text).value(), m);
  EXPECT_EQ(BackupManifest::from_json("{\"file\":\"x\"}").error().code, "XX000");
  EXPECT_EQ(backup_file_name("shop", 1700000000123000), "shop-2023-11-14T22-13-20-123Z.tarvik");
  TempDir dir;
  std::ofstream(dir.path / "empty");
  EXPECT_EQ(sha256_file_hex(dir.path / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
