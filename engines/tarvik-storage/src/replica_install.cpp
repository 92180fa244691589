/*
 * Puts a database snapshot received from another server in place on this replica, together with
 * the commit position it stands for. The bytes first go to a temporary file. The system store, and
 * a registered database with the same data_key, get their content replaced inside the open store;
 * otherwise the file is moved under the database's name, opened and registered. Either way the
 * position lands in the tarvik_replica tree, where later replication reads how far the store has
 * come.
 */
#include "tarvik-storage/replica_install.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tarvik-storage/changes.hpp"
#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-text/bytes.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "vellistor/folder_sync.hpp"

namespace fs = std::filesystem;

namespace tarvik::inline storage {

namespace {

// The keys of the directory tree are the names of the store's trees. They are copied into strings,
// so they outlast the read transaction.
std::expected<std::vector<std::string>, SqlError> tree_names(const vellistor::ReadTxn& r) {
  std::vector<std::string> names;
  auto s = r.scan("directory", vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                  [&](vellistor::BytesView k, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                    names.emplace_back(k);
                    return false;
                  });
  if (!s) return std::unexpected(sql_error_from_store(s.error()));
  return names;
}

// The error code keeps the destructor from throwing. A file that is already gone is no error,
// which is the normal case after a rename.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

// Replaces the content but keeps the Database object, so those who hold it go on with the new
// data.
std::expected<void, SqlError> install_snapshot_in_place(Database& db, const std::string& snapshot_path,
                                                        std::uint64_t position) {
  auto snap = TARVIK_TRY(from_store(vellistor::Store::open_path(snapshot_path)));
  auto reader = snap.begin_read();
  auto incoming = TARVIK_TRY(tree_names(reader));
  auto current = TARVIK_TRY(tree_names(db.store().begin_read()));
  // Dropping the old trees, copying the new ones and setting the position form one transaction. A
  // failure at any step returns before the commit and leaves the old content as it was.
  auto w = TARVIK_TRY(from_store(db.store().begin_replica_write()));
  for (auto& t : current) TARVIK_TRY(from_store(w.drop_tree(t)));
  for (auto& t : incoming) {
    std::optional<vellistor::StoreError> failed;
    auto s = reader.scan(t, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                         [&](vellistor::BytesView k, const vellistor::ValueRef& ref) -> vellistor::Result<bool> {
                           auto v = reader.read_value(ref);
                           if (!v) return std::unexpected(v.error());
                           auto put = w.insert(t, k, *v);
                           if (!put) return std::unexpected(put.error());
                           return false;
                         });
    if (!s) return std::unexpected(sql_error_from_store(s.error()));
  }
  // Written after the copy loop, so this position replaces one that the snapshot may bring along.
  TARVIK_TRY(from_store(w.insert("tarvik_replica", "txid", be64(position))));
  TARVIK_TRY(from_store(w.commit()));
  reader.end();
  // Told after the commit, so a listener that reads at once finds the new content.
  db.notify_hub().notify(TARVIK_TRY(db.latest_change_seq()));
  return {};
}

std::expected<void, SqlError> install_replica_snapshot(Engine& engine, const std::string& name,
                                                       std::uint64_t position, const std::string& snapshot) {
  return contain_faults([&]() -> std::expected<void, SqlError> {
    // The name arrives from another server: it must be a valid database name before any path
    // is built from it.
    if (name != "system") TARVIK_TRY(check_database_name(name));
    const fs::path dir = engine.data_dir() / "replication";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(SqlError{sqlstate::io_error, "cannot create " + dir.string() + ": " + ec.message()});
    // The random part keeps two installs from writing to the same temporary file.
    const fs::path tmp = dir / ("in-" + random_hex(8) + ".tarvik");
    // Also a copy that could not be written whole goes: on a full disk every failed try would
    // otherwise keep what it wrote.
    RemoveOnExit cleanup{tmp};
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(snapshot.data(), static_cast<std::streamsize>(snapshot.size()));
      // Closing flushes what is still buffered, so the check below also sees a write that fails
      // only then.
      out.close();
      if (!out) return std::unexpected(SqlError{sqlstate::io_error, "cannot write " + tmp.string() + ": " + std::strerror(errno)});
    }
    if (name == "system") return install_snapshot_in_place(engine.system(), tmp.string(), position);

    // The data_key decides the way in. If both are equal, or both absent, the open database can
    // take the content; if they differ, it is retired and the file is opened afresh below.
    if (auto registered = engine.database(name)) {
      std::optional<std::string> local_key, incoming_key;
      {
        StorageTx s = TARVIK_TRY((*registered)->begin_snapshot());
        local_key = TARVIK_TRY(s.get_meta("data_key"));
      }
      {
        // The store lives only in this block, so it is closed before the file is opened again or
        // moved.
        auto store = TARVIK_TRY(from_store(vellistor::Store::open_path(tmp.string())));
        incoming_key = TARVIK_TRY(from_store(store.begin_read().get("meta", "data_key")));
      }
      if (local_key == incoming_key) return install_snapshot_in_place(**registered, tmp.string(), position);
      // Gives up this function's own hold on the database before the engine retires it.
      registered->reset();
      TARVIK_TRY(engine.retire_database(name));
    }
    // Moved, not copied: a stop half-way leaves no part of a file under the database's name.
    const fs::path target = database_file_path(engine.data_dir(), name);
    // After this the cleanup finds nothing under the temporary name, and the moved file stays.
    fs::rename(tmp, target, ec);
    if (ec) return std::unexpected(SqlError{sqlstate::io_error, "cannot write " + target.string() + ": " + ec.message()});
    // The system store comes to list the database: its file's name must last before that.
    if (auto synced = vellistor::sync_folder_of(target); !synced)
      return std::unexpected(SqlError{sqlstate::io_error, "cannot write " + target.string() + ": " + synced.error().message});
    auto opened = open_database_file(target.string(), engine.master_key(), engine.statement_engine());
    if (!opened) {
      // A file that cannot be opened must not stay under the database's name.
      fs::remove(target, ec);
      return std::unexpected(opened.error());
    }
    auto db = std::move(*opened);
    {
      // The position is committed before the database is registered, so replication never meets it
      // without one and applies nothing that the snapshot already holds.
      auto w = TARVIK_TRY(from_store(db->store().begin_replica_write()));
      TARVIK_TRY(from_store(w.insert("tarvik_replica", "txid", be64(position))));
      TARVIK_TRY(from_store(w.commit()));
    }
    // Set before registration, so the database is already marked as a replica when others can get
    // it from the engine.
    db->store().set_replica(true);
    engine.register_database(name, std::move(db));
    return {};
  });
}

}  // namespace tarvik::storage
