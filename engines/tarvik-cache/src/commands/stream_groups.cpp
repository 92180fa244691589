// Consumer groups of streams: XGROUP XREADGROUP XACK XCLAIM XAUTOCLAIM XPENDING, and the XINFO
// replies about groups and consumers. A group delivers entries to named consumers and keeps
// each delivered, unacknowledged entry pending with its holder, its delivery time and count.

#include "router.hpp"
#include "stream_common.hpp"

namespace tarvik::cache {

namespace {

RespReply integer(std::uint64_t v) { return RespReply::integer_of(static_cast<std::int64_t>(v)); }
RespReply optional_integer(std::optional<std::uint64_t> v) { return v ? integer(*v) : RespReply::null_bulk(); }

std::uint64_t idle_of(const StreamPending& p, std::uint64_t now) { return now > p.delivered_at ? now - p.delivered_at : 0; }

// The group a claim changes; an absent key or group answers like a missing group.
struct GroupRef {
  Stream* stream = nullptr;
  StreamGroup* group = nullptr;
  std::optional<RespReply> refusal;
};

GroupRef group_for_claim(CacheState& st, const Bytes& key, const Bytes& group, std::uint64_t now) {
  StreamRef r = stream_for_update(st, key, now);
  if (r.wrong) return {nullptr, nullptr, wrongtype_reply()};
  if (!r.s) return {nullptr, nullptr, nogroup_reply()};
  auto g = r.s->groups.find(group);
  if (g == r.s->groups.end()) return {nullptr, nullptr, nogroup_reply()};
  return {r.s, &g->second, std::nullopt};
}

RespReply key_missing_long() {
  return RespReply::error(
      "ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to use the MKSTREAM "
      "option to create an empty stream automatically.");
}
RespReply key_missing_short() { return RespReply::error("ERR The XGROUP subcommand requires the key to exist."); }

std::optional<std::uint64_t> count_arg(std::string_view a) {
  auto n = int_arg(a);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*n);
}

// "$" is the stream's last id; anything else an id argument.
// SETID also takes "-" and "+" for the ends of the id space, as clients that rewind a group
// to the start send them; CREATE refuses both.
Parsed<StreamId> group_start_id(const Stream& s, const Bytes& a, bool ends_too = false) {
  if (a == "$") return s.last_id;
  if (ends_too && a == "-") return StreamId{0, 0};
  if (ends_too && a == "+") return StreamId{UINT64_MAX, UINT64_MAX};
  auto id = parse_stream_id_arg(a);
  if (!id) return invalid_stream_id_reply();
  return *id;
}

// ENTRIESREAD n: a count, or -1 for "not known".
Parsed<std::optional<std::uint64_t>> entries_read_arg(const Bytes& a) {
  if (a == "-1") return std::optional<std::uint64_t>();
  if (auto n = count_arg(a)) return std::optional<std::uint64_t>(*n);
  if (auto n = int_arg(a); n && *n < 0) return RespReply::error("ERR value for ENTRIESREAD must be positive or -1");
  return not_integer_reply();
}

CommandOutcome xgroup(CacheState& st, const CommandContext& ctx, Argv& argv) {
  std::string sub = upper_arg(argv[1]);
  if (sub == "HELP")
    return help_reply({"XGROUP <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
                       "CREATE <key> <groupname> <id|$> [option]", "CREATECONSUMER <key> <groupname> <consumer>",
                       "DELCONSUMER <key> <groupname> <consumer>", "DESTROY <key> <groupname>",
                       "SETID <key> <groupname> <id|$> [ENTRIESREAD entries_read]"});
  const bool known = sub == "CREATE" || sub == "SETID" || sub == "DESTROY" || sub == "CREATECONSUMER" ||
                     sub == "DELCONSUMER";
  if (!known) return RespReply::error("ERR unknown subcommand '" + sub + "'. Try XGROUP HELP.");
  if (argv.size() < 4) return RespReply::error("ERR unknown subcommand or wrong number of arguments for '" + sub + "'");
  const Bytes& key = argv[2];
  const Bytes& group = argv[3];
  if (sub == "CREATE") {
    if (argv.size() < 5) return syntax_error_reply();
    bool mkstream = false;
    std::optional<std::uint64_t> entries_read;
    for (std::size_t i = 5; i < argv.size(); ++i) {
      std::string w = upper_arg(argv[i]);
      if (w == "MKSTREAM") {
        mkstream = true;
      } else if (w == "ENTRIESREAD" && i + 1 < argv.size()) {
        auto n = entries_read_arg(argv[++i]);
        if (auto* e = std::get_if<RespReply>(&n)) return *e;
        entries_read = std::get<0>(n);
      } else {
        return syntax_error_reply();
      }
    }
    StreamRef r = stream_for_read(st, key, ctx.now_ms);
    if (r.wrong) return wrongtype_reply();
    if (!r.s && !mkstream) return key_missing_long();
    auto v = st.for_write(key, ctx.now_ms, ValueKind::Stream);
    if (!v) return to_reply(v.error());
    Stream* s = (*v)->stream();
    if (!s) return wrongtype_reply();
    auto id = group_start_id(*s, argv[4]);
    if (auto* e = std::get_if<RespReply>(&id)) {
      st.after_write(key);
      return *e;
    }
    if (s->groups.contains(group)) {
      st.after_write(key);
      return RespReply::error("BUSYGROUP Consumer Group name already exists");
    }
    StreamGroup g;
    g.last_delivered = std::get<StreamId>(id);
    g.entries_read = entries_read;
    s->groups.emplace(group, std::move(g));
    st.after_write(key);
    st.notify(EV_STREAM, "xgroup-create", key);
    return RespReply::ok();
  }
  if (sub == "SETID") {
    std::optional<std::uint64_t> entries_read;
    if (argv.size() == 7 && eq_ignore_case(argv[5], "ENTRIESREAD")) {
      auto n = entries_read_arg(argv[6]);
      if (auto* e = std::get_if<RespReply>(&n)) return *e;
      entries_read = std::get<0>(n);
    } else if (argv.size() != 5) {
      return syntax_error_reply();
    }
    StreamRef r = stream_for_update(st, key, ctx.now_ms);
    if (r.wrong) return wrongtype_reply();
    if (!r.s) return key_missing_short();
    auto id = group_start_id(*r.s, argv[4], true);
    if (auto* e = std::get_if<RespReply>(&id)) return *e;
    auto g = r.s->groups.find(group);
    if (g == r.s->groups.end()) return nogroup_reply();
    g->second.last_delivered = std::get<StreamId>(id);
    g->second.entries_read = entries_read;
    st.after_write(key);
    return RespReply::ok();
  }
  if ((sub == "CREATECONSUMER" || sub == "DELCONSUMER") && argv.size() < 5) return syntax_error_reply();
  StreamRef r = stream_for_update(st, key, ctx.now_ms);
  if (r.wrong) return wrongtype_reply();
  if (!r.s) return key_missing_short();
  if (sub == "DESTROY") {
    bool removed = r.s->groups.erase(group) > 0;
    st.after_write(key);
    return integer(removed ? 1 : 0);
  }
  auto g = r.s->groups.find(group);
  if (g == r.s->groups.end()) return nogroup_reply();
  const Bytes& consumer = argv[4];
  if (sub == "CREATECONSUMER") {
    bool added = g->second.consumers.emplace(consumer, ctx.now_ms).second;
    st.after_write(key);
    return integer(added ? 1 : 0);
  }
  g->second.consumers.erase(consumer);
  std::uint64_t removed = std::erase_if(g->second.pending, [&](const auto& p) { return p.second.consumer == consumer; });
  st.after_write(key);
  return integer(removed);
}

CommandOutcome xreadgroup(CacheState& st, const CommandContext& ctx, Argv& argv) {
  if (!eq_ignore_case(argv[1], "GROUP")) return syntax_error_reply();
  const Bytes& group = argv[2];
  const Bytes& consumer = argv[3];
  auto parsed = parse_read_options(argv, 4, true);
  if (auto* e = std::get_if<RespReply>(&parsed)) return *e;
  const auto& o = std::get<ReadOptions>(parsed);
  if (o.block && ctx.from_script)
    return RespReply::error("ERR xreadgroup command is not allowed with BLOCK option from scripts");
  const std::size_t i = o.first_key, keys = o.keys;
  const std::optional<std::uint64_t> count = o.count;
  const bool noack = o.noack;
  BlockRequest request = o.block_request();
  auto no_group = [&](const Bytes& key) {
    return RespReply::error("NOGROUP No such key '" + strip_key_prefix(ctx, key) + "' or consumer group '" + group +
                            "' in XREADGROUP with GROUP option");
  };
  // Every key, group and id is checked before any group moves: a refusal for a later key must
  // not leave an earlier key's entries delivered (and, with NOACK, lost).
  for (std::size_t k = 0; k < keys; ++k) {
    StreamRef r = stream_for_update(st, argv[i + k], ctx.now_ms);
    if (r.wrong) return wrongtype_reply();
    if (!r.s || !r.s->groups.contains(group)) return no_group(argv[i + k]);
    if (argv[i + keys + k] != ">" && !parse_stream_id_arg(argv[i + keys + k])) return invalid_stream_id_reply();
  }
  std::vector<std::pair<Bytes, RespReply>> results;
  for (std::size_t k = 0; k < keys; ++k) {
    const Bytes& key = argv[i + k];
    const Bytes& id_arg = argv[i + keys + k];
    request.keys.push_back(key);
    StreamRef r = stream_for_update(st, key, ctx.now_ms);
    if (r.wrong) return wrongtype_reply();
    auto g = r.s ? r.s->groups.find(group) : decltype(r.s->groups.end()){};
    if (!r.s || g == r.s->groups.end()) return no_group(key);
    StreamGroup& grp = g->second;
    const std::uint64_t groups = stream_groups_size(*r.s);
    grp.consumers[consumer] = ctx.now_ms;
    std::vector<RespReply> items;
    bool explicit_id = id_arg != ">";
    if (!explicit_id) {
      auto taken = r.s->range(grp.last_delivered, true, StreamId{kMaxSeq, kMaxSeq}, false, count, false);
      std::optional<std::uint64_t> read = grp.entries_read;
      for (const auto* e : taken) read = r.s->entries_read_after(read, e->id);
      grp.entries_read = read;
      for (const auto* e : taken) {
        grp.last_delivered = e->id;
        if (!noack) grp.pending[e->id] = StreamPending{consumer, ctx.now_ms, 1};
        items.push_back(stream_entry_reply(*e));
      }
    } else {
      auto after = parse_stream_id_arg(id_arg);
      if (!after) return invalid_stream_id_reply();
      for (auto it = grp.pending.upper_bound(*after); it != grp.pending.end(); ++it) {
        if (count && items.size() >= *count) break;
        if (it->second.consumer != consumer) continue;
        it->second.delivered_at = ctx.now_ms;
        ++it->second.deliveries;
        auto e = r.s->entries.find(it->first);
        items.push_back(e != r.s->entries.end()
                            ? stream_entry_reply(e->second)
                            : RespReply::array({RespReply::bulk(stream_id_text(it->first)), RespReply::null_array()}));
      }
    }
    after_stream_write(st, key, *r.s, groups);
    if (!items.empty() || explicit_id)
      results.emplace_back(strip_key_prefix(ctx, key), RespReply::array(std::move(items)));
  }
  return read_outcome(std::move(results), o, std::move(request), ctx);
}

CommandOutcome xack(CacheState& st, const CommandContext& ctx, Argv& argv) {
  std::vector<StreamId> ids;
  for (std::size_t i = 3; i < argv.size(); ++i) {
    auto id = parse_stream_id_arg(argv[i]);
    if (!id) return invalid_stream_id_reply();
    ids.push_back(*id);
  }
  StreamRef r = stream_for_update(st, argv[1], ctx.now_ms);
  if (r.wrong) return wrongtype_reply();
  if (!r.s) return integer(0);
  auto g = r.s->groups.find(argv[2]);
  if (g == r.s->groups.end()) return integer(0);
  const std::uint64_t groups = stream_groups_size(*r.s);
  std::uint64_t removed = 0;
  for (auto id : ids) removed += g->second.pending.erase(id);
  after_stream_write(st, argv[1], *r.s, groups);
  return integer(removed);
}

CommandOutcome xclaim(CacheState& st, const CommandContext& ctx, Argv& argv) {
  const Bytes& consumer = argv[3];
  auto min_idle = int_arg(argv[4]);
  if (!min_idle) return not_integer_reply();
  const auto min_idle_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(*min_idle, 0));
  std::vector<StreamId> ids;
  std::size_t i = 5;
  for (; i < argv.size(); ++i) {
    auto id = parse_stream_id_arg(argv[i]);
    if (!id) break;
    ids.push_back(*id);
  }
  std::uint64_t delivery = ctx.now_ms;
  std::optional<std::uint64_t> retry;
  std::optional<StreamId> last_id;
  bool force = false, justid = false;
  for (; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    if (w == "FORCE") {
      force = true;
    } else if (w == "JUSTID") {
      justid = true;
    } else if ((w == "IDLE" || w == "TIME" || w == "RETRYCOUNT") && i + 1 < argv.size()) {
      auto v = count_arg(argv[++i]);
      if (!v) return not_integer_reply();
      if (w == "IDLE") delivery = *v > ctx.now_ms ? 0 : ctx.now_ms - *v;
      else if (w == "TIME") delivery = *v;
      else retry = std::min<std::uint64_t>(*v, static_cast<std::uint64_t>(INT64_MAX));
    } else if (w == "LASTID" && i + 1 < argv.size()) {
      auto id = parse_stream_id_arg(argv[++i]);
      if (!id) return invalid_stream_id_reply();
      last_id = *id;
    } else {
      return syntax_error_reply();
    }
  }
  GroupRef ref = group_for_claim(st, argv[1], argv[2], ctx.now_ms);
  if (ref.refusal) return std::move(*ref.refusal);
  StreamRef r{ref.stream, false};
  StreamGroup& grp = *ref.group;
  const std::uint64_t groups = stream_groups_size(*r.s);
  if (last_id && *last_id > grp.last_delivered) grp.last_delivered = *last_id;
  grp.consumers.emplace(consumer, ctx.now_ms);
  std::vector<RespReply> out;
  auto item = [&](StreamId id) {
    if (justid) return RespReply::bulk(stream_id_text(id));
    return stream_entry_reply(r.s->entries.at(id));
  };
  for (auto id : ids) {
    auto p = grp.pending.find(id);
    const bool exists = r.s->entries.contains(id);
    if (p == grp.pending.end()) {
      if (force && exists) {
        grp.pending[id] = StreamPending{consumer, delivery, retry.value_or(1)};
        out.push_back(item(id));
      }
      continue;
    }
    if (idle_of(p->second, ctx.now_ms) < min_idle_ms) continue;
    if (!exists) {
      grp.pending.erase(p);
      continue;
    }
    p->second.consumer = consumer;
    p->second.delivered_at = delivery;
    if (!justid) ++p->second.deliveries;
    if (retry) p->second.deliveries = *retry;
    out.push_back(item(id));
  }
  after_stream_write(st, argv[1], *r.s, groups);
  return RespReply::array(std::move(out));
}

