#pragma once

// CacheStore: the shared handle of one database's cache. Its whole state sits behind one
// mutex and every command, whoever sends it, runs through execute() under that mutex, one at
// a time, in the order the callers obtain the lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvik-cache/state.hpp"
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
};

class CacheStore {
 public:
  // A cache kept only in memory, bounded by memory_limit bytes (at least 1 MiB).
  explicit CacheStore(std::uint64_t memory_limit = 0);
  // A cache bound to its page-store file (created when missing), with the journal beside it
  // replayed on top of the snapshot. Errors are texts.
  static std::expected<CacheStore, std::string> open(const std::string& path, std::uint64_t memory_limit);
  // Writes a snapshot when something changed since the last one; true when one was written.
  std::expected<bool, std::string> save_snapshot();
  // Syncs the journal's unsynced bytes (the upkeep pass, once a second).
  void sync_journal();

  class Locked {
   public:
    CacheState* operator->() { return state_; }
    CacheState& operator*() { return *state_; }

   private:
    friend class CacheStore;
    Locked(std::mutex& m, CacheState& s) : lock_(m), state_(&s) {}
    std::unique_lock<std::mutex> lock_;
    CacheState* state_;
  };
  Locked lock() { return Locked(shared_->mutex, shared_->state); }

  CommandOutcome execute(const CommandContext& ctx, const Argv& argv);
  RespReply exec_transaction(const CommandContext& ctx, const std::vector<Argv>& queued,
                             const std::vector<WatchedKey>& watched);
  // WATCH of stored keys; the stamps go back to exec_transaction.
  std::vector<WatchedKey> watch(const std::vector<Bytes>& stored_keys);
  void unwatch(const std::vector<WatchedKey>& watched);

  CacheStats stats();
  std::uint64_t register_client(std::string address, std::string user, MessageSender sender);
  // Forgets a connection and every subscription it held.
  void drop_client(std::uint64_t client_id);
  std::optional<Bytes> get_value(const Bytes& prefix, const Bytes& key);
  void put_value(const Bytes& prefix, const Bytes& key, const Bytes& value,
                 std::optional<std::uint64_t> ttl_ms);
  bool delete_key(const Bytes& prefix, const Bytes& key);
  // The full expiry sweep of the upkeep pass; answers the keys expired.
  std::size_t expire_sweep();

 private:
  struct Shared {
    explicit Shared(std::uint64_t limit) : state(limit) {}
    std::mutex mutex;
    CacheState state;
    std::optional<vellistor::Store> pages;
    std::uint64_t epoch = 0;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvik::cache
