/*
 * Collects the measurements and rule checks of one commerce or social run and turns them into JSON
 * reports. The record and count methods take in single events, sample_stats condenses them into
 * timeline entries, report_json gives the live view, and finish adds the verdict. Actions,
 * deliveries, checks, samples and named counters have separate mutexes, so a report is not a
 * snapshot of a single instant. finish returns the final report without keeping it; set_report
 * stores it and report hands it out.
 */
#include "loadtest/scoreboard.hpp"

#include <algorithm>
#include <cmath>

#include "loadtest/load_run.hpp"

namespace tarvik::server {

namespace {

using json::JsonObject;
using json::JsonValue;

// The names are the keys that record_check looks up. A rule added here without code that records
// it stays at zero checks, which makes finish list it in "checksNotRun" and report the run as not
// passed.
constexpr CheckSpec commerce_table[] = {
    {"no-oversell", "Stock never goes below zero and reserved never exceeds on hand, even when many shoppers race for the last units"},
    {"stock-matches-movements", "Every warehouse's stock equals the sum of its stock movements"},
    {"reserved-matches-open-orders", "Reserved stock equals the quantities of paid orders not yet shipped"},
    {"ledger-balances", "Debits equal credits in the ledger, overall and for every posting"},
    {"order-money", "Each order's total equals its lines plus tax less discount, and equals its invoice and payment"},
    {"coupons", "Each coupon's use count equals the orders using it and never passes its limit"},
    {"loyalty", "Each customer's loyalty points equal the points of their orders still standing"},
    {"idempotency", "A resubmitted order never creates a second order"},
    {"tenant-isolation", "A region's users never see another region's rows"},
    {"events-complete", "Every order change reaches the stream once and makes exactly one notification"},
    {"events-ordered", "Events for one order arrive in the order they happened"},
    {"deliveries-settle", "Every notification ends delivered or dead-lettered"},
    {"analytics-matches", "Order counts rebuilt from the events equal the counts in SQL"},
    {"cache-consistency",
     "A value written to the cache reads back the same; a lock is never held twice; documents read back intact"},
};

// Some names, such as "events-ordered", also occur in the commerce table with another description.
// The two do not clash, because a scoreboard is seeded from one table alone.
constexpr CheckSpec social_table[] = {
    {"counts-match", "Each post's likes, comments and shares, and each comment's likes, equal the rows behind them"},
    {"one-reaction-each", "A person reacts to a post at most once and shares it at most once, however many race"},
    {"friends-mutual", "Every friendship goes both ways, and each profile's friend count equals its friendships"},
    {"followers-match", "Each profile's follower count equals the people following it"},
    {"posts-count", "Each profile's post count equals its posts, shares included"},
    {"privacy",
     "A feed never shows another person's private post, or a friends-only post from someone who is not a friend"},
    {"removed-hidden", "A post removed by a moderator never appears in a feed again"},
    {"messages-private", "A person reads only their own conversations (row-level security), and sends only as themselves"},
    {"messages-ordered",
     "Every conversation's messages are numbered 1, 2, 3 \u2026 with no gap or repeat, even when both write at once"},
    {"notifications-complete",
     "Every like, comment, share, friendship and follow by someone else makes exactly one notification"},
    {"events-ordered", "A person's activity events arrive in the order they happened"},
    {"deliveries-settle", "Every notification ends delivered or dead-lettered"},
    {"trending-matches", "Trending counts kept in Skelmet from the events equal the likes recorded in SQL"},
    {"groups-match", "Each group's member count equals its members"},
    {"cache-consistency", "A feed or post card written to the cache reads back the same, and photos read back intact"},
    {"search-finds-posts", "A post's words are found by search once the index has caught up"},
};

// A name's position is its index into business_, so inserting or reordering names here without the
// same change to the counters puts counts under the wrong label. The same holds for cache_names
// with cache_ and event_names with events_.
constexpr std::string_view business_names[] = {"orders",  "outOfStock", "couponExhausted", "duplicatesBlocked",
                                               "busy",    "cancelled",  "shipped",         "delivered",
                                               "returned", "received",  "priceChanges"};
constexpr std::string_view cache_names[] = {"hits", "misses", "rateLimited", "lockExpiredWhileHeld"};
constexpr std::string_view event_names[] = {"published", "consumed",    "notifications", "delivered",
                                            "retries",   "deadLetters", "changesRead"};

double one_decimal(double v) { return std::round(v * 10) / 10; }

JsonValue finite_or_null(double v) { return std::isfinite(v) ? JsonValue(v) : JsonValue(); }

// The latest `n` values of a ring.
template <class Ring>
void append_latest(const Ring& ring, std::size_t n, std::vector<double>& out) {
  // A ring with fewer than n values is taken whole: 120 values with n = 200 start at 0, while 500
  // values start at 300.
  const std::size_t from = ring.size() > n ? ring.size() - n : 0;
  out.insert(out.end(), ring.begin() + static_cast<std::ptrdiff_t>(from), ring.end());
}

JsonValue three_percentiles(const std::deque<double>& ring) {
  JsonObject o;
  o.set("p50", finite_or_null(percentile(ring, 0.5)));
  o.set("p95", finite_or_null(percentile(ring, 0.95)));
  o.set("p99", finite_or_null(percentile(ring, 0.99)));
  return JsonValue(std::move(o));
}

}  // namespace

double percentile(std::span<const double> ring, double q) {
  if (ring.empty()) return 0;
  std::vector<double> sorted(ring.begin(), ring.end());
  std::sort(sorted.begin(), sorted.end());
  const double at = std::round(q * static_cast<double>(sorted.size() - 1));
  // The two bounds keep the index inside the vector even for a q below 0 or above 1.
  const std::size_t index = at <= 0 ? 0 : std::min(static_cast<std::size_t>(at), sorted.size() - 1);
  return one_decimal(sorted[index]);
}

double percentile(const std::deque<double>& ring, double q) {
  const std::vector<double> copy(ring.begin(), ring.end());
  return percentile(std::span<const double>(copy), q);
}

JsonValue CheckResult::to_json() const {
  JsonObject o;
  o.set("name", JsonValue(name));
  o.set("description", JsonValue(description));
  o.set("checks", JsonValue(checks));
  o.set("failed", JsonValue(failed));
  o.set("lastFailure", lastFailure ? JsonValue(*lastFailure) : JsonValue());
  return JsonValue(std::move(o));
}

JsonValue RunSample::to_json() const {
  JsonObject o;
  o.set("t", JsonValue(t));
  o.set("tps", finite_or_null(tps));
  o.set("ops", finite_or_null(ops));
  o.set("p95", finite_or_null(p95));
  o.set("errors", JsonValue(errors));
  o.set("users", JsonValue(users));
  o.set("cpu", finite_or_null(cpu));
  o.set("mem", finite_or_null(mem));
  o.set("lag", JsonValue(lag));
  o.set("deliveryP95", finite_or_null(deliveryP95));
  return JsonValue(std::move(o));
}

// The spans point at constants with static storage, so callers may keep them for the life of the
// program.
std::span<const CheckSpec> commerce_checks() { return commerce_table; }
std::span<const CheckSpec> social_checks() { return social_table; }

// Takes no lock itself; report_json holds actions_mu_ around the call. "count" and "errors" cover
// the whole run, while the percentiles see just the values still in the ring.
JsonValue operation_rows(const std::map<std::string, ActionStats, std::less<>>& actions) {
  JsonValue::Array rows;
  for (const auto& [name, a] : actions) {
    JsonObject row;
    row.set("op", JsonValue(name));
    row.set("count", JsonValue(a.count));
    row.set("errors", JsonValue(a.errors));
    row.set("p50", finite_or_null(percentile(a.ring, 0.5)));
    row.set("p95", finite_or_null(percentile(a.ring, 0.95)));
    row.set("p99", finite_or_null(percentile(a.ring, 0.99)));
    rows.emplace_back(std::move(row));
  }
  return JsonValue(std::move(rows));
}

// The caller must hold the mutex that guards the map, as report_json does with counters_mu_.
JsonObject counters_to_json(const std::map<std::string, std::uint64_t, std::less<>>& counters) {
  JsonObject o;
  for (const auto& [name, v] : counters) o.set(name, JsonValue(v));
  return o;
}

JsonValue options_to_json(const LoadTestOptions& o) {
  JsonObject c;
  c.set("workload", JsonValue(o.workload));
  c.set("users", JsonValue(o.users));
  c.set("transactions", JsonValue(o.transactions));
  c.set("shoppers", JsonValue(static_cast<std::uint64_t>(o.shoppers)));
  c.set("staff", JsonValue(static_cast<std::uint64_t>(o.staff)));
  c.set("managers", JsonValue(static_cast<std::uint64_t>(o.managers)));
  c.set("realistic", JsonValue(o.realistic));
  c.set("rampSeconds", JsonValue(o.rampSeconds));
  return JsonValue(std::move(c));
}

// Seeds every rule of the workload with zero checks, so that a rule nobody evaluates still shows
// in the report and can be found by finish. A workload other than "social" gets the commerce
// rules.
Scoreboard::Scoreboard(LoadTestOptions o) : targetUsers(o.users), options_(std::move(o)) {
  for (const CheckSpec& c : options_.workload == "social" ? social_checks() : commerce_checks())
    checks_.emplace(std::string(c.name), CheckResult{std::string(c.name), std::string(c.description), {}, 0, 0});
}

// No options means no scoreboard, and the null pointer is what makes default_work choose the
// generic workload.
std::shared_ptr<Scoreboard> Scoreboard::create(std::optional<LoadTestOptions> o) {
  if (!o) return nullptr;
  return std::make_shared<Scoreboard>(std::move(*o));
}

// A failed action counts in both count and errors, and its duration enters the ring like that of a
// successful one, so the percentiles include failures.
void Scoreboard::record_action(std::string_view name, double ms, bool ok) {
  std::lock_guard lock(actions_mu_);
  auto it = actions_.find(name);
  if (it == actions_.end()) it = actions_.emplace(std::string(name), ActionStats{}).first;
  ActionStats& a = it->second;
  ++a.count;
  if (!ok) ++a.errors;
  // Dropping the oldest value before adding keeps the ring at its capacity; count goes on growing.
  if (a.ring.size() >= action_ring_capacity) a.ring.pop_front();
  a.ring.push_back(ms);
}

// The first use of a name creates its counter, so a call with n = 0 makes the name appear with 0.
// These counters reach the report of a social run; a commerce report reads business_ instead.
void Scoreboard::count(std::string_view name, std::uint64_t n) {
  std::lock_guard lock(counters_mu_);
  auto it = named_counters_.find(name);
  if (it == named_counters_.end()) it = named_counters_.emplace(std::string(name), 0).first;
  it->second += n;
}

void Scoreboard::record_delivery(double ms) {
  std::lock_guard lock(deliveries_mu_);
  if (deliveries_.size() >= delivery_ring_capacity) deliveries_.pop_front();
  deliveries_.push_back(ms);
}

// Returns passed unchanged, so a caller can record and branch in one expression. The detail is
// kept for failures alone, and a later pass does not clear lastFailure.
bool Scoreboard::record_check(std::string_view name, bool passed, std::string_view detail) {
  std::lock_guard lock(checks_mu_);
  auto it = checks_.find(name);
  if (it == checks_.end()) it = checks_.emplace(std::string(name), CheckResult{}).first;
  CheckResult& c = it->second;
  ++c.checks;
  if (!passed) {
    ++c.failed;
    c.lastFailure = std::string(detail);
  }
  return passed;
}

// Locks actions_mu_ itself and so must not be called with it held; sample_stats calls it before
// opening its own locked block.
std::uint64_t Scoreboard::total_actions() const {
  std::lock_guard lock(actions_mu_);
  std::uint64_t sum = 0;
  for (const auto& [_, a] : actions_) sum += a.count;
  return sum;
}

// Appends one timeline entry and returns the mark to pass in as previous next time. Rates come
// from the differences between the two marks, whereas errors is the total since the start.
SampleMark Scoreboard::sample_stats(LoadRun& run, const SampleMark& previous) {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = now > previous.at ? std::chrono::duration<double>(now - previous.at).count() : 0.0;
  const std::uint64_t txs = transactions.load();
  const std::uint64_t total = total_actions();
  double p95 = 0;
  std::uint64_t errors = 0;
  {
    std::lock_guard lock(actions_mu_);
    std::vector<double> pooled;
    for (const auto& [_, a] : actions_) {
      // Taking at most 200 values per action limits the weight of a frequent one: rings of 1000
      // and 50 values would contribute 200 and 50 to the pooled percentile.
      append_latest(a.ring, 200, pooled);
      errors += a.errors;
    }
    p95 = percentile(std::span<const double>(pooled), 0.95);
  }
  const auto [cpu, mem] = run.with_stats([](const RunStats& s) { return std::pair{s.cpu, s.memory}; });
  double delivery_p95 = 0;
  {
    std::lock_guard lock(deliveries_mu_);
    std::vector<double> latest;
    append_latest(deliveries_, 300, latest);
    delivery_p95 = percentile(std::span<const double>(latest), 0.95);
  }
  // The floor of one millisecond avoids a division by zero when no time has passed since the
  // previous mark.
  const double period = std::max(elapsed, 0.001);
  {
    std::lock_guard lock(samples_mu_);
    RunSample s;
    // The first entry is at 0 and later ones add the period rounded to whole seconds: after an
    // entry at 10, a period of 5.2 s gives 15. Building on the last entry keeps t rising through
    // the trimming below.
    s.t = samples_.empty() ? 0 : samples_.back().t + static_cast<std::uint64_t>(std::llround(period));
    // The min keeps the unsigned subtraction from wrapping if the count is below the previous
    // mark. With 100 transactions now, 40 before and a period of 5 s, tps is 60 / 5 = 12.
    s.tps = one_decimal(static_cast<double>(txs - std::min(txs, previous.transactions)) / period);
    s.ops = one_decimal(static_cast<double>(total - std::min(total, previous.total)) / period);
    s.p95 = p95;
    s.errors = errors;
    s.users = activeUsers.load();
    s.cpu = one_decimal(cpu);
    s.mem = one_decimal(mem);
    s.lag = lag.load();
    s.deliveryP95 = delivery_p95;
    samples_.push_back(s);
    // The oldest entries go in one block, so the costly shift of the vector is not repeated for
    // each new sample. sample_list_drop must not exceed the size of the list.
    if (samples_.size() > sample_list_limit)
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(sample_list_drop));
  }
  // Stored unrounded, since loadtest_status_json rounds it when writing.
  const double rate = static_cast<double>(total - std::min(total, previous.total)) / period;
  run.with_stats([&](RunStats& s) { s.opsPerSecond = rate; });
  return {now, txs, total};
}

