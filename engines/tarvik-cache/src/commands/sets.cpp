// Set commands: SADD SREM SCARD SISMEMBER SMISMEMBER SMEMBERS SPOP SRANDMEMBER SMOVE SINTER
// SINTERSTORE SINTERCARD SUNION SUNIONSTORE SDIFF SDIFFSTORE SSCAN.
//
// set_algebra serves the six algebra commands and SINTERCARD:
//   SINTER|SUNION|SDIFF key...            -> set of members, sorted by bytes
//   S*STORE destination key...            -> size of the stored result
//   SINTERCARD numkeys key... [LIMIT n]   -> size of the intersection, at most n
// Listings are sorted by bytes so replies never depend on hash order.

#include <algorithm>

#include "args.hpp"
#include "router.hpp"

namespace tarvik::cache {

namespace {

using MemberSet = std::unordered_set<Bytes>;

// Copies the members out before sorting, so the stored set is untouched and the result stays
// usable after the key changes. The cost grows with the whole set, whatever part of it the caller
// goes on to use.
std::vector<Bytes> sorted_members(const MemberSet& s) {
  std::vector<Bytes> out(s.begin(), s.end());
  std::sort(out.begin(), out.end());
  return out;
}

RespReply set_reply(const std::vector<Bytes>& members) {
  std::vector<RespReply> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(RespReply::bulk(m));
  return RespReply::set(std::move(out));
}

// The key's set for reading: nullptr when absent; wrong = true for another kind.
struct SetRead {
  // Points into the stored value and owns nothing. Null with wrong false means the key is absent,
  // which callers treat as an empty set; null with wrong true means the key holds another kind.
  MemberSet* set = nullptr;
  bool wrong = false;
};
// counted picks the lookup: lookup_read for answering from the set, value_mut for changing it.
// SPOP uses both in turn, the first to choose members and the second to erase them.
SetRead read_set(CacheState& st, const Bytes& key, std::uint64_t now, bool counted) {
  CacheValue* v = counted ? st.lookup_read(key, now) : st.value_mut(key, now);
  if (!v) return {};
  if (auto* s = v->set()) return {s, false};
  return {nullptr, true};
}

enum class Op { Inter, Union, Diff };

// Folds the keys from left to right into acc, which starts as a copy of the first set, so no
// stored set changes and a destination may also be one of the sources. An absent key counts as an
// empty set. For {a,b,c} and {b,c,d}, Inter gives {b,c}, Union {a,b,c,d} and Diff {a}. A limit of
// 0 leaves the result whole.
std::variant<MemberSet, RespReply> set_algebra(CacheState& st, std::span<const Bytes> keys, Op op,
                                               std::int64_t limit, std::uint64_t now) {
  MemberSet acc;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SetRead r = read_set(st, keys[i], now, true);
    if (r.wrong) return wrongtype_reply();
    if (i == 0) {
      if (r.set) acc = *r.set;
    } else if (op == Op::Union) {
      if (r.set) acc.insert(r.set->begin(), r.set->end());
    } else if (op == Op::Inter) {
      if (!r.set)
        acc.clear();
      else
        std::erase_if(acc, [&](const Bytes& m) { return !r.set->contains(m); });
    } else if (r.set) {
      for (const auto& m : *r.set) acc.erase(m);
    }
    // Nothing can enter an empty intersection again, so later keys are neither looked up nor
    // checked for their kind. The test on i lets the second key be checked even when the first one
    // is absent.
    if (op == Op::Inter && i > 0 && acc.empty()) break;
  }
  // Cuts only after the whole intersection is known and keeps whichever members the hash order
  // yields first. That is enough for SINTERCARD, which answers a count: five common members with
  // LIMIT 3 give 3.
  if (limit > 0 && static_cast<std::uint64_t>(limit) < acc.size()) {
    MemberSet cut;
    for (const auto& m : acc) {
      if (cut.size() >= static_cast<std::uint64_t>(limit)) break;
      cut.insert(m);
    }
    acc = std::move(cut);
  }
  return acc;
}

CommandOutcome algebra_generic(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                               Argv& argv) {
  const std::string_view name = row.name;
  // Diff is the remainder: a name with neither of the two prefixes runs as a difference.
  Op op = name.starts_with("sinter") ? Op::Inter : name.starts_with("sunion") ? Op::Union : Op::Diff;
  if (name == "sintercard") {
    auto nk = int_arg(argv[1]);
    if (!nk) return not_integer_reply();
    if (*nk < 1) return RespReply::error("ERR numkeys should be greater than 0");
    // Must precede the subspan below, which does not check its bounds. SINTERCARD 2 a b LIMIT 1
    // has six arguments, so up to four could be keys; n = 2 puts LIMIT at index 4, and j + 2 must
    // then be exactly 6.
    if (static_cast<std::uint64_t>(*nk) > argv.size() - 2) return numkeys_too_many_reply();
    auto n = static_cast<std::size_t>(*nk);
    std::int64_t limit = 0;
    std::size_t j = 2 + n;
    if (j < argv.size()) {
      if (j + 2 != argv.size() || !eq_ignore_case(argv[j], "LIMIT")) return syntax_error_reply();
      auto l = int_arg(argv[j + 1]);
      if (!l) return not_integer_reply();
      if (*l < 0) return RespReply::error("ERR LIMIT can't be negative");
      limit = *l;
    }
    auto r = set_algebra(st, std::span<const Bytes>(argv).subspan(2, n), Op::Inter, limit, ctx.now_ms);
    if (auto* e = std::get_if<RespReply>(&r)) return *e;
    return RespReply::integer_of(static_cast<std::int64_t>(std::get<MemberSet>(r).size()));
  }
  const bool store = name.ends_with("store");
  // The STORE forms carry the destination at index 1, so their sources begin one place later.
  auto keys = std::span<const Bytes>(argv).subspan(store ? 2 : 1);
  auto r = set_algebra(st, keys, op, 0, ctx.now_ms);
  if (auto* e = std::get_if<RespReply>(&r)) return *e;
  MemberSet& result = std::get<MemberSet>(r);
  if (!store) return set_reply(sorted_members(result));
  const Bytes& dst = argv[1];
  // An empty result removes the destination, whatever kind it held, so no empty set is stored.
  if (result.empty()) {
    st.del(dst, ctx.now_ms);
    return RespReply::integer_of(0);
  }
  // Taken before the result is moved into the keyspace, after which it can no longer be counted.
  auto size = static_cast<std::int64_t>(result.size());
  if (auto ins = st.insert(dst, CacheValue{std::move(result)}, std::nullopt); !ins)
    return to_reply(ins.error());
  st.notify(EV_SET, "sunionstore", dst);
  return RespReply::integer_of(size);
}

CommandOutcome smove(CacheState& st, const CommandContext& ctx, Argv& argv) {
  const Bytes &src = argv[1], &dst = argv[2], &member = argv[3];
  const std::uint64_t now = ctx.now_ms;
  // The destination's kind is checked before the source loses its member, so a WRONGTYPE answer
  // leaves both keys as they were.
  if (CacheValue* d = st.lookup_read(dst, now); d && !d->set()) return wrongtype_reply();
  SetRead s = read_set(st, src, now, false);
  if (s.wrong) return wrongtype_reply();
  // A missing member answers 0 before the destination is opened for writing, so a failed move
  // creates no destination.
  if (!s.set || !s.set->erase(member)) return RespReply::integer_of(0);
  // Copied before after_write, because a source that has just lost its last member may be gone
  // afterwards and the rollback needs the expiry to recreate it.
  std::optional<std::uint64_t> src_expiry = st.keyspace.find(src)->second.expires_at;
  st.after_write(src);
  st.notify(EV_SET, "srem", src);
  auto d = st.for_write(dst, now, ValueKind::Set);
  if (!d) {
    // No room for the destination: the member goes back to the source, never lost.
    if (SetRead back = read_set(st, src, now, false); back.set) {
      back.set->insert(member);
      st.after_write(src);
    } else {
      // The moved member was the source's last, so the key is rebuilt with that member alone and
      // its old expiry. The unbounded insert is needed because the ordinary write has just been
      // refused.
      st.insert_unbounded(src, CacheValue{MemberSet{member}}, src_expiry);
    }
    return to_reply(d.error());
  }
  (*d)->set()->insert(member);
  st.after_write(dst);
  st.notify(EV_SET, "sadd", dst);
  return RespReply::integer_of(1);
}

CommandOutcome random_members(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                              Argv& argv) {
  const bool pop = row.name == "spop";
  const Bytes& key = argv[1];
  std::optional<std::int64_t> count;
  // SPOP settles its count before the lookup, so a negative or malformed count is refused even for
  // an absent key.
  if (pop && argv.size() > 2) {
    count = int_arg(argv[2]);
    if (!count || *count < 0) return not_integer_reply();
  }
  SetRead r = read_set(st, key, ctx.now_ms, true);
  if (r.wrong) return wrongtype_reply();
  const bool has_count = argv.size() > 2;
  if (!r.set) return has_count ? RespReply::array({}) : RespReply::null_bulk();
  // The drawn indexes refer to this copy, which also keeps the picked members alive while SPOP
  // erases them. The modulo below needs n above 0, which rests on stored sets not being empty.
  std::vector<Bytes> members(r.set->begin(), r.set->end());
  const std::size_t n = members.size();
  if (!pop && has_count) {
    count = int_arg(argv[2]);
    if (!count) return not_integer_reply();
  }
  std::vector<Bytes> picked;
  if (!has_count) {
    if (pop) {
      for (auto i : sample_distinct_indexes(st, n, 1)) picked.push_back(members[i]);
    } else {
      picked.push_back(members[st.rng() % n]);
    }
  } else if (*count >= 0) {
    // SPOP with a count and SRANDMEMBER with a count of 0 or more take distinct members. Only a
    // negative SRANDMEMBER count reaches the next branch, where a member can be drawn again and
    // the request is refused if the draws would be too large.
    for (auto i : sample_distinct_indexes(st, n, static_cast<std::size_t>(*count)))
      picked.push_back(members[i]);
  } else {
    auto draws = bounded_random_draws(st, n, *count, [&](std::size_t i) { return random_draw_bytes(members[i].size()); });
    if (!draws) return random_count_too_large_reply();
    for (auto i : *draws) picked.push_back(members[i]);
  }
  if (pop) {
    MemberSet* s = read_set(st, key, ctx.now_ms, false).set;
    for (const auto& m : picked) s->erase(m);
    st.after_write(key);
    if (!picked.empty()) st.notify(EV_SET, "spop", key);
  }
  if (!has_count) return RespReply::bulk(picked.front());
  return RespReply::bulk_array(picked);
}

}  // namespace

