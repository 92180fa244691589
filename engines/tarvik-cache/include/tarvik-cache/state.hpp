#pragma once

// CacheState: everything one cache holds in memory, behind the one mutex of its CacheStore.
// Nothing here locks: every operation runs with that mutex held.
//
// Stored keys: 0x00, the logical database (0..15), the caller's namespace bytes, the user key.
// Command handlers only ever see stored keys; replies that name keys strip the caller's prefix.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tarvik-cache/command_table.hpp"
#include "tarvik-cache/key_list.hpp"
#include "tarvik-cache/key_table.hpp"
#include "tarvik-cache/script_cache.hpp"
#include "tarvik-cache/resp.hpp"
#include "tarvik-cache/value.hpp"

namespace tarvik::cache {

enum class MaxmemoryPolicy : std::uint8_t {
  NoEviction, AllKeysLru, VolatileLru, AllKeysLfu, VolatileLfu, AllKeysRandom, VolatileRandom,
  VolatileTtl
};
std::optional<MaxmemoryPolicy> maxmemory_policy_from_name(std::string_view name);
std::string_view maxmemory_policy_name(MaxmemoryPolicy p);

struct Config {
  std::uint64_t maxmemory = 0;
  MaxmemoryPolicy maxmemory_policy = MaxmemoryPolicy::AllKeysLru;
  std::uint64_t maxmemory_samples = 5;
  std::string notify_keyspace_events;
  bool appendonly = true;
  std::string appendfsync = "everysec";
  std::uint64_t lua_time_limit_ms = 5000;
  std::int64_t slowlog_log_slower_than_us = 10000;
  std::uint64_t slowlog_max_len = 128;
  std::uint32_t lfu_log_factor = 10;
  std::uint64_t lfu_decay_time = 1;
  std::map<std::string, std::string> other;
};

struct PreparedScript;
// The script interpreters of one cache, reused from one script to the next.
class ScriptInterpreters;
std::shared_ptr<ScriptInterpreters> new_script_interpreters();

struct CommandContext {
  Bytes key_prefix;
  std::uint64_t now_ms = 0;
  std::uint64_t client_id = 0;
  std::uint8_t protocol = 2;
  bool admin = false;
  bool may_block = false;
  bool nested = false;
  // Set for the commands a script issues; nested alone also covers the commands of an EXEC.
  bool from_script = false;
  bool replaying = false;
  // A blocked pop run again after a write to one of its keys, or at its timeout: a key that now
  // holds another kind is passed over (it waits on) rather than answered with WRONGTYPE.
  bool woken = false;
  // An EVAL's interpreter made and its body compiled before the store was locked (the caller
  // owns it for the command's run); none otherwise.
  PreparedScript* prepared_script = nullptr;

  // The namespace: the key prefix without its 0x00 and database bytes.
  std::string_view name_space() const {
    return key_prefix.size() >= 2 ? std::string_view(key_prefix).substr(2) : std::string_view();
  }
};

std::uint64_t now_ms();
Bytes db_key(std::uint8_t db, std::string_view key);
// The key prefix of a caller in database db with key namespace ns. A non-empty namespace is
// written with its length in front, so no namespace is a prefix of another: tenant "t1" can
// never reach the keys (or the channels) of tenant "t10".
Bytes key_prefix_for(std::uint8_t db, std::string_view ns);
// A namespace as its credential names it ("tenant:t1:"): the part of a key prefix after the
// database bytes, without the length written in front of it.
std::string_view namespace_text(std::string_view stored_namespace);
// The context of a command sent through the HTTP cache endpoint.
CommandContext api_command_context(Bytes key_prefix);

enum class CacheError : std::uint8_t { WrongType, Oom };
RespReply to_reply(CacheError e);
RespReply wrongtype_reply();
RespReply oom_reply();

// Field order is for the reads of every command: the expiry and the access marks sit right
// after the key in the keyspace node, ahead of the value, so a read of a short string touches
// as few cache lines as it can.
struct Entry {
  std::optional<std::uint64_t> expires_at;
  std::uint64_t access_stamp = 0;
  std::uint64_t access_secs = 0;
  std::uint64_t lfu_minute = 0;
  std::uint8_t lfu_counter = 5;
  // Set while a snapshot copies the keyspace, for a key it took at its start (see
  // CacheState::large_keys).
  bool taken_at_mark = false;
  std::uint64_t size = 0;
  std::uint64_t sample_slot = 0;
  CacheValue data;

