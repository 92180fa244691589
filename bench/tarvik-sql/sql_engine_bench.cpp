// The SQL engine in process beside SQLite (in memory, journal off), both holding a
// 100,000-row table with a primary key and a 100-row table it joins to:
//   point SELECT by key, a 1,000-row range SELECT, one-row INSERT and UPDATE transactions,
//   and a join of the two tables with GROUP BY.
// The pairs are named Tarvik_... and Sqlite_...; compare their times per iteration.
// Floor_OneRowCommitPages is the page writing alone that the file format asks of a one-row commit.
//
// SQLite keeps its pages in memory and never syncs, so the like-for-like figures are the
// Tarvik_.../memory runs, whose store lies on a Disk in memory whose sync does nothing. The
// Tarvik_.../durable runs use the store file as the server does, each commit synced.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "sql_bench_support.hpp"
#include "tarvik-core/exec/install.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-storage/database.hpp"
#include "vellistor/disk.hpp"
#include "vellistor/page.hpp"
#include "vellistor/store.hpp"

namespace {

using tarvik::Database;
using tarvik::Principal;
using tarvik::values::Value;

// Pages in memory, each allocated on its first write and kept until the disk ends, so that the
// store may decode committed pages in place as it does over a file mapping. Readers and the
// one writer meet only at the atomic page slots; sync has nothing to wait for.
class MemoryDisk final : public vellistor::Disk {
 public:
  static constexpr std::uint64_t kMaxPages = 1u << 21;  // 16 GiB of pages; 16 MiB of slots

  MemoryDisk() : slots_(new std::atomic<std::uint8_t*>[kMaxPages]) {
    for (std::uint64_t i = 0; i < kMaxPages; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
  }
  ~MemoryDisk() override {
    for (std::uint64_t i = 0; i < kMaxPages; ++i) delete[] slots_[i].load(std::memory_order_relaxed);
  }

  vellistor::Result<void> read_at(std::uint64_t page, std::span<std::uint8_t> buf) override {
    if ((page * vellistor::kPageSize + buf.size()) > len_.load() * vellistor::kPageSize)
      return vellistor::fail(vellistor::StoreError::io("unexpected end of file"));
    for (std::size_t off = 0; off < buf.size(); off += vellistor::kPageSize, ++page) {
      const std::size_t n = std::min<std::size_t>(vellistor::kPageSize, buf.size() - off);
      const std::uint8_t* src = slots_[page].load(std::memory_order_acquire);
      if (src)
        std::memcpy(buf.data() + off, src, n);
      else
        std::memset(buf.data() + off, 0, n);
    }
    return {};
  }
  vellistor::Result<void> write_at(std::uint64_t page, std::span<const std::uint8_t> bytes) override {
    for (std::size_t off = 0; off < bytes.size(); off += vellistor::kPageSize, ++page) {
      if (page >= kMaxPages) return vellistor::fail(vellistor::StoreError::io("memory disk is full"));
      std::uint8_t* dst = slot(page);
      std::memcpy(dst, bytes.data() + off, std::min<std::size_t>(vellistor::kPageSize, bytes.size() - off));
      if (len_.load() <= page) len_.store(page + 1);
    }
    return {};
  }
  vellistor::Result<void> sync() override { return {}; }
  vellistor::Result<std::uint64_t> len_pages() override { return len_.load(); }
  vellistor::Result<void> set_len_pages(std::uint64_t pages) override {
    if (pages > kMaxPages) return vellistor::fail(vellistor::StoreError::io("memory disk is full"));
    // Pages cut off stay allocated (a reader may still hold them); a later extension reads zeros.
    for (std::uint64_t p = pages; p < len_.load(); ++p)
      if (std::uint8_t* d = slots_[p].load(std::memory_order_acquire)) std::memset(d, 0, vellistor::kPageSize);
    len_.store(pages);
    return {};
  }
  std::optional<Mapped> mapped_page(std::uint64_t page) override {
    if (page >= len_.load()) return std::nullopt;
    return Mapped{slot(page), nullptr};
  }

 private:
  std::uint8_t* slot(std::uint64_t page) {
    std::uint8_t* p = slots_[page].load(std::memory_order_acquire);
    if (p) return p;
    auto* fresh = new std::uint8_t[vellistor::kPageSize]();
    if (slots_[page].compare_exchange_strong(p, fresh)) return fresh;
    delete[] fresh;
    return p;
  }
  std::unique_ptr<std::atomic<std::uint8_t*>[]> slots_;
  std::atomic<std::uint64_t> len_{0};
};

enum class Durability { Memory, Durable };

constexpr int kRows = 100'000;
constexpr int kGroups = 100;

std::string row_text(int id) { return "'row " + std::to_string(id) + "'"; }

std::string values_batch(int from, int to) {
  std::string sql;
  for (int id = from; id < to; ++id) {
    if (id > from) sql += ",";
    sql += "(" + std::to_string(id) + "," + std::to_string(id % kGroups) + "," + row_text(id) + ")";
  }
  return sql;
}

const char* kSchema[] = {
    "CREATE TABLE t (id int PRIMARY KEY, k int, v text)",
    "CREATE TABLE g (id int PRIMARY KEY, name text)",
    "CREATE TABLE w (id int PRIMARY KEY, k int, v text)",
};

// One SQLite database and one Tarvik database of each durability for the whole run, filled on
// first use.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<Database> db;
  Principal admin;
  // The statements measured run as an ordinary caller: an administrator's queries also write
  // an audit entry, which is not what these figures compare.
  Principal caller;
  sqlite3* lite = nullptr;
  // New ids for each side, kept across the runs of a benchmark.
  int next_insert = 0, next_lite_insert = 0;