CommandOutcome xautoclaim(CacheState& st, const CommandContext& ctx, Argv& argv) {
  const Bytes& consumer = argv[3];
  auto min_idle = int_arg(argv[4]);
  if (!min_idle) return not_integer_reply();
  const auto min_idle_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(*min_idle, 0));
  auto start = parse_range_start(argv[5]);
  if (!start) return invalid_stream_id_reply();
  std::uint64_t count = 100;
  bool justid = false;
  for (std::size_t i = 6; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    if (w == "JUSTID") {
      justid = true;
    } else if (w == "COUNT") {
      if (i + 1 >= argv.size()) return syntax_error_reply();
      auto n = int_arg(argv[++i]);
      if (!n) return not_integer_reply();
      if (*n < 1) return RespReply::error("ERR COUNT must be > 0");
      count = static_cast<std::uint64_t>(*n);
    } else {
      return syntax_error_reply();
    }
  }
  GroupRef ref = group_for_claim(st, argv[1], argv[2], ctx.now_ms);
  if (ref.refusal) return std::move(*ref.refusal);
  StreamRef r{ref.stream, false};
  StreamGroup& grp = *ref.group;
  const std::uint64_t groups = stream_groups_size(*r.s);
  grp.consumers.emplace(consumer, ctx.now_ms);
  std::vector<RespReply> claimed, deleted;
  std::uint64_t examined = 0;
  StreamId cursor{};
  auto it = grp.pending.lower_bound(start->id);
  while (it != grp.pending.end()) {
    if (examined == count) {
      cursor = it->first;
      break;
    }
    ++examined;
    if (idle_of(it->second, ctx.now_ms) < min_idle_ms) {
      ++it;
      continue;
    }
    auto e = r.s->entries.find(it->first);
    if (e == r.s->entries.end()) {
      deleted.push_back(RespReply::bulk(stream_id_text(it->first)));
      it = grp.pending.erase(it);
      continue;
    }
    it->second.consumer = consumer;
    it->second.delivered_at = ctx.now_ms;
    ++it->second.deliveries;
    claimed.push_back(justid ? RespReply::bulk(stream_id_text(it->first)) : stream_entry_reply(e->second));
    ++it;
  }
  after_stream_write(st, argv[1], *r.s, groups);
  return RespReply::array({RespReply::bulk(stream_id_text(cursor)), RespReply::array(std::move(claimed)),
                           RespReply::array(std::move(deleted))});
}