  std::uint64_t idle_seconds() const;
};

struct JournalRecord {
  enum class Kind : std::uint8_t { Argv, KeySet, KeyDel, Flush };
  Kind kind = Kind::Argv;
  Argv argv;        // Argv
  Bytes key;        // KeySet, KeyDel; the prefix for Flush
  // KeySet: the key's entry after the command; serialized when the record is written.
  std::optional<CacheValue> value;
  std::optional<std::uint64_t> expires_at;
};

// Where a cache's journal records go. The file journal implements it; a cache without one
// keeps only memory.
class Journal {
 public:
  virtual ~Journal() = default;
  virtual std::expected<void, std::string> append(const JournalRecord& record) = 0;
  // The common record, a command's arguments; a journal may write it without the copy.
  virtual std::expected<void, std::string> append_argv(const Argv& argv) {
    JournalRecord r;
    r.argv = argv;
    return append(r);
  }
  // A record that goes out with the next one appended, in one write and one sync: a record
  // that only introduces the ones after it costs no write of its own.
  virtual void queue_argv(const Argv& argv) { (void)append_argv(argv); }
  // True when every record is meant to be on disk before its command answers: a failure to
  // write one must then reach the client instead of an answer that claims success.
  virtual bool always() const { return false; }
  // Records reach the kernel before the command that wrote them answers, so a process that
  // dies loses none of what it acknowledged; only the disk sync waits for the background pass.
  // A holder that answers a run of commands at once may defer the writes to hand_over(),
  // called before any of the run's answers leaves.
  virtual void defer_writes(bool) {}
  virtual std::expected<void, std::string> hand_over() { return {}; }
  // Bytes in the journal and records written since it last restarted, for INFO.
  virtual std::uint64_t size_bytes() const { return 0; }
  virtual std::uint64_t records_since_restart() const { return 0; }
};

// A wake-up signal of one key: wakes every task waiting at the moment it is signalled and
// keeps no pending wake-up. Threads wait on it directly; an asynchronous connection adds a
// listener instead, which is called (from under the store lock, so it must only post work
// elsewhere) on every notification until it is removed.
class WakeSignal {
 public:
  using Listener = std::function<void()>;
  void notify() {
    std::vector<Listener> calls;
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      for (const auto& [id, l] : listeners_) calls.push_back(l);
    }
    cv_.notify_all();
    for (const auto& l : calls) l();
  }
  std::uint64_t add_listener(Listener l) {
    std::lock_guard lock(mutex_);
    listeners_.emplace_back(++next_listener_, std::move(l));
    return next_listener_;
  }
  void remove_listener(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const auto& e) { return e.first == id; });
  }
  std::uint64_t generation() {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  // Waits until the generation moves past `seen` or the deadline passes; true when woken.
  bool wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return generation_ != seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  std::vector<std::pair<std::uint64_t, Listener>> listeners_;
  std::uint64_t next_listener_ = 0;
};

struct WatchRecord {
  std::uint64_t stamp = 0;
  std::uint64_t watchers = 0;
};

struct CommandStats {
  std::uint64_t calls = 0, usec = 0, rejected_calls = 0, failed_calls = 0;
};

// A slow-log entry holds the first 32 arguments, each cut to its first 128 bytes followed by
// "... (N more bytes)".
inline constexpr std::size_t slowlog_max_args = 32;
inline constexpr std::size_t slowlog_max_arg_bytes = 128;

