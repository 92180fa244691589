// INFO: the sections server, clients, memory, persistence, stats, replication, cpu, modules,
// errorstats, commandstats and keyspace, in that order, as one verbatim text.

#include <unistd.h>

#include <cstdio>

#include "args.hpp"
#include "router.hpp"
#include "server_text.hpp"

namespace tarvik::cache {

namespace {

// Builds the INFO reply as one text. info_command gathers each section in a Section, and its emit
// helper appends the section only if section_wanted accepts the name, so the order of the emit
// calls is the order of the output. Figures come from counters in the cache state, from the
// journal when there is one, and from passes over clients, channels and keys. Pub/sub and keyspace
// figures cover only the caller's namespace, while most others cover the whole cache.
constexpr const char* kProtocolVersion = "7.4.0";
constexpr const char* kServerVersion = "0.2.9";

// Collects "name:value" lines, each ended by CR LF as the Redis protocol's INFO format has it; the
// title is added later by emit.
struct Section {
  std::string text;
  void field(std::string_view name, std::string_view value) {
    text.append(name).append(":").append(value).append("\r\n");
  }
  // Plain integers land here because a standard conversion is preferred to building a string_view.
  // The temporary string lives until the inner call has copied it.
  void field(std::string_view name, std::uint64_t value) { field(name, std::to_string(value)); }
};

bool section_wanted(std::string_view name, const std::vector<std::string>& asked) {
  // A bare INFO shows every section, commandstats included.
  if (asked.empty()) return true;
  for (const auto& a : asked) {
    if (a == name || a == "all" || a == "everything") return true;
    // "default" leaves out commandstats, but the loop goes on, so "INFO default commandstats"
    // still shows it.
    if (a == "default" && name != "commandstats") return true;
  }
  return false;
}

// Same rule as the helper in server_admin.cpp; both must agree, or INFO and MEMORY STATS would
// report different limits.
std::uint64_t maxmemory_of(const CacheState& st) {
  return st.config.maxmemory != 0 ? st.config.maxmemory : st.memory_limit;
}

}  // namespace

// Steps are powers of 1024: 1023 gives "1023B", 1536 gives "1.50K". There is no unit above G, so 2
// TiB reads "2048.00G".
std::string human_bytes(std::uint64_t n) {
  char buf[64];
  if (n < 1024) return std::to_string(n) + "B";
  if (n < 1048576) std::snprintf(buf, sizeof buf, "%.2fK", static_cast<double>(n) / 1024);
  else if (n < 1073741824) std::snprintf(buf, sizeof buf, "%.2fM", static_cast<double>(n) / 1048576);
  else std::snprintf(buf, sizeof buf, "%.2fG", static_cast<double>(n) / 1073741824);
  return buf;
}

CommandOutcome info_command(CacheState& st, const CommandContext& ctx, Argv& argv) {
  std::vector<std::string> asked;
  for (std::size_t i = 1; i < argv.size(); ++i) asked.push_back(lower_ascii(lossy_utf8(argv[i])));
  std::string out;
  // The filter applies after a section is filled, so asking for one section still pays for the
  // scans of all the others.
  auto emit = [&](std::string_view name, std::string_view title, const Section& s, bool blank_after = true) {
    if (!section_wanted(name, asked)) return;
    out.append("# ").append(title).append("\r\n").append(s.text);
    if (blank_after) out.append("\r\n");
  };
  // The steady clock keeps uptime right when the wall clock is adjusted.
  const auto uptime = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - st.started).count());

  Section server;
  server.field("redis_version", kProtocolVersion);
  server.field("server_name", "tarvik-skelmet");
  server.field("tarvik_version", kServerVersion);
  server.field("redis_mode", "standalone");
  server.field("os", "linux");
  server.field("arch_bits", 64);
  server.field("multiplexing_api", "asio");
  server.field("process_id", static_cast<std::uint64_t>(::getpid()));
  server.field("uptime_in_seconds", uptime);
  server.field("uptime_in_days", uptime / 86400);
  server.field("hz", 10);
  server.field("executable", "tarvik");
  server.field("io_threads_active", 0);
  emit("server", "Server", server);

  // The pub/sub figures count the caller's namespace only: another tenant's channels and
  // subscribers are not its to see (a caller without a namespace sees the whole database).
  const std::string_view ns = ctx.name_space();
  // substr stops at the end of a short name, so such a name just compares unequal. An empty
  // namespace matches everything.
  auto in_space = [ns](std::string_view name) { return name.substr(0, ns.size()) == ns; };
  std::uint64_t pubsub_clients = 0, blocked_clients = 0;
  for (const auto& [id, c] : st.clients) {
    // Counts clients, not subscriptions: one client with three channels adds 1.
    if ((c.channel_subs + c.pattern_subs) > 0 && (ns.empty() || c.name_space == ns)) ++pubsub_clients;
    blocked_clients += c.blocked ? 1 : 0;
  }
  Section clients;
  clients.field("connected_clients", st.clients.size());
  clients.field("blocked_clients", blocked_clients);
  clients.field("tracking_clients", 0);
  clients.field("pubsub_clients", pubsub_clients);
  clients.field("maxclients", 10000);
  emit("clients", "Clients", clients);

  Section memory;
  memory.field("used_memory", st.used_memory);
  memory.field("used_memory_human", human_bytes(st.used_memory));
  memory.field("used_memory_rss", st.used_memory);
  memory.field("used_memory_peak", st.used_memory);
  memory.field("used_memory_dataset", st.used_memory);
  memory.field("maxmemory", maxmemory_of(st));
  memory.field("maxmemory_human", human_bytes(maxmemory_of(st)));
  memory.field("maxmemory_policy", maxmemory_policy_name(st.config.maxmemory_policy));
  memory.field("mem_fragmentation_ratio", "1.00");
  memory.field("mem_allocator", "libc");
  memory.field("lazyfree_pending_objects", 0);
  emit("memory", "Memory", memory);

  // The journal may be absent, so every use of it is guarded. Without one, the pending count and
  // the size read 0 and aof_enabled stays 0 whatever the configuration says.
  const std::uint64_t pending = st.journal ? st.journal->records_since_restart() : 0;
  Section persistence;
  persistence.field("loading", 0);
  persistence.field("rdb_changes_since_last_save", pending);
  persistence.field("rdb_bgsave_in_progress", 0);
  persistence.field("rdb_last_save_time", st.rdb_last_save_time);
  persistence.field("rdb_last_bgsave_status", st.last_save_failed ? "err" : "ok");
  persistence.field("aof_enabled", st.journal && st.config.appendonly ? 1 : 0);
  persistence.field("aof_rewrite_in_progress", 0);
  persistence.field("aof_last_write_status", st.journal_error ? "err" : "ok");
  persistence.field("aof_current_size", st.journal ? st.journal->size_bytes() : 0);
  persistence.field("aof_pending_records", pending);
  persistence.field("snapshot_epoch", st.snapshot_epoch);
  emit("persistence", "Persistence", persistence);

  std::uint64_t active_channels = 0;
  // A channel entry whose subscriber list is empty does not count as active.
  for (const auto& [name, subs] : st.channels) active_channels += !subs.empty() && in_space(name) ? 1 : 0;
  std::uint64_t active_patterns = 0;
  for (const auto& p : st.pattern_subs) active_patterns += in_space(p.pattern) ? 1 : 0;
  Section stats;
  stats.field("total_connections_received", st.total_connections_received);
  stats.field("total_commands_processed", st.total_commands_processed);
  stats.field("instantaneous_ops_per_sec", 0);
  // These counters are atomics read without ordering, which is enough for figures that no other
  // data depends on.
  stats.field("total_net_input_bytes", st.total_net_input_bytes.load(std::memory_order_relaxed));
  stats.field("total_net_output_bytes", st.total_net_output_bytes.load(std::memory_order_relaxed));
  stats.field("rejected_connections", 0);
  stats.field("expired_keys", st.expired_keys);
  stats.field("evicted_keys", st.evicted_keys);
  stats.field("keyspace_hits", st.keyspace_hits);
  stats.field("keyspace_misses", st.keyspace_misses);
  stats.field("pubsub_channels", active_channels);
  stats.field("pubsub_patterns", active_patterns);
  stats.field("total_published", st.total_published);
  emit("stats", "Stats", stats);

  Section replication;
  replication.field("role", "master");
  replication.field("connected_slaves", 0);
  replication.field("master_failover_state", "no-failover");
  replication.field("master_replid", std::string(40, '0'));
  replication.field("master_repl_offset", 0);
  emit("replication", "Replication", replication);

  Section cpu;
  cpu.field("used_cpu_sys", "0.0");
  cpu.field("used_cpu_user", "0.0");
  emit("cpu", "CPU", cpu);
  emit("modules", "Modules", Section{});

  Section errors;
  for (const auto& [code, count] : st.error_stats)
    errors.text += "errorstat_" + code + ":count=" + std::to_string(count) + "\r\n";
  emit("errorstats", "Errorstats", errors);

  Section commands;
  for (const auto& [name, c] : st.command_stats) {
    // A command that was only ever rejected is still listed, so the average below needs its own
    // guard against zero calls: 10 microseconds over 4 calls prints "2.50".
    if (c.calls == 0 && c.rejected_calls == 0) continue;
    char avg[64];
    std::snprintf(avg, sizeof avg, "%.2f", c.calls ? static_cast<double>(c.usec) / static_cast<double>(c.calls) : 0.0);
    commands.text += "cmdstat_" + name + ":calls=" + std::to_string(c.calls) + ",usec=" + std::to_string(c.usec) +
                     ",usec_per_call=" + avg + ",rejected_calls=" + std::to_string(c.rejected_calls) +
                     ",failed_calls=" + std::to_string(c.failed_calls) + "\r\n";
  }
  emit("commandstats", "Commandstats", commands);

  // One pass over the keyspace fills the tallies of all sixteen databases, with the prefixes
  // prepared once and indexed by database number.
  std::uint64_t keys[16] = {}, expires[16] = {};
  std::vector<Bytes> prefixes;
  for (std::uint8_t db = 0; db < 16; ++db) prefixes.push_back(db_key(db, ctx.name_space()));
  for (const auto& [key, e] : st.keyspace) {
    // Byte 0 is zero and byte 1 the database number; the size test must come before either is
    // read.
    if (key.size() < 2 || key[0] != '\0') continue;
    auto db = static_cast<std::uint8_t>(key[1]);
    // The range test has to precede the lookup in prefixes: a second byte of 0xFF becomes 255 and
    // would index past the end.
    if (db >= 16 || !key.starts_with(prefixes[db])) continue;
    // Expired keys still in storage are left out, as in DBSIZE.
    if (e.expires_at && *e.expires_at <= ctx.now_ms) continue;
    ++keys[db];
    expires[db] += e.expires_at ? 1 : 0;
  }
  Section keyspace;
  // Empty databases get no line. Three live keys in database 2, one with an expiry, print
  // "db2:keys=3,expires=1,avg_ttl=0".
  for (int db = 0; db < 16; ++db)
    if (keys[db])
      keyspace.text += "db" + std::to_string(db) + ":keys=" + std::to_string(keys[db]) +
                       ",expires=" + std::to_string(expires[db]) + ",avg_ttl=0\r\n";
  // The last section has no blank line after it.
  emit("keyspace", "Keyspace", keyspace, false);
  return RespReply::verbatim("txt", std::move(out));
}

}  // namespace tarvik::cache
