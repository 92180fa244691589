// CONFIG GET|SET|RESETSTAT|REWRITE|HELP over the cache's settings.
//
//   CONFIG GET pattern...          -> map of parameter name to value, names in byte order
//   CONFIG SET name value [...]    -> OK; all pairs apply together or none does
// Server-wide parameters are shown with fixed values; a list of further names is accepted and
// stored without meaning so that ordinary client tools find what they expect.

#include <algorithm>

#include "args.hpp"
#include "router.hpp"
#include "tarvik-cache/journal.hpp"
#include "tarvik-cache/script/script.hpp"
#include "tarvik-cache/value.hpp"

namespace tarvik::cache {

namespace {

// Shows and changes the settings held in CacheState::config. For reading, parameter_list merges
// three sources into one sorted list: live fields of Config, the constants in this table, and
// names stored earlier in `other`. For writing, config_set parses every pair into a private copy
// of Config and swaps it in only at the end, so a bad pair leaves the running settings as they
// were. RESETSTAT and REWRITE touch counters and the snapshot flag rather than settings.
constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
    {"databases", "16"},
    {"timeout", "0"},
    {"save", "30 1"},
    {"dir", "/var/lib/tarvik"},
    {"dbfilename", "cache.tarvik"},
    {"appendfilename", "cache.journal"},
    {"maxclients", "10000"},
    {"proto-max-bulk-len", "536870912"},
    {"hz", "10"},
    {"lazyfree-lazy-eviction", "no"},
    {"requirepass", ""},
    {"bind", "127.0.0.1"},
    {"port", "0"},
    {"protected-mode", "yes"},
    {"tcp-keepalive", "300"},
    {"loglevel", "notice"},
    {"hash-max-listpack-entries", "128"},
    {"set-max-intset-entries", "512"},
    {"zset-max-listpack-entries", "128"},
    {"stream-node-max-entries", "100"},
};

// These names are shown by CONFIG GET but refused by CONFIG SET. The refusal has to be tested
// before the general acceptance check, because the names are also in kFixed and would pass there
// as known parameters.
constexpr std::string_view kServerOwned[] = {"dir",         "bind",        "port",           "databases",
                                             "dbfilename",  "requirepass", "appendfilename", "protected-mode"};

// Names CONFIG SET takes without looking at the value, which goes into `other` as text. A name
// that kFixed also holds, such as "timeout", is accepted but keeps its fixed value in CONFIG GET.
constexpr std::string_view kAccepted[] = {
    "timeout", "tcp-keepalive", "loglevel", "save", "maxclients", "hz", "hash-max-listpack-entries",
    "hash-max-listpack-value", "hash-max-ziplist-entries", "hash-max-ziplist-value",
    "set-max-intset-entries", "set-max-listpack-entries", "zset-max-listpack-entries",
    "zset-max-ziplist-entries", "zset-max-listpack-value", "list-max-listpack-size",
    "list-compress-depth", "stream-node-max-entries", "stream-node-max-bytes",
    "lazyfree-lazy-eviction", "lazyfree-lazy-expire", "lazyfree-lazy-server-del",
    "lazyfree-lazy-user-del", "lazyfree-lazy-user-flush", "activedefrag", "active-expire-effort",
    "client-output-buffer-limit", "latency-monitor-threshold", "latency-tracking",
    "proto-max-bulk-len", "tracking-table-max-keys", "min-replicas-to-write", "repl-backlog-size",
    "maxmemory-clients", "io-threads", "rdbcompression", "rdbchecksum",
    "stop-writes-on-bgsave-error", "no-appendfsync-on-rewrite", "auto-aof-rewrite-percentage",
    "auto-aof-rewrite-min-size", "aof-use-rdb-preamble", "aof-load-truncated", "replica-read-only",
    "replica-serve-stale-data"};

// Reads a byte count with an optional unit in any letter case. Two-letter units are powers of 1024
// and one-letter units powers of 1000: "1kb" is 1024 and "1k" is 1000. Blanks around the number
// are dropped, so "10 mb" gives 10485760.
std::optional<std::uint64_t> parse_memory_size(std::string_view text) {
  std::string s = lower_ascii(text);
  std::uint64_t mul = 1;
  if (s.size() >= 2 && (s.ends_with("gb") || s.ends_with("mb") || s.ends_with("kb"))) {
    mul = s.ends_with("gb") ? 1073741824ull : s.ends_with("mb") ? 1048576ull : 1024ull;
    s.resize(s.size() - 2);
  } else if (!s.empty() && (s.back() == 'g' || s.back() == 'm' || s.back() == 'k')) {
    mul = s.back() == 'g' ? 1000000000ull : s.back() == 'm' ? 1000000ull : 1000ull;
    s.pop_back();
  }
  std::string_view rest = s;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  auto n = parse_u64(rest);
  if (!n) return std::nullopt;
  std::uint64_t out;
  // A product beyond 64 bits is refused, not wrapped: "17179869184gb" is 2^34 times 2^30, one more
  // than fits, and gives nullopt.
  if (__builtin_mul_overflow(*n, mul, &out)) return std::nullopt;
  return out;
}

// One unknown letter rejects the whole value. The accepted letters are sorted and stripped of
// repeats, so "KEAK" is stored as "AEK" and equal sets always have the same text.
std::optional<std::string> parse_notify_classes(std::string_view v) {
  constexpr std::string_view kClasses = "KEg$lshzxeAtmdn";
  std::string out;
  for (char c : v) {
    if (kClasses.find(c) == std::string_view::npos) return std::nullopt;
    out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Builds the full list anew on each call. config_set uses it as well, to learn which names are
// already known.
std::vector<std::pair<std::string, std::string>> parameter_list(const CacheState& st) {
  const Config& c = st.config;
  std::vector<std::pair<std::string, std::string>> out = {
      {"maxmemory", std::to_string(c.maxmemory ? c.maxmemory : st.memory_limit)},
      {"maxmemory-policy", std::string(maxmemory_policy_name(c.maxmemory_policy))},
      {"maxmemory-samples", std::to_string(c.maxmemory_samples)},
      {"notify-keyspace-events", c.notify_keyspace_events},
      {"appendonly", c.appendonly ? "yes" : "no"},
      {"appendfsync", c.appendfsync},
      {"lua-time-limit", std::to_string(c.lua_time_limit_ms)},
      {"busy-reply-threshold", std::to_string(c.lua_time_limit_ms)},
      {"slowlog-log-slower-than", std::to_string(c.slowlog_log_slower_than_us)},
      {"slowlog-max-len", std::to_string(c.slowlog_max_len)},
      {"lfu-log-factor", std::to_string(c.lfu_log_factor)},
      {"lfu-decay-time", std::to_string(c.lfu_decay_time)},
  };
  for (auto [k, v] : kFixed) out.emplace_back(k, v);
  // Marks the end of the built-in entries. Stored names are compared with these alone, so a
  // built-in value wins and no name is listed twice.
  const std::size_t fixed_count = out.size();
  for (const auto& [k, v] : c.other) {
    bool known = false;
    for (std::size_t i = 0; i < fixed_count; ++i) known = known || out[i].first == k;
    if (!known) out.emplace_back(k, v);
  }
  // Gives the byte order of names that the reply promises; names are unique here, so values do not
  // affect the order.
  std::sort(out.begin(), out.end());
  return out;
}

RespReply set_failed(const std::string& name, std::string_view reason) {
  return RespReply::error("ERR CONFIG SET failed (possibly related to argument '" + name + "') - " +
                          std::string(reason));
}

constexpr std::string_view kIntReason = "argument couldn't be parsed into an integer or out of range";

// Checks and applies in two phases. Each early return inside the loop leaves only `work` changed,
// which is then dropped. When a name is repeated, the later pair wins.
RespReply config_set(CacheState& st, const CommandContext& ctx, const Argv& argv) {
  if (!ctx.admin) return RespReply::error("NOPERM this user has no permissions to run the 'config|set' command");
  // CONFIG and SET plus whole pairs make an even number of words, four at the least.
  if (argv.size() < 4 || argv.size() % 2 != 0)
    return RespReply::error("ERR wrong number of arguments for 'config|set' command");
  Config work = st.config;
  // The journal's mode is remembered here and not set at once, since a later pair may still fail.
  std::optional<FsyncMode> new_mode;
  // Taken before the loop and used for its names only, so that a parameter already on show can be
  // set even if kAccepted lacks it.
  const auto before = parameter_list(st);
  for (std::size_t i = 2; i < argv.size(); i += 2) {
    std::string name = lower_ascii(lossy_utf8(argv[i]));
    std::string value = lossy_utf8(argv[i + 1]);
    if (name == "maxmemory") {
      auto v = parse_memory_size(value);
      if (!v) return set_failed(name, kIntReason);
      work.maxmemory = *v;
    } else if (name == "maxmemory-policy") {
      auto p = maxmemory_policy_from_name(value);
      if (!p)
        return set_failed(name,
                          "argument(s) must be one of the following: volatile-lru, volatile-lfu, "
                          "volatile-random, volatile-ttl, allkeys-lru, allkeys-lfu, allkeys-random, "
                          "noeviction");
      work.maxmemory_policy = *p;
    } else if (name == "maxmemory-samples") {
      auto v = parse_u64(value);
      // The sample count is held to 1 through 64.
      if (!v || *v < 1 || *v > 64) return set_failed(name, kIntReason);
      work.maxmemory_samples = *v;
    } else if (name == "notify-keyspace-events") {
      auto v = parse_notify_classes(value);
      if (!v) return set_failed(name, "Invalid event class character. Use 'Ag$lshzxeKEtmdn'.");
      work.notify_keyspace_events = *v;
    } else if (name == "appendonly") {
      if (eq_ignore_case(value, "yes"))
        work.appendonly = true;
      else if (eq_ignore_case(value, "no"))
        work.appendonly = false;
      else
        return set_failed(name, "argument must be 'yes' or 'no'");
    } else if (name == "appendfsync") {
      auto m = fsync_mode_from_name(value);
      if (!m) return set_failed(name, "argument(s) must be one of the following: everysec, always, no");
      // The setting is kept twice: as text for CONFIG GET and as a parsed mode for the journal.
      work.appendfsync = value;
      new_mode = m;
    } else if (name == "lua-time-limit" || name == "busy-reply-threshold") {
      auto v = parse_u64(value);
      if (!v || *v < kScriptTimeLimitMinMs || *v > kScriptTimeLimitMaxMs) return set_failed(name, kIntReason);
      work.lua_time_limit_ms = *v;
    } else if (name == "slowlog-log-slower-than") {
      // Parsed as signed, so unlike the other numeric settings a negative value is accepted here.
      auto v = parse_i64(value);
      if (!v) return set_failed(name, kIntReason);
      work.slowlog_log_slower_than_us = *v;
    } else if (name == "slowlog-max-len" || name == "lfu-decay-time" || name == "lfu-log-factor") {
      auto v = parse_u64(value);
      // lfu-log-factor is stored in 32 bits, so a larger number is refused before the cast below
      // could cut it.
      if (!v || (name == "lfu-log-factor" && *v > UINT32_MAX)) return set_failed(name, kIntReason);
      if (name == "slowlog-max-len")
        work.slowlog_max_len = *v;
      else if (name == "lfu-decay-time")
        work.lfu_decay_time = *v;
      else
        work.lfu_log_factor = static_cast<std::uint32_t>(*v);
    } else if (std::find(std::begin(kServerOwned), std::end(kServerOwned), name) != std::end(kServerOwned)) {
      return set_failed(name, "this setting belongs to the Tarvik server, not to one cache");
    } else if (std::find(std::begin(kAccepted), std::end(kAccepted), name) != std::end(kAccepted) ||
               std::any_of(before.begin(), before.end(), [&](const auto& p) { return p.first == name; })) {
      work.other[name] = value;
    } else {
      return RespReply::error("ERR Unknown option or number of arguments for CONFIG SET - '" + name + "'");
    }
  }
  // The point of commit: all pairs have passed, and the new settings take effect together.
  st.config = std::move(work);
  // Only a FileJournal has a mode to change. The cast gives null for another kind of journal or
  // for none, and the step is then skipped.
  if (new_mode)
    if (auto* fj = dynamic_cast<FileJournal*>(st.journal.get())) fj->set_mode(*new_mode);
  st.snapshot_dirty = true;
  return RespReply::ok();
}

}  // namespace

// Needs at least a subcommand in argv[1]. Length checks beyond that are made per subcommand.
CommandOutcome config_command(CacheState& st, const CommandContext& ctx, Argv& argv) {
  std::string sub = upper_arg(argv[1]);
  if (sub == "GET") {
    if (argv.size() == 2) return RespReply::error("ERR wrong number of arguments for 'config|get' command");
    std::vector<std::string> patterns;
    // Parameter names are lower case, so lowering the patterns makes the match ignore case.
    for (std::size_t i = 2; i < argv.size(); ++i) patterns.push_back(lower_ascii(argv[i]));
    std::vector<RespReply> out;
    for (const auto& [name, value] : parameter_list(st)) {
      // Asks whether any pattern matches, so a parameter hit by several patterns still appears
      // once.
      bool hit = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, name); });
      if (!hit) continue;
      out.push_back(RespReply::bulk(name));
      out.push_back(RespReply::bulk(value));
    }
    return RespReply::map(std::move(out));
  }
  if (sub == "SET") return config_set(st, ctx, argv);
  // Clears per-command statistics, error counts, hit, miss, eviction and expiry counters and the
  // slow log. Settings and stored keys stay.
  if (sub == "RESETSTAT") {
    st.reset_command_stats();
    st.error_stats.clear();
    st.total_commands_processed = 0;
    st.keyspace_hits = st.keyspace_misses = st.evicted_keys = st.expired_keys = 0;
    st.slowlog.clear();
    return RespReply::ok();
  }
  if (sub == "REWRITE") {
    // Nothing is written here; the snapshot is only marked as out of date.
    st.snapshot_dirty = true;
    return RespReply::ok();
  }
  if (sub == "HELP")
    return help_reply({"CONFIG <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "GET <pattern>",
                       "SET <directive> <value>", "RESETSTAT", "REWRITE"});
  return RespReply::error("ERR unknown subcommand '" + sub + "'. Try CONFIG HELP.");
}

}  // namespace tarvik::cache
