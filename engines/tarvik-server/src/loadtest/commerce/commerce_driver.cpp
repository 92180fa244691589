// The life of one commerce run once its shop exists: the background workers, the ramp and
// the user threads, the 500 ms loop with its stop rules and samples, and the two endings (at
// once, or with the drain and the final checks).

#include <cmath>
#include <thread>

#include "loadtest/commerce/commerce_run.hpp"
#include "loadtest/commerce/commerce_text.hpp"
#include "loadtest/run_guard.hpp"

namespace tarvik::server::commerce {

namespace {

using namespace std::chrono_literals;

// Called after the threads already started have been detached: the two stop flags are the signal
// for them to end, and the text goes back as the run's outcome.
std::string abort_run(CommerceRun& run, std::string text) {
  run.load_run->log("error", "server", text);
  run.users_stop = true;
  run.workers_stop = true;
  run.scoreboard->set_phase("finished");
  return text;
}

// Gives -1 when the query fails. In the drain that can never pass for zero queued notifications,
// so a failed count does not end the wait.
std::int64_t single_value(CommerceRun& run, const std::string& sql) {
  auto answer = run.client->query(sql);
  if (!answer) return -1;
  return json_i64(json_cell(*answer, 0, 0));
}

// Adds up the recorded version of each order. Orders start at version 1 and gain one per status
// change, so three orders that are paid, shipped and delivered sum to 6; a consumer still at 5 has
// one change to go.
template <class Map>
std::int64_t version_sum(std::mutex& mu, const Map& m) {
  std::lock_guard lock(mu);
  std::int64_t sum = 0;
  for (const auto& [_, v] : m) sum += v;
  return sum;
}

// Waits until relay, notifier and analytics have caught up with the orders table and no
// notification is queued. It gives up after 900 s in all, after 90 s without a new smallest
// distance, or on an immediate stop.
void drain(CommerceRun& run) {
  const auto began = Clock::now();
  auto progress = began;
  std::int64_t best = INT64_MAX;
  while (Clock::now() - began < 900s && Clock::now() - progress < 90s && !run.load_run->stop_now()) {
    const std::int64_t v = single_value(run, "SELECT COALESCE(sum(version), 0) FROM " + run.table("orders"));
    const std::int64_t r = version_sum(run.relayed_mu, run.relayed_versions);
    const std::int64_t n = version_sum(run.notified_mu, run.notified_versions);
    std::int64_t p = 0;
    {
      std::lock_guard lock(run.analytics_mu);
      for (const auto& [_, e] : run.analytics) p += e.first;
    }
    const std::int64_t q = single_value(run, "SELECT count(*) FROM " + run.table("notifications") + " WHERE status = 'queued'");
    if (r == v && n == v && p == v && q == 0) return;
    // With v = 100, r = 98, n = 97, p = 100 and 4 queued, the distance is 2 + 3 + 0 + 4 = 9. Only
    // a value below the best so far renews the 90 s, so swinging back and forth does not count as
    // progress.
    const std::int64_t distance = std::llabs(v - r) + std::llabs(v - n) + std::llabs(v - p) + std::llabs(q);
    if (distance < best) {
      best = distance;
      progress = Clock::now();
    }
    std::this_thread::sleep_for(500ms);
  }
}

std::uint64_t seconds_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count());
}

}  // namespace

