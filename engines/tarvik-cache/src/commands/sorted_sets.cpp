// Sorted-set commands: ZADD ZREM ZCARD ZSCORE ZMSCORE ZCOUNT ZLEXCOUNT ZINCRBY ZRANK ZREVRANK
// the ZRANGE family, ZREMRANGEBY*, ZPOPMIN ZPOPMAX BZPOPMIN BZPOPMAX ZMPOP BZMPOP ZRANDMEMBER
// ZSCAN ZUNION ZINTER ZDIFF and their STORE forms, ZINTERCARD.
//
// range_generic serves the ZRANGE family:
//   ZRANGE key start stop [BYSCORE|BYLEX] [REV] [LIMIT offset count] [WITHSCORES] -> pairs
//   ZRANGESTORE dst src ... -> count stored; ZRANGEBYSCORE, ZREVRANGE... are fixed-mode forms.
// combine_generic serves ZUNION/ZINTER/ZDIFF[STORE] and ZINTERCARD:
//   [dst] numkeys key... [WEIGHTS w...] [AGGREGATE SUM|MIN|MAX] [WITHSCORES] -> pairs or count
// Pairs are answered flat (member, score text) under RESP2 and as [member, double] under RESP3.

#include <algorithm>
#include <cmath>

#include "args.hpp"
#include "router.hpp"

