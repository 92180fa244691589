#pragma once

// The stream engine of one database: topics of partitioned append-only record logs kept in one
// page-store file, with partition states, producers and committed offsets, plus the in-memory
// consumer-group coordinator. Every changing operation is one write transaction of the store,
// committed at its end or discarded whole; reads run in snapshots and never wait.
//
// Trees of the file:
//   "topics"    name                               -> Topic JSON
//   "state"     "pm:{topic}:{partition}"           -> PartitionState JSON
//   "p:{topic}:{partition}"  offset (8 bytes BE)   -> one record or a run of records from that
//                                                    offset on (record_entry.hpp), sealed when
//                                                    encrypted
//   "offsets"   group \0 topic \0 partition        -> CommittedOffset JSON
//   "groups"    group                              -> "{}"
//   "attempts"  group \0 topic \0 partition \0 offset -> u32 BE delivery attempts
//   "producers" producer id (8 bytes BE)           -> Producer JSON
//   "txnids"    transactional id                   -> producer id (8 bytes BE)
//   "meta"      "next_pid"                         -> next producer id (8 bytes BE)

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarvik-stream/error.hpp"
#include "tarvik-stream/group.hpp"
#include "tarvik-stream/record.hpp"
#include "vellistor/store.hpp"

namespace tarvik::stream {

inline constexpr std::uint32_t kMaxPartitions = 1024;
// A producer id is kept this long after its last use (InitProducerId, an append, a
// transaction's start or end); a transactional id longer, as its owner restarts with it.
inline constexpr std::int64_t kIdleProducerMs = 86'400'000;
inline constexpr std::int64_t kIdleTransactionalIdMs = 604'800'000;
inline constexpr std::size_t kReadRecordLimit = 10000;

std::int64_t now_ms();

struct TopicConfig {
  std::int64_t retention_ms = 604800000;
  std::int64_t retention_bytes = -1;
  std::string cleanup_policy = "delete";
  std::uint64_t max_message_bytes = 1048576;
  std::int64_t delete_retention_ms = 86400000;
  std::string message_timestamp_type = "CreateTime";
  std::map<std::string, std::string> other;

  // One setting under its Kafka name; INVALID_CONFIG "{name}: '{value}'" leaves it unchanged.
  StreamResult<void> set(const std::string& name, const std::string& value);
  // The six real settings, six fixed entries, then `other` entries not already listed.
  std::vector<std::pair<std::string, std::string>> describe() const;
  bool operator==(const TopicConfig&) const = default;
};

struct Topic {
  std::string name;
  std::uint32_t partitions = 0;
  TopicConfig config;
  std::int64_t created_at = 0;
  std::string id;
};

using ProducerOffset = std::pair<std::int64_t, std::int64_t>;  // producer id, first offset

struct PartitionState {
  std::int64_t next = 0;
  std::int64_t start = 0;
  std::uint64_t size = 0;
  std::vector<ProducerOffset> aborted;
  std::vector<ProducerOffset> open;
  std::int64_t last_compaction = 0;
  std::uint64_t records_since_compaction = 0;

