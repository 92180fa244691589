#pragma once

// Failed-attempt lock-out of the console's account flows and of every credential path (the
// protocol listeners' logins, HTTP credentials, S3 signatures): failures counted per key text in
// a 900-second window that starts with the first failure. Nothing is persisted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/error_note.hpp"

namespace tarvik::server {

class FailedAttempts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t window_seconds = 900;
  static constexpr std::size_t prune_above = 100000;

  // Tests drive time through `now`; the server uses the monotonic clock.
  explicit FailedAttempts(std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : now_(std::move(now)) {}

  void record_failure(const std::string& key);
  void clear(const std::string& key);
  bool is_locked(const std::string& key, std::uint32_t limit);
  std::size_t size() const;

  // Counts an attempt under every key before its credential is tried, unless one of them is
  // locked at its limit (then nothing is counted and the answer is false). Check and count
  // are one step, so parallel attempts cannot all pass the check before any is counted.
  bool count_unless_locked(const std::vector<std::pair<std::string, std::uint32_t>>& keys);
  // Takes back one counted attempt whose credential turned out right, or was never tried.
  void take_back(const std::string& key);

  // A login through a listener or a credential on a request, under its login_lockout_key:
  // begin_login refuses a key locked out by its refusals (false) and otherwise marks an attempt
  // in flight; login_refused counts it as a failure and login_accepted (a right credential, or
  // a failure of the server's own) lets it go. Attempts in flight never lock: a client pool
  // that opens fifty connections at once with the right key logs in fifty times, and wrong
  // guesses in parallel are bounded by the per-address cap on connections not yet logged in.
  bool begin_login(const std::string& key);
  void login_accepted(const std::string& key);
  void login_refused(const std::string& key);
  // The lighter form for paths that answer many requests a second: a look before, a count after
  // a refusal (true when that refusal locked the key).
  bool login_locked(const std::string& key) { return is_locked(key, login_failure_limit); }
  bool record_login_failure(const std::string& key) {
    record_failure(key);
    return is_locked(key, login_failure_limit);
  }
  static constexpr std::uint32_t login_failure_limit = 20;

  // The check before a setup or recovery code is tried: the key to record a failure under, or
  // the 53400 refusal.
  std::expected<std::string, ErrorNote> check_link_lockout(const std::optional<std::string>& client_address);
  // Records a failure under a key from check_link_lockout; true when that key is now locked.
  bool record_link_failure(const std::string& key);

 private:
  struct Entry {
    std::uint32_t count = 0;
    Clock::time_point window_start;
    std::uint32_t in_flight = 0;  // logins begun and not yet answered
  };
  void drop_if_idle(std::unordered_map<std::string, Entry>::iterator it);
  bool window_over(const Entry& e, Clock::time_point now) const;
  bool locked_now(const std::string& key, std::uint32_t limit, Clock::time_point now);

  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

ErrorNote too_many_attempts_note();
// The address part of a peer's "host:port" or "[v6]:port" text, the key its failures count under.
std::string peer_address(std::string_view peer);
// "email:" and the e-mail in the form the console account lookup finds it by (normal_email).
std::string email_lockout_key(std::string_view email);
// The key of a login's failures: its protocol ("pg", "resp", "kafka", "http", "s3", "console"),
// the client's address and the target it named (database, account, access key id or e-mail).
// Failures for one target from one address never lock out that target from another address,
// nor the address's other targets: a NAT neighbour's wrong password stays its own.
std::string login_lockout_key(std::string_view protocol, std::string_view address, std::string_view target);

}  // namespace tarvik::server