namespace tarvik::cache {

namespace {

using Pair = std::pair<Bytes, double>;

// Borrowed view of a stored sorted set. A null z with wrong false is an absent key; wrong true is
// a key of another kind, and z is then null too.
struct ZRef {
  ZSet* z = nullptr;
  bool wrong = false;
};

// counted selects lookup_read for commands that answer from the set and value_mut for those that
// change it. The returned pointer leads into the keyspace, so it must not be used after the key is
// replaced or removed.
ZRef zset_lookup(CacheState& st, const Bytes& key, std::uint64_t now, bool counted) {
  CacheValue* v = counted ? st.lookup_read(key, now) : st.value_mut(key, now);
  if (!v) return {};
  if (auto* z = v->zset()) return {z, false};
  return {nullptr, true};
}

// The protocol matters only when scores are wanted. One pair (a, 1) becomes two flat entries below
// protocol 3 and one nested two-entry array from 3 on.
RespReply zset_reply(const std::vector<Pair>& pairs, bool withscores, std::uint8_t protocol) {
  std::vector<RespReply> out;
  for (const auto& [m, s] : pairs) {
    if (!withscores) {
      out.push_back(RespReply::bulk(m));
    } else if (protocol < 3) {
      out.push_back(RespReply::bulk(m));
      out.push_back(RespReply::bulk(format_double(s)));
    } else {
      out.push_back(RespReply::array({RespReply::bulk(m), RespReply::dbl(s)}));
    }
  }
  return RespReply::array(std::move(out));
}

struct ScoreBound {
  double value = 0;
  bool exclusive = false;
};

// Reads one end of a score range. "5" is inclusive, "(5" exclusive, and infinities are accepted in
// any letter case, with a sign and behind the bracket. No value is returned for text that is not a
// number.
std::optional<ScoreBound> parse_score_bound(const Bytes& raw) {
  std::string a = lossy_utf8(raw);
  if (a == "inf" || a == "+inf") return ScoreBound{INFINITY, false};
  if (a == "-inf") return ScoreBound{-INFINITY, false};
  bool excl = !a.empty() && a[0] == '(';
  std::string body = excl ? a.substr(1) : a;
  std::string l = lower_ascii(body);
  std::string_view b = l;
  bool neg = false;
  if (!b.empty() && (b[0] == '+' || b[0] == '-')) {
    neg = b[0] == '-';
    b.remove_prefix(1);
  }
  double v;
  if (b == "inf" || b == "infinity") {
    v = neg ? -INFINITY : INFINITY;
  } else if (b == "nan") {
    // NaN parses as a bound instead of failing; above_min and below_max then turn down each score,
    // so the range is empty.
    v = NAN;
  } else {
    // Whitespace is refused here, before float_arg sees the text. This also catches a lone "(",
    // whose body is empty.
    if (body.empty() || body.find_first_of(" \t\r\n\v\f") != std::string::npos) return std::nullopt;
    auto f = float_arg(body);
    if (!f) return std::nullopt;
    v = *f;
  }
  return ScoreBound{v, excl};
}

// value is used only by Incl and Excl. Min and Max stand for the open ends "-" and "+" and compare
// with no string.
struct LexBound {
  enum Kind { Min, Max, Incl, Excl } kind = Min;
  Bytes value;
};

// A plain string is refused, since it must say whether it is inclusive. "[b" admits b itself and
// "(b" does not; a lone "[" is an inclusive empty string.
std::optional<LexBound> parse_lex_bound(const Bytes& a) {
  if (a.empty()) return std::nullopt;
  if (a == "+") return LexBound{LexBound::Max, {}};
  if (a == "-") return LexBound{LexBound::Min, {}};
  if (a[0] == '(') return LexBound{LexBound::Excl, a.substr(1)};
  if (a[0] == '[') return LexBound{LexBound::Incl, a.substr(1)};
  return std::nullopt;
}

// The bound is tested for NaN on its own, so a NaN bound gives an empty range for both the
// inclusive and the exclusive form.
bool above_min(const ScoreBound& b, double s) {
  if (std::isnan(b.value)) return false;
  return b.exclusive ? s > b.value : s >= b.value;
}
bool below_max(const ScoreBound& b, double s) {
  if (std::isnan(b.value)) return false;
  return b.exclusive ? s < b.value : s <= b.value;
}
bool lex_above_min(const LexBound& b, const Bytes& m) {
  switch (b.kind) {
    case LexBound::Min: return true;
    // "+" as the lower end admits nothing, just as "-" does as the upper end, so a range from + to
    // - is empty and not an error.
    case LexBound::Max: return false;
    case LexBound::Incl: return m >= b.value;
    case LexBound::Excl: return m > b.value;
  }
  return false;
}
bool lex_below_max(const LexBound& b, const Bytes& m) {
  switch (b.kind) {
    case LexBound::Min: return false;
    case LexBound::Max: return true;
    case LexBound::Incl: return m <= b.value;
    case LexBound::Excl: return m < b.value;
  }
  return false;
}

enum class Mode { Rank, Score, Lex };
// A count below 0 means no upper bound. present is kept apart from the numbers so that
// range_generic can refuse LIMIT in rank mode even when it was given with the default values.
struct Limit {
  bool present = false;
  std::int64_t offset = 0, count = -1;
};

RespReply min_max_not_float() { return RespReply::error("ERR min or max is not a float"); }
RespReply lex_invalid() { return RespReply::error("ERR min or max not valid string range item"); }

// Shared by the range, count and remove commands. It returns copies of the matching pairs, so
// callers may change the set afterwards, or an error reply for a bound that does not parse. a and
// b are in the order the client gave them, and limit is ignored in rank mode.
std::variant<std::vector<Pair>, RespReply> select_range(const ZSet& z, Mode mode, const Bytes& a,
                                                        const Bytes& b, bool reverse, Limit limit) {
  std::vector<Pair> out;
  if (mode == Mode::Rank) {
    auto start = int_arg(a), stop = int_arg(b);
    if (!start || !stop) return not_integer_reply();
    if (!reverse) return z.range_by_rank(*start, *stop);
    auto n = static_cast<std::int64_t>(z.size());
    // Reverse ranks count from the high end. For a=1, b=2, c=3 the ranks 0 to 1 give c, then b.
    // clamp_range yields an inclusive pair within the set, or nothing when the range is empty, and
    // that keeps the iterator below in bounds.
    auto r = clamp_range(*start, *stop, n);
    if (!r) return out;
    auto it = z.ordered().rbegin();
    std::advance(it, r->first);
    for (std::int64_t i = r->first; i <= r->second; ++i, ++it) out.emplace_back(it->second, it->first);
    return out;
  }
  // Reversed score and lex ranges are written with the maximum first, so the two arguments trade
  // places before they are parsed.
  const Bytes& min_arg = reverse ? b : a;
  const Bytes& max_arg = reverse ? a : b;
  if (mode == Mode::Score) {
    std::optional<ScoreBound> lo, hi;
    if (reverse) {
      hi = parse_score_bound(max_arg);
      if (!hi) return min_max_not_float();
      lo = parse_score_bound(min_arg);
      if (!lo) return min_max_not_float();
    } else {
      lo = parse_score_bound(min_arg);
      if (!lo) return min_max_not_float();
      hi = parse_score_bound(max_arg);
      if (!hi) return min_max_not_float();
    }
    // Tests the whole set, so the cost follows its size and not the size of the range.
    for (const auto& [s, m] : z.ordered())
      if (above_min(*lo, s) && below_max(*hi, s)) out.emplace_back(m, s);
  } else {
    std::optional<LexBound> lo, hi;
    if (reverse) {
      hi = parse_lex_bound(max_arg);
      if (!hi) return lex_invalid();
      lo = parse_lex_bound(min_arg);
      if (!lo) return lex_invalid();
    } else {
      lo = parse_lex_bound(min_arg);
      if (!lo) return lex_invalid();
      hi = parse_lex_bound(max_arg);
      if (!hi) return lex_invalid();
    }
    // Only member bytes are compared, but the walk follows the set's own order, which goes by
    // score. The result is therefore in byte order only where the scores are equal.
    for (const auto& [s, m] : z.ordered())
      if (lex_above_min(*lo, m) && lex_below_max(*hi, m)) out.emplace_back(m, s);
  }
  // Must come before the limit, so that the offset counts from the end where the reply starts. For
  // scores 1 to 5, LIMIT 1 2 gives 2, 3 forwards and 4, 3 reversed.
  if (reverse) std::reverse(out.begin(), out.end());
  if (limit.present) {
    auto off = static_cast<std::size_t>(std::max<std::int64_t>(limit.offset, 0));
    if (off >= out.size()) return std::vector<Pair>{};
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(off));
    if (limit.count >= 0 && static_cast<std::size_t>(limit.count) < out.size())
      out.resize(static_cast<std::size_t>(limit.count));
  }
  return out;
}

// Builds a new set and replaces dst as a whole, without an expiry. The pairs are copies, so dst
// may be one of the sources. The answer is the number of pairs, which equals the stored size only
// because callers pass each member once.
RespReply zset_store(CacheState& st, const Bytes& dst, const std::vector<Pair>& pairs,
                     const char* event, std::uint64_t now) {
  if (pairs.empty()) {
    st.del(dst, now);
    return RespReply::integer_of(0);
  }
  ZSet z;
  for (const auto& [m, s] : pairs) z.insert(m, s);
  if (auto r = st.insert(dst, CacheValue{std::move(z)}, std::nullopt); !r) return to_reply(r.error());
  st.notify(EV_ZSET, event, dst);
  return RespReply::integer_of(static_cast<std::int64_t>(pairs.size()));
}

CommandOutcome range_generic(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                             Argv& argv) {
  const std::string_view name = row.name;
  const bool store = name == "zrangestore";
  // Shift for the extra destination argument. ZRANGESTORE dst src 0 -1 has o = 1: the source is at
  // index 2, the bounds at 3 and 4, and options start at 5.
  const std::size_t o = store ? 1 : 0;
  if (argv.size() < 4 + o) return syntax_error_reply();
  // The name fixes the starting mode and direction. Only ZRANGE and ZRANGESTORE may change them
  // through options; for the others REV, BYSCORE and BYLEX are syntax errors.
  Mode mode = name.find("byscore") != std::string_view::npos ? Mode::Score
              : name.find("bylex") != std::string_view::npos ? Mode::Lex
                                                             : Mode::Rank;
  bool reverse = name.starts_with("zrev");
  const bool flexible = name == "zrange" || store;
  bool withscores = false;
  Limit limit;
  for (std::size_t i = 4 + o; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    if (flexible && w == "REV") {
      reverse = true;
    } else if (flexible && w == "BYSCORE") {
      mode = Mode::Score;
    } else if (flexible && w == "BYLEX") {
      mode = Mode::Lex;
    } else if (w == "LIMIT" && name != "zrevrange") {
      if (i + 2 >= argv.size()) return syntax_error_reply();
      auto off = int_arg(argv[i + 1]), cnt = int_arg(argv[i + 2]);
      if (!off || !cnt) return not_integer_reply();
      limit = {true, *off, *cnt};
      i += 2;
    } else if (w == "WITHSCORES" && !store) {
      withscores = true;
    } else {
      return syntax_error_reply();
    }
  }
  // Checked once the options are all read, because BYSCORE or BYLEX may follow LIMIT or
  // WITHSCORES.
  if (limit.present && mode == Mode::Rank)
    return RespReply::error(
        "ERR syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX");
  if (withscores && mode == Mode::Lex)
    return RespReply::error("ERR syntax error, WITHSCORES not supported in combination with BYLEX");
  ZRef src = zset_lookup(st, argv[1 + o], ctx.now_ms, true);
  if (src.wrong) return wrongtype_reply();
  std::vector<Pair> pairs;
  if (src.z) {
    auto r = select_range(*src.z, mode, argv[2 + o], argv[3 + o], reverse, limit);
    if (auto* e = std::get_if<RespReply>(&r)) return *e;
    pairs = std::move(std::get<std::vector<Pair>>(r));
  }
  if (store) return zset_store(st, argv[1], pairs, "zrangestore", ctx.now_ms);
  return zset_reply(pairs, withscores, ctx.protocol);
}

// Reads the options, then the scores, then opens the key and applies the pairs in order. Since a
// bad score is found before the key is opened, it leaves the set unchanged. A member given twice
// sees its own earlier score: ZADD k 1 a 2 a on an empty key adds one and changes one.
CommandOutcome zadd(CacheState& st, const CommandContext& ctx, Argv& argv) {
  bool nx = false, xx = false, gt = false, lt = false, ch = false, incr = false;
  std::size_t i = 2;
  for (; i < argv.size(); ++i) {
    const Bytes& w = argv[i];
    // Every option's name has two letters or four: a score of another length ends the
    // options without six comparisons.
    if (w.size() != 2 && w.size() != 4) break;
    // A score such as 10 or 2.55 also has two or four characters; it matches no name and ends the
    // options at the last else.
    if (eq_ignore_case(w, "NX")) nx = true;
    else if (eq_ignore_case(w, "XX")) xx = true;
    else if (eq_ignore_case(w, "GT")) gt = true;
    else if (eq_ignore_case(w, "LT")) lt = true;
    else if (eq_ignore_case(w, "CH")) ch = true;
    else if (eq_ignore_case(w, "INCR")) incr = true;
    else break;
  }
  if ((nx && xx) || (nx && (gt || lt)) || (gt && lt))
    return RespReply::error("ERR GT, LT, and/or NX options at the same time are not compatible");
  std::size_t rest = argv.size() - i;
  // i now stands on the first score, and what follows must be whole score and member pairs.
  if (rest == 0 || rest % 2 != 0) return syntax_error_reply();
  if (incr && rest != 2) return RespReply::error("ERR INCR option supports a single increment-element pair");
  // Every score is read before anything changes; the common single pair needs no allocation.
  double one_score[1];
  std::vector<double> more_scores;
  double* scores = one_score;
  if (rest > 2) {
    more_scores.resize(rest / 2);
    scores = more_scores.data();
  }
  for (std::size_t k = i, p = 0; k < argv.size(); k += 2, ++p) {
    auto s = stored_float_arg(argv[k]);
    if (!s) return float_error_reply();
    scores[p] = *s;
  }
  const Bytes& key = argv[1];
  // The entry may have been created by this call, so from here on an exit that holds a sorted set
  // must go through one of the after_write functions, which settle an entry left empty.
  auto entry = st.for_write_entry(key, ctx.now_ms, ValueKind::ZSet);
  if (!entry) return to_reply(entry.error());
  ZSet* z = (*entry)->data.zset();
  if (!z) return wrongtype_reply();
  std::int64_t added = 0, changed = 0, grown = 0;
  // Whether anything stored moved: a score given again, or a zero given with its other sign
  // (which counts as no change in the reply but is stored), is not a change.
  bool stored = false;
  std::optional<double> incr_result;
  for (std::size_t k = i, p = 0; k < argv.size(); k += 2, ++p) {
    const Bytes& m = argv[k + 1];
    double s = scores[p];
    // One search of the member serves both the test and the change.
    const ZSet::Place place = z->find(m);
    if (place.found) {
      const double old = z->score_at(place);
      double n = incr ? old + s : s;
      // Infinity plus its opposite gives NaN, which has no place in the order. INCR allows just
      // one pair, so no earlier pair has been applied when this fails.
      if (incr && std::isnan(n)) {
        st.after_write(key);
        return RespReply::error("ERR resulting score is not a number (NaN)");
      }
      // GT and LT also skip an equal score. With GT, an old score of 5 and a new one of 3, the
      // pair is passed over, and under INCR the unset incr_result makes the reply null.
      if (nx || (gt && n <= old) || (lt && n >= old)) continue;
      if (n != old) ++changed;
      if (n != old || std::signbit(n) != std::signbit(old)) stored = true;
      z->rescore(place, n);
      incr_result = n;
    } else {
      if (xx) continue;
      z->add(place, m, s);
      ++added;
      stored = true;
      // Only a new member takes more room: "ab" grows the set by 2 + 56 = 58, while a new score
      // for a known member grows it by 0.
      grown += static_cast<std::int64_t>(m.size()) + 56;  // as CacheValue::memory_size counts it
      incr_result = s;
    }
  }
  // A set created just now and left empty still goes through after_write_by, which removes it.
  if (stored || z->empty())
    st.after_write_by(**entry, key, grown);
  else
    st.after_unchanged_write(key);
  // A zero that only changed its sign was stored but is counted in neither number, so it raises no
  // event.
  if (added + changed > 0) st.notify(EV_ZSET, "zadd", key);
  if (incr) return incr_result ? double_reply(*incr_result, ctx.protocol) : RespReply::null_bulk();
  // If a is new and b goes from 1 to 2, the answer is 1, or 2 with CH.
  return RespReply::integer_of(ch ? added + changed : added);
}

// Takes up to count pairs from one end, in the order they leave the set. An absent key and a count
// of 0 both give an empty vector, which the blocking callers read as nothing here, try the next
// key.
std::variant<std::vector<Pair>, RespReply> zset_pop(CacheState& st, const Bytes& key, bool highest,
                                                    std::int64_t count, std::uint64_t now) {
  ZRef r = zset_lookup(st, key, now, false);
  if (r.wrong) return wrongtype_reply();
  std::vector<Pair> out;
  if (!r.z) return out;
  for (std::int64_t k = 0; k < count && !r.z->empty(); ++k) {
    auto it = highest ? std::prev(r.z->ordered().end()) : r.z->ordered().begin();
    // Copied before the removal, since removing the member invalidates the iterator.
    Pair p{it->second, it->first};
    r.z->remove(p.first);
    out.push_back(std::move(p));
  }
  // A pop that took nothing leaves the key alone and raises no event.
  if (!out.empty()) {
    st.after_write(key);
    st.notify(EV_ZSET, highest ? "zpopmax" : "zpopmin", key);
  }
  return out;
}

// Block timeout as the list commands read it; shared text of the errors.
std::variant<std::optional<std::uint64_t>, RespReply> block_timeout(const Bytes& a) {
  // Infinities and NaN are recognised by name so that they get past the parse and are judged by
  // the range tests below. Text that is no number leaves v empty.
  std::optional<double> v;
  if (valid_utf8(a)) {
    std::string l = lower_ascii(a);
    std::string_view b = l;
    bool neg = false;
    if (!b.empty() && (b[0] == '+' || b[0] == '-')) {
      neg = b[0] == '-';
      b.remove_prefix(1);
    }
    if (b == "inf" || b == "infinity") v = neg ? -INFINITY : INFINITY;
    else if (b == "nan") v = NAN;
    else if (!a.empty() && a.find_first_of(" \t\r\n\v\f") == std::string::npos) v = float_arg(a);
  }
  if (!v) return RespReply::error("ERR timeout is not a float or out of range");
  // Written as a negation so that NaN, which fails any comparison, is refused together with
  // negative values.
  if (!(*v >= 0)) return RespReply::error("ERR timeout is negative");
  // Zero gives an empty optional, meaning no time limit; other values become milliseconds, so 1.5
  // gives 1500.
  if (*v == 0) return std::optional<std::uint64_t>{};
  double ms = std::trunc(*v * 1000);
  // Converting a double beyond the range of the integer type is undefined, so such values,
  // infinity included, are held at the maximum.
  if (ms >= 18446744073709551615.0) return std::optional<std::uint64_t>{UINT64_MAX};
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(ms)};
}

