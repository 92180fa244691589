// List commands: LPUSH RPUSH LPUSHX RPUSHX LPOP RPOP LLEN LINDEX LRANGE LSET LREM LTRIM LINSERT
// LPOS LMOVE RPOPLPUSH LMPOP and the blocking BLPOP BRPOP BLMOVE BRPOPLPUSH BLMPOP.
//
// move_generic serves LMOVE, RPOPLPUSH, BLMOVE, BRPOPLPUSH:
//   source destination [LEFT|RIGHT LEFT|RIGHT] [timeout] -> the element moved, or null bulk
// mpop_generic serves LMPOP and BLMPOP:
//   [timeout] numkeys key... LEFT|RIGHT [COUNT n] -> [key, [elements]], or null array
// A blocking command that finds nothing answers a BlockRequest when it may block, else its
// timeout reply; it never waits itself.

#include <cmath>

#include "args.hpp"
#include "router.hpp"

namespace tarvik::cache {

namespace {

// LEFT in a command means Head and RIGHT means Tail.
enum class Side { Head, Tail };

// Has three states: list set, wrong set when the key holds another kind, or neither when the key
// is absent. Callers test wrong first, because a null list alone does not tell the last two apart.
struct Found {
  List* list = nullptr;
  bool wrong = false;
};

// For commands that only look. The pointer leads to the stored list and not to a copy, so it must
// not be used after the key has been changed.
Found list_for_read(CacheState& st, const Bytes& key, std::uint64_t now) {
  CacheValue* v = st.lookup_read(key, now);
  if (!v) return {};
  if (auto* l = v->list()) return {l, false};
  return {nullptr, true};
}

// Same result as list_for_read, but through value_mut, for callers that go on to change the list.
Found list_for_update(CacheState& st, const Bytes& key, std::uint64_t now) {
  CacheValue* v = st.value_mut(key, now);
  if (!v) return {};
  if (auto* l = v->list()) return {l, false};
  return {nullptr, true};
}

// Pops one element; nullopt when the key is absent. Caller has checked the kind.
std::optional<Bytes> list_pop_one(CacheState& st, const Bytes& key, Side side, std::uint64_t now) {
  Found f = list_for_update(st, key, now);
  // A wrong kind also gives nullopt here, which is why callers have to rule it out beforehand.
  if (!f.list || f.list->empty()) return std::nullopt;
  Bytes out = side == Side::Head ? f.list->pop_front() : f.list->pop_back();
  // The size goes down by what the element counted for (as CacheValue::memory_size counts it):
  // measuring the whole list again would make every pop cost as much as the list is long.
  st.after_write_by(key, -(static_cast<std::int64_t>(out.size()) + 32));
  st.notify(EV_LIST, side == Side::Head ? "lpop" : "rpop", key);
  return out;
}

// Pushes elements; the new length, or the error reply.
std::variant<std::int64_t, RespReply> list_push(CacheState& st, const Bytes& key, Side side,
                                                std::span<const Bytes> elems, std::uint64_t now) {
  // Creates the key when it is absent, so commands that must not create one have to check first.
  auto entry = st.for_write_entry(key, now, ValueKind::List);
  if (!entry) return to_reply(entry.error());
  List* l = (*entry)->data.list();
  if (!l) return wrongtype_reply();
  std::int64_t grown = 0;
  // Elements go in one at a time, so LPUSH with a b c leaves c at the head.
  for (const auto& e : elems) {
    if (side == Side::Head)
      l->push_front(e);
    else
      l->push_back(e);
    grown += static_cast<std::int64_t>(e.size()) + 32;  // as CacheValue::memory_size counts it
  }
  // The length is read before the accounting call, so the reply does not depend on the list
  // pointer afterwards.
  auto len = static_cast<std::int64_t>(l->size());
  st.after_write_by(**entry, key, grown);
  st.notify(EV_LIST, side == Side::Head ? "lpush" : "rpush", key);
  return len;
}

// Case does not matter. Any other word gives nullopt, which callers answer with a syntax error.
std::optional<Side> parse_list_side(const Bytes& a) {
  std::string w = upper_arg(a);
  if (w == "LEFT") return Side::Head;
  if (w == "RIGHT") return Side::Tail;
  return std::nullopt;
}

// Block timeout in ms; none means without limit.
std::variant<std::optional<std::uint64_t>, RespReply> parse_block_timeout(const Bytes& a) {
  std::optional<double> v;
  // Text that is not valid UTF-8 leaves v empty and ends in the float error below.
  if (valid_utf8(a)) {
    std::string l = lower_ascii(a);
    std::string_view b = l;
    bool neg = false;
    // The sign is split off only to recognise the words inf, infinity and nan. An ordinary number
    // goes to float_arg whole, with its sign.
    if (!b.empty() && (b[0] == '+' || b[0] == '-')) {
      neg = b[0] == '-';
      b.remove_prefix(1);
    }
    if (b == "inf" || b == "infinity")
      v = neg ? -INFINITY : INFINITY;
    else if (b == "nan")
      v = NAN;
    else if (!a.empty() && a.find_first_of(" \t\r\n\v\f") == std::string::npos)
      v = float_arg(a);
  }
  if (!v) return RespReply::error("ERR timeout is not a float or out of range");
  // Written as a negated comparison so that NaN, which fails every comparison, is refused together
  // with negative numbers.
  if (!(*v >= 0)) return RespReply::error("ERR timeout is negative");
  if (*v == 0) return std::optional<std::uint64_t>{};
  // Fractions of a millisecond are dropped: 1.5 gives 1500, and 0.0004 gives 0. That 0 is a real
  // timeout and differs from the empty value returned for a timeout of exactly 0.
  double ms = std::trunc(*v * 1000);
  // Infinity ends up here too. The check must come before the cast, which is undefined for a
  // double that does not fit.
  if (ms >= 18446744073709551615.0) return std::optional<std::uint64_t>{UINT64_MAX};
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(ms)};
}

CommandOutcome block_or_timeout(const CommandContext& ctx, std::vector<Bytes> keys,
                                std::optional<std::uint64_t> timeout, RespReply timeout_reply) {
  // The request carries the keys to wait on and the limit. When blocking is not allowed, the
  // client gets at once what it would get on a timeout.
  if (ctx.may_block) return CommandOutcome::blocked({std::move(keys), timeout});
  return timeout_reply;
}

CommandOutcome move_generic(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                            Argv& argv) {
  const std::string_view name = row.name;
  const bool blocking = name == "blmove" || name == "brpoplpush";
  std::optional<std::uint64_t> timeout;
  if (blocking) {
    // BLMOVE has two side words before its timeout, BRPOPLPUSH has none. The timeout is parsed
    // first, so a bad one is reported before a bad side.
    auto t = parse_block_timeout(argv[name == "blmove" ? 5 : 3]);
    if (auto* e = std::get_if<RespReply>(&t)) return *e;
    timeout = std::get<0>(t);
  }
  // The defaults are those of RPOPLPUSH and BRPOPLPUSH, which name no sides.
  Side from = Side::Tail, to = Side::Head;
  if (name == "lmove" || name == "blmove") {
    auto a = parse_list_side(argv[3]);
    auto b = parse_list_side(argv[4]);
    if (!a || !b) return syntax_error_reply();
    from = *a;
    to = *b;
  }
  const Bytes &src = argv[1], &dst = argv[2];
  const std::uint64_t now = ctx.now_ms;
  // A blocked move woken by a write waits on while its source holds nothing to move, whatever
  // kind either key now holds: a kind it cannot move to or from is answered WRONGTYPE only
  // once there is an element to move, as a fresh move answers it at once.
  const bool woken = blocking && ctx.woken;
  const CacheValue* d = st.lookup_read(dst, now);
  // Worked out before the source is touched, so a destination of the wrong kind is refused without
  // popping anything.
  const bool wrong_destination = d && !d->list();
  if (wrong_destination && !woken) return wrongtype_reply();
  Found s = list_for_update(st, src, now);
  if (s.wrong && !woken) return wrongtype_reply();
  // Covers both an absent source and one of another kind: a woken move goes back to waiting in
  // either case.
  if (woken && !s.list) return block_or_timeout(ctx, {src}, timeout, RespReply::null_bulk());
  if (wrong_destination) return wrongtype_reply();
  std::optional<std::uint64_t> src_expiry;
  // Saved before the pop, because taking the last element can remove the key together with its
  // expiry. The path that puts the element back needs it.
  if (Entry* e = st.entry(src, now)) src_expiry = e->expires_at;
  auto elem = list_pop_one(st, src, from, now);
  // Reached when the source is absent, since a wrong kind has been answered above.
  if (!elem) {
    if (blocking) return block_or_timeout(ctx, {src}, timeout, RespReply::null_bulk());
    return RespReply::null_bulk();
  }
  // Source and destination may be the same key. The element is out of the list before it is
  // pushed, so moving LEFT to RIGHT turns a b c into b c a.
  auto pushed = list_push(st, dst, to, std::span<const Bytes>(&*elem, 1), now);
  if (auto* e = std::get_if<RespReply>(&pushed)) {
    // The destination could not be created: the element goes back where it was, so a
    // failed move never loses it.
    if (Found back = list_for_update(st, src, now); back.list) {
      // It returns to the end it was popped from, so the order is as before.
      if (from == Side::Head)
        back.list->push_front(*elem);
      else
        back.list->push_back(*elem);
      st.after_write(src);
    } else {
      // The source is gone because this was its last element. It is created again with its old
      // expiry, through the unbounded insert, as a limit that refused the destination could refuse
      // this one too.
      st.insert_unbounded(src, CacheValue{List{*elem}}, src_expiry);
    }
    return *e;
  }
  return RespReply::bulk(std::move(*elem));
}

// Takes from the first key that holds a list and looks no further, so its reply has elements of
// one key only.
CommandOutcome mpop_generic(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                            Argv& argv) {
  const bool blocking = row.name == "blmpop";
  std::optional<std::uint64_t> timeout;
  // i is the position of numkeys: 1 for LMPOP, 2 for BLMPOP, whose timeout comes first.
  std::size_t i = 1;
  if (blocking) {
    auto t = parse_block_timeout(argv[1]);
    if (auto* e = std::get_if<RespReply>(&t)) return *e;
    timeout = std::get<0>(t);
    i = 2;
  }
  auto numkeys = int_arg(argv[i]);
  if (!numkeys) return not_integer_reply();
  if (*numkeys < 1) return RespReply::error("ERR numkeys should be greater than 0");
  std::size_t rest = argv.size() - i - 1;
  // The keys and one side word must fit in what follows numkeys. For LMPOP 2 a b LEFT, rest is 3
  // and 2 + 1 fits, while numkeys 3 would need 4. This bound also keeps the iterators below inside
  // argv.
  if (static_cast<std::uint64_t>(*numkeys) >= rest + 1 || static_cast<std::uint64_t>(*numkeys) + 1 > rest)
    return syntax_error_reply();
  auto n = static_cast<std::size_t>(*numkeys);
  std::vector<Bytes> keys(argv.begin() + static_cast<std::ptrdiff_t>(i + 1),
                          argv.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
  auto side = parse_list_side(argv[i + 1 + n]);
  if (!side) return syntax_error_reply();
  std::int64_t count = 1;
  std::size_t j = i + 2 + n;
  if (j < argv.size()) {
    // After the side there may be exactly COUNT and its number. Anything missing or extra is a
    // syntax error.
    if (!eq_ignore_case(argv[j], "COUNT") || j + 1 >= argv.size() || j + 2 < argv.size())
      return syntax_error_reply();
    auto c = int_arg(argv[j + 1]);
    if (!c) return not_integer_reply();
    if (*c < 1) return RespReply::error("ERR count should be greater than 0");
    count = *c;
  }
  for (const auto& k : keys) {
    Found f = list_for_read(st, k, ctx.now_ms);
    // Keys are checked in order, so a wrong kind is reported only if no earlier key had a list. A
    // woken command passes over it and keeps waiting.
    if (f.wrong && !(blocking && ctx.woken)) return wrongtype_reply();
    if (!f.list) continue;
    std::vector<RespReply> elems;
    // count may be far larger than the list, so the loop also ends when a pop finds nothing.
    for (std::int64_t c = 0; c < count; ++c) {
      auto e = list_pop_one(st, k, *side, ctx.now_ms);
      if (!e) break;
      elems.push_back(RespReply::bulk(std::move(*e)));
    }
    // Keys are stored with a prefix, which is removed so that the client sees the name it sent.
    return RespReply::array({RespReply::bulk(strip_key_prefix(ctx, k)), RespReply::array(std::move(elems))});
  }
  if (blocking) return block_or_timeout(ctx, std::move(keys), timeout, RespReply::null_array());
  return RespReply::null_array();
}

// Serves BLPOP and BRPOP: tries the keys in the order given, pops one element from the first list
// found, and otherwise hands all the keys to block_or_timeout.
CommandOutcome bpop(CacheState& st, const CommandContext& ctx, const CommandSpec& row, Argv& argv) {
  auto t = parse_block_timeout(argv.back());
  if (auto* e = std::get_if<RespReply>(&t)) return *e;
  Side side = row.name == "blpop" ? Side::Head : Side::Tail;
  // The keys are what lies between the command name and the timeout at the end.
  std::vector<Bytes> keys(argv.begin() + 1, argv.end() - 1);
  for (const auto& k : keys) {
    Found f = list_for_update(st, k, ctx.now_ms);
    // A fresh command answers a wrong kind at once, while one woken from waiting skips that key
    // and tries the next.
    if (f.wrong && !ctx.woken) return wrongtype_reply();
    if (!f.list) continue;
    auto e = list_pop_one(st, k, side, ctx.now_ms);
    if (e) return RespReply::array({RespReply::bulk(strip_key_prefix(ctx, k)), RespReply::bulk(*e)});
  }
  return block_or_timeout(ctx, std::move(keys), std::get<0>(t), RespReply::null_array());
}

CommandOutcome lpos(CacheState& st, const CommandContext& ctx, Argv& argv) {
  std::int64_t rank = 1, maxlen = 0;
  std::optional<std::int64_t> count;
  // Options come as word and number pairs. A repeated option overrides the earlier one.
  for (std::size_t i = 3; i < argv.size(); i += 2) {
    if (i + 1 >= argv.size()) return syntax_error_reply();
    auto v = int_arg(argv[i + 1]);
    if (!v) return not_integer_reply();
    std::string w = upper_arg(argv[i]);
    if (w == "RANK") {
      if (*v == 0)
        return RespReply::error(
            "ERR RANK can't be zero: use 1 to start from the first match, 2 from the second ... "
            "or use negative to start from the end of the list");
      rank = *v;
    } else if (w == "COUNT") {
      if (*v < 0) return RespReply::error("ERR COUNT can't be negative");
      count = *v;
    } else if (w == "MAXLEN") {
      if (*v < 0) return RespReply::error("ERR MAXLEN can't be negative");
      maxlen = *v;
    } else {
      return syntax_error_reply();
    }
  }
  Found f = list_for_read(st, argv[1], ctx.now_ms);
  if (f.wrong) return wrongtype_reply();
  // The shape of the reply follows COUNT: with it an array, even an empty one, and without it a
  // single position or null.
  if (!f.list) return count ? RespReply::array({}) : RespReply::null_bulk();
  const List& l = *f.list;
  auto n = static_cast<std::int64_t>(l.size());
  // s is how many elements are compared. MAXLEN 0, or one beyond the length, means the whole list.
  std::int64_t s = (maxlen != 0 && maxlen <= n) ? maxlen : n;
  // Gives the number of matches to pass over: rank 1 and -1 give 0, rank -3 gives 2. Adding 1
  // before negating keeps INT64_MIN from overflowing.
  std::uint64_t skip = rank < 0 ? static_cast<std::uint64_t>(-(rank + 1)) + 1 - 1
                                : static_cast<std::uint64_t>(rank - 1);
  // Without COUNT the search stops at the first match it keeps, and COUNT 0 means all matches.
  std::uint64_t limit = !count ? 1 : (*count == 0 ? UINT64_MAX : static_cast<std::uint64_t>(*count));
  std::vector<RespReply> found;
  for (std::int64_t k = 0; k < s && found.size() < limit; ++k) {
    // A negative rank walks from the tail, but positions are still counted from the head: in a
    // list of 5, the first one looked at is 4.
    std::int64_t pos = rank > 0 ? k : n - 1 - k;
    if (l[static_cast<std::size_t>(pos)] != argv[2]) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    found.push_back(RespReply::integer_of(pos));
  }
  if (count) return RespReply::array(std::move(found));
  return found.empty() ? RespReply::null_bulk() : found.front();
}

}  // namespace

CommandOutcome list_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                            Argv& argv) {
  const std::string_view name = row.name;
  const std::uint64_t now = ctx.now_ms;
  // This is the key only for the commands handled directly below. For LMPOP and BLMPOP argv[1] is
  // a count or a timeout, and their helpers read argv themselves.
  const Bytes& key = argv[1];
  if (name == "lpush" || name == "rpush" || name == "lpushx" || name == "rpushx") {
    if (name == "lpushx" || name == "rpushx") {
      // The X forms must not create a key, and list_push would, so existence is settled first.
      Found f = list_for_read(st, key, now);
      if (f.wrong) return wrongtype_reply();
      if (!f.list) return RespReply::integer_of(0);
    }
    Side side = name[0] == 'l' ? Side::Head : Side::Tail;
    auto r = list_push(st, key, side, std::span<const Bytes>(argv).subspan(2), now);
    if (auto* e = std::get_if<RespReply>(&r)) return *e;
    return RespReply::integer_of(std::get<std::int64_t>(r));
  }
  if (name == "lpop" || name == "rpop") {
    Side side = name == "lpop" ? Side::Head : Side::Tail;
    // Without a count the reply is a single element, with a count it is an array, even for a count
    // of 1.
    if (argv.size() == 2) {
      Found f = list_for_update(st, key, now);
      if (f.wrong) return wrongtype_reply();
      auto e = list_pop_one(st, key, side, now);
      return e ? RespReply::bulk(std::move(*e)) : RespReply::null_bulk();
    }
    auto c = int_arg(argv[2]);
    if (!c || *c < 0) return not_integer_reply();
    Found f = list_for_read(st, key, now);
    if (f.wrong) return wrongtype_reply();
    // An absent key answers a null array, whereas an existing list popped with count 0 answers an
    // empty one.
    if (!f.list) return RespReply::null_array();
    std::vector<RespReply> out;
    for (std::int64_t k = 0; k < *c; ++k) {
      auto e = list_pop_one(st, key, side, now);
      if (!e) break;
      out.push_back(RespReply::bulk(std::move(*e)));
    }
    return RespReply::array(std::move(out));
  }
  if (name == "llen") {
    Found f = list_for_read(st, key, now);
    if (f.wrong) return wrongtype_reply();
    return RespReply::integer_of(f.list ? static_cast<std::int64_t>(f.list->size()) : 0);
  }
  if (name == "lindex") {
    auto idx = int_arg(argv[2]);
    if (!idx) return not_integer_reply();
    Found f = list_for_read(st, key, now);
    if (f.wrong) return wrongtype_reply();
    if (!f.list) return RespReply::null_bulk();
    auto n = static_cast<std::int64_t>(f.list->size());
    // Negative indexes count from the tail: with 4 elements, -1 becomes 3, and -5 becomes -1,
    // which the next check refuses.
    std::int64_t i = *idx < 0 ? *idx + n : *idx;
    if (i < 0 || i >= n) return RespReply::null_bulk();
    return RespReply::bulk((*f.list)[static_cast<std::size_t>(i)]);
  }
  if (name == "lrange") {
    auto a = int_arg(argv[2]), b = int_arg(argv[3]);
    if (!a || !b) return not_integer_reply();
    Found f = list_for_read(st, key, now);
    if (f.wrong) return wrongtype_reply();
    if (!f.list) return RespReply::array({});
    // The range that comes back includes both ends. No value means that nothing is selected, and
    // the reply is an empty array.
    auto r = clamp_range(*a, *b, static_cast<std::int64_t>(f.list->size()));
    std::vector<RespReply> out;
    if (r)
      for (std::int64_t i = r->first; i <= r->second; ++i)
        out.push_back(RespReply::bulk((*f.list)[static_cast<std::size_t>(i)]));
    return RespReply::array(std::move(out));
  }
  if (name == "lset") {
    auto idx = int_arg(argv[2]);
    if (!idx) return not_integer_reply();
    Found f = list_for_update(st, key, now);
    if (f.wrong) return wrongtype_reply();
    if (!f.list) return RespReply::error("ERR no such key");
    auto n = static_cast<std::int64_t>(f.list->size());
    std::int64_t i = *idx < 0 ? *idx + n : *idx;
    // The bounds are checked before edit() is called, so a refused LSET leaves the list as it was.
    if (i < 0 || i >= n) return RespReply::error("ERR index out of range");
    f.list->edit()[static_cast<std::size_t>(i)] = argv[3];
    // The new element can differ in size from the old one, and no difference is worked out here,
    // so the plain after_write is used and not after_write_by.
    st.after_write(key);
    st.notify(EV_LIST, "lset", key);
    return RespReply::ok();
  }
  if (name == "lrem") {
    auto c = int_arg(argv[2]);
    if (!c) return not_integer_reply();
    Found f = list_for_update(st, key, now);
    if (f.wrong) return wrongtype_reply();
    if (!f.list) return RespReply::integer_of(0);
    List::Items& l = f.list->edit();
    const Bytes& el = argv[3];
    std::int64_t removed = 0;
    if (*c >= 0) {
      // Count 0 removes every match, and a positive count removes that many from the head.
      auto limit = *c == 0 ? INT64_MAX : *c;
      for (auto it = l.begin(); it != l.end() && removed < limit;) {
        if (*it == el) {
          it = l.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
    } else {
      // -INT64_MIN does not fit, so that count is treated as no limit.
      std::int64_t limit = *c == INT64_MIN ? INT64_MAX : -*c;
      // Walks from the tail to index 0. The test before the decrement keeps the unsigned index
      // from wrapping, and an erase at i does not move the elements still to be visited.
      for (std::size_t i = l.size(); i-- > 0 && removed < limit;) {
        if (l[i] == el) {
          l.erase(l.begin() + static_cast<std::ptrdiff_t>(i));
          ++removed;
        }
      }
    }
    st.after_write(key);
    // The event is sent only when something was removed, though after_write runs either way.
    if (removed > 0) st.notify(EV_LIST, "lrem", key);
    return RespReply::integer_of(removed);
  }
  if (name == "ltrim") {
    auto a = int_arg(argv[2]), b = int_arg(argv[3]);
    if (!a || !b) return not_integer_reply();
    Found f = list_for_update(st, key, now);
    if (f.wrong) return wrongtype_reply();
    if (!f.list) return RespReply::ok();
    List::Items& l = f.list->edit();
    auto r = clamp_range(*a, *b, static_cast<std::int64_t>(l.size()));
    // No overlap between the range and the list means that nothing is kept.
    if (!r) {
      l.clear();
    } else {
      // The tail is cut first, since erasing at the front would shift r->second. Keeping 1 to 3 of
      // five elements removes index 4 and then index 0.
      l.erase(l.begin() + static_cast<std::ptrdiff_t>(r->second + 1), l.end());
      l.erase(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(r->first));
    }
    st.after_write(key);
    st.notify(EV_LIST, "ltrim", key);
    return RespReply::ok();
  }
  if (name == "linsert") {
    std::string w = upper_arg(argv[2]);
    if (w != "BEFORE" && w != "AFTER") return syntax_error_reply();
    Found f = list_for_update(st, key, now);
    if (f.wrong) return wrongtype_reply();
    if (!f.list) return RespReply::integer_of(0);
    // The search runs on a const view, and edit() is called only once the pivot is found, so a
    // miss does not touch the list.
    const List& found = *f.list;
    auto at = std::find(found.begin(), found.end(), argv[3]) - found.begin();
    // An absent key answers 0 and a missing pivot answers -1, so the client can tell them apart.
    if (at == static_cast<std::ptrdiff_t>(found.size())) return RespReply::integer_of(-1);
    // After the last element this equals the size, which insert accepts as the end.
    if (w == "AFTER") ++at;
    List::Items& l = f.list->edit();
    l.insert(l.begin() + at, argv[4]);
    auto len = static_cast<std::int64_t>(l.size());
    st.after_write(key);
    st.notify(EV_LIST, "linsert", key);
    return RespReply::integer_of(len);
  }
  if (name == "lpos") return lpos(st, ctx, argv);
  if (name == "lmove" || name == "rpoplpush" || name == "blmove" || name == "brpoplpush")
    return move_generic(st, ctx, row, argv);
  if (name == "lmpop" || name == "blmpop") return mpop_generic(st, ctx, row, argv);
  if (name == "blpop" || name == "brpop") return bpop(st, ctx, row, argv);
  return RespReply::error("ERR unknown command '" + std::string(name) + "'");
}

}  // namespace tarvik::cache