  // The smallest first offset of an open transaction, or `next`.
  std::int64_t last_stable_offset() const;
  bool operator==(const PartitionState&) const = default;
};

struct CommittedOffset {
  std::int64_t offset = 0;
  std::string metadata;
  std::int64_t committed_at = 0;
  std::int32_t leader_epoch = 0;
};

enum class TxnState { Ongoing, PrepareCommit, PrepareAbort };

struct TxnOffset {
  std::string group;
  std::string topic;
  std::uint32_t partition = 0;
  std::int64_t offset = 0;
  std::string metadata;
};

struct Txn {
  std::set<std::pair<std::string, std::uint32_t>> partitions;
  std::vector<TxnOffset> offsets;
  std::set<std::string> groups;
  TxnState state = TxnState::Ongoing;
  std::int64_t started_at = 0;
  std::int64_t timeout_ms = 0;
};

struct Producer {
  std::int64_t id = 0;
  std::int16_t epoch = 0;
  std::optional<std::string> transactional_id;
  // topic \0 partition -> (last sequence, base offset of that batch)
  std::map<std::string, std::pair<std::int32_t, std::int64_t>> seqs;
  std::optional<Txn> txn;
  std::int64_t last_seen = 0;
};

// JSON forms of the persisted records (the one reader and writer of the system).
std::string encode_topic(const Topic& t);
std::optional<Topic> decode_topic(std::string_view json);
std::string encode_partition_state(const PartitionState& s);
std::optional<PartitionState> decode_partition_state(std::string_view json);
std::string encode_committed_offset(const CommittedOffset& c);
std::optional<CommittedOffset> decode_committed_offset(std::string_view json);
std::string encode_producer(const Producer& p);
std::optional<Producer> decode_producer(std::string_view json);

struct BatchProducer {
  std::int64_t producer_id = -1;
  std::int16_t producer_epoch = -1;
  std::int32_t base_sequence = -1;
};

struct AppendResult {
  std::int64_t base_offset = 0;
  std::int64_t append_time = 0;
};

struct PartitionRead {
  std::vector<StreamRecord> records;
  std::vector<ProducerOffset> aborted;
  std::int64_t high_watermark = 0;
  std::int64_t log_start_offset = 0;
  std::int64_t last_stable_offset = 0;
};

// A read of stored records in place, for answers that only re-encode them: the views point into
// `arena`, which holds the stored (opened) values one after another.
struct StoredRead {
  std::vector<StoredRecordView> records;
  std::string arena;
  std::vector<ProducerOffset> aborted;
  std::int64_t high_watermark = 0;
  std::int64_t log_start_offset = 0;
  std::int64_t last_stable_offset = 0;
};

struct OffsetAtTime {
  std::int64_t offset;
  std::int64_t timestamp;
};

// The database's value cipher as the stream log uses it: the additional data of a record is
// its tree key. The server hands in an adapter over the database's cipher.
class ValueSealer {
 public:
  virtual ~ValueSealer() = default;
  virtual Bytes seal(ByteView plain, ByteView additional) const = 0;
  // The failure is the cipher's message.
  virtual std::expected<Bytes, std::string> open(ByteView sealed, ByteView additional) const = 0;
};

// Listeners woken after committed appends (with the new end offset) and transaction ends (0).
class NotifyHub {
 public:
  using Listener = std::function<void(std::uint64_t)>;
  void subscribe(Listener l) {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(l));
  }
  void notify(std::uint64_t v) {
    std::lock_guard lock(mu_);
    for (auto& l : listeners_) l(v);
  }

 private:
  std::mutex mu_;
  std::vector<Listener> listeners_;
};

// Topic name rule: 1-249 of ASCII letters, digits, '.', '_', '-'; not "." or "..".
StreamResult<void> check_topic_name(std::string_view name);
std::string new_topic_id();
std::int32_t murmur2(ByteView key);

std::string state_key(std::string_view topic, std::uint32_t partition);
std::string record_tree(std::string_view topic, std::uint32_t partition);
std::string offsets_key(std::string_view group, std::string_view topic, std::uint32_t partition);

class StreamLog {
 public:
  static StreamResult<std::shared_ptr<StreamLog>> open(const std::string& path,
                                                       std::shared_ptr<const ValueSealer> cipher = nullptr);

  // Topics.
  StreamResult<std::map<std::string, Topic>> topics();
  StreamResult<Topic> topic(const std::string& name);
  bool topic_exists(const std::string& name);
  StreamResult<std::vector<Topic>> list_topics();
  StreamResult<Topic> topic_partition(const std::string& name, std::int64_t partition);
  StreamResult<Topic> create_topic(const std::string& name, std::uint32_t partitions, TopicConfig config = {});
  StreamResult<Topic> ensure_topic(const std::string& name, std::uint32_t partitions = 1);
  StreamResult<Topic> add_partitions(const std::string& name, std::uint32_t count);
  StreamResult<void> delete_topic(const std::string& name);
  StreamResult<Topic> alter_topic_config(const std::string& name,
                                         const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);
  void invalidate_topics();

  // Appending.
  StreamResult<AppendResult> append(const std::string& topic, std::uint32_t partition, std::vector<NewRecord> records,
                                    std::optional<BatchProducer> producer, bool transactional);
  // The same over records whose bytes the caller keeps alive for the call.
  //
  // Appends that arrive while another one holds the writer share one commit: the first in line
  // stores every waiting batch in one write transaction, each under its own savepoint so that a
  // refused batch leaves no trace, commits once and hands every caller its own result. A batch
  // is answered only after the commit that made it durable, with the offsets it would have had
  // alone, and a failed commit fails every batch that shared it.
  StreamResult<AppendResult> append_views(const std::string& topic, std::uint32_t partition,
                                          std::span<const NewRecordView> records,
                                          std::optional<BatchProducer> producer, bool transactional);
  // One append of append_all. `after`, when set, is the index of an earlier append of the same
  // call that must have succeeded: when it failed, this one is not tried and fails alike.
  struct AppendRequest {
    const std::string* topic = nullptr;
    std::uint32_t partition = 0;
    std::span<const NewRecordView> records;
    std::optional<BatchProducer> producer;
    bool transactional = false;
    std::optional<std::size_t> after;
  };
  // Several appends entered at once: they reach the writer in the order given, with nothing
  // of another caller between them, and share commits like appends of different callers.
  // Returns when every one is answered, each with what append_views would have answered.
  std::vector<StreamResult<AppendResult>> append_all(std::span<const AppendRequest> requests);
  StreamResult<std::vector<std::pair<std::uint32_t, std::int64_t>>> publish(const std::string& topic,
                                                                             std::vector<NewRecord> records);
  StreamResult<std::int64_t> import_records(const std::string& topic, std::uint32_t partition,
                                            std::optional<std::int64_t> start, std::vector<StreamRecord> records,
                                            std::int64_t end);

