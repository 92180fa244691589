// Hash commands: HSET HMSET HSETNX HGET HMGET HGETALL HKEYS HVALS HLEN HSTRLEN HEXISTS HDEL
// HINCRBY HINCRBYFLOAT HRANDFIELD HSCAN, and the per-field expiry commands HEXPIRE HPEXPIRE
// HEXPIREAT HPEXPIREAT HTTL HPTTL HEXPIRETIME HPEXPIRETIME HPERSIST HGETEX HSETEX HGETDEL.
//
// field_expire_generic serves the HEXPIRE family:
//   key time [NX|XX|GT|LT] FIELDS numfields field... -> one code per field:
//   -2 no such field, 0 condition not met, 1 expiry set, 2 field deleted (time not after now)
// Field expiries are journaled as absolute HPEXPIREAT times over the fields that changed, so a
// replay gives every field the outcome the command gave it.

#include <cmath>

#include "args.hpp"
#include "router.hpp"

namespace tarvik::cache {

namespace {

// Result of a key lookup with three outcomes: `hash` set when the key holds a hash, both members
// at their defaults when there is no such key, and `wrong` true when the key holds another type. A
// null `hash` alone does not mean a missing key, so callers test `wrong` first.
struct HashRef {
  HashData* hash = nullptr;
  bool wrong = false;
};

HashRef hash_read(CacheState& st, const Bytes& key, std::uint64_t now) {
  CacheValue* v = st.lookup_read(key, now);
  if (!v) return {};
  if (auto* h = v->hash()) return {h, false};
  return {nullptr, true};
}

// Same three outcomes as hash_read, but the value comes from value_mut. Commands that may change
// or delete fields of an existing hash use this one and answer for a missing key themselves.
HashRef hash_modify(CacheState& st, const Bytes& key, std::uint64_t now) {
  CacheValue* v = st.value_mut(key, now);
  if (!v) return {};
  if (auto* h = v->hash()) return {h, false};
  return {nullptr, true};
}

// Used by the commands that store fields. It yields either a non-null hash or a finished error
// reply, so callers return the reply if there is one and then use the pointer without a null test.
std::variant<HashData*, RespReply> hash_write(CacheState& st, const Bytes& key, std::uint64_t now) {
  auto v = st.for_write(key, now, ValueKind::Hash);
  if (!v) return to_reply(v.error());
  if (auto* h = (*v)->hash()) return h;
  return wrongtype_reply();
}

// Erases the field from both maps, so no expiry is left behind to apply to a later field of the
// same name. The result tells whether the field existed, which makes a name repeated in HDEL count
// once.
bool remove_field(HashData& h, const Bytes& f) {
  h.expires.erase(f);
  return h.fields.erase(f) > 0;
}

struct FieldsClause {
  std::string condition;
  std::vector<Bytes> fields;
};

// Reads an optional condition word at position p, then FIELDS, a count and the field names, which
// must run to the end of argv. The names are copied into the clause. For HTTL k FIELDS 2 a b, argv
// has 6 entries and p is 2, so 6 - 2 - 2 = 2 names match the count.
std::variant<FieldsClause, RespReply> parse_fields_clause(const Argv& argv, std::size_t p) {
  FieldsClause c;
  if (p < argv.size()) {
    std::string w = upper_arg(argv[p]);
    if (w == "NX" || w == "XX" || w == "GT" || w == "LT") {
      c.condition = w;
      ++p;
    }
  }
  if (p >= argv.size() || argv[p] != "FIELDS")
    return RespReply::error("ERR Mandatory argument FIELDS is missing or not at the right position");
  if (p + 1 >= argv.size()) return syntax_error_reply();
  auto n = int_arg(argv[p + 1]);
  if (!n || *n < 0) return not_integer_reply();
  if (*n == 0) return RespReply::error("ERR Parameter `numFields` should be greater than 0");
  // The check for p + 1 above guarantees at least p + 2 arguments, so the unsigned subtraction
  // cannot wrap. The cast is fine because negative counts were already refused.
  if (static_cast<std::uint64_t>(*n) != argv.size() - p - 2)
    return RespReply::error("ERR The `numfields` parameter must match the number of arguments");
  c.fields.assign(argv.begin() + static_cast<std::ptrdiff_t>(p + 2), argv.end());
  return c;
}

// Adds a signed offset to an unsigned time, stopping at 0 and UINT64_MAX instead of wrapping. With
// now = 3, an offset of -5 gives 0; with now = 10 it gives 5.
std::uint64_t sat_add(std::uint64_t now, std::int64_t d) {
  if (d < 0) {
    // Negating INT64_MIN would overflow, so 1 is added before the negation and given back in
    // unsigned arithmetic. For d = -5 this is -(-4) + 1 = 5.
    auto m = static_cast<std::uint64_t>(-(d + 1)) + 1;
    return m > now ? 0 : now - m;
  }
  auto u = static_cast<std::uint64_t>(d);
  return u > UINT64_MAX - now ? UINT64_MAX : now + u;
}

// Seconds to milliseconds, pinned to the nearest end of the signed range on overflow, so a huge
// positive time stays far in the future and a huge negative one stays in the past.
std::int64_t sat_mul1000(std::int64_t v) {
  std::int64_t r;
  if (__builtin_mul_overflow(v, 1000, &r)) return v < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

// Appends FIELDS, the count and the names to a command head, giving the layout that
// parse_fields_clause accepts when the journal is replayed.
Argv fields_rewrite(Argv head, const std::vector<Bytes>& fields) {
  head.push_back("FIELDS");
  head.push_back(std::to_string(fields.size()));
  head.insert(head.end(), fields.begin(), fields.end());
  return head;
}

// Turns the time of all four commands into one absolute millisecond target, then judges each field
// by itself. Fields are handled in order and see earlier changes: with a past target, a name given
// twice answers 2 and then -2, and with NX and a future target it answers 1 and then 0.
CommandOutcome field_expire_generic(CacheState& st, const CommandContext& ctx,
                                    const CommandSpec& row, Argv& argv) {
  auto t = int_arg(argv[2]);
  // The journal holds the target as unsigned 64-bit text. A relative time near INT64_MAX plus the
  // current time goes past the signed range, so int_arg cannot read it back; this fallback takes
  // such values, for HPEXPIREAT only because that is the command written to the journal.
  const auto replayed = !t && row.name == "hpexpireat" ? replayed_time_arg(ctx, argv[2]) : std::nullopt;
  if (!t && !replayed) return not_integer_reply();
  const std::uint64_t now = ctx.now_ms;
  const std::string_view name = row.name;
  std::uint64_t target;
  if (replayed)
    target = *replayed;
  else if (name == "hexpire")
    target = sat_add(now, sat_mul1000(*t));
  else if (name == "hpexpire")
    target = sat_add(now, *t);
  else if (name == "hexpireat")
    target = std::max<std::int64_t>(sat_mul1000(*t), 0);
  else
    target = std::max<std::int64_t>(*t, 0);
  // The whole clause is parsed before the key is looked up, so a malformed command leaves the hash
  // untouched.
  auto clause = parse_fields_clause(argv, 3);
  if (auto* e = std::get_if<RespReply>(&clause)) return *e;
  const auto& c = std::get<FieldsClause>(clause);
  const Bytes& key = argv[1];
  HashRef h = hash_modify(st, key, now);
  if (h.wrong) return wrongtype_reply();
  std::vector<RespReply> out;
  if (!h.hash) {
    for (std::size_t i = 0; i < c.fields.size(); ++i) out.push_back(RespReply::integer_of(-2));
    return RespReply::array(std::move(out));
  }
  std::vector<Bytes> changed;
  for (const auto& f : c.fields) {
    if (!h.hash->fields.contains(f)) {
      out.push_back(RespReply::integer_of(-2));
      continue;
    }
    auto it = h.hash->expires.find(f);
    // Copied out as an optional so that "no expiry" can be told apart from any time value in the
    // conditions below.
    std::optional<std::uint64_t> e;
    if (it != h.hash->expires.end()) e = it->second;
    // A field without an expiry counts as living forever: GT fails on it and LT passes. Equal
    // times fail both. With an expiry of 5000, a target of 5000 gives 0 under GT and LT alike,
    // 6000 passes only GT and 4000 passes only LT.
    bool fail = (c.condition == "NX" && e) || (c.condition == "XX" && !e) ||
                (c.condition == "GT" && !(e && *e < target)) || (c.condition == "LT" && e && *e <= target);
    if (fail) {
      out.push_back(RespReply::integer_of(0));
      continue;
    }
    // Recorded for deletions as well as for new expiries. Replaying the same absolute target over
    // these fields deletes or dates them again, while fields that failed the condition stay out,
    // which is why the journaled command needs no NX, XX, GT or LT.
    changed.push_back(f);
    if (now < target) {
      h.hash->expires[f] = target;
      out.push_back(RespReply::integer_of(1));
    } else {
      remove_field(*h.hash, f);
      out.push_back(RespReply::integer_of(2));
    }
  }
  st.after_write(key);
  st.notify(EV_HASH, "hexpire", key);
  st.journal_rewrites.push_back(changed.empty() ? Argv{}
                                                : fields_rewrite({"HPEXPIREAT", key, std::to_string(target)}, changed));
  return RespReply::array(std::move(out));
}

// EX/PX/EXAT/PXAT value to an absolute time; none when it leaves the unsigned 64-bit range.
std::optional<std::uint64_t> field_time(const std::string& opt, std::int64_t v, std::uint64_t now) {
  // Negative values become 0, so EX -5 gives exactly `now` and EXAT -5 gives 0. Neither is later
  // than `now`, which HGETEX treats as already expired.
  auto u = static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0));
  if (opt == "EX" || opt == "EXAT") {
    if (u > UINT64_MAX / 1000) return std::nullopt;
    u *= 1000;
  }
  // Only the relative options add the current time, after any scaling to milliseconds. EX 10 with
  // now = 5000 becomes 10000 + 5000 = 15000, while EXAT 10 stays 10000.
  if (opt == "EX" || opt == "PX") {
    if (u > UINT64_MAX - now) return std::nullopt;
    u += now;
  }
  return u;
}

RespReply time_out_of_range() { return RespReply::error("ERR invalid expire time"); }

// Replies with the values and then changes the expiries as the options ask. With no option it only
// reads. PERSIST and the time options cancel each other as they are parsed, so the last one given
// wins: EX 10 PERSIST removes the expiry.
CommandOutcome hgetex(CacheState& st, const CommandContext& ctx, Argv& argv) {
  const std::uint64_t now = ctx.now_ms;
  bool persist = false, has_time = false;
  std::uint64_t target = 0;
  std::size_t p = 2;
  for (; p < argv.size() && argv[p] != "FIELDS"; ++p) {
    std::string w = upper_arg(argv[p]);
    if (w == "EX" || w == "PX" || w == "EXAT" || w == "PXAT") {
      if (p + 1 >= argv.size()) return syntax_error_reply();
      auto v = int_arg(argv[p + 1]);
      if (!v) return not_integer_reply();
      auto t = field_time(w, *v, now);
      if (!t) return time_out_of_range();
      target = *t;
      has_time = true;
      persist = false;
      ++p;
    } else if (w == "PERSIST") {
      persist = true;
      has_time = false;
    } else {
      return syntax_error_reply();
    }
  }
  if (p >= argv.size())
    return RespReply::error("ERR Mandatory argument FIELDS is missing or not at the right position");
  // The loop stopped with p on FIELDS, so the clause parser finds no condition word here.
  auto clause = parse_fields_clause(argv, p);
  if (auto* e = std::get_if<RespReply>(&clause)) return *e;
  const auto& c = std::get<FieldsClause>(clause);
  const Bytes& key = argv[1];
  HashRef h = hash_modify(st, key, now);
  if (h.wrong) return wrongtype_reply();
  std::vector<RespReply> out;
  if (!h.hash) {
    for (std::size_t i = 0; i < c.fields.size(); ++i) out.push_back(RespReply::null_bulk());
    return RespReply::array(std::move(out));
  }
  // Values are collected in a separate pass before any expiry is applied. A time that is not after
  // `now` deletes the field in the second pass, and a name listed twice must still return its
  // value both times.
  for (const auto& f : c.fields) {
    auto it = h.hash->fields.find(f);
    out.push_back(it == h.hash->fields.end() ? RespReply::null_bulk() : RespReply::bulk(it->second));
  }
  for (const auto& f : c.fields) {
    if (!h.hash->fields.contains(f)) continue;
    if (persist)
      h.hash->expires.erase(f);
    else if (has_time && now < target)
      h.hash->expires[f] = target;
    else if (has_time)
      remove_field(*h.hash, f);
  }
  st.after_write(key);
  if (has_time)
    st.journal_rewrites.push_back(fields_rewrite({"HPEXPIREAT", key, std::to_string(target)}, c.fields));
  else if (persist)
    st.journal_rewrites.push_back(fields_rewrite({"HPERSIST", key}, c.fields));
  else
    st.journal_rewrites.push_back({});
  return RespReply::array(std::move(out));
}

// Sets several fields together or none of them: FNX and FXX are judged over the full list before
// the first write. Replies 1 when the fields were set and 0 when a condition refused them.
CommandOutcome hsetex(CacheState& st, const CommandContext& ctx, Argv& argv) {
  const std::uint64_t now = ctx.now_ms;
  bool fnx = false, fxx = false, keep = false, has_time = false;
  std::uint64_t target = 0;
  std::size_t p = 2;
  for (; p < argv.size() && argv[p] != "FIELDS"; ++p) {
    std::string w = upper_arg(argv[p]);
    if (w == "FNX") {
      fnx = true;
    } else if (w == "FXX") {
      fxx = true;
    } else if (w == "KEEPTTL") {
      keep = true;
    } else if (w == "EX" || w == "PX" || w == "EXAT" || w == "PXAT") {
      if (p + 1 >= argv.size()) return syntax_error_reply();
      auto v = int_arg(argv[p + 1]);
      // Only PXAT may fall back to replayed_time_arg, because PXAT is the form written to the
      // journal below and its target can exceed the signed range. A number that parses but
      // overflows in field_time gets the range error instead of the integer error.
      auto t = v ? field_time(w, *v, now) : w == "PXAT" ? replayed_time_arg(ctx, argv[p + 1]) : std::nullopt;
      if (!v && !t) return not_integer_reply();
      if (!t) return time_out_of_range();
      target = *t;
      has_time = true;
      ++p;
    } else {
      return syntax_error_reply();
    }
  }
  if (p >= argv.size() || p + 1 >= argv.size()) return syntax_error_reply();
  auto n = int_arg(argv[p + 1]);
  if (!n) return not_integer_reply();
  const std::size_t rest = argv.size() - p - 2;
  // The count is of field and value pairs, so FIELDS 2 must be followed by 4 arguments. A positive
  // signed 64-bit count doubled still fits in unsigned 64 bits, so the product cannot wrap.
  if (*n <= 0 || static_cast<std::uint64_t>(*n) * 2 != rest)
    return RespReply::error("ERR wrong number of arguments for 'hsetex' command");
  const Bytes& key = argv[1];
  auto w = hash_write(st, key, now);
  if (auto* e = std::get_if<RespReply>(&w)) return *e;
  HashData* h = std::get<HashData*>(w);
  bool any_present = false, any_missing = false;
  // Picks which flag to set for each name. FNX needs no field present, FXX needs none missing, and
  // giving both refuses any list.
  for (std::size_t i = p + 2; i < argv.size(); i += 2)
    (h->fields.contains(argv[i]) ? any_present : any_missing) = true;
  // hash_write has already handed the hash out for writing, so the refusal also goes through
  // after_write even though no field was set.
  if ((fnx && any_present) || (fxx && any_missing)) {
    st.after_write(key);
    st.journal_rewrites.push_back({});
    return RespReply::integer_of(0);
  }
  for (std::size_t i = p + 2; i < argv.size(); i += 2) {
    h->fields[argv[i]] = argv[i + 1];
    // KEEPTTL takes precedence over a time option in the same command: existing expiries stay and
    // `target` is not used. Without either, setting a field clears its expiry.
    if (keep) continue;
    if (has_time)
      h->expires[argv[i]] = target;
    else
      h->expires.erase(argv[i]);
  }
  st.after_write(key);
  st.notify(EV_HASH, "hset", key);
  // The journaled form drops FNX and FXX, which have already been decided, and turns EX, PX and
  // EXAT into PXAT. The copy from position p carries FIELDS, the count and all pairs over
  // unchanged.
  Argv rw{"HSETEX", key};
  if (keep) {
    rw.push_back("KEEPTTL");
  } else if (has_time) {
    rw.push_back("PXAT");
    rw.push_back(std::to_string(target));
  }
  rw.insert(rw.end(), argv.begin() + static_cast<std::ptrdiff_t>(p), argv.end());
  st.journal_rewrites.push_back(std::move(rw));
  return RespReply::integer_of(1);
}

// Reads a stored value as a float, ignoring case and surrounding white space. Infinity and NaN are
// recognised here and returned as numbers, so HINCRBYFLOAT reports them through its NaN or
// Infinity check and not as "not a float". Text that is not valid UTF-8 gives none.
std::optional<double> stored_hash_float(const Bytes& b) {
  if (!valid_utf8(b)) return std::nullopt;
  std::string l = lower_ascii(trim_unicode_space(b));
  std::string_view s = l;
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return neg ? -INFINITY : INFINITY;
  if (body == "nan") return NAN;
  return float_arg(s);
}

// Works on a copy of the entries so that they can be picked by index. Without a count it replies
// with a single name; with one it replies with an array, empty for a missing key.
CommandOutcome hrandfield(CacheState& st, const CommandContext& ctx, Argv& argv) {
  HashRef h = hash_read(st, argv[1], ctx.now_ms);
  if (h.wrong) return wrongtype_reply();
  const bool has_count = argv.size() > 2;
  if (!h.hash) return has_count ? RespReply::array({}) : RespReply::null_bulk();
  std::vector<std::pair<Bytes, Bytes>> items(h.hash->fields.begin(), h.hash->fields.end());
  const std::size_t n = items.size();
  if (!has_count) return RespReply::bulk(items[st.rng() % n].first);
  auto count = int_arg(argv[2]);
  if (!count) return not_integer_reply();
  bool withvalues = false;
  if (argv.size() > 3) {
    if (upper_arg(argv[3]) != "WITHVALUES") return syntax_error_reply();
    withvalues = true;
  }
  std::vector<std::size_t> picks;
  // A count of zero or more asks for distinct entries, while a negative one asks for draws that
  // may repeat. Repeats mean the reply is not bounded by the hash size, so the callback gives the
  // byte cost of each entry and bounded_random_draws can refuse the request.
  if (*count >= 0) {
    picks = sample_distinct_indexes(st, n, static_cast<std::size_t>(*count));
  } else {
    auto draws = bounded_random_draws(st, n, *count, [&](std::size_t i) {
      return random_draw_bytes(items[i].first.size()) + (withvalues ? random_draw_bytes(items[i].second.size()) : 0);
    });
    if (!draws) return random_count_too_large_reply();
    picks = std::move(*draws);
  }
  std::vector<RespReply> out;
  for (auto i : picks) {
    if (!withvalues) {
      out.push_back(RespReply::bulk(items[i].first));
    } else if (ctx.protocol < 3) {
      out.push_back(RespReply::bulk(items[i].first));
      out.push_back(RespReply::bulk(items[i].second));
    } else {
      out.push_back(RespReply::array({RespReply::bulk(items[i].first), RespReply::bulk(items[i].second)}));
    }
  }
  return RespReply::array(std::move(out));
}

}  // namespace

