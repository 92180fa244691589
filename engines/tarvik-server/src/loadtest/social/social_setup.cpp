// Before and around a social run: its schema, groups, search index, streams and bucket; the
// shared state; and the people, added a batch at a time while the run goes.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "loadtest/load_text.hpp"
#include "loadtest/ramp.hpp"
#include "loadtest/run_numbering.hpp"
#include "loadtest/social/social_run.hpp"
#include "loadtest/value_helpers.hpp"

namespace tarvik::server::social {

namespace {

using json::JsonObject;
using json::JsonValue;
using load_text::json_cell;
using load_text::json_i64;
using load_text::sql_ident;
using load_text::sql_literal;

// random_words_literal joins entries with single blanks and counts them, so an entry that held a
// blank would turn up as two words.
constexpr std::string_view words[] = {
    "sunset",    "coffee",    "hiking",   "concert",  "garden",     "football", "recipe",  "travel",     "weekend",
    "beach",     "mountains", "bookclub", "movie",    "festival",   "birthday", "puppy",   "kitten",     "marathon",
    "studio",    "launch",    "startup",  "rainy",    "picnic",     "museum",   "street",  "market",     "dinner",
    "brunch",    "workout",   "yoga",     "cycling",  "family",     "friends",  "wedding", "graduation", "project",
    "design",    "photo",     "skyline",  "lake",     "river",      "camping",  "snow",    "summer",     "autumn",
    "spring",    "winter",    "guitar",   "painting", "podcast",    "gaming",   "theatre", "dance",      "baking",
    "volunteer", "harbour",   "village",  "roadtrip", "lighthouse", "sunrise"};
// The draws use std::size and would follow a changed list; the assertion keeps the list at the
// sixty words that social_run.hpp promises.
static_assert(std::size(words) == 60);

// Given names, and family names with their lower-case forms written out (some hold letters
// outside ASCII, whose lower case a byte-wise fold would miss).
constexpr std::string_view given_names[] = {
    "Amara", "Bao",   "Carmen", "Dmitri", "Elif",  "Farah",  "Gustavo", "Hana", "Ines",  "Jomo",
    "Kaito", "Leila", "Mateo",  "Nadia",  "Olu",   "Priya",  "Quentin", "Rosa", "Sven",  "Tala",
    "Umar",  "Vera",  "Wei",    "Ximena", "Yusuf", "Zara",   "Aiko",    "Bram", "Chidi", "Daria",
    "Emeka", "Freya", "Goran",  "Hiro",   "Isla",  "Javier", "Kavya",   "Lars", "Mei",   "Nikos"};
static_assert(std::size(given_names) == 40);
// The first form goes into the profile's displayed name, the second into its handle, so an edit to
// one must be made to the other.
constexpr std::pair<std::string_view, std::string_view> family_names[] = {{"Okafor", "okafor"},
                                                                          {"Nguyen", "nguyen"},
                                                                          {"García", "garcía"},
                                                                          {"Ivanova", "ivanova"},
                                                                          {"Yılmaz", "yılmaz"},
                                                                          {"Haddad", "haddad"},
                                                                          {"Silva", "silva"},
                                                                          {"Tanaka", "tanaka"},
                                                                          {"Müller", "müller"},
                                                                          {"Kamau", "kamau"},
                                                                          {"Sato", "sato"},
                                                                          {"Rahman", "rahman"},
                                                                          {"Rossi", "rossi"},
                                                                          {"Kowalska", "kowalska"},
                                                                          {"Adeyemi", "adeyemi"},
                                                                          {"Sharma", "sharma"},
                                                                          {"Dubois", "dubois"},
                                                                          {"Costa", "costa"},
                                                                          {"Lindqvist", "lindqvist"},
                                                                          {"Reyes", "reyes"},
                                                                          {"Øverland", "øverland"},
                                                                          {"Chen", "chen"},
                                                                          {"Novák", "novák"},
                                                                          {"Mensah", "mensah"},
                                                                          {"Papadopoulos", "papadopoulos"},
                                                                          {"Kim", "kim"},
                                                                          {"Ólafsdóttir", "ólafsdóttir"},
                                                                          {"Park", "park"},
                                                                          {"Alvarez", "alvarez"},
                                                                          {"Şahin", "şahin"}};
static_assert(std::size(family_names) == 30);
// Must stay at exactly sixteen entries. adjust_people picks with draw() & 15, which gives 0 to 15:
// a shorter list would be read past its end, and a seventeenth city would never be drawn.
constexpr std::string_view cities[] = {"Mumbai", "Lagos", "Lisbon", "Seoul",    "Toronto", "Nairobi",
                                       "Berlin", "Lima",  "Hanoi",  "Istanbul", "Sydney",  "Dubai",
                                       "Austin", "Oslo",  "Kraków", "Bogotá"};

// Takes its own copy, so the caller's string is unchanged. It compares single bytes, which is
// enough for the ASCII characters it is given here.
std::string replace_all(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

}  // namespace

std::uint64_t draw() { return random_u64(); }
// The test for 0 comes first because a remainder by zero is undefined. The result is below n: with
// n = 5 it is 0 to 4. The remainder favours low values very slightly, which does not matter at the
// small n used here.
std::uint64_t draw_below(std::uint64_t n) { return n == 0 ? 0 : random_u64() % n; }

// Each byte is mixed in by exclusive or and then a multiplication that wraps modulo 2^64, as
// FNV-1a requires; swapping the two steps would give the different FNV-1 hash. Empty input returns
// the starting value unchanged.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  // Read as unsigned char because a plain char may be signed: a byte of 0x80 or more would then be
  // sign-extended and change the upper 56 bits of h as well.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Only the prefix is converted; the suffix is appended as given. "s7_" with "notify-email" becomes
// "s7-notify-email".
std::string stream_object_name(std::string_view prefix, std::string_view suffix) {
  return replace_all(std::string(prefix), '_', '-') + std::string(suffix);
}

// Prefix and base are joined before quoting, so the result is one identifier. It goes into a
// statement as it is and must not be quoted again.
std::string SocialRun::table(std::string_view base) const { return sql_ident(prefix + std::string(base)); }
// Goes through the same function create_social_schema uses when it makes the streams and the
// bucket, so both sides arrive at the same names.
std::string SocialRun::stream(std::string_view suffix) const { return stream_object_name(prefix, suffix); }

std::span<const std::string_view> post_words() { return words; }

// Words are drawn independently and may repeat. Blanks stand only between words, and n = 0 gives
// the literal of an empty text.
std::string random_words_literal(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += ' ';
    text += words[draw_below(std::size(words))];
  }
  return sql_literal(text);
}

// A missing "results" member, or one that is not an array, counts as zero results: for three
// statements the error then reads "0 results for 3 statements".
std::expected<const JsonValue::Array*, std::string> results_of(const JsonValue& answer, std::size_t n) {
  const JsonValue* r = answer.find("results");
  const std::size_t found = r && r->is_array() ? r->as_array().size() : 0;
  if (found != n) return std::unexpected(fmt::format("{} results for {} statements", found, n));
  // The pointer leads into the answer itself, so the caller must keep that JsonValue alive and
  // unchanged while using it.
  return &r->as_array();
}

// The order of the list matters: a table comes after the ones it references (profiles and groups
// before posts, posts before comments), and indexes, policies and the grant come after their
// tables. A new table has to be placed by the same rule.
std::vector<std::string> social_schema_statements(std::string_view prefix) {
  const std::string p(prefix);
  auto T = [&](std::string_view base) { return sql_ident(p + std::string(base)); };
  // Index and policy names carry the run's prefix too, so two runs do not collide. For "s7_",
  // posts and author give s7_posts_author, quoted once as a whole; joining parts already quoted
  // would not make one identifier.
  auto I = [&](std::string_view table, std::string_view suffix) {
    return sql_ident(p + std::string(table) + "_" + std::string(suffix));
  };
  const std::string profiles = T("profiles"), posts = T("posts"), groups = T("groups"), comments = T("comments");
  // Both fragments start with a blank, so they can be appended directly to a column's type.
  const std::string ref_profiles = " REFERENCES " + profiles + "(id)";
  const std::string ref_posts = " REFERENCES " + posts + "(id)";
  // The constraints hold rules the actions rely on. Counters have CHECK (... >= 0), so taking one
  // below zero fails the statement. Composite primary keys refuse a second like, follow or report
  // by the same person. In friendships (1, 2) and (2, 1) are different keys, since the check only
  // forbids a = b. UNIQUE on event_id refuses a second notification for one event, and UNIQUE
  // (thread, seq) a reused message number. Sender and recipient are TEXT because the policies
  // compare them with a setting.
  std::vector<std::string> st = {
      "CREATE TABLE " + profiles +
          " (id SERIAL PRIMARY KEY, handle TEXT NOT NULL UNIQUE, name TEXT NOT NULL, city TEXT, friends INT NOT NULL "
          "DEFAULT 0 CHECK (friends >= 0), followers INT NOT NULL DEFAULT 0 CHECK (followers >= 0), posts INT NOT NULL "
          "DEFAULT 0 CHECK (posts >= 0), joined_at TIMESTAMPTZ NOT NULL DEFAULT now())",
      "CREATE TABLE " + T("friend_requests") + " (from_id INT NOT NULL" + ref_profiles + ", to_id INT NOT NULL" +
          ref_profiles +
          ", status TEXT NOT NULL CHECK (status IN ('pending', 'accepted', 'declined')), at TIMESTAMPTZ NOT NULL "
          "DEFAULT now(), PRIMARY KEY (from_id, to_id), CHECK (from_id <> to_id))",
      "CREATE TABLE " + T("friendships") + " (a INT NOT NULL" + ref_profiles + ", b INT NOT NULL" + ref_profiles +
          ", since TIMESTAMPTZ NOT NULL DEFAULT now(), PRIMARY KEY (a, b), CHECK (a <> b))",
      "CREATE TABLE " + T("follows") + " (follower INT NOT NULL" + ref_profiles + ", followee INT NOT NULL" +
          ref_profiles +
          ", at TIMESTAMPTZ NOT NULL DEFAULT now(), PRIMARY KEY (follower, followee), CHECK (follower <> followee))",
      "CREATE TABLE " + groups +
          " (id SERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE, members INT NOT NULL DEFAULT 0 CHECK (members >= 0))",
      "CREATE TABLE " + T("group_members") + " (group_id INT NOT NULL REFERENCES " + groups +
          "(id), profile_id INT NOT NULL" + ref_profiles +
          ", role TEXT NOT NULL DEFAULT 'member', joined_at TIMESTAMPTZ NOT NULL DEFAULT now(), PRIMARY KEY "
          "(group_id, profile_id))",
      "CREATE TABLE " + posts + " (id SERIAL PRIMARY KEY, author_id INT NOT NULL" + ref_profiles +
          ", group_id INT REFERENCES " + groups + "(id), shared_from INT" + ref_posts +
          ", body TEXT NOT NULL, visibility TEXT NOT NULL CHECK (visibility IN ('public', 'friends', 'private')), "
          "photo TEXT, likes INT NOT NULL DEFAULT 0 CHECK (likes >= 0), comments INT NOT NULL DEFAULT 0 CHECK "
          "(comments >= 0), shares INT NOT NULL DEFAULT 0 CHECK (shares >= 0), removed BOOL NOT NULL DEFAULT false, "
          "created_at TIMESTAMPTZ NOT NULL DEFAULT now(), updated_at TIMESTAMPTZ NOT NULL DEFAULT now())",
      "CREATE TABLE " + comments + " (id SERIAL PRIMARY KEY, post_id INT NOT NULL" + ref_posts +
          ", author_id INT NOT NULL" + ref_profiles +
          ", body TEXT NOT NULL, likes INT NOT NULL DEFAULT 0 CHECK (likes >= 0), created_at TIMESTAMPTZ NOT NULL "
          "DEFAULT now())",
      "CREATE TABLE " + T("post_likes") + " (post_id INT NOT NULL" + ref_posts + ", profile_id INT NOT NULL" +
          ref_profiles +
          ", reaction TEXT NOT NULL CHECK (reaction IN ('like', 'love', 'haha', 'wow', 'sad', 'angry')), at "
          "TIMESTAMPTZ NOT NULL DEFAULT now(), PRIMARY KEY (post_id, profile_id))",
      "CREATE TABLE " + T("comment_likes") + " (comment_id INT NOT NULL REFERENCES " + comments +
          "(id), profile_id INT NOT NULL" + ref_profiles + ", PRIMARY KEY (comment_id, profile_id))",
      "CREATE TABLE " + T("shares") + " (post_id INT NOT NULL" + ref_posts + ", profile_id INT NOT NULL" +
          ref_profiles + ", repost_id INT" + ref_posts +
          ", at TIMESTAMPTZ NOT NULL DEFAULT now(), PRIMARY KEY (post_id, profile_id))",
      "CREATE TABLE " + T("activity") +
          " (id SERIAL PRIMARY KEY, kind TEXT NOT NULL CHECK (kind IN ('like', 'comment', 'share', 'friend', "
          "'follow')), actor_id INT NOT NULL, target_id INT NOT NULL, post_id INT, at TIMESTAMPTZ NOT NULL DEFAULT "
          "now())",
      "CREATE TABLE " + T("messages") +
          " (id SERIAL PRIMARY KEY, thread TEXT NOT NULL, sender TEXT NOT NULL, recipient TEXT NOT NULL, seq INT NOT "
          "NULL CHECK (seq > 0), body TEXT NOT NULL, sent_at TIMESTAMPTZ NOT NULL DEFAULT now(), UNIQUE (thread, "
          "seq))",
      "CREATE TABLE " + T("notifications") +
          " (id SERIAL PRIMARY KEY, event_id TEXT NOT NULL UNIQUE, profile_id INT NOT NULL, kind TEXT NOT NULL, "
          "actor_id INT NOT NULL, post_id INT, channel TEXT NOT NULL, status TEXT NOT NULL CHECK (status IN "
          "('queued', 'delivered', 'dead')), committed_ms BIGINT, delivered_ms BIGINT)",
      "CREATE TABLE " + T("reports") + " (post_id INT NOT NULL" + ref_posts + ", reporter_id INT NOT NULL" +
          ref_profiles +
          ", reason TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'upheld', "
          "'dismissed')), handled_by INT, at TIMESTAMPTZ NOT NULL DEFAULT now(), PRIMARY KEY (post_id, "
          "reporter_id))",
      "CREATE INDEX " + I("posts", "author") + " ON " + posts + " (author_id)",
      "CREATE INDEX " + I("comments", "post") + " ON " + comments + " (post_id)",
      "CREATE INDEX " + I("follows", "followee") + " ON " + T("follows") + " (followee)",
      "CREATE INDEX " + I("messages", "thread") + " ON " + T("messages") + " (thread)",
      "CREATE INDEX " + I("notifications", "profile") + " ON " + T("notifications") + " (profile_id)",
      "CREATE INDEX " + I("notifications", "queued") + " ON " + T("notifications") +
          " (status) WHERE status = 'queued'",
      "CREATE INDEX " + I("reports", "open") + " ON " + T("reports") + " (status) WHERE status = 'open'",
      "CREATE INDEX " + I("activity", "likes") + " ON " + T("activity") + " (kind, post_id)",
      "CREATE POLICY " + I("messages", "mine") + " ON " + T("messages") +
          " FOR SELECT USING (sender = current_setting('tarvik.user_id') OR recipient = "
          "current_setting('tarvik.user_id'))",
      "CREATE POLICY " + I("messages", "send") + " ON " + T("messages") +
          " FOR INSERT WITH CHECK (sender = current_setting('tarvik.user_id'))",
      "GRANT SELECT, INSERT ON " + T("messages") + " TO member",
  };
  return st;
}

// Works in steps: tables, groups, search index, streams, bucket. A failed step returns its error
// at once, and nothing here removes what earlier steps made.
std::expected<std::vector<std::int64_t>, std::string> create_social_schema(LoadClient& client,
                                                                           std::string_view prefix) {
  const std::string p(prefix);
  if (auto made = client.transaction(social_schema_statements(p)); !made)
    return std::unexpected("creating the network's tables: " + made.error());
  // One INSERT per group, each with RETURNING id, so each result holds a single row with a single
  // cell and the ids come back in the order of social_group_names.
  std::vector<std::string> inserts;
  for (std::string_view name : social_group_names)
    inserts.push_back("INSERT INTO " + sql_ident(p + "groups") + " (name) VALUES (" + sql_literal(name) +
                      ") RETURNING id");
  auto groups = client.transaction(inserts);
  if (!groups) return std::unexpected(groups.error());
  std::vector<std::int64_t> ids;
  if (const JsonValue* r = groups->find("results"); r && r->is_array())
    for (const JsonValue& one : r->as_array()) ids.push_back(json_i64(json_cell(one, 0, 0)));

  // The table is given by its plain name, not through sql_ident: this is a JSON value and not SQL,
  // and quote marks would become part of the name.
  JsonObject index;
  index.set("table", JsonValue(p + "posts"));
  JsonValue::Array fields;
  fields.emplace_back("body");
  index.set("fields", JsonValue(std::move(fields)));
  if (auto made = client.db_request("POST", "search/indexes", JsonValue(std::move(index))); !made)
    return std::unexpected(made.error());
  // Reduces the request's answer to success or an error text, which is all the set-up needs to
  // know about a stream.
  auto stream = [&](const std::string& name, std::uint64_t partitions) -> Outcome {
    JsonObject body;
    body.set("name", JsonValue(name));
    body.set("partitions", JsonValue(partitions));
    if (auto made = client.db_request("POST", "streams", JsonValue(std::move(body))); !made)
      return std::unexpected(made.error());
    return {};
  };
  // For run 7 this makes s7-activity with three partitions, and the loop below makes
  // s7-notify-email, s7-notify-sms and s7-notify-push with two each.
  if (auto made = stream(stream_object_name(p, "activity"), 3); !made) return std::unexpected(made.error());
  for (std::string_view channel : social_channels)
    if (auto made = stream(stream_object_name(p, "notify-" + std::string(channel)), 2); !made)
      return std::unexpected(made.error());
  // The answer to this request is dropped on purpose, so a bucket that is not created does not end
  // the set-up, unlike the index and the streams.
  JsonObject bucket;
  bucket.set("name", JsonValue(stream_object_name(p, "photos")));
  (void)client.db_request("POST", "buckets", JsonValue(std::move(bucket)));
  return ids;
}

// The run number comes first because everything else is named from it: the prefix, the title, the
// tables and the streams. drop_previous_run is called before the new schema is created.
std::expected<std::shared_ptr<SocialRun>, std::string> setup_social(const std::filesystem::path& loadtest_dir,
                                                                    std::shared_ptr<LoadRun> run,
                                                                    std::shared_ptr<Scoreboard> board,
                                                                    std::shared_ptr<LoadClient> client) {
  // A number that cannot be recorded is never used: a later run could be given it again.
  auto number = next_run_number(loadtest_dir);
  // Returns before any request has been made, so a failure here leaves the database untouched.
  if (!number) return std::unexpected(number.error());
  // Number 7 gives "s7_", hence the table s7_posts and the stream s7-activity. The closing
  // underscore keeps run 1's names from being the beginning of run 12's.
  const std::string prefix = "s" + std::to_string(*number) + "_";
  const std::string title = "Social network #" + std::to_string(*number);
  drop_previous_run(*run, *client, prefix);
  auto groups = create_social_schema(*client, prefix);
  if (!groups) return std::unexpected(groups.error());
  // Set only once the schema and groups exist, so a failed set-up does not put its title on the
  // scoreboard.
  board->set_store(title);
  run->log("info", "halvenrow",
           fmt::format("{}: 15 tables with foreign keys and checks, private messages behind row-level security, {} "
                       "groups, a post search index, an activity stream and three notification streams, a photo "
                       "bucket",
                       title, groups->size()));
  // Has to be the last use of client, groups, run and board: they are moved into the shared state
  // here, and the log line above still reads run and groups.
  return std::make_shared<SocialRun>(std::move(client), prefix, std::move(*groups), std::move(run), std::move(board));
}

// Expects a roll from 0 to 99 and the shares in percent; moderators get what is left. With members
// 90 and creators 8, rolls 0 to 89 are members, 90 to 97 creators, 98 and 99 moderators. Shares
// that add up to 100 or more leave no moderators.
Role role_of(std::uint64_t roll, std::uint8_t members, std::uint8_t creators) {
  if (roll < members) return Role::member;
  if (roll < static_cast<std::uint64_t>(members) + creators) return Role::creator;
  return Role::moderator;
}

// Two tests make a turn stale. Lowered from 500 to 300 people, person 400's queued turn fails the
// first. Once 400 is raised again that test passes, but the generation has gone from 1 to 2, so
// the old turn fails the second and only the new one counts.
bool turn_current(SocialRun& run, const Turn& turn) {
  if (turn.person >= run.scoreboard->activeUsers.load()) return false;
  std::lock_guard lock(run.profiles_mu);
  // The size test must stand before the indexing, since the person number comes from the turn and
  // is not otherwise bounded by the list.
  return turn.person < run.profiles.size() && run.profiles[turn.person].generation == turn.generation;
}

// Moves the active count one step towards the target and is meant to be called again and again.
// Calls must not overlap: active and k are read at the start and relied on after the locks are
// released, so two calls at once would add the same people twice.
void adjust_people(SocialRun& run, Clock::time_point started) {
  Scoreboard& board = *run.scoreboard;
  const std::uint64_t total = std::min<std::uint64_t>(board.targetUsers.load(), max_people);
  const std::uint64_t active = board.activeUsers.load();
  // Lowering takes effect at once and changes only the count. Profiles stay for reuse, and turns
  // already queued are left in place for turn_current to reject.
  if (total < active) {
    board.activeUsers = total;
    run.run->log("info", "server", "people lowered to " + std::to_string(total));
    return;
  }
  if (total == active) return;
  const LoadTestOptions options = board.options();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  // The goal comes from the ramp at this moment, not straight from the target, and nothing is done
  // while the active count already meets it.
  const std::uint64_t want = ramp_goal(elapsed, options.rampSeconds, total);
  if (want <= active) return;
  // At most 250 people a call. With a goal of 1000 and 600 active, this call adds 250 and the
  // remaining 150 are left to a later one.
  const std::uint64_t n = std::min<std::uint64_t>(want - active, 250);
  // Only the size is copied under the lock, because the inserts below are requests and no mutex
  // may be held across one.
  std::size_t k = 0;
  {
    std::lock_guard lock(run.profiles_mu);
    k = run.profiles.size();
  }
  // People who were active before still have a profile and need no new row. With 300 active, n =
  // 250 and 500 profiles, persons 300 to 499 are reused and only 500 to 549 are inserted.
  std::vector<std::uint64_t> fresh;
  for (std::uint64_t person = active; person < active + n; ++person)
    if (person >= k) fresh.push_back(person);
  std::vector<std::int64_t> ids;
  // One transaction for each 90 rows keeps a single request small: 250 new people go as 90, 90 and
  // 70.
  for (std::size_t at = 0; at < fresh.size(); at += 90) {
    std::vector<std::string> st;
    for (std::size_t i = at; i < std::min(fresh.size(), at + 90); ++i) {
      const std::string_view given = given_names[draw_below(std::size(given_names))];
      const auto& family = family_names[draw_below(std::size(family_names))];
      std::string handle(given);
      // Folding A to Z is enough here because the given names are all ASCII; the family name
      // brings its own lower-case form.
      for (char& c : handle) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      // The handle column is UNIQUE, so the person number goes in to tell people of the same name
      // apart. The random digits after it help when a number is used again: after a failed batch,
      // rows of earlier batches exist in the table but not in run.profiles, and the next call
      // starts from the same numbers.
      handle += "." + std::string(family.second) + std::to_string(fresh[i]) + load_text::hex_of(draw() & 4095);
      const std::string_view city = cities[draw() & 15];
      st.push_back("INSERT INTO " + run.table("profiles") + " (handle, name, city) VALUES (" + sql_literal(handle) +
                   ", " + sql_literal(std::string(given) + " " + std::string(family.first)) + ", " + sql_literal(city) +
                   ") RETURNING id");
    }
    auto answer = run.client->transaction(st);
    // Leaves before run.profiles or the active count is touched, so the people already active
    // carry on and a later call can try again.
    if (!answer) {
      run.run->log("error", "halvenrow", "could not add profiles: " + answer.error());
      return;
    }
    if (const JsonValue* r = answer->find("results"); r && r->is_array())
      for (const JsonValue& one : r->as_array()) ids.push_back(json_i64(json_cell(one, 0, 0)));
  }
  {
    // Both locks are taken in the order the header sets, profiles before creators, so an id is
    // added to both lists in one step. Ids are appended in insertion order, because a person's
    // number is the index of the entry.
    std::lock_guard plock(run.profiles_mu);
    std::lock_guard clock(run.creators_mu);
    for (std::int64_t id : ids) {
      // The two percentages come from options.shoppers (members) and options.staff (creators),
      // whatever their names suggest. Roles are drawn once, when the profile is made, and are kept
      // when a person is lowered and raised again.
      const Role role = role_of(draw_below(100), options.shoppers, options.staff);
      if (role == Role::creator) run.creators.push_back(id);
      // Generation 0 means not yet activated; the first activation below raises it to 1.
      run.profiles.push_back({id, role, 0});
    }
  }
  std::uint64_t now_active = active;
  {
    const auto now = Clock::now();
    // Schedule before profiles, as the lock order demands. It is held until the new active count
    // is stored.
    std::lock_guard slock(run.schedule_mu);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> turns;
    {
      std::lock_guard plock(run.profiles_mu);
      // Bounded by the profiles that really exist, so if fewer ids came back than were asked for,
      // nobody without a profile is activated.
      now_active = std::min<std::uint64_t>(active + n, run.profiles.size());
      // The raised generation is stored in the profile and copied into the turn in one step, so
      // the two agree. Turns are collected first so that profiles_mu is free again before the
      // queue is filled.
      for (std::uint64_t person = active; person < now_active; ++person)
        turns.emplace_back(person, ++run.profiles[person].generation);
    }
    // First turns are spread over 0 to 1499 ms, so that a batch of up to 250 people does not start
    // at the same instant.
    for (const auto& [person, generation] : turns)
      run.schedule.push({now + std::chrono::milliseconds(draw_below(1500)), person, generation});
    // Stored while schedule_mu is still held. A thread that takes turns under that mutex therefore
    // cannot get a new one before the count covers its person; otherwise turn_current would reject
    // it and the person would have no turn left.
    board.activeUsers = now_active;
  }
  // Logs when a multiple of 500 is reached or passed, and when the target is met. From 450 to 700
  // the remainder 200 is below the 250 added, so it logs; from 500 to 750 the remainder 250 is
  // not, so it stays quiet unless 750 is the target.
  if (now_active > active && (now_active % 500 < now_active - active || now_active == total))
    run.run->log("info", "server",
                 std::to_string(now_active) + " people active (target " + std::to_string(total) + ")");
}

}  // namespace tarvik::server::social
