// What every social action shares (timing and recording, the recent-post picker, the settling
// of a write's outcome) and the actions on posts: writing one with its photo, sharing,
// commenting and liking comments, viewing through the cached card, reacting, and the
// creators' look at their own counters.

#include <fmt/format.h>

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
using load_text::now_unix_ms;
using load_text::sql_literal;

// social_react pastes the drawn entry between single quotes in its INSERT without escaping it, so
// an entry here must not contain a quote.
constexpr std::string_view reactions[] = {"like", "love", "haha", "wow", "sad", "angry"};

// Cuts after a number of UTF-8 characters rather than bytes, so the cut does not split a
// character. The lead byte gives the step: 0xC3 falls in the range below 0xE0 and moves two bytes
// on. A sequence broken off at the end of the text can push the index past the size, hence the min
// before substr.
std::string cut_chars(std::string_view s, std::size_t limit) {
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < limit) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

JsonValue words_command(std::initializer_list<std::string_view> words) {
  JsonValue::Array a;
  for (std::string_view w : words) a.emplace_back(w);
  return JsonValue(std::move(a));
}

// Sends one cache command as a JSON body of the form {"args": ["GET", key]}. The outer result
// tells whether the request went through. What the command itself gave is under "result", which
// callers look up themselves.
ClientResult cache(SocialRun& run, std::initializer_list<std::string_view> words) {
  JsonObject body;
  body.set("args", words_command(words));
  return run.client->db_request("POST", "cache/command", JsonValue(std::move(body)));
}

// Stores a made-up photo and returns its key. On failure it returns an empty string and puts the
// error in the out parameter, which the caller must test, because an empty key is also how
// social_write_post marks a post without a photo.
std::string upload_photo(SocialRun& run, std::int64_t profile, std::expected<void, std::string>& failed) {
  // Sizes run from 2048 to 14047 bytes. The content follows from the seed and the position, so
  // photos differ from one another without any image data being kept.
  const std::size_t size = 2048 + draw_below(12000);
  const std::uint64_t seed = draw();
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((seed >> (i % 56)) + i) % 256);
  const std::string key = std::to_string(profile) + "/" + std::to_string(static_cast<std::uint32_t>(draw())) + ".jpg";
  const std::string bucket = run.stream("photos");
  auto answer = run.client->send_raw("PUT", "/v1/db/" + run.client->database() + "/objects/" + bucket + "/" + key,
                                     {{"content-type", "image/jpeg"}}, bytes);
  if (!answer) {
    failed = std::unexpected(answer.error());
    return {};
  }
  // An HTTP error status still arrives as a successful answer from send_raw, so it has to be
  // turned into a failure here.
  if (answer->status >= 400) {
    failed = std::unexpected("photo PUT " + std::to_string(answer->status));
    return {};
  }
  // Key and hash go into the ring only after the PUT has succeeded. social_check_photo later
  // hashes what it downloads and compares it with this value, so an entry for a failed upload
  // would make that check report a false change.
  std::lock_guard lock(run.photos_mu);
  run.recent_photos.emplace_back(key, fnv1a64(bytes));
  while (run.recent_photos.size() > recent_photos_kept) run.recent_photos.pop_front();
  return key;
}

// One draw from the ring of recent posts (not empty): seven in ten among the 300 newest, the
// others anywhere in it.
RecentPost draw_recent(const std::deque<RecentPost>& ring) {
  // The newest post is at the back. With 1000 posts in the ring this branch draws from indexes 700
  // to 999; with fewer than 300 the window shrinks to the whole ring.
  if (draw_below(10) < 7) {
    const std::size_t w = std::min<std::size_t>(ring.size(), 300);
    return ring[ring.size() - 1 - draw_below(w)];
  }
  return ring[draw_below(ring.size())];
}

