// The life of one social run once its schema exists: the workers and senders, the people
// thread and the user threads, the 500 ms loop with its host and budget guard, samples and
// periodic checks, and the two endings (at once, or with the drain and the final checks).

#include <thread>

#include "loadtest/run_guard.hpp"
#include "loadtest/social/social_run.hpp"

namespace tarvik::server::social {

namespace {

using namespace std::chrono_literals;

// Ends a run whose threads could not all be started. Setting both flags makes the threads already
// running leave their loops. The text is logged and also given back as the reason of the run; no
// report is stored.
std::string abort_social_run(SocialRun& run, std::string text) {
  run.run->log("error", "server", text);
  run.stop_users = true;
  run.stop_workers = true;
  run.scoreboard->set_phase("finished");
  return text;
}

// Whole seconds, rounded down: 1.9 s gives 1. A negative span becomes 0, since the cast to
// unsigned would turn it into a huge number.
std::uint64_t seconds_since(Clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool stopping(const SocialRun& run) { return run.stop_users.load() || run.run->stop.load(); }

}  // namespace

// One thread of the pool. Threads are not tied to people: each takes whichever turn is due, plays
// it and puts the person back with a new due time. The shared pointer is held by value, so the run
// outlives a detached thread.
void social_user_thread(std::shared_ptr<SocialRun> shared) {
  SocialRun& run = *shared;
  while (!stopping(run)) {
    if (run.run->with_stats([](const RunStats& s) { return s.users_paused; })) {
      std::this_thread::sleep_for(300ms);
      continue;
    }
    std::optional<Turn> turn;
    {
      // Popping the turn under the lock gives the person to this thread alone until the turn is
      // pushed back.
      std::lock_guard lock(run.schedule_mu);
      if (!run.schedule.empty() && run.schedule.top().due <= Clock::now()) {
        turn = run.schedule.top();
        run.schedule.pop();
      }
    }
    if (!turn) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    // A person no longer active, or a turn of an earlier activation: not put back.
    if (!turn_current(run, *turn)) continue;
    // Counted around the step so that the final checks can wait for actions in flight.
    run.in_flight.fetch_add(1);
    auto think = social_user_step(run, turn->person);
    run.in_flight.fetch_sub(1);
    // Without realistic pacing the think time is 0 to 19 ms. The option is read again at each
    // turn.
    if (!run.scoreboard->options().realistic) think = std::chrono::milliseconds(draw_below(20));
    // The pause runs from the end of the step. The generation is carried over unchanged, so
    // turn_current can drop the turn if the person was activated anew meanwhile.
    std::lock_guard lock(run.schedule_mu);
    run.schedule.push({Clock::now() + think, turn->person, turn->generation});
  }
}

std::string run_social(std::shared_ptr<SocialRun> shared, const SocialArgs& args) {
  SocialRun& run = *shared;
  Scoreboard& board = *run.scoreboard;
  LoadRun& load = *run.run;
  board.set_phase("running");
  // The relay starts at the feed's head as it is now, before any person can act.
  run.relay_start = feed_head_position(*run.client);

  std::vector<std::thread> background, users;
  // A std::thread destroyed while still joinable terminates the process, so each exit has to
  // detach or join. Detached threads keep the run alive through their own shared pointer.
  auto detach_all = [&] {
    for (auto& t : users)
      if (t.joinable()) t.detach();
    for (auto& t : background)
      if (t.joinable()) t.detach();
  };
  const std::pair<std::string_view, void (*)(std::shared_ptr<SocialRun>)> workers[] = {
      {"relay", social_relay},
      {"notifier", social_notifier},
      {"trending", social_trending},
      {"dead-letters", social_dead_letters}};
  for (const auto& [name, body] : workers) {
    try {
      background.push_back(named_thread("loadtest-" + std::string(name), [shared, body] { body(shared); }));
    } catch (const std::system_error& e) {
      detach_all();
      return abort_social_run(run, "could not start the " + std::string(name) + " thread: " + e.what());
    }
  }
  for (std::string_view channel : social_channels) {
    try {
      background.push_back(named_thread("loadtest-send-" + std::string(channel),
                                        [shared, c = std::string(channel)] { social_sender(shared, c); }));
    } catch (const std::system_error& e) {
      detach_all();
      return abort_social_run(run, "could not start the " + std::string(channel) + " sender: " + e.what());
    }
  }
  const auto started = Clock::now();
  try {
    background.push_back(named_thread("loadtest-users", [shared, started] {
      while (!stopping(*shared)) {
        adjust_people(*shared, started);
        // Sleeps 500 ms in ten steps so that a stop is noticed within about 50 ms.
        for (int i = 0; i < 10 && !stopping(*shared); ++i) std::this_thread::sleep_for(50ms);
      }
    }));
  } catch (const std::system_error& e) {
    load.log("error", "server", std::string("could not start the thread adding people: ") + e.what());
  }

  SampleMark mark{Clock::now(), 0, board.total_actions()};
  auto last_checks = Clock::now();
  RunGuard guard(args.ai, args.budget);
  bool pool_stuck = false;
  // 0 means no limit. The value is read again at the end of each round, so a change to the options
  // takes effect while the run goes on.
  std::uint64_t limit = 0;
  std::string reason;
  for (;;) {
    if (limit != 0 && board.transactions.load() >= limit) {
      reason = "reached " + std::to_string(limit) + " transactions";
      break;
    }
    std::this_thread::sleep_for(500ms);
    if (load.stop.load()) {
      reason = load.stop_reason();
      break;
    }
    if (auto why = guard.check(load)) {
      reason = std::move(*why);
      break;
    }
    // One thread for 20 active users, from 4 to 128: 40 users give 4, 200 give 10, 10000 give 128.
    // The pool only grows.
    const std::uint64_t target = std::clamp<std::uint64_t>(board.activeUsers.load() / 20, 4, 128);
    while (!pool_stuck && users.size() < target) {
      try {
        users.push_back(
            named_thread("loadtest-w" + std::to_string(users.size()), [shared] { social_user_thread(shared); }));
        run.user_threads = users.size();
      } catch (const std::system_error& e) {
        // Stops further attempts, which would otherwise fail and log again every 500 ms.
        pool_stuck = true;
        load.log(
            "warn", "server",
            "the pool stays at " + std::to_string(users.size()) + " connections: no more threads (" + e.what() + ")");
      }
    }
    if (Clock::now() - mark.at >= 2s) mark = board.sample_stats(load, mark);
    if (Clock::now() - last_checks >= 30s) {
      last_checks = Clock::now();
      (void)check_recent_counts(run);
    }
    limit = board.options().transactions;
  }

  // Ends without a verdict: finalChecks is false and passed is null instead of true or false.
  // Threads are detached, not joined, so the end does not wait for an action in progress.
  auto end_at_once = [&] {
    run.stop_users = true;
    run.stop_workers = true;
    board.sample_stats(load, mark);
    board.set_phase("finished");
    json::JsonValue report = board.finish(reason, seconds_since(started));
    report.as_object().set("finalChecks", json::JsonValue(false));
    report.as_object().set("passed", json::JsonValue());
    board.set_report(std::move(report));
    detach_all();
    return reason;
  };
  // A plain stop still gets the drain and the final checks; only stop_now skips them.
  if (load.stop_now()) return end_at_once();
  const std::optional<FinalChecks> verdict = run_social_final_checks(run, reason);
  if (!verdict) return end_at_once();
  board.finalChecks = true;
  load.stop = true;
  run.stop_workers = true;
  // Joined before the last sample and the report, so that no thread of the run still adds to the
  // counters they read.
  for (auto& t : users)
    if (t.joinable()) t.join();
  for (auto& t : background)
    if (t.joinable()) t.join();
  board.sample_stats(load, mark);
  // The stored report reads as the run ends: finished.
  board.set_phase("finished");
  json::JsonValue report = board.finish(reason, seconds_since(started));
  // The verdict goes in after finish() has built the report and before it is saved. set_report
  // comes last because it moves the report away.
  verdict->fill_report(report.as_object());
  (void)load.save_report(report);
  board.set_report(std::move(report));
  return reason;
}

}  // namespace tarvik::server::social
