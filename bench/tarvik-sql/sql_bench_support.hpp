#pragma once

// What the SQL engine's benchmarks beside SQLite share: SQLite statements run or prepared and
// stepped to the end, relations opened to an ordinary caller, and once-timed iterations.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "tarvik-core/exec/install.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/exec/views.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "vellistor/store.hpp"

namespace tarvik::bench {

inline void lite_exec(sqlite3* lite, const std::string& text) {
  if (!lite) return;
  char* err = nullptr;
  if (sqlite3_exec(lite, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(text + ": " + m);
  }
}

// An empty folder of this process under the temporary directory, named after the benchmark.
inline std::filesystem::path fresh_folder(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("tarvik-" + name + "-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A SQL database on a store file in `dir`, every commit synced as the server's are.
inline std::shared_ptr<Database> file_database(const std::filesystem::path& dir) {
  return Database::make(vellistor::Store::create_path((dir / "db.tarvik").string()).value(), nullptr,
                              core::sql_statement_engine());
}

// A Tarvik database and a SQLite one side by side in a fresh folder, both durable on files
// (SQLite in WAL mode with synchronous=FULL, every Tarvik commit synced), with an
// administrator who sets them up and an ordinary caller to measure with.
struct DurablePair {
  std::filesystem::path dir;
  std::shared_ptr<Database> db;
  Principal admin, caller;
  sqlite3* lite = nullptr;

  explicit DurablePair(const std::string& name) : dir(fresh_folder(name)), db(file_database(dir)) {
    admin.role = "admin";
    admin.admin = true;
    caller.role = "bench";
    sqlite3_open((dir / "lite.db").c_str(), &lite);
    lite_exec("PRAGMA journal_mode = WAL");
    lite_exec("PRAGMA synchronous = FULL");
  }
  ~DurablePair() {
    sqlite3_close(lite);
    db.reset();
    std::filesystem::remove_all(dir);
  }
  DurablePair(const DurablePair&) = delete;
  DurablePair& operator=(const DurablePair&) = delete;

  void sql(const std::string& text) {
    auto r = db->run_sql(admin, text);
    if (!r) throw std::runtime_error(text + ": " + r.error().message);
  }
  void lite_exec(const std::string& text) { bench::lite_exec(lite, text); }

  // Makes table t from `schema` in both and fills it with `rows` rows, ids from 0, in
  // INSERTs of `batch` rows each (one SQLite transaction apiece); `values` writes one row's
  // parenthesised values.
  void fill(const char* schema, std::int64_t rows, std::int64_t batch,
            const std::function<std::string(std::int64_t)>& values) {
    sql(schema);
    lite_exec(schema);
    for (std::int64_t from = 0; from < rows; from += batch) {
      std::string text = "INSERT INTO t VALUES ";
      for (std::int64_t id = from; id < from + batch && id < rows; ++id) text += (id > from ? "," : "") + values(id);
      sql(text);
      lite_exec("BEGIN");
      lite_exec(text);
      lite_exec("COMMIT");
    }
  }
};

// A prepared SQLite statement stepped to the end, reset for the next run.
struct LitePrepared {
  sqlite3_stmt* st = nullptr;
  LitePrepared(sqlite3* lite, const char* text) { sqlite3_prepare_v2(lite, text, -1, &st, nullptr); }
  ~LitePrepared() { sqlite3_finalize(st); }
  LitePrepared(const LitePrepared&) = delete;
  LitePrepared& operator=(const LitePrepared&) = delete;
  // The rows the statement gave. A failed step throws: a write refused (a key met twice, say)
  // returns at once and would pass for a fast one.
  std::size_t run() {
    std::size_t n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++n;
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errstr(rc));
    return n;
  }
};

// Grants every privilege on the tables and views to public and switches the tables' row-level
// security off, so that the measured statements run as an ordinary caller (an administrator's
// also write audit entries). The records are written directly.
inline void open_to_public(Database& db, std::initializer_list<const char*> tables,
                           std::initializer_list<const char*> views = {}) {
  using values::Privilege;
  auto tx = StorageTx::direct(db.store().begin_write().value(), db.cipher());
  for (const char* name : tables) {
    auto def = core::load_table_def(tx, name).value().value();
    def.rls_enabled = false;
    def.grants["public"] = {Privilege::Select, Privilege::Insert, Privilege::Update, Privilege::Delete};
    if (!core::save_table_def(tx, def)) throw std::runtime_error("grant on table");
  }
  for (const char* name : views) {
    auto view = core::load_view(tx, name).value().value();
    view.grants["public"] = {Privilege::Select};
    if (!core::save_view_meta(tx, view)) throw std::runtime_error("grant on view");
  }
  if (!std::move(tx).commit()) throw std::runtime_error("grant commit");
}

// Each iteration timed by hand: for steps that run once or a few times each.
inline void time_each(benchmark::State& state, const std::function<void()>& fn) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    fn();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

}  // namespace tarvik::bench