  explicit Fixture(Durability durability) {
    if (durability == Durability::Memory) {
      db = Database::make(vellistor::Store::create(std::make_unique<MemoryDisk>()).value(), nullptr,
                          tarvik::core::sql_statement_engine());
    } else {
      dir = tarvik::bench::fresh_folder("sql");
      db = tarvik::bench::file_database(dir);
    }
    admin.role = "admin";
    admin.admin = true;
    // SQLite is filled once, beside the memory run.
    if (durability == Durability::Memory) {
      sqlite3_open(":memory:", &lite);
      lite_exec("PRAGMA journal_mode = OFF");
      lite_exec("PRAGMA synchronous = OFF");
    }
    for (const char* s : kSchema) {
      sql(s);
      lite_exec(s);
    }
    for (int from = 0; from < kRows; from += 1000) {
      std::string batch = "INSERT INTO t VALUES " + values_batch(from, from + 1000);
      sql(batch);
      lite_exec(batch);
    }
    std::string groups = "INSERT INTO g VALUES ";
    for (int i = 0; i < kGroups; ++i) groups += (i ? ",(" : "(") + std::to_string(i) + ",'group " + std::to_string(i % 10) + "')";
    sql(groups);
    lite_exec(groups);
    open_tables_to_caller();
  }

  void open_tables_to_caller() {
    caller.role = "bench";
    tarvik::bench::open_to_public(*db, {"t", "g", "w"});
  }
  ~Fixture() {
    if (lite) sqlite3_close(lite);
    db.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  void sql(const std::string& text, const std::vector<Value>& params = {}) {
    auto r = db->run_sql(admin, text, params);
    if (!r) throw std::runtime_error(text + ": " + r.error().message);
  }
  void lite_exec(const std::string& text) { tarvik::bench::lite_exec(lite, text); }
};

Fixture& fixture(Durability d = Durability::Memory) {
  if (d == Durability::Durable) {
    static Fixture durable(Durability::Durable);
    return durable;
  }
  static Fixture memory(Durability::Memory);
  return memory;
}

struct Prepared : tarvik::bench::LitePrepared {
  explicit Prepared(const char* text) : LitePrepared(fixture().lite, text) {}
};

// Kept out of line so that a profile can tell the measured loops from the fixture's set-up.
[[gnu::noinline]] void Tarvik_PointSelect(benchmark::State& state, Durability d) {
  auto& f = fixture(d);
  std::mt19937 rng(1);
  for (auto _ : state) {
    auto r = f.db->run_sql(f.caller, "SELECT v FROM t WHERE id = $1", {Value::integer(rng() % kRows)});
    benchmark::DoNotOptimize(r);
  }
}
void Sqlite_PointSelect(benchmark::State& state) {
  Prepared p("SELECT v FROM t WHERE id = ?1");
  std::mt19937 rng(1);
  for (auto _ : state) {
    sqlite3_bind_int64(p.st, 1, rng() % kRows);
    benchmark::DoNotOptimize(p.run());
  }
}

void Tarvik_RangeSelect(benchmark::State& state, Durability d) {
  auto& f = fixture(d);
  std::mt19937 rng(2);
  for (auto _ : state) {
    std::int64_t lo = rng() % (kRows - 1000);
    auto r = f.db->run_sql(f.caller, "SELECT id, v FROM t WHERE id >= $1 AND id < $2",
                           {Value::integer(lo), Value::integer(lo + 1000)});
    if (!r || r->rows.size() != 1000) state.SkipWithError("range select");
  }
}
void Sqlite_RangeSelect(benchmark::State& state) {
  Prepared p("SELECT id, v FROM t WHERE id >= ?1 AND id < ?2");
  std::mt19937 rng(2);
  for (auto _ : state) {
    std::int64_t lo = rng() % (kRows - 1000);
    sqlite3_bind_int64(p.st, 1, lo);
    sqlite3_bind_int64(p.st, 2, lo + 1000);
    if (p.run() != 1000) state.SkipWithError("range select");
  }
}

[[gnu::noinline]] void Tarvik_InsertTx(benchmark::State& state, Durability d) {
  auto& f = fixture(d);
  for (auto _ : state) {
    std::int64_t id = f.next_insert++;
    auto r = f.db->run_sql(f.caller, "INSERT INTO w VALUES ($1, $2, $3)",
                           {Value::integer(id), Value::integer(id % kGroups), Value::text("new row")});
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
}
void Sqlite_InsertTx(benchmark::State& state) {
  Prepared p("INSERT INTO w VALUES (?1, ?2, ?3)");
  int& id = fixture().next_lite_insert;
  for (auto _ : state) {
    sqlite3_bind_int64(p.st, 1, id);
    sqlite3_bind_int64(p.st, 2, id % kGroups);
    sqlite3_bind_text(p.st, 3, "new row", -1, SQLITE_STATIC);
    ++id;
    p.run();  // autocommit: one transaction per row
  }
}

// What a one-row INSERT's commit cannot avoid, whatever the statement above it costs: the file
// format has it write nine 8 KiB pages (the paths from root to leaf of the row and of its change
// record, each tree three levels deep at this size, the "meta" leaf with the change marks, the
// directory leaf and the free list, which every commit rewrites) and then the header, here to
// the same memory disk as the Tarvik_.../memory runs. The store brings a page's checksum up to
// date from the bytes that changed, so only the header's is computed here; the pages cycle
// through a few dozen slots, as the store reuses the pages its last commits freed. The figure
// is thus the copies alone on warm memory: a floor for Tarvik_InsertTx/memory.
void Floor_OneRowCommitPages(benchmark::State& state) {
  constexpr int kPages = 9;
  constexpr std::uint64_t kSlots = 4 * kPages;
  MemoryDisk disk;
  std::vector<std::vector<std::uint8_t>> pages(kPages, std::vector<std::uint8_t>(vellistor::kPageSize));
  std::mt19937 rng(5);
  for (auto& p : pages)
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> header(4096);
  constexpr std::size_t kHeaderFields = 64 + 12 * kPages;
  std::uint64_t next = 0, generation = 0;
  for (auto _ : state) {
    for (const auto& p : pages) {
      if (!disk.write_at(2 + next, p)) state.SkipWithError("page write");
      next = (next + 1) % kSlots;
    }
    std::memcpy(header.data() + 20, &generation, 8);
    const std::uint32_t crc = vellistor::crc32c(std::span<const std::uint8_t>(header).subspan(4, kHeaderFields - 4));
    std::memcpy(header.data(), &crc, 4);
    if (!disk.write_at(generation++ % 2, header)) state.SkipWithError("header write");
  }
}

[[gnu::noinline]] void Tarvik_UpdateTx(benchmark::State& state, Durability d) {
  auto& f = fixture(d);
  std::mt19937 rng(3);
  for (auto _ : state) {
    auto r = f.db->run_sql(f.caller, "UPDATE t SET v = $2 WHERE id = $1",
                           {Value::integer(rng() % kRows), Value::text("changed")});
    if (!r || r->row_count != 1) state.SkipWithError("update");
  }
}
void Sqlite_UpdateTx(benchmark::State& state) {
  Prepared p("UPDATE t SET v = ?2 WHERE id = ?1");
  std::mt19937 rng(3);
  for (auto _ : state) {
    sqlite3_bind_int64(p.st, 1, rng() % kRows);
    sqlite3_bind_text(p.st, 2, "changed", -1, SQLITE_STATIC);
    p.run();
  }
}

// The UPDATE of a client that writes its values into the text, as pgbench's simple protocol
// does, run as the administrator as that load is: every text is new, so what the statement
// cache makes of a text it has not seen is measured along with the write.
[[gnu::noinline]] void Tarvik_UpdateLiteral(benchmark::State& state, Durability d) {
  auto& f = fixture(d);
  std::mt19937 rng(5);
  std::string text;
  for (auto _ : state) {
    text = "UPDATE t SET k = k + 1 WHERE id = " + std::to_string(rng() % kRows);
    auto r = f.db->run_sql(f.admin, text);
    if (!r || r->row_count != 1) state.SkipWithError("update");
  }
}

// The UPDATE of a client that binds its values as text, as pgbench's extended protocol does
// (the key comes as a text to compare with an int column), run as the administrator.
[[gnu::noinline]] void Tarvik_UpdateTextKey(benchmark::State& state, Durability d) {
  auto& f = fixture(d);
  std::mt19937 rng(7);
  for (auto _ : state) {
    auto r = f.db->run_sql(f.admin, "UPDATE t SET k = k + 1 WHERE id = $1", {Value::text(std::to_string(rng() % kRows))});
    if (!r || r->row_count != 1) state.SkipWithError("update");
  }
}

// Sixteen callers updating one row each, durably, at once: what the commit queue's group commit
// makes of them. They run as the administrator, as the PostgreSQL load does, so that every
// statement also writes its audit entry. "commits/op" is the page-store commits per statement.
void Tarvik_UpdateTxConcurrent(benchmark::State& state) {
  auto& f = fixture(Durability::Durable);
  std::mt19937 rng(100 + state.thread_index());
  auto& q = tarvik::core::commit_queue(*f.db);
  const std::uint64_t commits_before = q.commits.load();
  for (auto _ : state) {
    auto r = f.db->run_sql(f.admin, "UPDATE t SET k = k + 1 WHERE id = $1", {Value::integer(rng() % kRows)});
    if (!r || r->row_count != 1) state.SkipWithError("update");
  }
  if (state.thread_index() == 0) {
    const double statements = static_cast<double>(state.iterations()) * state.threads();
    state.counters["commits/op"] = static_cast<double>(q.commits.load() - commits_before) / statements;
  }
}

constexpr const char* kJoin =
    "SELECT g.name, count(*), sum(t.k) FROM t JOIN g ON t.k = g.id GROUP BY g.name";

void Tarvik_JoinGroupBy(benchmark::State& state, Durability d) {
  auto& f = fixture(d);
  for (auto _ : state) {
    auto r = f.db->run_sql(f.caller, kJoin);
    if (!r || r->rows.size() != 10) state.SkipWithError("join");
  }
}
void Sqlite_JoinGroupBy(benchmark::State& state) {
  Prepared p(kJoin);
  for (auto _ : state)
    if (p.run() != 10) state.SkipWithError("join");
}

// Four 100-row tables joined in a comma list by equalities in WHERE: their cross product
// would hold 100,000,000 rows; joined by key, each join keeps 100.
constexpr const char* kCommaJoin =
    "SELECT count(*) FROM a, b, c, d WHERE a.x = b.x AND b.x = c.x AND c.x = d.x";

void Tarvik_CommaJoin4(benchmark::State& state) {
  static std::shared_ptr<Database> db = [] {
    auto made = Database::make(vellistor::Store::create(std::make_unique<MemoryDisk>()).value(), nullptr,
                               tarvik::core::sql_statement_engine());
    tarvik::Principal admin;
    admin.role = "admin";
    admin.admin = true;
    for (const char* t : {"a", "b", "c", "d"}) {
      std::string insert = std::string("INSERT INTO ") + t + " VALUES ";
      for (int i = 1; i <= 100; ++i) insert += (i > 1 ? ",(" : "(") + std::to_string(i) + ")";
      if (!made->run_sql(admin, std::string("CREATE TABLE ") + t + " (x int)") || !made->run_sql(admin, insert))
        throw std::runtime_error("comma join tables");
    }
    return made;
  }();
  tarvik::Principal admin;
  admin.role = "admin";
  admin.admin = true;
  for (auto _ : state) {
    auto r = db->run_sql(admin, kCommaJoin);
    if (!r || r->rows.size() != 1 || r->rows[0][0].to_text() != "100") state.SkipWithError("comma join");
  }
}

BENCHMARK(Tarvik_CommaJoin4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Tarvik_PointSelect, memory, Durability::Memory);
BENCHMARK_CAPTURE(Tarvik_PointSelect, durable, Durability::Durable);
BENCHMARK(Sqlite_PointSelect);
BENCHMARK_CAPTURE(Tarvik_RangeSelect, memory, Durability::Memory);
BENCHMARK_CAPTURE(Tarvik_RangeSelect, durable, Durability::Durable);
BENCHMARK(Sqlite_RangeSelect);
BENCHMARK_CAPTURE(Tarvik_InsertTx, memory, Durability::Memory);
BENCHMARK_CAPTURE(Tarvik_InsertTx, durable, Durability::Durable);
BENCHMARK(Sqlite_InsertTx);
BENCHMARK(Floor_OneRowCommitPages);
BENCHMARK_CAPTURE(Tarvik_UpdateTx, memory, Durability::Memory);
BENCHMARK_CAPTURE(Tarvik_UpdateTx, durable, Durability::Durable);
BENCHMARK(Sqlite_UpdateTx);
BENCHMARK_CAPTURE(Tarvik_UpdateLiteral, memory, Durability::Memory);
BENCHMARK_CAPTURE(Tarvik_UpdateTextKey, memory, Durability::Memory);
BENCHMARK(Tarvik_UpdateTxConcurrent)->Threads(16)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(Tarvik_JoinGroupBy, memory, Durability::Memory)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Tarvik_JoinGroupBy, durable, Durability::Durable)->Unit(benchmark::kMillisecond);
BENCHMARK(Sqlite_JoinGroupBy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
