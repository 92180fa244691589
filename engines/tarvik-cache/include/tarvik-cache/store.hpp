#pragma once

// CacheStore: the shared handle of one database's cache. Its whole state sits behind one
// mutex and every command, whoever sends it, runs through execute() under that mutex, one at
// a time, in the order the callers obtain the lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik-cache/state.hpp"
#include "tarvik-cache/store_mutex.hpp"
#include "vellistor/store.hpp"

namespace tarvik::cache {

struct CacheStats {
  std::optional<std::string> journal_error;
  std::uint64_t keys = 0;
  std::uint64_t bytes = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::uint64_t expired = 0;
  std::uint64_t clients = 0;
  std::uint64_t commands = 0;
  std::uint64_t journal_bytes = 0;
};

struct WatchedKey {
  Bytes key;  // stored key
  std::uint64_t stamp = 0;
  // Held a live value when watched: its time running out later aborts the EXEC as any change
  // does, although nothing may have read the key (and so removed it) in between.
  bool live = false;
};

// How a snapshot shares the lock with commands while it copies the keyspace: turns of at most
// keys_per_turn keys (0: as many as fit in a few milliseconds); between_turns, when set, runs
// after each turn without the lock.
struct SnapshotPacing {
  std::size_t keys_per_turn = 0;
  std::function<void()> between_turns;
  // Called once the snapshot's epoch is committed and before its journal takes the old one's
  // name: the window a crash test holds open.
  std::function<void()> before_journal_rename;
};

class CacheStore {
 public:
  // A cache kept only in memory, bounded by memory_limit bytes (at least 1 MiB).
  explicit CacheStore(std::uint64_t memory_limit = 0);
  // A cache bound to its page-store file (created when missing), with the journal beside it
  // replayed on top of the snapshot. Errors are texts.
  static std::expected<CacheStore, std::string> open(const std::string& path, std::uint64_t memory_limit);
  // The same over the cache file's page store, opened already; the journal lies beside `path`.
  static std::expected<CacheStore, std::string> open_store(vellistor::Store pages, const std::string& path,
                                                           std::uint64_t memory_limit);
  // Writes a snapshot when something changed since the last one; true when one was written.
  // Commands run on while it does.
  std::expected<bool, std::string> save_snapshot(const SnapshotPacing& pacing = SnapshotPacing());
  // Syncs the journal's unsynced bytes (the upkeep pass, once a second).
  void sync_journal();

  class Locked {
   public:
    CacheState* operator->() { return state_; }
    CacheState& operator*() { return *state_; }

   private:
    friend class CacheStore;
    Locked(StoreMutex& m, CacheState& s) : lock_(m), state_(&s) {}
    std::unique_lock<StoreMutex> lock_;
    CacheState* state_;
  };
  Locked lock() { return Locked(shared_->mutex, shared_->state); }

  CommandOutcome execute(const CommandContext& ctx, const Argv& argv);
  RespReply exec_transaction(const CommandContext& ctx, const std::vector<Argv>& queued,
                             const std::vector<WatchedKey>& watched);
  // WATCH of stored keys; the stamps go back to exec_transaction.
  std::vector<WatchedKey> watch(const std::vector<Bytes>& stored_keys, std::uint64_t now_ms);
  void unwatch(const std::vector<WatchedKey>& watched);