struct SlowLogEntry {
  Argv args;
  std::string client_name;
  std::uint64_t id = 0;
  std::uint64_t time_secs = 0;
  std::uint64_t duration_us = 0;
  std::uint64_t client_id = 0;
};

// What a blocking command asks for when it finds nothing: the session waits outside the lock
// on these keys' signals and runs the command again.
struct BlockRequest {
  std::vector<Bytes> keys;
  // How long to wait in ms; none waits without limit.
  std::optional<std::uint64_t> timeout_ms;
  // Arguments to replace before the command runs again: an XREAD "$" becomes the last id the
  // stream had when the command first ran, so entries added meanwhile are not skipped.
  std::vector<std::pair<std::size_t, Bytes>> positions;
};

struct CommandOutcome {
  RespReply reply;
  std::optional<BlockRequest> block;
  CommandOutcome() = default;
  CommandOutcome(RespReply r) : reply(std::move(r)) {}  // NOLINT: replies are outcomes
  static CommandOutcome blocked(BlockRequest b) {
    CommandOutcome o;
    o.block = std::move(b);
    return o;
  }
};

struct PendingEvent {
  Bytes key;
  const char* name;
  std::uint8_t cls;  // index into "g$lshztxen"
};

enum EventClass : std::uint8_t {
  EV_GENERIC, EV_STRING, EV_LIST, EV_SET, EV_HASH, EV_ZSET, EV_STREAM, EV_EXPIRED, EV_EVICTED,
  EV_NEW
};

// What the keyspace sends to a connected client.
struct ClientMessage {
  // Unblock: CLIENT UNBLOCK of the client's blocked command, payload "timeout" or "error".
  enum class Kind : std::uint8_t { Deliver, Close, MonitorLine, Unblock };
  Kind kind = Kind::Deliver;
  Bytes channel;  // without namespace
  Bytes payload;  // the message, or the monitor line
  std::optional<Bytes> pattern;  // pattern deliveries: the pattern without namespace
};
// The sending end of a client's message channel; false when the client has gone.
using MessageSender = std::function<bool(const ClientMessage&)>;

struct Subscriber {
  std::uint64_t client_id = 0;
  MessageSender sender;
};
// One connected client, kept up to date by its session.
struct ClientInfo {
  std::uint64_t id = 0;
  std::string address;
  std::string user;
  std::string name_space;  // as CommandContext::name_space gives it; tenants see only their own
  std::string name;
  std::string last_command;
  std::string lib_name;
  std::string lib_version;
  std::uint64_t connected_secs = 0;
  std::uint64_t last_activity_secs = 0;
  std::uint64_t channel_subs = 0;
  std::uint64_t pattern_subs = 0;
  std::uint8_t db = 0;
  bool in_transaction = false;
  bool blocked = false;  // waiting in a blocking command
  std::uint8_t protocol = 2;
  MessageSender sender;
};

struct PatternSub {
  Bytes pattern;  // namespaced
  std::uint64_t client_id = 0;
  MessageSender sender;
};


// A function of a library: its name and flags, as registered when the library was loaded.
struct LibraryFunction {
  std::string name;
  std::vector<std::string> flags;
  bool operator==(const LibraryFunction&) const = default;
};
// A function library: its code exactly as loaded (metadata line included) and what it
// registered. Callbacks are not kept: every FCALL runs the code again.
struct Library {
  std::string name;
  std::string engine = "lua";
  Bytes code;
  std::vector<LibraryFunction> functions;
  bool operator==(const Library&) const = default;
};

// The arguments a handler sees: argv with the key prefix in front of every key.
void stored_arguments(const Bytes& key_prefix, const CommandSpec& row, const Argv& argv, Argv& args);
// The hash of the stored key in args[1] when the row's keys start there: a hint for the
// lookup to come.
std::optional<std::uint64_t> first_key_hash_of(const CommandSpec& row, const Argv& args);