// Turns the answer to a transaction into an outcome by looking at one statement's row count. The
// guarded statements touch no row when the post is gone, and that is not an error, so exactly one
// row in results[which] means the write took effect; another count yields the otherwise name. A
// failed request, or results that do not fit the expected number of statements, becomes a failed
// outcome.
WriteOutcome first_row_outcome(const ClientResult& answer, std::size_t statements, std::size_t which,
                               std::string success, std::string otherwise) {
  if (!answer) return WriteOutcome::failed(answer.error());
  auto results = results_of(*answer, statements);
  if (!results) return WriteOutcome::failed(results.error());
  if (json_row_count((**results)[which]) == 1) return WriteOutcome::ok(std::move(success));
  return WriteOutcome::named(std::move(otherwise));
}

}  // namespace

// The viewer that stores a card and the writers that delete it must build the same key, so both go
// through this function. The run's prefix keeps its keys apart from those under other prefixes.
std::string post_cache_key(const SocialRun& run, std::int64_t post) {
  return run.prefix + "post:" + std::to_string(post);
}
std::string feed_cache_key(const SocialRun& run, std::int64_t profile) {
  return run.prefix + "feed:" + std::to_string(profile);
}

// Runs one action and records its time and result for both the scoreboard and the engine. A lock
// timeout is kept apart from real errors: it counts as a success in both places, raises the busy
// counter, and is logged as an occasional summary instead of one error line per action.
void record_user_action(SocialRun& run, std::string_view action, std::string_view engine,
                        const std::function<Outcome()>& body) {
  const auto started = Clock::now();
  const Outcome result = body();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  // The error text is expected to begin with the SQLSTATE code, so a prefix test is enough to tell
  // the kinds of error apart. settle_outcome relies on the same layout.
  const bool busy = !result && result.error().starts_with(sqlstate::lock_not_available);
  run.scoreboard->record_action(action, ms, result.has_value() || busy);
  run.run->record_engine_op(engine, started, !result.has_value() && !busy);
  if (busy) {
    run.scoreboard->add(BusinessCounter::busy);
    const std::uint64_t n = run.scoreboard->get(BusinessCounter::busy);
    const std::uint64_t now = now_unix_ms();
    std::uint64_t last = run.busy_warned_at.load();
    // At most one warning per ten seconds across all threads. Several threads may see that the
    // time is up, but the exchange succeeds only for the one that still finds the old timestamp,
    // and only that one logs.
    if (now >= last + 10000 && run.busy_warned_at.compare_exchange_strong(last, now))
      run.run->log("warn", engine,
                   fmt::format("{} actions so far gave up after {} retries: the writer stayed busy past the lock wait "
                               "(55P03).",
                               n, 3));
  } else if (!result) {
    run.run->log("error", engine, std::string(action) + ": " + cut_chars(result.error(), 300));
  }
}

// Brings the result of a write to its end: counts it, drops the post's cached card if asked, and
// decides whether the action failed. A plain outcome, such as a post that was already removed, is
// counted under its name but not as a transaction, and the action still succeeds.
Outcome settle_outcome(SocialRun& run, const WriteOutcome& outcome, bool drop_cached, std::int64_t post) {
  switch (outcome.kind) {
    case WriteOutcome::Kind::plain:
      run.scoreboard->count(outcome.text, 1);
      return {};
    case WriteOutcome::Kind::success:
      run.scoreboard->transactions.fetch_add(1);
      run.scoreboard->count(outcome.text, 1);
      // The card is deleted after the write has been answered, so the next view misses and
      // rebuilds it from the new counters. The result is ignored on purpose: if the delete fails,
      // the card's 30-second expiry still ends it.
      if (drop_cached) (void)cache(run, {"DEL", post_cache_key(run, post)});
      return {};
    case WriteOutcome::Kind::error:
      // Callers look for an existing row first and insert afterwards, so two actions for the same
      // person and post can both find nothing. The one that loses on the unique key is expected
      // under load; it is counted as raced and not reported as an error.
      if (outcome.text.starts_with(sqlstate::unique_violation)) {
        run.scoreboard->count("raced", 1);
        return {};
      }
      return std::unexpected(outcome.text);
  }
  return {};
}