// Serves both forms; the blocking one has its timeout first, which moves the rest along by one
// through i. Pops from the first key that yields a pair and does not touch the later ones.
CommandOutcome mpop_generic(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                            Argv& argv) {
  const bool blocking = row.name == "bzmpop";
  std::optional<std::uint64_t> timeout;
  std::size_t i = 1;
  if (blocking) {
    auto t = block_timeout(argv[1]);
    if (auto* e = std::get_if<RespReply>(&t)) return *e;
    timeout = std::get<0>(t);
    i = 2;
  }
  auto nk = int_arg(argv[i]);
  if (!nk) return not_integer_reply();
  if (*nk < 1) return RespReply::error("ERR numkeys should be greater than 0");
  // The extra 1 is for MIN or MAX, which must follow the keys. ZMPOP 2 a b MIN has five arguments:
  // 2 + 1 fits in the three after numkeys, and the side is at index 4. The addition is unsigned,
  // so the largest count does not overflow.
  if (static_cast<std::uint64_t>(*nk) + 1 > argv.size() - i - 1) return syntax_error_reply();
  auto n = static_cast<std::size_t>(*nk);
  std::vector<Bytes> keys(argv.begin() + static_cast<std::ptrdiff_t>(i + 1),
                          argv.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
  std::string side = upper_arg(argv[i + 1 + n]);
  if (side != "MIN" && side != "MAX") return syntax_error_reply();
  std::int64_t count = 1;
  std::size_t j = i + 2 + n;
  if (j < argv.size()) {
    if (!eq_ignore_case(argv[j], "COUNT") || j + 2 != argv.size()) return syntax_error_reply();
    auto c = int_arg(argv[j + 1]);
    if (!c) return not_integer_reply();
    if (*c < 1) return RespReply::error("ERR count should be greater than 0");
    count = *c;
  }
  for (const auto& k : keys) {
    auto r = zset_pop(st, k, side == "MAX", count, ctx.now_ms);
    if (auto* e = std::get_if<RespReply>(&r)) {
      // With ctx.woken set, a blocking command passes over a key of another kind and goes on to
      // the next one; otherwise the error ends the command.
      if (blocking && ctx.woken && e->text.starts_with("WRONGTYPE")) continue;
      return *e;
    }
    auto& pairs = std::get<std::vector<Pair>>(r);
    if (pairs.empty()) continue;
    std::vector<RespReply> elems;
    for (auto& [m, s] : pairs) elems.push_back(RespReply::array({RespReply::bulk(m), double_reply(s, ctx.protocol)}));
    // The keys carry the client's prefix internally; it is taken off so that the client sees the
    // name it sent.
    return RespReply::array({RespReply::bulk(strip_key_prefix(ctx, k)), RespReply::array(std::move(elems))});
  }
  // Nothing was popped from any key, so the keys and the timeout are handed over for waiting.
  // Where blocking is not allowed, the answer is a null array at once.
  if (blocking && ctx.may_block) return CommandOutcome::blocked({std::move(keys), timeout});
  return RespReply::null_array();
}

CommandOutcome bzpop(CacheState& st, const CommandContext& ctx, const CommandSpec& row, Argv& argv) {
  // The last argument is the timeout and those between it and the name are keys. It is parsed
  // before the first pop, so a bad timeout cannot cost a member.
  auto t = block_timeout(argv.back());
  if (auto* e = std::get_if<RespReply>(&t)) return *e;
  std::vector<Bytes> keys(argv.begin() + 1, argv.end() - 1);
  for (const auto& k : keys) {
    auto r = zset_pop(st, k, row.name == "bzpopmax", 1, ctx.now_ms);
    if (auto* e = std::get_if<RespReply>(&r)) {
      if (ctx.woken && e->text.starts_with("WRONGTYPE")) continue;
      return *e;
    }
    auto& pairs = std::get<std::vector<Pair>>(r);
    if (pairs.empty()) continue;
    return RespReply::array({RespReply::bulk(strip_key_prefix(ctx, k)), RespReply::bulk(pairs[0].first),
                             double_reply(pairs[0].second, ctx.protocol)});
  }
  if (ctx.may_block) return CommandOutcome::blocked({std::move(keys), std::get<0>(t)});
  return RespReply::null_array();
}

enum class Aggregate { Sum, Min, Max };

// Reads numkeys and the options, folds the inputs into acc one key at a time, then answers a
// count, stores the result or lists it. The inputs are copied into maps, so the sources do not
// change and the destination may be one of them.
CommandOutcome combine_generic(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                               Argv& argv) {
  const std::string_view name = row.name;
  const bool card = name == "zintercard";
  const bool store = name.ends_with("store");
  const bool diff = name.starts_with("zdiff");
  // Index of numkeys. ZUNIONSTORE d 2 a b has it at 2, the keys at 3 and 4, and the options from
  // 5.
  const std::size_t at = store ? 2 : 1;
  auto nk = int_arg(argv[at]);
  if (!nk) return not_integer_reply();
  if (*nk < 1)
    return RespReply::error(card ? "ERR numkeys should be greater than 0"
                                 : "ERR at least 1 input key is needed for this command");
  if (static_cast<std::uint64_t>(*nk) > argv.size() - at - 1) return syntax_error_reply();
  auto n = static_cast<std::size_t>(*nk);
  std::vector<double> weights(n, 1.0);
  Aggregate agg = Aggregate::Sum;
  bool withscores = false;
  std::int64_t limit = 0;
  for (std::size_t i = at + 1 + n; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    // ZINTERCARD knows only LIMIT, which must be the last two arguments; the break is right
    // because nothing can follow it.
    if (card) {
      if (w != "LIMIT" || i + 2 != argv.size()) return syntax_error_reply();
      auto l = int_arg(argv[i + 1]);
      if (!l) return not_integer_reply();
      if (*l < 0) return RespReply::error("ERR LIMIT can't be negative");
      limit = *l;
      break;
    }
    if (w == "WITHSCORES" && !store) {
      withscores = true;
    } else if (w == "AGGREGATE" && !diff && i + 1 < argv.size()) {
      std::string a = upper_arg(argv[++i]);
      if (a == "SUM") agg = Aggregate::Sum;
      else if (a == "MIN") agg = Aggregate::Min;
      else if (a == "MAX") agg = Aggregate::Max;
      else return syntax_error_reply();
    } else if (w == "WEIGHTS" && !diff && i + n < argv.size()) {
      for (std::size_t k = 0; k < n; ++k) {
        auto f = float_arg(argv[i + 1 + k]);
        if (!f) return RespReply::error("ERR weight value is not a float");
        weights[k] = *f;
      }
      i += n;
    } else {
      return syntax_error_reply();
    }
  }
  const bool inter = card || name.starts_with("zinter");
  const bool uni = name.starts_with("zunion");
  std::unordered_map<Bytes, double> acc;
  // Opposite infinities add up to NaN, which is replaced by 0 so that the scores can still be
  // ordered.
  auto combine = [&](double a, double b) {
    switch (agg) {
      case Aggregate::Sum: {
        double s = a + b;
        return std::isnan(s) ? 0.0 : s;
      }
      case Aggregate::Min: return std::min(a, b);
      case Aggregate::Max: return std::max(a, b);
    }
    return a;
  };
  for (std::size_t k = 0; k < n; ++k) {
    CacheValue* v = st.lookup_read(argv[at + 1 + k], ctx.now_ms);
    std::unordered_map<Bytes, double> input;
    if (v) {
      if (auto* z = v->zset()) {
        for (const auto& [s, m] : z->ordered()) input.emplace(m, s);
      } else if (auto* s = v->set()) {
        // Plain sets may be mixed in; their members count with a score of 1 before weighting.
        for (const auto& m : *s) input.emplace(m, 1.0);
      } else {
        return wrongtype_reply();
      }
    }
    auto weighted = [&](double s) {
      // Infinity times a weight of 0 is NaN, and it too becomes 0.
      double x = s * weights[k];
      return std::isnan(x) ? 0.0 : x;
    };
    // The first key seeds acc. A difference keeps these scores as stored, since it accepts no
    // weights.
    if (k == 0) {
      for (const auto& [m, s] : input) acc.emplace(m, diff ? s : weighted(s));
    } else if (uni) {
      for (const auto& [m, s] : input) {
        // With weights 2 and 3, a member scored 1 and then 4 holds 2 first, and SUM makes it 2 +
        // 12 = 14. A member that is new here takes its weighted score as it is.
        auto [it, fresh] = acc.try_emplace(m, weighted(s));
        if (!fresh) it->second = combine(it->second, weighted(s));
      }
    } else if (inter) {
      // erase returns the next iterator, so the loop steps forward itself only when the member is
      // kept. A member has to be found in each later key to survive.
      for (auto it = acc.begin(); it != acc.end();) {
        auto f = input.find(it->first);
        if (f == input.end()) {
          it = acc.erase(it);
        } else {
          it->second = combine(it->second, weighted(f->second));
          ++it;
        }
      }
    } else {
      // Only membership matters for a difference; the scores of later keys are not used.
      for (const auto& [m, s] : input) acc.erase(m);
    }
  }
  if (card) {
    auto size = static_cast<std::int64_t>(acc.size());
    // The full intersection is built first and the count capped afterwards; a limit of 0 means no
    // cap.
    return RespReply::integer_of(limit > 0 ? std::min(size, limit) : size);
  }
  std::vector<Pair> pairs(acc.begin(), acc.end());
  // The map has no useful order, so the pairs are put in score order with ties by bytes, the order
  // a sorted set would list them in.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.second < b.second) return true;
    if (b.second < a.second) return false;
    return a.first < b.first;
  });
  if (store) return zset_store(st, argv[1], pairs, "zunionstore", ctx.now_ms);
  return zset_reply(pairs, withscores, ctx.protocol);
}

