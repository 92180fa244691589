// The reads of a social run and the moderators' work: feeds through their cached copy, with
// the visibility, removal and cache checks of a verifying read; photo read-back; search and
// notification lists; moderation, audit and follow-back; and the user step that picks one
// action from the mix of a person's role.

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "loadtest/load_text.hpp"
#include "loadtest/social/social_run.hpp"

namespace tarvik::server::social {

namespace {

using json::JsonObject;
using json::JsonValue;
using load_text::json_cell;
using load_text::json_i64;
using load_text::json_rows;

ClientResult cache(SocialRun& run, std::vector<std::string> words) {
  JsonValue::Array a;
  for (std::string& w : words) a.emplace_back(std::move(w));
  JsonObject body;
  body.set("args", JsonValue(std::move(a)));
  return run.client->db_request("POST", "cache/command", JsonValue(std::move(body)));
}

// Puts the separator between the numbers but not after the last: 3 and 7 with ", " give "3, 7". An
// empty list gives an empty string, which callers must not place inside an SQL IN.
std::string joined(const std::vector<std::int64_t>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : std::string()) + std::to_string(v[i]);
  return out;
}

}  // namespace

// Tells whether a cached feed is a comma-separated list of 64-bit integers. Empty text and empty
// pieces pass, as the feed of a run without posts is stored as "". "12x" fails because parsing
// stops before the end, and 9223372036854775808 fails as too large, while the same digits with a
// minus pass.
bool feed_text_valid(std::string_view text) {
  std::size_t at = 0;
  // The bound includes the size itself, so empty text and the piece after a trailing comma go
  // through the loop once. The last piece has no comma; min then turns npos into the size, and the
  // next start lies past the end.
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    std::string_view piece = text.substr(at, comma - at);
    if (!piece.empty()) {
      std::string_view digits = piece;
      if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
      if (digits.empty()) return false;
      std::int64_t v = 0;
      // from_chars takes a leading "-" but no "+": read the digits and the sign apart.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc::result_out_of_range) {
        // One beyond the largest value still fits when negative.
        if (piece.front() != '-' || digits != "9223372036854775808") return false;
      } else if (ec != std::errc() || end != digits.data() + digits.size()) {
        return false;
      }
    }
    at = comma + 1;
  }
  return true;
}