CommandOutcome xpending(CacheState& st, const CommandContext& ctx, Argv& argv) {
  StreamRef r = stream_for_read(st, argv[1], ctx.now_ms);
  if (r.wrong) return wrongtype_reply();
  if (!r.s) return nogroup_reply();
  auto g = r.s->groups.find(argv[2]);
  if (g == r.s->groups.end()) return nogroup_reply();
  const StreamGroup& grp = g->second;
  if (argv.size() == 3) {
    if (grp.pending.empty())
      return RespReply::array({integer(0), RespReply::null_bulk(), RespReply::null_bulk(), RespReply::null_bulk()});
    std::map<Bytes, std::uint64_t> holders;
    for (const auto& [id, p] : grp.pending) ++holders[p.consumer];
    std::vector<RespReply> per;
    for (const auto& [c, n] : holders) per.push_back(RespReply::array({RespReply::bulk(c), RespReply::bulk(std::to_string(n))}));
    return RespReply::array({integer(grp.pending.size()), RespReply::bulk(stream_id_text(grp.pending.begin()->first)),
                             RespReply::bulk(stream_id_text(grp.pending.rbegin()->first)), RespReply::array(std::move(per))});
  }
  std::size_t i = 3;
  std::uint64_t min_idle = 0;
  if (eq_ignore_case(argv[3], "IDLE")) {
    if (argv.size() < 5) return syntax_error_reply();
    auto v = count_arg(argv[4]);
    if (!v) return not_integer_reply();
    min_idle = *v;
    i = 5;
  }
  if (i + 2 >= argv.size()) return syntax_error_reply();
  auto lo = parse_range_start(argv[i]);
  auto hi = parse_range_end(argv[i + 1]);
  if (!lo || !hi) return invalid_stream_id_reply();
  auto n = int_arg(argv[i + 2]);
  if (!n) return not_integer_reply();
  const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
  std::optional<Bytes> consumer;
  if (i + 3 < argv.size()) consumer = argv[i + 3];
  if (i + 4 < argv.size()) return syntax_error_reply();
  std::vector<RespReply> out;
  if (lo->id > hi->id) return RespReply::array({});
  for (auto it = grp.pending.lower_bound(lo->id); it != grp.pending.end() && it->first <= hi->id; ++it) {
    if (out.size() >= limit) break;
    if ((lo->exclusive && it->first == lo->id) || (hi->exclusive && it->first == hi->id)) continue;
    if (consumer && it->second.consumer != *consumer) continue;
    const std::uint64_t idle = idle_of(it->second, ctx.now_ms);
    if (idle < min_idle) continue;
    out.push_back(RespReply::array({RespReply::bulk(stream_id_text(it->first)), RespReply::bulk(it->second.consumer),
                                    integer(idle), integer(it->second.deliveries)}));
  }
  return RespReply::array(std::move(out));
}

