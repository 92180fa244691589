/*
 * Applies what a primary sends to this replica: store changes, new databases, drops and whole
 * resyncs. Each store keeps the last commit it has reached in its own tarvik_replica tree, written
 * in the same transaction as the changes, so a record that arrives twice is skipped. Records are
 * applied in order, with neighbouring changes of one database joined into one transaction.
 * Snapshots go through install_replica_snapshot, or straight to files when no engine is running
 * yet. The Engine methods at the end attach the log's hooks and set the replica flag on the open
 * stores.
 */
#include "tarvik-storage/replication_apply.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "tarvik-storage/replication_log.hpp"
#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-storage/replica_install.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "vellistor/folder_sync.hpp"

namespace fs = std::filesystem;

namespace tarvik::inline storage {

namespace {

constexpr std::string_view replica_tree = "tarvik_replica";
constexpr std::string_view replica_txid = "txid";

// A missing value, or one that is not 8 bytes long, counts as 0, so every commit from 1 on is
// still to be applied.
std::uint64_t stored_commit(const std::optional<std::string>& value) {
  return value && value->size() == 8 ? read_be64(*value) : 0;
}

}  // namespace

// The system store is replicated as well, so its name passes without the check made for database
// names.
std::expected<void, SqlError> check_replicated_name(const std::string& name) {
  if (name == "system") return {};
  return check_database_name(name);
}

// Applies one commit. Commits of a database must come in ascending order: once a higher one is
// stored, a lower one is taken as applied and skipped.
std::expected<void, SqlError> apply_store_changes(Database& db, std::uint64_t commit,
                                                  const std::vector<StoreChange>& changes) {
  bool feed = false;
  {
    auto w = TARVIK_TRY(from_store(db.store().begin_replica_write()));
    auto stored = TARVIK_TRY(from_store(w.get(replica_tree, replica_txid)));
    if (commit <= stored_commit(stored)) return {};  // applied before; dropping w gives it back
    for (const StoreChange& c : changes) {
      if (c.kind == StoreChange::Kind::Put)
        TARVIK_TRY(from_store(w.insert(c.tree, c.key, c.value)));
      else
        TARVIK_TRY(from_store(w.erase(c.tree, c.key)));
      feed = feed || c.tree == "changes";
    }
    // The position commits together with the changes. Apart, a stop between the two would either
    // lose the changes or apply them twice.
    TARVIK_TRY(from_store(w.insert(replica_tree, replica_txid, be64(commit))));
    TARVIK_TRY(from_store(w.commit()));
  }
  // Only a write to the changes tree wakes the listeners, once and with the latest sequence
  // number. The changes are committed by now, so a failure to read that number does not fail the
  // call.
  if (feed)
    if (auto seq = db.latest_change_seq()) db.notify_hub().notify(*seq);
  return {};
}

namespace {

// The commits of one database, in order, in one write transaction; those the store has
// reached already are skipped.
std::expected<void, SqlError> apply_store_changes_run(Database& db, std::span<const DatabaseChanges* const> run) {
  bool feed = false;
  {
    auto w = TARVIK_TRY(from_store(db.store().begin_replica_write()));
    auto stored = TARVIK_TRY(from_store(w.get(replica_tree, replica_txid)));
    std::uint64_t reached = stored_commit(stored);
    const std::uint64_t before = reached;
    // With 7 stored and a run of 6, 7, 8 and 9, the first two are skipped, the changes of 8 and 9
    // are written in order, and 9 is stored as the new position.
    for (const DatabaseChanges* c : run) {
      if (c->commit <= reached) continue;
      for (const StoreChange& change : c->changes) {
        if (change.kind == StoreChange::Kind::Put)
          TARVIK_TRY(from_store(w.insert(change.tree, change.key, change.value)));
        else
          TARVIK_TRY(from_store(w.erase(change.tree, change.key)));
        feed = feed || change.tree == "changes";
      }
      reached = c->commit;
    }
    if (reached == before) return {};  // applied before; dropping w gives it back
    TARVIK_TRY(from_store(w.insert(replica_tree, replica_txid, be64(reached))));
    TARVIK_TRY(from_store(w.commit()));
  }
  if (feed)
    if (auto seq = db.latest_change_seq()) db.notify_hub().notify(*seq);
  return {};
}

}  // namespace

// Works through the records from the front and stops at the first error. The applied count then
// says how many are finished, so the caller knows where to go on.
AppliedRecords apply_replication_records(Engine& engine, std::span<const ReplicationRecord> records) {
  AppliedRecords out;
  // Holds pointers into the caller's records, which must stay unchanged during the call.
  std::vector<const DatabaseChanges*> run;
  while (out.applied < records.size()) {
    const ReplicationRecord& first = records[out.applied];
    const auto* c = std::get_if<DatabaseChanges>(&first.body);
    std::size_t end = out.applied + 1;
    std::expected<void, SqlError> done;
    if (!c) {
      done = apply_replication_record(engine, first);
    } else {
      run.assign(1, c);
      // Only direct neighbours are joined, so the order between databases is kept: changes for a,
      // a, b, a become three runs. A created or dropped record ends a run as well.
      for (; end < records.size(); ++end) {
        const auto* next = std::get_if<DatabaseChanges>(&records[end].body);
        if (!next || next->database != c->database) break;
        run.push_back(next);
      }
      done = contain_faults([&]() -> std::expected<void, SqlError> {
        TARVIK_TRY(check_replicated_name(c->database));
        if (c->database == "system") return apply_store_changes_run(engine.system(), run);
        auto db = engine.database(c->database);
        if (!db) return {};  // a database this replica does not have
        return apply_store_changes_run(**db, run);
      });
    }
    // A run fails as a whole: its transaction is not committed, and the count still points to its
    // first record.
    if (!done) {
      out.error = std::move(done.error());
      return out;
    }
    // Moves past the whole run at once, including commits that were skipped and changes for a
    // database this replica lacks.
    out.applied = end;
  }
  return out;
}

// The path for a single record. A created database arrives as a full copy and is installed like
// any snapshot.
std::expected<void, SqlError> apply_replication_record(Engine& engine, const ReplicationRecord& record) {
  return contain_faults([&]() -> std::expected<void, SqlError> {
    TARVIK_TRY(check_replicated_name(record.database()));
    if (const auto* c = std::get_if<DatabaseChanges>(&record.body)) {
      if (c->database == "system") return apply_store_changes(engine.system(), c->commit, c->changes);
      auto db = engine.database(c->database);
      if (!db) return {};  // a database this replica does not have
      return apply_store_changes(**db, c->commit, c->changes);
    }
    if (const auto* cr = std::get_if<DatabaseCreated>(&record.body))
      return install_replica_snapshot(engine, cr->database, cr->commit, cr->copy);
    const auto& dropped = std::get<DatabaseDropped>(record.body);
    // The name check above lets the system store through, so a drop of it has to be refused here.
    if (dropped.database == "system")
      return std::unexpected(SqlError{sqlstate::data_corrupted, "a replication record drops the system database"});
    return engine.retire_database(dropped.database);
  });
}

// Brings the engine to the state of a full set of snapshots. All names are checked first, so a bad
// one is refused before anything is changed.
std::expected<void, SqlError> resync_databases(Engine& engine, const std::vector<SnapshotEntry>& entries) {
  for (const SnapshotEntry& e : entries) TARVIK_TRY(check_replicated_name(e.name));
  // The system store lists the databases that a start opens: it goes in after them, so that
  // a resync that stops half-way never lists a database whose file is not there yet.
  std::vector<std::string> kept;
  for (const SnapshotEntry& e : entries) {
    if (e.name == "system") continue;
    TARVIK_TRY(install_replica_snapshot(engine, e.name, e.commit, e.copy));
    kept.push_back(e.name);
  }
  for (const SnapshotEntry& e : entries)
    if (e.name == "system") TARVIK_TRY(install_replica_snapshot(engine, e.name, e.commit, e.copy));
  // Databases without an entry are retired last. An empty list therefore retires every database.
  for (const std::string& name : engine.database_names())
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) TARVIK_TRY(engine.retire_database(name));
  return {};
}

