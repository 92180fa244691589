#include "cache_fixture.hpp"

#include <memory>
#include <random>

#include "list_mark.hpp"
#include "records.hpp"

namespace tarvik::cache::testing {
namespace {

std::string text_of(const List& l) {
  std::string out;
  entry_to_json(out, CacheValue{l}, 42);
  return out;
}

// The image a mark ends with, read as the entry's text.
std::string text_of(ListMark& mark) {
  EXPECT_TRUE(mark.done());
  std::string out;
  entry_image_to_json(out, std::string_view(mark.image()).substr(3));
  return out;
}

List numbered(int n) {
  List l;
  for (int i = 0; i < n; ++i) l.push_back("e" + std::to_string(i));
  return l;
}

// Pushes and pops at both ends between the parts of the walk, down to an empty list and up
// again, and the odd change of another kind. The image is the list as it was when the mark was
// attached, and the list itself ends as a deque given the same changes.
TEST(ListMark, ImagesTheListAsItWasWhileItChanges) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    List l = numbered(200);
    List::Items plain = l.items();
    const std::string at_start = text_of(l);
    ListMark mark(l, "key", 42);
    auto pick = [&](int below) { return static_cast<int>(rng() % static_cast<unsigned>(below)); };
    int fresh = 0;
    while (!mark.take(1 + pick(20))) {
      for (int k = pick(10); k > 0; --k) {
        const int what = pick(seed % 4 == 0 ? 60 : 5);
        if (what == 59) {
          l.edit()[0] = "set";
          plain[0] = "set";
          continue;
        }
        if (what >= 5) continue;
        if ((what == 2 || what == 3) && l.empty()) continue;
        const Bytes e = "new" + std::to_string(fresh++);
        auto pop = [&](bool front) {
          EXPECT_EQ(front ? l.pop_front() : l.pop_back(), front ? plain.front() : plain.back());
          front ? plain.pop_front() : plain.pop_back();
        };
        switch (what) {
          case 0:
            l.push_front(e);
            plain.push_front(e);
            break;
          case 1:
            l.push_back(e);
            plain.push_back(e);
            break;
          case 2: pop(true); break;
          case 3: pop(false); break;
          default:
            // Pops from the back before any push behind: the walk's last elements go first.
            for (int n = pick(30); n > 0 && !l.empty(); --n) pop(false);
            break;
        }
      }
    }
    EXPECT_EQ(text_of(mark), at_start) << "seed " << seed;
    EXPECT_EQ(l.items(), plain) << "seed " << seed;
  }
}

// A list that goes away, is overwritten or is changed other than at its ends lets its mark
// finish from what it still holds; a list that moves takes its mark along.
TEST(ListMark, FinishesBeforeTheListGoesOrIsEditedAndFollowsItWhenItMoves) {
  const std::string at_start = text_of(numbered(50));
  {
    auto l = std::make_unique<List>(numbered(50));
    ListMark mark(*l, "key", 42);
    ASSERT_FALSE(mark.take(10));
    l->pop_back();
    l->push_front("x");
    l.reset();
    EXPECT_EQ(text_of(mark), at_start);
  }
  {
    List l = numbered(50);
    ListMark mark(l, "key", 42);
    ASSERT_FALSE(mark.take(10));
    l.pop_front();
    l = numbered(3);
    EXPECT_EQ(text_of(mark), at_start);
  }
  {
    List l = numbered(50);
    ListMark mark(l, "key", 42);
    ASSERT_FALSE(mark.take(10));
    l.edit().erase(l.edit().begin() + 20);
    EXPECT_TRUE(mark.done());
    EXPECT_EQ(text_of(mark), at_start);
  }
  {
    List l = numbered(50);
    ListMark mark(l, "key", 42);
    ASSERT_FALSE(mark.take(10));
    List moved = std::move(l);
    moved.pop_back();
    List copy = moved;  // a copy is not watched: its changes reach no mark
    copy.edit().clear();
    ASSERT_FALSE(mark.take(10));
    moved.push_front("y");
    moved.pop_front();
    moved.pop_front();
    EXPECT_TRUE(mark.take(100));
    EXPECT_EQ(text_of(mark), at_start);
    moved.pop_back();  // after the mark is done, changes go nowhere
  }
}

}  // namespace
}  // namespace tarvik::cache::testing