// New posts go to the back and the oldest leave from the front. draw_recent and the newest-first
// search in social_comment depend on that order. Visibility uses the codes of social_write_post,
// where 0 is public.
void push_recent_post(SocialRun& run, std::int64_t post, std::int64_t author, std::uint8_t visibility) {
  std::lock_guard lock(run.recent_posts_mu);
  run.recent_posts.push_back({post, author, visibility});
  if (run.recent_posts.size() > recent_posts_kept) run.recent_posts.pop_front();
}

// Draws a post from the ring, or gives nothing when the ring is empty. For a reaction the post
// must be public or the person's own, since the ring does not say who is friends with whom. Other
// posts are redrawn up to eight times, after which the caller has to manage without one.
std::optional<RecentPost> pick_post(SocialRun& run, bool for_reaction, std::int64_t profile) {
  std::lock_guard lock(run.recent_posts_mu);
  const auto& ring = run.recent_posts;
  if (ring.empty()) return std::nullopt;
  for (int tries = 0; tries < 8; ++tries) {
    const RecentPost p = draw_recent(ring);
    if (!for_reaction || p.visibility == 0 || p.author == profile) return p;
  }
  return std::nullopt;
}

// Keeps the set and the queue holding the same ids: the set answers lookups, the queue remembers
// the order of arrival. An id already present returns early, because a second queue entry would
// outlive the set entry once the first one was evicted. A repeat therefore does not renew an id's
// place.
void ViewedPosts::remember(std::int64_t post) {
  if (!ids.insert(post).second) return;
  order.push_back(post);
  if (order.size() > viewed_posts_kept) {
    ids.erase(order.front());
    order.pop_front();
  }
}

// Returns the first item whose id has not been seen and uses up the queue on the way. Seen items
// are dropped and the returned one is taken out too, so with ids 5, 8, 9 and 5 already seen, the
// caller gets 8 and only 9 is left.
std::optional<SeenItem> skip_seen_items(std::deque<SeenItem>& items, const std::unordered_set<std::int64_t>& seen) {
  while (!items.empty()) {
    SeenItem item = std::move(items.front());
    items.pop_front();
    if (!seen.contains(item.id)) return item;
  }
  return std::nullopt;
}

// Picks a post this profile has not viewed lately, together with its cache key in the item's text.
// The candidates are drawn under the posts lock, which is released before the viewed lock is
// taken, so the two are not held at the same time.
std::optional<SeenItem> pick_post_to_view(SocialRun& run, std::int64_t profile) {
  std::deque<SeenItem> drawn;
  {
    std::lock_guard lock(run.recent_posts_mu);
    if (run.recent_posts.empty()) return std::nullopt;
    for (std::size_t i = 0; i < view_candidates; ++i) {
      const std::int64_t id = draw_recent(run.recent_posts).id;
      drawn.push_back({id, post_cache_key(run, id)});
    }
  }
  // This copy must be made before skip_seen_items, which empties the queue when all candidates
  // were seen. In that case the person simply views the first candidate again.
  const SeenItem first = drawn.front();
  std::lock_guard lock(run.viewed_mu);
  ViewedPosts& viewed = run.viewed[profile];
  SeenItem chosen = skip_seen_items(drawn, viewed.ids).value_or(first);
  viewed.remember(chosen.id);
  return chosen;
}