// Dispatches on row.name and indexes argv by position, so the argument count must be settled
// before the call. A name that matches no branch falls through to algebra_generic, so a new
// command needs its branch above that line.
CommandOutcome set_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                           Argv& argv) {
  const std::string_view name = row.name;
  const std::uint64_t now = ctx.now_ms;
  const Bytes& key = argv[1];
  if (name == "sadd") {
    auto v = st.for_write(key, now, ValueKind::Set);
    if (!v) return to_reply(v.error());
    MemberSet* s = (*v)->set();
    if (!s) return wrongtype_reply();
    // Only members that were not there yet count. SADD k a bb a on an empty key adds two, with
    // grown = (1 + 32) + (2 + 32) = 67; the second a changes neither number.
    std::int64_t added = 0, grown = 0;
    for (std::size_t i = 2; i < argv.size(); ++i)
      if (s->insert(argv[i]).second) {
        ++added;
        grown += static_cast<std::int64_t>(argv[i].size()) + 32;  // as CacheValue::memory_size counts it
      }
    st.after_write_by(key, grown);
    if (added > 0) st.notify(EV_SET, "sadd", key);
    return RespReply::integer_of(added);
  }
  if (name == "srem") {
    SetRead r = read_set(st, key, now, false);
    if (r.wrong) return wrongtype_reply();
    if (!r.set) return RespReply::integer_of(0);
    // A member named twice counts once, since its second erase returns 0. The write is closed with
    // after_write even if nothing was removed, but the event needs a removal.
    std::int64_t removed = 0;
    for (std::size_t i = 2; i < argv.size(); ++i) removed += static_cast<std::int64_t>(r.set->erase(argv[i]));
    st.after_write(key);
    if (removed > 0) st.notify(EV_SET, "srem", key);
    return RespReply::integer_of(removed);
  }
  if (name == "scard" || name == "sismember" || name == "smismember" || name == "smembers") {
    SetRead r = read_set(st, key, now, true);
    if (r.wrong) return wrongtype_reply();
    if (name == "scard") return RespReply::integer_of(r.set ? static_cast<std::int64_t>(r.set->size()) : 0);
    if (name == "sismember") return RespReply::integer_of(r.set && r.set->contains(argv[2]) ? 1 : 0);
    if (name == "smembers") return set_reply(r.set ? sorted_members(*r.set) : std::vector<Bytes>{});
    std::vector<RespReply> out;
    for (std::size_t i = 2; i < argv.size(); ++i)
      out.push_back(RespReply::integer_of(r.set && r.set->contains(argv[i]) ? 1 : 0));
    return RespReply::array(std::move(out));
  }
  if (name == "spop" || name == "srandmember") return random_members(st, ctx, row, argv);
  if (name == "smove") return smove(st, ctx, argv);
  if (name == "sscan") {
    auto cursor = int_arg(argv[2]);
    if (!cursor || *cursor < 0) return invalid_cursor_reply();
    auto opts = scan_options(argv, 3);
    if (auto* e = std::get_if<RespReply>(&opts)) return *e;
    const auto& o = std::get<ScanOptions>(opts);
    SetRead r = read_set(st, key, now, true);
    if (r.wrong) return wrongtype_reply();
    std::vector<Bytes> items;
    // The whole set is sorted and filtered for each call, and the cursor is applied to the
    // filtered list. The fixed byte order is what lets a later call continue from the cursor of an
    // earlier one.
    if (r.set)
      for (auto& m : sorted_members(*r.set))
        if (!o.pattern || glob_match(*o.pattern, m)) items.push_back(std::move(m));
    auto [page, next] = scan_page(items, static_cast<std::uint64_t>(*cursor), static_cast<std::uint64_t>(o.count));
    return RespReply::array({RespReply::bulk(std::to_string(next)), RespReply::bulk_array(page)});
  }
  return algebra_generic(st, ctx, row, argv);
}

}  // namespace tarvik::cache