std::string run_commerce(std::shared_ptr<CommerceRun> shared, const CommerceArgs& args) {
  CommerceRun& run = *shared;
  Scoreboard& board = *run.scoreboard;
  LoadRun& load = *run.load_run;
  board.set_phase("running");
  board.set_store(run.store.store_name);

  // The relay starts at the feed's head as it is now, before any user can place an order.
  run.relay_start = read_feed_head(*run.client);

  std::vector<std::thread> others, users;
  auto wait_all = [&] {
    for (auto& t : users)
      if (t.joinable()) t.join();
    for (auto& t : others)
      if (t.joinable()) t.join();
  };
  // A std::thread destroyed while joinable terminates the process, so every early return has to
  // detach first. Each thread's lambda holds its own shared pointer, which keeps the run alive
  // after this function returns.
  auto detach_all = [&] {
    for (auto& t : users)
      if (t.joinable()) t.detach();
    for (auto& t : others)
      if (t.joinable()) t.detach();
  };
  const std::pair<std::string_view, void (*)(std::shared_ptr<CommerceRun>)> workers[] = {
      {"relay", run_order_relay}, {"notifier", run_notifier}, {"analytics", run_order_analytics},
      {"dead-letters", run_dead_letter_watch}};
  for (const auto& [name, body] : workers) {
    try {
      others.push_back(named_thread("loadtest-" + std::string(name), [shared, body] { body(shared); }));
    } catch (const std::system_error& e) {
      detach_all();
      return abort_run(run, "could not start the " + std::string(name) + " thread: " + e.what());
    }
  }
  for (std::string_view channel : channels) {
    try {
      others.push_back(named_thread("loadtest-send-" + std::string(channel),
                                    [shared, c = std::string(channel)] { run_channel_sender(shared, c); }));
    } catch (const std::system_error& e) {
      detach_all();
      return abort_run(run, "could not start the " + std::string(channel) + " sender: " + e.what());
    }
  }
  const auto started = Clock::now();
  try {
    // Runs the ramp about every 500 ms, sleeping in 50 ms slices so that a stop is noticed soon.
    others.push_back(named_thread("loadtest-users", [shared, started] {
      while (!shared->stopping_users()) {
        ramp_commerce_users(*shared, started);
        for (int i = 0; i < 10 && !shared->stopping_users(); ++i) std::this_thread::sleep_for(50ms);
      }
    }));
  } catch (const std::system_error& e) {
    load.log("error", "server", std::string("could not start the thread adding users: ") + e.what());
  }

  SampleMark mark{Clock::now(), 0, board.total_actions()};
  auto last_checks = Clock::now();
  RunGuard guard(args.ai, args.budget);
  bool pool_failed = false;
  std::string outcome;
  for (;;) {
    std::this_thread::sleep_for(500ms);
    if (load.stop.load()) {
      outcome = load.stop_reason();
      break;
    }
    if (auto why = guard.check(load)) {
      outcome = std::move(*why);
      break;
    }
    // One thread per 20 active users, within 4 to 128: 40 users give 4 threads, 1000 give 50, 5000
    // give 128. The pool grows but does not shrink when users are lowered.
    const std::uint64_t target = std::clamp<std::uint64_t>(board.activeUsers.load() / 20, 4, 128);
    while (!pool_failed && users.size() < target) {
      try {
        const std::size_t n = users.size();
        users.push_back(named_thread("loadtest-w" + std::to_string(n), [shared, n] { run_commerce_user(shared, n); }));
      } catch (const std::system_error& e) {
        pool_failed = true;
        load.log("warn", "server",
                 "the pool stays at " + std::to_string(users.size()) + " connections: no more threads (" + e.what() + ")");
      }
    }
    if (Clock::now() - mark.at >= 2s) mark = board.sample_stats(load, mark);
    // An error returned by these periodic checks does not end the run.
    if (Clock::now() - last_checks >= 30s) {
      last_checks = Clock::now();
      (void)check_trial_balance(run);
      (void)check_no_oversell(run);
    }
    // A limit of 0 means none. The count is read once per pass, so it may go somewhat past the
    // limit before the loop ends.
    const std::uint64_t limit = board.options().transactions;
    if (limit != 0 && board.transactions.load() >= limit) {
      outcome = "reached " + std::to_string(limit) + " transactions";
      break;
    }
  }

  // The ending without final checks: "passed" is left null because no verdict was reached, and
  // threads are detached so that the caller need not wait for them.
  auto end_at_once = [&] {
    run.users_stop = true;
    run.workers_stop = true;
    board.sample_stats(load, mark);
    // The stored report reads as the run ends: finished.
    board.set_phase("finished");
    json::JsonValue report = board.finish(outcome, seconds_since(started));
    report.as_object().set("finalChecks", json::JsonValue(false));
    report.as_object().set("passed", json::JsonValue());
    board.set_report(std::move(report));
    detach_all();
    return outcome;
  };
  if (load.stop_now()) return end_at_once();
  board.set_phase("final checks");
  run.users_stop = true;
  load.log("info", "server", outcome + "; letting transactions in flight finish, then the final checks");
  // At most 300 waits of 200 ms, about 60 s, for transactions already begun. New changes after the
  // drain has started would move the sum it is waiting for.
  for (int i = 0; i < 300 && run.in_flight.load() > 0 && !load.stop_now(); ++i) std::this_thread::sleep_for(200ms);
  drain(run);
  if (load.stop_now()) return end_at_once();
  const FinalChecks verdict = run_final_checks(run);
  board.finalChecks = true;
  // The workers stop only now because the drain depends on them to catch up. The flags must be set
  // before wait_all, or the joins would wait on threads that have no reason to end.
  load.stop = true;
  run.workers_stop = true;
  wait_all();
  board.sample_stats(load, mark);
  board.set_phase("finished");
  json::JsonValue report = board.finish(outcome, seconds_since(started));
  verdict.fill_report(report.as_object());
  (void)load.save_report(report);
  board.set_report(std::move(report));
  return outcome;
}

}  // namespace tarvik::server::commerce
