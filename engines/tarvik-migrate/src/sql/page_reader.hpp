#pragma once

// The pages of one table read from its source in order on a thread of their own, a few ahead
// of the copy that writes them, so that reading and writing overlap for the whole copy.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {

// About how much memory a row's values hold: their own size and that of their texts.
std::size_t row_bytes(const std::vector<Value>& row);

class PageReader {
 public:
  using Page = SourceResult<std::vector<std::vector<Value>>>;

  // Reads pages of `page_rows` after `after` (none: from the first row), `copied` rows being
  // already copied. It reads on while fewer than `ahead` pages, holding fewer than
  // `ahead_bytes` (row_bytes), wait to be taken. Only this reader uses the source until it is
  // destroyed.
  PageReader(SqlSource& source, const SourceTable& table, std::optional<std::vector<Value>> after,
             std::uint64_t copied, std::size_t page_rows, std::size_t ahead, std::size_t ahead_bytes);
  // Waits for a read under way to end; nothing is read after it.
  ~PageReader();
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // The next page, waiting for it. A failed page or one of fewer than `page_rows` rows is the
  // last one read; asking past it is a fault of the caller.
  Page next();

 private:
  void run();

  SqlSource& source_;
  const SourceTable& table_;
  std::optional<std::vector<Value>> after_;
  std::uint64_t copied_;
  const std::size_t page_rows_;
  const std::size_t ahead_;
  const std::size_t ahead_bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<Page, std::size_t>> ready_;  // with the bytes each holds
  std::size_t ready_bytes_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarvik::migrate
