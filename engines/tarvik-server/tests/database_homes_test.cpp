#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "redis/database_homes.hpp"

namespace {

using namespace tarvik::server;

// A database's first connection stays where it came in when that context is among the least
// busy, else goes to the first least busy one; the database's later connections follow it
// wherever they came in; once its last connection leaves, it picks afresh.
TEST(DatabaseHomes, ConnectionsFollowTheirDatabasesFirstOne) {
  auto homes = std::make_shared<DatabaseHomes>(3);
  std::vector<DatabaseHomes::Stay> stays;
  auto enter = [&](const char* db, std::size_t current) {
    stays.push_back(DatabaseHomes::enter(homes, db, current));
    return stays.back().index();
  };
  EXPECT_EQ(enter("shop", 1), 1u);
  EXPECT_EQ(enter("shop", 0), 1u);
  EXPECT_EQ(enter("shop", 2), 1u);
  // Came in on the busy context: goes to the first of the idle ones.
  EXPECT_EQ(enter("blog", 1), 0u);
  EXPECT_EQ(enter("mail", 2), 2u);
  EXPECT_EQ(enter("blog", 2), 0u);
  // Loads are now 2, 3, 1.
  EXPECT_EQ(enter("news", 0), 2u);

  // "shop" leaves context 1 with its three connections; a returning "shop" picks afresh.
  std::vector<DatabaseHomes::Stay> kept;
  for (auto& s : stays)
    if (s.index() != 1) kept.push_back(std::move(s));
  stays = std::move(kept);
  EXPECT_EQ(enter("shop", 2), 1u);
  // A moved place is still one place: it leaves once, when its last holder goes.
  DatabaseHomes::Stay moved = std::move(stays.back());
  stays.pop_back();
  DatabaseHomes::Stay again = std::move(moved);
  EXPECT_EQ(again.index(), 1u);
  EXPECT_EQ(enter("shop", 0), 1u);
  stays.clear();
  again = DatabaseHomes::Stay();
  EXPECT_EQ(enter("shop", 2), 2u);
}

}  // namespace
