#pragma once

// The record of one social-network run, shared by reference count between the runner thread,
// the people thread, the user threads and the background workers. Every list, queue, map and
// set has a mutex of its own, held only to read or change it and never across a request.
// Lock order where two meet: schedule before profiles, profiles before creators.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "loadtest/final_checks.hpp"
#include "loadtest/load_client.hpp"
#include "loadtest/load_run.hpp"
#include "loadtest/scoreboard.hpp"

namespace tarvik::server::social {

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<void, std::string>;

enum class Role : std::uint8_t { member = 0, creator = 1, moderator = 2 };

struct Person {
  std::int64_t id = 0;
  Role role = Role::member;
  // Raised each time the person is made active; a schedule entry of an older activation is
  // stale and dropped, so a person lowered away and raised again never has two turns queued.
  std::uint64_t generation = 0;
};

struct Turn {
  Clock::time_point due;
  std::uint64_t person = 0;
  std::uint64_t generation = 0;
  // Earliest first; equal instants by the lower person number.
  bool operator>(const Turn& o) const { return due != o.due ? due > o.due : person > o.person; }
};

struct RecentPost {
  std::int64_t id = 0;
  std::int64_t author = 0;
  std::uint8_t visibility = 0;  // 0 public, 1 friends, 2 private
};

// An item a person may be shown next, and the text it comes with.
struct SeenItem {
  std::int64_t id = 0;
  std::string text;
};

// The posts a person opened lately, newest last, at most viewed_posts_kept.
struct ViewedPosts {
  std::deque<std::int64_t> order;
  std::unordered_set<std::int64_t> ids;
  void remember(std::int64_t post);
};

inline constexpr std::size_t recent_posts_kept = 20000;
inline constexpr std::size_t viewed_posts_kept = 32;
inline constexpr std::size_t view_candidates = 8;
inline constexpr std::size_t pending_requests_kept = 20000;
inline constexpr std::size_t tagged_posts_kept = 200;
inline constexpr std::size_t recent_photos_kept = 500;
inline constexpr std::size_t tokens_kept = 30000;
inline constexpr std::uint64_t max_people = 20000;

struct SocialRun {
  SocialRun(std::shared_ptr<LoadClient> c, std::string p, std::vector<std::int64_t> g, std::shared_ptr<LoadRun> r,
            std::shared_ptr<Scoreboard> s)
      : client(std::move(c)),
        prefix(std::move(p)),
        group_ids(std::move(g)),
        run(std::move(r)),
        scoreboard(std::move(s)) {}

  std::shared_ptr<LoadClient> client;
  const std::string prefix;  // "s{n}_"
  const std::vector<std::int64_t> group_ids;
  std::shared_ptr<LoadRun> run;
  std::shared_ptr<Scoreboard> scoreboard;

  // The run's table as it goes into SQL: always a quoted identifier.
  std::string table(std::string_view base) const;
  // The run's table by its plain name, as the change feed and search name it.
  std::string table_name(std::string_view base) const { return prefix + std::string(base); }
  // The stream or bucket name: the prefix with "-" for "_", then the suffix.
  std::string stream(std::string_view suffix) const;

  std::mutex profiles_mu;
  std::vector<Person> profiles;  // person number i is entry i
  std::mutex creators_mu;
  std::vector<std::int64_t> creators;
  std::mutex schedule_mu;
  std::priority_queue<Turn, std::vector<Turn>, std::greater<>> schedule;
  std::atomic<std::uint64_t> user_threads{0};

  std::mutex recent_posts_mu;
  std::deque<RecentPost> recent_posts;
  std::mutex viewed_mu;
  std::unordered_map<std::int64_t, ViewedPosts> viewed;  // by profile
  std::mutex pending_mu;
  std::deque<std::pair<std::int64_t, std::int64_t>> pending_requests;  // from, to
  std::mutex unfriends_mu;
  std::map<std::pair<std::int64_t, std::int64_t>, Clock::time_point> recent_unfriends;
  std::mutex removals_mu;
  std::map<std::int64_t, Clock::time_point> recent_removals;
  std::mutex tagged_mu;
  std::deque<std::pair<std::string, std::int64_t>> tagged_posts;
  std::mutex photos_mu;
  std::deque<std::pair<std::string, std::uint64_t>> recent_photos;  // key, FNV-1a 64
  std::mutex tokens_mu;
  std::unordered_map<std::int64_t, std::pair<std::string, Clock::time_point>> profile_tokens;

