#pragma once

// The audit entries of a spread database's statements that write nothing else, gathered and
// appended many statements at a time. Every entry lands in the log held with slot 0 on the
// home, after the log's last sequence: appends of concurrent statements, each in a distributed
// transaction of its own, would read the same last entry and all but one be refused. Here one
// caller at a time writes every entry waiting, in one transaction, while the others wait for
// their entries to be durable; then the next caller with an entry left writes the next batch.

#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tarvik-storage/principal.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::core {

class SpreadDatabase;

class SpreadAuditAppender {
 public:
  // Entries of at most this many callers go in one transaction.
  static constexpr std::size_t max_batch = 512;

  // Returns once the entries are in the log, or with the error that kept their batch out.
  std::expected<void, SqlError> append(SpreadDatabase& db, const Principal& principal, std::vector<AuditNote> notes);

 private:
  struct Entry {
    Principal principal;
    std::vector<AuditNote> notes;
    bool done = false;
    std::optional<SqlError> error;
  };

  std::mutex mutex_;
  std::condition_variable written_;
  std::deque<std::shared_ptr<Entry>> waiting_;
  bool writing_ = false;
};

}  // namespace tarvik::core
