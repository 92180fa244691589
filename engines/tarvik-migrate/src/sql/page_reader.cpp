#include "sql/page_reader.hpp"

#include "sql/local_rows.hpp"

namespace tarvik::inline migrate {

PageReader::PageReader(SqlSource& source, const SourceTable& table, std::optional<std::vector<Value>> after,
                       std::uint64_t copied, std::size_t page_rows, std::size_t ahead)
    : source_(source),
      table_(table),
      after_(std::move(after)),
      copied_(copied),
      page_rows_(page_rows),
      ahead_(ahead < 1 ? 1 : ahead),
      thread_([this] { run(); }) {}

PageReader::~PageReader() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

PageReader::Page PageReader::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !ready_.empty(); });
  Page page = std::move(ready_.front());
  ready_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return page;
}

void PageReader::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || ready_.size() < ahead_; });
      if (stop_) return;
    }
    Page page = source_.read_rows(table_, after_, copied_, page_rows_);
    const bool last = !page || page->size() < page_rows_;
    if (page && !page->empty()) {
      if (!table_.primaryKey.empty()) after_ = key_of_row(table_, page->back());
      copied_ += page->size();
    }
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(page));
    }
    changed_.notify_all();
    if (last) return;
  }
}

}  // namespace tarvik::migrate
