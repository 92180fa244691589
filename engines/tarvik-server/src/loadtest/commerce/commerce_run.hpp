#pragma once

// The record of one commerce run, shared by reference count between the runner thread and
// every thread the driver starts. The store data are written by the set-up and read-only
// afterwards; every list, queue and map has a mutex of its own, held only to read or change
// it and never across a request or together with another (the one nesting: a scoreboard
// check recorded under `held_locks`, and under the analytics lock).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "loadtest/final_checks.hpp"
#include "loadtest/load_client.hpp"
#include "loadtest/load_run.hpp"
#include "loadtest/ramp.hpp"
#include "loadtest/scoreboard.hpp"

namespace tarvik::server::commerce {

using Clock = std::chrono::steady_clock;

struct CatalogueProduct {
  std::string name;
  std::int64_t id = 0;
  std::int64_t price = 0;   // minor units
  std::int64_t tax_bp = 0;  // basis points
  bool scarce = false;
};

struct Coupon {
  std::string code;
  std::int64_t percent = 0;
};

// What the set-up hands the driver: the shop as it was seeded.
struct StoreData {
  std::string store_name;
  std::string prefix;  // "c{n}_"
  std::vector<std::string> regions;
  std::vector<std::vector<std::int64_t>> region_warehouses;
  std::vector<std::vector<std::int64_t>> region_suppliers;
  std::vector<CatalogueProduct> products;
  std::vector<std::vector<std::size_t>> region_products;  // indexes into products
  std::vector<std::vector<Coupon>> region_coupons;
  std::vector<std::string> carriers;
  std::vector<std::string> search_words;
  std::vector<std::string> customer_names;
  std::vector<std::string> cities;
};

enum class Role : std::uint8_t { shopper, staff, manager };

struct UserSlot {
  std::size_t region = 0;
  std::int64_t customer = 0;
  std::uint64_t cart_adds = 0;
  Role role = Role::shopper;
  // Raised each time the ramp activates the slot; a schedule entry of an older generation is
  // stale and dropped, so a user lowered away and raised again never runs twice at once.
  std::uint64_t generation = 0;
};

struct ScheduleEntry {
  Clock::time_point due;
  std::size_t user = 0;
  std::uint64_t generation = 0;
  // Earliest first; equal instants by the lower user number.
  bool operator>(const ScheduleEntry& o) const { return due != o.due ? due > o.due : user > o.user; }
};

struct RecentKey {
  std::string key;
  std::size_t region = 0;
  std::int64_t customer = 0;
};

struct HeldLock {
  std::string token;
  Clock::time_point granted;
};

struct OrderRef {
  std::int64_t id = 0;
  std::size_t region = 0;
};

struct CommerceRun {
  CommerceRun(std::shared_ptr<LoadClient> c, std::shared_ptr<Scoreboard> s, std::shared_ptr<LoadRun> r, StoreData d)
      : client(std::move(c)), scoreboard(std::move(s)), load_run(std::move(r)), store(std::move(d)) {}

  std::shared_ptr<LoadClient> client;
  std::shared_ptr<Scoreboard> scoreboard;
  std::shared_ptr<LoadRun> load_run;
  const StoreData store;

  std::string table(std::string_view base) const { return store.prefix + std::string(base); }
  std::string stream(std::string_view base) const;

  std::mutex users_mu;
  std::vector<UserSlot> users;
  std::mutex schedule_mu;
  std::priority_queue<ScheduleEntry, std::vector<ScheduleEntry>, std::greater<>> schedule;

  std::mutex paid_mu;
  std::deque<OrderRef> paid_orders;
  std::mutex shipped_mu;
  std::deque<OrderRef> shipped_orders;
  std::mutex delivered_mu;
  std::deque<OrderRef> delivered_orders;
  std::mutex recent_mu;
  std::deque<RecentKey> recent_keys;
  std::mutex invoices_mu;
  std::deque<std::pair<std::string, std::string>> invoice_docs;  // object key, SHA-256 hex
  std::mutex held_mu;
  std::unordered_map<std::string, HeldLock> held_locks;
  std::mutex tokens_mu;
  std::map<std::size_t, std::pair<std::string, Clock::time_point>> region_tokens;

  std::atomic<std::uint64_t> last_summary_refresh{0};
  std::atomic<std::uint64_t> last_busy_warning{0};

  std::mutex relayed_mu;
  std::unordered_map<std::int64_t, std::int64_t> relayed_versions;
  std::mutex notified_mu;
  std::unordered_map<std::int64_t, std::int64_t> notified_versions;
  std::mutex analytics_mu;
  std::unordered_map<std::int64_t, std::pair<std::int64_t, std::string>> analytics;  // version, status

  // The change-feed position the relay starts after, read before any user is active so that
  // no order placed early is missed; none when the head could not be read (the relay then
  // reads from the start, filtered to this run's table).
  std::optional<std::uint64_t> relay_start;

  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<bool> users_stop{false};
  std::atomic<bool> workers_stop{false};

