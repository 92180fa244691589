#pragma once

// A primary's replication log: the records of its recent commits, already built, in memory,
// numbered by LSN from 1 within one run (a run id, new with every log), trimmed from the
// oldest when their accounted sizes pass the byte budget (the newest always stays). It also
// keeps what each replica last acknowledged, and lets a committing thread wait until enough
// replicas have come back for more after its commit.
//
// Three locks, never held together: the queue, the listeners, the replicas (with the
// acknowledgement signal). Listeners run on the appending thread after the queue lock is
// released; they must not append.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-storage/replication_record.hpp"
#include "tarvik-values/sql_error.hpp"
#include "vellistor/store.hpp"

namespace tarvik::inline storage {

using SharedRecord = std::shared_ptr<const ReplicationRecord>;

struct ReplicaInfo {
  std::string id;
  std::string address;
  std::uint64_t acknowledged = 0;
  std::uint64_t seconds_since_contact = 0;
  bool connected = false;
};

class ReplicationLog {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<ReplicationLog> make(std::uint64_t byte_limit, std::uint64_t synchronous_replicas,
                                              Clock::duration synchronous_timeout);

  const std::string& run_id() const { return run_id_; }
  std::uint64_t synchronous_replicas() const { return synchronous_replicas_; }
  std::uint64_t synchronous_timeouts() const { return timeouts_.load(); }
  std::uint64_t last_lsn() const { return next_lsn_.load() - 1; }

  // Gives the record its LSN, keeps it, and calls the listeners; notes the LSN as this
  // thread's last append.
  std::uint64_t append(ReplicationRecord record);
  // None when `from` + 1 is older than the oldest record held (the asker must start over);
  // else the records after `from`, oldest first, at most `max`.
  std::optional<std::vector<SharedRecord>> records_after(std::uint64_t from, std::size_t max) const;
  void record_ack(const std::string& id, const std::string& address, std::uint64_t lsn);
  // What a commit waits for: the LSN of its record and when the wait gives up.
  struct Ticket {
    std::uint64_t lsn = 0;
    Clock::time_point deadline;
  };
  // On the committing thread, after its commit: this thread's last append (consumed), the
  // timeout counted from now; none when it appended nothing or no replica is waited for.
  std::optional<Ticket> take_ticket();
  // Returns once enough replicas acknowledged the ticket's LSN, or at its deadline (counted),
  // or once the server stops waiting; any thread may wait. False at the deadline or the stop.
  bool wait_for(const Ticket& ticket);
  // The server is stopping: every wait ends unconfirmed now, and later ones at once, so that a
  // replica that hangs cannot hold the stop to the synchronous timeout.
  void stop_waiting();
  bool stopped_waiting() const { return stopped_.load(); }
  // Both at once, on the committing thread.
  bool wait_for_replicas();
  // What a client whose commit timed out, or was left unconfirmed by the stop, is told.
  std::string unconfirmed_warning() const;
  void add_listener(std::function<void(std::uint64_t)> listener);
  // Sorted by id.
  std::vector<ReplicaInfo> replicas() const;

 private:
  ReplicationLog(std::string run_id, std::uint64_t byte_limit, std::uint64_t synchronous_replicas,
                 Clock::duration timeout);

  struct ReplicaEntry {
    std::string address;
    Clock::time_point last_contact;
    std::uint64_t acknowledged = 0;
    bool connected = false;
  };

  const std::string run_id_;
  const Clock::duration timeout_;
  std::atomic<std::uint64_t> next_lsn_{1};
  mutable std::mutex queue_mu_;
  std::deque<SharedRecord> queue_;
  std::uint64_t queued_bytes_ = 0;
  const std::uint64_t byte_limit_;
  std::mutex listeners_mu_;
  std::vector<std::function<void(std::uint64_t)>> listeners_;
  mutable std::mutex replicas_mu_;
  std::map<std::string, ReplicaEntry> replicas_;
  const std::uint64_t synchronous_replicas_;
  std::atomic<std::uint64_t> timeouts_{0};
  std::atomic<bool> stopped_{false};
  std::condition_variable acknowledged_;
};

// Fills the process-wide synchronous log once; later calls keep the first. Commits then wait
// for its replicas.
void set_synchronous_log(std::shared_ptr<ReplicationLog> log);
std::optional<std::string> wait_for_synchronous_replicas();

// Every commit of the store that captured a change becomes a DatabaseChanges record of `name`.
void attach_replication_hook(vellistor::Store& store, const std::string& name, std::shared_ptr<ReplicationLog> log);

// (commit number, bytes of a compacted copy of the store without its "tarvik_replica" tree),
// made through a temporary file in `dir` that is removed at once.
std::expected<std::pair<std::uint64_t, std::string>, SqlError> snapshot_store_bytes(const vellistor::Store& store,
                                                                                   const std::filesystem::path& dir);

}  // namespace tarvik::storage
