// The commands that seal data under a master key file, run in this process so that a watch on
// the syncs sees what they made lasting: a key file that a power loss could take away or leave
// empty would lock the data away for good.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "serve/data_dir_commands.hpp"
#include "tarvik-server/serve_config.hpp"
#include "tarvik_process.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::server {
namespace {

namespace fs = std::filesystem;

class KeyFileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(keys);
    vellistor::watch_syncs([this](const fs::path& p) {
      std::lock_guard lock(mu);
      synced.push_back(p.lexically_normal());
    });
  }
  void TearDown() override { vellistor::watch_syncs({}); }
  // Where `p` was first synced, or -1.
  long first_sync_of(const fs::path& p) {
    std::lock_guard lock(mu);
    auto it = std::find(synced.begin(), synced.end(), p.lexically_normal());
    return it == synced.end() ? -1 : it - synced.begin();
  }
  // A key file as a shell writes it: no sync of its own.
  void write_key(const fs::path& p, char digit) { std::ofstream(p) << std::string(64, digit) << "\n"; }

  tarvik_test::TempDir dir;
  const fs::path keys = dir.path() / "keys";
  std::mutex mu;
  std::vector<fs::path> synced;
};

TEST_F(KeyFileCommands, AKeyFileGivenToInitOrRotateKeyLastsBeforeDataIsSealedUnderIt) {
  ServeConfig config;
  config.data = dir.path() / "data";
  config.encrypt = true;
  config.key_file = keys / "master.key";
  write_key(*config.key_file, 'a');
  ASSERT_EQ(init_command(config), 0);
  const long key = first_sync_of(*config.key_file);
  ASSERT_GE(key, 0);
  EXPECT_GT(first_sync_of(keys), key);
  EXPECT_LT(key, first_sync_of(*config.data));

  // A rotation to a key file made beforehand, as one picked up again after a stop.
  config.new_key_file = keys / "next.key";
  write_key(*config.new_key_file, 'b');
  ASSERT_EQ(rotate_key_command(config), 0);
  EXPECT_GE(first_sync_of(*config.new_key_file), 0);
}

}  // namespace
}  // namespace tarvik::server
