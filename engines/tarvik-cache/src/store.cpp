/*
 * Runs commands and maintenance against the store's shared state, taking the store lock for each
 * call or turn; kill_script alone hands the state over without calling lock() itself. Single
 * commands go through execute to dispatch, and put_value and delete_key build an argument list and
 * take that same path. A transaction has two halves: watch notes a stamp for each key, and
 * exec_transaction compares those stamps, runs the queue under one hold of the lock and gathers
 * the journal records between MULTI and EXEC. expire_sweep is the one call that gives the lock
 * back between pieces of its work.
 */
#include "tarvik-cache/store.hpp"
#include "tarvik-cache/script/script.hpp"

#include <chrono>
#include <thread>

#include "args.hpp"
#include "lock_turns.hpp"
#include "tarvik-cache/journal.hpp"

namespace tarvik::cache {

CacheStore::CacheStore(std::uint64_t memory_limit)
    : shared_(std::make_shared<Shared>(memory_limit)) {}

CommandOutcome CacheStore::execute(const CommandContext& ctx, const Argv& argv) {
  auto st = lock();
  ++st->command_counter;
  return st->dispatch(ctx, argv);
}

RespReply CacheStore::kill_script(const CommandContext& ctx, bool function) {
  return kill_running_script(shared_->state, ctx, function);
}

CacheStats CacheStore::stats() {
  auto st = lock();
  CacheStats s;
  s.journal_error = st->journal_error;
  s.keys = st->keyspace.size();
  s.bytes = st->used_memory;
  s.max_bytes = st->bound();
  s.hits = st->keyspace_hits;
  s.misses = st->keyspace_misses;
  s.evictions = st->evicted_keys;
  s.expired = st->expired_keys;
  s.commands = st->total_commands_processed;
  s.clients = st->clients.size();
  if (auto* fj = dynamic_cast<FileJournal*>(st->journal.get())) s.journal_bytes = fj->size();
  return s;
}

std::uint64_t CacheStore::register_client(std::string address, std::string user, MessageSender sender,
                                         ClientInfo** record, std::string name_space) {
  auto st = lock();
  const std::uint64_t id =
      st->register_client(std::move(address), std::move(user), std::move(sender), std::move(name_space));
  // The pointer leads into the clients table itself, so it must not be used once drop_client has
  // erased this id.
  if (record) *record = &st->clients.find(id)->second;
  return id;
}

void CacheStore::drop_client(std::uint64_t client_id) {
  // One hold of the lock covers all three removals, so no command can run while the client is gone
  // from the table but still subscribed or monitoring.
  auto st = lock();
  st->clients.erase(client_id);
  st->unsubscribe_all(client_id);
  std::erase_if(st->monitors, [&](const Subscriber& m) { return m.client_id == client_id; });
}

// An absent key and a key holding another type both give nullopt. The string is copied into the
// result while the lock is still held, so the caller keeps nothing that points into the keyspace.
std::optional<Bytes> CacheStore::get_value(const Bytes& prefix, const Bytes& key) {
  auto st = lock();
  ++st->command_counter;
  CacheValue* v = st->lookup_read(prefix + key, now_ms());
  if (!v || !v->str()) return std::nullopt;
  return *v->str();
}

RespReply CacheStore::put_value(const Bytes& prefix, const Bytes& key, const Bytes& value,
                                std::optional<std::uint64_t> ttl_seconds) {
  Argv argv{"SET", key, value};
  if (ttl_seconds) {
    // Milliseconds written as decimal text: a ttl too large for them reaches SET as a number
    // it refuses, instead of wrapping around to a short expiry.
    argv.push_back("PX");
    // The thousand is applied by appending three zeros: 90 becomes "90000", and the largest 64-bit
    // ttl becomes a 23-digit text. Zero is written as a plain "0".
    argv.push_back(*ttl_seconds == 0 ? std::string("0") : std::to_string(*ttl_seconds) + "000");
  }
  return execute(api_command_context(prefix), argv).reply;
}

RespReply CacheStore::delete_key(const Bytes& prefix, const Bytes& key) {
  return execute(api_command_context(prefix), Argv{"DEL", key}).reply;
}

// The sweep visits every key, so it takes the lock in short turns, as a snapshot's copy does,
// and commands run between them.
std::size_t CacheStore::expire_sweep() {
  // Being static, this mutex is shared by every store in the process, so a second sweep waits here
  // until the first has returned. It is taken before the store lock and kept through the rests.
  static std::mutex one_sweep;
  std::lock_guard sweeping(one_sweep);
  // Read once, so every turn judges expiry by the same moment however long the sweep lasts.
  const std::uint64_t now = now_ms();
  std::size_t slot = 0, end = 0, removed = 0;
  for (bool first = true;; first = false) {
    std::chrono::steady_clock::time_point began;
    {
      auto st = lock();
      // Read after the lock is held, so time spent waiting for it does not use up the turn.
      began = std::chrono::steady_clock::now();
      // The end is fixed in the first turn, so keys added while the sweep rests do not prolong it.
      if (first) end = st->sample_keys.size();
      st->expiry_sweeping = true;
      removed += st->expire_due_keys(now, slot, end, began + kLockTurn);
      // The keys went now, not at some later command: their subscribers are told now.
      st->publish_swept_events();
      // Commands may shorten sample_keys between turns, so the bound is the smaller of the first
      // turn's end and the present size. The flag set above stays true through the rests and is
      // cleared only here.
      if (slot >= std::min(end, st->sample_keys.size())) {
        st->expiry_sweeping = false;
        return removed;
      }
    }
    // The rest comes after the inner scope has closed and released the lock; resting inside it
    // would keep commands out.
    rest_after_turn(std::chrono::steady_clock::now() - began);
  }
}

std::vector<WatchedKey> CacheStore::watch(const std::vector<Bytes>& stored_keys, std::uint64_t now_ms) {
  auto st = lock();
  std::vector<WatchedKey> out;
  for (const auto& k : stored_keys) {
    auto it = st->keyspace.find(k);
    const bool live = it != st->keyspace.end() && !(it->second.expires_at && *it->second.expires_at <= now_ms);
    // The stamp is what exec_transaction compares later. The live flag is false for a key that was
    // missing or already past its expiry when watched. A key listed twice is watched twice, and
    // unwatch gives back one watch per entry.
    out.push_back({k, st->watch(k), live});
  }
  return out;
}

void CacheStore::unwatch(const std::vector<WatchedKey>& watched) {
  auto st = lock();
  for (const auto& w : watched) st->unwatch(w.key);
}

RespReply CacheStore::exec_transaction(const CommandContext& ctx, const std::vector<Argv>& queued,
                                       const std::vector<WatchedKey>& watched) {
  auto st = lock();
  ++st->command_counter;
  bool abort = false;
  if (!st->watched.empty()) {
    for (const auto& w : watched) {
      auto it = st->watched.find(w.key);
      // Any stamp above the one noted at WATCH aborts: noted 7 and now 9 means a change in
      // between, while 7 and 7 lets the queue run.
      if (it != st->watched.end() && it->second.stamp > w.stamp) {
        abort = true;
        break;
      }
    }
  }
  // Expired since the WATCH but still stored: nothing has removed it yet, which marks the change.
  for (const auto& w : watched) {
    if (abort || !w.live) break;
    auto it = st->keyspace.find(w.key);
    if (it != st->keyspace.end() && it->second.expires_at && *it->second.expires_at <= ctx.now_ms) abort = true;
  }
  // The watches are released whether or not the transaction aborts, and only after the checks
  // above have read the stamps.
  for (const auto& w : watched) st->unwatch(w.key);
  if (abort) return RespReply::null_array();

  CommandContext inner = ctx;
  // The whole queue runs under this one hold of the lock, so a command that waited here would wait
  // for changes nobody could make.
  inner.may_block = false;
  inner.nested = true;
  const std::string ns(ctx.name_space());
  std::vector<JournalRecord> records;
  records.push_back({JournalRecord::Kind::Argv, Argv{"MULTI"}, {}, {}, {}});
  std::vector<RespReply> replies;
  for (const auto& cmd : queued) {
    if (!cmd.empty() && eq_ignore_case(cmd[0], "SELECT")) {
      std::optional<std::int64_t> idx;
      if (cmd.size() >= 2 && valid_utf8(cmd[1])) idx = parse_i64(cmd[1]);
      if (!idx) {
        replies.push_back(not_integer_reply());
      } else if (static_cast<std::uint64_t>(*idx) >= 16) {
        replies.push_back(RespReply::error("ERR DB index is out of range"));
      } else {
        // Later commands in the queue run under the new prefix. SELECT itself is not journaled,
        // because the records made below carry keys with their prefix already applied.
        inner.key_prefix = db_key(static_cast<std::uint8_t>(*idx), ns);
        replies.push_back(RespReply::ok());
      }
      continue;
    }
    // Both lists may hold earlier items, so their lengths are noted and only what lies beyond them
    // is credited to this command.
    std::size_t touched_before = st->touched_keys.size();
    st->touched_mark = touched_before;
    std::size_t records_before = st->queued_records.size();
    // Rewrites of earlier commands were consumed below; each command starts with none.
    st->journal_rewrites.clear();
    CommandOutcome out = st->dispatch(inner, cmd);
    // Keys this command evicted are deleted ahead of its own records (see evicted_unjournaled).
    st->take_evictions(records);
    // Records the command queued itself take precedence over any derived from its touched keys.
    // They move inside the MULTI frame, and the list is cut back to its former length.
    if (st->queued_records.size() > records_before) {
      for (std::size_t i = records_before; i < st->queued_records.size(); ++i)
        records.push_back(std::move(st->queued_records[i]));
      st->queued_records.resize(records_before);
    } else if (!cmd.empty() && st->touched_keys.size() > touched_before) {
      const CommandSpec* row = CommandSpec::find(lower_ascii(lossy_utf8(cmd[0])));
      const std::span<const Bytes> changed(st->touched_keys.begin() + static_cast<std::ptrdiff_t>(touched_before),
                                           st->touched_keys.end());
      // Here the journal gets the outcome instead of the command: each touched key is written with
      // its present value and expiry, or as a deletion if it is gone.
      if (row && (row->has(CMD_EFFECT_JOURNAL) || st->must_restate(changed))) {
        for (std::size_t i = touched_before; i < st->touched_keys.size(); ++i) {
          const Bytes& k = st->touched_keys[i];
          JournalRecord r;
          r.key = k;
          if (auto it = st->keyspace.find(k); it != st->keyspace.end()) {
            r.kind = JournalRecord::Kind::KeySet;
            r.value = it->second.data;
            r.expires_at = it->second.expires_at;
          } else {
            r.kind = JournalRecord::Kind::KeyDel;
          }
          records.push_back(std::move(r));
        }
        st->restated(changed);
      } else if (row && !st->journal_rewrites.empty()) {
        for (auto& rw : st->journal_rewrites)
          if (!rw.empty()) records.push_back({JournalRecord::Kind::Argv, std::move(rw), {}, {}, {}});
      } else if (row) {
        Argv prefixed = cmd;
        if (!inner.key_prefix.empty())
          for (auto i : CommandSpec::key_positions(*row, prefixed, prefixed.size()))
            prefixed[i].insert(0, inner.key_prefix);
        records.push_back({JournalRecord::Kind::Argv, std::move(prefixed), {}, {}, {}});
      }
    }
    st->journal_rewrites.clear();
    replies.push_back(out.block ? RespReply::null_bulk() : std::move(out.reply));
  }
  st->touched_mark = 0;
  records.push_back({JournalRecord::Kind::Argv, Argv{"EXEC"}, {}, {}, {}});
  // Two records are just MULTI and EXEC, so a transaction that changed nothing leaves no empty
  // frame in the journal.
  if (records.size() > 2) st->queued_records = std::move(records);
  // When finishing fails, the refusal is returned in place of the replies already collected.
  if (auto failed = st->finish_command(ctx.key_prefix, ctx.now_ms, false, nullptr, false))
    return st->journal_refusal(true);
  return RespReply::array(std::move(replies));
}

}  // namespace tarvik::cache