struct CacheState {
  explicit CacheState(std::uint64_t memory_limit = 0);
  ~CacheState();

  Config config;
  KeyTable<Entry> keyspace;
  // Every key's node in the order the keys were added, for sampling (eviction, RANDOMKEY),
  // SCAN cursors and the snapshot's walk; a removed key leaves a null until the slots are
  // compacted. Nodes of the key table stay where they are until erased.
  using KeyNode = std::pair<const Bytes, Entry>;
  std::vector<KeyNode*> sample_keys;
  std::uint64_t sample_tombstones = 0;
  std::uint64_t used_memory = 0;
  std::uint64_t memory_limit = 1'048'576;
  std::uint64_t command_counter = 0;
  std::uint64_t keyspace_hits = 0, keyspace_misses = 0, evicted_keys = 0, expired_keys = 0;
  std::uint64_t rng_state = 0;
  KeyList touched_keys;
  // Where the running command's keys begin in touched_keys. The list keeps a key only once in
  // a row, and EXEC moves the mark before each queued command: a command that changes the key
  // its predecessor changed still lists it as its own, and so is journaled.
  std::size_t touched_mark = 0;
  std::vector<PendingEvent> pending_events;
  // The key namespaces whose events were published, so that events without a command of their
  // own (the expiry sweep's) reach the namespace their key belongs to.
  std::set<Bytes> event_spaces;
  std::vector<JournalRecord> queued_records;
  // Keys evicted since the journal last took a record. Eviction is chosen at random, so a
  // replay does not make the same choice: each victim is journaled as deleted ahead of the
  // records of the command that evicted it, or a key a client then deleted (finding it gone)
  // would come back from the journal.
  std::vector<Bytes> evicted_unjournaled;
  // Moves those keys into `into` as deletions, leaving none.
  void take_evictions(std::vector<JournalRecord>& into);
  // Argument vectors that replace the running command's own in the journal.
  std::vector<Argv> journal_rewrites;
  // The handlers' argument vectors, one per depth of nested commands, reused.
  std::deque<Argv> argv_scratch;
  std::size_t dispatch_depth = 0;
  std::unordered_map<Bytes, WatchRecord> watched;
  std::unordered_map<Bytes, std::shared_ptr<WakeSignal>> waiters;
  std::uint64_t total_commands_processed = 0;
  std::uint64_t total_published = 0;
  std::map<std::string, CommandStats> command_stats;
  // The record of a row in command_stats, created with zero counters on first use; the
  // pointers stay valid because map nodes never move.
  // Every command pays this lookup, so it is an index into a slot per row of the table.
  CommandStats& stats_for(const CommandSpec& row) {
    CommandStats*& slot = stats_by_row[static_cast<std::size_t>(&row - stats_rows)];
    if (!slot) slot = &command_stats[std::string(row.name)];
    return *slot;
  }
  void reset_command_stats();
  const CommandSpec* stats_rows = command_table().data();
  std::vector<CommandStats*> stats_by_row = std::vector<CommandStats*>(command_table().size());
  std::map<std::string, std::uint64_t> error_stats;
  std::deque<SlowLogEntry> slowlog;
  std::uint64_t next_slowlog_id = 0;
  std::unique_ptr<Journal> journal;
  // The time of the commands whose records follow, as the journal last wrote it (0: not yet
  // in this file). A replay runs each command at its own time, so what a key's expiry had
  // decided when the command ran (the key alive, or gone and made anew) is decided again
  // the same way, however long after it the cache is opened.
  std::uint64_t journal_clock = 0;
  // The latest journal failure, kept once it happened (INFO's aof_last_write_status).
  std::optional<std::string> journal_error;
  // Set while the journal cannot be written: from a failed write or sync until a sync pass
  // has written and synced everything. Meanwhile writes are refused, so nothing is
  // acknowledged that a killed process would lose.
  std::optional<std::string> journal_failing;
  void journal_failed(const std::string& error) {
    journal_error = error;
    journal_failing = error;
  }
  // The refusal of a write while the journal cannot be written; `ran` for a command that did
  // run but whose records did not reach the file (they are written once they can be).
  RespReply journal_refusal(bool ran) const;
  // Where the journal ended after each command of the run being served (CacheStore's runs).
  std::vector<std::uint64_t> run_journal_ends;
  // The script that runs now, if any. It holds the store lock for as long as it runs, so
  // SCRIPT KILL and FUNCTION KILL reach it through this record alone, under its own mutex.
  struct RunningScript {
    std::mutex mu;
    bool running = false;
    bool function = false;
    Bytes key_prefix;  // whose script: a caller may stop only its own namespace's, or admin any
    std::atomic<bool> kill{false};
    // Set once the script has run a write command: stopping it then would leave half of its
    // changes, so KILL refuses and the script runs to its end or to the time limit.
    std::atomic<bool> wrote{false};
    std::atomic<bool> any{false};  // readable without the mutex: whether one runs
  } running_script;
  // Taken without the store lock, by connections that make their EVAL ready before it.
  const std::shared_ptr<ScriptInterpreters> interpreters = new_script_interpreters();
  // The script cache: per namespace, SHA-1 digest (40 lower-case hex digits) -> script body.
  ScriptCache scripts;
  // Function libraries by name, in byte order of the names.
  std::map<std::string, Library> libraries;
  bool snapshot_dirty = false;
  // On while a snapshot copies the keyspace between commands. Then the first journal record
  // of each key changed carries the key's whole state (or its absence), so a snapshot that
  // holds the key from before or after its later changes reads right with the journal on top.
  // A key the copy has already taken needs no restating: the snapshot holds it as it was when
  // taken, unchanged since the mark (a change before would have been restated), and the
  // journal's records replay its changes since then.
  bool snapshot_copying = false;
  std::unordered_set<Bytes> snapshot_restated;
  // The copy has visited the sampling slots below this one; of their keys, it left out those
  // in snapshot_passed_over (expired by its clock).
  std::size_t snapshot_cursor = 0;
  std::unordered_set<Bytes> snapshot_passed_over;
  // Keys whose value has grown to at least kLargeValue bytes, and perhaps some that have since
  // shrunk or gone: the snapshot looks them over when it starts. It takes those still large at
  // that moment, before any command can change them; taken later, the first change to one
  // would restate it whole in the journal, under the lock. The keys it took are listed in
  // snapshot_taken_at_mark until the copy ends.
  static constexpr std::uint64_t kLargeValue = 64 * 1024;
  std::unordered_set<Bytes> large_keys;
  std::vector<Bytes> snapshot_taken_at_mark;
  // True when these keys changed and one of them is neither restated since copying began nor
  // taken by the copy.
  bool must_restate(std::span<const Bytes> keys) const {
    if (!snapshot_copying) return false;
    for (const auto& k : keys)
      if (!snapshot_restated.contains(k) && !snapshot_taken(k)) return true;
    return false;
  }
  // A key now in the keyspace whose slot the copy has passed was there when it passed (slots
  // stay in place while copying, and a key added again gets a new one), so it was taken then
  // unless it was left out. A key taken at the start is marked in its entry, which a key added
  // again does not inherit.
  bool snapshot_taken(const Bytes& k) const {
    auto it = keyspace.find(k);
    if (it == keyspace.end()) return false;
    return it->second.taken_at_mark || (it->second.sample_slot < snapshot_cursor && !snapshot_passed_over.contains(k));
  }
  void restated(std::span<const Bytes> keys) {
    if (snapshot_copying) snapshot_restated.insert(keys.begin(), keys.end());
  }
  std::uint64_t snapshot_epoch = 0;  // the epoch of the snapshot the journal continues
  // Fed by the connections: the request bytes read and the reply bytes written. They are added
  // without the lock, which a connection would otherwise take a second time per request.
  std::atomic<std::uint64_t> total_net_input_bytes{0}, total_net_output_bytes{0};
  bool save_requested = false;
  std::uint64_t rdb_last_save_time = 0;
  bool last_save_failed = false;  // the last snapshot that had something to write failed
  std::chrono::steady_clock::time_point started;
  std::map<Bytes, std::vector<Subscriber>> channels;
  std::map<std::uint64_t, ClientInfo> clients;
  std::uint64_t next_client_id = 1;
  std::uint64_t total_connections_received = 0;
  std::vector<PatternSub> pattern_subs;
  // Connections that asked for MONITOR, in the order they asked.
  std::vector<Subscriber> monitors;