Outcome social_write_post(SocialRun& run, std::int64_t profile, std::uint64_t photo_chance) {
  const std::uint64_t v = draw_below(100);
  // Of the draws 0 to 99, 0 to 59 give a public post, 60 to 89 one for friends and 90 to 99 a
  // private one. The number goes into the recent-post ring and the word into the table, so the two
  // mappings must agree.
  const std::uint8_t code = v < 60 ? 0 : v < 90 ? 1 : 2;
  const std::string_view visibility = code == 0 ? "public" : code == 1 ? "friends" : "private";
  std::string body;
  const std::size_t n = draw_below(14) + 4;
  for (std::size_t i = 0; i < n; ++i) body += (i ? " " : "") + std::string(post_words()[draw_below(60)]);
  std::optional<std::string> tag;
  // About one public post in eight gets a tag of its own, built from a random 32-bit number. The
  // tag is also kept apart from the body so that it can be noted with the post's id once the post
  // exists.
  if (code == 0 && draw_below(8) == 0) {
    tag = "tag" + std::to_string(static_cast<std::uint32_t>(draw()));
    body += " " + *tag;
  }
  std::string photo;
  if (draw_below(100) < photo_chance) {
    // A default-constructed Outcome means success, so the test below fires only if upload_photo
    // stored an error. The upload comes before the INSERT, so the row does not name a photo that
    // has yet to be stored.
    Outcome failed;
    photo = upload_photo(run, profile, failed);
    if (!failed) return failed;
  }
  std::string group = "NULL";
  // A run whose groups could not be read back posts outside any group.
  if (draw_below(10) == 0 && !run.group_ids.empty())
    group = std::to_string(run.group_ids[draw_below(run.group_ids.size())]);
  // The new row and the author's post counter change in one transaction, so a failure leaves
  // neither behind. The first statement returns the id that is read out of the results below.
  auto answer = run.client->transaction(
      {"INSERT INTO " + run.table("posts") + " (author_id, body, visibility, photo, group_id) VALUES (" +
           std::to_string(profile) + ", " + sql_literal(body) + ", '" + std::string(visibility) + "', " +
           (photo.empty() ? std::string("NULL") : sql_literal(photo)) + ", " + group + ") RETURNING id",
       "UPDATE " + run.table("profiles") + " SET posts = posts + 1 WHERE id = " + std::to_string(profile)});
  if (!answer) return std::unexpected(answer.error());
  std::int64_t id = 0;
  if (const JsonValue* r = answer->find("results"); r && r->is_array() && !r->as_array().empty())
    id = json_i64(json_cell(r->as_array()[0], 0, 0));
  // The post is shared with the other users only after the transaction has succeeded, so they do
  // not draw a post whose INSERT failed.
  push_recent_post(run, id, profile, code);
  if (tag) {
    std::lock_guard lock(run.tagged_mu);
    run.tagged_posts.emplace_back(*tag, id);
    while (run.tagged_posts.size() > tagged_posts_kept) run.tagged_posts.pop_front();
  }
  if (!photo.empty()) run.scoreboard->count("photos", 1);
  run.scoreboard->transactions.fetch_add(1);
  run.scoreboard->count("posts", 1);
  return {};
}

void social_post(SocialRun& run, std::int64_t profile) {
  record_user_action(run, "post", "halvenrow", [&] { return social_write_post(run, profile, 15); });
}