  // Reading.
  StreamResult<PartitionRead> read(const std::string& topic, std::uint32_t partition, std::int64_t offset,
                                   std::uint64_t max_bytes, bool read_committed);
  // The same read as `read`, the records left in place. `out` is overwritten; its buffers are
  // reused.
  StreamResult<void> read_stored(const std::string& topic, std::uint32_t partition, std::int64_t offset,
                                 std::uint64_t max_bytes, bool read_committed, StoredRead& out);
  StreamResult<std::optional<StreamRecord>> record_at(const std::string& topic, std::uint32_t partition,
                                                      std::int64_t offset);
  StreamResult<std::optional<OffsetAtTime>> list_offset(const std::string& topic, std::uint32_t partition,
                                                        std::int64_t timestamp, bool read_committed);
  StreamResult<std::int64_t> delete_records(const std::string& topic, std::uint32_t partition, std::int64_t before);
  StreamResult<PartitionState> partition_state(const std::string& topic, std::uint32_t partition);
  StreamResult<std::uint64_t> truncate_partition(vellistor::WriteTxn& txn, const std::string& topic,
                                                 std::uint32_t partition, std::int64_t target, PartitionState& state);

  // Committed offsets, group records and delivery attempts.
  struct OffsetCommit {
    std::string topic;
    std::uint32_t partition = 0;
    std::int64_t offset = 0;
    std::string metadata;
  };
  struct OffsetEntry {
    std::string topic;
    std::uint32_t partition = 0;
    CommittedOffset committed;
  };
  struct LagEntry {
    std::int64_t committed;
    std::uint32_t partition;
    std::int64_t lag;
  };
  using TopicPartition = std::pair<std::string, std::uint32_t>;
  StreamResult<void> commit_offsets(const std::string& group, const std::vector<OffsetCommit>& entries);
  StreamResult<std::vector<OffsetEntry>> committed_offsets(const std::string& group,
                                                           const std::optional<std::vector<TopicPartition>>& filter);
  StreamResult<void> delete_offsets(const std::string& group, const std::vector<TopicPartition>& pairs);
  StreamResult<void> register_group(const std::string& group);
  StreamResult<std::vector<std::string>> group_names();
  StreamResult<void> delete_group(const std::string& group);
  StreamResult<std::vector<LagEntry>> group_lag(const std::string& group, const std::string& topic);
  StreamResult<std::uint32_t> bump_attempts(const std::string& group, const std::string& topic,
                                            std::uint32_t partition, std::int64_t offset);
  StreamResult<void> clear_attempts(const std::string& group, const std::string& topic, std::uint32_t partition,
                                    std::int64_t limit);
  // Moves the group's position on (topic, partition) to `position`, or keeps the stored one when
  // it is greater, and drops the attempt counters below the result, all in one write: however
  // acknowledgements and refusals interleave, no position moves back. A stored position counts
  // only when it carries a commit time. Returns the position kept.
  StreamResult<std::int64_t> advance_offset(const std::string& group, const std::string& topic,
                                            std::uint32_t partition, std::int64_t position);

  // Producers and transactions.
  StreamResult<std::pair<std::int64_t, std::int16_t>> init_producer_id(const std::optional<std::string>& transactional_id,
                                                                        std::int64_t timeout_ms);
  StreamResult<void> add_partitions_to_txn(std::int64_t producer_id, std::int16_t epoch, const std::string& txn_id,
                                           const std::vector<TopicPartition>& partitions);
  StreamResult<void> add_offsets_to_txn(std::int64_t producer_id, std::int16_t epoch, const std::string& txn_id,
                                        const std::string& group);
  StreamResult<void> txn_offset_commit(std::int64_t producer_id, std::int16_t epoch, const std::string& txn_id,
                                       const std::string& group, const std::vector<OffsetCommit>& offsets);
  StreamResult<void> end_txn(std::int64_t producer_id, std::int16_t epoch, const std::string& txn_id, bool commit);
  StreamResult<std::uint64_t> abort_expired_transactions(std::int64_t now);
  // Removes the producers unused for longer than their idle limit and without an open
  // transaction (a transactional id's mapping with its producer); returns how many went.
  StreamResult<std::uint64_t> prune_idle_producers(std::int64_t now);
  StreamResult<void> finish_txn(vellistor::WriteTxn& w, std::int64_t producer_id, std::int16_t epoch, const Txn& txn,
                                bool commit);