// Picks the branch by the lower-case command name in `row`. Branches index argv directly, so the
// argument count must already fit the command. Branches that call hash_write pass through
// after_write on each later exit, including those that report an error.
CommandOutcome hash_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                            Argv& argv) {
  const std::string_view name = row.name;
  const std::uint64_t now = ctx.now_ms;
  const Bytes& key = argv[1];
  if (name == "hset" || name == "hmset") {
    // argv holds the command, the key and then pairs, so a complete call has an even length.
    if (argv.size() % 2 != 0)
      return RespReply::error("ERR wrong number of arguments for '" + std::string(name) + "' command");
    auto w = hash_write(st, key, now);
    if (auto* e = std::get_if<RespReply>(&w)) return *e;
    HashData* h = std::get<HashData*>(w);
    std::int64_t added = 0, grown = 0;
    for (std::size_t i = 2; i < argv.size(); i += 2) {
      // Sizes as CacheValue::memory_size counts them.
      auto [it, fresh] = h->fields.try_emplace(argv[i]);
      if (fresh) {
        ++added;
        grown += static_cast<std::int64_t>(argv[i].size()) + 48;
      }
      grown += static_cast<std::int64_t>(argv[i + 1].size()) - static_cast<std::int64_t>(it->second.size());
      it->second = argv[i + 1];
    }
    st.after_write_by(key, grown);
    st.notify(EV_HASH, "hset", key);
    return name == "hset" ? RespReply::integer_of(added) : RespReply::ok();
  }
  if (name == "hsetnx") {
    auto w = hash_write(st, key, now);
    if (auto* e = std::get_if<RespReply>(&w)) return *e;
    HashData* h = std::get<HashData*>(w);
    if (h->fields.contains(argv[2])) {
      st.after_write(key);
      return RespReply::integer_of(0);
    }
    h->fields[argv[2]] = argv[3];
    st.after_write(key);
    st.notify(EV_HASH, "hset", key);
    return RespReply::integer_of(1);
  }
  if (name == "hget" || name == "hmget" || name == "hgetall" || name == "hkeys" || name == "hvals" ||
      name == "hlen" || name == "hstrlen" || name == "hexists") {
    HashRef h = hash_read(st, key, now);
    if (h.wrong) return wrongtype_reply();
    static const std::map<Bytes, Bytes> kEmpty;
    // A missing key reads as an empty hash, so the branches below need no null test. The empty map
    // is static because `fields` is a reference to it.
    const auto& fields = h.hash ? h.hash->fields : kEmpty;
    if (name == "hget") {
      auto it = fields.find(argv[2]);
      return it == fields.end() ? RespReply::null_bulk() : RespReply::bulk(it->second);
    }
    if (name == "hmget") {
      std::vector<RespReply> out;
      for (std::size_t i = 2; i < argv.size(); ++i) {
        auto it = fields.find(argv[i]);
        out.push_back(it == fields.end() ? RespReply::null_bulk() : RespReply::bulk(it->second));
      }
      return RespReply::array(std::move(out));
    }
    if (name == "hlen") return RespReply::integer_of(static_cast<std::int64_t>(fields.size()));
    if (name == "hstrlen") {
      auto it = fields.find(argv[2]);
      return RespReply::integer_of(it == fields.end() ? 0 : static_cast<std::int64_t>(it->second.size()));
    }
    if (name == "hexists") return RespReply::integer_of(fields.contains(argv[2]) ? 1 : 0);
    std::vector<RespReply> out;
    // HGETALL passes both tests and yields names and values in turn, which is the flat list handed
    // to RespReply::map. HKEYS and HVALS each skip one half.
    for (const auto& [f, v] : fields) {
      if (name != "hvals") out.push_back(RespReply::bulk(f));
      if (name != "hkeys") out.push_back(RespReply::bulk(v));
    }
    return name == "hgetall" ? RespReply::map(std::move(out)) : RespReply::array(std::move(out));
  }
  if (name == "hdel") {
    HashRef h = hash_modify(st, key, now);
    if (h.wrong) return wrongtype_reply();
    if (!h.hash) return RespReply::integer_of(0);
    std::int64_t removed = 0;
    for (std::size_t i = 2; i < argv.size(); ++i) removed += remove_field(*h.hash, argv[i]) ? 1 : 0;
    st.after_write(key);
    if (removed > 0) st.notify(EV_HASH, "hdel", key);
    return RespReply::integer_of(removed);
  }
  if (name == "hincrby") {
    // The increment is parsed before hash_write, so a bad argument is refused without touching the
    // key.
    auto d = int_arg(argv[3]);
    if (!d) return not_integer_reply();
    auto w = hash_write(st, key, now);
    if (auto* e = std::get_if<RespReply>(&w)) return *e;
    HashData* h = std::get<HashData*>(w);
    // A missing field counts as 0. Only the value is replaced below, so an expiry on the field
    // stays in place.
    std::int64_t cur = 0;
    if (auto it = h->fields.find(argv[2]); it != h->fields.end()) {
      auto v = valid_utf8(it->second) ? parse_i64(it->second) : std::nullopt;
      if (!v) {
        st.after_write(key);
        return RespReply::error("ERR hash value is not an integer");
      }
      cur = *v;
    }
    std::int64_t sum;
    // The sum is checked before anything is stored: INT64_MAX plus 1 returns the error and leaves
    // the old value.
    if (__builtin_add_overflow(cur, *d, &sum)) {
      st.after_write(key);
      return RespReply::error("ERR increment or decrement would overflow");
    }
    h->fields[argv[2]] = std::to_string(sum);
    st.after_write(key);
    st.notify(EV_HASH, "hincrby", key);
    return RespReply::integer_of(sum);
  }
  if (name == "hincrbyfloat") {
    auto d = stored_float_arg(argv[3]);
    if (!d) return float_error_reply();
    auto w = hash_write(st, key, now);
    if (auto* e = std::get_if<RespReply>(&w)) return *e;
    HashData* h = std::get<HashData*>(w);
    double cur = 0;
    if (auto it = h->fields.find(argv[2]); it != h->fields.end()) {
      auto v = stored_hash_float(it->second);
      if (!v) {
        st.after_write(key);
        return RespReply::error("ERR hash value is not a float");
      }
      cur = *v;
    }
    double sum = cur + *d;
    if (std::isnan(sum) || std::isinf(sum)) {
      st.after_write(key);
      return RespReply::error("ERR increment would produce NaN or Infinity");
    }
    std::string text = float_to_text(sum);
    h->fields[argv[2]] = text;
    st.after_write(key);
    st.notify(EV_HASH, "hincrbyfloat", key);
    // Journals the resulting text as a plain HSET, so a replay stores the same bytes and does not
    // repeat the float addition.
    st.journal_rewrites.push_back({"HSET", key, argv[2], text});
    return RespReply::bulk(text);
  }
  if (name == "hrandfield") return hrandfield(st, ctx, argv);
  if (name == "hscan") {
    auto cursor = int_arg(argv[2]);
    if (!cursor || *cursor < 0) return invalid_cursor_reply();
    auto opts = scan_options(argv, 3);
    if (auto* e = std::get_if<RespReply>(&opts)) return *e;
    const auto& o = std::get<ScanOptions>(opts);
    HashRef h = hash_read(st, key, now);
    if (h.wrong) return wrongtype_reply();
    // The pattern is applied before scan_page, so the cursor and the count work on matching fields
    // only.
    std::vector<std::pair<Bytes, Bytes>> items;
    if (h.hash)
      for (const auto& [f, v] : h.hash->fields)
        if (!o.pattern || glob_match(*o.pattern, f)) items.emplace_back(f, v);
    auto [page, next] = scan_page(items, static_cast<std::uint64_t>(*cursor), static_cast<std::uint64_t>(o.count));
    std::vector<RespReply> out;
    for (auto& [f, v] : page) {
      out.push_back(RespReply::bulk(f));
      if (!o.novalues) out.push_back(RespReply::bulk(v));
    }
    return RespReply::array({RespReply::bulk(std::to_string(next)), RespReply::array(std::move(out))});
  }
  if (name == "hexpire" || name == "hpexpire" || name == "hexpireat" || name == "hpexpireat")
    return field_expire_generic(st, ctx, row, argv);
  if (name == "httl" || name == "hpttl" || name == "hexpiretime" || name == "hpexpiretime") {
    auto clause = parse_fields_clause(argv, 2);
    if (auto* e = std::get_if<RespReply>(&clause)) return *e;
    const auto& c = std::get<FieldsClause>(clause);
    HashRef h = hash_read(st, key, now);
    if (h.wrong) return wrongtype_reply();
    std::vector<RespReply> out;
    for (const auto& f : c.fields) {
      if (!h.hash || !h.hash->fields.contains(f)) {
        out.push_back(RespReply::integer_of(-2));
        continue;
      }
      auto it = h.hash->expires.find(f);
      if (it == h.hash->expires.end()) {
        out.push_back(RespReply::integer_of(-1));
        continue;
      }
      // An expiry that has been reached gives 0 left and does not wrap below zero.
      std::uint64_t e = it->second, left = e > now ? e - now : 0;
      // HTTL rounds up, so 1500 ms left reads as 2 seconds and a live field never shows 0.
      // HEXPIRETIME rounds down, so an expiry at 1500 reads as 1.
      std::uint64_t v = name == "httl" ? left / 1000 + (left % 1000 ? 1 : 0)
                        : name == "hpttl" ? left
                        : name == "hexpiretime" ? e / 1000
                                                : e;
      // Expiries are unsigned and can be as large as UINT64_MAX, so the value is capped to keep
      // the signed reply from turning negative.
      out.push_back(RespReply::integer_of(static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX))));
    }
    return RespReply::array(std::move(out));
  }
  if (name == "hpersist" || name == "hgetdel") {
    auto clause = parse_fields_clause(argv, 2);
    if (auto* e = std::get_if<RespReply>(&clause)) return *e;
    const auto& c = std::get<FieldsClause>(clause);
    HashRef h = hash_modify(st, key, now);
    if (h.wrong) return wrongtype_reply();
    std::vector<RespReply> out;
    for (const auto& f : c.fields) {
      if (name == "hgetdel") {
        // Without a hash there is no end iterator to take, so a default one fills the type. It is
        // never compared, because the test on the next line stops at the null hash.
        auto it = h.hash ? h.hash->fields.find(f) : decltype(h.hash->fields.end()){};
        if (!h.hash || it == h.hash->fields.end()) {
          out.push_back(RespReply::null_bulk());
          continue;
        }
        // The reply is built before remove_field erases the entry that `it` points to. A name
        // listed twice returns its value first and null the second time.
        out.push_back(RespReply::bulk(it->second));
        remove_field(*h.hash, f);
      } else if (!h.hash || !h.hash->fields.contains(f)) {
        out.push_back(RespReply::integer_of(-2));
      } else {
        // erase returns how many entries went, so a field that had an expiry answers 1 and one
        // without answers -1.
        out.push_back(RespReply::integer_of(h.hash->expires.erase(f) ? 1 : -1));
      }
    }
    if (h.hash) {
      st.after_write(key);
      if (name == "hgetdel") st.notify(EV_HASH, "hdel", key);
    }
    return RespReply::array(std::move(out));
  }
  if (name == "hgetex") return hgetex(st, ctx, argv);
  if (name == "hsetex") return hsetex(st, ctx, argv);
  return RespReply::error("ERR unknown command '" + std::string(name) + "'");
}

}  // namespace tarvik::cache