void social_share(SocialRun& run, std::int64_t profile) {
  record_user_action(run, "share", "halvenrow", [&]() -> Outcome {
    const auto post = pick_post(run, false, profile);
    // Only public posts by other people are shared. An empty ring or an unsuitable draw ends the
    // action quietly, and it is still recorded as a successful share action with its short time.
    if (!post || post->visibility != 0 || post->author == profile) return {};
    const std::string id = std::to_string(post->id), me = std::to_string(profile);
    // Looking first keeps an ordinary repeat from running into the unique key. A share that slips
    // in between this query and the transaction is left to settle_outcome, which counts the
    // violation as raced.
    auto seen = run.client->query("SELECT 1 FROM " + run.table("shares") + " WHERE post_id = " + id +
                                  " AND profile_id = " + me);
    if (!seen) return std::unexpected(seen.error());
    if (!json_rows(*seen).empty()) {
      run.scoreboard->count("alreadyShared", 1);
      return {};
    }
    // The statements that add rows or raise counters carry this condition or an equal one. If a
    // moderator has removed the post, they touch no row and the transaction changes nothing,
    // without raising an error.
    const std::string guard = "FROM " + run.table("posts") + " WHERE id = " + id + " AND NOT removed";
    // The statements are sent together, so the id of the new repost cannot be passed from one to
    // the next. The fourth finds it again as the largest id of this author's reposts of the post,
    // which is why it must follow the INSERT of the repost.
    auto answer = run.client->transaction({
        "INSERT INTO " + run.table("shares") + " (post_id, profile_id) SELECT " + id + ", " + me + " " + guard,
        "UPDATE " + run.table("posts") + " SET shares = shares + 1, updated_at = now() WHERE id = " + id +
            " AND NOT removed",
        "INSERT INTO " + run.table("posts") + " (author_id, shared_from, body, visibility) SELECT " + me + ", " + id +
            ", 'shared a post', 'public' " + guard + " RETURNING id",
        "UPDATE " + run.table("shares") + " SET repost_id = (SELECT max(id) FROM " + run.table("posts") +
            " WHERE author_id = " + me + " AND shared_from = " + id + ") WHERE post_id = " + id +
            " AND profile_id = " + me,
        "UPDATE " + run.table("profiles") + " SET posts = posts + 1 WHERE id = " + me + " AND EXISTS (SELECT 1 " +
            guard + ")",
        "INSERT INTO " + run.table("activity") + " (kind, actor_id, target_id, post_id) SELECT 'share', " + me +
            ", author_id, " + id + " " + guard,
    });
    // Six statements are expected, and the first, the share row, decides. No row there means the
    // post was gone, which is counted as "removed".
    const WriteOutcome outcome = first_row_outcome(answer, 6, 0, "shares", "removed");
    std::int64_t repost = 0;
    // Reading the answer without further tests is allowed here because a success outcome means
    // first_row_outcome has already found all six results. Index 2 is the repost's INSERT with its
    // RETURNING id.
    if (outcome.kind == WriteOutcome::Kind::success)
      repost = json_i64(json_cell(answer->find("results")->as_array()[2], 0, 0));
    if (auto settled = settle_outcome(run, outcome, true, post->id); !settled) return settled;
    if (repost > 0) push_recent_post(run, repost, profile, 0);
    return {};
  });
}

// Comments on a post and, one time in five, goes on to like someone else's comment there. A reply
// looks for the person's own newest post among the latest 2000 in the ring. If there is none, it
// falls back to a drawn post, and with an empty ring the person writes a post instead.
Outcome social_comment(SocialRun& run, std::int64_t profile, bool reply) {
  std::optional<RecentPost> post;
  if (reply) {
    std::lock_guard lock(run.recent_posts_mu);
    const auto& ring = run.recent_posts;
    for (std::size_t i = 0; i < std::min<std::size_t>(ring.size(), 2000); ++i)
      if (ring[ring.size() - 1 - i].author == profile) {
        post = ring[ring.size() - 1 - i];
        break;
      }
  }
  if (!post) post = pick_post(run, false, profile);
  if (!post) return social_write_post(run, profile, 15);
  const std::string id = std::to_string(post->id), me = std::to_string(profile);
  // The text is placed in the SQL without further quoting, so it has to arrive as a complete
  // literal. It has three to ten words.
  const std::string body = random_words_literal(draw_below(8) + 3);
  auto answer = run.client->transaction({
      "INSERT INTO " + run.table("comments") + " (post_id, author_id, body) SELECT " + id + ", " + me + ", " + body +
          " FROM " + run.table("posts") + " WHERE id = " + id + " AND NOT removed",
      "UPDATE " + run.table("posts") + " SET comments = comments + 1, updated_at = now() WHERE id = " + id +
          " AND NOT removed",
      "INSERT INTO " + run.table("activity") + " (kind, actor_id, target_id, post_id) SELECT 'comment', " + me +
          ", author_id, " + id + " FROM " + run.table("posts") + " WHERE id = " + id + " AND NOT removed",
  });
  // The comment is settled before any like is tried, so a failure of the like cannot undo or hide
  // the comment's own count.
  if (auto settled = settle_outcome(run, first_row_outcome(answer, 3, 0, "comments", "removed"), true, post->id);
      !settled)
    return settled;
  if (draw_below(5) != 0) return {};
  auto others = run.client->query("SELECT id FROM " + run.table("comments") + " WHERE post_id = " + id +
                                  " AND author_id <> " + me + " ORDER BY id DESC LIMIT 5");
  if (!others) return std::unexpected(others.error());
  if (json_rows(*others).empty()) return {};
  // The list is sorted newest first, so row 0 is the latest comment by another person.
  const std::string comment = std::to_string(json_i64(json_cell(*others, 0, 0)));
  auto liked = run.client->query("SELECT 1 FROM " + run.table("comment_likes") + " WHERE comment_id = " + comment +
                                 " AND profile_id = " + me);
  if (!liked) return std::unexpected(liked.error());
  if (!json_rows(*liked).empty()) {
    run.scoreboard->count("alreadyLiked", 1);
    return {};
  }
  const std::vector<std::string> st = {
      "INSERT INTO " + run.table("comment_likes") + " (comment_id, profile_id) VALUES (" + comment + ", " + me + ")",
      "UPDATE " + run.table("comments") + " SET likes = likes + 1 WHERE id = " + comment};
  auto like = run.client->transaction(st);
  // Starts as a success and is replaced only on failure. No row count is needed, because an INSERT
  // with VALUES either adds its row or fails. The card is dropped as well, since it shows the
  // likes of the latest comments.
  WriteOutcome outcome = WriteOutcome::ok("commentLikes");
  if (!like)
    outcome = WriteOutcome::failed(like.error());
  else if (auto r = results_of(*like, st.size()); !r)
    outcome = WriteOutcome::failed(r.error());
  return settle_outcome(run, outcome, true, post->id);
}