// Copies the whole set so that it can be indexed, even for a single draw. Without a count the
// answer is one member, or null for an absent key; with a count it is an array.
CommandOutcome zrandmember(CacheState& st, const CommandContext& ctx, Argv& argv) {
  ZRef r = zset_lookup(st, argv[1], ctx.now_ms, true);
  if (r.wrong) return wrongtype_reply();
  const bool has_count = argv.size() > 2;
  if (!r.z) return has_count ? RespReply::array({}) : RespReply::null_bulk();
  std::vector<Pair> all;
  for (const auto& [s, m] : r.z->ordered()) all.emplace_back(m, s);
  const std::size_t n = all.size();
  // Needs n above 0, which rests on a stored sorted set not being empty.
  if (!has_count) return RespReply::bulk(all[st.rng() % n].first);
  auto count = int_arg(argv[2]);
  if (!count) return not_integer_reply();
  bool withscores = false;
  if (argv.size() > 3) {
    if (!eq_ignore_case(argv[3], "WITHSCORES")) return syntax_error_reply();
    withscores = true;
  }
  std::vector<Pair> picked;
  if (*count >= 0) {
    for (auto i : sample_distinct_indexes(st, n, static_cast<std::size_t>(*count))) picked.push_back(all[i]);
  } else {
    // The callback gives the reply size of one draw, with an allowance for the score when it is
    // asked for, so that a large negative count can be refused before the pairs are copied.
    auto draws = bounded_random_draws(st, n, *count, [&](std::size_t i) {
      return random_draw_bytes(all[i].first.size()) + (withscores ? random_draw_bytes(24) : 0);
    });
    if (!draws) return random_count_too_large_reply();
    for (auto i : *draws) picked.push_back(all[i]);
  }
  return zset_reply(picked, withscores, ctx.protocol);
}

}  // namespace

