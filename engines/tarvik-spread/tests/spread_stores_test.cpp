/*
 * Exercises SpreadStores against real files in a temporary directory. The first test follows one
 * share from refused opens through creation, a write, removal and reopening under the same name,
 * checking both the returned handles and what lies on disk. The second counts factory calls to
 * show when home_handle builds a database handle and when it only swaps the reader inside the one
 * it keeps.
 */
#include "tarvik-spread/spread_stores.hpp"

#include <gtest/gtest.h>

#include "spread_test_support.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-spread/shard_reader.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::spread {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(SpreadStores, OpensEachShareOnceAndRenamesADroppedOne) {
  TempDir dir;
  SpreadStores shares;
  // Opening before set_directory fails with an error value, and the same object works once a
  // directory is set.
  EXPECT_EQ(shares.open("shop").error(), (SqlError{"XX000", "spread storage is not ready"}));
  shares.set_directory(dir.file("deep/spread"));
  EXPECT_EQ(shares.open("Shop").error().code, "22023");
  EXPECT_EQ(shares.open("postgres").error().code, "22023");

  // The folders made for the shares last in their parents.
  std::vector<fs::path> synced;
  vellistor::watch_syncs([&](const fs::path& p) { synced.push_back(p.lexically_normal()); });
  auto first = shares.open("shop");
  // The watcher captures the local synced by reference, so it is replaced by an empty function
  // before later opens.
  vellistor::watch_syncs({});
  ASSERT_TRUE(first);
  const fs::path deep = dir.file("deep");
  // Three levels are new: the temporary directory gains deep, deep gains spread, and spread gains
  // shop.vell, so the parent of each new entry must be synced.
  for (const fs::path& folder : {deep.parent_path(), deep, deep / "spread"})
    EXPECT_NE(std::find(synced.begin(), synced.end(), folder.lexically_normal()), synced.end()) << folder;
  EXPECT_EQ(*shares.open("shop"), *first);
  EXPECT_TRUE(fs::exists(dir.file("deep/spread/shop.vell")));
  ASSERT_TRUE(*(*first)->commit_one(std::nullopt, {}, {{"data", "k", std::string("v")}}));

  // Dropped: the file moves aside, and a new database of the name starts empty.
  shares.remove("shop");
  EXPECT_EQ(shares.find("shop"), nullptr);
  // This resets the shared pointer held in the result, so the test no longer holds the removed
  // share when it looks at the files.
  first->reset();
  EXPECT_FALSE(fs::exists(dir.file("deep/spread/shop.vell")));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.file("deep/spread")))
    if (e.path().filename().string().starts_with("shop.vell.dropped-")) ++aside;
  EXPECT_EQ(aside, 1);
  auto again = shares.open("shop");
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->get(std::nullopt, "data", "k"), std::nullopt);

  // A share never opened here has no file to move.
  shares.remove("other");
  // The two entries are the set-aside file and the new shop.vell; a file made for other would be a
  // third.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("deep/spread")), fs::directory_iterator()), 2);
}

TEST(SpreadStores, OneHomeHandlePerDatabaseItsViewRenewedWithTheLayout) {
  TempDir dir;
  SpreadStores shares;
  shares.set_directory(dir.file("spread"));
  int readers = 0, made = 0;
  auto reader = [&](std::uint64_t version) {
    return [&, version]() -> SqlResult<std::shared_ptr<const ShardReader>> {
      ++readers;
      return std::make_shared<SpreadShardReader>("s", version, std::vector<MemberId>(kSlotCount, 1), std::vector<MemberId>{},
                                                 1, *shares.open("s"), nullptr);
    };
  };
  auto make = [&](std::shared_ptr<const ShardReader> r) -> SqlResult<std::shared_ptr<core::SpreadDatabase>> {
    ++made;
    return core::SpreadDatabase::make(std::move(r), nullptr, core::sql_statement_engine());
  };
  auto first = *shares.home_handle("s", 1, reader(1), make);
  const auto view = first->reader();
  EXPECT_EQ(*shares.home_handle("s", 1, reader(1), make), first);
  EXPECT_EQ(first->reader(), view);
  // Version 2 runs the reader factory again but not make, hence two readers and one handle;
  // callers holding first see the new view through it.
  auto later = *shares.home_handle("s", 2, reader(2), make);
  EXPECT_EQ(later, first);
  EXPECT_NE(first->reader(), view);
  EXPECT_EQ(readers, 2);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(shares.kept_handle("s")->first, 2u);
  shares.remove("s");
  EXPECT_EQ(shares.kept_handle("s"), std::nullopt);
}

}  // namespace
}  // namespace tarvik::spread