// Reads a post through its cached card. A string under "result" is a hit and ends the action;
// otherwise the card is rebuilt from two queries and stored. A photo is read back only after a
// miss, so hits stay a single cache request.
Outcome social_view_post(SocialRun& run, std::int64_t profile) {
  const auto post = pick_post_to_view(run, profile);
  if (!post) return {};
  const std::string& key = post->text;
  auto cached = cache(run, {"GET", key});
  if (!cached) return std::unexpected(cached.error());
  if (const JsonValue* r = cached->find("result"); r && r->is_string()) {
    run.scoreboard->add(CacheCounter::hits);
    return {};
  }
  run.scoreboard->add(CacheCounter::misses);
  const std::string id = std::to_string(post->id);
  auto row = run.client->query("SELECT body, likes, comments, shares, removed, photo FROM " + run.table("posts") +
                               " WHERE id = " + id);
  if (!row) return std::unexpected(row.error());
  if (json_rows(*row).empty()) return {};
  // A removed post gets no card; storing one would show it again until the expiry.
  if (const JsonValue& removed = json_cell(*row, 0, 4); removed.is_bool() && removed.as_bool()) return {};
  auto latest = run.client->query("SELECT author_id, body, likes FROM " + run.table("comments") +
                                  " WHERE post_id = " + id + " ORDER BY id DESC LIMIT 10");
  if (!latest) return std::unexpected(latest.error());
  JsonObject card;
  card.set("body", json_cell(*row, 0, 0));
  card.set("comments", json_cell(*row, 0, 2));
  const JsonValue* rows = latest->find("rows");
  card.set("latest", rows && rows->is_array() ? *rows : JsonValue());
  card.set("likes", json_cell(*row, 0, 1));
  card.set("post", JsonValue(post->id));
  card.set("shares", json_cell(*row, 0, 3));
  const std::string text = JsonValue(std::move(card)).dump();
  // The expiry limits how long an outdated card can last. A writer may delete the key after this
  // function has read the counters but before it stores them, and the old numbers would then stay
  // for up to 30 seconds.
  if (auto set = cache(run, {"SET", key, text, "EX", "30"}); !set) return std::unexpected(set.error());
  if (const JsonValue& photo = json_cell(*row, 0, 5); photo.is_string())
    return social_check_photo(run, photo.as_string());
  return {};
}