  // --- single keys ---
  bool expire_if_due(const Bytes& key, std::uint64_t now);
  // The key's entry after expiring what is due (the key itself, or fields of its hash).
  Entry* live_entry(const Bytes& key, std::uint64_t now);
  CacheValue* lookup_read(const Bytes& key, std::uint64_t now);
  // lookup_read that answers the whole entry, for a command that goes on to change it.
  Entry* lookup_read_entry(const Bytes& key, std::uint64_t now);
  Entry* entry(const Bytes& key, std::uint64_t now);
  CacheValue* value_mut(const Bytes& key, std::uint64_t now);
  std::expected<void, CacheError> insert(const Bytes& key, CacheValue value,
                                         std::optional<std::uint64_t> expiry);
  // insert for a caller that has just looked the key up: `existing` is its entry (live or
  // not), or null when the key is not stored; the key is not searched for again.
  std::expected<void, CacheError> insert_found(Entry* existing, const Bytes& key, CacheValue value,
                                               std::optional<std::uint64_t> expiry);
  std::expected<CacheValue*, CacheError> for_write(const Bytes& key, std::uint64_t now,
                                                   ValueKind kind);
  // for_write that answers the whole entry, to hand to after_write_by when the change is done.
  std::expected<Entry*, CacheError> for_write_entry(const Bytes& key, std::uint64_t now, ValueKind kind);
  // Stores a value without asking eviction for room: for putting back what a command took out
  // moments before (a failed move, a swap), which never grows the memory used.
  void insert_unbounded(const Bytes& key, CacheValue value, std::optional<std::uint64_t> expiry);
  bool remove(const Bytes& key);
  bool del(const Bytes& key, std::uint64_t now);
  bool after_write(const Bytes& key);
  // after_write for a handler that knows how much its change moved the value's memory_size():
  // a push onto a long list is not paid for with a walk over the whole list.
  bool after_write_by(const Bytes& key, std::int64_t size_delta);
  // after_write_by of the key's entry that the caller holds, without searching for it.
  bool after_write_by(Entry& e, const Bytes& key, std::int64_t size_delta);
  bool after_change(const Bytes& key, std::optional<std::int64_t> size_delta);
  bool after_change(Entry& e, const Bytes& key, std::optional<std::int64_t> size_delta);
  // A write to a live key that left its value as it was (a ZADD of members already at their
  // scores): watchers and waiters still see the key written, but there is nothing for the
  // journal to replay or for a snapshot to take.
  void after_unchanged_write(const Bytes& key);
  bool set_expiry(const Bytes& key, std::uint64_t now, std::optional<std::uint64_t> expiry);
  // One turn of the full expiry sweep: from sampling slot `slot` up to `end`, removes the keys
  // whose expiry is due by `now` and the due fields of hashes, until `turn_ends` passes; moves
  // `slot` past the slots visited and answers the keys removed. The sweep takes the lock in
  // such turns and keeps `expiry_sweeping` on meanwhile, so the slots stay where they are.
  std::size_t expire_due_keys(std::uint64_t now, std::size_t& slot, std::size_t end,
                              std::chrono::steady_clock::time_point turn_ends);
  bool expiry_sweeping = false;

