// The one road every command takes: checks before the handler, statistics after it, then the
// publishing of its keyspace events and the writing of its journal records.

#include <algorithm>
#include <cstring>

#include "argument_copy.hpp"
#include "args.hpp"
#include "command_clock.hpp"
#include "router.hpp"
#include "tarvik-cache/journal.hpp"
#include "tarvik-cache/state.hpp"

namespace tarvik::cache {

namespace {

constexpr std::string_view kClassLetters = "g$lshztxen";

std::string first_word(const std::string& s) {
  auto sp = s.find(' ');
  return sp == std::string::npos ? s : s.substr(0, sp);
}

// The script commands that a MULTI may queue: a script run by EXEC runs under EXEC's lock
// like any queued command.
bool runs_script_in_exec(const CommandSpec& row) {
  return row.name == "eval" || row.name == "eval_ro" || row.name == "evalsha" || row.name == "evalsha_ro" ||
         row.name == "fcall" || row.name == "fcall_ro";
}

}  // namespace

CacheState::~CacheState() = default;

void CacheState::reset_command_stats() {
  command_stats.clear();
  stats_by_row.assign(command_table().size(), nullptr);
}

CommandOutcome CacheState::dispatch(const CommandContext& ctx, const Argv& argv) {
  if (argv.empty()) return RespReply::error("ERR empty command");
  const std::uint64_t started_at = CommandClock::ticks();
  // Most commands name their key first. Its slot in the key index is asked of the memory now,
  // so that the cache miss of a large keyspace overlaps the checks and the argument copy
  // instead of stalling the handler's lookup.
  std::optional<std::uint64_t> first_key_hash;
  if (argv.size() >= 2 && ctx.key_prefix.size() + argv[1].size() <= 64 && !keyspace.empty()) {
    char stored[64];
    std::memcpy(stored, ctx.key_prefix.data(), ctx.key_prefix.size());
    std::memcpy(stored + ctx.key_prefix.size(), argv[1].data(), argv[1].size());
    first_key_hash = key_hash(std::string_view(stored, ctx.key_prefix.size() + argv[1].size()));
    keyspace.prefetch_slot(*first_key_hash);
  }
  const CommandSpec* row = CommandSpec::find_ignore_case(argv[0]);
  if (!row) {
    // Only an unknown name pays for the full text conversion of its error reply.
    std::string name = lower_ascii(lossy_utf8(argv[0]));
    ++error_stats["ERR"];
    std::string args;
    for (std::size_t i = 1; i < argv.size() && i <= 10; ++i) {
      if (i > 1) args += ' ';
      args += "'" + lossy_utf8(argv[i]) + "'";
    }
    return RespReply::error("ERR unknown command '" + name + "', with args beginning with: " + args);
  }
  if (auto refused = refuse(ctx, *row, argv.size())) return std::move(*refused);
  return run_row(ctx, *row, argv, started_at, first_key_hash);
}

std::optional<RespReply> CacheState::refuse(const CommandContext& ctx, const CommandSpec& row, std::size_t argc) {
  const std::string_view table_name = row.name;
  auto n = static_cast<std::int64_t>(argc);
  auto quoted = [&](const char* before, const char* after) {
    return RespReply::error(std::string(before) + std::string(table_name) + after);
  };
  if ((row.arity >= 0 && n != row.arity) || (row.arity < 0 && n < -row.arity)) {
    ++stats_for(row).rejected_calls;
    ++error_stats["ERR"];
    return quoted("ERR wrong number of arguments for '", "' command");
  }
  if (row.has(CMD_ADMIN) && !ctx.admin && !ctx.replaying) {
    ++stats_for(row).rejected_calls;
    ++error_stats["NOPERM"];
    return quoted("NOPERM this user has no permissions to run the '", "' command");
  }
  // A command kept from scripts only because it would wait (BLPOP, WAIT, ...) still runs inside
  // an EXEC, where it answers at once as its timeout would; so do EVAL and FCALL queued in a
  // MULTI, which clients send there to run a script atomically with the other commands.
  if (ctx.nested &&
      (row.has(CMD_CONNECTION) ||
       (row.has(CMD_NOSCRIPT) &&
        (ctx.from_script || !(row.has(CMD_BLOCKING) || row.name == "wait" || runs_script_in_exec(row))))))
    return quoted("ERR This Redis command is not allowed from script: '", "'");
  if (journal_failing && row.has(CMD_WRITE) && !ctx.replaying && journal && config.appendonly) {
    ++stats_for(row).rejected_calls;
    ++error_stats["MISCONF"];
    return journal_refusal(false);
  }
  // A value grown in place may pass the bound (its write stands), and the lone key is never
  // evicted: without this refusal a list pushed to again and again would grow past any bound
  // under every policy. The evicting policies first try to make room.
  if (row.has(CMD_WRITE) && !ctx.replaying && !row.has(CMD_ALLOW_OOM) && used_memory > bound() &&
      (config.maxmemory_policy == MaxmemoryPolicy::NoEviction || !evict(0, Bytes{}))) {
    ++error_stats["OOM"];
    return oom_reply();
  }
  return std::nullopt;
}

void stored_arguments(const Bytes& key_prefix, const CommandSpec& row, const Argv& argv, Argv& args) {
  const KeySpec& ks = row.key_spec;
  if (!key_prefix.empty() && ks.kind == 1) {
    // Keys at a fixed stride: each argument is copied once, keys with their prefix.
    const auto argc = static_cast<std::int64_t>(argv.size());
    const std::int64_t last = ks.last < 0 ? ks.last + argc : ks.last;
    const std::int64_t step = ks.step < 2 ? 1 : ks.step;
    args.resize(argv.size());
    for (std::int64_t i = 0; i < argc; ++i) {
      const bool key = i >= ks.first && i <= last && (step == 1 || (i - ks.first) % step == 0);
      store_argument(args[static_cast<std::size_t>(i)], key ? std::string_view(key_prefix) : std::string_view(),
                     argv[static_cast<std::size_t>(i)]);
    }
  } else {
    args.assign(argv.begin(), argv.end());
    if (!key_prefix.empty())
      CommandSpec::for_each_key(row, argv, argv.size(), [&](std::size_t i) {
        args[i].assign(key_prefix).append(argv[i]);
      });
  }
}

std::optional<std::uint64_t> first_key_hash_of(const CommandSpec& row, const Argv& args) {
  if (row.key_spec.kind != 1 || row.key_spec.first != 1 || args.size() < 2) return std::nullopt;
  return key_hash(args[1]);
}

CommandOutcome CacheState::dispatch_prepared(const CommandContext& ctx, const CommandSpec& row, const Argv& argv,
                                             Argv& args, std::optional<std::uint64_t> first_key_hash) {
  const std::uint64_t started_at = CommandClock::ticks();
  const bool hinted = first_key_hash && !keyspace.empty();
  if (hinted) keyspace.prefetch_slot(*first_key_hash);
  if (auto refused = refuse(ctx, row, argv.size())) return std::move(*refused);
  if (hinted) keyspace.prefetch_node(*first_key_hash);
  // The hash is of args[1], the first key: the handler's lookups of it take the hash made,
  // until run_args forgets it when the handler returns.
  if (first_key_hash) keyspace.know_hash(args[1], *first_key_hash);
  return run_args(ctx, row, argv, args, started_at);
}

// The accepted command's run: its own function so that its outcome is the one object it
// returns, built in the caller's place instead of moved out.
CommandOutcome CacheState::run_row(const CommandContext& ctx, const CommandSpec& row, const Argv& argv,
                                   std::uint64_t started_at, std::optional<std::uint64_t> first_key_hash) {
  // The handler's copy of the arguments, keys prefixed, in a vector kept for this depth of
  // nesting (scripts and transactions run commands from inside a command) so its strings'
  // room is reused from one command to the next.
  while (argv_scratch.size() <= dispatch_depth) argv_scratch.emplace_back();
  Argv& args = argv_scratch[dispatch_depth];
  stored_arguments(ctx.key_prefix, row, argv, args);

  // The slot asked for before has had the copy's time to arrive: now its node.
  if (first_key_hash) keyspace.prefetch_node(*first_key_hash);
  return run_args(ctx, row, argv, args, started_at);
}

CommandOutcome CacheState::run_args(const CommandContext& ctx, const CommandSpec& row, const Argv& argv, Argv& args,
                                    std::uint64_t started_at) {
  ++dispatch_depth;
  CommandOutcome out = route_command(*this, ctx, row, args);
  keyspace.forget_hash();
  --dispatch_depth;

  if (!ctx.replaying) {
    const std::uint64_t us = CommandClock::micros_between(started_at, CommandClock::ticks());
    ++total_commands_processed;
    auto& stats = stats_for(row);
    ++stats.calls;
    stats.usec += us;
    if (!out.block && out.reply.is_error()) {
      ++stats.failed_calls;
      ++error_stats[first_word(out.reply.text)];
    }
    if (config.slowlog_log_slower_than_us >= 0 && !ctx.nested &&
        us >= static_cast<std::uint64_t>(config.slowlog_log_slower_than_us)) {
      SlowLogEntry e;
      // An entry keeps at most the first 128 bytes of an argument: the log lives outside the
      // memory bound, and 128 whole values of up to 512 MiB would hold the server's memory.
      const std::size_t kept = std::min<std::size_t>(argv.size(), slowlog_max_args);
      e.args.reserve(kept);
      for (std::size_t i = 0; i < kept; ++i) {
        const Bytes& a = argv[i];
        if (a.size() <= slowlog_max_arg_bytes)
          e.args.push_back(a);
        else
          e.args.push_back(a.substr(0, slowlog_max_arg_bytes) + "... (" +
                           std::to_string(a.size() - slowlog_max_arg_bytes) + " more bytes)");
      }
      e.id = next_slowlog_id++;
      e.time_secs = ctx.now_ms / 1000;
      e.duration_us = us;
      e.client_id = ctx.client_id;
      slowlog.push_front(std::move(e));
      while (slowlog.size() > config.slowlog_max_len) slowlog.pop_back();
    }
  }
  if (ctx.nested) return out;
  bool by_effect = row.has(CMD_EFFECT_JOURNAL);
  // A change the journal could not take is not acknowledged. A read's records (a lazy expiry)
  // are written later like any others and leave its answer as it is.
  if (auto failed = finish_command(ctx.key_prefix, ctx.now_ms, by_effect, by_effect ? nullptr : &args, ctx.replaying);
      failed && !out.block && !row.has(CMD_READONLY))
    out.reply = journal_refusal(true);
  return out;
}

RespReply CacheState::journal_refusal(bool ran) const {
  // The error text ends with the system's reason ("No space left on device"); the file's path
  // before it is the server's own business.
  std::string reason = journal_failing.value_or(journal_error.value_or("journal write failed"));
  if (auto at = reason.rfind(": "); at != std::string::npos) reason.erase(0, at + 2);
  std::string text = "MISCONF Errors writing to the journal: " + reason;
  if (ran) text += "; this command's change is kept in memory only until the journal can be written";
  return RespReply::error(std::move(text));
}

void CacheState::publish_events(std::string_view ns) {
  const std::string& setting = config.notify_keyspace_events;
  if (setting.empty() || pending_events.empty()) {
    pending_events.clear();
    return;
  }
  if (!ns.empty() && !event_spaces.contains(Bytes(ns))) event_spaces.insert(Bytes(ns));
  // Publishing may not add events of its own, but it is kept off the list it walks.
  std::vector<PendingEvent> events = std::move(pending_events);
  pending_events.clear();
  bool all = setting.find('A') != std::string::npos;
  bool keyspace_ch = setting.find('K') != std::string::npos;
  bool keyevent_ch = setting.find('E') != std::string::npos;
  for (const auto& ev : events) {
    if (!all && setting.find(kClassLetters[ev.cls]) == std::string::npos) continue;
    if (ev.key.size() < 2 + ns.size() || ev.key[0] != '\0' || std::string_view(ev.key).substr(2, ns.size()) != ns)
      continue;
    Bytes user = ev.key.substr(2 + ns.size());
    std::string db = std::to_string(static_cast<unsigned char>(ev.key[1]));
    if (keyspace_ch) publish(ns, Bytes(ns) + "__keyspace@" + db + "__:" + user, ev.name);
    if (keyevent_ch) publish(ns, Bytes(ns) + "__keyevent@" + db + "__:" + ev.name, user);
  }
}

void CacheState::publish_swept_events() {
  std::vector<PendingEvent> events = std::move(pending_events);
  pending_events.clear();
  for (auto& ev : events) {
    // The longest namespace the key's name begins with; the keys of no namespace otherwise.
    std::string_view rest = std::string_view(ev.key).substr(std::min<std::size_t>(2, ev.key.size()));
    std::string_view ns;
    for (const Bytes& s : event_spaces)
      if (s.size() > ns.size() && rest.starts_with(s)) ns = s;
    pending_events.push_back(std::move(ev));
    publish_events(ns);
  }
}

void CacheState::take_evictions(std::vector<JournalRecord>& into) {
  for (auto& k : evicted_unjournaled) {
    JournalRecord r;
    r.kind = JournalRecord::Kind::KeyDel;
    r.key = std::move(k);
    into.push_back(std::move(r));
  }
  evicted_unjournaled.clear();
}

std::optional<std::string> CacheState::finish_command(const Bytes& key_prefix, std::uint64_t now_ms, bool by_effect,
                                                      const Argv* argv, bool replaying) {
  // Most reads leave nothing to publish or journal.
  if (touched_keys.empty() && pending_events.empty() && queued_records.empty() && journal_rewrites.empty() &&
      evicted_unjournaled.empty())
    return std::nullopt;
  // The command's lists are emptied on every way out, keeping their room for the next one.
  struct Clear {
    CacheState& s;
    ~Clear() {
      s.touched_keys.clear();
      s.pending_events.clear();
      s.queued_records.clear();
      s.journal_rewrites.clear();
    }
  } clear{*this};
  // A replay's evictions wait for the first command after it: they are not in the journal.
  if (replaying) return std::nullopt;

  if (!pending_events.empty()) publish_events(key_prefix.size() >= 2 ? std::string_view(key_prefix).substr(2) : "");

  if (!journal || !config.appendonly) {
    evicted_unjournaled.clear();
    return std::nullopt;
  }
  if (queued_records.empty() && must_restate(touched_keys)) by_effect = true;
  auto failed = write_journal(now_ms, by_effect, argv);
  if (!failed) restated(touched_keys);
  return failed;
}

std::optional<std::string> CacheState::write_journal(std::uint64_t now_ms, bool by_effect, const Argv* argv) {
  // A record that cannot be written waits in memory for the next write, and so must every
  // record after it: the command is kept whole (its change stays in memory, answered as kept
  // until the journal can be written), never its first records alone. The first failure is
  // the command's.
  std::optional<std::string> failed;
  auto note = [&](const std::expected<void, std::string>& res) {
    if (res) return;
    journal_failed(res.error());
    if (!failed) failed = res.error();
  };
  // The command's time goes before its first record, when it is not the time already written,
  // and is written with that record: like it, it waits in memory when it cannot be written.
  auto stamp = [&] {
    if (journal_clock == now_ms) return;
    journal->queue_argv(journal_time_record(now_ms));
    journal_clock = now_ms;
  };
  auto add = [&](const JournalRecord& r) {
    stamp();
    note(journal->append(r));
  };
  auto add_argv = [&](const Argv& a) {
    stamp();
    note(journal->append_argv(a));
  };
  // The keys evicted to make room go first: the command's own records may make one of them
  // again, and it is the later record that must stand.
  std::vector<JournalRecord> evicted;
  take_evictions(evicted);
  for (auto& r : evicted) add(r);
  // A command of several records (a script's keys, restated one by one) goes between MULTI
  // and EXEC as a transaction does, so that a kill between its records does not bring it back
  // in part: the journal's reader counts a block only once its EXEC is there. A transaction's
  // records come bracketed already.
  auto bracket = [&](std::size_t records) {
    const bool own = records > 1 && !(queued_records.size() > 1 &&
                                      queued_records.front().kind == JournalRecord::Kind::Argv &&
                                      queued_records.front().argv.size() == 1 && queued_records.front().argv[0] == "MULTI");
    if (own) add_argv(Argv{"MULTI"});
    return own;
  };
  if (by_effect) {
    touched_keys.sort_unique();
    const bool own = bracket(queued_records.size() + touched_keys.size());
    for (auto& r : queued_records) add(r);
    for (const auto& k : touched_keys) {
      JournalRecord r;
      r.key = k;
      if (auto it = keyspace.find(k); it != keyspace.end()) {
        r.kind = JournalRecord::Kind::KeySet;
        r.value = it->second.data;
        r.expires_at = it->second.expires_at;
      } else {
        r.kind = JournalRecord::Kind::KeyDel;
      }
      add(r);
    }
    if (own) add_argv(Argv{"EXEC"});
    return failed;
  }
  if (!queued_records.empty()) {
    const bool own = bracket(queued_records.size());
    for (auto& r : queued_records) add(r);
    if (own) add_argv(Argv{"EXEC"});
    return failed;
  }
  if (touched_keys.empty()) return failed;
  if (!journal_rewrites.empty()) {
    // An empty rewrite stands for "this command changed nothing worth replaying".
    std::size_t records = 0;
    for (const auto& rw : journal_rewrites) records += rw.empty() ? 0 : 1;
    const bool own = bracket(records);
    for (auto& rw : journal_rewrites)
      if (!rw.empty()) add_argv(rw);
    if (own) add_argv(Argv{"EXEC"});
  } else if (argv) {
    add_argv(*argv);
  }
  return failed;
}

}  // namespace tarvik::cache