  // The change-feed position the relay starts after, read before any person is active so
  // that no early activity is missed; none when the head could not be read (the relay then
  // reads the feed from its start, filtered to this run's table).
  std::optional<std::uint64_t> relay_start;
  std::atomic<std::int64_t> relayed_events{0};
  std::atomic<std::int64_t> notified_events{0};
  std::mutex last_seq_mu;
  std::unordered_map<std::int64_t, std::int64_t> last_seq_by_profile;
  std::mutex counted_likes_mu;
  std::unordered_set<std::int64_t> counted_likes;

  std::atomic<std::int64_t> in_flight{0};
  std::atomic<std::uint64_t> busy_warned_at{0};
  std::atomic<bool> stop_users{false};
  std::atomic<bool> stop_workers{false};
};

// ---- Helpers ----

std::uint64_t draw();
// 0 when n is 0.
std::uint64_t draw_below(std::uint64_t n);
// FNV-1a, 64 bits.
std::uint64_t fnv1a64(std::string_view bytes);
// "{prefix with - for _}{suffix}"
std::string stream_object_name(std::string_view prefix, std::string_view suffix);
// The sixty words posts, comments, messages and searches are made of.
std::span<const std::string_view> post_words();
// `n` words of post_words joined by blanks, as a quoted SQL literal.
std::string random_words_literal(std::size_t n);
// "{} results for {} statements" unless the answer holds exactly `n` results.
std::expected<const json::JsonValue::Array*, std::string> results_of(const json::JsonValue& answer, std::size_t n);

// ---- Schema and set-up ----

// The 26 statements of the schema: 15 tables, 8 indexes, 2 policies, 1 grant; every name a
// quoted identifier.
std::vector<std::string> social_schema_statements(std::string_view prefix);
inline constexpr std::string_view social_group_names[] = {
    "Weekend Hikers", "Home Cooks",    "Indie Music", "Startup Founders", "Photography Club", "Book Lovers",
    "Runners United", "Plant Parents", "Board Games", "Travel Stories",   "Pet Friends",      "Local Events"};
std::expected<std::vector<std::int64_t>, std::string> create_social_schema(LoadClient& client, std::string_view prefix);
std::expected<std::shared_ptr<SocialRun>, std::string> setup_social(const std::filesystem::path& loadtest_dir,
                                                                    std::shared_ptr<LoadRun> run,
                                                                    std::shared_ptr<Scoreboard> board,
                                                                    std::shared_ptr<LoadClient> client);
void adjust_people(SocialRun& run, Clock::time_point started);
Role role_of(std::uint64_t roll, std::uint8_t members, std::uint8_t creators);
// Whether a turn taken from the schedule is the person's current one.
bool turn_current(SocialRun& run, const Turn& turn);

// ---- Actions ----

// A writing action's result: something written (its counter), nothing written for a reason
// (the counter of the reason), or an error.
struct WriteOutcome {
  enum class Kind { success, plain, error } kind = Kind::error;
  std::string text;  // counter name or error text
  static WriteOutcome ok(std::string c) { return {Kind::success, std::move(c)}; }
  static WriteOutcome named(std::string c) { return {Kind::plain, std::move(c)}; }
  static WriteOutcome failed(std::string e) { return {Kind::error, std::move(e)}; }
};

void record_user_action(SocialRun& run, std::string_view action, std::string_view engine,
                        const std::function<Outcome()>& body);
Outcome settle_outcome(SocialRun& run, const WriteOutcome& outcome, bool drop_cached, std::int64_t post);
void push_recent_post(SocialRun& run, std::int64_t post, std::int64_t author, std::uint8_t visibility);
std::optional<RecentPost> pick_post(SocialRun& run, bool for_reaction, std::int64_t profile);
// The next of `items` whose id is not in `seen`. Items are taken from the front in order: a
// seen one is dropped (its text with it) and the scan goes on; the first unseen one is taken
// out and given; the rest stay for another call. None once the list is used up.
std::optional<SeenItem> skip_seen_items(std::deque<SeenItem>& items, const std::unordered_set<std::int64_t>& seen);
// The post a person opens next: of view_candidates posts drawn as pick_post draws them, the
// first the person has not opened lately (a second look at the first drawn when it opened
// them all); its text is the post's cache key. Remembered as opened.
std::optional<SeenItem> pick_post_to_view(SocialRun& run, std::int64_t profile);
std::optional<std::int64_t> pick_other_profile(SocialRun& run, std::int64_t profile);
std::string post_cache_key(const SocialRun& run, std::int64_t post);
std::string feed_cache_key(const SocialRun& run, std::int64_t profile);

Outcome social_write_post(SocialRun& run, std::int64_t profile, std::uint64_t photo_chance);
void social_post(SocialRun& run, std::int64_t profile);
void social_share(SocialRun& run, std::int64_t profile);
Outcome social_comment(SocialRun& run, std::int64_t profile, bool reply);

using TxQuery = std::function<ClientResult(const std::string& sql)>;
// A transaction's statements, sent through the query it is given: nothing to go on to the
// commit, a counter name to roll back with, or the error of the statement that failed.
using TxBody = std::function<std::expected<std::optional<std::string>, std::string>(const TxQuery& q)>;
WriteOutcome run_in_interactive_tx(SocialRun& run, const TxBody& body, std::string_view success);

void social_friend(SocialRun& run, std::int64_t profile);
void social_follow(SocialRun& run, std::int64_t profile);
Outcome social_follow_profile(SocialRun& run, std::int64_t follower, std::int64_t followee);
WriteOutcome social_accept_friend_request(SocialRun& run, std::int64_t from, std::int64_t to);
WriteOutcome social_unfriend(SocialRun& run, std::int64_t profile, std::int64_t friend_id);
void social_message(SocialRun& run, std::int64_t profile);
std::expected<std::string, std::string> profile_token(SocialRun& run, std::int64_t profile);
// Whether an insert's error is the messages policy's own refusal (and not any failure).
bool policy_refusal(std::string_view error);

void social_group(SocialRun& run, std::int64_t profile);
void social_report(SocialRun& run, std::int64_t profile);
WriteOutcome social_handle_report(SocialRun& run, bool uphold, std::int64_t moderator, std::int64_t post,
                                  std::int64_t reporter);

Outcome social_check_photo(SocialRun& run, const std::string& key);
void social_search(SocialRun& run, std::int64_t profile);
void social_read_notifications(SocialRun& run, std::int64_t profile);
Outcome social_read_feed(SocialRun& run, std::int64_t profile, bool verify);
// Whether a feed read back from the cache is a list of ids: pieces empty or whole numbers.
bool feed_text_valid(std::string_view text);

Outcome social_view_post(SocialRun& run, std::int64_t profile);
Outcome social_react(SocialRun& run, std::int64_t profile);
Outcome social_stats(SocialRun& run, std::int64_t profile);
Outcome social_follow_back(SocialRun& run, std::int64_t profile);
Outcome social_moderate(SocialRun& run, std::int64_t profile);
Outcome social_audit(SocialRun& run);

// The action a roll below 100 chooses for a role.
std::string_view social_action_for(Role role, std::uint64_t roll);
std::chrono::milliseconds social_user_step(SocialRun& run, std::uint64_t person);

// ---- Pipeline ----

inline constexpr std::string_view social_channels[] = {"email", "sms", "push"};
// The database's newest change-feed position; none when it cannot be read.
std::optional<std::uint64_t> feed_head_position(LoadClient& client);
void social_relay(std::shared_ptr<SocialRun> run);
void social_notifier(std::shared_ptr<SocialRun> run);
void social_sender(std::shared_ptr<SocialRun> run, std::string channel);
void social_dead_letters(std::shared_ptr<SocialRun> run);
void social_trending(std::shared_ptr<SocialRun> run);

// ---- Checks ----

Outcome check_recent_counts(SocialRun& run);
// How long the final checks wait for the pipeline: in all, and without it coming closer.
struct DrainLimits {
  std::chrono::seconds total{900};
  std::chrono::seconds without_progress{90};
};
// Waits for the pipeline, then evaluates every final rule; gives what each came to, with which
// the driver completes the report's verdict, or none when a stop without the checks came
// during the wait.
std::optional<FinalChecks> run_social_final_checks(SocialRun& run, const std::string& reason, DrainLimits limits = {});

// ---- Driver ----

struct SocialArgs {
  std::optional<std::pair<std::string, std::string>> ai;  // url, key
  double budget = 0;
};
std::string run_social(std::shared_ptr<SocialRun> run, const SocialArgs& args);
void social_user_thread(std::shared_ptr<SocialRun> run);

}  // namespace tarvik::server::social
