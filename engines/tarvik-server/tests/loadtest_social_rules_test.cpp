// The rules of the social workload that stand without a server: its sixteen checks and their
// descriptions, the action mix of each role, the ramp and role shares, the read-back rule of
// cached feeds, the names it builds, the schema's quoting of every name, and the choice of
// the next post a person has not seen.

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "loadtest/load_run.hpp"
#include "loadtest/ramp.hpp"
#include "loadtest/scoreboard.hpp"
#include "loadtest/social/social_run.hpp"

namespace {

namespace social = tarvik::server::social;
using social::Role;

TEST(SocialRules, TheSixteenChecksCarryTheirDescriptions) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"counts-match", "Each post's likes, comments and shares, and each comment's likes, equal the rows behind them"},
      {"one-reaction-each", "A person reacts to a post at most once and shares it at most once, however many race"},
      {"friends-mutual", "Every friendship goes both ways, and each profile's friend count equals its friendships"},
      {"followers-match", "Each profile's follower count equals the people following it"},
      {"posts-count", "Each profile's post count equals its posts, shares included"},
      {"privacy",
       "A feed never shows another person's private post, or a friends-only post from someone who is not a friend"},
      {"removed-hidden", "A post removed by a moderator never appears in a feed again"},
      {"messages-private",
       "A person reads only their own conversations (row-level security), and sends only as themselves"},
      {"messages-ordered",
       "Every conversation's messages are numbered 1, 2, 3 \u2026 with no gap or repeat, even when both write at once"},
      {"notifications-complete",
       "Every like, comment, share, friendship and follow by someone else makes exactly one notification"},
      {"events-ordered", "A person's activity events arrive in the order they happened"},
      {"deliveries-settle", "Every notification ends delivered or dead-lettered"},
      {"trending-matches", "Trending counts kept in Skelmet from the events equal the likes recorded in SQL"},
      {"groups-match", "Each group's member count equals its members"},
      {"cache-consistency",
       "A feed or post card written to the cache reads back the same, and photos read back intact"},
      {"search-finds-posts", "A post's words are found by search once the index has caught up"},
  };
  const auto checks = tarvik::server::social_checks();
  ASSERT_EQ(checks.size(), std::size(expected));
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i].name, expected[i].first);
    EXPECT_EQ(checks[i].description, expected[i].second) << expected[i].first;
  }

  // A social run's board starts with every one of them, none run; it passes only once every one
  // was evaluated and none failed, and one failure fails the run.
  tarvik::server::LoadTestOptions o;
  o.workload = "social";
  tarvik::server::Scoreboard board(o);
  for (const auto& [name, description] : expected) {
    const auto c = board.check(name);
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(c->checks, 0u);
    EXPECT_EQ(c->description, description);
  }
  EXPECT_FALSE(board.finish("done", 1).find("passed")->as_bool());
  for (const auto& [name, description] : expected) board.record_check(name, true);
  EXPECT_TRUE(board.finish("done", 1).find("passed")->as_bool());
  board.record_check("groups-match", false, "2 groups with the wrong member count");
  const auto report = board.finish("done", 1);
  EXPECT_FALSE(report.find("passed")->as_bool());
  EXPECT_EQ(board.check("groups-match")->lastFailure, "2 groups with the wrong member count");
}

