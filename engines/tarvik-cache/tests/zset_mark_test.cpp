#include "cache_fixture.hpp"

#include <memory>
#include <random>

#include "records.hpp"
#include "zset_mark.hpp"

namespace tarvik::cache::testing {
namespace {

std::string text_of(const ZSet& z) {
  std::string out;
  entry_to_json(out, CacheValue{z}, 42);
  return out;
}

// The image a mark ends with, read as the entry's text.
std::string text_of(ZSetMark& mark) {
  EXPECT_TRUE(mark.done());
  std::string out;
  entry_image_to_json(out, std::string_view(mark.image()).substr(3));
  return out;
}

ZSet numbered(int n) {
  ZSet z;
  for (int i = 0; i < n; ++i) z.insert("m" + std::to_string(i), i);
  return z;
}

// Changes of every sort between the parts of the walk: members the walk has passed and members
// ahead of it, moved across it either way, removed, added and added again. The image is the set
// as it was when the mark was attached, each member once.
TEST(ZSetMark, ImagesTheSetAsItWasWhileItChanges) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    ZSet z = numbered(300);
    const std::string at_start = text_of(z);
    ZSetMark mark(z, "key", 42);
    auto pick = [&](int below) { return static_cast<int>(rng() % static_cast<unsigned>(below)); };
    while (!mark.take(1 + pick(20))) {
      for (int k = pick(8); k > 0; --k) {
        const Bytes member = "m" + std::to_string(pick(400));
        switch (pick(4)) {
          case 0: z.remove(member); break;
          case 1: z.insert(member, pick(2) ? -1.0 * pick(50) : 1000.0 + pick(50)); break;
          case 2: z.insert(member, pick(300) + 0.5); break;
          default: z.insert("new" + std::to_string(pick(50)), pick(300)); break;
        }
      }
    }
    EXPECT_EQ(text_of(mark), at_start) << "seed " << seed;
  }
}

// A set that goes away or is overwritten lets its mark finish from what it still holds; a set
// that moves takes its mark along.
TEST(ZSetMark, FinishesBeforeTheSetGoesAndFollowsItWhenItMoves) {
  const std::string at_start = text_of(numbered(50));
  {
    auto z = std::make_unique<ZSet>(numbered(50));
    ZSetMark mark(*z, "key", 42);
    ASSERT_FALSE(mark.take(10));
    z->remove("m40");
    z->insert("m3", 99);
    z.reset();
    EXPECT_EQ(text_of(mark), at_start);
  }
  {
    ZSet z = numbered(50);
    ZSetMark mark(z, "key", 42);
    ASSERT_FALSE(mark.take(10));
    z.remove("m45");
    z = numbered(3);
    EXPECT_EQ(text_of(mark), at_start);
  }
  {
    ZSet z = numbered(50);
    ZSetMark mark(z, "key", 42);
    ASSERT_FALSE(mark.take(10));
    ZSet moved = std::move(z);
    moved.remove("m30");
    ZSet copy = moved;  // a copy is not watched: its changes reach no mark
    copy.remove("m31");
    ASSERT_FALSE(mark.take(10));
    moved.insert("m35", -5);
    EXPECT_TRUE(mark.take(100));
    EXPECT_EQ(text_of(mark), at_start);
    moved.remove("m1");  // after the mark is done, changes go nowhere
  }
}

}  // namespace
}  // namespace tarvik::cache::testing
