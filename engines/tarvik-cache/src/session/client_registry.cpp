// The client registry and the other shared structures of the connections (monitor list,
// subscriptions, key waiters), reached by sessions only through these store operations, each
// one short critical section under the store mutex. None of them waits while holding the lock:
// every send into an outbox is a non-blocking push.

#include <algorithm>
#include <atomic>
#include <exception>
#include <span>

#include "tarvik-cache/session.hpp"
#include "tarvik-cache/store.hpp"

namespace tarvik::cache {

namespace {

std::uint64_t secs_since(std::uint64_t now_secs, std::uint64_t then) { return now_secs > then ? now_secs - then : 0; }

bool has_subscriptions(const ClientInfo& c) { return c.channel_subs + c.pattern_subs > 0; }

std::string client_info_line(const ClientInfo& c, std::uint64_t now_ms) {
  std::uint64_t now_secs = now_ms / 1000;
  std::string s = "id=" + std::to_string(c.id) + " addr=" + c.address + " laddr= fd=0 name=" + c.name;
  s += " age=" + std::to_string(secs_since(now_secs, c.connected_secs));
  s += " idle=" + std::to_string(secs_since(now_secs, c.last_activity_secs));
  s += std::string(" flags=") + (has_subscriptions(c) ? "P" : "N");
  s += " db=" + std::to_string(c.db) + " sub=" + std::to_string(c.channel_subs) +
       " psub=" + std::to_string(c.pattern_subs) + " ssub=0 multi=" + (c.in_transaction ? "1" : "-1");
  s += " qbuf=0 qbuf-free=0 argv-mem=0 multi-mem=0 rbs=0 rbp=0 obl=0 oll=0 omem=0 tot-mem=0 events=r cmd=";
  s += c.last_command.empty() ? "NULL" : c.last_command;
  s += " user=" + c.user + " redir=-1 resp=" + std::to_string(c.protocol);
  s += " lib-name=" + c.lib_name + " lib-ver=" + c.lib_version;
  return s;
}

bool passes(const CacheStore::ClientFilter& f, const ClientInfo& c, std::uint64_t now_secs) {
  if (f.only && c.id != *f.only) return false;
  if (f.skip && c.id == *f.skip) return false;
  if (!f.ids.empty() && std::find(f.ids.begin(), f.ids.end(), c.id) == f.ids.end()) return false;
  if (f.address && c.address != *f.address) return false;
  if (f.user && c.user != *f.user) return false;
  if (f.min_age_secs && secs_since(now_secs, c.connected_secs) < *f.min_age_secs) return false;
  if (f.type) {
    if (*f.type == "pubsub") return has_subscriptions(c);
    if (*f.type == "normal") return !has_subscriptions(c);
    return false;  // there are no replication clients
  }
  return true;
}

}  // namespace

namespace {

void touch_locked(CacheState& st, std::uint64_t client_id, std::string_view command,
                  const CacheStore::ClientTouch& t, std::uint64_t now_secs) {
  ClientInfo* record = t.record;
  if (!record) {
    auto it = st.clients.find(client_id);
    if (it == st.clients.end()) return;
    record = &it->second;
  }
  ClientInfo& c = *record;
  // A connection mostly sends one command again and again: a comparison is cheaper than the
  // general assignment.
  if (!same_bytes(c.last_command, command)) c.last_command.assign(command);
  c.last_activity_secs = now_secs;
  c.db = t.db;
  c.channel_subs = t.channels;
  c.pattern_subs = t.patterns;
  c.in_transaction = t.multi;
  c.protocol = t.protocol;
}

// For a holder of the lock, from which nothing may escape; a name not recorded for want of
// memory is not worth failing the commands for.
void touch_quietly(CacheState& st, std::uint64_t client_id, std::string_view command,
                   const CacheStore::ClientTouch& t, std::uint64_t now_secs) noexcept {
  try {
    touch_locked(st, client_id, command, t, now_secs);
  } catch (...) {
  }
}

void feed_locked(CacheState& st, std::uint64_t client_id, std::uint8_t db, const Argv& request) {
  if (st.monitors.empty()) return;
  auto it = st.clients.find(client_id);
  ClientMessage m;
  m.kind = ClientMessage::Kind::MonitorLine;
  m.payload = monitor_line(now_ms(), db, it == st.clients.end() ? std::string_view() : it->second.address, request);
  std::erase_if(st.monitors, [&](Subscriber& s) { return !s.sender(m); });
}

}  // namespace

void CacheStore::touch_client(std::uint64_t client_id, std::string_view command, const ClientTouch& t) {
  const std::uint64_t now_secs = now_ms() / 1000;
  auto st = lock();
  touch_locked(*st, client_id, command, t, now_secs);
}

void CacheStore::set_client_blocked(std::uint64_t client_id, ClientInfo* record, bool blocked) {
  auto st = lock();
  if (!record) {
    auto it = st->clients.find(client_id);
    if (it == st->clients.end()) return;
    record = &it->second;
  }
  record->blocked = blocked;
}

CommandOutcome CacheStore::execute_for_client(std::uint64_t client_id, std::string_view command,
                                              const ClientTouch& t, const CommandContext& ctx, const Argv& argv) {
  auto st = lock();
  touch_locked(*st, client_id, command, t, ctx.now_ms / 1000);
  feed_locked(*st, client_id, t.db, argv);
  ++st->command_counter;
  return st->dispatch(ctx, argv);
}

// Connections' commands are run in batches by the thread that holds the lock. A command needs
// the state far more than its own arguments, and the state is only warm in the cache of the
// core that ran the last command: run one after another on the holder's core, a burst of
// commands from many connections pays for the state's move between cores once, not once each.
// A connection publishes its command and waits on its own flag; whoever holds or takes the
// lock runs every published command before it lets go, so a command is never left behind.
// A connection's run of commands waits as one entry: the commands of a pipeline are run one
// after another under one taking of the lock, and only the first that blocks ends the run
// early, since what follows it must wait for its answer.
struct CacheStore::WaitingRun {
  std::uint64_t client_id = 0;
  const ClientTouch* touch = nullptr;
  const CommandContext* ctx = nullptr;
  std::span<const PreparedCommand> cmds;
  CommandOutcome* outs = nullptr;
  std::size_t ran = 0;
  WaitingRun* next = nullptr;
  std::atomic<bool> done{false};
};

namespace {

// A command whose journal records were left unwritten by its run's hand-over is not
// acknowledged; a read's (a lazy expiry) keeps its answer.
void refuse_unwritten(CacheState& st, const CommandSpec& row, CommandOutcome& out) {
  if (!out.block && !row.has(CMD_READONLY)) out.reply = st.journal_refusal(true);
}

// A run of pipelined commands ends once its replies hold this much: they wait, whole, for the
// connection to write them, so a pipeline of GETs of a large value holds about one copy at a
// time, not one for every command of the run, however slowly its client reads.
constexpr std::size_t kRunReplyBytes = 1 << 20;

// About what a reply holds, looked at no further than `enough`.
std::size_t reply_bytes_upto(const RespReply& r, std::size_t enough) {
  std::size_t n = sizeof(RespReply) + r.text.size();
  for (const RespReply& e : r.elems) {
    if (n >= enough) break;
    n += reply_bytes_upto(e, enough - n);
  }
  return n;
}

}  // namespace

void CacheStore::run_waiting() {
  CacheState& st = shared_->state;
  // A run's journal records are written together, before its waiter is told it is done.
  struct Deferred {
    Journal* j;
    explicit Deferred(Journal* journal) : j(journal) {
      if (j) j->defer_writes(true);
    }
    ~Deferred() {
      if (j) j->defer_writes(false);
    }
  } deferred(st.journal.get());
  // A holder runs the batches that come while it works, up to a bound that keeps its own
  // connection's answer from waiting on a stream of others.
  for (std::size_t ran = 0; ran < 256;) {
    WaitingRun* list = shared_->waiting.exchange(nullptr, std::memory_order_acquire);
    if (!list) return;
    WaitingRun* in_order = nullptr;
    while (list) {
      WaitingRun* next = list->next;
      list->next = in_order;
      in_order = list;
      list = next;
    }
    while (in_order) {
      WaitingRun* r = in_order;
      // Read before the flag is raised: from then on the waiter may be gone.
      in_order = r->next;
      // A run's commands come from one connection in one state, and only CLIENT, which ends a
      // run, reads a connection's last command: the registry is brought up to date for the
      // first command, and at the end once more for the name of the last one, not for each.
      touch_quietly(st, r->client_id, r->cmds.front().row->name, *r->touch, r->ctx->now_ms / 1000);
      // Where the journal ended after each command, to know whose records a failed hand-over
      // left unwritten.
      const std::uint64_t journal_start = st.journal ? st.journal->size_bytes() : 0;
      st.run_journal_ends.resize(r->cmds.size());
      std::size_t reply_bytes = 0;
      for (std::size_t i = 0; i < r->cmds.size(); ++i) {
        const PreparedCommand& cmd = r->cmds[i];
        // The next command's key slot is asked of the memory while this one runs.
        const PreparedCommand* following =
            i + 1 < r->cmds.size() ? &r->cmds[i + 1] : in_order ? &in_order->cmds.front() : nullptr;
        if (following && following->first_key_hash) st.keyspace.prefetch_slot(*following->first_key_hash);
        CommandOutcome& out = r->outs[i];
        try {
          feed_locked(st, r->client_id, r->touch->db, *cmd.argv);
          ++st.command_counter;
          out = st.dispatch_prepared(*r->ctx, *cmd.row, *cmd.argv, *cmd.args, cmd.first_key_hash);
        } catch (const std::exception& e) {
          out = RespReply::error(std::string("ERR ") + e.what());
        } catch (...) {
          out = RespReply::error("ERR command failed");
        }
        st.run_journal_ends[i] = st.journal ? st.journal->size_bytes() : 0;
        r->ran = i + 1;
        ++ran;
        if (out.block) break;
        reply_bytes += reply_bytes_upto(out.reply, kRunReplyBytes - reply_bytes);
        if (reply_bytes >= kRunReplyBytes) break;
      }
      if (r->ran > 1) touch_quietly(st, r->client_id, r->cmds[r->ran - 1].row->name, *r->touch, r->ctx->now_ms / 1000);
      if (st.journal)
        if (auto handed = st.journal->hand_over(); !handed) {
          st.journal_failed(handed.error());
          std::uint64_t end = journal_start;
          for (std::size_t i = 0; i < r->ran; ++i) {
            const bool wrote = st.run_journal_ends[i] > end;
            end = st.run_journal_ends[i];
            if (wrote) refuse_unwritten(st, *r->cmds[i].row, r->outs[i]);
          }
        }
      r->done.store(true, std::memory_order_release);
    }
  }
}

CommandOutcome CacheStore::execute_prepared(std::uint64_t client_id, const ClientTouch& t, const CommandContext& ctx,
                                            const PreparedCommand& cmd) {
  CommandOutcome out;
  execute_prepared_run(client_id, t, ctx, std::span(&cmd, 1), &out);
  return out;
}

std::size_t CacheStore::execute_prepared_run(std::uint64_t client_id, const ClientTouch& t, const CommandContext& ctx,
                                             std::span<const PreparedCommand> cmds, CommandOutcome* outs) {
  if (cmds.empty()) return 0;
  WaitingRun me;
  me.client_id = client_id;
  me.touch = &t;
  me.ctx = &ctx;
  me.cmds = cmds;
  me.outs = outs;
  WaitingRun* head = shared_->waiting.load(std::memory_order_relaxed);
  do {
    me.next = head;
  } while (!shared_->waiting.compare_exchange_weak(head, &me, std::memory_order_release, std::memory_order_relaxed));
  StoreMutex& mu = shared_->mutex;
  // About as long as a batch of commands takes; after that the waiter sleeps on the lock, and
  // runs what is left once it has it.
  constexpr int kPolls = 1000;
  for (int polls = 0;; ++polls) {
    if (me.done.load(std::memory_order_acquire)) return me.ran;
    if (polls >= kPolls) {
      mu.lock();
    } else if (!mu.looks_free() || !mu.try_lock()) {
      StoreMutex::pause();
      continue;
    }
    run_waiting();
    mu.unlock();
  }
}

CommandOutcome CacheStore::execute_prepared_here(std::uint64_t client_id, const ClientTouch& t,
                                                 const CommandContext& ctx, const PreparedCommand& cmd) {
  // Commands others publish meanwhile are run by their own threads once the lock is free.
  CommandOutcome out;
  auto st = lock();
  touch_quietly(*st, client_id, cmd.row->name, t, ctx.now_ms / 1000);
  const std::uint64_t journal_start = st->journal ? st->journal->size_bytes() : 0;
  try {
    feed_locked(*st, client_id, t.db, *cmd.argv);
    ++st->command_counter;
    out = st->dispatch_prepared(ctx, *cmd.row, *cmd.argv, *cmd.args, cmd.first_key_hash);
  } catch (const std::exception& e) {
    out = RespReply::error(std::string("ERR ") + e.what());
  } catch (...) {
    out = RespReply::error("ERR command failed");
  }
  if (st->journal)
    if (auto handed = st->journal->hand_over(); !handed) {
      st->journal_failed(handed.error());
      if (st->journal->size_bytes() > journal_start) refuse_unwritten(*st, *cmd.row, out);
    }
  return out;
}

RespReply CacheStore::client_info(std::uint64_t client_id) {
  auto st = lock();
  auto it = st->clients.find(client_id);
  if (it == st->clients.end()) return RespReply::null_bulk();
  return RespReply::verbatim("txt", client_info_line(it->second, now_ms()) + "\n");
}

std::string CacheStore::client_name(std::uint64_t client_id) {
  auto st = lock();
  auto it = st->clients.find(client_id);
  return it == st->clients.end() ? std::string() : it->second.name;
}

void CacheStore::set_client_name(std::uint64_t client_id, std::string name) {
  auto st = lock();
  if (auto it = st->clients.find(client_id); it != st->clients.end()) it->second.name = std::move(name);
}

void CacheStore::set_client_lib(std::uint64_t client_id, bool version, std::string value) {
  auto st = lock();
  auto it = st->clients.find(client_id);
  if (it == st->clients.end()) return;
  (version ? it->second.lib_version : it->second.lib_name) = std::move(value);
}

std::string CacheStore::client_list(const ClientFilter& filter) {
  auto st = lock();
  std::uint64_t now = now_ms();
  std::string out;
  for (const auto& [id, c] : st->clients)
    if (passes(filter, c, now / 1000)) out += client_info_line(c, now) + "\n";
  return out;
}

bool CacheStore::unblock_client(std::uint64_t client_id, bool with_error, std::string_view name_space, bool admin) {
  auto st = lock();
  auto it = st->clients.find(client_id);
  if (it == st->clients.end() || !it->second.blocked || !it->second.sender) return false;
  if (!admin && it->second.name_space != name_space) return false;
  ClientMessage m;
  m.kind = ClientMessage::Kind::Unblock;
  m.payload = with_error ? "error" : "timeout";
  return it->second.sender(m);
}

std::uint64_t CacheStore::kill_clients(const ClientFilter& filter) {
  auto st = lock();
  std::uint64_t now_secs = now_ms() / 1000;
  std::vector<std::uint64_t> chosen;
  for (const auto& [id, c] : st->clients)
    if (passes(filter, c, now_secs)) chosen.push_back(id);
  std::uint64_t killed = 0;
  for (auto id : chosen)
    if (st->kill_client(id)) ++killed;
  return killed;
}

void CacheStore::add_monitor(std::uint64_t client_id, MessageSender sender) {
  auto st = lock();
  for (const auto& m : st->monitors)
    if (m.client_id == client_id) return;
  st->monitors.push_back({client_id, std::move(sender)});
}

void CacheStore::feed_monitors(std::uint64_t client_id, std::uint8_t db, const Argv& request) {
  auto st = lock();
  feed_locked(*st, client_id, db, request);
}

std::vector<std::shared_ptr<WakeSignal>> CacheStore::key_waiters(const std::vector<Bytes>& stored_keys) {
  auto st = lock();
  std::vector<std::shared_ptr<WakeSignal>> out;
  out.reserve(stored_keys.size());
  for (const auto& k : stored_keys) out.push_back(st->waiter_for(k));
  return out;
}

void CacheStore::subscribe_channel(std::uint64_t client_id, const Bytes& full_name, MessageSender sender) {
  auto st = lock();
  st->subscribe(client_id, full_name, std::move(sender));
}

void CacheStore::subscribe_pattern(std::uint64_t client_id, const Bytes& full_pattern, MessageSender sender) {
  auto st = lock();
  st->psubscribe(client_id, full_pattern, std::move(sender));
}

void CacheStore::unsubscribe_channel(std::uint64_t client_id, const Bytes& full_name) {
  auto st = lock();
  st->unsubscribe(full_name, client_id);
}

void CacheStore::unsubscribe_pattern(std::uint64_t client_id, const Bytes& full_pattern) {
  auto st = lock();
  st->punsubscribe(full_pattern, client_id);
}

void CacheStore::unsubscribe_all(std::uint64_t client_id) {
  auto st = lock();
  st->unsubscribe_all(client_id);
}

void CacheStore::add_traffic(std::uint64_t in, std::uint64_t out) {
  CacheState& st = shared_->state;
  st.total_net_input_bytes.fetch_add(in, std::memory_order_relaxed);
  st.total_net_output_bytes.fetch_add(out, std::memory_order_relaxed);
}

}  // namespace tarvik::cache
