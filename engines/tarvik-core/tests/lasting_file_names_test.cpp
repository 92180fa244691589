// Files that the engine makes, moves or replaces keep their names through a power loss only
// when the folders holding those names are synced after the change. A watch on the syncs
// shows which folders each operation made lasting.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "storage_test_util.hpp"
#include "tarvik-storage/backup.hpp"
#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-storage/replica_install.hpp"
#include "tarvik-storage/replication_apply.hpp"
#include "tarvik-storage/replication_log.hpp"
#include "tarvik-storage/value_cipher.hpp"
#include "test_executor.hpp"
#include "vellistor/folder_sync.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;
namespace fs = std::filesystem;

namespace {

Principal admin() {
  Principal p;
  p.role = "admin";
  p.admin = true;
  return p;
}

class LastingFileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    vellistor::watch_syncs([this](const fs::path& f) { synced.push_back(f.lexically_normal()); });
  }
  void TearDown() override { vellistor::watch_syncs({}); }
  bool was_synced(const fs::path& folder) const {
    return std::find(synced.begin(), synced.end(), folder.lexically_normal()) != synced.end();
  }
  std::unique_ptr<Engine> init(const fs::path& data) {
    return Engine::init(data, std::nullopt, test_executor()).value().first;
  }
  TempDir dir;
  std::vector<fs::path> synced;
};

}  // namespace

// Data is sealed under a new key file at once (init --encrypt, rotate-key): its name must last.
TEST_F(LastingFileNames, ANewKeyFileIsInItsFolder) {
  fs::create_directories(dir.path / "keys");
  ASSERT_TRUE(create_key_file(dir.path / "keys" / "master.key"));
  EXPECT_TRUE(was_synced(dir.path / "keys"));
}

TEST_F(LastingFileNames, InitMakesItsDataDirectoryLast) {
  auto engine = init(dir.path / "new" / "data");
  EXPECT_TRUE(was_synced(dir.path));
  EXPECT_TRUE(was_synced(dir.path / "new"));
  EXPECT_TRUE(was_synced(dir.path / "new" / "data"));
}

// A drop reports where the file was kept: the move must be in both folders, and the folder
// for dropped databases, made by the first drop, in the data directory.
TEST_F(LastingFileNames, ADroppedDatabaseIsKeptWhereTheDropSaid) {
  auto engine = init(dir.path / "data");
  ASSERT_TRUE(engine->create_database(admin(), "shop"));
  synced.clear();
  auto kept = engine->drop_database(admin(), "shop");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_TRUE(fs::exists(*kept));
  EXPECT_TRUE(was_synced(dir.path / "data"));
  EXPECT_TRUE(was_synced(dir.path / "data" / "dropped"));
  EXPECT_TRUE(was_synced(dir.path / "data" / "databases"));
}

TEST_F(LastingFileNames, TheFirstBackupOfADatabaseIsInItsNewFolder) {
  auto engine = init(dir.path / "data");
  synced.clear();
  ASSERT_TRUE(backup_to_directory(*engine, dir.path / "backups", 3, "system"));
  EXPECT_TRUE(was_synced(dir.path));
  EXPECT_TRUE(was_synced(dir.path / "backups"));
  EXPECT_TRUE(was_synced(dir.path / "backups" / "system"));
}

// The system store of a replica comes to list a database copied in: its file must be there
// after a power loss, or the next start refuses the directory.
TEST_F(LastingFileNames, ADatabaseCopiedToAReplicaIsInItsFolder) {
  auto primary = init(dir.path / "primary");
  ASSERT_TRUE(primary->create_database(admin(), "shop"));
  auto shop = primary->database("shop").value();
  auto [commit, bytes] = snapshot_store_bytes(shop->store(), dir.path).value();
  auto replica = init(dir.path / "replica");
  synced.clear();
  ASSERT_TRUE(install_replica_snapshot(*replica, "shop", commit, bytes));
  EXPECT_TRUE(was_synced(dir.path / "replica" / "databases"));

  // A first copy: the database files' names last before the system store takes its name, and
  // the system store's name last of all.
  auto [system_commit, system_bytes] = snapshot_store_bytes(primary->system().store(), dir.path).value();
  const fs::path fresh = dir.path / "fresh";
  ASSERT_TRUE(fs::create_directories(fresh / "databases"));
  synced.clear();
  ASSERT_TRUE(write_replica_copy(
      fresh, {SnapshotEntry{"system", system_commit, system_bytes}, SnapshotEntry{"shop", commit, bytes}}));
  EXPECT_TRUE(was_synced(fresh / "databases"));
  ASSERT_FALSE(synced.empty());
  EXPECT_EQ(synced.back(), fresh.lexically_normal());
}