  CacheStats stats();
  // SCRIPT KILL / FUNCTION KILL: reaches a running script without the lock it holds.
  RespReply kill_script(const CommandContext& ctx, bool function);
  // The cache's script interpreters, for an EVAL made ready without the lock.
  const std::shared_ptr<ScriptInterpreters>& script_interpreters() const { return shared_->state.interpreters; }
  // Whether a script runs now (and holds the lock); a moment's look, without the lock.
  bool script_running() const { return shared_->state.running_script.any.load(std::memory_order_acquire); }
  // With `record`, also where the client's registry record lies: it stays there until
  // drop_client, so its holder may name it in its touches instead of having it looked up.
  std::uint64_t register_client(std::string address, std::string user, MessageSender sender,
                                ClientInfo** record = nullptr, std::string name_space = {});
  // Forgets a connection and every subscription it held.
  void drop_client(std::uint64_t client_id);
  // --- what a session reaches of the other connections, each under one short lock ---
  struct ClientTouch {
    std::uint8_t db = 0;
    std::uint64_t channels = 0, patterns = 0;
    bool multi = false;
    std::uint8_t protocol = 2;
    // The client's record, given by a holder from register_client; else found by its id.
    ClientInfo* record = nullptr;
  };
  void touch_client(std::uint64_t client_id, std::string_view command, const ClientTouch& t);
  // Marks whether the client waits in a blocking command, for INFO's blocked_clients.
  void set_client_blocked(std::uint64_t client_id, ClientInfo* record, bool blocked);
  // A connection's command with its touch and its MONITOR line, all under one taking of the
  // lock: the road of every plain command.
  CommandOutcome execute_for_client(std::uint64_t client_id, std::string_view command, const ClientTouch& t,
                                    const CommandContext& ctx, const Argv& argv);
  // A command made ready outside the lock: its row in the command table (whose arity the
  // arguments fit), the request, its stored arguments (see stored_arguments) and the hint of
  // its first key.
  struct PreparedCommand {
    const CommandSpec* row = nullptr;
    const Argv* argv = nullptr;
    Argv* args = nullptr;
    std::optional<std::uint64_t> first_key_hash;
  };
  // execute_for_client of a prepared command: the lock is held only for the command's run.
  CommandOutcome execute_prepared(std::uint64_t client_id, const ClientTouch& t, const CommandContext& ctx,
                                  const PreparedCommand& cmd);
  // execute_prepared of several commands, in order, under one taking of the lock; the run stops
  // after a command that blocks. Answers how many ran, their outcomes in `outs` (room for all).
  std::size_t execute_prepared_run(std::uint64_t client_id, const ClientTouch& t, const CommandContext& ctx,
                                   std::span<const PreparedCommand> cmds, CommandOutcome* outs);
  // execute_prepared run by the calling thread itself, never handed to another thread that
  // holds the lock: a script may run long, and only its own thread knows how to move it.
  CommandOutcome execute_prepared_here(std::uint64_t client_id, const ClientTouch& t, const CommandContext& ctx,
                                       const PreparedCommand& cmd);
  // The caller's client line as verbatim text; the null bulk string without a record.
  RespReply client_info(std::uint64_t client_id);
  std::string client_name(std::uint64_t client_id);
  void set_client_name(std::uint64_t client_id, std::string name);
  void set_client_lib(std::uint64_t client_id, bool version, std::string value);
  // Which registered clients CLIENT LIST and CLIENT KILL act on.
  struct ClientFilter {
    std::vector<std::uint64_t> ids;  // empty: any
    std::optional<std::string> address, user;
    std::optional<std::string> type;  // normal, pubsub, or a kind no client has
    std::optional<std::uint64_t> min_age_secs;
    std::optional<std::uint64_t> skip;  // a client id left out
    std::optional<std::uint64_t> only;  // a client id kept alone (a caller without admin rights)
  };
  std::string client_list(const ClientFilter& filter);
  std::uint64_t kill_clients(const ClientFilter& filter);
  // CLIENT UNBLOCK: asks a client blocked in a command to end its wait, as at its timeout or
  // with the UNBLOCKED error; false when no such client is blocked (within `name_space`, unless
  // the caller is an admin).
  bool unblock_client(std::uint64_t client_id, bool with_error, std::string_view name_space, bool admin);
  void add_monitor(std::uint64_t client_id, MessageSender sender);
  void feed_monitors(std::uint64_t client_id, std::uint8_t db, const Argv& request);
  std::vector<std::shared_ptr<WakeSignal>> key_waiters(const std::vector<Bytes>& stored_keys);
  void subscribe_channel(std::uint64_t client_id, const Bytes& full_name, MessageSender sender);
  void subscribe_pattern(std::uint64_t client_id, const Bytes& full_pattern, MessageSender sender);
  void unsubscribe_channel(std::uint64_t client_id, const Bytes& full_name);
  void unsubscribe_pattern(std::uint64_t client_id, const Bytes& full_pattern);
  void unsubscribe_all(std::uint64_t client_id);
  // Bytes received and sent by the connections (INFO's net totals).
  void add_traffic(std::uint64_t in, std::uint64_t out);

  std::optional<Bytes> get_value(const Bytes& prefix, const Bytes& key);
  // SET of the key, with an expiry ttl_seconds from now; the reply of SET.
  RespReply put_value(const Bytes& prefix, const Bytes& key, const Bytes& value,
                      std::optional<std::uint64_t> ttl_seconds);
  // DEL of the key; the reply of DEL, an error when the write was refused.
  RespReply delete_key(const Bytes& prefix, const Bytes& key);
  // The full expiry sweep of the upkeep pass; answers the keys expired.
  std::size_t expire_sweep();

 private:
  // The work of save_snapshot, which notes its outcome for INFO.
  std::expected<bool, std::string> write_snapshot(const SnapshotPacing& pacing);
  // A connection's command waiting to be run by whichever thread holds the lock.
  struct WaitingRun;
  // Runs the waiting commands under the held lock, in the order they came.
  void run_waiting();

  struct Shared {
    explicit Shared(std::uint64_t limit) : state(limit) {}
    StoreMutex mutex;
    // Newest first; on a line of its own, apart from the lock word and the state.
    alignas(64) std::atomic<WaitingRun*> waiting{nullptr};
    alignas(64) CacheState state;
    std::optional<vellistor::Store> pages;
    std::uint64_t epoch = 0;
    // A snapshot's commit failed while writing its header: whether its epoch is on the file is
    // known only when the file is opened again, so its journal switch is left for that opening.
    bool switch_undecided = false;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvik::cache
