// String commands: GET SET SETNX SETEX PSETEX GETSET GETDEL GETEX MGET MSET MSETNX APPEND
// STRLEN GETRANGE SUBSTR SETRANGE INCR DECR INCRBY DECRBY INCRBYFLOAT LCS.
//
// set_generic serves SET, SETNX, SETEX and PSETEX:
//   SET key value [NX|XX] [GET] [EX s|PX ms|EXAT s|PXAT ms|KEEPTTL]
//     -> OK; null when NX/XX kept it from storing; with GET the old value or null
//   SETNX key value -> 1 stored, 0 not;  SETEX/PSETEX key time value -> OK
// Relative expiries are journaled as absolute PXAT times, floats as their stored text, so a
// replay never depends on its own clock or arithmetic.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "args.hpp"
#include "router.hpp"
#include "string_access.hpp"

namespace tarvik::cache {

// A counted read of a key as a string; a HyperLogLog reads as its dense bytes.
StrRead read_string(CacheState& st, const Bytes& key, std::uint64_t now) {
  CacheValue* v = st.lookup_read(key, now);
  // A missing key is a successful read holding no value, apart from the WrongType error below.
  // Callers therefore test twice: `!r` for a wrong kind, then `!*r` for an absent key.
  if (!v) return std::optional<Bytes>{};
  if (auto* s = v->str()) return std::optional<Bytes>{*s};
  if (auto* h = v->hll()) return std::optional<Bytes>{hll_dense_bytes(*h)};
  return std::unexpected(CacheError::WrongType);
}

// Does its own lookup and passes the entry on to store_string_found. Callers that already hold the
// live entry call that function directly and save the search.
RespReply store_string(CacheState& st, const Bytes& key, Bytes bytes, ExpiryChoice exp,
                       std::uint64_t now, const char* event) {
  return store_string_found(st, st.entry(key, now), key, std::move(bytes), exp, event);
}

RespReply store_string_found(CacheState& st, Entry* live, const Bytes& key, Bytes bytes, ExpiryChoice exp,
                             const char* event) {
  // Stays empty for ExpiryKind::None, so a plain store drops whatever expiry the key had. A caller
  // that edits a value in place, such as APPEND, has to ask for Keep.
  std::optional<std::uint64_t> expiry;
  if (exp.kind == ExpiryKind::At) {
    expiry = exp.at;
  } else if (exp.kind == ExpiryKind::Keep) {
    // Keep on a missing key has nothing to copy, and the new key gets no expiry.
    if (live) expiry = live->expires_at;
  }
  if (!st.insert_found(live, key, CacheValue::of_str(std::move(bytes)), expiry)) return oom_reply();
  // Queued only once the insert has succeeded, so a store refused for lack of room announces
  // nothing.
  st.notify(EV_STRING, event, key);
  return RespReply::ok();
}

namespace {

RespReply opt_bulk(const std::optional<Bytes>& b) {
  return b ? RespReply::bulk(*b) : RespReply::null_bulk();
}

// now + delta with delta in ms, refusing results outside the unsigned 64-bit range.
std::optional<std::uint64_t> expiry_from(const std::string& opt, std::int64_t v, std::uint64_t now) {
  // Tests before multiplying, so the product cannot wrap: the largest x let through is
  // 18446744073709551, giving 18446744073709551000, just under UINT64_MAX. Negative values are not
  // caught here or in the cast below; callers must refuse anything under 1 first.
  auto mul1000 = [](std::int64_t x) -> std::optional<std::uint64_t> {
    if (x > static_cast<std::int64_t>(UINT64_MAX / 1000)) return std::nullopt;
    return static_cast<std::uint64_t>(x) * 1000;
  };
  std::optional<std::uint64_t> delta;
  if (opt == "EX" || opt == "EXAT")
    delta = mul1000(v);
  else
    delta = static_cast<std::uint64_t>(v);
  if (!delta) return std::nullopt;
  // EXAT and PXAT are already absolute, so `now` is not added. With now = 5000, EX 10 gives 15000
  // while EXAT 10 gives 10000.
  if (opt == "EXAT" || opt == "PXAT") return delta;
  if (*delta > UINT64_MAX - now) return std::nullopt;
  return now + *delta;
}

RespReply invalid_expire(std::string_view cmd) {
  return RespReply::error("ERR invalid expire time in '" + std::string(cmd) + "' command");
}

// Each form ends in one store, and its events and journal rewrites are queued only after that
// store succeeds. Option errors return before the key is touched, so a malformed SET changes
// nothing.
CommandOutcome set_generic(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                           Argv& argv) {
  const std::uint64_t now = ctx.now_ms;
  const Bytes& key = argv[1];
  if (row.name == "setnx") {
    if (st.expire_if_due(key, now)) return RespReply::integer_of(0);
    auto r = store_string(st, key, argv[2], {}, now);
    return r.is_error() ? r : RespReply::integer_of(1);
  }
  if (row.name == "setex" || row.name == "psetex") {
    auto v = int_arg(argv[2]);
    if (!v) return not_integer_reply();
    // This also keeps a negative number from reaching expiry_from, where the cast to unsigned
    // would turn it into a huge time.
    if (*v < 1) return invalid_expire(row.name);
    auto at = expiry_from(row.name == "setex" ? "EX" : "PX", *v, now);
    if (!at) return invalid_expire(row.name);
    auto r = store_string(st, key, argv[3], {ExpiryKind::At, *at}, now);
    if (r.is_error()) return r;
    st.notify(EV_GENERIC, "expire", key);
    // The rewrite takes the place of the command's own arguments in the journal, so a replayed
    // SETEX arrives as SET with PXAT and runs through the option loop below.
    st.journal_rewrites.push_back({"SET", key, argv[3], "PXAT", std::to_string(*at)});
    return RespReply::ok();
  }
  bool nx = false, xx = false, get = false, keepttl = false, has_expiry = false;
  std::uint64_t at = 0;
  for (std::size_t i = 3; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    if (w == "NX") {
      // NX and XX exclude each other in either order, but repeating the same one is accepted.
      if (xx) return syntax_error_reply();
      nx = true;
    } else if (w == "XX") {
      if (nx) return syntax_error_reply();
      xx = true;
    } else if (w == "GET") {
      get = true;
    } else if (w == "EX" || w == "PX" || w == "EXAT" || w == "PXAT") {
      // One expiry option at most, never together with KEEPTTL, and it must be followed by its
      // time. The KEEPTTL branch makes the same test for the opposite order.
      if (has_expiry || keepttl || i + 1 >= argv.size()) return syntax_error_reply();
      auto v = int_arg(argv[i + 1]);
      if (!v) {
        // A stored expiry is an unsigned 64-bit number and can exceed what int_arg's signed result
        // holds. SETEX with 10000000000000000 seconds, for instance, is journaled as a PXAT above
        // 10^19, and this fallback lets a replay read that back.
        auto replayed = w == "PXAT" ? replayed_time_arg(ctx, argv[i + 1]) : std::nullopt;
        if (!replayed) return not_integer_reply();
        at = *replayed;
      } else {
        if (*v < 1) return invalid_expire("set");
        auto e = expiry_from(w, *v, now);
        if (!e) return invalid_expire("set");
        at = *e;
      }
      has_expiry = true;
      // Steps over the time just used, which would otherwise be read as an option and fail as a
      // syntax error.
      ++i;
    } else if (w == "KEEPTTL") {
      if (has_expiry) return syntax_error_reply();
      keepttl = true;
    } else {
      return syntax_error_reply();
    }
  }
  std::optional<Bytes> old;
  // The old value is copied out before the store replaces it. A key of the wrong kind also fails
  // here, before anything is written, whereas SET without GET overwrites any kind.
  if (get) {
    auto r = read_string(st, key, now);
    if (!r) return wrongtype_reply();
    old = std::move(*r);
  }
  // One lookup serves the NX/XX test, the kept expiry and the store.
  Entry* live = st.live_entry(key, now);
  if ((nx && live) || (xx && !live)) return get ? opt_bulk(old) : RespReply::null_bulk();
  ExpiryChoice choice;
  if (has_expiry)
    choice = {ExpiryKind::At, at};
  else if (keepttl)
    choice = {ExpiryKind::Keep, 0};
  auto r = store_string_found(st, live, key, argv[2], choice);
  if (r.is_error()) return r;
  if (has_expiry) {
    st.notify(EV_GENERIC, "expire", key);
    st.journal_rewrites.push_back({"SET", key, argv[2], "PXAT", std::to_string(at)});
  } else if (keepttl) {
    st.journal_rewrites.push_back({"SET", key, argv[2], "KEEPTTL"});
  } else if (argv.size() > 3) {
    // NX, XX and GET are left out of the record: the condition has already been met, so a replay
    // only needs to store the value.
    st.journal_rewrites.push_back({"SET", key, argv[2]});
  }  // a plain SET key value is journaled as it came
  // With GET, null here means the key did not exist before; the new value has still been stored.
  return get ? opt_bulk(old) : RespReply::ok();
}

// All four commands become one signed addition: DECR adds -1 and DECRBY 5 adds -5. No rewrite is
// queued, since integer addition gives the same result when the command's own arguments are
// replayed.
CommandOutcome incr_generic(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                            Argv& argv) {
  std::int64_t delta = 1;
  if (row.name == "decr") {
    delta = -1;
  } else if (row.name == "incrby" || row.name == "decrby") {
    auto v = int_arg(argv[2]);
    if (!v) return not_integer_reply();
    if (row.name == "decrby") {
      // INT64_MIN has no positive counterpart in 64 bits, so negating it would overflow.
      if (*v == INT64_MIN) return RespReply::error("ERR decrement would overflow");
      delta = -*v;
    } else {
      delta = *v;
    }
  }
  // The counted read finds the entry that the store then replaces, without a second search.
  Entry* e = st.lookup_read_entry(argv[1], ctx.now_ms);
  // A missing key counts as 0, so INCR on it stores 1.
  std::int64_t cur = 0;
  if (e) {
    const Bytes* text = e->data.str();
    // A HyperLogLog reads as its dense bytes, which are never an integer.
    if (!text) return e->data.hll() ? not_integer_reply() : wrongtype_reply();
    auto v = valid_utf8(*text) ? parse_i64(*text) : std::nullopt;
    if (!v) return not_integer_reply();
    cur = *v;
  }
  // The sum is checked before anything is stored: 9223372036854775807 plus 1 is refused and the
  // key keeps its value.
  std::int64_t sum;
  if (__builtin_add_overflow(cur, delta, &sum))
    return RespReply::error("ERR increment or decrement would overflow");
  // The longest result, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room. It writes no terminator, which is why the Bytes below is built from the end pointer.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, sum);
  auto s = store_string_found(st, e, argv[1], Bytes(digits, written.ptr), {ExpiryKind::Keep, 0}, "incrby");
  if (s.is_error()) return s;
  return RespReply::integer_of(sum);
}

// Stored text of INCRBYFLOAT: trimmed of Unicode white space at both ends.
std::optional<double> stored_float(const Bytes& b) {
  if (!valid_utf8(b)) return std::nullopt;
  std::string_view s = trim_unicode_space(b);
  if (s.empty()) return std::nullopt;
  std::string t(s);
  std::string lower = lower_ascii(t);
  std::string_view body = lower;
  // One sign is set aside only to match the words: "-INF" is compared as "inf" and takes its sign
  // from lower[0]. Ordinary numbers go to float_arg with their sign still on.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == "inf" || body == "infinity") return lower[0] == '-' ? -INFINITY : INFINITY;
  if (body == "nan") return NAN;
  auto v = float_arg(t);
  return v;
}

CommandOutcome incrbyfloat(CacheState& st, const CommandContext& ctx, Argv& argv) {
  // The increment is parsed before the key is read, so a bad increment is reported even when the
  // key holds another kind.
  auto inc = stored_float_arg(argv[2]);
  if (!inc) return float_error_reply();
  auto r = read_string(st, argv[1], ctx.now_ms);
  if (!r) return wrongtype_reply();
  double cur = 0;
  if (*r) {
    auto v = stored_float(**r);
    if (!v) return float_error_reply();
    cur = *v;
  }
  double sum = cur + *inc;
  // stored_float accepts infinities and NaN, so they surface here, as does a finite sum that
  // overflows. The value is refused before the store.
  if (std::isnan(sum) || std::isinf(sum))
    return RespReply::error("ERR increment would produce NaN or Infinity");
  // The same text is stored, journaled and returned, so the three cannot differ by a rounding.
  // KEEPTTL in the record matches the Keep passed to the store.
  std::string text = float_to_text(sum);
  auto s = store_string(st, argv[1], text, {ExpiryKind::Keep, 0}, ctx.now_ms, "incrbyfloat");
  if (s.is_error()) return s;
  st.journal_rewrites.push_back({"SET", argv[1], text, "KEEPTTL"});
  return RespReply::bulk(text);
}

CommandOutcome getex(CacheState& st, const CommandContext& ctx, Argv& argv) {
  const Bytes& key = argv[1];
  auto r = read_string(st, key, ctx.now_ms);
  if (!r) return wrongtype_reply();
  if (!*r) return RespReply::null_bulk();
  // Without options this is a plain read: no expiry change, event or journal record.
  if (argv.size() == 2) return RespReply::bulk(**r);
  bool persist = false, has = false;
  std::uint64_t at = 0;
  for (std::size_t i = 2; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    if (w == "EX" || w == "PX" || w == "EXAT" || w == "PXAT") {
      if (i + 1 >= argv.size()) return syntax_error_reply();
      auto v = int_arg(argv[i + 1]);
      if (!v) return not_integer_reply();
      if (*v < 1) return invalid_expire("getex");
      auto e = expiry_from(w, *v, ctx.now_ms);
      if (!e) return invalid_expire("getex");
      at = *e;
      has = true;
      persist = false;
      ++i;
    } else if (w == "PERSIST") {
      persist = true;
      has = false;
    } else {
      return syntax_error_reply();
    }
  }
  // The expiry changes only after the whole option list has parsed, so a syntax error late in the
  // list leaves the key as it was.
  if (has) {
    st.set_expiry(key, ctx.now_ms, at);
    st.notify(EV_GENERIC, "expire", key);
    st.journal_rewrites.push_back({"PEXPIREAT", key, std::to_string(at)});
  } else if (persist) {
    st.set_expiry(key, ctx.now_ms, std::nullopt);
    st.notify(EV_GENERIC, "persist", key);
    st.journal_rewrites.push_back({"PERSIST", key});
  }
  return RespReply::bulk(**r);
}

CommandOutcome lcs(CacheState& st, const CommandContext& ctx, Argv& argv) {
  Bytes a, b;
  for (int k = 0; k < 2; ++k) {
    CacheValue* v = st.lookup_read(argv[1 + k], ctx.now_ms);
    Bytes& dst = k == 0 ? a : b;
    // A missing key leaves its side empty, and the result is then an empty sequence of length 0.
    if (!v) continue;
    if (auto* s = v->str())
      dst = *s;
    else if (auto* h = v->hll())
      dst = hll_dense_bytes(*h);
    else
      return wrongtype_reply();
  }
  bool len_only = false, idx = false, withlen = false;
  std::int64_t minlen = 0;
  for (std::size_t i = 3; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    if (w == "LEN") {
      len_only = true;
    } else if (w == "IDX") {
      idx = true;
    } else if (w == "WITHMATCHLEN") {
      withlen = true;
    } else if (w == "MINMATCHLEN") {
      if (i + 1 >= argv.size()) return syntax_error_reply();
      auto v = int_arg(argv[i + 1]);
      if (!v) return not_integer_reply();
      // Anything below 1 becomes 0, which filters nothing because a range is at least one byte
      // long.
      minlen = *v < 1 ? 0 : *v;
      ++i;
    } else {
      return syntax_error_reply();
    }
  }
  if (len_only && idx)
    return RespReply::error("ERR If you want both the length and indexes, please just use IDX.");
  const std::size_t n = a.size(), m = b.size();
  // The product is taken in 128 bits so that it cannot wrap before the comparison.
  unsigned __int128 cells = static_cast<unsigned __int128>(n) * m;
  if (cells > 67'108'864)
    return RespReply::error(
        "ERR Insufficient memory, transient memory for LCS exceeds proto-max-bulk-len");
  // Cell (i, j) holds the LCS length of the first i bytes of a and the first j bytes of b. Row 0
  // and column 0 stand for empty prefixes and stay 0, so the fill can look back by one without a
  // bounds test.
  std::vector<std::uint32_t> L((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return L[i * (m + 1) + j]; };
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j)
      at(i, j) = a[i - 1] == b[j - 1] ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
  const std::int64_t total = at(n, m);
  if (len_only) return RespReply::integer_of(total);
  struct Range {
    std::size_t a0, a1, b0, b1;
  };
  std::vector<Range> ranges;
  std::optional<Range> open;
  Bytes seq;
  // Walks back from the last cell, taking a byte at each match and otherwise moving towards the
  // larger neighbour. For "abc" and "axc" it takes c, closes range 2-2, steps past b and x, then
  // takes a as range 0-0. Ranges therefore come out last first, and seq is reversed afterwards.
  std::size_t i = n, j = m;
  while (i > 0 && j > 0) {
    if (a[i - 1] == b[j - 1]) {
      seq.push_back(a[i - 1]);
      if (!open) open = Range{i - 1, i - 1, j - 1, j - 1};
      // Consecutive matches lower both indexes by one, so the open range only has its starts moved
      // back; its ends stay at the first match met.
      open->a0 = i - 1;
      open->b0 = j - 1;
      --i;
      --j;
    } else {
      if (open) {
        ranges.push_back(*open);
        open.reset();
      }
      if (at(i - 1, j) >= at(i, j - 1))
        --i;
      else
        --j;
    }
  }
  // A match that reaches the start of either string ends the loop with its range still open.
  if (open) ranges.push_back(*open);
  std::reverse(seq.begin(), seq.end());
  if (!idx) return RespReply::bulk(seq);
  std::vector<RespReply> matches;
  for (const auto& r : ranges) {
    auto len = static_cast<std::int64_t>(r.a1 - r.a0 + 1);
    // MINMATCHLEN only hides short ranges; the "len" field still reports the full LCS length.
    if (len < minlen) continue;
    auto pair = [](std::size_t x, std::size_t y) {
      return RespReply::array({RespReply::integer_of(static_cast<std::int64_t>(x)),
                               RespReply::integer_of(static_cast<std::int64_t>(y))});
    };
    std::vector<RespReply> e{pair(r.a0, r.a1), pair(r.b0, r.b1)};
    if (withlen) e.push_back(RespReply::integer_of(len));
    matches.push_back(RespReply::array(std::move(e)));
  }
  return RespReply::map({RespReply::bulk("matches"), RespReply::array(std::move(matches)),
                         RespReply::bulk("len"), RespReply::integer_of(total)});
}

}  // namespace

// Picks the handler by the table row's name, not by the client's spelling. Arguments are mostly
// indexed without a size test, which relies on the arity check in CacheState::refuse having run
// first.
CommandOutcome string_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                              Argv& argv) {
  const std::string_view name = row.name;
  const std::uint64_t now = ctx.now_ms;
  if (name == "get") {
    // The reply copies the value once, straight from the entry.
    CacheValue* v = st.lookup_read(argv[1], now);
    if (!v) return RespReply::null_bulk();
    if (auto* s = v->str()) return RespReply::bulk(*s);
    if (auto* h = v->hll()) return RespReply::bulk(hll_dense_bytes(*h));
    return wrongtype_reply();
  }
  if (name == "set" || name == "setnx" || name == "setex" || name == "psetex")
    return set_generic(st, ctx, row, argv);
  if (name == "incr" || name == "decr" || name == "incrby" || name == "decrby")
    return incr_generic(st, ctx, row, argv);
  if (name == "incrbyfloat") return incrbyfloat(st, ctx, argv);
  if (name == "getex") return getex(st, ctx, argv);
  if (name == "lcs") return lcs(st, ctx, argv);
  if (name == "getset" || name == "getdel") {
    // r owns a copy of the old value, so it can still be returned after the store or the delete.
    auto r = read_string(st, argv[1], now);
    if (!r) return wrongtype_reply();
    if (name == "getset") {
      auto s = store_string(st, argv[1], argv[2], {}, now);
      if (s.is_error()) return s;
    } else if (*r) {
      st.del(argv[1], now);
    }
    return opt_bulk(*r);
  }
  if (name == "mget") {
    std::vector<RespReply> out;
    out.reserve(argv.size() - 1);
    for (std::size_t i = 1; i < argv.size(); ++i) {
      CacheValue* v = st.lookup_read(argv[i], now);
      // A key whose value is not a string answers null instead of failing the whole reply.
      out.push_back(v && v->str() ? RespReply::bulk(*v->str()) : RespReply::null_bulk());
    }
    return RespReply::array(std::move(out));
  }
  if (name == "mset" || name == "msetnx") {
    // argv counts the command name, so complete pairs make an odd size: MSET a 1 b 2 has five
    // arguments.
    if (argv.size() % 2 == 0)
      return RespReply::error("ERR wrong number of arguments for '" + std::string(name) +
                              "' command");
    // Every key is tested before the first store, so a refused MSETNX has written none of its
    // pairs.
    if (name == "msetnx")
      for (std::size_t i = 1; i < argv.size(); i += 2)
        if (st.expire_if_due(argv[i], now)) return RespReply::integer_of(0);
    // Pairs are stored in argument order, so a repeated key ends with its last value: MSET a 1 a 2
    // leaves 2.
    for (std::size_t i = 1; i < argv.size(); i += 2) {
      auto s = store_string(st, argv[i], argv[i + 1], {}, now);
      if (s.is_error()) return s;
    }
    return name == "mset" ? RespReply::ok() : RespReply::integer_of(1);
  }
  if (name == "append") {
    auto r = read_string(st, argv[1], now);
    if (!r) return wrongtype_reply();
    Bytes v = r->value_or(Bytes{});
    v += argv[2];
    // Taken before v is moved into the store, after which its size can no longer be relied on.
    auto len = static_cast<std::int64_t>(v.size());
    auto s = store_string(st, argv[1], std::move(v), {ExpiryKind::Keep, 0}, now, "append");
    if (s.is_error()) return s;
    return RespReply::integer_of(len);
  }
  if (name == "strlen") {
    auto r = read_string(st, argv[1], now);
    if (!r) return wrongtype_reply();
    return RespReply::integer_of(*r ? static_cast<std::int64_t>((*r)->size()) : 0);
  }
  if (name == "getrange" || name == "substr") {
    auto start = int_arg(argv[2]), end = int_arg(argv[3]);
    if (!start || !end) return not_integer_reply();
    auto r = read_string(st, argv[1], now);
    if (!r) return wrongtype_reply();
    Bytes v = r->value_or(Bytes{});
    auto len = static_cast<std::int64_t>(v.size());
    std::int64_t s = *start, e = *end;
    // Negative indexes count from the end: on "hello", -3 and -1 become 2 and 4 and give "llo".
    // One that is still negative as a start is raised to 0.
    if (s < 0) s += len;
    if (e < 0) e += len;
    if (s < 0) s = 0;
    if (e > len - 1) e = len - 1;
    // A start past the end lands here too, because e has been cut to len - 1. That matters, as
    // substr throws when its start is beyond the size.
    if (len == 0 || e < s) return RespReply::bulk("");
    return RespReply::bulk(v.substr(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s + 1)));
  }
  if (name == "setrange") {
    auto off = int_arg(argv[2]);
    if (!off) return not_integer_reply();
    if (*off < 0) return RespReply::error("ERR offset is out of range");
    const Bytes& val = argv[3];
    // The key's kind first: a key of another kind answers WRONGTYPE whatever the offset, and
    // an empty value changes nothing, so it is never too long.
    auto r = read_string(st, argv[1], now);
    if (!r) return wrongtype_reply();
    Bytes v = r->value_or(Bytes{});
    if (val.empty()) return RespReply::integer_of(static_cast<std::int64_t>(v.size()));
    // The offset is known not to be negative, and a signed 64-bit value plus a string's size
    // cannot wrap in unsigned 64 bits.
    if (static_cast<std::uint64_t>(*off) + val.size() > 536'870'912)
      return RespReply::error("ERR string exceeds maximum allowed size (proto-max-bulk-len)");
    auto o = static_cast<std::size_t>(*off);
    // Writing past the end fills the gap with zero bytes: "xy" at offset 5 of "abc" makes 7 bytes,
    // with zeros at 3 and 4. A write inside the value leaves its tail in place.
    if (v.size() < o + val.size()) v.resize(o + val.size(), '\0');
    v.replace(o, val.size(), val);
    auto len = static_cast<std::int64_t>(v.size());
    auto s = store_string(st, argv[1], std::move(v), {ExpiryKind::Keep, 0}, now, "setrange");
    if (s.is_error()) return s;
    return RespReply::integer_of(len);
  }
  return RespReply::error("ERR unknown command '" + std::string(name) + "'");
}

}  // namespace tarvik::cache