// Reads a feed in one of two ways. An ordinary read accepts the cached copy and queries the
// database only on a miss. A verifying read skips the cache, because it needs the author,
// visibility and removal of each row, and the cached text holds ids alone. Both store a fresh copy
// after querying.
Outcome social_read_feed(SocialRun& run, std::int64_t profile, bool verify) {
  Scoreboard& board = *run.scoreboard;
  const std::string key = feed_cache_key(run, profile);
  if (!verify) {
    auto cached = cache(run, {"GET", key});
    if (!cached) return std::unexpected(cached.error());
    if (const JsonValue* r = cached->find("result"); r && r->is_string()) {
      board.add(CacheCounter::hits);
      board.count("feedReads", 1);
      return {};
    }
    board.add(CacheCounter::misses);
  }
  const std::string me = std::to_string(profile);
  // This is the visibility rule: a person's own posts of any kind, public posts of those they
  // follow, and public or friends posts of their friends. The privacy check below restates it, so
  // the two have to change together.
  auto answer = run.client->query("SELECT p.id, p.author_id, p.visibility, p.removed FROM " + run.table("posts") +
                                  " p WHERE NOT p.removed AND (p.author_id = " + me +
                                  " OR (p.visibility = 'public' AND p.author_id IN (SELECT followee FROM " +
                                  run.table("follows") + " WHERE follower = " + me +
                                  ")) OR (p.visibility IN ('public', 'friends') AND p.author_id IN (SELECT b FROM " +
                                  run.table("friendships") + " WHERE a = " + me + "))) ORDER BY p.id DESC LIMIT 20");
  if (!answer) return std::unexpected(answer.error());
  JsonValue::Array rows = json_rows(*answer);
  // Someone without posts, follows or friends would get an empty feed, so the newest public posts
  // are shown instead. The columns are in the same order because the checks address cells by
  // position.
  if (rows.empty()) {
    auto fallback = run.client->query("SELECT id, author_id, visibility, removed FROM " + run.table("posts") +
                                      " WHERE visibility = 'public' AND NOT removed ORDER BY id DESC LIMIT 20");
    if (!fallback) return std::unexpected(fallback.error());
    rows = json_rows(*fallback);
  }
  board.count("feedReads", 1);
  // Returns a reference, so a missing cell needs an object that outlives the call; the static null
  // serves for that.
  auto cell = [&](const JsonValue& row, std::size_t i) -> const JsonValue& {
    static const JsonValue null;
    return row.is_array() && i < row.as_array().size() ? row.as_array()[i] : null;
  };
  if (verify) {
    std::set<std::int64_t> authors;
    for (const JsonValue& row : rows)
      if (const std::int64_t a = json_i64(cell(row, 1)); a != profile) authors.insert(a);
    std::set<std::int64_t> friends;
    // An empty list would produce "IN ()", which is not valid SQL, so the query is left out when
    // the person's own posts are the only ones.
    if (!authors.empty()) {
      auto f = run.client->query("SELECT b FROM " + run.table("friendships") + " WHERE a = " + me + " AND b IN (" +
                                 joined({authors.begin(), authors.end()}, ", ") + ")");
      if (!f) return std::unexpected(f.error());
      for (const JsonValue& row : json_rows(*f)) friends.insert(json_i64(cell(row, 0)));
    }
    // Both maps are copied so that their locks are not held during the checks. The copies are made
    // after the feed was read, so that unfriendings and removals noted while it was being read are
    // included.
    std::map<std::pair<std::int64_t, std::int64_t>, Clock::time_point> unfriends;
    {
      std::lock_guard lock(run.unfriends_mu);
      unfriends = run.recent_unfriends;
    }
    std::map<std::int64_t, Clock::time_point> removals;
    {
      std::lock_guard lock(run.removals_mu);
      removals = run.recent_removals;
    }
    const auto now = Clock::now();
    for (const JsonValue& row : rows) {
      const std::int64_t post = json_i64(cell(row, 0)), author = json_i64(cell(row, 1));
      if (author == profile) continue;
      const JsonValue& vis = cell(row, 2);
      const std::string visibility = vis.is_string() ? vis.as_string() : std::string();
      // Unfriendings are looked up with the smaller id first, so profiles 9 and 4 are found under
      // {4, 9} whichever of them is reading.
      const auto pair = std::minmax(profile, author);
      const auto u = unfriends.find({pair.first, pair.second});
      // The feed and the friendships come from separate queries, so a friendship can end between
      // them. A friends post by someone unfriended less than 30 seconds ago therefore still
      // passes.
      const bool recent = u != unfriends.end() && now - u->second < std::chrono::seconds(30);
      const bool visible = visibility == "public" || (visibility == "friends" && (friends.contains(author) || recent));
      board.record_check("privacy", visible,
                         fmt::format("profile {}'s feed showed post {} ({}) by {}, who is not a friend", profile, post,
                                     visibility, author));
      const JsonValue& removed = cell(row, 3);
      // A row whose own flag says removed fails at once. Otherwise the time noted by
      // social_moderate decides: a post removed 12 seconds ago may still appear, one removed 45
      // seconds ago may not.
      bool hidden = true;
      if (removed.is_bool() && removed.as_bool())
        hidden = false;
      else if (auto r = removals.find(post); r != removals.end())
        hidden = now - r->second <= std::chrono::seconds(30);
      board.record_check("removed-hidden", hidden,
                         fmt::format("profile {}'s feed showed removed post {}", profile, post));
    }
  }
  std::string value;
  for (std::size_t i = 0; i < rows.size(); ++i) value += (i ? "," : "") + std::to_string(json_i64(cell(rows[i], 0)));
  if (auto set = cache(run, {"SET", key, value, "EX", "10"}); !set) return std::unexpected(set.error());
  // Another worker may store a newer feed under this key between the SET and the GET. A different
  // value is therefore accepted as long as it is a well-formed list of ids; only damaged text
  // fails. If the key has already expired, nothing is checked.
  auto back = cache(run, {"GET", key});
  if (!back) return std::unexpected(back.error());
  if (const JsonValue* r = back->find("result"); r && r->is_string()) {
    const std::string& t = r->as_string();
    board.record_check("cache-consistency", t == value || feed_text_valid(t),
                       fmt::format("feed {} read back as {}", profile, t));
  }
  return {};
}

