#pragma once

// Engine: the SQL engine's top-level state over the data directory.
//
//   DATA/system.tarvik              the system store (server keys, the database list)
//   DATA/databases/NAME.tarvik      one store per database, beside the other engines' files
//   DATA/dropped/NAME-SECONDS.*     files of dropped databases, never read again
//
// The registry maps database names to open handles. Create and drop hold its write lock for
// their whole run, so they never overlap and lookups wait while one runs. Lock order: the
// registry lock, then the system store's writer slot.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tarvik-storage/value_cipher.hpp"
#include "tarvik-storage/key_store.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/database.hpp"

namespace tarvik::inline storage {

class ReplicationLog;

struct DatabaseSummary {
  std::string name;
  std::string created;
  std::uint64_t bytes = 0;
  std::uint64_t tables = 0;
  std::uint64_t rows = 0;
  bool system = false;
  bool encrypted = false;
};

struct CreatedDatabase {
  DatabaseSummary summary;
  ApiKey key;
  std::string secret;
};

struct ResolvedKey {
  std::optional<std::string> database;  // none: a key of the system store
  ApiKey key;
};

class Engine {
 public:
  // A new data directory; also returns the initial admin key's secret (shown once).
  // `statements` runs the statements of every database the engine opens or creates.
  static std::expected<std::pair<std::unique_ptr<Engine>, std::string>, SqlError> init(
      const std::filesystem::path& data, const std::optional<Key32>& master_key,
      std::shared_ptr<StatementEngine> statements);
  // `rotating_to`: the new key of a key rotation (see open_database_file).
  static std::expected<std::unique_ptr<Engine>, SqlError> open(const std::filesystem::path& data,
                                                               const std::optional<Key32>& master_key,
                                                               std::shared_ptr<StatementEngine> statements,
                                                               const std::optional<Key32>& rotating_to = std::nullopt);

  const std::filesystem::path& data_dir() const { return data_; }
  Database& system() { return *system_; }
  const std::shared_ptr<Database>& system_handle() const { return system_; }
  const std::optional<Key32>& master_key() const { return master_key_; }
  const std::shared_ptr<StatementEngine>& statement_engine() const { return statements_; }

  std::expected<std::shared_ptr<Database>, SqlError> database(const std::string& name) const;
  std::vector<std::string> database_names() const;
  // The system store first, then every database by name.
  std::expected<std::vector<DatabaseSummary>, SqlError> database_stats() const;

  std::expected<CreatedDatabase, SqlError> create_database(const Principal& caller, const std::string& name);
  std::expected<std::filesystem::path, SqlError> drop_database(const Principal& caller, const std::string& name);
  std::expected<ApiKeyCreated, SqlError> create_database_key(const Principal& caller, const std::string& name,
                                                             const NewKey& request);
  std::expected<std::optional<ResolvedKey>, SqlError> resolve_key(const std::string& secret);
  std::optional<ResolvedKey> find_key_by_id(const std::string& id);
  std::optional<ApiKey> key_record(const std::optional<std::string>& database, const std::string& id);

  void register_database(const std::string& name, std::shared_ptr<Database> db);
  std::expected<void, SqlError> retire_database(const std::string& name);
  std::expected<void, SqlError> rotate_master_key(const Key32& new_key, const Key32& current_key);

  // Serving replicas: hooks the system store and every open database store to the log, then
  // keeps it, so that creations and drops are recorded too. None while nobody is served.
  void set_replication_log(std::shared_ptr<ReplicationLog> log);
  std::shared_ptr<ReplicationLog> replication_log() const;
  // Sets or clears the read-only replica mark of every open store.
  void set_replica(bool flag);

 private:
  Engine(std::filesystem::path data, std::shared_ptr<Database> system, std::optional<Key32> key,
         std::shared_ptr<StatementEngine> statements)
      : data_(std::move(data)), system_(std::move(system)), master_key_(key), statements_(std::move(statements)) {}
  // Whether the system store places the key of that id in the database of that name.
  bool key_placed_in(Database& db, const std::string& name, const std::string& id);

  std::filesystem::path data_;
  std::shared_ptr<Database> system_;
  std::optional<Key32> master_key_;
  std::shared_ptr<StatementEngine> statements_;
  mutable std::shared_mutex registry_mutex_;
  std::map<std::string, std::shared_ptr<Database>> registry_;
  mutable std::mutex replication_mu_;
  std::shared_ptr<ReplicationLog> replication_log_;
};

std::filesystem::path system_database_path(const std::filesystem::path& data);

// The console's record of who accepted which version of the terms of use, kept in the system
// store's "meta" tree under "terms_acceptance".
std::expected<void, SqlError> record_terms_acceptance(Engine& engine, std::string_view email,
                                                      std::string_view version);
std::filesystem::path database_file_path(const std::filesystem::path& data, const std::string& name);
std::filesystem::path stream_file_path(const std::filesystem::path& data, const std::string& name);

std::expected<void, SqlError> check_database_name(const std::string& name);
std::expected<void, SqlError> check_object_name(const std::string& name);
std::expected<void, SqlError> check_legacy_files(const std::filesystem::path& data);
// Fails, naming the reason, when the file cannot be looked up (a data directory of another
// user, say), so that such a file is not taken for one that is missing.
std::expected<void, SqlError> check_reachable(const std::filesystem::path& file);

}  // namespace tarvik::storage
