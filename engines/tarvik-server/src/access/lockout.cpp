/*
 * Counts failed attempts per key text in one map under one mutex and tells whether a key has
 * reached its limit. A login that begin_login lets in ends with one call of login_accepted or
 * login_refused; count_unless_locked counts ahead instead, and take_back undoes one such count. An
 * entry holds both the window's failures and the logins in flight, so restarting a window must
 * carry the second number over. Limits come from the caller and are not stored in the entry.
 */
#include "access/lockout.hpp"

#include "access/console_store.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

ErrorNote too_many_attempts_note() { return {"too many failed attempts; wait 15 minutes and try again", sqlstate::configuration_limit_exceeded}; }

std::string email_lockout_key(std::string_view email) {
  // The account lookup's own folding: every spelling that reaches the account (a non-breaking
  // space in front, "É" for "é") counts against one key.
  return "email:" + normal_email(email);
}

std::string login_lockout_key(std::string_view protocol, std::string_view address, std::string_view target) {
  // Neither the protocol nor an address holds a space, so the target, last, cannot pass for them.
  std::string key = "login:";
  key.append(protocol).append(" ").append(address).append(" ").append(target);
  return key;
}

bool FailedAttempts::window_over(const Entry& e, Clock::time_point now) const {
  if (now < e.window_start) return false;  // a clock that went back leaves the window running
  // Whole seconds, cut down: after 899.9 seconds the window still runs, and at 900 it is over. A
  // negative difference would turn huge in the unsigned cast below, which the test above prevents.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - e.window_start).count();
  return static_cast<std::uint64_t>(seconds) >= window_seconds;
}

void FailedAttempts::record_failure(const std::string& key) {
  // Read before the lock is taken, so it can be slightly earlier than a window_start another
  // thread has just stored; window_over treats that window as running.
  auto now = now_();
  std::lock_guard lock(mu_);
  // Entries whose window is over otherwise stay until their key is used again. The full sweep runs
  // only above this size, as it visits the whole map under the lock.
  if (entries_.size() > prune_above)
    std::erase_if(entries_, [&](const auto& kv) { return window_over(kv.second, now); });
  auto [it, inserted] = entries_.try_emplace(key, Entry{0, now});
  if (window_over(it->second, now)) it->second = Entry{0, now, it->second.in_flight};
  ++it->second.count;
}

bool FailedAttempts::begin_login(const std::string& key) {
  auto now = now_();
  std::lock_guard lock(mu_);
  // A false answer marks nothing in flight, so the caller must not follow it with login_accepted
  // or login_refused.
  if (locked_now(key, login_failure_limit, now)) return false;
  if (entries_.size() > prune_above)
    std::erase_if(entries_, [&](const auto& kv) { return window_over(kv.second, now); });
  ++entries_.try_emplace(key, Entry{0, now}).first->second.in_flight;
  return true;
}

// The caller holds mu_ and must not use the iterator afterwards, since the entry may be erased.
void FailedAttempts::drop_if_idle(std::unordered_map<std::string, Entry>::iterator it) {
  if (it->second.count == 0 && it->second.in_flight == 0) entries_.erase(it);
}

void FailedAttempts::login_accepted(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // The entry can be gone while its login is in flight, through clear or a sweep.
  if (it == entries_.end()) return;
  if (it->second.in_flight > 0) --it->second.in_flight;
  drop_if_idle(it);
}

void FailedAttempts::login_refused(const std::string& key) {
  auto now = now_();
  std::lock_guard lock(mu_);
  auto [it, inserted] = entries_.try_emplace(key, Entry{0, now});
  Entry& e = it->second;
  // The entry may have been made anew just above with nothing in flight; an unguarded decrement
  // would wrap the unsigned counter.
  if (e.in_flight > 0) --e.in_flight;
  // The window starts with the first failure, not with the attempt that led to it.
  if (e.count == 0 || window_over(e, now)) e = Entry{0, now, e.in_flight};
  ++e.count;
}

void FailedAttempts::clear(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

bool FailedAttempts::is_locked(const std::string& key, std::uint32_t limit) {
  auto now = now_();
  std::lock_guard lock(mu_);
  return locked_now(key, limit, now);
}

// The caller holds mu_. With a limit of 20, the key is open at 19 failures and locked at 20. An
// ended window is erased or restarted here, so even a check can change the map.
bool FailedAttempts::locked_now(const std::string& key, std::uint32_t limit, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  if (!window_over(it->second, now)) return it->second.count >= limit;
  if (it->second.in_flight == 0)
    entries_.erase(it);
  else
    it->second = Entry{0, now, it->second.in_flight};
  return false;
}

bool FailedAttempts::count_unless_locked(const std::vector<std::pair<std::string, std::uint32_t>>& keys) {
  auto now = now_();
  std::lock_guard lock(mu_);
  // All keys are checked before the first is counted; in a single loop, a locked second key would
  // leave a count on the first.
  for (const auto& [key, limit] : keys)
    if (locked_now(key, limit, now)) return false;
  if (entries_.size() > prune_above)
    std::erase_if(entries_, [&](const auto& kv) { return window_over(kv.second, now); });
  for (const auto& [key, limit] : keys) {
    auto [it, inserted] = entries_.try_emplace(key, Entry{0, now});
    if (window_over(it->second, now)) it->second = Entry{0, now, it->second.in_flight};
    ++it->second.count;
  }
  return true;
}

void FailedAttempts::take_back(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (it->second.count > 0) --it->second.count;
  drop_if_idle(it);
}

std::size_t FailedAttempts::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace {
constexpr std::uint32_t per_address_limit = 20;
constexpr std::uint32_t shared_limit = 100;
constexpr std::string_view shared_key = "links:shared";
}  // namespace

std::expected<std::string, ErrorNote> FailedAttempts::check_link_lockout(
    const std::optional<std::string>& client_address) {
  // Callers without a known address share one key and its limit of 100; the "addr:" prefix keeps
  // an address from matching that key.
  std::string key = client_address ? "addr:" + *client_address : std::string(shared_key);
  std::uint32_t limit = client_address ? per_address_limit : shared_limit;
  if (is_locked(key, limit)) return std::unexpected(too_many_attempts_note());
  return key;
}

bool FailedAttempts::record_link_failure(const std::string& key) {
  record_failure(key);
  // The limit is chosen again from the key's text, so the key must be passed back unchanged.
  return is_locked(key, key == shared_key ? shared_limit : per_address_limit);
}

std::string peer_address(std::string_view peer) {
  // "[::1]:5432" gives "::1".
  if (peer.starts_with('[')) {
    auto close = peer.find(']');
    return std::string(peer.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = peer.rfind(':');
  return std::string(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

}  // namespace tarvik::server
