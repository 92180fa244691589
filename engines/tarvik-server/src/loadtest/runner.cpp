/*
 * Carries one load test from preparation to its recorded outcome on a thread of its own.
 * start_load_test_runner spawns the thread; load_test_runner prepares the run, calls the given
 * work or default_work, then revokes the run's key, stores the reason and clears running. With a
 * scoreboard the default is run_load_test, which handles commerce and social; without one it is
 * the generic workload. Failures travel as the error of a std::expected, and standard or other
 * exceptions from preparation and work are turned into one.
 */
#include "loadtest/runner.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "loadtest/ai_settings.hpp"
#include "loadtest/ai_client.hpp"
#include "loadtest/commerce/commerce_run.hpp"
#include "loadtest/commerce/store_design.hpp"
#include "loadtest/commerce/store_setup.hpp"
#include "loadtest/generic_workload.hpp"
#include "loadtest/social/social_run.hpp"
#include "runtime/app_state.hpp"

namespace tarvik::server {

namespace {

std::expected<std::string, std::string> default_work(const PreparedRun& prepared,
                                                     const std::shared_ptr<Scoreboard>& scoreboard) {
  if (scoreboard) return run_load_test(prepared, scoreboard);
  return run_generic_workload(prepared);
}

}  // namespace

// A further scoreboard workload needs a name here and a branch in run_load_test, which refuses
// names it does not know. "simple" has no branch there.
bool workload_built(std::string_view workload) {
  return workload == "simple" || workload == "commerce" || workload == "social";
}

std::expected<std::string, std::string> run_load_test(const PreparedRun& prepared,
                                                      const std::shared_ptr<Scoreboard>& board) {
  const Scoreboard& scoreboard = *board;
  LoadRun& run = *prepared.run;
  const LoadTestOptions o = scoreboard.options();
  const std::string txs = o.transactions == 0 ? "until stopped" : std::to_string(o.transactions) + " transactions";
  const std::string pace = o.realistic ? "realistic" : "maximum";
  // A missing key is not an error in this function: no balance is read, args.ai stays unset, and a
  // commerce run is logged as using the built-in store.
  auto key = unseal_ai_key(run);
  if (o.workload == "social") {
    run.log("info", "server",
            "social network load test: " + std::to_string(o.users) + " people (" + std::to_string(o.shoppers) +
                "% members, " + std::to_string(o.staff) + "% creators, " + std::to_string(o.managers) +
                "% moderators), " + txs + ", " + pace + " pace");
  } else {
    run.log("info", "server",
            "e-commerce load test: " + std::to_string(o.users) + " users (" + std::to_string(o.shoppers) +
                "% shoppers, " + std::to_string(o.staff) + "% staff, " + std::to_string(o.managers) + "% managers), " +
                txs + ", " + pace + " pace" + (key ? ", AI-designed store" : ", built-in store (no AI key)"));
  }
  if (key) {
    const Settings s = run.settings();
    const auto balance = check_ai_balance(s.url, *key);
    // Both fields get the same balance, so the spent amount in the status starts from 0.
    run.with_stats([&](RunStats& st) {
      st.balanceAtStart = balance;
      st.balance = balance;
    });
  }
  if (o.workload == "social") {
    auto client =
        std::make_shared<LoadClient>(prepared.context->base_url, prepared.context->key, prepared.context->trust);
    auto social = social::setup_social(run.directory, prepared.run, board, client);
    if (!social) return std::unexpected(social.error());
    social::SocialArgs args;
    if (key) args.ai = std::pair{run.settings().url, *key};
    args.budget = run.budget_usd();
    return social::run_social(*social, args);
  }
  if (o.workload != "commerce") return std::unexpected("the " + o.workload + " workload is not built into this server yet");
  auto client = std::make_shared<LoadClient>(prepared.context->base_url, prepared.context->key, prepared.context->trust);
  std::optional<commerce::AiService> ai;
  if (key) {
    const Settings s = run.settings();
    ai = commerce::AiService{s.url, s.model, *key};
  }
  // Asked before the run number is taken: a refused key leaves no trace of a run.
  auto design = commerce::obtain_store_design(run, ai);
  if (!design) return std::unexpected(design.error());
  auto number = commerce::next_run_number(run.directory);
  if (!number) return std::unexpected(number.error());
  // Design, number and store build on one another, and a failure returns at once, so
  // setup_commerce runs only with a design and a recorded number in hand.
  auto store = commerce::setup_commerce(run, *client, *number, *design);
  if (!store) return std::unexpected(store.error());
  commerce::CommerceArgs args;
  if (key) args.ai = std::pair{run.settings().url, *key};
  args.budget = run.budget_usd();
  auto shared = std::make_shared<commerce::CommerceRun>(client, board, prepared.run, std::move(*store));
  return commerce::run_commerce(shared, args);
}

// Whether the work returns a reason, returns an error or throws, control reaches revoke_run_key
// and the steps after it. An empty work function selects default_work.
void load_test_runner(std::shared_ptr<AppState> app, std::shared_ptr<Scoreboard> scoreboard, RunWork work) {
  auto run = app->loadtest;
  std::expected<std::string, std::string> outcome = std::unexpected(std::string());
  // Stays empty when preparation fails or throws; revoke_run_key is then called with the empty id.
  std::string key_id;
  try {
    auto prepared = prepare_load_test(app);
    if (!prepared) {
      outcome = std::unexpected(prepared.error());
    } else {
      key_id = prepared->key_id;
      outcome = work ? work(*prepared) : default_work(*prepared, scoreboard);
    }
  } catch (const std::exception& e) {
    run->stop = true;
    outcome = std::unexpected("the run failed: " + std::string(e.what()));
  } catch (...) {
    run->stop = true;
    outcome = std::unexpected(std::string("the run failed: "));
  }
  // The run's key dies with the run: nothing outside it may keep using it.
  revoke_run_key(*app, *run, key_id);
  std::string because;
  // An error "x" returned by the work reads "could not start: x"; for an exception with that text
  // it is "could not start: the run failed: x".
  if (!outcome) {
    because = "could not start: " + outcome.error();
    run->log("error", "server", because);
  } else {
    because = std::move(*outcome);
  }
  run->log("info", "server", "load test stopped: " + because);
  run->set_finished_because(because);
  // Cleared last, so whoever sees running as false finds the reason in place and the revocation
  // already attempted.
  run->running = false;
}

void spawn_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

std::expected<void, std::string> start_load_test_runner(std::shared_ptr<AppState> app,
                                                        std::shared_ptr<Scoreboard> scoreboard, RunWork work,
                                                        SpawnThread spawn) {
  auto run = app->loadtest;
  try {
    // scoreboard and work are moved into the closure and are gone if spawn throws; run holds its
    // own reference, so the handler below can still clear running.
    spawn([app, scoreboard = std::move(scoreboard), work = std::move(work)]() mutable {
      // Linux allows 15 characters plus the terminator for a thread name; a longer one is refused
      // and the thread keeps its old name.
      pthread_setname_np(pthread_self(), "loadtest");
      load_test_runner(std::move(app), std::move(scoreboard), std::move(work));
    });
    return {};
  } catch (const std::system_error& e) {
    run->running = false;
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tarvik::server
