#pragma once

// The local rows of tables without a key that equal a row, as a batch of followed changes
// leaves them before it commits: a delete at the source removed one of them, and how many
// there are decides what the delete writes here. Each count is read from the table once (the
// state before the batch) and then moved by the batch's own inserts, deletes and truncates,
// so that the batch commits as one transaction with no read between its writes.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {

class EqualRows {
 public:
  // Counts the committed local rows of the table equal to the row.
  using Count = std::function<SourceResult<std::uint64_t>(const std::vector<Value>&)>;

  void inserted(std::size_t table, const std::vector<Value>& row);
  void truncated(std::size_t table);
  // The rows equal to `row` just before its delete; the delete then takes one of them.
  SourceResult<std::uint64_t> deleting(std::size_t table, const std::vector<Value>& row, const Count& count);

 private:
  struct Equal {
    std::optional<std::uint64_t> read;  // from the table, before the batch
    std::int64_t moved = 0;             // by the batch so far
  };
  std::map<std::pair<std::size_t, std::string>, Equal> rows_;
  std::set<std::size_t> emptied_;  // truncated by the batch: nothing from before is left
};

}  // namespace tarvik::migrate