JsonValue Scoreboard::report_json() const {
  JsonObject o;
  {
    std::lock_guard lock(actions_mu_);
    o.set("operations", operation_rows(actions_));
  }
  // Held to the end of the function because deliveries_ is read again for "deliveryMs". The
  // mutexes for checks, samples, phase, options, store and counters are taken while it is held, so
  // code holding one of those must not wait for deliveries_mu_.
  std::lock_guard deliveries(deliveries_mu_);
  JsonValue::Array rules;
  {
    std::lock_guard lock(checks_mu_);
    for (const auto& [_, c] : checks_) rules.push_back(c.to_json());
  }
  o.set("rules", JsonValue(std::move(rules)));
  std::lock_guard samples(samples_mu_);
  JsonValue::Array timeline;
  const std::size_t from = samples_.size() > report_samples ? samples_.size() - report_samples : 0;
  for (std::size_t i = from; i < samples_.size(); ++i) timeline.push_back(samples_[i].to_json());
  o.set("timeline", JsonValue(std::move(timeline)));
  o.set("phase", JsonValue(phase()));
  o.set("finalChecks", JsonValue(finalChecks.load()));
  const LoadTestOptions opts = options();
  o.set("config", options_to_json(opts));
  o.set("targetUsers", JsonValue(targetUsers.load()));
  o.set("activeUsers", JsonValue(activeUsers.load()));
  {
    std::lock_guard lock(store_mu_);
    o.set("store", JsonValue(store_));
  }
  o.set("transactions", JsonValue(transactions.load()));
  JsonObject business;
  // A social run reports whatever names count has created, plus "busy" from the fixed counters; a
  // commerce run reports the fixed list, zeros included.
  if (opts.workload == "social") {
    std::lock_guard lock(counters_mu_);
    business = counters_to_json(named_counters_);
    business.set("busy", JsonValue(get(BusinessCounter::busy)));
  } else {
    for (std::size_t i = 0; i < std::size(business_names); ++i)
      business.set(std::string(business_names[i]), JsonValue(business_[i].load()));
  }
  o.set("business", JsonValue(std::move(business)));
  JsonObject cache;
  for (std::size_t i = 0; i < std::size(cache_names); ++i)
    cache.set(std::string(cache_names[i]), JsonValue(cache_[i].load()));
  o.set("cache", JsonValue(std::move(cache)));
  JsonObject events;
  for (std::size_t i = 0; i < std::size(event_names); ++i)
    events.set(std::string(event_names[i]), JsonValue(events_[i].load()));
  events.set("lag", JsonValue(lag.load()));
  events.set("deliveryMs", three_percentiles(deliveries_));
  o.set("events", JsonValue(std::move(events)));
  return JsonValue(std::move(o));
}

