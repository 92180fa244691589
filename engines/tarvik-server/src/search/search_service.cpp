// The registry's operations: opening stores, starting tasks, forgetting dropped databases.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "search/search_service.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "search/search_registry.hpp"

namespace tarvik::server {

std::filesystem::path search_file_path(const std::filesystem::path& data_dir, const std::string& database) {
  return data_dir / "databases" / (database + "-search.tarvik");
}

std::expected<std::shared_ptr<search::SearchIndex>, ErrorNote> search_index_for(AppState& state,
                                                                                const std::string& database) {
  // The lambda runs only when the registry holds no store for the name, and it runs under the lock
  // of the open stores, so callers for other databases wait as well. An error is not kept: the
  // next call tries to open again.
  return state.search->open_or_get(
      database, [&]() -> std::expected<std::shared_ptr<search::SearchIndex>, ErrorNote> {
        // An unknown database never gets a search file.
        if (auto db = state.engine->database(database); !db) return std::unexpected(note_of(std::move(db.error())));
        auto opened = search::SearchIndex::open(search_file_path(state.data_dir, database).string());
        if (!opened) return std::unexpected(ErrorNote{std::move(opened.error()), sqlstate::io_error});
        return std::move(*opened);
      });
}

void start_search_index_task(const std::shared_ptr<AppState>& state, const std::string& database,
                             const boost::asio::any_io_executor& executor) {
  // The mark comes before the spawn, so of two calls that arrive together only one starts a task.
  // The ticket travels with the task, which hands it back when it ends.
  auto ticket = state->search->mark_running(database);
  if (!ticket) return;
  boost::asio::co_spawn(executor, search_index_task(state, database, *ticket), boost::asio::detached);
}

void open_search_indexes(const std::shared_ptr<AppState>& state, const boost::asio::any_io_executor& executor) {
  for (const auto& name : state->engine->database_names()) {
    std::error_code ec;
    // With `ec` the test does not throw; a path that cannot be examined counts as having no search
    // file.
    if (std::filesystem::exists(search_file_path(state->data_dir, name), ec) && !ec)
      start_search_index_task(state, name, executor);
  }
}

// A pass still running holds its own pointer to the store, so the store outlives this call until
// that pass lets go.
void drop_search_index_of_database(SearchRegistry& registry, const std::string& database) { registry.forget(database); }

SearchIndexSummary search_index_summary(SearchRegistry& registry, const std::string& database) {
  return registry.summary(database);
}

}  // namespace tarvik::server