// Works as a switch: a person without a reaction on the post adds one, a person with one takes it
// back. Either way the row and the post's like counter change in the same transaction, which
// social_stats depends on when it compares them.
Outcome social_react(SocialRun& run, std::int64_t profile) {
  const auto post = pick_post(run, true, profile);
  if (!post) return social_write_post(run, profile, 15);
  const std::string id = std::to_string(post->id), me = std::to_string(profile);
  auto seen = run.client->query("SELECT 1 FROM " + run.table("post_likes") + " WHERE post_id = " + id +
                                " AND profile_id = " + me);
  if (!seen) return std::unexpected(seen.error());
  WriteOutcome outcome;
  if (json_rows(*seen).empty()) {
    const std::string kind(reactions[draw_below(std::size(reactions))]);
    auto answer = run.client->transaction({
        "INSERT INTO " + run.table("post_likes") + " (post_id, profile_id, reaction) SELECT " + id + ", " + me + ", '" +
            kind + "' FROM " + run.table("posts") + " WHERE id = " + id + " AND NOT removed",
        "UPDATE " + run.table("posts") + " SET likes = likes + 1, updated_at = now() WHERE id = " + id +
            " AND NOT removed",
        "INSERT INTO " + run.table("activity") + " (kind, actor_id, target_id, post_id) SELECT 'like', " + me +
            ", author_id, " + id + " FROM " + run.table("posts") + " WHERE id = " + id + " AND NOT removed",
    });
    outcome = first_row_outcome(answer, 3, 0, "likes", "removed");
  } else {
    // The order matters. The counter is lowered while the like row still exists, because its
    // condition looks for that row; after the DELETE it would find nothing and the counter would
    // stay too high. The DELETE in turn asks that the post is not removed, so row and counter are
    // both left alone on a removed post.
    auto answer = run.client->transaction({
        "UPDATE " + run.table("posts") + " SET likes = likes - 1, updated_at = now() WHERE id = " + id +
            " AND NOT removed AND EXISTS (SELECT 1 FROM " + run.table("post_likes") + " WHERE post_id = " + id +
            " AND profile_id = " + me + ")",
        "DELETE FROM " + run.table("post_likes") + " WHERE post_id = " + id + " AND profile_id = " + me +
            " AND EXISTS (SELECT 1 FROM " + run.table("posts") + " WHERE id = " + id + " AND NOT removed)",
    });
    // Index 1 is the DELETE. If it removed no row, because the like or the post went in the
    // meantime, the result is counted as "unchanged".
    outcome = first_row_outcome(answer, 2, 1, "unlikes", "unchanged");
  }
  return settle_outcome(run, outcome, true, post->id);
}

// Compares the like, comment and share counters of the creator's 20 newest posts with the rows
// they stand for and counts the posts that differ. Counters and rows are read in one statement, so
// there is no gap between separate queries for a write to fall into. A mismatch fails the check
// but not the action.
Outcome social_stats(SocialRun& run, std::int64_t profile) {
  auto answer =
      run.client->query("SELECT count(*) FROM (SELECT id, likes, comments, shares FROM " + run.table("posts") +
                        " WHERE author_id = " + std::to_string(profile) +
                        " ORDER BY id DESC LIMIT 20) p WHERE p.likes <> (SELECT count(*) FROM " +
                        run.table("post_likes") + " l WHERE l.post_id = p.id) OR p.comments <> (SELECT count(*) FROM " +
                        run.table("comments") + " c WHERE c.post_id = p.id) OR p.shares <> (SELECT count(*) FROM " +
                        run.table("shares") + " s WHERE s.post_id = p.id)");
  if (!answer) return std::unexpected(answer.error());
  const std::int64_t n = json_i64(json_cell(*answer, 0, 0));
  run.scoreboard->record_check(
      "counts-match", n == 0,
      fmt::format("{} of profile {}'s posts have counts that differ from their rows", n, profile));
  return {};
}

}  // namespace tarvik::server::social
