#include "tarvik-storage/engine.hpp"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "tarvik-values/datetime.hpp"
#include "tarvik-json/record.hpp"
#include "tarvik-storage/replication_log.hpp"
#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "vellistor/folder_sync.hpp"

namespace fs = std::filesystem;

namespace tarvik::inline storage {

namespace {

struct DatabaseRecord {
  std::string name;
  std::string created_at;
  static const JsonRecord<DatabaseRecord>& json_record() {
    static const JsonRecord<DatabaseRecord> r("struct DatabaseRecord", {
        field("name", &DatabaseRecord::name),
        field("createdAt", &DatabaseRecord::created_at),
    });
    return r;
  }
};

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

Principal internal_admin() {
  Principal p;
  p.role = "admin";
  p.admin = true;
  return p;
}

std::string store_initialized(Database& db) {
  auto snap = db.begin_snapshot();
  if (!snap) return "";
  auto v = snap->get_meta("initialized");
  return v && *v ? **v : "";
}

// The second of the stamp under which a dropped database's files are kept: the current one,
// or the next one under which none of its kept names is taken yet. A name dropped twice within
// one second would otherwise be moved onto the files kept by the first drop and replace them.
std::string free_drop_stamp(const fs::path& dropped, const std::string& name) {
  for (std::uint64_t seconds = static_cast<std::uint64_t>(now_micros() / 1000000);; ++seconds) {
    const std::string stem = name + "-" + std::to_string(seconds);
    bool taken = present(dropped / (stem + ".tarvik")) || present(dropped / (stem + "-cache.journal")) ||
                 present(dropped / (stem + "-objects"));
    for (const char* kind : {"streams", "cache", "objects", "search"})
      taken = taken || present(dropped / (stem + "-" + kind + ".tarvik"));
    if (!taken) return std::to_string(seconds);
  }
}

// Makes the folder for dropped databases; a failure is the error text of a create.
std::expected<void, SqlError> make_dropped_folder(const fs::path& dropped) {
  if (auto made = vellistor::make_folders(dropped); !made)
    return std::unexpected(SqlError{sqlstate::io_error, "cannot create " + made.error().message});
  return {};
}

// A file moved aside is kept only once both folders hold the move: otherwise a power loss could
// put it back under the database's name, or lose it from both.
std::expected<void, SqlError> sync_folders(std::initializer_list<fs::path> folders) {
  for (const fs::path& f : folders)
    if (auto synced = vellistor::sync_folder(f); !synced)
      return std::unexpected(SqlError{sqlstate::io_error, "cannot move the file aside: " + synced.error().message});
  return {};
}

SqlError no_such_database(const std::string& name) {
  return SqlError{sqlstate::invalid_catalog_name, "database \"" + name + "\" does not exist"};
}

}  // namespace

fs::path system_database_path(const fs::path& data) { return data / "system.tarvik"; }
fs::path database_file_path(const fs::path& data, const std::string& name) {
  return data / "databases" / (name + ".tarvik");
}
fs::path stream_file_path(const fs::path& data, const std::string& name) {
  return data / "databases" / (name + "-streams.tarvik");
}

std::expected<void, SqlError> check_database_name(const std::string& name) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  bool ok = !name.empty() && name.size() <= 63 && lower(name[0]);
  for (char c : name) ok = ok && (lower(c) || (c >= '0' && c <= '9') || c == '_');
  if (!ok)
    return std::unexpected(SqlError{
        sqlstate::invalid_parameter_value, "a database name is 1\u201363 lowercase letters, digits and underscores, starting with a letter"});
  for (const char* reserved : {"postgres", "template0", "template1", "system", "tarvik"})
    if (name == reserved) return std::unexpected(SqlError{sqlstate::invalid_parameter_value, "\"" + name + "\" is reserved"});
  return {};
}

std::expected<void, SqlError> check_object_name(const std::string& name) {
  if (name.empty() || name.size() >= 64 || name.starts_with("tarvik_"))
    return std::unexpected(
        SqlError{sqlstate::invalid_parameter_value, "invalid name \"" + name + "\" (1\u201363 characters, not starting with tarvik_)"});
  return {};
}

