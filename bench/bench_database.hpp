// The set-up the in-process SQL benchmarks share: a scratch folder removed at the end, a
// database on a file in it, the administrator, and tables opened to an ordinary caller.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

#include "tarvik-core/exec/install.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/storage/database.hpp"
#include "tarvik-core/storage/storage_tx.hpp"
#include "vellistor/store.hpp"

namespace tarvik_bench {

// A folder under the temporary directory named after the benchmark and the process: empty
// when made, removed with everything in it when dropped.
struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// A new database on a store file, every commit synced as the server's are.
inline std::shared_ptr<tarvik::core::Database> create_database(const std::filesystem::path& file) {
  return tarvik::core::Database::make(vellistor::Store::create_path(file.string()).value(), nullptr,
                                      tarvik::core::sql_statement_engine());
}

inline tarvik::core::Principal admin_principal() {
  tarvik::core::Principal p;
  p.role = "admin";
  p.admin = true;
  return p;
}

// Every privilege to public and row-level security off on the tables, so that the measured
// statements run as an ordinary caller: an administrator's statements also write audit
// entries, which is not what the figures compare.
inline void open_tables_to_public(tarvik::core::Database& db, std::initializer_list<const char*> tables) {
  using tarvik::core::Privilege;
  auto tx = tarvik::core::StorageTx::direct(db.store().begin_write().value(), db.cipher());
  for (const char* name : tables) {
    auto def = tarvik::core::load_table_def(tx, name).value().value();
    def.rls_enabled = false;
    def.grants["public"] = {Privilege::Select, Privilege::Insert, Privilege::Update, Privilege::Delete};
    if (!tarvik::core::save_table_def(tx, def)) throw std::runtime_error("grant on " + std::string(name));
  }
  if (!std::move(tx).commit()) throw std::runtime_error("grant commit");
}

}  // namespace tarvik_bench