// Lays out a data folder from snapshots with files alone, without an Engine.
std::expected<void, SqlError> write_replica_copy(const fs::path& data, const std::vector<SnapshotEntry>& entries) {
  return contain_faults([&]() -> std::expected<void, SqlError> {
    for (const SnapshotEntry& e : entries) TARVIK_TRY(check_replicated_name(e.name));
    const fs::path dbs = data / "databases";
    std::error_code ec;
    if (auto made = vellistor::make_folders(dbs); !made)
      return std::unexpected(SqlError{sqlstate::io_error, "cannot create " + made.error().message});
    auto lasting = [](const fs::path& folder) -> std::expected<void, SqlError> {
      if (auto synced = vellistor::sync_folder(folder); !synced)
        return std::unexpected(SqlError{sqlstate::io_error, "cannot write " + synced.error().message});
      return {};
    };
    // Writes one copy, then opens it as a store to add its commit position. Truncating lets a new
    // try overwrite what a stopped one left behind.
    auto write = [](const fs::path& file, const SnapshotEntry& e) -> std::expected<void, SqlError> {
      {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(e.copy.data(), static_cast<std::streamsize>(e.copy.size()));
        out.close();
        if (!out)
          return std::unexpected(SqlError{sqlstate::io_error, "cannot write " + file.string() + ": " + std::strerror(errno)});
      }
      auto store = TARVIK_TRY(from_store(vellistor::Store::open_path(file.string())));
      auto w = TARVIK_TRY(from_store(store.begin_write()));
      TARVIK_TRY(from_store(w.insert(replica_tree, replica_txid, be64(e.commit))));
      TARVIK_TRY(from_store(w.commit()));
      return {};
    };
    // The system store is what tells a start that the copy was made: it is written under
    // another name and moved into place only after every database file is whole, so a copy
    // that stops half-way (a kill, a full disk) is made again at the next start.
    const SnapshotEntry* system = nullptr;
    for (const SnapshotEntry& e : entries) {
      if (e.name == "system") {
        system = &e;
        continue;
      }
      TARVIK_TRY(write(database_file_path(data, e.name), e));
    }
    // Without a system entry only the database files are written, and nothing marks the copy as
    // made.
    if (system) {
      // The database files' names last before the system store that lists them takes its own.
      TARVIK_TRY(lasting(dbs));
      const fs::path target = system_database_path(data);
      // Only the extension changes, so both names are in the same folder and the rename swaps the
      // finished file in as one step.
      fs::path copying = target;
      copying.replace_extension("copying");
      TARVIK_TRY(write(copying, *system));
      fs::rename(copying, target, ec);
      if (ec)
        return std::unexpected(SqlError{sqlstate::io_error, "cannot write " + target.string() + ": " + ec.message()});
      // The rename itself lasts through a power loss only once the folder is synced.
      TARVIK_TRY(lasting(data));
    }
    return {};
  });
}

// Each hook shares ownership of the log, so the log lives at least as long as a store that still
// reports to it.
void Engine::set_replication_log(std::shared_ptr<ReplicationLog> log) {
  attach_replication_hook(system_->store(), "system", log);
  for (const std::string& name : database_names())
    if (auto db = database(name)) attach_replication_hook((*db)->store(), name, log);
  std::lock_guard lock(replication_mu_);
  replication_log_ = std::move(log);
}

std::shared_ptr<ReplicationLog> Engine::replication_log() const {
  std::lock_guard lock(replication_mu_);
  return replication_log_;
}

// Reaches the system store and the databases registered now; one installed later from a snapshot
// gets its flag in install_replica_snapshot.
void Engine::set_replica(bool flag) {
  system_->store().set_replica(flag);
  for (const std::string& name : database_names())
    if (auto db = database(name)) (*db)->store().set_replica(flag);
}

}  // namespace tarvik::storage
