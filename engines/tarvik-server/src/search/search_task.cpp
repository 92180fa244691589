// The search task of one database: passes over its change log, between waits for commits.

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "flow/notifiers.hpp"

#include "flow/flow_producers.hpp"
#include "http/client_gone.hpp"
#include "runtime/runtime.hpp"
#include "search/search_service.hpp"
#include "tarvik-storage/engine.hpp"
#include "search/search_registry.hpp"

namespace tarvik::server {

namespace {

constexpr std::chrono::seconds commit_wait{30};
constexpr std::chrono::seconds pause_after_failure{5};

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Takes the task's mark off however the task ends, so that a later index creation or start-up
// can start the database's task again.
struct RunningMark {
  SearchRegistry& registry;
  const std::string& database;
  std::uint64_t ticket;
  ~RunningMark() { registry.unmark_running(database, ticket); }
};

}  // namespace

asio::awaitable<void> search_index_task(std::shared_ptr<AppState> state, std::string database, std::uint64_t ticket) {
  RunningMark mark{*state->search, database, ticket};
  NotifierReceiver commits;
  {
    // The handle only attaches the notifier: held for the task's life, it would keep the
    // database from being dropped.
    auto db = state->engine->database(database);
    if (!db) co_return;
    commits = change_notifier_for(*state, database, *db);
  }
  // Whether the last error shown is a failed pass's: it stays only while passes fail.
  bool failing = false;
  for (;;) {
    // Counted before the pass, so that a commit made while it runs ends the next wait at once.
    commits.catch_up();
    auto pass_job = [s = state.get(), &database]() -> std::optional<std::expected<FollowPass, std::string>> {
      auto db = open_named_database(*s, database);
      if (!db) return std::nullopt;
      auto index = search_index_for(*s, database);
      if (!index) return std::nullopt;
      try {
        return follow_changes_into_indexes(*db, **index);
      } catch (...) {
        return std::nullopt;
      }
    };
    // The database gone, its store not opening, or a pass that ended abnormally end the task.
    // A pass may build a whole index again (one cut short, a log trimmed past it): under an
    // interrupt, a server stop ends it rather than waiting for it.
    auto pass = co_await on_pool_for_client(*state->blocking, {}, 0, std::move(pass_job));
    if (!pass) co_return;
    if (*pass && (*pass)->applied) {
      const AppliedRange& r = *(*pass)->applied;
      search_feed_event(*state, database, r.first, r.last, r.records);
    }
    if (!*pass) {
      state->search->set_last_error(database, std::move(pass->error()));
      failing = true;
      // The changes the pass failed on are still to be applied: the next pass comes after the
      // pause, not after a commit that may never come.
      co_await sleep_for(pause_after_failure);
      continue;
    }
    if ((*pass)->problem) {
      state->search->set_last_error(database, std::move(*(*pass)->problem));
      failing = false;
    } else if (failing && !(*pass)->full) {
      // Caught up with the change log once more: the failure is over.
      state->search->clear_last_error(database);
      failing = false;
    }
    if ((*pass)->full) continue;
    co_await commits.wait(std::chrono::steady_clock::now() + commit_wait);
  }
}

}  // namespace tarvik::server
