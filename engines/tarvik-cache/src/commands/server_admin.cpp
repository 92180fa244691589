// Introspection commands of the server group (ROLE LOLWUT SLOWLOG LATENCY MEMORY DEBUG ACL) and
// the fixed refusals of what a cache connection cannot manage here: modules, cluster mode,
// replication, shutdown and users, which belong to the server that hosts the cache.

#include <cmath>
#include <set>
#include <thread>

#include "args.hpp"
#include "router.hpp"
#include "server_text.hpp"

namespace tarvik::cache {

namespace {

// Serves the introspection commands from the live cache state and turns down what a cache
// connection may not manage. server_admin_command is the entry point: it matches the command name
// and passes on to one handler per family, which upper-cases the first argument and matches it as
// a subcommand. A missing subcommand becomes an empty string and ends, like an unknown one, in the
// family's error reply. Most answers are built on the spot; the state changes made here are
// clearing the slow log and requesting a save.
RespReply unknown_sub(const std::string& sub, std::string_view family) {
  return RespReply::error("ERR unknown subcommand '" + sub + "'. Try " + std::string(family) + " HELP.");
}

// A configured limit of 0 counts as unset and gives way to memory_limit: with 0 configured and a
// memory_limit of 1000 the answer is 1000.
std::uint64_t maxmemory_of(const CacheState& st) {
  return st.config.maxmemory != 0 ? st.config.maxmemory : st.memory_limit;
}

CommandOutcome slowlog(CacheState& st, Argv& argv) {
  std::string sub = argv.size() > 1 ? upper_arg(argv[1]) : "";
  if (sub == "LEN") return RespReply::integer_of(static_cast<std::int64_t>(st.slowlog.size()));
  if (sub == "RESET") {
    st.slowlog.clear();
    return RespReply::ok();
  }
  if (sub == "GET") {
    // Without an argument at most ten entries are listed. A negative count lifts the limit, and 0
    // gives an empty array.
    std::int64_t count = 10;
    if (argv.size() > 2) {
      auto c = int_arg(argv[2]);
      if (!c) return not_integer_reply();
      count = *c;
    }
    std::vector<RespReply> out;
    for (const auto& e : st.slowlog) {
      // Tested before the entry is added, so a count of 2 stops on reaching the third entry.
      if (count >= 0 && static_cast<std::int64_t>(out.size()) >= count) break;
      // Six fields in fixed order: id, time, duration, arguments, client, client name. Clients
      // read them by position, so the order must stay.
      out.push_back(RespReply::array({RespReply::integer_of(static_cast<std::int64_t>(e.id)),
                                      RespReply::integer_of(static_cast<std::int64_t>(e.time_secs)),
                                      RespReply::integer_of(static_cast<std::int64_t>(e.duration_us)),
                                      RespReply::bulk_array(e.args),
                                      RespReply::bulk("client:" + std::to_string(e.client_id)),
                                      RespReply::bulk(e.client_name)}));
    }
    return RespReply::array(std::move(out));
  }
  if (sub == "HELP")
    return help_reply({"SLOWLOG <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "GET [<count>]", "LEN",
                       "RESET"});
  return unknown_sub(sub, "SLOWLOG");
}

CommandOutcome latency(CacheState& st, Argv& argv) {
  std::string sub = argv.size() > 1 ? upper_arg(argv[1]) : "";
  // These always answer with an empty array; an event name after them is not looked at.
  if (sub == "LATEST" || sub == "HISTORY" || sub == "GRAPH") return RespReply::array({});
  if (sub == "RESET") return RespReply::integer_of(0);
  if (sub == "DOCTOR")
    return RespReply::bulk(
        "Dear operator, no latency spike was observed. The slow log (SLOWLOG GET) lists the slowest commands.");
  if (sub == "HISTOGRAM") {
    std::set<std::string> names;
    // Requested names are lower-cased to match the keys of command_stats. The set drops
    // duplicates, and if it stays empty all commands that have run are listed.
    for (std::size_t i = 2; i < argv.size(); ++i) names.insert(lower_ascii(argv[i]));
    std::vector<RespReply> out;
    for (const auto& [name, c] : st.command_stats) {
      // Skipping commands with no calls also keeps the division below from dividing by zero.
      if (c.calls == 0 || (!names.empty() && !names.contains(name))) continue;
      // Names and values alternate in one flat list, which map() takes as pairs, so both pushes
      // belong together.
      out.push_back(RespReply::bulk(name));
      // The histogram has a single bucket, the mean time, holding all calls: 900 microseconds over
      // 4 calls gives 225 -> 4. The division drops any fraction.
      out.push_back(RespReply::map(
          {RespReply::bulk("calls"), RespReply::integer_of(static_cast<std::int64_t>(c.calls)),
           RespReply::bulk("histogram_usec"),
           RespReply::map({RespReply::integer_of(static_cast<std::int64_t>(c.usec / c.calls)),
                           RespReply::integer_of(static_cast<std::int64_t>(c.calls))})}));
    }
    return RespReply::map(std::move(out));
  }
  if (sub == "HELP")
    return help_reply({"LATENCY <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "DOCTOR", "GRAPH <event>",
                       "HISTOGRAM [<command> ...]", "HISTORY <event>", "LATEST", "RESET [<event> ...]"});
  return unknown_sub(sub, "LATENCY");
}

CommandOutcome memory(CacheState& st, const CommandContext& ctx, Argv& argv) {
  std::string sub = argv.size() > 1 ? upper_arg(argv[1]) : "";
  // Both figures are read once, so every branch below works with the same pair. The one usage
  // figure also stands for peak, total and dataset in STATS.
  const std::uint64_t u = st.used_memory, m = maxmemory_of(st);
  if (sub == "USAGE") {
    if (argv.size() < 3) return syntax_error_reply();
    const Entry* e = st.entry(argv[2], ctx.now_ms);
    if (!e) return RespReply::null_bulk();
    const Bytes& stored = argv[2];
    // The internal prefix is not charged to the user: with a prefix of 5 bytes, a stored key of 12
    // and an entry size of 100, the answer is 7 + 100 = 107. A key without the prefix counts in
    // full.
    std::size_t user_len =
        stored.starts_with(ctx.key_prefix) ? stored.size() - ctx.key_prefix.size() : stored.size();
    return RespReply::integer_of(static_cast<std::int64_t>(user_len + e->size));
  }
  if (sub == "STATS") {
    // Counts the whole keyspace, across all namespaces and including entries that have expired but
    // are still stored. The average below falls back to 0 when there are none.
    const auto n = static_cast<std::uint64_t>(st.keyspace.size());
    auto i = [](std::uint64_t v) { return RespReply::integer_of(static_cast<std::int64_t>(v)); };
    return RespReply::map({RespReply::bulk("peak.allocated"), i(u), RespReply::bulk("total.allocated"), i(u),
                           RespReply::bulk("startup.allocated"), i(0), RespReply::bulk("keys.count"), i(n),
                           RespReply::bulk("keys.bytes-per-key"), i(n ? u / n : 0), RespReply::bulk("dataset.bytes"),
                           i(u), RespReply::bulk("maxmemory"), i(m), RespReply::bulk("maxmemory.policy"),
                           RespReply::bulk(std::string(maxmemory_policy_name(st.config.maxmemory_policy)))});
  }
  if (sub == "DOCTOR") {
    // Close means above nine tenths of the limit: with a limit of 100, 91 gives 910 > 900 and is
    // close, while 90 is not. The products are taken in 128 bits because multiplying by 10 can
    // overflow 64.
    const bool close = static_cast<unsigned __int128>(u) * 10 > static_cast<unsigned __int128>(m) * 9;
    return RespReply::bulk(close ? "Dear operator, this cache is close to its memory bound; keys are being evicted "
                                   "under the configured policy."
                                 : "Dear operator, I can't find any memory issue in this cache.");
  }
  if (sub == "MALLOC-STATS") return RespReply::bulk("used:" + std::to_string(u) + " max:" + std::to_string(m));
  if (sub == "PURGE") return RespReply::ok();
  if (sub == "HELP")
    return help_reply({"MEMORY <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "DOCTOR", "MALLOC-STATS",
                       "PURGE", "STATS", "USAGE <key> [SAMPLES <count>]"});
  return unknown_sub(sub, "MEMORY");
}

CommandOutcome debug(CacheState& st, const CommandContext& ctx, Argv& argv) {
  std::string sub = argv.size() > 1 ? upper_arg(argv[1]) : "";
  if (sub == "OBJECT") {
    if (argv.size() < 3) return syntax_error_reply();
    const Entry* e = st.entry(argv[2], ctx.now_ms);
    if (!e) return RespReply::error("ERR no such key");
    auto wall = static_cast<std::uint64_t>(ctx.now_ms / 1000);
    // Both sides are whole seconds and unsigned, so an access time ahead of the clock must give 0
    // instead of wrapping round to a huge number.
    std::uint64_t idle = wall > e->access_secs ? wall - e->access_secs : 0;
    return RespReply::simple("Value at:0x0 refcount:1 encoding:" + std::string(e->data.encoding_name()) +
                             " serializedlength:" + std::to_string(e->size) + " lru:" +
                             std::to_string(e->access_stamp) + " lru_seconds_idle:" + std::to_string(idle));
  }
  if (sub == "SLEEP") {
    if (argv.size() < 3) return syntax_error_reply();
    auto secs = valid_utf8(argv[2]) ? float_arg(argv[2]) : std::nullopt;
    // NaN has to be refused here, since it compares false with everything and would pass both
    // tests below.
    if (!secs || std::isnan(*secs)) return float_error_reply();
    // Infinity is caught by this cap as well. Zero and negative values skip the sleep and answer
    // OK.
    if (*secs > 5) return RespReply::error("ERR DEBUG SLEEP is capped at 5 seconds here");
    // Sleeps on the calling thread, so whatever else that thread serves waits too.
    if (*secs > 0) std::this_thread::sleep_for(std::chrono::duration<double>(*secs));
    return RespReply::ok();
  }
  if (sub == "RELOAD") {
    // Nothing is reloaded; the command asks for a save and answers at once.
    st.save_requested = true;
    return RespReply::ok();
  }
  if (sub == "SET-ACTIVE-EXPIRE") return RespReply::ok();
  if (sub == "HELP")
    return help_reply({"DEBUG <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "OBJECT <key>",
                       "SLEEP <seconds>", "RELOAD", "SET-ACTIVE-EXPIRE <0|1>"});
  return unknown_sub(sub, "DEBUG");
}

CommandOutcome acl(CacheState& st, const CommandContext& ctx, Argv& argv) {
  std::string sub = argv.size() > 1 ? upper_arg(argv[1]) : "";
  // A key prefix starts with a zero byte and the database byte, so fewer than three bytes means
  // there is no namespace and the pattern covers all keys. Otherwise the namespace text is shown,
  // made printable through lossy_utf8.
  const std::string pattern =
      ctx.key_prefix.size() < 3 ? "~*" : "~" + lossy_utf8(namespace_text(ctx.name_space())) + "*";
  const std::string rule = ctx.admin ? "+@all" : "+@all -@dangerous -@admin";
  // A tenant's credential names only its own users: those of other namespaces are not its to see.
  std::set<std::string> users;
  // The user list comes from the clients in the table, so a user without one does not appear. The
  // set sorts the names and merges several connections of one user. A caller with an empty
  // namespace sees them all.
  for (const auto& [id, c] : st.clients)
    if (ctx.name_space().empty() || c.name_space == ctx.name_space()) users.insert(c.user);
  if (sub == "WHOAMI") {
    // A caller missing from the client table is reported as "default".
    auto it = st.clients.find(ctx.client_id);
    return RespReply::bulk(it == st.clients.end() ? "default" : it->second.user);
  }
  if (sub == "USERS") return RespReply::bulk_array(std::vector<Bytes>(users.begin(), users.end()));
  if (sub == "LIST") {
    std::set<std::string> lines;
    // Pattern and rule are worked out from the caller, so every listed user shows the same ones.
    for (const auto& u : users) lines.insert("user " + u + " on " + pattern + " " + rule);
    return RespReply::bulk_array(std::vector<Bytes>(lines.begin(), lines.end()));
  }
  if (sub == "GETUSER") {
    if (argv.size() < 3) return syntax_error_reply();
    // The name goes through lossy_utf8 but keeps its case, so it must match exactly. A user of
    // another namespace gets the same null as one that does not exist.
    if (!users.contains(lossy_utf8(argv[2]))) return RespReply::null_bulk();
    return RespReply::map({RespReply::bulk("flags"), RespReply::array({RespReply::bulk("on")}),
                           RespReply::bulk("passwords"), RespReply::array({}), RespReply::bulk("commands"),
                           RespReply::bulk(rule), RespReply::bulk("keys"), RespReply::bulk(pattern),
                           RespReply::bulk("channels"), RespReply::bulk("&*")});
  }
  if (sub == "LOG") return RespReply::array({});
  if (sub == "CAT") {
    // This list is both the reply to a bare CAT, in this order, and the test for a valid category,
    // so a category used in the command table can be queried only if it is named here.
    static const std::vector<std::string_view> categories = {
        "keyspace", "read",   "write",     "set",   "sortedset", "list",       "hash",
        "string",   "bitmap", "hyperloglog", "geo", "stream",    "pubsub",     "admin",
        "fast",     "slow",   "blocking",  "dangerous", "connection", "transaction", "scripting"};
    if (argv.size() < 3) {
      std::vector<RespReply> out;
      for (auto c : categories) out.push_back(RespReply::bulk(std::string(c)));
      return RespReply::array(std::move(out));
    }
    std::string want = lower_ascii(argv[2]);
    // Separates a misspelt category, which is an error, from a known one with no commands, which
    // gives an empty array.
    if (std::find(categories.begin(), categories.end(), want) == categories.end())
      return RespReply::error("ERR Unknown category '" + want + "'");
    std::vector<RespReply> out;
    // Categories are worked out per table row, and the names come back in table order.
    for (const auto& row : command_table()) {
      auto cats = CommandSpec::acl_categories(row);
      if (std::find(cats.begin(), cats.end(), want) != cats.end()) out.push_back(RespReply::bulk(std::string(row.name)));
    }
    return RespReply::array(std::move(out));
  }
  if (sub == "SETUSER" || sub == "DELUSER" || sub == "GENPASS" || sub == "LOAD" || sub == "SAVE" || sub == "DRYRUN")
    return RespReply::error(
        "ERR users are Tarvik keys and tokens: create them with POST /v1/keys and /v1/tokens (or in the console); "
        "a token's tenant confines it to its own keys");
  if (sub == "HELP")
    return help_reply({"ACL <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "CAT [<category>]",
                       "GETUSER <username>", "LIST", "LOG [<count> | RESET]", "USERS", "WHOAMI",
                       "SETUSER / DELUSER: users are Tarvik keys and tokens, managed through the Tarvik API and "
                       "console"});
  return unknown_sub(sub, "ACL");
}

}  // namespace

// Returns an empty optional for a name it does not handle, which lets the caller word the
// unknown-command error. A refusal is a real reply, so the caller must not treat it as "not
// handled".
std::optional<CommandOutcome> server_admin_command(CacheState& st, const CommandContext& ctx,
                                                   std::string_view name, Argv& argv) {
  if (name == "info") return info_command(st, ctx, argv);
  if (name == "role")
    return RespReply::array({RespReply::bulk("master"), RespReply::integer_of(0), RespReply::array({})});
  if (name == "lolwut") return RespReply::verbatim("txt", "Tarvik Skelmet 0.2.9 (Redis 7.4.0 compatible)\n");
  if (name == "slowlog") return slowlog(st, argv);
  if (name == "latency") return latency(st, argv);
  if (name == "memory") return memory(st, ctx, argv);
  if (name == "debug") return debug(st, ctx, argv);
  if (name == "acl") return acl(st, ctx, argv);
  if (name == "module") {
    std::string sub = argv.size() > 1 ? upper_arg(argv[1]) : "";
    if (sub == "LIST") return RespReply::array({});
    if (sub == "HELP") return help_reply({"MODULE <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "LIST"});
    return RespReply::error("ERR modules are not supported: Skelmet's data types are built in");
  }
  if (name == "cluster") {
    // HELP is the only subcommand answered; any other, or none, gets the refusal.
    if (argv.size() > 1 && upper_arg(argv[1]) == "HELP")
      return help_reply({"CLUSTER <subcommand>. This instance has cluster support disabled."});
    return RespReply::error("ERR This instance has cluster support disabled");
  }
  if (name == "readonly" || name == "readwrite" || name == "asking")
    return RespReply::error("ERR This instance has cluster support disabled");
  if (name == "sync" || name == "psync" || name == "slaveof" || name == "replicaof" || name == "replconf" ||
      name == "failover")
    return RespReply::error(
        "ERR replication is not configured from a cache connection: Tarvik Gantrel replicates databases with their "
        "caches");
  if (name == "shutdown")
    return RespReply::error("ERR SHUTDOWN is not available from a cache connection: the Tarvik server is stopped as a service");
  return std::nullopt;
}

}  // namespace tarvik::cache