std::vector<RespReply> pending_items(const StreamGroup& g, const Bytes* holder) {
  std::vector<RespReply> out;
  for (const auto& [id, p] : g.pending) {
    if (holder && p.consumer != *holder) continue;
    if (holder)
      out.push_back(RespReply::array({RespReply::bulk(stream_id_text(id)), integer(p.delivered_at), integer(p.deliveries)}));
    else
      out.push_back(RespReply::array({RespReply::bulk(stream_id_text(id)), RespReply::bulk(p.consumer),
                                      integer(p.delivered_at), integer(p.deliveries)}));
  }
  return out;
}

}  // namespace

RespReply xinfo_groups_reply(const Stream& s) {
  std::vector<RespReply> out;
  for (const auto& [name, g] : s.groups) {
    out.push_back(RespReply::map({RespReply::bulk("name"), RespReply::bulk(name), RespReply::bulk("consumers"),
                                  integer(g.consumers.size()), RespReply::bulk("pending"), integer(g.pending.size()),
                                  RespReply::bulk("last-delivered-id"), RespReply::bulk(stream_id_text(g.last_delivered)),
                                  RespReply::bulk("entries-read"), optional_integer(g.entries_read),
                                  RespReply::bulk("lag"), optional_integer(s.group_lag(g))}));
  }
  return RespReply::array(std::move(out));
}

