// Change events written in the commit of their change: only for announcing callers, none for
// a refused change, kept in order across a reopen until dropped, and the listener told.

#include <atomic>

#include "object_fixture.hpp"

namespace tarvik::objects {
namespace {

using testing::StoreFixture;

const ObjectCaller kAnnouncing{std::nullopt, true, true, true};

std::vector<std::string> event_texts(StoreFixture& f) {
  auto events = f.store->pending_events(100);
  EXPECT_TRUE(events);
  std::vector<std::string> out;
  for (const auto& e : *events) out.push_back(e.key + " " + e.value);
  return out;
}

TEST(ObjectEvents, WrittenWithTheirChangesInOrder) {
  StoreFixture f;
  std::atomic<int> told{0};
  f.store->set_event_listener([&] { ++told; });
  ASSERT_TRUE(f.store->create_bucket(kAnnouncing, "bkt", false));
  auto put = f.store->put_object(kAnnouncing, "bkt", "a/b", f.blob("12345"), "text/plain", {});
  ASSERT_TRUE(put);
  // Refused or changing nothing: no event.
  EXPECT_FALSE(f.store->put_object(kAnnouncing, "missing", "k", f.blob("x"), "t", {}));
  EXPECT_EQ(f.store->delete_object(kAnnouncing, "bkt", "nothing"), false);
  // A caller that does not announce leaves no event either.
  ASSERT_TRUE(f.put("bkt", "quiet", "q"));
  ASSERT_EQ(f.store->delete_object(kAnnouncing, "bkt", "a/b"), true);
  ASSERT_TRUE(f.store->delete_object(testing::kOwn, "bkt", "quiet"));
  ASSERT_TRUE(f.store->delete_bucket(kAnnouncing, "bkt"));
  EXPECT_EQ(told.load(), 4);

  const std::vector<std::string> expected = {
      R"(bkt/ {"bucket":"bkt","event":"bucket.created"})",
      R"(bkt/a/b {"bucket":"bkt","etag":"827ccb0eea8a706c4c34a16891f84e7b","event":"object.put","key":"a/b","size":5,"version":")" +
          put->version + R"("})",
      R"(bkt/a/b {"bucket":"bkt","event":"object.deleted","key":"a/b"})",
      R"(bkt/ {"bucket":"bkt","event":"bucket.deleted"})",
  };
  EXPECT_EQ(event_texts(f), expected);

  // Dropped up to a sequence; the rest survive a reopen, later events follow them, and a new
  // listener hears at once that events wait.
  auto events = f.store->pending_events(2);
  ASSERT_TRUE(events && events->size() == 2);
  EXPECT_LT((*events)[0].sequence, (*events)[1].sequence);
  ASSERT_TRUE(f.store->drop_events((*events)[1].sequence));
  f.reopen();
  ASSERT_TRUE(f.store->create_bucket(kAnnouncing, "next", false));
  auto left = event_texts(f);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], expected[2]);
  EXPECT_EQ(left[2], R"(next/ {"bucket":"next","event":"bucket.created"})");
  int woken = 0;
  f.store->set_event_listener([&] { ++woken; });
  EXPECT_EQ(woken, 1);
  auto all = f.store->pending_events(10);
  ASSERT_TRUE(f.store->drop_events(all->back().sequence));
  f.store->set_event_listener([&] { ++woken; });
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(event_texts(f).empty());
}

}  // namespace
}  // namespace tarvik::objects
