// The proofs of a social run: the light count check over the newest rows while it runs, and
// at the end, once the users have stopped and the pipeline has caught up, the checks that
// every stored count equals its rows, friendships go both ways, conversations are numbered
// without gaps, every activity made its one notification, trending equals the likes, feeds
// keep visibility, and search finds tagged posts.

#include <fmt/format.h>

#include <map>
#include <set>
#include <thread>

#include "loadtest/final_checks.hpp"
#include "loadtest/load_text.hpp"
#include "loadtest/social/social_run.hpp"

namespace tarvik::server::social {

namespace {

using json::JsonObject;
using json::JsonValue;
using load_text::json_cell;
using load_text::json_i64;
using load_text::json_rows;
using namespace std::chrono_literals;

// Gives the rows of one final check query. A failed query is logged here and gives none, so a
// caller has nothing more to log and marks its check as not run instead of judging it.
std::optional<JsonValue::Array> final_check_rows(SocialRun& run, const std::string& sql) {
  auto answer = run.client->query(sql);
  if (!answer) {
    run.run->log("error", "halvenrow", "final check query failed: " + answer.error());
    return std::nullopt;
  }
  return json_rows(*answer);
}

// Gives a null value when the row or column is out of range or the row is not an array. That null
// is static because the function gives a reference, which has to outlive the call.
const JsonValue& cell(const JsonValue::Array& rows, std::size_t row, std::size_t col) {
  static const JsonValue null;
  if (row >= rows.size() || !rows[row].is_array() || col >= rows[row].as_array().size()) return null;
  return rows[row].as_array()[col];
}

// None when the query failed, or when it answered no row at all: a count without a row is no
// count, and a check must not pass on it.
std::optional<std::int64_t> final_check_count(SocialRun& run, const std::string& sql) {
  auto rows = final_check_rows(run, sql);
  if (!rows) return std::nullopt;
  if (rows->empty()) {
    run.run->log("error", "halvenrow", "final check query failed: no row for " + sql);
    return std::nullopt;
  }
  return json_i64(cell(*rows, 0, 0));
}

// A count for the drain loop, which polls it again and again, so a failure is not logged but given
// as -1. The loop wants each count to be 0 or equal to a counter of events, and -1 is neither, so
// a failed read cannot look like a pipeline that has caught up.
std::int64_t drain_count(SocialRun& run, const std::string& sql) {
  auto answer = run.client->query(sql);
  if (!answer) return -1;
  return json_i64(json_cell(*answer, 0, 0));
}

// Runs a query that counts offending rows: 0 passes, anything else fails, and an unreadable count
// marks the check as not run. `text` needs one {} for the count. Being a parameter it goes through
// fmt::runtime, so a wrong placeholder shows up only when the check runs, not at compile time.
void count_check(SocialRun& run, FinalChecks& verdict, std::string_view check, const std::string& sql,
                 std::string_view text) {
  if (auto n = final_check_count(run, sql))
    verdict.record(check, *n == 0, fmt::format(fmt::runtime(text), *n));
  else
    verdict.not_run(check);
}

// `posts` is either the whole table or a subquery in parentheses, as long as it offers id, likes,
// comments and shares. The three comparisons are joined by OR, so a post with two wrong counts is
// still counted once.
std::string post_counts_sql(SocialRun& run, const std::string& posts) {
  return "SELECT count(*) FROM " + posts + " p WHERE p.likes <> (SELECT count(*) FROM " + run.table("post_likes") +
         " l WHERE l.post_id = p.id) OR p.comments <> (SELECT count(*) FROM " + run.table("comments") +
         " c WHERE c.post_id = p.id) OR p.shares <> (SELECT count(*) FROM " + run.table("shares") +
         " s WHERE s.post_id = p.id)";
}

// Works like post_counts_sql: `comments` may be the table or a subquery that offers id and likes.
std::string comment_likes_sql(SocialRun& run, const std::string& comments) {
  return "SELECT count(*) FROM " + comments + " c WHERE c.likes <> (SELECT count(*) FROM " +
         run.table("comment_likes") + " l WHERE l.comment_id = c.id)";
}

// The post id of a search hit: its row key, given as the list of the key's columns (one for
// the posts) or as the one value.
std::int64_t hit_key(const JsonValue& key) {
  if (key.is_array()) return key.as_array().size() == 1 ? json_i64(key.as_array()[0]) : 0;
  return json_i64(key);
}

// Waits until the pipeline has caught up with the activity table. It also gives up after
// limits.total, after limits.without_progress without a new best distance, or on stop_now. It does
// not tell the caller which of these happened: the checks that follow judge whatever state is
// left.
void drain(SocialRun& run, const DrainLimits& limits) {
  const auto start = Clock::now();
  auto progress = start;
  std::int64_t best = INT64_MAX;
  while (Clock::now() - start < limits.total && Clock::now() - progress < limits.without_progress &&
         !run.run->stop_now()) {
    const std::int64_t a = drain_count(run, "SELECT count(*) FROM " + run.table("activity"));
    const std::int64_t l = drain_count(run, "SELECT count(*) FROM " + run.table("activity") + " WHERE kind = 'like'");
    const std::int64_t q =
        drain_count(run, "SELECT count(*) FROM " + run.table("notifications") + " WHERE status = 'queued'");
    // Both counters are read after the table counts. The relay has to match the activity rows
    // exactly, while the notifier may have consumed more events than there are rows.
    const std::int64_t relayed = run.relayed_events.load(), consumed = run.notified_events.load();
    std::int64_t counted = 0;
    {
      // The lock is held for the size only, not during a query or the sleep.
      std::lock_guard lock(run.counted_likes_mu);
      counted = static_cast<std::int64_t>(run.counted_likes.size());
    }
    if (q == 0 && relayed == a && consumed >= a && counted == l) return;
    // The sum of what each stage still lacks. With 100 activities, 96 relayed, 90 consumed, 40
    // likes of which 38 are counted, and 3 queued, it is 4 + 10 + 2 + 3 = 19. A surplus of
    // consumed events adds nothing.
    const std::int64_t distance =
        std::llabs(a - relayed) + std::max<std::int64_t>(a - consumed, 0) + std::llabs(l - counted) + std::llabs(q);
    // Only a new minimum counts as progress. Distances of 19, 25 and 20 restart the timer once, at
    // 19, so a backlog that swings without shrinking still runs into the limit.
    if (distance < best) {
      best = distance;
      progress = Clock::now();
    }
    std::this_thread::sleep_for(500ms);
  }
}

}  // namespace

// Looks at the 50 newest posts and the 50 newest comments only, which keeps it cheap enough to
// repeat during the run. A failed query gives its error and records nothing for that half; if the
// second query fails, the result of the first stays recorded.
Outcome check_recent_counts(SocialRun& run) {
  auto posts = run.client->query(post_counts_sql(
      run, "(SELECT id, likes, comments, shares FROM " + run.table("posts") + " ORDER BY id DESC LIMIT 50)"));
  if (!posts) return std::unexpected(posts.error());
  const std::int64_t n = json_i64(json_cell(*posts, 0, 0));
  run.scoreboard->record_check("counts-match", n == 0,
                               fmt::format("{} recent posts have counts that differ from their rows", n));
  auto comments = run.client->query(
      comment_likes_sql(run, "(SELECT id, likes FROM " + run.table("comments") + " ORDER BY id DESC LIMIT 50)"));
  if (!comments) return std::unexpected(comments.error());
  const std::int64_t m = json_i64(json_cell(*comments, 0, 0));
  run.scoreboard->record_check("counts-match", m == 0,
                               fmt::format("{} recent comments have like counts that differ from their likes", m));
  return {};
}

// Gives none only when stop_now is seen after the drain; the driver then ends the run without a
// verdict. The order matters: users stop, their actions finish, the pipeline drains, and only then
// are stored counts compared with rows. stop_workers is left alone here, because the drain needs
// the workers to go on.
std::optional<FinalChecks> run_social_final_checks(SocialRun& run, const std::string& reason, DrainLimits limits) {
  Scoreboard& board = *run.scoreboard;
  FinalChecks verdict(board, *run.run);
  board.set_phase("final checks");
  run.stop_users = true;
  run.run->log("info", "server", reason + "; letting actions in flight finish, then the final checks");
  const auto waited = Clock::now();
  // Waits at most 60 seconds for the steps that user threads have counted in in_flight. An action
  // that ended later would change rows while the checks read them.
  while (run.in_flight.load() != 0 && Clock::now() - waited < 60s && !run.run->stop_now())
    std::this_thread::sleep_for(200ms);
  drain(run, limits);
  if (run.run->stop_now()) return std::nullopt;

  count_check(run, verdict, "counts-match", post_counts_sql(run, run.table("posts")),
              "{} posts whose counts differ from their rows");
  count_check(run, verdict, "counts-match", comment_likes_sql(run, run.table("comments")),
              "{} comments whose likes differ from their rows");
  // Counts the pairs of post and person that have more than one row. A person with three likes on
  // one post counts once, not twice.
  auto twice = [&](const std::string& table) {
    return final_check_count(run, "SELECT count(*) FROM (SELECT post_id, profile_id FROM " + table +
                                      " GROUP BY post_id, profile_id HAVING count(*) > 1) x");
  };
  const auto likes = twice(run.table("post_likes"));
  const auto shares = twice(run.table("shares"));
  // Both counts are needed for one verdict, so a single failed query leaves the check as not run.
  if (likes && shares)
    verdict.record("one-reaction-each", *likes == 0 && *shares == 0,
                   fmt::format("{} people reacted twice to a post, {} shared one twice", *likes, *shares));
  else
    verdict.not_run("one-reaction-each");
  const std::string friendships = run.table("friendships"), profiles = run.table("profiles");
  // A friendship is stored as two rows: (3, 7) needs (7, 3). The query counts the rows whose
  // mirror is missing.
  count_check(run, verdict, "friends-mutual",
              "SELECT count(*) FROM " + friendships + " f WHERE NOT EXISTS (SELECT 1 FROM " + friendships +
                  " g WHERE g.a = f.b AND g.b = f.a)",
              "{} friendships go one way only");
  // Counting the rows where the profile is `a` is enough, since each friendship also has a row
  // from the other side.
  count_check(run, verdict, "friends-mutual",
              "SELECT count(*) FROM " + profiles + " p WHERE p.friends <> (SELECT count(*) FROM " + friendships +
                  " f WHERE f.a = p.id)",
              "{} profiles with the wrong friend count");
  count_check(run, verdict, "followers-match",
              "SELECT count(*) FROM " + profiles + " p WHERE p.followers <> (SELECT count(*) FROM " +
                  run.table("follows") + " f WHERE f.followee = p.id)",
              "{} profiles with the wrong follower count");
  count_check(run, verdict, "posts-count",
              "SELECT count(*) FROM " + profiles + " p WHERE p.posts <> (SELECT count(*) FROM " + run.table("posts") +
                  " x WHERE x.author_id = p.id)",
              "{} profiles with the wrong post count");
  count_check(run, verdict, "groups-match",
              "SELECT count(*) FROM " + run.table("groups") + " g WHERE g.members <> (SELECT count(*) FROM " +
                  run.table("group_members") + " m WHERE m.group_id = g.id)",
              "{} groups with the wrong member count");
  // Numbers have to start at 1 and the highest has to equal the number of messages. A conversation
  // numbered 1, 2, 4 has n = 3 and hi = 4, so it is counted.
  count_check(run, verdict, "messages-ordered",
              "SELECT count(*) FROM (SELECT thread, count(*) AS n, min(seq) AS lo, max(seq) AS hi FROM " +
                  run.table("messages") + " GROUP BY thread) x WHERE x.lo <> 1 OR x.hi <> x.n",
              "{} conversations with a gap or a repeat in their numbering");

  // Activities whose actor is also the target are left out, because the check expects
  // notifications only for what somebody else did.
  const auto activities =
      final_check_count(run, "SELECT count(*) FROM " + run.table("activity") + " WHERE actor_id <> target_id");
  const auto notes = final_check_rows(run,
                                      "SELECT count(*), count(DISTINCT event_id), count(*) FILTER (WHERE status = "
                                      "'queued') FROM " +
                                          run.table("notifications"));
  if (activities && notes && !notes->empty()) {
    const std::int64_t total = json_i64(cell(*notes, 0, 0)), distinct = json_i64(cell(*notes, 0, 1)),
                       queued = json_i64(cell(*notes, 0, 2));
    // Both comparisons are needed. With 10 activities and 10 notifications of which 9 are
    // distinct, the totals agree, yet one event was notified twice and another one not at all.
    verdict.record(
        "notifications-complete", *activities == total && distinct == total,
        fmt::format("{} activities for others, {} notifications ({} distinct)", *activities, total, distinct));
    verdict.record("deliveries-settle", queued == 0,
                   fmt::format("{} notifications still queued after the pipeline drained", queued));
  } else {
    verdict.not_run("notifications-complete");
    verdict.not_run("deliveries-settle");
  }

  const auto liked_rows = final_check_rows(
      run, "SELECT post_id, count(*) FROM " + run.table("activity") + " WHERE kind = 'like' GROUP BY post_id");
  // Asks for the whole trending set, rank 0 to -1, together with the scores.
  JsonObject zrange;
  {
    JsonValue::Array args;
    for (std::string w : {std::string("ZRANGE"), run.prefix + "trending", std::string("0"), std::string("-1"),
                          std::string("WITHSCORES")})
      args.emplace_back(std::move(w));
    zrange.set("args", JsonValue(std::move(args)));
  }
  auto reply = run.client->db_request("POST", "cache/command", JsonValue(std::move(zrange)));
  if (liked_rows && reply) {
    // The reply is a flat list of post, score, post, score, hence the steps of two. A reply
    // without a result array leaves `ranked` empty, so each liked post then counts as a mismatch.
    std::map<std::int64_t, std::int64_t> liked, ranked;
    for (std::size_t i = 0; i < liked_rows->size(); ++i)
      liked[json_i64(cell(*liked_rows, i, 0))] = json_i64(cell(*liked_rows, i, 1));
    if (const JsonValue* r = reply->find("result"); r && r->is_array())
      for (std::size_t i = 0; i + 1 < r->as_array().size(); i += 2)
        ranked[json_i64(r->as_array()[i])] = json_i64(r->as_array()[i + 1]);
    // Two passes, one for each direction. With likes {5: 3, 8: 1} and a ranking of {5: 3, 9: 2},
    // post 8 is missing and post 9 has no likes, which makes 2 mismatches.
    std::int64_t mismatches = 0;
    for (const auto& [post, n] : liked)
      if (auto it = ranked.find(post); it == ranked.end() || it->second != n) ++mismatches;
    for (const auto& [post, _] : ranked)
      if (!liked.contains(post)) ++mismatches;
    verdict.record("trending-matches", mismatches == 0,
                   fmt::format("{} posts whose trending count differs from their likes ({} posts liked)", mismatches,
                               liked.size()));
  } else {
    // Only the cache read is logged here; a failed query for the likes was logged by
    // final_check_rows.
    if (!reply) run.run->log("error", "skelmet", "final check read of the trending set failed: " + reply.error());
    verdict.not_run("trending-matches");
  }

  std::vector<std::int64_t> picked;
  {
    // Copies up to 25 random ids under the lock, so that the feeds are read without it. The draws
    // are independent, so a profile can be picked more than once.
    std::lock_guard lock(run.profiles_mu);
    const std::size_t n = std::min<std::size_t>(25, run.profiles.size());
    for (std::size_t i = 0; i < n; ++i) picked.push_back(run.profiles[draw_below(run.profiles.size())].id);
  }
  // A feed that could not be read leaves its privacy and removals unchecked.
  for (std::int64_t profile : picked)
    if (!social_read_feed(run, profile, true)) {
      verdict.not_run("privacy");
      verdict.not_run("removed-hidden");
    }

  std::vector<std::pair<std::string, std::int64_t>> tagged;
  {
    std::lock_guard lock(run.tagged_mu);
    for (std::size_t i = 0; i < std::min<std::size_t>(10, run.tagged_posts.size()); ++i)
      tagged.push_back(run.tagged_posts[i]);
  }
  std::set<std::int64_t> removed;
  {
    // Posts removed lately are collected first, because a removed post cannot be expected among
    // the hits and is skipped below.
    std::lock_guard lock(run.removals_mu);
    for (const auto& [post, _] : run.recent_removals) removed.insert(post);
  }
  for (const auto& [word, post] : tagged) {
    if (removed.contains(post)) continue;
    bool found = false;
    // A post may reach the index a little after its row, so up to 20 searches are made with 250 ms
    // after each miss, about 5 seconds of waiting in all. A failed request counts as a miss.
    for (int attempt = 0; attempt < 20 && !found; ++attempt) {
      auto hits = run.client->db_request("GET", "search?q=" + word + "&table=" + run.table_name("posts") + "&limit=5",
                                         std::nullopt);
      if (hits)
        if (const JsonValue* h = hits->find("hits"); h && h->is_array())
          for (const JsonValue& hit : h->as_array())
            if (const JsonValue* key = hit.find("key"); key && hit_key(*key) == post) found = true;
      if (!found) std::this_thread::sleep_for(250ms);
    }
    verdict.record("search-finds-posts", found, fmt::format("search did not find post {} by its word {}", post, word));
  }
  return verdict;
}

}  // namespace tarvik::server::social
