// The actions that change who is connected to whom: friend requests, acceptances and ends of
// friendships in interactive transactions, follows, private messages under each profile's own
// token, groups, reports and their moderation.

#include <fmt/format.h>

#include <thread>

#include "loadtest/load_text.hpp"
#include "loadtest/social/social_run.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server::social {

namespace {

using json::JsonObject;
using json::JsonValue;
using load_text::json_cell;
using load_text::json_i64;
using load_text::json_row_count;
using load_text::json_rows;
using load_text::sql_literal;

constexpr std::string_view report_reasons[] = {"spam", "harassment", "false information", "nudity", "violence"};

// The ids are integers, so their text can be joined into SQL without quoting.
std::string ids(std::int64_t a) { return std::to_string(a); }

// One statement's result inside a transaction, or its error.
std::expected<JsonValue, std::string> step(const TxQuery& q, const std::string& sql) {
  auto r = q(sql);
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

// Sends a statement under the given profile's token, where the other queries here use the client's
// own access. The row policies on messages are therefore applied to that profile.
ClientResult as_profile(SocialRun& run, const std::string& token, const std::string& sql) {
  JsonObject body;
  body.set("sql", JsonValue(sql));
  return run.client->request(token, "POST", "/v1/db/" + run.client->database() + "/query", JsonValue(std::move(body)));
}

}  // namespace

// Relies on error texts that begin with their SQLSTATE code, as the retry and resend loops of this
// file do too.
bool policy_refusal(std::string_view error) {
  // The row-level security refusal of an insert: insufficient privilege, naming the policy
  // check. Any other failure (a lost connection, a syntax error, a missing table) says
  // nothing about whether the policy holds.
  return error.starts_with(sqlstate::insufficient_privilege) &&
         error.find("row-level security") != std::string_view::npos;
}

// Runs `body` in a transaction and turns its result into an outcome. An error from the body rolls
// back and fails; a name rolls back and becomes a named outcome; an empty optional commits and
// gives `success`. The body may run up to ten times, so whatever it changes outside the database
// has to be set afresh on each run.
WriteOutcome run_in_interactive_tx(SocialRun& run, const TxBody& body, std::string_view success) {
  for (int attempt = 0;; ++attempt) {
    WriteOutcome outcome;
    auto begun = run.client->db_request("POST", "tx", JsonValue(JsonObject{}));
    if (!begun) {
      outcome = WriteOutcome::failed(begun.error());
    } else if (const JsonValue* id = begun->find("id"); !id || !id->is_string()) {
      outcome = WriteOutcome::failed("no transaction id");
    } else {
      const std::string tx = id->as_string();
      auto done = body([&](const std::string& sql) { return run.client->tx_query(tx, sql); });
      // Covers both the error and the named end. The answer to the rollback is ignored, because
      // the outcome is already decided by the body.
      if (!done || *done) {
        (void)run.client->request(std::nullopt, "POST", "/v1/tx/" + tx + "/rollback", std::nullopt);
        outcome = done ? WriteOutcome::named(**done) : WriteOutcome::failed(done.error());
      } else if (auto committed = run.client->request(std::nullopt, "POST", "/v1/tx/" + tx + "/commit", std::nullopt);
                 !committed) {
        outcome = WriteOutcome::failed(committed.error());
      } else {
        outcome = WriteOutcome::ok(std::string(success));
      }
    }
    // A serialization failure can come from the start, a statement or the commit; all three arrive
    // here as an error text. The whole transaction is then repeated, since what it read may no
    // longer hold.
    const bool conflict =
        outcome.kind == WriteOutcome::Kind::error && outcome.text.starts_with(sqlstate::serialization_failure);
    if (!conflict || attempt >= 9) return outcome;
    // The wait grows with each attempt and has a random part, so that rivals do not collide again
    // in step: 20 to 69 ms after the first attempt, 180 to 229 ms after the ninth.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1) + draw_below(50)));
  }
}

// Draws among the first profiles of the list, as many as there are active users. It gives none
// with fewer than two to choose from, or when six draws all hit the profile itself; with two
// profiles that happens about once in 64 calls. Callers treat none as nothing to do.
std::optional<std::int64_t> pick_other_profile(SocialRun& run, std::int64_t profile) {
  std::lock_guard lock(run.profiles_mu);
  const std::size_t n = std::min<std::size_t>(run.profiles.size(), run.scoreboard->activeUsers.load());
  if (n < 2) return std::nullopt;
  for (int i = 0; i < 6; ++i) {
    const std::int64_t id = run.profiles[draw_below(n)].id;
    if (id != profile) return id;
  }
  return std::nullopt;
}

// `from` sent the request and `to` accepts it, so the activity row has `to` as its actor and
// `from` as its target. All changes commit together, which keeps the friends counts equal to the
// friendship rows.
WriteOutcome social_accept_friend_request(SocialRun& run, std::int64_t from, std::int64_t to) {
  return run_in_interactive_tx(
      run,
      [&](const TxQuery& q) -> std::expected<std::optional<std::string>, std::string> {
        // The status condition makes this the guard as well: if the request was already settled,
        // no row changes and the transaction ends as requestGone.
        auto r =
            step(q, "UPDATE " + run.table("friend_requests") + " SET status = 'accepted' WHERE from_id = " + ids(from) +
                        " AND to_id = " + ids(to) + " AND status = 'pending'");
        if (!r) return std::unexpected(r.error());
        if (json_row_count(*r) == 0) return std::optional<std::string>("requestGone");
        r = step(q, "SELECT 1 FROM " + run.table("friendships") + " WHERE a = " + ids(from) + " AND b = " + ids(to));
        if (!r) return std::unexpected(r.error());
        // Ending with a name rolls back, so the status change above is undone too.
        if (!json_rows(*r).empty()) return std::optional<std::string>("alreadyFriends");
        // Both directions are inserted and both profiles gain one friend, as the friends-mutual
        // checks expect. The first statement that fails ends the body, and the transaction is
        // rolled back.
        for (const std::string& sql :
             {"INSERT INTO " + run.table("friendships") + " (a, b) VALUES (" + ids(from) + ", " + ids(to) + "), (" +
                  ids(to) + ", " + ids(from) + ")",
              "UPDATE " + run.table("profiles") + " SET friends = friends + 1 WHERE id IN (" + ids(from) + ", " +
                  ids(to) + ")",
              "INSERT INTO " + run.table("activity") + " (kind, actor_id, target_id) VALUES ('friend', " + ids(to) +
                  ", " + ids(from) + ")"})
          if (auto done = step(q, sql); !done) return std::unexpected(done.error());
        return std::optional<std::string>();
      },
      "friendships");
}

// Undoes what social_accept_friend_request stored: both friendship rows and one friend on each
// side. Requests between the two, in either direction, become declined. No activity row is
// written.
WriteOutcome social_unfriend(SocialRun& run, std::int64_t profile, std::int64_t other) {
  return run_in_interactive_tx(
      run,
      [&](const TxQuery& q) -> std::expected<std::optional<std::string>, std::string> {
        auto r = step(q, "DELETE FROM " + run.table("friendships") + " WHERE (a = " + ids(profile) +
                             " AND b = " + ids(other) + ") OR (a = " + ids(other) + " AND b = " + ids(profile) + ")");
        if (!r) return std::unexpected(r.error());
        // Exactly two rows have to go, one for each direction. With any other number the counts
        // must not be lowered, so the transaction is rolled back as alreadyEnded.
        if (json_row_count(*r) != 2) return std::optional<std::string>("alreadyEnded");
        for (const std::string& sql :
             {"UPDATE " + run.table("profiles") + " SET friends = friends - 1 WHERE id IN (" + ids(profile) + ", " +
                  ids(other) + ")",
              "UPDATE " + run.table("friend_requests") + " SET status = 'declined' WHERE (from_id = " + ids(profile) +
                  " AND to_id = " + ids(other) + ") OR (from_id = " + ids(other) + " AND to_id = " + ids(profile) +
                  ")"})
          if (auto done = step(q, sql); !done) return std::unexpected(done.error());
        return std::optional<std::string>();
      },
      "unfriends");
}

void social_friend(SocialRun& run, std::int64_t profile) {
  record_user_action(run, "friend", "halvenrow", [&]() -> Outcome {
    // Of ten draws, 0 to 4 accept a waiting request, 5 to 8 send a new one and 9 ends a
    // friendship. When no request is waiting, an accept falls through to sending, so early in a
    // run nine draws of ten send.
    const std::uint64_t r = draw_below(10);
    if (r < 5) {
      std::optional<std::pair<std::int64_t, std::int64_t>> request;
      {
        // The oldest request is taken out under the lock, so two threads do not accept the same
        // one. It is settled for the two people it names, whoever `profile` is.
        std::lock_guard lock(run.pending_mu);
        if (!run.pending_requests.empty()) {
          request = run.pending_requests.front();
          run.pending_requests.pop_front();
        }
      }
      if (request)
        return settle_outcome(run, social_accept_friend_request(run, request->first, request->second), false, 0);
    }
    if (r < 9) {
      const auto target = pick_other_profile(run, profile);
      if (!target) return {};
      auto answer =
          run.client->query("INSERT INTO " + run.table("friend_requests") + " (from_id, to_id, status) VALUES (" +
                            ids(profile) + ", " + ids(*target) + ", 'pending') ON CONFLICT DO NOTHING");
      if (!answer) return std::unexpected(answer.error());
      // ON CONFLICT DO NOTHING changes no row when the request exists already. Only a row really
      // inserted is queued for acceptance and counted as a transaction.
      if (json_row_count(*answer) == 1) {
        std::lock_guard lock(run.pending_mu);
        run.pending_requests.emplace_back(profile, *target);
        // Keeps the queue bounded by forgetting the oldest entry. Its row stays pending in the
        // table.
        if (run.pending_requests.size() > pending_requests_kept) run.pending_requests.pop_front();
        run.scoreboard->transactions.fetch_add(1);
        run.scoreboard->count("friendRequests", 1);
      }
      return {};
    }
    auto friends =
        run.client->query("SELECT b FROM " + run.table("friendships") + " WHERE a = " + ids(profile) + " LIMIT 5");
    if (!friends) return std::unexpected(friends.error());
    if (json_rows(*friends).empty()) return {};
    const std::int64_t other = json_i64(json_cell(*friends, 0, 0));
    // The smaller id comes first, so a pair has one key whichever side ends the friendship: 7 and
    // 3 give {3, 7}.
    const auto pair = std::minmax(profile, other);
    {
      std::lock_guard lock(run.unfriends_mu);
      // Noted before the transaction starts, so the entry is there by the time the friendship can
      // be gone.
      run.recent_unfriends[{pair.first, pair.second}] = Clock::now();
    }
    const Outcome settled = settle_outcome(run, social_unfriend(run, profile, other), false, 0);
    {
      std::lock_guard lock(run.unfriends_mu);
      // Entries are dropped once they are 60 seconds old. The outcome is kept in `settled` so that
      // this clean-up also runs after a failure.
      std::erase_if(run.recent_unfriends,
                    [](const auto& e) { return Clock::now() - e.second >= std::chrono::seconds(60); });
    }
    return settled;
  });
}

// Looks for an existing follow first and counts it as alreadyFollowing, which is not an error.
// Otherwise the follow row, the follower count and the activity row are written in one
// transaction, so that the count cannot drift from the rows.
Outcome social_follow_profile(SocialRun& run, std::int64_t follower, std::int64_t followee) {
  auto seen = run.client->query("SELECT 1 FROM " + run.table("follows") + " WHERE follower = " + ids(follower) +
                                " AND followee = " + ids(followee));
  if (!seen) return std::unexpected(seen.error());
  if (!json_rows(*seen).empty()) {
    run.scoreboard->count("alreadyFollowing", 1);
    return {};
  }
  auto answer = run.client->transaction(
      {"INSERT INTO " + run.table("follows") + " (follower, followee) VALUES (" + ids(follower) + ", " + ids(followee) +
           ")",
       "UPDATE " + run.table("profiles") + " SET followers = followers + 1 WHERE id = " + ids(followee),
       "INSERT INTO " + run.table("activity") + " (kind, actor_id, target_id) VALUES ('follow', " + ids(follower) +
           ", " + ids(followee) + ")"});
  // Starts as a success and is replaced when the request fails or its answer does not hold the
  // three results.
  WriteOutcome outcome = WriteOutcome::ok("follows");
  if (!answer)
    outcome = WriteOutcome::failed(answer.error());
  else if (auto r = results_of(*answer, 3); !r)
    outcome = WriteOutcome::failed(r.error());
  return settle_outcome(run, outcome, false, 0);
}

void social_follow(SocialRun& run, std::int64_t profile) {
  record_user_action(run, "follow", "halvenrow", [&]() -> Outcome {
    // Four draws of five follow somebody; the fifth ends a follow.
    if (draw_below(5) != 0) {
      std::optional<std::int64_t> candidate;
      {
        std::lock_guard lock(run.creators_mu);
        // Six follows of ten go to a creator, which gathers followers on a few profiles. Without
        // creators, in the other four cases, or when the draw hits the profile itself, any other
        // active profile is taken.
        if (!run.creators.empty() && draw_below(10) < 6) candidate = run.creators[draw_below(run.creators.size())];
      }
      if (!candidate || *candidate == profile) candidate = pick_other_profile(run, profile);
      if (!candidate) return {};
      return social_follow_profile(run, profile, *candidate);
    }
    auto follows = run.client->query("SELECT followee FROM " + run.table("follows") +
                                     " WHERE follower = " + ids(profile) + " LIMIT 5");
    if (!follows) return std::unexpected(follows.error());
    if (json_rows(*follows).empty()) return {};
    const std::int64_t followee = json_i64(json_cell(*follows, 0, 0));
    // The count is lowered first, because its EXISTS condition needs the follow row that the
    // second statement deletes. If the row is already gone, neither statement changes anything and
    // the count stays right.
    auto answer = run.client->transaction(
        {"UPDATE " + run.table("profiles") + " SET followers = followers - 1 WHERE id = " + ids(followee) +
             " AND EXISTS (SELECT 1 FROM " + run.table("follows") + " WHERE follower = " + ids(profile) +
             " AND followee = " + ids(followee) + ")",
         "DELETE FROM " + run.table("follows") + " WHERE follower = " + ids(profile) +
             " AND followee = " + ids(followee)});
    WriteOutcome outcome;
    // The second result belongs to the DELETE. One row removed means the follow was ended here;
    // none means another thread was faster, which is named notFollowing.
    if (!answer)
      outcome = WriteOutcome::failed(answer.error());
    else if (auto r = results_of(*answer, 2); !r)
      outcome = WriteOutcome::failed(r.error());
    else
      outcome = json_row_count((**r)[1]) == 1 ? WriteOutcome::ok("unfollows") : WriteOutcome::named("notFollowing");
    return settle_outcome(run, outcome, false, 0);
  });
}

// Gives a member token for the profile, from the cache when possible. Tokens are requested for
// 1800 seconds but reused for less than 1500, so one from the cache has about 300 seconds left for
// the requests that follow.
std::expected<std::string, std::string> profile_token(SocialRun& run, std::int64_t profile) {
  {
    std::lock_guard lock(run.tokens_mu);
    if (auto it = run.profile_tokens.find(profile);
        it != run.profile_tokens.end() && Clock::now() - it->second.second < std::chrono::seconds(1500))
      return it->second.first;
  }
  JsonObject body;
  body.set("role", JsonValue("member"));
  body.set("userId", JsonValue(std::to_string(profile)));
  body.set("ttlSeconds", JsonValue(1800));
  auto answer = run.client->db_request("POST", "tokens", JsonValue(std::move(body)));
  if (!answer) return std::unexpected(answer.error());
  const JsonValue* token = answer->find("token");
  if (!token || !token->is_string()) return std::unexpected("no token");
  // The lock is not held during the request above, so two threads may fetch a token for the same
  // profile; the later one replaces the other in the cache.
  std::lock_guard lock(run.tokens_mu);
  // Emptying the whole cache keeps it bounded without tracking age. The price is one new request
  // for each profile that needs a token again.
  if (run.profile_tokens.size() > tokens_kept) run.profile_tokens.clear();
  run.profile_tokens[profile] = {token->as_string(), Clock::now()};
  return token->as_string();
}

// Sends one message under the sender's own token and, one time in five, tests the privacy of the
// conversation: the sender can read it, a third profile cannot, and the third profile cannot write
// in the sender's name.
void social_message(SocialRun& run, std::int64_t profile) {
  record_user_action(run, "message", "rls", [&]() -> Outcome {
    // Prefers one of up to eight friends; a profile without friends writes to any other active
    // profile, and with nobody to pick the action ends without an error.
    auto friends =
        run.client->query("SELECT b FROM " + run.table("friendships") + " WHERE a = " + ids(profile) + " LIMIT 8");
    if (!friends) return std::unexpected(friends.error());
    std::int64_t recipient = 0;
    if (const auto& rows = json_rows(*friends); !rows.empty()) {
      recipient = json_i64(json_cell(*friends, draw_below(rows.size()), 0));
    } else if (auto other = pick_other_profile(run, profile)) {
      recipient = *other;
    } else {
      return {};
    }
    const auto pair = std::minmax(profile, recipient);
    // Both directions share one conversation: 7 writing to 3 and 3 writing to 7 both use "3-7".
    const std::string thread = ids(pair.first) + "-" + ids(pair.second);
    auto token = profile_token(run, profile);
    if (!token) return std::unexpected(token.error());
    const std::string messages = run.table("messages");
    // The number is worked out inside the INSERT as the highest so far plus one, and 1 for an
    // empty conversation. Two senders at once can reach the same number; the loop below handles
    // the clash.
    const std::string insert = "INSERT INTO " + messages + " (thread, sender, recipient, seq, body) VALUES ('" +
                               thread + "', '" + ids(profile) + "', '" + ids(recipient) +
                               "', (SELECT COALESCE(max(seq), 0) + 1 FROM " + messages + " WHERE thread = '" + thread +
                               "'), " + random_words_literal(draw_below(10) + 2) + ")";
    for (int resends = 0;; ++resends) {
      auto sent = as_profile(run, *token, insert);
      if (sent) break;
      // Only a unique violation is worth a resend, because the statement then works out a new
      // number. After five resends, six sends in all, the error is given back; any other error
      // ends the loop at once.
      if (!sent.error().starts_with(sqlstate::unique_violation) || resends >= 5) return std::unexpected(sent.error());
      run.scoreboard->count("raced", 1);
    }
    run.scoreboard->transactions.fetch_add(1);
    run.scoreboard->count("messages", 1);
    if (draw_below(5) != 0) return {};
    // Asked for again because the resends may have taken time; usually it comes from the cache.
    token = profile_token(run, profile);
    if (!token) return std::unexpected(token.error());
    const std::string count = "SELECT count(*) FROM " + messages + " WHERE thread = '" + thread + "'";
    auto own = as_profile(run, *token, count);
    if (!own) return std::unexpected(own.error());
    // The message just sent belongs to this conversation, so a count of 0 means that the policy
    // hides rows from their own sender.
    const std::int64_t seen = json_i64(json_cell(*own, 0, 0));
    run.scoreboard->record_check("messages-private", seen > 0,
                                 fmt::format("profile {} could not read its own conversation {}", profile, thread));
    // The reader has to be an outsider. pick_other_profile leaves out the sender, and the
    // recipient is excluded here.
    const auto other = pick_other_profile(run, profile);
    if (!other || *other == recipient) return {};
    auto other_token = profile_token(run, *other);
    if (!other_token) return std::unexpected(other_token.error());
    auto theirs = as_profile(run, *other_token, count);
    if (!theirs) return std::unexpected(theirs.error());
    const std::int64_t read = json_i64(json_cell(*theirs, 0, 0));
    run.scoreboard->record_check("messages-private", read == 0,
                                 fmt::format("profile {} read {} messages of conversation {}", *other, read, thread));
    // The outsider's token is used with the sender's id in the row. The number lies far above
    // those of a normal conversation, so the attempt does not fail on a clash of numbers before it
    // tells anything about the policy.
    auto forged = as_profile(run, *other_token,
                             "INSERT INTO " + messages + " (thread, sender, recipient, seq, body) VALUES ('" + thread +
                                 "', '" + ids(profile) + "', '" + ids(recipient) + "', 1000000, 'forged')");
    // An error alone is not enough: the check passes only when policy_refusal recognises the
    // refusal as the policy's own.
    run.scoreboard->record_check("messages-private", !forged && policy_refusal(forged.error()),
                                 fmt::format("profile {} sent a message as {}", *other, profile));
    return {};
  });
}

void social_group(SocialRun& run, std::int64_t profile) {
  record_user_action(run, "group", "halvenrow", [&]() -> Outcome {
    // No groups to choose from (their ids did not come back at set-up): nothing to join.
    if (run.group_ids.empty()) return {};
    const std::int64_t group = run.group_ids[draw_below(run.group_ids.size())];
    // Declared outside the body so that its value survives it. The body sets it on each run, so
    // after a retry it tells what the committed attempt did.
    std::string counter = "groupJoins";
    WriteOutcome outcome = run_in_interactive_tx(
        run,
        [&](const TxQuery& q) -> std::expected<std::optional<std::string>, std::string> {
          // The insert doubles as the test for membership. One row means the profile was not a
          // member and has joined; no row means it was one already, and it leaves instead.
          auto r = step(q, "INSERT INTO " + run.table("group_members") + " (group_id, profile_id) VALUES (" +
                               ids(group) + ", " + ids(profile) + ") ON CONFLICT DO NOTHING");
          if (!r) return std::unexpected(r.error());
          std::vector<std::string> rest;
          if (json_row_count(*r) == 1) {
            counter = "groupJoins";
            rest.push_back("UPDATE " + run.table("groups") + " SET members = members + 1 WHERE id = " + ids(group));
          } else {
            counter = "groupLeaves";
            rest.push_back("DELETE FROM " + run.table("group_members") + " WHERE group_id = " + ids(group) +
                           " AND profile_id = " + ids(profile));
            rest.push_back("UPDATE " + run.table("groups") + " SET members = members - 1 WHERE id = " + ids(group));
          }
          // The member count changes in the same transaction as the member row, which is what the
          // groups-match check compares at the end.
          for (const std::string& sql : rest)
            if (auto done = step(q, sql); !done) return std::unexpected(done.error());
          return std::optional<std::string>();
        },
        "groupJoins");
    // The transaction was given the fixed name groupJoins, so a success is renamed to what really
    // happened. Named and failed outcomes keep their text.
    if (outcome.kind == WriteOutcome::Kind::success) outcome.text = counter;
    return settle_outcome(run, outcome, false, 0);
  });
}

void social_report(SocialRun& run, std::int64_t profile) {
  record_user_action(run, "report", "halvenrow", [&]() -> Outcome {
    // Without a post to pick, or when the pick is the profile's own, nothing is reported.
    const auto post = pick_post(run, false, profile);
    if (!post || post->author == profile) return {};
    const std::string_view reason = report_reasons[draw_below(std::size(report_reasons))];
    auto answer = run.client->query("INSERT INTO " + run.table("reports") + " (post_id, reporter_id, reason) VALUES (" +
                                    ids(post->id) + ", " + ids(profile) + ", " + sql_literal(reason) +
                                    ") ON CONFLICT DO NOTHING");
    if (!answer) return std::unexpected(answer.error());
    // A report that exists already changes no row and is not counted, so the reports counter
    // equals the rows added here.
    if (json_row_count(*answer) == 1) {
      run.scoreboard->transactions.fetch_add(1);
      run.scoreboard->count("reports", 1);
    }
    return {};
  });
}

// Settles one open report. Dismissing changes that report only; upholding also removes the post
// and settles the other open reports on it, all in one transaction.
WriteOutcome social_handle_report(SocialRun& run, bool uphold, std::int64_t moderator, std::int64_t post,
                                  std::int64_t reporter) {
  return run_in_interactive_tx(
      run,
      [&](const TxQuery& q) -> std::expected<std::optional<std::string>, std::string> {
        // The condition on 'open' lets a single moderator settle a report. A second one changes no
        // row and ends as reportHandled, before the post is touched.
        auto r = step(q, "UPDATE " + run.table("reports") + " SET status = '" + (uphold ? "upheld" : "dismissed") +
                             "', handled_by = " + ids(moderator) + " WHERE post_id = " + ids(post) +
                             " AND reporter_id = " + ids(reporter) + " AND status = 'open'");
        if (!r) return std::unexpected(r.error());
        if (json_row_count(*r) == 0) return std::optional<std::string>("reportHandled");
        if (!uphold) return std::optional<std::string>();
        // NOT removed leaves updated_at alone on a post that is already gone; that is not an
        // error, and the reports are still settled. The second statement credits this moderator
        // with the other open reports, so nobody has to handle them one by one.
        for (const std::string& sql :
             {"UPDATE " + run.table("posts") + " SET removed = true, updated_at = now() WHERE id = " + ids(post) +
                  " AND NOT removed",
              "UPDATE " + run.table("reports") + " SET status = 'upheld', handled_by = " + ids(moderator) +
                  " WHERE post_id = " + ids(post) + " AND status = 'open'"})
          if (auto done = step(q, sql); !done) return std::unexpected(done.error());
        return std::optional<std::string>();
      },
      uphold ? "removed" : "dismissed");
}

}  // namespace tarvik::server::social
