#include "tarvik-core/session/statement_memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

std::atomic<std::size_t> g_limit{default_statement_memory_limit()};
std::atomic<std::size_t> g_total_limit{default_all_statements_memory_limit()};
// What the running statements of every thread have taken from the shared pool.
std::atomic<std::size_t> g_taken{0};
// Statements take from the pool in steps of this much, so that the shared count is touched
// once per step, not once per row.
constexpr std::size_t kPoolStep = std::size_t{1} << 20;

struct Budget {
  std::uint64_t id = 0;  // 0 while no statement runs on the thread
  std::size_t limit = 0;
  std::size_t used = 0;
  std::size_t taken = 0;  // from the shared pool, given back when the statement ends
  std::size_t peak = 0;
  bool refused = false;  // a charge was refused
};

thread_local Budget t_budget;
std::atomic<std::uint64_t> g_next_budget{1};

// Budgets are told apart across threads (a charge may be given back on another thread than
// the one it was made on), yet the shared count is not touched by every statement: many
// threads starting statements at once would queue on its cache line. Each thread takes a
// block of ids at a time and hands them out itself; blocks never overlap, and none holds 0.
constexpr std::uint64_t kBudgetIdBlock = std::uint64_t{1} << 16;
thread_local std::uint64_t t_next_id = 0;
thread_local std::uint64_t t_end_id = 0;

std::uint64_t next_budget_id() {
  if (t_next_id == t_end_id) {
    t_next_id = g_next_budget.fetch_add(kBudgetIdBlock, std::memory_order_relaxed);
    t_end_id = t_next_id + kBudgetIdBlock;
  }
  return t_next_id++;
}

bool fits(const Budget& b, std::size_t bytes) { return b.limit == 0 || bytes <= b.limit - std::min(b.used, b.limit); }

// Takes what the budget needs beyond what it took before from the shared pool; false when
// the pool has not that much left.
bool take_from_pool(Budget& b, std::size_t bytes) {
  const std::size_t needed = b.used + bytes;
  if (needed <= b.taken) return true;
  const std::size_t total = g_total_limit.load(std::memory_order_relaxed);
  const std::size_t step = (needed - b.taken + kPoolStep - 1) / kPoolStep * kPoolStep;
  std::size_t now = g_taken.load(std::memory_order_relaxed);
  do {
    if (total != 0 && (step > total || now > total - step)) return false;
  } while (!g_taken.compare_exchange_weak(now, now + step, std::memory_order_relaxed));
  b.taken += step;
  return true;
}

// Charges the running statement's budget; false, with nothing charged, past its bound or
// past what the pool has left.
bool charge(Budget& b, std::size_t bytes) {
  if (!fits(b, bytes) || !take_from_pool(b, bytes)) {
    b.refused = true;
    return false;
  }
  b.used += bytes;
  b.peak = std::max(b.peak, b.used);
  return true;
}

// A statement that held this much, or was refused memory, hands what it freed back to the
// system: the allocator would otherwise keep those pages for this thread, and a few such
// statements on different threads keep the server's memory at their peak long after.
constexpr std::size_t kGiveBackAfter = std::size_t{64} << 20;

}  // namespace

// The allocator of the release build, when it is linked in.
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace {

void give_freed_memory_back() {
  if (mi_collect)
    mi_collect(true);
  else
    malloc_trim(0);
}

// Each heap block costs a little more than its bytes.
constexpr std::size_t kBlockCost = 16;

}  // namespace

void set_statement_memory_limits(std::size_t per_statement, std::size_t all_statements) {
  g_limit.store(per_statement, std::memory_order_relaxed);
  g_total_limit.store(all_statements, std::memory_order_relaxed);
}
std::size_t statement_memory_limit() { return g_limit.load(std::memory_order_relaxed); }
std::size_t all_statements_memory_limit() { return g_total_limit.load(std::memory_order_relaxed); }

namespace {

std::size_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return std::size_t{8} << 30;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

}  // namespace

std::size_t default_statement_memory_limit() { return std::max(std::size_t{64} << 20, physical_memory() / 16); }
std::size_t default_all_statements_memory_limit() { return std::max(std::size_t{256} << 20, physical_memory() / 4); }

StatementMemoryScope::StatementMemoryScope() {
  if (t_budget.id != 0) return;
  t_budget = Budget{next_budget_id(), statement_memory_limit()};
  opened_ = true;
}

