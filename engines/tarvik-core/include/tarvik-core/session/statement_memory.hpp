#pragma once

// The memory one statement may hold. Every step of a query keeps its rows whole (a sort, the
// groups of GROUP BY and DISTINCT, the rows of a join, string_agg's values), so a statement
// over a long enough series or a large enough cross join takes whatever the machine has. The
// holders of rows charge what they keep to the running statement's budget and give it back
// when they let the rows go; a charge past the budget, or past the pool all running
// statements share, fails the statement with 53200, and unwinding frees what it held. Subqueries, routine bodies and triggers run inside the
// statement that called them and share its budget.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::core {

// The bytes one statement may hold at once, and all statements running at the same time
// together; 0 leaves them unbounded. Process-wide: the server sets them once at start.
void set_statement_memory_limits(std::size_t per_statement, std::size_t all_statements);
std::size_t statement_memory_limit();
std::size_t all_statements_memory_limit();
// A sixteenth of the machine's physical memory (at least 64 MiB) for one statement, and a
// quarter of it (at least 256 MiB) for all: statements near their bound at once still leave
// room for the caches and the rest of the server, and fail with 53200 rather than take it.
std::size_t default_statement_memory_limit();
std::size_t default_all_statements_memory_limit();

// Opens the budget of a statement on this thread unless one is open already, in which case
// the statement is part of the one running and shares its budget.
class StatementMemoryScope {
 public:
  StatementMemoryScope();
  ~StatementMemoryScope();
  StatementMemoryScope(const StatementMemoryScope&) = delete;
  StatementMemoryScope& operator=(const StatementMemoryScope&) = delete;

 private:
  bool opened_ = false;
};

// Bytes held for the running statement, given back when the charge is destroyed or
// released. Outside any statement a charge counts nothing. A copy starts empty: the rows it
// stands for are charged where they were first kept.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  MemoryCharge(const MemoryCharge&) noexcept {}
  MemoryCharge& operator=(const MemoryCharge& other) noexcept {
    if (this != &other) release();
    return *this;
  }
  MemoryCharge(MemoryCharge&& other) noexcept;
  MemoryCharge& operator=(MemoryCharge&& other) noexcept;
  ~MemoryCharge() { release(); }

  // 53200 when the statement would hold more than its budget; the bytes are not charged then.
  SqlResult<void> add(std::size_t bytes);
  SqlResult<void> add_row(std::span<const Value> row);
  SqlResult<void> add_value(const Value& v);
  // Gives back part of the charge (the rows a step let go of), or all of it.
  void give_back(std::size_t bytes);
  void release();
  std::size_t held() const { return held_; }

 private:
  std::uint64_t budget_ = 0;  // the statement the bytes were charged to
  std::size_t held_ = 0;
};

// The bytes of a finished statement's answer on their way to a client, counted in the pool all
// running statements share until the charge ends: a client that reads slowly keeps them in
// memory as surely as a running statement keeps its rows. Never refused, since the answer is
// made already; statements that start meanwhile find that much less room.
class AnswerCharge {
 public:
  explicit AnswerCharge(std::size_t bytes);
  ~AnswerCharge();
  AnswerCharge(const AnswerCharge&) = delete;
  AnswerCharge& operator=(const AnswerCharge&) = delete;

 private:
  std::size_t bytes_;
};

// Rows kept after the statement that made them ended, until a later request takes them (the
// rest of a result an Execute with a row limit left unsent). They are counted as a running
// statement's rows are: refused with 53200 past one statement's budget or past what the pool
// all running statements share has left, and counted in that pool until the charge ends, so
// that results kept aside cannot pile up past the bounds that running statements keep to.
class KeptRowsCharge {
 public:
  KeptRowsCharge() = default;
  static SqlResult<KeptRowsCharge> take(std::size_t bytes);
  KeptRowsCharge(KeptRowsCharge&& other) noexcept;
  KeptRowsCharge& operator=(KeptRowsCharge&& other) noexcept;
  KeptRowsCharge(const KeptRowsCharge&) = delete;
  KeptRowsCharge& operator=(const KeptRowsCharge&) = delete;
  ~KeptRowsCharge() { release(); }
  // Gives back all but `bytes` of the charge (the part of the rows that went out).
  void shrink_to(std::size_t bytes);
  void release();
  std::size_t held() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

// Charges rows that stay until the statement ends (a CTE's result), with no holder to give
// them back earlier.
SqlResult<void> charge_until_statement_end(std::size_t bytes);
std::size_t rows_bytes(const std::vector<std::vector<Value>>& rows);

// What keeping a value or a row costs, its own size and what it points to.
std::size_t value_bytes(const Value& v);
std::size_t row_bytes(std::span<const Value> row);

// Whether the running statement's budget would let `bytes` more be held now.
bool statement_memory_allows(std::size_t bytes);

// 53200 "out of memory", as a charge past the budget fails.
SqlError statement_out_of_memory();

}  // namespace tarvik::core