std::expected<void, SqlError> check_reachable(const fs::path& file) {
  std::error_code ec;
  (void)fs::symlink_status(file, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
  return std::unexpected(SqlError{sqlstate::io_error, "cannot open " + file.string() + ": " + ec.message()});
}

std::expected<void, SqlError> check_legacy_files(const fs::path& data) {
  for (const char* legacy : {"tarvik.db", "system.db"}) {
    fs::path p = data / legacy;
    if (present(p))
      return std::unexpected(SqlError{
          sqlstate::io_error, p.string() + " comes from an earlier preview of Tarvik that used an older storage format; "
                                "convert it with that preview's converter before starting"});
  }
  return {};
}

std::expected<std::pair<std::unique_ptr<Engine>, std::string>, SqlError> Engine::init(
    const fs::path& data, const std::optional<Key32>& master_key, std::shared_ptr<StatementEngine> statements) {
  TARVIK_TRY(check_legacy_files(data));
  if (present(system_database_path(data))) {
    if (!unfinished_data_file(system_database_path(data).string()))
      return std::unexpected(SqlError{sqlstate::duplicate_object, data.string() + " already holds a Tarvik server"});
    // An init stopped before its first commit: the file holds nothing, and left in place it
    // would refuse every later init and every start.
    std::error_code ec;
    fs::remove(system_database_path(data), ec);
    if (ec)
      return std::unexpected(SqlError{sqlstate::io_error, "cannot remove " + system_database_path(data).string() +
                                                              ", which an earlier init left unfinished: " + ec.message()});
  }
  // A data directory made here lasts in its parent before the system store goes into it.
  if (auto made = vellistor::make_folders(data / "databases"); !made)
    return std::unexpected(SqlError{sqlstate::io_error, "cannot create " + made.error().message});
  auto system = TARVIK_TRY(init_database_file(system_database_path(data).string(), master_key, statements));
  auto key = KeyStore::create(*system, internal_admin(), admin_identity("initial admin"));
  if (!key) return std::unexpected(key.error());
  std::unique_ptr<Engine> e(new Engine(data, std::move(system), master_key, std::move(statements)));
  return std::pair{std::move(e), std::move(key->secret)};
}

std::expected<std::unique_ptr<Engine>, SqlError> Engine::open(const fs::path& data,
                                                              const std::optional<Key32>& master_key,
                                                              std::shared_ptr<StatementEngine> statements,
                                                              const std::optional<Key32>& rotating_to) {
  TARVIK_TRY(check_legacy_files(data));
  if (!present(system_database_path(data))) {
    TARVIK_TRY(check_reachable(system_database_path(data)));
    return std::unexpected(SqlError{sqlstate::io_error, "no Tarvik server in " + data.string() + "; run `tarvik init --data " +
                                                 data.string() + "` first"});
  }
  auto system =
      TARVIK_TRY(open_database_file(system_database_path(data).string(), master_key, statements, rotating_to));
  std::vector<DatabaseRecord> records;
  {
    StorageTx snap = TARVIK_TRY(system->begin_snapshot());
    auto pairs = TARVIK_TRY(snap.scan_tree("databases"));
    for (auto& [k, v] : pairs) {
      auto r = decode_json<DatabaseRecord>(v);
      if (!r) return std::unexpected(SqlError::from_json(r.error()));
      records.push_back(std::move(*r));
    }
  }
  std::unique_ptr<Engine> e(new Engine(data, std::move(system), master_key, statements));
  for (auto& r : records) {
    const fs::path file = database_file_path(data, r.name);
    // A database listed without its file is what a replica's copy from its primary left, in
    // builds that wrote the system store first, when a full disk or a kill stopped it before
    // that database's file. Running init is no way out: the refusal names what helps.
    if (!present(file))
      return std::unexpected(SqlError{
          sqlstate::io_error, "database \"" + r.name + "\" is listed in " + system_database_path(data).string() +
                                  " but its file " + file.string() +
                                  " is missing; put the file back, or, on a replica, remove " +
                                  system_database_path(data).string() + " so that its next start copies the primary again"});
    e->registry_[r.name] = TARVIK_TRY(open_database_file(file.string(), master_key, statements, rotating_to));
  }
  return e;
}

std::expected<std::shared_ptr<Database>, SqlError> Engine::database(const std::string& name) const {
  std::shared_lock lock(registry_mutex_);
  auto it = registry_.find(name);
  if (it == registry_.end()) return std::unexpected(no_such_database(name));
  return it->second;
}

std::vector<std::string> Engine::database_names() const {
  std::shared_lock lock(registry_mutex_);
  std::vector<std::string> out;
  for (auto& [n, d] : registry_) out.push_back(n);
  return out;
}

std::expected<std::vector<DatabaseSummary>, SqlError> Engine::database_stats() const {
  std::vector<DatabaseSummary> out;
  out.push_back({"system", store_initialized(*system_), system_->store().stats().size_bytes, 0, 0, true,
                 system_->cipher() != nullptr});
  std::shared_lock lock(registry_mutex_);
  for (auto& [name, db] : registry_) {
    auto tables = TARVIK_TRY(db->table_stats());
    std::uint64_t rows = 0;
    for (auto& t : tables) rows += t.second;
    out.push_back({name, store_initialized(*db), db->store().stats().size_bytes, tables.size(), rows, false,
                   db->cipher() != nullptr});
  }
  return out;
}

std::expected<CreatedDatabase, SqlError> Engine::create_database(const Principal& caller,
                                                                 const std::string& name) {
  return contain_faults([&]() -> std::expected<CreatedDatabase, SqlError> {
    if (!caller.admin) return std::unexpected(SqlError{sqlstate::insufficient_privilege, "creating databases needs admin rights"});
    TARVIK_TRY(check_database_name(name));
    std::unique_lock lock(registry_mutex_);
    if (registry_.contains(name))
      return std::unexpected(SqlError{sqlstate::duplicate_database, "database \"" + name + "\" already exists"});
    const fs::path path = database_file_path(data_, name);
    if (present(path))
      return std::unexpected(
          SqlError{sqlstate::duplicate_database, "a file for database \"" + name + "\" is already in " + path.string()});
    auto db = TARVIK_TRY(init_database_file(path.string(), master_key_, statements_));
    // From here on a failure must leave no trace: the new file goes again, unless the records
    // naming it may have reached the system store after all.
    bool maybe_recorded = false;
    auto made = [&]() -> std::expected<CreatedDatabase, SqlError> {
      // Replicas get the new store whole, before any of its own commits or its registry
      // records reach them.
      if (auto log = replication_log()) {
        attach_replication_hook(db->store(), name, log);
        auto [commit, copy] = TARVIK_TRY(snapshot_store_bytes(db->store(), data_));
        log->append(ReplicationRecord{0, DatabaseCreated{name, commit, std::move(copy)}});
      }
      ApiKeyCreated key = TARVIK_TRY(KeyStore::create(*db, caller, admin_identity("connection")));
      const std::string created_at = format_timestamp(now_micros());
      // The records and the audit entry commit together, so a failed create leaves neither.
      StorageTx tx = TARVIK_TRY(begin_store_write(system_->store(), system_->cipher()));
      TARVIK_TRY(tx.put("databases", name, encode_json(DatabaseRecord{name, created_at})));
      TARVIK_TRY(tx.put("key_databases", sha256_hex(key.secret), name));
      JsonObject detail;
      detail.set("key", JsonValue(key.key.id));
      detail.set("name", JsonValue(name));
      TARVIK_TRY(append_audit(tx, caller, {AuditNote{"database.create", JsonValue(std::move(detail))}}));
      if (auto committed = std::move(tx).commit(); !committed) {
        // A commit that failed while writing its header may be on the file all the same; the
        // store then refuses every writer until it is opened again, and that opening may find
        // the records, which need the file.
        auto writer = system_->store().begin_write();
        maybe_recorded = !writer && writer.error().kind == vellistor::StoreErrorKind::Failed;
        return std::unexpected(std::move(committed).error());
      }
      DatabaseSummary s{name, created_at, db->store().stats().size_bytes, 0, 0, false, db->cipher() != nullptr};
      return CreatedDatabase{std::move(s), std::move(key.key), std::move(key.secret)};
    }();
    if (!made) {
      db.reset();
      std::error_code ec;
      if (!maybe_recorded) fs::remove(path, ec);
      return std::unexpected(made.error());
    }
    registry_[name] = std::move(db);
    return made;
  });
}

std::expected<fs::path, SqlError> Engine::drop_database(const Principal& caller, const std::string& name) {
  return contain_faults([&]() -> std::expected<fs::path, SqlError> {
    if (!caller.admin) return std::unexpected(SqlError{sqlstate::insufficient_privilege, "dropping databases needs admin rights"});
    if (name == "system") return std::unexpected(SqlError{sqlstate::insufficient_privilege, "the system database cannot be dropped"});
    std::unique_lock lock(registry_mutex_);
    auto it = registry_.find(name);
    if (it == registry_.end()) return std::unexpected(no_such_database(name));
    if (it->second.use_count() > 1)
      return std::unexpected(
          SqlError{sqlstate::object_in_use, "database \"" + name + "\" is being used; try again in a moment"});
    // The records go first; only once they are gone is the handle closed and the file moved,
    // so a failed drop leaves the database as it was.
    {
      StorageTx tx = TARVIK_TRY(begin_store_write(system_->store(), system_->cipher()));
      TARVIK_TRY(tx.del("databases", name));
      auto keys = TARVIK_TRY(tx.scan_tree("key_databases"));
      for (auto& [k, v] : keys)
        if (v == name) TARVIK_TRY(tx.del("key_databases", k));
      TARVIK_TRY(std::move(tx).commit());
    }
    if (auto log = replication_log()) log->append(ReplicationRecord{0, DatabaseDropped{name}});
    registry_.erase(it);  // the last handle: the store file closes
    const fs::path dropped = data_ / "dropped";
    std::error_code ec;
    TARVIK_TRY(make_dropped_folder(dropped));
    const std::string seconds = free_drop_stamp(dropped, name);
    const fs::path kept = dropped / (name + "-" + seconds + ".tarvik");
    fs::rename(database_file_path(data_, name), kept, ec);
    if (ec) return std::unexpected(SqlError{sqlstate::io_error, "cannot move the file aside: " + ec.message()});
    const fs::path dbs = data_ / "databases";
    auto move_if = [&](const fs::path& from, const fs::path& to) {
      std::error_code e2;
      if (present(from)) fs::rename(from, to, e2);
    };
    for (const char* kind : {"streams", "cache", "objects", "search"})
      move_if(dbs / (name + "-" + kind + ".tarvik"), dropped / (name + "-" + seconds + "-" + kind + ".tarvik"));
    move_if(dbs / (name + "-cache.journal"), dropped / (name + "-" + seconds + "-cache.journal"));
    move_if(data_ / "objects" / name, dropped / (name + "-" + seconds + "-objects"));
    TARVIK_TRY(sync_folders({dropped, dbs}));
    if (present(data_ / "objects")) TARVIK_TRY(sync_folders({data_ / "objects"}));
    // The drop is complete: an audit entry that cannot be written does not turn it into a
    // failure (it is left for the next write of the system store instead).
    JsonObject detail;
    detail.set("keptAt", JsonValue(kept.string()));
    detail.set("name", JsonValue(name));
    std::vector<AuditNote> notes{AuditNote{"database.drop", JsonValue(std::move(detail))}};
    auto w = system_->store().begin_write_until(std::chrono::milliseconds(20));
    bool written = false;
    if (w && *w) {
      StorageTx tx = StorageTx::direct(std::move(**w), system_->cipher());
      written = append_audit(tx, caller, notes) && std::move(tx).commit();
    }
    if (!written) system_->parts().runner->queue_audit_notes(system_->parts(), caller, std::move(notes));
    return kept;
  });
}

std::expected<ApiKeyCreated, SqlError> Engine::create_database_key(const Principal& caller,
                                                                   const std::string& name,
                                                                   const NewKey& request) {
  auto db = TARVIK_TRY(database(name));
  ApiKeyCreated key = TARVIK_TRY(KeyStore::create(*db, caller, request));
  StorageTx tx = TARVIK_TRY(begin_store_write(system_->store(), system_->cipher()));
  TARVIK_TRY(tx.put("key_databases", sha256_hex(key.secret), name));
  TARVIK_TRY(std::move(tx).commit());
  return key;
}

std::expected<std::optional<ResolvedKey>, SqlError> Engine::resolve_key(const std::string& secret) {
  const std::string digest = sha256_hex(secret);
  std::optional<std::string> name;
  {
    // One snapshot of the system store for its own keys and the map to the other databases.
    StorageTx snap = TARVIK_TRY(system_->begin_snapshot());
    auto sys = TARVIK_TRY(KeyStore::find_by_digest(snap, digest));
    if (sys) return std::optional<ResolvedKey>(ResolvedKey{std::nullopt, std::move(*sys)});
    name = TARVIK_TRY(snap.get("key_databases", digest));
  }
  if (!name) return std::optional<ResolvedKey>();
  auto db = database(*name);
  if (!db) return std::optional<ResolvedKey>();
  auto key = TARVIK_TRY(KeyStore::find_by_digest(**db, digest));
  if (!key) return std::optional<ResolvedKey>();
  return std::optional<ResolvedKey>(ResolvedKey{*name, std::move(*key)});
}

std::optional<ResolvedKey> Engine::find_key_by_id(const std::string& id) {
  if (auto k = KeyStore::get(*system_, id); k && *k) return ResolvedKey{std::nullopt, std::move(**k)};
  std::vector<std::pair<std::string, std::shared_ptr<Database>>> all;
  {
    std::shared_lock lock(registry_mutex_);
    all.assign(registry_.begin(), registry_.end());
  }
  for (auto& [n, db] : all)
    if (auto k = KeyStore::get(*db, id); k && *k && key_placed_in(*db, n, id)) return ResolvedKey{n, std::move(**k)};
  return std::nullopt;
}

// A database restored from another's backup holds that database's key records as well. The
// system store says which database a key belongs to, as it does for a lookup by secret: a copy
// elsewhere would open the wrong database, and stay usable after the owner revoked the key.
bool Engine::key_placed_in(Database& db, const std::string& name, const std::string& id) {
  auto digests = [&]() -> std::expected<std::vector<KeyValue>, SqlError> {
    StorageTx snap = TARVIK_TRY(db.begin_snapshot());
    return snap.scan_tree("key_hashes");
  }();
  if (!digests) return false;
  for (const auto& [digest, key_id] : *digests) {
    if (key_id != id) continue;
    auto placed = [&]() -> std::expected<std::optional<std::string>, SqlError> {
      StorageTx snap = TARVIK_TRY(system_->begin_snapshot());
      return snap.get("key_databases", digest);
    }();
    return placed && *placed == name;
  }
  return false;
}

std::optional<ApiKey> Engine::key_record(const std::optional<std::string>& name, const std::string& id) {
  std::shared_ptr<Database> db = system_;
  if (name) {
    auto d = database(*name);
    if (!d) return std::nullopt;
    db = *d;
  }
  auto k = KeyStore::get(*db, id);
  if (!k || !*k) return std::nullopt;
  return std::move(**k);
}

void Engine::register_database(const std::string& name, std::shared_ptr<Database> db) {
  std::shared_ptr<Database> old;
  std::unique_lock lock(registry_mutex_);
  auto& slot = registry_[name];
  old = std::exchange(slot, std::move(db));
  lock.unlock();  // the old handle may wait for its commit thread; not under the lock
}

std::expected<void, SqlError> Engine::retire_database(const std::string& name) {
  std::unique_lock lock(registry_mutex_);
  auto it = registry_.find(name);
  if (it == registry_.end()) return {};
  registry_.erase(it);
  const fs::path dropped = data_ / "dropped";
  std::error_code ec;
  TARVIK_TRY(make_dropped_folder(dropped));
  const fs::path from = name == "system" ? system_database_path(data_) : database_file_path(data_, name);
  fs::rename(from, dropped / (name + "-" + free_drop_stamp(dropped, name) + ".tarvik"), ec);
  if (!ec) TARVIK_TRY(sync_folders({dropped, from.parent_path()}));
  return {};
}

std::expected<void, SqlError> Engine::rotate_master_key(const Key32& new_key, const Key32& current_key) {
  TARVIK_TRY(rewrap_data_key(*system_, new_key, current_key));
  for (auto& name : database_names()) {
    auto db = TARVIK_TRY(database(name));
    TARVIK_TRY(rewrap_data_key(*db, new_key, current_key));
  }
  return {};
}

}  // namespace tarvik::storage