StatementMemoryScope::~StatementMemoryScope() {
  if (!opened_) return;
  const bool large = t_budget.refused || t_budget.peak >= kGiveBackAfter;
  // Most statements hold no rows, took nothing from the pool and leave its count alone.
  if (t_budget.taken != 0) g_taken.fetch_sub(t_budget.taken, std::memory_order_relaxed);
  t_budget = Budget{};
  if (large) give_freed_memory_back();
}

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept
    : budget_(std::exchange(other.budget_, 0)), held_(std::exchange(other.held_, 0)) {}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, 0);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

SqlResult<void> MemoryCharge::add(std::size_t bytes) {
  Budget& b = t_budget;
  if (b.id == 0) return {};
  // A charge kept from an earlier statement starts over in this one.
  if (budget_ != b.id) {
    budget_ = b.id;
    held_ = 0;
  }
  if (!charge(b, bytes)) return std::unexpected(statement_out_of_memory());
  held_ += bytes;
  return {};
}

SqlResult<void> MemoryCharge::add_row(std::span<const Value> row) { return add(row_bytes(row)); }
SqlResult<void> MemoryCharge::add_value(const Value& v) { return add(value_bytes(v)); }

void MemoryCharge::give_back(std::size_t bytes) {
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  if (budget_ != 0 && budget_ == t_budget.id) t_budget.used -= std::min(bytes, t_budget.used);
}

void MemoryCharge::release() {
  give_back(held_);
  budget_ = 0;
}

std::size_t value_bytes(const Value& v) {
  std::size_t n = sizeof(Value);
  switch (v.kind()) {
    case Value::Kind::Text: {
      const std::string& s = v.as_text();
      // Short texts live inside the string itself.
      if (s.capacity() > 15) n += s.capacity() + 1 + kBlockCost;
      break;
    }
    case Value::Kind::Json: n += v.json_text().size() * 2 + kBlockCost; break;
    case Value::Kind::Vector: n += v.as_vector().capacity() * sizeof(float) + kBlockCost; break;
    case Value::Kind::Geometry: n += sizeof(GeoValue) + v.as_geometry().ewkb.capacity() + 2 * kBlockCost; break;
    default: break;
  }
  return n;
}

std::size_t row_bytes(std::span<const Value> row) {
  std::size_t n = sizeof(std::vector<Value>) + kBlockCost;
  for (const Value& v : row) n += value_bytes(v);
  return n;
}

AnswerCharge::AnswerCharge(std::size_t bytes) : bytes_(bytes) {
  if (bytes_ != 0) g_taken.fetch_add(bytes_, std::memory_order_relaxed);
}

AnswerCharge::~AnswerCharge() {
  if (bytes_ != 0) g_taken.fetch_sub(bytes_, std::memory_order_relaxed);
}

SqlResult<KeptRowsCharge> KeptRowsCharge::take(std::size_t bytes) {
  const std::size_t limit = statement_memory_limit();
  if (limit != 0 && bytes > limit) return std::unexpected(statement_out_of_memory());
  const std::size_t total = g_total_limit.load(std::memory_order_relaxed);
  std::size_t now = g_taken.load(std::memory_order_relaxed);
  do {
    if (total != 0 && (bytes > total || now > total - bytes)) return std::unexpected(statement_out_of_memory());
  } while (!g_taken.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  KeptRowsCharge charge;
  charge.bytes_ = bytes;
  return charge;
}

KeptRowsCharge::KeptRowsCharge(KeptRowsCharge&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}

KeptRowsCharge& KeptRowsCharge::operator=(KeptRowsCharge&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void KeptRowsCharge::shrink_to(std::size_t bytes) {
  if (bytes >= bytes_) return;
  g_taken.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
  bytes_ = bytes;
}

void KeptRowsCharge::release() {
  if (bytes_ != 0) g_taken.fetch_sub(std::exchange(bytes_, 0), std::memory_order_relaxed);
}

SqlResult<void> charge_until_statement_end(std::size_t bytes) {
  Budget& b = t_budget;
  if (b.id == 0) return {};
  if (!charge(b, bytes)) return std::unexpected(statement_out_of_memory());
  return {};
}

std::size_t rows_bytes(const std::vector<std::vector<Value>>& rows) {
  std::size_t n = rows.capacity() * sizeof(std::vector<Value>);
  for (const auto& r : rows) n += row_bytes(r) - sizeof(std::vector<Value>);
  return n;
}

bool statement_memory_allows(std::size_t bytes) {
  const Budget& b = t_budget;
  return b.id == 0 || fits(b, bytes);
}

SqlError statement_out_of_memory() {
  return SqlError::make(sqlstate::out_of_memory, "out of memory");
}

}  // namespace tarvik::core