// Downloads a photo and compares its hash with the one upload_photo noted. Photos that have left
// the ring have no known hash and are skipped without a request. A changed photo fails the check
// but not the action, whereas a failed request or a cut-off body is an error.
Outcome social_check_photo(SocialRun& run, const std::string& key) {
  std::optional<std::uint64_t> hash;
  {
    std::lock_guard lock(run.photos_mu);
    for (const auto& [k, h] : run.recent_photos)
      if (k == key) hash = h;
  }
  if (!hash) return {};
  auto answer = run.client->send_raw(
      "GET", "/v1/db/" + run.client->database() + "/objects/" + run.stream("photos") + "/" + key, {}, std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  if (answer->body_cut) return std::unexpected("photo " + key + " is larger than a photo can be");
  run.scoreboard->record_check("cache-consistency", fnv1a64(answer->body) == *hash, "photo " + key + " changed");
  return {};
}

// Measures the search and does not look at the hits; only a failed request counts against it. The
// word goes into the query string as it is, so the word list must hold words that need no URL
// escaping.
void social_search(SocialRun& run, std::int64_t) {
  record_user_action(run, "search", "miravell", [&]() -> Outcome {
    const std::string_view word = post_words()[draw_below(60)];
    auto answer = run.client->db_request(
        "GET", "search?q=" + std::string(word) + "&table=" + run.table_name("posts") + "&limit=10", std::nullopt);
    if (!answer) return std::unexpected(answer.error());
    return {};
  });
}

void social_read_notifications(SocialRun& run, std::int64_t profile) {
  record_user_action(run, "notifications", "halvenrow", [&]() -> Outcome {
    auto answer = run.client->query("SELECT kind, actor_id, post_id, status FROM " + run.table("notifications") +
                                    " WHERE profile_id = " + std::to_string(profile) + " ORDER BY id DESC LIMIT 20");
    if (!answer) return std::unexpected(answer.error());
    return {};
  });
}

// Follows one person per call: the first follower returned whom this profile does not follow yet.
// With nobody left to follow back, the action succeeds without doing anything.
Outcome social_follow_back(SocialRun& run, std::int64_t profile) {
  const std::string me = std::to_string(profile);
  auto answer = run.client->query("SELECT follower FROM " + run.table("follows") + " WHERE followee = " + me +
                                  " AND follower NOT IN (SELECT followee FROM " + run.table("follows") +
                                  " WHERE follower = " + me + ") LIMIT 5");
  if (!answer) return std::unexpected(answer.error());
  if (json_rows(*answer).empty()) return {};
  return social_follow_profile(run, profile, json_i64(json_cell(*answer, 0, 0)));
}

// Takes one open report and upholds it in three cases out of ten. With no open report the
// moderator does an audit instead, so the turn still produces load.
Outcome social_moderate(SocialRun& run, std::int64_t profile) {
  auto open =
      run.client->query("SELECT post_id, reporter_id FROM " + run.table("reports") + " WHERE status = 'open' LIMIT 10");
  if (!open) return std::unexpected(open.error());
  if (json_rows(*open).empty()) return social_audit(run);
  const std::int64_t post = json_i64(json_cell(*open, 0, 0)), reporter = json_i64(json_cell(*open, 0, 1));
  const bool uphold = draw_below(10) < 3;
  const WriteOutcome outcome = social_handle_report(run, uphold, profile, post, reporter);
  // The kind must be tested as well as the text, since elsewhere "removed" also names the outcome
  // of a write that found its post already gone.
  if (outcome.kind == WriteOutcome::Kind::success && outcome.text == "removed") {
    {
      std::lock_guard lock(run.removals_mu);
      // Noted only after the removal has succeeded, because the 30 seconds that social_read_feed
      // allows are counted from this moment. An earlier time could fail feeds that were still
      // correct.
      run.recent_removals[post] = Clock::now();
    }
    (void)cache(run, {"DEL", post_cache_key(run, post)});
  }
  // False because the cached card has already been deleted above for the one outcome that hides a
  // post.
  return settle_outcome(run, outcome, false, post);
}

// Reads the feed of a random profile with all checks on, then compares recent counters. The draw
// is limited to the first activeUsers profiles. Before any profile exists the feed is skipped, but
// the counters are still checked.
Outcome social_audit(SocialRun& run) {
  std::optional<std::int64_t> profile;
  {
    std::lock_guard lock(run.profiles_mu);
    const std::size_t n = std::min<std::size_t>(run.profiles.size(), run.scoreboard->activeUsers.load());
    if (n > 0) profile = run.profiles[draw_below(n)].id;
  }
  if (profile)
    if (auto read = social_read_feed(run, *profile, true); !read) return read;
  return check_recent_counts(run);
}

std::string_view social_action_for(Role role, std::uint64_t roll) {
  struct Band {
    // The upper limit, not included, of the rolls that select this action. Limits add up along the
    // table: for members, feed ends at 24 and view-post at 34, so rolls 24 to 33, ten in a
    // hundred, view a post. A table must rise and end at 100 for its shares to hold.
    std::uint64_t below;
    std::string_view action;
  };
  static constexpr Band member[] = {{24, "feed"},   {34, "view-post"}, {50, "react"},         {60, "comment"},
                                    {63, "share"},  {70, "post"},      {75, "search"},        {81, "friend"},
                                    {87, "follow"}, {94, "message"},   {98, "notifications"}, {99, "group"},
                                    {100, "report"}};
  static constexpr Band creator[] = {{35, "post"}, {55, "reply"}, {70, "stats"}, {90, "feed"}, {100, "follow-back"}};
  static constexpr Band moderator[] = {{60, "moderate"}, {100, "audit"}};
  std::span<const Band> bands = role == Role::member    ? std::span<const Band>(member)
                                : role == Role::creator ? std::span<const Band>(creator)
                                                        : std::span<const Band>(moderator);
  for (const Band& b : bands)
    if (roll < b.below) return b.action;
  // Reached only with a roll of 100 or more, which then gets the last action of the table.
  return bands.back().action;
}

// Performs one action for one person and returns how long to wait before the next, between 1000
// and 4999 milliseconds. A person whose profile has not been created yet only waits.
std::chrono::milliseconds social_user_step(SocialRun& run, std::uint64_t person) {
  Person who;
  {
    std::lock_guard lock(run.profiles_mu);
    if (person >= run.profiles.size()) return std::chrono::milliseconds(1000 + draw_below(4000));
    // The profile is copied so that the lock ends here. Actions make network calls, and
    // social_audit takes the same lock again, so it must not be held while they run.
    who = run.profiles[person];
  }
  const std::int64_t id = who.id;
  const std::string_view action = social_action_for(who.role, draw_below(100));
  // Adds timing and recording to actions that merely return an Outcome. Those called directly
  // below, such as social_share and social_search, already go through record_user_action and would
  // be counted twice if wrapped.
  auto here = [&](std::string_view engine, const std::function<Outcome()>& body) {
    record_user_action(run, action, engine, body);
  };
  if (action == "feed") {
    // One member feed read in five is a verifying one. Creators read the cached way here, and
    // moderators verify through social_audit.
    const bool verify = who.role == Role::member && draw_below(5) == 0;
    here("skelmet", [&] { return social_read_feed(run, id, verify); });
  } else if (action == "view-post") {
    here("skelmet", [&] { return social_view_post(run, id); });
  } else if (action == "react") {
    here("halvenrow", [&] { return social_react(run, id); });
  } else if (action == "comment") {
    here("halvenrow", [&] { return social_comment(run, id, false); });
  } else if (action == "reply") {
    here("halvenrow", [&] { return social_comment(run, id, true); });
  } else if (action == "share") {
    social_share(run, id);
  } else if (action == "post") {
    // Creators attach a photo to 40 posts in 100, other people to 15. Both are recorded under the
    // action "post".
    if (who.role == Role::creator)
      here("halvenrow", [&] { return social_write_post(run, id, 40); });
    else
      social_post(run, id);
  } else if (action == "search") {
    social_search(run, id);
  } else if (action == "friend") {
    social_friend(run, id);
  } else if (action == "follow") {
    social_follow(run, id);
  } else if (action == "message") {
    social_message(run, id);
  } else if (action == "notifications") {
    social_read_notifications(run, id);
  } else if (action == "group") {
    social_group(run, id);
  } else if (action == "report") {
    social_report(run, id);
  } else if (action == "stats") {
    here("halvenrow", [&] { return social_stats(run, id); });
  } else if (action == "follow-back") {
    here("halvenrow", [&] { return social_follow_back(run, id); });
  } else if (action == "moderate") {
    here("halvenrow", [&] { return social_moderate(run, id); });
  } else {
    // Audit is the remaining case, so an action added to a role's table without a branch here
    // would run as an audit while being recorded under its own name.
    here("halvenrow", [&] { return social_audit(run); });
  }
  return std::chrono::milliseconds(1000 + draw_below(4000));
}

}  // namespace tarvik::server::social
