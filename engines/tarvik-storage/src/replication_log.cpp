/*
 * Keeps recent commits as numbered records for replicas to fetch, and lets a commit wait until
 * enough replicas have confirmed it. A store's commit hook hands each commit to append, which
 * numbers it, queues it and tells the listeners. Replicas read with records_after and report back
 * through record_ack, which wakes the waiters in wait_for. The number travels from append to
 * take_ticket in a thread-local variable, so a ticket must be taken on the thread that appended.
 */
#include "tarvik-storage/replication_log.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tarvik-storage/database_file.hpp"
#include "tarvik-storage/replica_wait.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

namespace {

// The last LSN this thread appended and has not yet taken a ticket for; 0 means none. After
// several appends the last number is enough, since an acknowledgement of it covers the lower ones.
thread_local std::uint64_t last_appended_lsn = 0;

std::mutex synchronous_mu;
std::shared_ptr<ReplicationLog> synchronous_log;

}  // namespace

std::shared_ptr<ReplicationLog> ReplicationLog::make(std::uint64_t byte_limit, std::uint64_t synchronous_replicas,
                                                     Clock::duration synchronous_timeout) {
  return std::shared_ptr<ReplicationLog>(
      new ReplicationLog(random_hex(8), byte_limit, synchronous_replicas, synchronous_timeout));
}

ReplicationLog::ReplicationLog(std::string run_id, std::uint64_t byte_limit, std::uint64_t synchronous_replicas,
                               Clock::duration timeout)
    : run_id_(std::move(run_id)),
      timeout_(timeout),
      byte_limit_(byte_limit),
      synchronous_replicas_(synchronous_replicas) {}

std::uint64_t ReplicationLog::append(ReplicationRecord record) {
  std::uint64_t lsn = 0;
  {
    std::lock_guard lock(queue_mu_);
    // Numbered under the queue lock, so the queue's order is the order of the LSNs, without gaps.
    // records_after relies on this to compute an index.
    lsn = next_lsn_.fetch_add(1);
    record.lsn = lsn;
    auto shared = std::make_shared<const ReplicationRecord>(std::move(record));
    queued_bytes_ += shared->accounted_size();
    queue_.push_back(std::move(shared));
    // Drops the oldest records until the limit holds, but never the newest. With a limit of 100,
    // two records of 60 leave one, while a single record of 150 stays.
    while (queued_bytes_ > byte_limit_ && queue_.size() >= 2) {
      queued_bytes_ -= queue_.front()->accounted_size();
      queue_.pop_front();
    }
  }
  last_appended_lsn = lsn;
  // The queue lock is released by now, so a listener can call records_after and find the new
  // record.
  std::lock_guard lock(listeners_mu_);
  for (auto& l : listeners_) l(lsn);
  return lsn;
}

// No value means that records after this point are already dropped and the replica needs a full
// copy; an empty list means it is up to date. With 5 to 9 queued, 3 gives no value because 4 is
// gone, 4 starts at index 0, 6 starts at index 2 with record 7, and 9 gives an empty list.
std::optional<std::vector<SharedRecord>> ReplicationLog::records_after(std::uint64_t from, std::size_t max) const {
  std::lock_guard lock(queue_mu_);
  const std::uint64_t oldest = queue_.empty() ? next_lsn_.load() : queue_.front()->lsn;
  // from + 1 < oldest, without overflowing at the top of the range.
  if (from < oldest && oldest - from > 1) return std::nullopt;
  std::vector<SharedRecord> out;
  if (queue_.empty() || from >= queue_.back()->lsn) return out;
  // LSNs in the queue are consecutive: the first one after `from` sits at a known place.
  std::size_t start = from < oldest ? 0 : static_cast<std::size_t>(from - oldest + 1);
  for (std::size_t i = start; i < queue_.size() && out.size() < max; ++i) out.push_back(queue_[i]);
  return out;
}

void ReplicationLog::record_ack(const std::string& id, const std::string& address, std::uint64_t lsn) {
  {
    std::lock_guard lock(replicas_mu_);
    replicas_[id] = ReplicaEntry{address, Clock::now(), lsn, true};
  }
  acknowledged_.notify_all();
}

// Taking clears the number, so one append is waited for at most once. The deadline runs from this
// moment, not from the start of the wait.
std::optional<ReplicationLog::Ticket> ReplicationLog::take_ticket() {
  const std::uint64_t lsn = std::exchange(last_appended_lsn, 0);
  if (lsn == 0 || synchronous_replicas_ == 0) return std::nullopt;
  return Ticket{lsn, Clock::now() + timeout_};
}