TEST(SocialRules, EachRoleDrawsItsActionsFromItsOwnMix) {
  const struct {
    Role role;
    std::uint64_t roll;
    std::string_view action;
  } cases[] = {
      {Role::member, 0, "feed"},          {Role::member, 23, "feed"},        {Role::member, 24, "view-post"},
      {Role::member, 34, "react"},        {Role::member, 50, "comment"},     {Role::member, 60, "share"},
      {Role::member, 63, "post"},         {Role::member, 70, "search"},      {Role::member, 75, "friend"},
      {Role::member, 81, "follow"},       {Role::member, 87, "message"},     {Role::member, 94, "notifications"},
      {Role::member, 98, "group"},        {Role::member, 99, "report"},      {Role::creator, 34, "post"},
      {Role::creator, 35, "reply"},       {Role::creator, 55, "stats"},      {Role::creator, 89, "feed"},
      {Role::creator, 90, "follow-back"}, {Role::moderator, 59, "moderate"}, {Role::moderator, 60, "audit"},
      {Role::moderator, 99, "audit"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(social::social_action_for(c.role, c.roll), c.action) << static_cast<int>(c.role) << " " << c.roll;
}

TEST(SocialRules, TheRampAndTheRoleShares) {
  EXPECT_EQ(tarvik::server::ramp_goal(3.0, 60, 100), 5u);
  EXPECT_EQ(tarvik::server::ramp_goal(0.1, 60, 100), 1u);  // never 0
  EXPECT_EQ(tarvik::server::ramp_goal(61.0, 60, 100), 100u);
  EXPECT_EQ(tarvik::server::ramp_goal(5.0, 0, 1000), 1000u);
  EXPECT_EQ(social::role_of(79, 80, 15), Role::member);
  EXPECT_EQ(social::role_of(80, 80, 15), Role::creator);
  EXPECT_EQ(social::role_of(94, 80, 15), Role::creator);
  EXPECT_EQ(social::role_of(95, 80, 15), Role::moderator);
}

TEST(SocialRules, ACachedFeedReadsBackAsAListOfIds) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"17,5,9", true},
      {"17,,9", true},
      {"+3,-4", true},
      {"-9223372036854775808", true},
      {"9223372036854775808", false},
      {"17,x", false},
      {"+", false},
      {"17,-", false},
      {"1 2", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(social::feed_text_valid(text), ok) << text;
}

TEST(SocialRules, OnlyThePolicysOwnRefusalCountsAsAForgedMessageRefused) {
  const std::pair<std::string_view, bool> cases[] = {
      {"42501 new row violates row-level security policy for table \"s7_messages\"", true},
      {"42501 permission denied for table s7_messages", false},
      {"XX000 internal error", false},
      {"Couldn't connect to server", false},
      {"23505 duplicate key value violates unique constraint", false},
      {"4250", false},
  };
  for (const auto& [error, refused] : cases) EXPECT_EQ(social::policy_refusal(error), refused) << error;
}

TEST(SocialRules, StreamNamesAndTheSchemaQuoteEveryName) {
  EXPECT_EQ(social::stream_object_name("s7_", "notify-push"), "s7-notify-push");
  EXPECT_EQ(social::stream_object_name("s12_", "photos"), "s12-photos");
  EXPECT_EQ(social::stream_object_name("plain", "photos"), "plainphotos");

  const auto statements = social::social_schema_statements("s7_");
  ASSERT_EQ(statements.size(), 26u);
  for (const std::string& s : statements) {
    // Every name of the run goes in as a quoted identifier, never as bare text.
    for (std::size_t at = s.find("s7_"); at != std::string::npos; at = s.find("s7_", at + 1))
      EXPECT_TRUE(at > 0 && s[at - 1] == '"') << s;
  }
  EXPECT_EQ(statements[15], R"(CREATE INDEX "s7_posts_author" ON "s7_posts" (author_id))");
  EXPECT_EQ(
      statements[23],
      R"(CREATE POLICY "s7_messages_mine" ON "s7_messages" FOR SELECT USING (sender = current_setting('tarvik.user_id') OR recipient = current_setting('tarvik.user_id')))");
  EXPECT_EQ(statements[25], R"(GRANT SELECT, INSERT ON "s7_messages" TO member)");
  EXPECT_NE(statements[3].find(R"(follower INT NOT NULL REFERENCES "s7_profiles"(id))"), std::string::npos);
}

TEST(SocialRules, SkipSeenItemsGivesTheNextItemNotSeen) {
  using Items = std::deque<social::SeenItem>;
  const struct {
    Items items;
    std::unordered_set<std::int64_t> seen;
    std::optional<std::int64_t> want;
    std::size_t left;  // items still in the list afterwards
  } cases[] = {
      {{}, {}, std::nullopt, 0},
      {{{7, "a"}}, {}, 7, 0},
      {{{7, "a"}, {8, "b"}, {9, "c"}}, {7}, 8, 1},
      {{{7, "a"}, {8, "b"}, {9, "c"}}, {7, 8}, 9, 0},
      {{{7, "a"}, {8, "b"}, {9, "c"}}, {7, 8, 9}, std::nullopt, 0},
      {{{-1, "a"}, {0, "b"}}, {1}, -1, 1},
      // Membership is by the id alone: the same text under another id is not seen.
      {{{7, "a"}, {9, "a"}}, {7}, 9, 0},
      {{{5, "x"}, {5, "y"}, {6, "z"}}, {5}, 6, 0},
  };
  for (const auto& c : cases) {
    Items items = c.items;
    const auto got = social::skip_seen_items(items, c.seen);
    EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.want) << c.items.size() << " items";
    EXPECT_EQ(items.size(), c.left);
    if (got)
      for (const auto& item : c.items)
        if (item.id == got->id) {
          EXPECT_EQ(got->text, item.text);
          break;
        }
  }
  // Taken again, the rest of the list gives the one after.
  Items list = {{1, "one"}, {2, "two"}, {3, "three"}};
  EXPECT_EQ(social::skip_seen_items(list, {2})->id, 1);
  EXPECT_EQ(social::skip_seen_items(list, {2})->id, 3);
  EXPECT_FALSE(social::skip_seen_items(list, {2}));
}

