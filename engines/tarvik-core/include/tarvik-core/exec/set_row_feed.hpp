#pragma once

// Where a function in FROM puts its rows, and the feed that keeps them.

#include <cstddef>
#include <string>
#include <vector>

#include "tarvik-core/session/statement_memory.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::core {

// Told its result columns once, before any row, then each row as it is made. A failure
// stops the function and is its result.
class SetRowFeed {
 public:
  virtual ~SetRowFeed() = default;
  virtual SqlResult<void> columns(std::vector<StatementColumn> columns) = 0;
  // Told before the columns, by a function whose rows come in strictly ascending order of
  // their first column.
  virtual void ascending() {}
  // The values are the feed's to take. False: the feed wants no more rows, and the function
  // ends there without an error.
  virtual SqlResult<bool> row(std::vector<Value>& values) = 0;
};

// A feed that keeps every row in a result; past ten million rows it fails with 54000, so a
// series too long to hold is refused before it takes the memory.
class KeptSetRows final : public SetRowFeed {
 public:
  static constexpr std::size_t max_rows = 10'000'000;
  explicit KeptSetRows(std::string function) : function_(std::move(function)) {}
  SqlResult<void> columns(std::vector<StatementColumn> columns) override;
  SqlResult<bool> row(std::vector<Value>& values) override;
  // What keeping one row past the bound fails with.
  SqlError too_many_rows() const;
  StatementResult result;
  // What the kept rows cost the running statement; whoever takes the rows takes it too.
  MemoryCharge held;

 private:
  std::string function_;
};

}  // namespace tarvik::core
