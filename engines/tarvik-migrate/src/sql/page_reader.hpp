#pragma once

// The pages of one table read from its source in order on a thread of their own, a few ahead
// of the copy that writes them, so that reading and writing overlap for the whole copy.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {

class PageReader {
 public:
  using Page = SourceResult<std::vector<std::vector<Value>>>;

  // Reads pages of `page_rows` after `after` (none: from the first row), `copied` rows being
  // already copied, keeping at most `ahead` pages read and not yet taken. Only this reader
  // uses the source until it is destroyed.
  PageReader(SqlSource& source, const SourceTable& table, std::optional<std::vector<Value>> after,
             std::uint64_t copied, std::size_t page_rows, std::size_t ahead);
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
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Page> ready_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarvik::migrate
