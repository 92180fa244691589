// Key commands: DEL UNLINK EXISTS TOUCH TYPE TTL PTTL EXPIRETIME PEXPIRETIME EXPIRE PEXPIRE
// EXPIREAT PEXPIREAT PERSIST RENAME RENAMENX COPY MOVE KEYS SCAN RANDOMKEY OBJECT WAIT WAITAOF
// MIGRATE.
//
// expire_generic serves the EXPIRE family: key time [NX|XX|GT|LT] -> 1 set, 0 not set. The
// journal gets PEXPIREAT with the absolute time so a replay sets the same expiry.

#include "args.hpp"
#include "records.hpp"
#include "router.hpp"

namespace tarvik::cache {

namespace {

// Adds a signed offset to a time and saturates: a result below zero becomes 0, and one too large
// becomes UINT64_MAX.
std::uint64_t clamp_add(std::uint64_t now, std::int64_t delta) {
  if (delta < 0) {
    // Adding 1 before negating keeps INT64_MIN from overflowing. For -5 it gives 4 + 1 = 5.
    auto d = static_cast<std::uint64_t>(-(delta + 1)) + 1;
    return d > now ? 0 : now - d;
  }
  auto d = static_cast<std::uint64_t>(delta);
  return d > UINT64_MAX - now ? UINT64_MAX : now + d;
}

// Works out the absolute time first, then reads the options, and only then looks up the key, so a
// malformed command is refused even when the key is absent.
CommandOutcome expire_generic(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                              Argv& argv) {
  auto t = int_arg(argv[2]);
  // The journal line written below can hold a time above INT64_MAX, which does not fit the signed
  // result of int_arg. Only PEXPIREAT gets this second reading, as it is the form the journal
  // uses.
  const auto replayed = !t && row.name == "pexpireat" ? replayed_time_arg(ctx, argv[2]) : std::nullopt;
  if (!t && !replayed) return not_integer_reply();
  const std::uint64_t now = ctx.now_ms;
  std::uint64_t e = 0;
  if (replayed) {
    e = *replayed;
  } else if (row.name == "expire") {
    // This is INT64_MAX / 1000, so the multiplication by 1000 below cannot overflow.
    constexpr std::int64_t kLimit = 9'223'372'036'854'775;
    if (*t > kLimit || *t < -kLimit)
      return RespReply::error("ERR invalid expire time in 'expire' command");
    e = clamp_add(now, *t * 1000);
  } else if (row.name == "pexpire") {
    e = clamp_add(now, *t);
  } else if (row.name == "expireat") {
    std::int64_t ms;
    // Seconds too large for milliseconds saturate in the direction of their sign. The next line
    // then turns any negative time into 0.
    if (__builtin_mul_overflow(*t, 1000, &ms)) ms = *t < 0 ? INT64_MIN : INT64_MAX;
    e = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  } else {
    e = *t < 0 ? 0 : static_cast<std::uint64_t>(*t);
  }
  std::string option;
  for (std::size_t i = 3; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    if (w != "NX" && w != "XX" && w != "GT" && w != "LT")
      return RespReply::error("ERR Unsupported option " + lossy_utf8(argv[i]));
    // A second option is refused whatever it is, so repeating the same one is an error as well.
    if (!option.empty())
      return RespReply::error(
          "ERR NX and XX, GT or LT options at the same time are not compatible");
    option = w;
  }
  Entry* entry = st.entry(argv[1], now);
  if (!entry) return RespReply::integer_of(0);
  auto cur = entry->expires_at;
  // A key without expiry counts as living forever: GT refuses it and LT accepts it. An equal time
  // is refused by both, so with 5000 stored a new 5000 answers 0.
  if ((option == "NX" && cur) || (option == "XX" && !cur) || (option == "GT" && (!cur || e <= *cur)) ||
      (option == "LT" && cur && *cur <= e))
    return RespReply::integer_of(0);
  st.set_expiry(argv[1], now, e);
  st.notify(EV_GENERIC, "expire", argv[1]);
  st.journal_rewrites.push_back({"PEXPIREAT", argv[1], std::to_string(e)});
  return RespReply::integer_of(1);
}

RespReply same_objects() { return RespReply::error("ERR source and destination objects are the same"); }
RespReply db_out_of_range() { return RespReply::error("ERR DB index is out of range"); }

// The stored key of the same user key and namespace in database db.
Bytes key_in_db(const CommandContext& ctx, const Bytes& stored, std::uint8_t db) {
  // A prefix shorter than two bytes is replaced by two zero bytes. The explicit length 2 is needed
  // because a string_view built from the literal alone would stop at the first zero byte.
  return prefix_for_db(ctx.key_prefix.size() >= 2 ? std::string_view(ctx.key_prefix)
                                                  : std::string_view("\0\0", 2),
                       db) +
         strip_key_prefix(ctx, stored);
}

// Copies the value under the new name and then deletes the old one. The expiry moves along with
// the value.
CommandOutcome rename_generic(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                              Argv& argv) {
  const bool nx = row.name == "renamenx";
  const Bytes &src = argv[1], &dst = argv[2];
  if (!st.expire_if_due(src, ctx.now_ms)) return RespReply::error("ERR no such key");
  // Comes after the existence check, so renaming a missing key to itself is still an error. It
  // also keeps the del below from removing the value just written.
  if (src == dst) return nx ? RespReply::integer_of(0) : RespReply::ok();
  if (nx && st.expire_if_due(dst, ctx.now_ms)) return RespReply::integer_of(0);
  // The find result is used without an end check because expire_if_due has just confirmed that src
  // is live.
  const Entry& e = st.keyspace.find(src)->second;
  // Value and expiry are copied out here, so e is not read again once insert has changed the
  // keyspace.
  CacheValue copy = e.data;
  auto expiry = e.expires_at;
  // The insert comes before the delete: if it is refused, the source is still in place.
  if (auto r = st.insert(dst, std::move(copy), expiry); !r) return to_reply(r.error());
  st.del(src, ctx.now_ms);
  st.notify(EV_GENERIC, "rename_from", src);
  st.notify(EV_GENERIC, "rename_to", dst);
  return nx ? RespReply::integer_of(1) : RespReply::ok();
}

// Takes DB and REPLACE in any order. The copy keeps the expiry of the source, and the source
// itself stays.
CommandOutcome copy_cmd(CacheState& st, const CommandContext& ctx, Argv& argv) {
  std::optional<std::uint8_t> db;
  bool replace = false;
  for (std::size_t i = 3; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    // A trailing DB with no number after it fails this test and ends as a syntax error.
    if (w == "DB" && i + 1 < argv.size()) {
      auto v = int_arg(argv[i + 1]);
      if (!v) return not_integer_reply();
      if (*v < 0 || *v > 15) return db_out_of_range();
      db = static_cast<std::uint8_t>(*v);
      ++i;
    } else if (w == "REPLACE") {
      replace = true;
    } else {
      return syntax_error_reply();
    }
  }
  const Bytes& src = argv[1];
  // argv[2] carries the prefix of the current database, so key_in_db swaps it for that of the
  // target database.
  Bytes dst = db ? key_in_db(ctx, argv[2], *db) : argv[2];
  // Stored keys are compared, so naming the current database explicitly with DB is also caught.
  if (dst == src) return same_objects();
  Entry* e = st.entry(src, ctx.now_ms);
  if (!e) return RespReply::integer_of(0);
  // Copied before dst is expired or deleted, since e points into the keyspace that those calls
  // change.
  CacheValue copy = e->data;
  auto expiry = e->expires_at;
  if (st.expire_if_due(dst, ctx.now_ms)) {
    // A live destination without REPLACE answers 0 and is left untouched.
    if (!replace) return RespReply::integer_of(0);
    st.del(dst, ctx.now_ms);
  }
  if (auto r = st.insert(dst, std::move(copy), expiry); !r) return to_reply(r.error());
  st.notify(EV_GENERIC, "copy_to", dst);
  return RespReply::integer_of(1);
}

// The key keeps its user name and only its database prefix changes. There is no replace option: a
// live key in the target database makes it answer 0.
CommandOutcome move_cmd(CacheState& st, const CommandContext& ctx, Argv& argv) {
  auto v = int_arg(argv[2]);
  if (!v) return not_integer_reply();
  if (*v < 0 || *v > 15) return db_out_of_range();
  const Bytes& src = argv[1];
  Bytes dst = key_in_db(ctx, src, static_cast<std::uint8_t>(*v));
  if (dst == src) return same_objects();
  Entry* e = st.entry(src, ctx.now_ms);
  if (!e) return RespReply::integer_of(0);
  CacheValue copy = e->data;
  auto expiry = e->expires_at;
  if (st.expire_if_due(dst, ctx.now_ms)) return RespReply::integer_of(0);
  // As in rename_generic, the source is deleted only after the insert has succeeded.
  if (auto r = st.insert(dst, std::move(copy), expiry); !r) return to_reply(r.error());
  st.del(src, ctx.now_ms);
  st.notify(EV_GENERIC, "move_from", src);
  st.notify(EV_GENERIC, "move_to", dst);
  return RespReply::integer_of(1);
}

CommandOutcome scan_cmd(CacheState& st, const CommandContext& ctx, Argv& argv) {
  auto cursor = int_arg(argv[1]);
  // The cursor is read as a signed number, so the ones accepted go up to INT64_MAX.
  if (!cursor || *cursor < 0) return invalid_cursor_reply();
  auto opts = scan_options(argv, 2);
  if (auto* err = std::get_if<RespReply>(&opts)) return *err;
  const auto& o = std::get<ScanOptions>(opts);
  // The filters below run after the page has been taken. A reply can therefore hold fewer keys
  // than the count, or none, while the returned cursor still leads on.
  auto [keys, next] = st.scan(ctx.key_prefix, static_cast<std::uint64_t>(*cursor),
                              static_cast<std::uint64_t>(o.count), ctx.now_ms);
  std::vector<RespReply> out;
  for (auto& k : keys) {
    if (o.pattern && !glob_match(*o.pattern, k)) continue;
    if (o.type_name) {
      // scan returns keys without their prefix, which is what the pattern is matched against. The
      // prefix has to be put back for the lookup.
      Entry* e = st.entry(ctx.key_prefix + k, ctx.now_ms);
      if (!e || e->data.type_name() != *o.type_name) continue;
    }
    out.push_back(RespReply::bulk(std::move(k)));
  }
  return RespReply::array({RespReply::bulk(std::to_string(next)), RespReply::array(std::move(out))});
}

// The options, the busy check and the payload are all dealt with before the old key is deleted, so
// a bad payload leaves an existing value alone.
CommandOutcome restore_cmd(CacheState& st, const CommandContext& ctx, Argv& argv) {
  auto ttl = int_arg(argv[2]);
  // Covers a journaled absolute time that does not fit the signed result of int_arg.
  const auto replayed = ttl ? std::nullopt : replayed_time_arg(ctx, argv[2]);
  if (!ttl && !replayed) return not_integer_reply();
  if (ttl && *ttl < 0) return RespReply::error("ERR Invalid TTL value, must be >= 0");
  bool replace = false, absttl = false;
  for (std::size_t i = 4; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    if (w == "REPLACE") {
      replace = true;
    } else if (w == "ABSTTL") {
      absttl = true;
    } else if ((w == "IDLETIME" || w == "FREQ") && i + 1 < argv.size()) {
      // IDLETIME and FREQ are accepted and their number is checked, but the value is not applied
      // to the key.
      if (!int_arg(argv[i + 1])) return not_integer_reply();
      ++i;
    } else {
      return syntax_error_reply();
    }
  }
  const Bytes& key = argv[1];
  const std::uint64_t now = ctx.now_ms;
  bool live = st.expire_if_due(key, now);
  if (live && !replace) return RespReply::error("BUSYKEY Target key name already exists.");
  const Bytes& payload = argv[3];
  // The payload is the tag that DUMP writes followed by the JSON of the entry. The seven bytes
  // skipped below are the length of that tag.
  if (payload.size() < 7 || payload.compare(0, 7, "TARVIK1") != 0)
    return RespReply::error("ERR DUMP payload version or checksum are wrong");
  auto rec = entry_from_json(std::string_view(payload).substr(7));
  if (!rec) return RespReply::error("ERR Bad data format");
  if (live) st.del(key, now);
  std::optional<std::uint64_t> expiry;
  if (replayed) {
    // A replayed number without ABSTTL is a relative time too large to add up, so it becomes the
    // latest possible expiry.
    expiry = absttl ? *replayed : UINT64_MAX;
  } else if (*ttl != 0) {
    auto t = static_cast<std::uint64_t>(*ttl);
    // With now at 1000, a ttl of 500 gives 1500, while ABSTTL takes 500 as the time itself. A ttl
    // of 0 skips this branch and leaves the key without expiry.
    expiry = absttl ? t : (t > UINT64_MAX - now ? UINT64_MAX : now + t);
    // An expiry that has already passed answers OK without storing anything. With REPLACE the old
    // value is already gone by then.
    if (*expiry <= now) return RespReply::ok();
  }
  if (auto r = st.insert(key, std::move(rec->data), expiry); !r) return to_reply(r.error());
  st.notify(EV_GENERIC, "restore", key);
  // A relative ttl replayed at the next opening would start again from then: the journal
  // carries the absolute time instead, so a key whose time passed stays gone.
  if (expiry)
    st.journal_rewrites.push_back({"RESTORE", key, std::to_string(*expiry), payload, "ABSTTL", "REPLACE"});
  else
    st.journal_rewrites.push_back({"RESTORE", key, "0", payload, "REPLACE"});
  return RespReply::ok();
}

CommandOutcome object_cmd(CacheState& st, const CommandContext& ctx, Argv& argv) {
  std::string sub = upper_arg(argv[1]);
  // Handled before the argument count is checked, because HELP takes no key.
  if (sub == "HELP")
    return help_reply({"OBJECT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
                       "ENCODING <key>", "FREQ <key>", "IDLETIME <key>", "REFCOUNT <key>"});
  if (argv.size() < 3)
    return RespReply::error("ERR unknown subcommand or wrong number of arguments for '" + sub + "'");
  Entry* e = st.entry(argv[2], ctx.now_ms);
  // The key is looked up before the subcommand is matched, so an unknown subcommand on an absent
  // key answers null and not an error.
  if (!e) return RespReply::null_bulk();
  if (sub == "ENCODING") return RespReply::bulk(std::string(e->data.encoding_name()));
  if (sub == "FREQ") return RespReply::integer_of(e->lfu_counter);
  if (sub == "IDLETIME") return RespReply::integer_of(static_cast<std::int64_t>(e->idle_seconds()));
  if (sub == "REFCOUNT") return RespReply::integer_of(1);
  return RespReply::error("ERR unknown subcommand '" + sub + "'. Try OBJECT HELP.");
}

}  // namespace

// Dispatches on the command name. The branches index argv without checking its size, so the number
// of arguments must have been checked against the command before this call.
CommandOutcome keys_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                            Argv& argv) {
  const std::string_view name = row.name;
  const std::uint64_t now = ctx.now_ms;
  if (name == "sort" || name == "sort_ro") return sort_command(st, ctx, row, argv);
  if (name == "del" || name == "unlink") {
    std::int64_t n = 0;
    for (std::size_t i = 1; i < argv.size(); ++i) n += st.del(argv[i], now) ? 1 : 0;
    return RespReply::integer_of(n);
  }
  if (name == "exists") {
    std::int64_t n = 0;
    // Each mention is counted, so EXISTS with the same live key twice answers 2.
    for (std::size_t i = 1; i < argv.size(); ++i) n += st.expire_if_due(argv[i], now) ? 1 : 0;
    return RespReply::integer_of(n);
  }
  if (name == "touch") {
    std::int64_t n = 0;
    for (std::size_t i = 1; i < argv.size(); ++i) n += st.lookup_read(argv[i], now) ? 1 : 0;
    return RespReply::integer_of(n);
  }
  if (name == "type") {
    Entry* e = st.entry(argv[1], now);
    return RespReply::simple(e ? std::string(e->data.type_name()) : "none");
  }
  if (name == "ttl" || name == "pttl" || name == "expiretime" || name == "pexpiretime") {
    Entry* e = st.entry(argv[1], now);
    // -2 stands for an absent key and -1 for one without expiry, so the two can be told apart from
    // a time left of 0.
    if (!e) return RespReply::integer_of(-2);
    if (!e->expires_at) return RespReply::integer_of(-1);
    std::uint64_t ex = *e->expires_at;
    std::uint64_t left = ex >= now ? ex - now : 0;
    // TTL rounds up, so 1500 ms left answers 2 and a live key with 1 ms left does not show 0.
    // EXPIRETIME rounds down.
    std::uint64_t v = name == "ttl"          ? left / 1000 + (left % 1000 ? 1 : 0)
                      : name == "pttl"       ? left
                      : name == "expiretime" ? ex / 1000
                                             : ex;
    // Stored times can go up to UINT64_MAX, while the reply is signed.
    return RespReply::integer_of(v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                          : static_cast<std::int64_t>(v));
  }
  if (name == "expire" || name == "pexpire" || name == "expireat" || name == "pexpireat")
    return expire_generic(st, ctx, row, argv);
  if (name == "persist") {
    Entry* e = st.entry(argv[1], now);
    // An absent key and a key without expiry both answer 0, with no write and no event.
    if (!e || !e->expires_at) return RespReply::integer_of(0);
    st.set_expiry(argv[1], now, std::nullopt);
    st.notify(EV_GENERIC, "persist", argv[1]);
    return RespReply::integer_of(1);
  }
  if (name == "rename" || name == "renamenx") return rename_generic(st, ctx, row, argv);
  if (name == "copy") return copy_cmd(st, ctx, argv);
  if (name == "move") return move_cmd(st, ctx, argv);
  if (name == "keys") {
    auto all = st.keys_of_scope(ctx.key_prefix, now);
    std::vector<RespReply> out;
    // The plain star skips the matcher, so listing a whole scope costs no pattern work per key.
    const bool every = argv[1] == "*";
    for (auto& k : all)
      if (every || glob_match(argv[1], k)) out.push_back(RespReply::bulk(std::move(k)));
    return RespReply::array(std::move(out));
  }
  if (name == "scan") return scan_cmd(st, ctx, argv);
  if (name == "randomkey") {
    auto k = st.random_key(ctx.key_prefix, now);
    return k ? RespReply::bulk(*k) : RespReply::null_bulk();
  }
  if (name == "object") return object_cmd(st, ctx, argv);
  if (name == "dump") {
    Entry* e = st.entry(argv[1], now);
    if (!e) return RespReply::null_bulk();
    Bytes out = "TARVIK1";
    // The expiry is left out of the payload. RESTORE takes it from its own ttl argument.
    entry_to_json(out, e->data, std::nullopt);
    return RespReply::bulk(std::move(out));
  }
  if (name == "restore") return restore_cmd(st, ctx, argv);
  // Answers 0 at once, whatever number of replicas or timeout was asked for.
  if (name == "wait") return RespReply::integer_of(0);
  // The first number tells only whether a journal is in use, and the second is fixed at 0.
  if (name == "waitaof")
    return RespReply::array({RespReply::integer_of(st.journal ? 1 : 0), RespReply::integer_of(0)});
  if (name == "migrate")
    return RespReply::error("ERR MIGRATE is not supported: move data with Tarvik's Migration Engine");
  return RespReply::error("ERR unknown command '" + std::string(name) + "'");
}

}  // namespace tarvik::cache