  // --- eviction and randomness ---
  std::uint64_t bound() const { return config.maxmemory != 0 ? config.maxmemory : memory_limit; }
  // Makes room for `needed` more bytes, sparing protected_key; false when there is none to
  // make. Nearly every write finds room under the bound, which is the first thing asked.
  bool evict(std::uint64_t needed, const Bytes& protected_key) {
    return used_memory + needed <= bound() || loading || evict_past_bound(needed, protected_key);
  }
  // On while a cache is opened from its snapshot and journal. Loading restores keys that were
  // held, so it refuses none and evicts none: the journal already says which keys were evicted,
  // and a bound lowered under the keys held is met by the writes that come after.
  bool loading = false;
  bool evict_past_bound(std::uint64_t needed, const Bytes& protected_key);
  std::uint64_t rng();  // one generator step, answering its output

  // --- events, watch, waiters ---
  void notify(std::uint8_t cls, const char* event, const Bytes& key);
  void mark_modified(const Bytes& key);
  std::uint64_t watch(const Bytes& key);
  void unwatch(const Bytes& key);
  std::shared_ptr<WakeSignal> waiter_for(const Bytes& key);
  void wake(const Bytes& key);
  std::size_t publish(std::string_view name_space, const Bytes& channel, const Bytes& payload);
  void subscribe(std::uint64_t client_id, const Bytes& channel, MessageSender sender);
  void unsubscribe(const Bytes& channel, std::uint64_t client_id);
  void psubscribe(std::uint64_t client_id, const Bytes& pattern, MessageSender sender);
  void punsubscribe(const Bytes& pattern, std::uint64_t client_id);
  void unsubscribe_all(std::uint64_t client_id);
  std::uint64_t register_client(std::string address, std::string user, MessageSender sender,
                                std::string name_space = {});
  // Asks the client's connection to close; false for an unknown or already closed client.
  bool kill_client(std::uint64_t client_id);