// report_json has released its locks before the verdict takes checks_mu_ again. A check recorded
// in between counts for "passed" but is missing from "rules", so recording has to be over for the
// two to agree.
JsonValue Scoreboard::finish(std::string_view reason, std::uint64_t seconds) const {
  JsonValue report = report_json();
  JsonObject& o = report.as_object();
  o.set("finishedBecause", JsonValue(reason));
  o.set("seconds", JsonValue(seconds));
  o.set("finishedAt", JsonValue(now_rfc3339()));
  // A rule that nothing evaluated was not checked, and what was not checked does not pass.
  bool passed = false;
  JsonValue::Array never;
  {
    std::lock_guard lock(checks_mu_);
    // To pass, a run needs at least one rule, no failed check, and a check recorded for every
    // rule. If 13 commerce rules hold and the 14th was not evaluated, "checksNotRun" has one name
    // and "passed" is false.
    passed = !checks_.empty() && std::none_of(checks_.begin(), checks_.end(),
                                              [](const auto& c) { return c.second.failed > 0; });
    for (const auto& [name, c] : checks_)
      if (c.checks == 0) never.emplace_back(name);
  }
  if (!never.empty()) passed = false;
  o.set("checksNotRun", JsonValue(std::move(never)));
  o.set("passed", JsonValue(passed));
  return report;
}