// Chooses the branch by row.name. Several branches read argv[2] or argv[3] without a length check,
// so the number of arguments must be settled before the call.
CommandOutcome zset_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                            Argv& argv) {
  const std::string_view name = row.name;
  const std::uint64_t now = ctx.now_ms;
  const Bytes& key = argv[1];
  if (name == "zadd") return zadd(st, ctx, argv);
  if (name == "zrem") {
    ZRef r = zset_lookup(st, key, now, false);
    if (r.wrong) return wrongtype_reply();
    if (!r.z) return RespReply::integer_of(0);
    std::int64_t removed = 0;
    // A member named twice counts once, as its second removal finds nothing.
    for (std::size_t i = 2; i < argv.size(); ++i) removed += r.z->remove(argv[i]) ? 1 : 0;
    st.after_write(key);
    if (removed > 0) st.notify(EV_ZSET, "zrem", key);
    return RespReply::integer_of(removed);
  }
  if (name == "zcard" || name == "zscore" || name == "zmscore") {
    ZRef r = zset_lookup(st, key, now, true);
    if (r.wrong) return wrongtype_reply();
    if (name == "zcard") return RespReply::integer_of(r.z ? static_cast<std::int64_t>(r.z->size()) : 0);
    // An absent key and an absent member give the same null, so ZMSCORE keeps one entry for each
    // member asked for, in the order of the arguments.
    auto score_of = [&](const Bytes& m) {
      auto s = r.z ? r.z->score(m) : std::nullopt;
      return s ? double_reply(*s, ctx.protocol) : RespReply::null_bulk();
    };
    if (name == "zscore") return score_of(argv[2]);
    std::vector<RespReply> out;
    for (std::size_t i = 2; i < argv.size(); ++i) out.push_back(score_of(argv[i]));
    return RespReply::array(std::move(out));
  }
  if (name == "zcount" || name == "zlexcount") {
    std::vector<Pair> pairs;
    if (name == "zcount") {
      // The bounds are checked before the lookup, so a bad one is an error even for an absent key.
      // It also ensures that select_range returns pairs, which the unconditional std::get below
      // relies on.
      if (!parse_score_bound(argv[2]) || !parse_score_bound(argv[3])) return min_max_not_float();
    } else if (!parse_lex_bound(argv[2]) || !parse_lex_bound(argv[3])) {
      return lex_invalid();
    }
    ZRef r = zset_lookup(st, key, now, true);
    if (r.wrong) return wrongtype_reply();
    if (!r.z) return RespReply::integer_of(0);
    auto sel = select_range(*r.z, name == "zcount" ? Mode::Score : Mode::Lex, argv[2], argv[3], false, {});
    return RespReply::integer_of(static_cast<std::int64_t>(std::get<std::vector<Pair>>(sel).size()));
  }
  if (name == "zincrby") {
    auto inc = stored_float_arg(argv[2]);
    if (!inc) return float_error_reply();
    auto v = st.for_write(key, now, ValueKind::ZSet);
    if (!v) return to_reply(v.error());
    ZSet* z = (*v)->zset();
    if (!z) return wrongtype_reply();
    const ZSet::Place place = z->find(argv[3]);
    // An absent member starts from 0, so the increment becomes its score.
    double n = *inc + (place.found ? z->score_at(place) : 0);
    if (std::isnan(n)) {
      // The write opened by for_write is closed here too, and the member keeps its old score.
      st.after_write(key);
      return RespReply::error("ERR resulting score is not a number (NaN)");
    }
    std::int64_t grown = 0;
    if (place.found) {
      z->rescore(place, n);
    } else {
      z->add(place, argv[3], n);
      grown = static_cast<std::int64_t>(argv[3].size()) + 56;  // as CacheValue::memory_size counts it
    }
    st.after_write_by(key, grown);
    st.notify(EV_ZSET, "zincr", key);
    return double_reply(n, ctx.protocol);
  }
  if (name == "zrank" || name == "zrevrank") {
    bool withscore = false;
    if (argv.size() >= 4) {
      if (!eq_ignore_case(argv[3], "WITHSCORE")) return syntax_error_reply();
      withscore = true;
    }
    ZRef r = zset_lookup(st, key, now, true);
    if (r.wrong) return wrongtype_reply();
    auto rank = r.z ? r.z->rank(argv[2]) : std::nullopt;
    if (!rank) return RespReply::null_bulk();
    // Turns a rank from the low end into one from the high end: in a set of four, rank 0 becomes 4
    // - 1 - 0 = 3.
    auto v = static_cast<std::int64_t>(name == "zrank" ? *rank : r.z->size() - 1 - *rank);
    if (!withscore) return RespReply::integer_of(v);
    // The score can be dereferenced because a rank was found for the same member just above.
    return RespReply::array({RespReply::integer_of(v), double_reply(*r.z->score(argv[2]), ctx.protocol)});
  }
  if (name == "zrange" || name == "zrangestore" || name == "zrangebyscore" || name == "zrevrangebyscore" ||
      name == "zrangebylex" || name == "zrevrangebylex" || name == "zrevrange")
    return range_generic(st, ctx, row, argv);
  if (name == "zremrangebyrank" || name == "zremrangebyscore" || name == "zremrangebylex") {
    ZRef r = zset_lookup(st, key, now, false);
    if (r.wrong) return wrongtype_reply();
    if (!r.z) return RespReply::integer_of(0);
    Mode mode = name == "zremrangebyrank" ? Mode::Rank : name == "zremrangebyscore" ? Mode::Score : Mode::Lex;
    auto sel = select_range(*r.z, mode, argv[2], argv[3], false, {});
    if (auto* e = std::get_if<RespReply>(&sel)) return *e;
    const auto& pairs = std::get<std::vector<Pair>>(sel);
    // The selection holds copies, so removing members does not disturb the loop.
    for (const auto& [m, s] : pairs) r.z->remove(m);
    st.after_write(key);
    if (!pairs.empty()) st.notify(EV_ZSET, "zrembyrank", key);
    return RespReply::integer_of(static_cast<std::int64_t>(pairs.size()));
  }
  if (name == "zpopmin" || name == "zpopmax") {
    std::int64_t count = 1;
    if (argv.size() > 2) {
      auto c = int_arg(argv[2]);
      if (!c) return not_integer_reply();
      if (*c < 0) return RespReply::error("ERR value is out of range, must be positive");
      count = *c;
    }
    auto r = zset_pop(st, key, name == "zpopmax", count, now);
    if (auto* e = std::get_if<RespReply>(&r)) return *e;
    // Without a count the single pair is answered flat with the score as text, whatever the
    // client's protocol; only the form with a count follows ctx.protocol.
    return zset_reply(std::get<std::vector<Pair>>(r), true, argv.size() > 2 ? ctx.protocol : 2);
  }
  if (name == "bzpopmin" || name == "bzpopmax") return bzpop(st, ctx, row, argv);
  if (name == "zmpop" || name == "bzmpop") return mpop_generic(st, ctx, row, argv);
  if (name == "zrandmember") return zrandmember(st, ctx, argv);
  if (name == "zscan") {
    auto cursor = int_arg(argv[2]);
    if (!cursor || *cursor < 0) return invalid_cursor_reply();
    auto opts = scan_options(argv, 3);
    if (auto* e = std::get_if<RespReply>(&opts)) return *e;
    const auto& o = std::get<ScanOptions>(opts);
    ZRef r = zset_lookup(st, key, now, true);
    if (r.wrong) return wrongtype_reply();
    std::vector<Pair> items;
    // The cursor applies to the list left after the pattern filter. That list follows the order of
    // the set, so a score changed between two calls can move a member across the cursor.
    if (r.z)
      for (const auto& [s, m] : r.z->ordered())
        if (!o.pattern || glob_match(*o.pattern, m)) items.emplace_back(m, s);
    auto [page, next] = scan_page(items, static_cast<std::uint64_t>(*cursor), static_cast<std::uint64_t>(o.count));
    std::vector<RespReply> out;
    for (auto& [m, s] : page) {
      out.push_back(RespReply::bulk(m));
      // Scores are sent as text under both protocols, unlike in zset_reply.
      out.push_back(RespReply::bulk(format_double(s)));
    }
    return RespReply::array({RespReply::bulk(std::to_string(next)), RespReply::array(std::move(out))});
  }
  if (name == "zunion" || name == "zinter" || name == "zdiff" || name == "zunionstore" ||
      name == "zinterstore" || name == "zdiffstore" || name == "zintercard")
    return combine_generic(st, ctx, row, argv);
  return RespReply::error("ERR unknown command '" + std::string(name) + "'");
}

}  // namespace tarvik::cache