  bool stopping_users() const { return users_stop.load() || load_run->stop.load(); }
};

using Outcome = std::expected<void, std::string>;

// A random 64-bit draw; below n (0 when n is 0).
std::uint64_t draw();
std::uint64_t draw_below(std::uint64_t n);

// ---- Orders (checkout, placement, follow-ups) ----

struct CartLine {
  CatalogueProduct product;
  std::int64_t qty = 1;
};

struct OrderOutcome {
  enum class Kind { placed, refused, failed } kind = Kind::failed;
  std::int64_t order_id = 0;
  std::int64_t total = 0;
  std::string text;  // the refusal or the error
};

// One statement sequence inside a transaction: a refusal or error ends it early.
using TxBody = std::function<std::expected<void, OrderOutcome>(const std::string& tx)>;
// Begin, the body's statements, commit (or rollback when the body ended early); an attempt
// ending in 40001 is started again, at most 10 attempts in all.
OrderOutcome interactive_tx_with_retry(CommerceRun& run, const TxBody& body);

// None when the region has no products.
std::optional<CatalogueProduct> pick_product(CommerceRun& run, std::size_t region);
OrderOutcome place_order(CommerceRun& run, std::size_t region, std::int64_t customer, const std::vector<CartLine>& lines,
                         const std::optional<Coupon>& coupon, const std::string& key);
Outcome resubmit_order(CommerceRun& run);
Outcome shopper_checkout(CommerceRun& run, std::size_t user, std::size_t region, std::int64_t customer);
Outcome ship_order(CommerceRun& run);
Outcome cancel_order(CommerceRun& run);
Outcome list_my_orders(CommerceRun& run, std::size_t region, std::int64_t customer);
Outcome receive_stock(CommerceRun& run, std::size_t region);
Outcome deliver_order(CommerceRun& run);
Outcome return_order(CommerceRun& run);

// The cache script that deletes a lock key only while it still holds the token: one atomic
// step, so that a lease that ran out and went to another holder is never deleted.
inline constexpr std::string_view release_lock_script =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) else return 0 end";

// The cache script that writes a product card (ARGV[1], version ARGV[2], lifetime ARGV[3] s)
// only over an older one: two price changes of one product may reach the cache in the other
// order, and the cache must never go back to the older price.
inline constexpr std::string_view write_newer_card_script =
    "local cur = redis.call('GET', KEYS[1]) "
    "local v = cur and tonumber(string.match(cur, '\"version\":(%-?%d+)')) "
    "if v and v >= tonumber(ARGV[2]) then return 0 end "
    "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[3]) return 1";

// ---- Users ----

std::expected<std::string, std::string> region_token(CommerceRun& run, std::size_t region);
Outcome manager_report(CommerceRun& run, std::size_t region);
std::chrono::milliseconds commerce_user_step(CommerceRun& run, std::size_t user);
void run_commerce_user(std::shared_ptr<CommerceRun> run, std::size_t thread_number);
void ramp_commerce_users(CommerceRun& run, Clock::time_point started);
// Whether a schedule entry taken from the queue is the user's current one: the user is still
// active and the entry belongs to the slot's latest activation.
bool entry_current(CommerceRun& run, const ScheduleEntry& entry);
// What a user's role is by a draw below 100 and the options' shares.
Role role_of(std::uint64_t r, std::uint8_t shoppers, std::uint8_t staff);
// The ramp's goal at this elapsed time, shared with the social workload.
using tarvik::server::ramp_goal;

// ---- Order-event pipeline ----

inline constexpr std::string_view channels[] = {"email", "sms", "push"};
std::optional<std::uint64_t> read_feed_head(LoadClient& client);
void run_order_relay(std::shared_ptr<CommerceRun> run);
void run_notifier(std::shared_ptr<CommerceRun> run);
void run_dead_letter_watch(std::shared_ptr<CommerceRun> run);
void run_channel_sender(std::shared_ptr<CommerceRun> run, std::string channel);
void run_order_analytics(std::shared_ptr<CommerceRun> run);

// ---- Checks ----

Outcome check_no_oversell(CommerceRun& run);
Outcome check_trial_balance(CommerceRun& run);
Outcome check_tenant_isolation(CommerceRun& run, std::size_t region, bool recent);
// Every rule the final checks look at, with its outcome; the driver completes the report's
// verdict with it.
FinalChecks run_final_checks(CommerceRun& run);
// "{"a": 1, "b": 2}" as the analytics check writes its two maps.
std::string status_map_text(const std::map<std::string, std::int64_t>& m);

// ---- Driver ----

struct CommerceArgs {
  std::optional<std::pair<std::string, std::string>> ai;  // url, key
  double budget = 0;
};
std::string run_commerce(std::shared_ptr<CommerceRun> run, const CommerceArgs& args);

}  // namespace tarvik::server::commerce
