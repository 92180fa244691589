#pragma once

// Full-text search on the server side: each database's search store, opened on first use and
// shared through the registry; the build of an index from its table; the pass that follows the
// database's change log into its indexes; and the task per database that runs those passes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/app_state.hpp"
#include "http/error_note.hpp"
#include "endpoint/named_database.hpp"
#include "search/search_registry.hpp"
#include "tarvik-search/search_index.hpp"

namespace tarvik::server {

// DATA/databases/NAME-search.tarvik
std::filesystem::path search_file_path(const std::filesystem::path& data_dir, const std::string& database);

// The database's open search store, opening (and creating) its file on first use; the engine's
// 3D000 for an unknown database, which gets no file.
std::expected<std::shared_ptr<search::SearchIndex>, ErrorNote> search_index_for(AppState& state,
                                                                                const std::string& database);

// Starts the database's search task on the executor unless one is marked as running.
void start_search_index_task(const std::shared_ptr<AppState>& state, const std::string& database,
                             const boost::asio::any_io_executor& executor);
// At start-up: a task for every open database that has a search file.
void open_search_indexes(const std::shared_ptr<AppState>& state, const boost::asio::any_io_executor& executor);
// After a database is dropped: its store handle, task mark and last error are forgotten.
void drop_search_index_of_database(SearchRegistry& registry, const std::string& database);
SearchIndexSummary search_index_summary(SearchRegistry& registry, const std::string& database);

// What a build or a pass did; `problem` names the last row it had to skip.
struct BuildResult {
  std::uint64_t indexed = 0;
  std::optional<std::string> problem;
};
struct AppliedRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t records = 0;
};
struct FollowPass {
  // The pass read a whole batch, built the indexes again, or carried an index whose build it
  // could not finish over a schema change: the next one runs at once.
  bool full = false;
  std::optional<AppliedRange> applied;
  std::optional<std::string> problem;
};

inline constexpr std::size_t build_page_rows = 500;
// Rows a build indexes in one commit of the search store: a commit puts its postings in key
// order in one pass, so that the fewer the commits, the fewer times each leaf of the terms
// tree is copied, checksummed and written.
inline constexpr std::size_t build_commit_rows = 20000;
inline constexpr std::size_t follow_batch = 500;

// A table of the schema listing (`describe_schema`), none when it has none of that name, and
// the names of its columns.
const json::JsonValue* schema_table(const json::JsonValue& schema, std::string_view name);
std::set<std::string, std::less<>> schema_columns(const json::JsonValue& table);

// The definition of an index on `asked`'s table, fields and tenant column, checked against
// the schema listing (`describe_schema`): the table's primary key becomes its key, and every
// field and the tenant column must be columns of the table. A refusal is the client's answer.
std::expected<search::IndexConfig, ErrorNote> index_definition(const json::JsonValue& schema, search::IndexConfig asked);

// Blocking. Stores a definition that `index_definition` checked, marked as being built, and
// builds it. A build that fails because its table changed since the check leaves the table's
// index as it was, as though the change had come first, and answers what the check answers
// now (40001 when it passes again); any other failure is 58030 with the build's text.
std::expected<BuildResult, ErrorNote> create_search_index(const DatabaseRef& db, search::SearchIndex& index,
                                                          const search::IndexConfig& config);
// Blocking. Indexes every row of the config's table, page by page in key order, after clearing
// the table's documents. `failed_statement`, when given, receives the error of the table's
// statement that ended the build.
std::expected<BuildResult, std::string> build_search_index(const DatabaseRef& db, search::SearchIndex& index,
                                                           const search::IndexConfig& config,
                                                           std::optional<values::SqlError>* failed_statement = nullptr);
// Blocking. The rebuild of a table's index: `build_search_index` with the definition stored
// when the build gets the definitions' hold, none (and nothing built) when the table has no
// index by then. A definition read before the hold may have been dropped or replaced since.
// One that fails because its table changed (renamed or dropped, or a column it names) is 40001
// while the follower has changes to carry it over, else what the check of a new definition
// would answer.
std::expected<std::optional<BuildResult>, ErrorNote> rebuild_search_index(const DatabaseRef& db,
                                                                          search::SearchIndex& index,
                                                                          const std::string& table);
// Blocking. One batch of the change log after the checkpoint, applied to the indexes.
std::expected<FollowPass, std::string> follow_changes_into_indexes(const DatabaseRef& db,
                                                                   search::SearchIndex& index);

// The database's search task: a pass, then a wait for the next commit (30 s at most; none after
// a full pass; 5 s more after a failed one), until the database or its store cannot be opened.
// `ticket` is the task's running mark (SearchRegistry::mark_running), taken off on every way out.
boost::asio::awaitable<void> search_index_task(std::shared_ptr<AppState> state, std::string database,
                                               std::uint64_t ticket);

}  // namespace tarvik::server
