// Connection, server and cluster commands: PING ECHO TIME DBSIZE LASTSAVE FLUSHDB FLUSHALL
// SWAPDB and the persistence requests.
//
// flush_generic serves FLUSHDB and FLUSHALL: [ASYNC|SYNC] -> OK. Each emptied scope queues one
// Flush journal record carrying the prefix whose keys went.

#include "args.hpp"
#include "router.hpp"
#include "server_text.hpp"

namespace tarvik::cache {

namespace {

// Carries out the server-wide commands: server_command picks the branch by the name in the command
// table row, answers the simple ones in place and passes the others to the flush, config, command
// and admin handlers. Data commands work on key prefixes built from a database number and the
// caller's namespace, so flushing or swapping stays inside that namespace. Saves are only
// requested here through a flag in the cache state.
CommandOutcome flush_generic(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                             Argv& argv) {
  // Options are checked before any key goes, so a bad word leaves the data untouched. ASYNC and
  // SYNC then run the same code.
  if (argv.size() > 2 ||
      (argv.size() == 2 && !eq_ignore_case(argv[1], "ASYNC") && !eq_ignore_case(argv[1], "SYNC")))
    return syntax_error_reply();
  std::vector<Bytes> prefixes;
  if (row.name == "flushdb") {
    prefixes.push_back(ctx.key_prefix);
  } else {
    for (std::uint8_t db = 0; db < 16; ++db) prefixes.push_back(db_key(db, ctx.name_space()));
  }
  for (const auto& p : prefixes)
    if (st.flush_scope(p) > 0) {
      JournalRecord r;
      r.kind = JournalRecord::Kind::Flush;
      r.key = p;
      st.queued_records.push_back(std::move(r));
    }
  return RespReply::ok();
}

// A database number: "ERR invalid first DB index" when not an integer, "ERR DB index is out of
// range" outside 0..15.
std::variant<std::uint8_t, RespReply> parse_db_index(const Bytes& arg, const char* which) {
  // Text that is not valid UTF-8 never reaches the parser and is answered like a non-number: "x"
  // is invalid, "16" is out of range.
  auto v = valid_utf8(arg) ? parse_i64(arg) : std::nullopt;
  if (!v) return RespReply::error(std::string("ERR invalid ") + which + " DB index");
  if (*v < 0 || *v > 15) return RespReply::error("ERR DB index is out of range");
  return static_cast<std::uint8_t>(*v);
}

}  // namespace

CommandOutcome server_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                              Argv& argv) {
  const std::string_view name = row.name;
  if (name == "ping") return argv.size() == 1 ? RespReply::simple("PONG") : RespReply::bulk(argv[1]);
  if (name == "echo") return RespReply::bulk(argv[1]);
  if (name == "time") {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 would give negative parts, so it reads as zero.
    if (us < 0) us = 0;
    // Seconds, then the remaining microseconds without padding: 5000042 gives "5" and "42".
    return RespReply::array({RespReply::bulk(std::to_string(us / 1'000'000)),
                             RespReply::bulk(std::to_string(us % 1'000'000))});
  }
  if (name == "dbsize") {
    std::int64_t n = 0;
    const Bytes& p = ctx.key_prefix;
    // Expired entries may still sit in the keyspace, so they are skipped; one expiring exactly now
    // is already gone. The scan visits every key of every scope.
    for (const auto& [k, e] : st.keyspace)
      if (k.size() >= p.size() && k.compare(0, p.size(), p) == 0 &&
          (!e.expires_at || *e.expires_at > ctx.now_ms))
        ++n;
    return RespReply::integer_of(n);
  }
  if (name == "config") return config_command(st, ctx, argv);
  if (name == "command") return command_command(st, ctx, argv);
  if (name == "lastsave") return RespReply::integer_of(static_cast<std::int64_t>(st.rdb_last_save_time));
  if (name == "flushdb" || name == "flushall") return flush_generic(st, ctx, row, argv);
  if (name == "swapdb") {
    // Each result holds either a number or a ready error reply. Both are checked before the swap,
    // and the first index is reported first.
    auto a = parse_db_index(argv[1], "first");
    if (auto* e = std::get_if<RespReply>(&a)) return *e;
    auto b = parse_db_index(argv[2], "second");
    if (auto* e = std::get_if<RespReply>(&b)) return *e;
    auto da = std::get<std::uint8_t>(a), dbb = std::get<std::uint8_t>(b);
    // Equal indexes need no swap but still answer OK.
    if (da != dbb)
      st.swap_scopes(db_key(da, ctx.name_space()), db_key(dbb, ctx.name_space()));
    return RespReply::ok();
  }
  if (name == "save" || name == "bgsave" || name == "bgrewriteaof") {
    if (name == "bgsave" && argv.size() > 2) return syntax_error_reply();
    if (name == "bgsave" && argv.size() == 2 && !eq_ignore_case(argv[1], "SCHEDULE")) return syntax_error_reply();
    // Only raises the flag; the reply does not wait for a save, not even for SAVE.
    st.save_requested = true;
    if (name == "save") return RespReply::ok();
    if (name == "bgsave") return RespReply::simple("Background saving started");
    return RespReply::simple("Background append only file rewriting started");
  }
  // The last resort: an empty result means the admin handler does not know the name either.
  if (auto r = server_admin_command(st, ctx, name, argv)) return std::move(*r);
  return RespReply::error("ERR unknown command '" + std::string(name) + "'");
}

}  // namespace tarvik::cache