  // --- whole scopes ---
  std::optional<Bytes> random_key(const Bytes& prefix, std::uint64_t now);
  std::pair<std::vector<Bytes>, std::uint64_t> scan(const Bytes& prefix, std::uint64_t cursor,
                                                   std::uint64_t count, std::uint64_t now);
  std::vector<Bytes> keys_of_scope(const Bytes& prefix, std::uint64_t now);
  std::size_t flush_scope(const Bytes& prefix);
  void swap_scopes(const Bytes& a, const Bytes& b);

  // --- command road ---
  CommandOutcome dispatch(const CommandContext& ctx, const Argv& argv);
  CommandOutcome run_row(const CommandContext& ctx, const CommandSpec& row, const Argv& argv,
                         std::uint64_t started_at, std::optional<std::uint64_t> first_key_hash);
  // dispatch of a command whose row the caller found and whose stored arguments it made with
  // stored_arguments before taking the lock; first_key_hash is first_key_hash_of those.
  CommandOutcome dispatch_prepared(const CommandContext& ctx, const CommandSpec& row, const Argv& argv, Argv& args,
                                   std::optional<std::uint64_t> first_key_hash);
  // The reply that refuses the command before it runs, if any.
  std::optional<RespReply> refuse(const CommandContext& ctx, const CommandSpec& row, std::size_t argc);
  CommandOutcome run_args(const CommandContext& ctx, const CommandSpec& row, const Argv& argv, Argv& args,
                          std::uint64_t started_at);
  // Publishes the events and writes the journal records of the command that just ran; answers
  // the journal failure when a record could not be written.
  // Publishes the pending events of keys of the namespace `ns` (the key prefix after its
  // database bytes) and empties the list.
  void publish_events(std::string_view ns);
  // publish_events for events queued outside any command, each in its key's namespace.
  void publish_swept_events();
  std::optional<std::string> finish_command(const Bytes& key_prefix, std::uint64_t now_ms, bool by_effect,
                                            const Argv* argv, bool replaying);
  std::optional<std::string> write_journal(std::uint64_t now_ms, bool by_effect, const Argv* argv);
};

}  // namespace tarvik::cache