std::string Scoreboard::phase() const {
  std::lock_guard lock(phase_mu_);
  return phase_;
}

void Scoreboard::set_phase(std::string_view p) {
  std::lock_guard lock(phase_mu_);
  phase_ = std::string(p);
}

void Scoreboard::set_store(std::string s) {
  std::lock_guard lock(store_mu_);
  store_ = std::move(s);
}

// Returns a copy made under the lock, because set_users may change the user count during a run.
LoadTestOptions Scoreboard::options() const {
  std::lock_guard lock(options_mu_);
  return options_;
}

// The number is kept in two places, and the report shows both, as "targetUsers" and as "users"
// inside "config"; changing one alone would make them disagree.
void Scoreboard::set_users(std::uint64_t n) {
  targetUsers = n;
  std::lock_guard lock(options_mu_);
  options_.users = n;
}

// The result is a copy that later checks do not alter; an unknown name gives none, while a rule
// not yet evaluated gives an entry with zero checks.
std::optional<CheckResult> Scoreboard::check(std::string_view name) const {
  std::lock_guard lock(checks_mu_);
  auto it = checks_.find(name);
  if (it == checks_.end()) return std::nullopt;
  return it->second;
}

std::size_t Scoreboard::sample_count() const {
  std::lock_guard lock(samples_mu_);
  return samples_.size();
}

std::optional<JsonValue> Scoreboard::report() const {
  std::lock_guard lock(report_mu_);
  return final_report_;
}

// From here on report has a value, and the status shows this stored report instead of building a
// live one.
void Scoreboard::set_report(JsonValue r) {
  std::lock_guard lock(report_mu_);
  final_report_ = std::move(r);
}

}  // namespace tarvik::server