  // Retention and compaction. One partition that fails (a damaged record, a storage error)
  // is reported in `failures` and the pass goes on with the others.
  struct PartitionFailure {
    std::string topic;
    std::uint32_t partition;
    StreamError error;
  };
  struct RetentionResult {
    std::uint64_t removed_by_retention = 0;
    std::uint64_t removed_by_compaction = 0;
    std::vector<PartitionFailure> failures;
  };
  StreamResult<RetentionResult> apply_retention(std::int64_t now);
  StreamResult<std::uint64_t> compact(const Topic& topic, std::uint32_t partition, std::int64_t now);

  // Accessors of the persisted records inside a transaction.
  StreamResult<PartitionState> read_partition_state(const vellistor::ReadTxn& txn, std::string_view topic,
                                                    std::uint32_t partition);
  StreamResult<PartitionState> read_partition_state_for_update(vellistor::WriteTxn& txn, std::string_view topic,
                                                               std::uint32_t partition);
  StreamResult<std::optional<Producer>> read_producer(vellistor::WriteTxn& txn, std::int64_t producer_id);

  // Stored record values: sealing and opening under the record's key.
  std::string seal_record(const StreamRecord& r) const;
  // Seals an encoded value under its tree key, when the log holds a cipher.
  void seal_in_place(std::string& value, std::string_view key) const;
  StreamResult<StreamRecord> open_record(std::int64_t offset, std::string_view stored) const;
  // The opened bytes of a record-tree entry stored under `key`: the stored bytes themselves, or
  // opened into `plain` when the log holds a cipher (failure: the cipher's message).
  StreamResult<ByteView> open_entry(std::string_view key, std::string_view stored, Bytes& plain) const;

  vellistor::Store& store() { return store_; }
  NotifyHub& notify() { return notify_; }
  GroupCoordinator& coordinator() { return coordinator_; }

  // Signalled after every committed append, import and transaction end; waiting fetches
  // sleep on it.
  const std::shared_ptr<Wakeup>& appended() const { return appended_; }

  explicit StreamLog(vellistor::Store store, std::shared_ptr<const ValueSealer> cipher)
      : store_(std::move(store)), cipher_(std::move(cipher)) {
    notify_.subscribe([w = appended_](std::uint64_t) { w->signal(); });
  }

 private:
  StreamResult<vellistor::WriteTxn> begin_write();
  StreamResult<void> load_topics_locked();  // fills topic_cache_; topics_mu_ held
  StreamResult<void> upgrade_older_layout();
  StreamResult<Producer> check_producer(vellistor::WriteTxn& w, std::int64_t producer_id, std::int16_t epoch,
                                        const std::string& txn_id);
  struct AppendJob;
  StreamResult<AppendResult> stage_append(vellistor::WriteTxn& w, AppendJob& job);
  void commit_appends(vellistor::WriteTxn& w, std::span<AppendJob* const> group);
  // Stores the jobs at the front of the queue, the caller's first among them; append_mu_ is
  // held on entry and on return.
  void lead_appends(std::unique_lock<std::mutex>& lock);
  StreamResult<void> check_append(AppendJob& job);
  StreamResult<std::int64_t> stored_offset_of(vellistor::WriteTxn& w, const std::string& topic,
                                              std::uint32_t partition, std::int64_t producer_id, std::int32_t seq,
                                              std::int64_t last_base);

  vellistor::Store store_;
  std::shared_ptr<const ValueSealer> cipher_;
  NotifyHub notify_;
  std::mutex counters_mu_;
  std::unordered_map<std::string, std::uint32_t> publish_counters_;
  std::mutex topics_mu_;
  std::optional<std::map<std::string, Topic>> topic_cache_;
  std::mutex create_mu_;  // makes check-then-create one step among creations
  GroupCoordinator coordinator_;
  // Appends waiting for their commit, the one storing them first.
  std::mutex append_mu_;
  std::condition_variable append_cv_;
  std::deque<AppendJob*> append_queue_;
  std::shared_ptr<Wakeup> appended_ = std::make_shared<Wakeup>();
};

// The topic of the stream file at `path` whose stored records do not open under `cipher`, or
// none when every partition's do (a file of plain records holds nothing to try). The first
// entry of each record tree is tried, those of the older layout too; the file is only read.
// A database's stream file is sealed under its data key, which the database's own store keeps:
// whoever puts another store in place asks this first.
StreamResult<std::optional<std::string>> topic_sealed_otherwise(const std::string& path, const ValueSealer& cipher);

// A page-store failure as the stream engine reports it.
inline StreamError storage_error(const vellistor::StoreError& e) { return StreamError::storage(e.message); }

}  // namespace tarvik::stream