bool ReplicationLog::wait_for(const Ticket& ticket) {
  std::unique_lock lock(replicas_mu_);
  for (;;) {
    // Counted anew after each wake-up, so a wake-up without cause does no harm. Enough
    // acknowledgements win even if the log has stopped or the deadline has passed.
    std::uint64_t count = 0;
    for (const auto& [id, e] : replicas_)
      if (e.connected && e.acknowledged >= ticket.lsn) ++count;
    if (count >= synchronous_replicas_) return true;
    if (stopped_.load()) return false;
    if (Clock::now() >= ticket.deadline) {
      timeouts_.fetch_add(1);
      return false;
    }
    acknowledged_.wait_until(lock, ticket.deadline);
  }
}

void ReplicationLog::stop_waiting() {
  {
    // Under the lock, so that no waiter is between its check and its wait.
    std::lock_guard lock(replicas_mu_);
    stopped_.store(true);
  }
  acknowledged_.notify_all();
}

bool ReplicationLog::wait_for_replicas() {
  auto ticket = take_ticket();
  return !ticket || wait_for(*ticket);
}

std::string ReplicationLog::unconfirmed_warning() const {
  using namespace std::chrono;
  if (stopped_.load())
    return "the commit is durable here but the server stopped before a synchronous replica confirmed it";
  // Whole seconds are shown as such: 2000 ms reads 2 s, while 1500 ms stays 1500 ms.
  const auto ms = duration_cast<milliseconds>(timeout_).count();
  const std::string within = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "the commit is durable here but no synchronous replica confirmed it within " + within;
}

void ReplicationLog::add_listener(std::function<void(std::uint64_t)> listener) {
  std::lock_guard lock(listeners_mu_);
  listeners_.push_back(std::move(listener));
}

std::vector<ReplicaInfo> ReplicationLog::replicas() const {
  std::lock_guard lock(replicas_mu_);
  const auto now = Clock::now();
  std::vector<ReplicaInfo> out;
  for (const auto& [id, e] : replicas_) {
    // Never below zero, so the cast to an unsigned number cannot turn a negative span into a huge
    // one.
    auto since = now > e.last_contact ? now - e.last_contact : Clock::duration::zero();
    out.push_back({id, e.address, e.acknowledged,
                   static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()),
                   e.connected});
  }
  return out;
}

// The first log given stays for the life of the process; a later one, or a null, is ignored.
void set_synchronous_log(std::shared_ptr<ReplicationLog> log) {
  {
    std::lock_guard lock(synchronous_mu);
    if (synchronous_log || !log) return;
    synchronous_log = log;
  }
  set_replica_wait([log]() -> ReplicaWait {
    // The ticket is taken at once, on the committing thread. The returned function carries it
    // along, so the wait itself may run later or on another thread.
    auto ticket = log->take_ticket();
    if (!ticket) return {};
    return [log, t = *ticket]() -> std::optional<std::string> {
      if (log->wait_for(t)) return std::nullopt;
      return log->unconfirmed_warning();
    };
  });
}

std::optional<std::string> wait_for_synchronous_replicas() { return wait_for_replicas(); }

void attach_replication_hook(vellistor::Store& store, const std::string& name, std::shared_ptr<ReplicationLog> log) {
  // The hook runs under the store's state lock: it only builds the record and appends it.
  store.set_commit_hook([name, log](std::uint64_t commit, std::span<const vellistor::TreeChange> changes) {
    // The changes are copied, because the record stays in the queue after the hook returns.
    DatabaseChanges c{name, commit, std::vector<StoreChange>(changes.begin(), changes.end())};
    // The 0 is a placeholder; append sets the real LSN.
    log->append(ReplicationRecord{0, std::move(c)});
  });
}

std::expected<std::pair<std::uint64_t, std::string>, SqlError> snapshot_store_bytes(const vellistor::Store& store,
                                                                                   const std::filesystem::path& dir) {
  std::uint64_t commit = 0;
  {
    // The commit number is read before the copy is made. A commit that lands in between is in the
    // copy but above the number, so it is applied once more, and its puts and erases give the same
    // result.
    auto r = store.begin_read();
    commit = r.generation();
    r.end();
  }
  const std::filesystem::path path = dir / ("copy-" + random_hex(8) + ".tarvik");
  // Declared after the path it refers to and before the stream, so the stream is closed first and
  // the path is still there when the file is removed.
  struct Remove {
    const std::filesystem::path& p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  } remove{path};
  // That tree holds this store's own position as a replica, which means nothing to the receiver;
  // the receiver writes its own.
  const vellistor::Bytes leave_out[] = {"tarvik_replica"};
  TARVIK_TRY(from_store(store.copy_to_file(path.string(), 2048, 2048, leave_out)));
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  if (!in || in.bad())
    return std::unexpected(SqlError{sqlstate::io_error, std::string("cannot read a copy: ") + std::strerror(errno)});
  return std::pair{commit, std::move(bytes).str()};
}

}  // namespace tarvik::storage
