/*
 * Reads a table's pages on a background thread into a bounded queue that the caller empties in
 * order. One mutex guards the queue, its byte count and the stop flag, and one condition variable
 * signals both sides. The read position belongs to the reading thread alone and needs no lock.
 */
#include "sql/page_reader.hpp"

#include "sql/local_rows.hpp"

namespace tarvik::inline migrate {

std::size_t row_bytes(const std::vector<Value>& row) {
  std::size_t n = 0;
  for (const Value& v : row) n += sizeof(Value) + (v.kind() == Value::Kind::Text ? v.as_text().size() : 0);
  return n;
}

PageReader::PageReader(SqlSource& source, const SourceTable& table, std::optional<std::vector<Value>> after,
                       std::uint64_t copied, std::size_t page_rows, std::size_t ahead, std::size_t ahead_bytes)
    : source_(source),
      table_(table),
      after_(std::move(after)),
      copied_(copied),
      page_rows_(page_rows),
      ahead_(ahead < 1 ? 1 : ahead),
      ahead_bytes_(ahead_bytes),
      thread_([this] { run(); }) {}

PageReader::~PageReader() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // The join comes before the members go, as the thread still uses them.
  thread_.join();
}

PageReader::Page PageReader::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !ready_.empty(); });
  Page page = std::move(ready_.front().first);
  ready_bytes_ -= ready_.front().second;
  ready_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return page;
}

void PageReader::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Both limits are tested before a read, so one large page may overshoot the byte limit;
      // reading then pauses until enough is taken.
      changed_.wait(lock, [&] { return stop_ || (ready_.size() < ahead_ && ready_bytes_ < ahead_bytes_); });
      if (stop_) return;
    }
    // Runs without the lock, so the caller can take waiting pages during a slow read.
    Page page = source_.read_rows(table_, after_, copied_, page_rows_);
    // With 100-row pages, 200 rows give two full pages and then an empty one, which marks the end.
    const bool last = !page || page->size() < page_rows_;
    std::size_t bytes = 0;
    if (page && !page->empty()) {
      for (const auto& row : *page) bytes += row_bytes(row);
      if (!table_.primaryKey.empty()) after_ = key_of_row(table_, page->back());
      copied_ += page->size();
    }
    {
      std::lock_guard lock(mutex_);
      ready_.emplace_back(std::move(page), bytes);
      ready_bytes_ += bytes;
    }
    changed_.notify_all();
    if (last) return;
  }
}

}  // namespace tarvik::migrate