RespReply xinfo_consumers_reply(const StreamGroup& g, std::uint64_t now) {
  std::vector<RespReply> out;
  for (const auto& [name, seen] : g.consumers) {
    std::uint64_t held = 0;
    for (const auto& [id, p] : g.pending) held += p.consumer == name ? 1 : 0;
    const std::uint64_t idle = now > seen ? now - seen : 0;
    out.push_back(RespReply::map({RespReply::bulk("name"), RespReply::bulk(name), RespReply::bulk("pending"),
                                  integer(held), RespReply::bulk("idle"), integer(idle), RespReply::bulk("inactive"),
                                  integer(idle)}));
  }
  return RespReply::array(std::move(out));
}

RespReply xinfo_full_groups_reply(const Stream& s) {
  std::vector<RespReply> out;
  for (const auto& [name, g] : s.groups) {
    std::vector<RespReply> consumers;
    for (const auto& [c, seen] : g.consumers) {
      auto held = pending_items(g, &c);
      consumers.push_back(RespReply::map({RespReply::bulk("name"), RespReply::bulk(c), RespReply::bulk("seen-time"),
                                          integer(seen), RespReply::bulk("active-time"), integer(seen),
                                          RespReply::bulk("pel-count"), integer(held.size()), RespReply::bulk("pending"),
                                          RespReply::array(std::move(held))}));
    }
    out.push_back(RespReply::map({RespReply::bulk("name"), RespReply::bulk(name), RespReply::bulk("last-delivered-id"),
                                  RespReply::bulk(stream_id_text(g.last_delivered)), RespReply::bulk("entries-read"),
                                  optional_integer(g.entries_read), RespReply::bulk("lag"),
                                  optional_integer(s.group_lag(g)), RespReply::bulk("pel-count"),
                                  integer(g.pending.size()), RespReply::bulk("pending"),
                                  RespReply::array(pending_items(g, nullptr)), RespReply::bulk("consumers"),
                                  RespReply::array(std::move(consumers))}));
  }
  return RespReply::array(std::move(out));
}

std::optional<CommandOutcome> stream_group_command(CacheState& st, const CommandContext& ctx, std::string_view name,
                                                   Argv& argv) {
  if (name == "xgroup") return xgroup(st, ctx, argv);
  if (name == "xreadgroup") return xreadgroup(st, ctx, argv);
  if (name == "xack") return xack(st, ctx, argv);
  if (name == "xclaim") return xclaim(st, ctx, argv);
  if (name == "xautoclaim") return xautoclaim(st, ctx, argv);
  if (name == "xpending") return xpending(st, ctx, argv);
  return std::nullopt;
}

}  // namespace tarvik::cache
