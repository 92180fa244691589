#include "session/spread_audit_appender.hpp"

#include "session/spread_back_off.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/session/spread_database.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-storage/log_ends.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-text/bytes.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

namespace {

constexpr auto linger = std::chrono::seconds(2);
constexpr auto retry_pause = std::chrono::milliseconds(100);
constexpr auto gather = std::chrono::milliseconds(20);

using Batch = std::vector<std::pair<const Principal*, const std::vector<AuditNote>*>>;

bool run_again(const SqlError& e) {
  return e.code == sqlstate::serialization_failure || e.code == sqlstate::connection_failure;
}

// The entries in one spread transaction, in the order given, run again when it collides
// (with an appender on another member, or a write that appends its own entries).
// A closing appender makes one attempt more and waits for no layout.
std::expected<void, SqlError> write_batch(SpreadDatabase& db, const Batch& batch, const std::atomic<bool>& closing) {
  std::optional<SqlError> last;
  for (int attempt = 0; attempt < SpreadDatabase::max_attempts; ++attempt) {
    if (attempt > 0 && closing.load()) break;
    if (attempt > 0) back_off(attempt);
    if (!db.reader()->ready() && !closing.load()) db.wait_ready();
    // No gate: these entries belong to runs that read only, and those take none, so that an
    // open interactive transaction never holds up a reader. A slot frozen by a move makes the
    // commit collide, and the batch runs again.
    auto shard = db.reader();
    StorageTx tx = StorageTx::over_reader(shard, db.cipher(), db.sequence_cache());
    LogEnds ends;
    std::expected<void, SqlError> appended;
    for (const auto& [principal, notes] : batch) {
      appended = append_audit(tx, *principal, *notes, ends);
      if (!appended) break;
    }
    auto taken = std::move(tx).take_spread_writes();
    if (!taken) internal_fault("a spread run lost its overlay");
    if (!appended) {
      if (!run_again(appended.error())) return std::unexpected(appended.error());
      last = appended.error();
      continue;
    }
    auto c = commit_spread_transaction(*shard, build_spread_commit_plan(*shard, taken->reads, taken->writes));
    if (c && *c == SpreadCommit::Committed) return {};
    if (!c && !run_again(c.error())) return std::unexpected(c.error());
    if (!c) last = c.error();
  }
  if (last) return std::unexpected(*last);
  return std::unexpected(
      SqlError{std::string(sqlstate::serialization_failure), "the audit log kept colliding with other writers; try again"});
}

}  // namespace

SpreadAuditAppender::~SpreadAuditAppender() {
  std::unique_lock lock(mutex_);
  const auto until = std::chrono::steady_clock::now() + close_wait;
  // A writer that keeps failing is given the wait, then stops with the rest unwritten.
  while (running_ && written_total_ < queued_total_)
    if (progress_.wait_until(lock, until) == std::cv_status::timeout) break;
  closing_ = true;
  stopping_ = true;
  lock.unlock();
  work_.notify_all();
  if (writer_.joinable()) writer_.join();
  lock.lock();
  if (const std::size_t left = queued_.size(); left > 0)
    std::fprintf(stderr, "spread audit: %zu entries not written when the database closed (%s)\n", left,
                 last_error_ ? last_error_->message.c_str() : "no answer in time");
}

std::expected<void, SqlError> SpreadAuditAppender::append(const Principal& principal, std::vector<AuditNote> notes) {
  if (notes.empty()) return {};
  Entry entry{principal, std::move(notes)};  // copied before the lock, which every statement takes
  std::unique_lock lock(mutex_);
  if (queued_.size() >= max_queued) {
    const auto until = std::chrono::steady_clock::now() + room_wait;
    while (queued_.size() >= max_queued)
      if (progress_.wait_until(lock, until) == std::cv_status::timeout && queued_.size() >= max_queued)
        return std::unexpected(last_error_ ? *last_error_
                                           : SqlError{std::string(sqlstate::serialization_failure),
                                                      "the audit log is not taking entries; try again"});
  }
  queued_.push_back(std::move(entry));
  ++queued_total_;
  if (running_) {
    // The writer waits for entries only while the queue is empty, and while it gathers, for a
    // full batch: any other entry would wake it for nothing, a switch of threads per statement.
    const bool wake = queued_.size() == 1 || queued_.size() == max_batch;
    lock.unlock();
    if (wake) work_.notify_one();
    return {};
  }
  // The writer that ended when the queue stayed empty is gone or going; a new one starts.
  if (writer_.joinable()) writer_.join();
  try {
    writer_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without a writer nothing would take the entry: the statement fails instead.
    queued_.pop_back();
    --queued_total_;
    return std::unexpected(SqlError{std::string(sqlstate::internal_error), "no thread to write the audit log"});
  }
  running_ = true;
  return {};
}

bool SpreadAuditAppender::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t mine = queued_total_;
  ++flushing_;
  work_.notify_all();
  const bool done = progress_.wait_for(lock, limit, [&] { return written_total_ >= mine; });
  --flushing_;
  return done;
}

void SpreadAuditAppender::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queued_.empty()) {
      if (closing_ || (work_.wait_for(lock, linger) == std::cv_status::timeout && queued_.empty())) {
        running_ = false;
        return;
      }
    }
    std::vector<Entry> taken;
    while (!queued_.empty() && taken.size() < max_batch) {
      taken.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
    lock.unlock();
    Batch batch;
    batch.reserve(taken.size());
    for (const auto& e : taken) batch.emplace_back(&e.principal, &e.notes);
    auto written = contain_faults([&] { return write_batch(db_, batch, stopping_); });
    lock.lock();
    if (written) {
      written_total_ += taken.size();
      last_error_.reset();
      progress_.notify_all();
      // The home's share holds its commit lock across the sync, and its reads wait for that
      // lock: entries are gathered for a while rather than committed as each few come.
      work_.wait_for(lock, gather, [&] { return closing_ || flushing_ > 0 || queued_.size() >= max_batch; });
      continue;
    }
    // Back to the front, in their order, for the next try.
    last_error_ = written.error();
    queued_.insert(queued_.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    progress_.notify_all();
    if (closing_) {
      running_ = false;
      return;
    }
    work_.wait_for(lock, retry_pause, [&] { return closing_; });
  }
}

}  // namespace tarvik::core