// A person opens posts it has not opened yet while there are any; once it opened all of them
// it looks at one again; what it opened is remembered per person, a bounded number of posts.
TEST(SocialRules, APersonViewsPostsItHasNotSeenFirst) {
  tarvik::server::LoadTestOptions o;
  o.workload = "social";
  auto board = std::make_shared<tarvik::server::Scoreboard>(o);
  auto load = std::make_shared<tarvik::server::LoadRun>(std::filesystem::temp_directory_path() / "tarvik-social-views",
                                                        nullptr, tarvik::server::Settings{});
  auto client = std::make_shared<tarvik::server::LoadClient>("http://127.0.0.1:9", "k", tarvik::server::AgentTrust{});
  social::SocialRun run(client, "s7_", {}, load, board);
  EXPECT_FALSE(social::pick_post_to_view(run, 1));

  for (std::int64_t id = 1; id <= 3; ++id) social::push_recent_post(run, id, 9, 0);
  std::set<std::int64_t> opened;
  for (int i = 0; i < 3; ++i) {
    const auto post = social::pick_post_to_view(run, 1);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->text, "s7_post:" + std::to_string(post->id));
    // A repeat needs all eight draws on posts already opened: (1/3)^8 at the second pick.
    opened.insert(post->id);
  }
  EXPECT_GE(opened.size(), 2u);
  // Everything opened: a second look, never nothing.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(social::pick_post_to_view(run, 1));
  EXPECT_EQ(run.viewed.at(1).ids, (std::unordered_set<std::int64_t>{1, 2, 3}));
  // Another person has opened nothing yet.
  EXPECT_FALSE(run.viewed.contains(2));

  // The memory of a person is bounded; the oldest opened post is forgotten first.
  social::ViewedPosts v;
  for (std::int64_t id = 1; id <= static_cast<std::int64_t>(social::viewed_posts_kept) + 5; ++id) v.remember(id);
  v.remember(10);
  EXPECT_EQ(v.ids.size(), social::viewed_posts_kept);
  EXPECT_EQ(v.order.size(), social::viewed_posts_kept);
  EXPECT_FALSE(v.ids.contains(5));
  EXPECT_TRUE(v.ids.contains(6));
}

}  // namespace
