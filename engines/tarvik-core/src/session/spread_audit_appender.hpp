#pragma once

// The audit entries of a spread database's statements that write nothing else, queued in
// memory and appended many at a time by one writer thread, as one server's commit thread
// appends the entries of its reads: the statement answers once its entry is queued, not once
// it is durable. Every entry lands in the log held with slot 0 on the home, after the log's
// last sequence; appends of concurrent statements, each in a distributed transaction of its
// own, would read the same last entry and all but one be refused, so only the writer appends,
// one batch at a time, in the order the entries were queued, and gathers for a few
// milliseconds after each batch, so that the home commits a few large batches a second rather
// than one for every few entries (a flush is not kept waiting). A batch that fails goes back to
// the front of the queue and is tried again; nothing queued is dropped while the handle
// lives, and closing it writes what waits first. The queue is bounded: a statement that finds
// it full waits for room.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <thread>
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
  // Callers' entries held at most; the next caller waits for the writer to make room.
  static constexpr std::size_t max_queued = 8192;
  // How long a caller waits for room before its statement fails; how long closing waits for
  // the queue to empty.
  static constexpr std::chrono::seconds room_wait{30};
  static constexpr std::chrono::seconds close_wait{10};

  explicit SpreadAuditAppender(SpreadDatabase& db) : db_(db) {}
  // Closes: what waits is written first, for up to `close_wait`.
  ~SpreadAuditAppender();
  SpreadAuditAppender(const SpreadAuditAppender&) = delete;
  SpreadAuditAppender& operator=(const SpreadAuditAppender&) = delete;

  // Queues the entries and returns; fails only when the queue stayed full for `room_wait`,
  // with the error the writer last met.
  std::expected<void, SqlError> append(const Principal& principal, std::vector<AuditNote> notes);
  // Waits until every entry queued before the call is in the log, for up to `limit`; false
  // when some are not.
  bool flush(std::chrono::milliseconds limit);

 private:
  struct Entry {
    Principal principal;
    std::vector<AuditNote> notes;
  };

  void run();

  SpreadDatabase& db_;
  std::mutex mutex_;
  std::condition_variable work_;      // the writer waits for entries
  std::condition_variable progress_;  // callers wait for room, flushes for their entries
  std::deque<Entry> queued_;
  std::uint64_t queued_total_ = 0;   // entries ever queued
  std::uint64_t written_total_ = 0;  // entries ever written, the oldest first
  std::optional<SqlError> last_error_;
  bool running_ = false;
  bool closing_ = false;
  int flushing_ = 0;  // callers waiting in flush: the writer does not gather for them
  std::atomic<bool> stopping_{false};  // closing_, read by the writer outside the lock
  std::thread writer_;
};

}  // namespace tarvik::core
