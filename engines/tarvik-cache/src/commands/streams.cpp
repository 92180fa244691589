// Stream commands: XADD XLEN XDEL XTRIM XRANGE XREVRANGE XREAD XSETID XINFO. The consumer-group
// commands live in stream_groups.cpp and are reached through the same handler.

#include <charconv>

#include "router.hpp"
#include "stream_common.hpp"

namespace tarvik::cache {

namespace {

// Parses one half of a stream id as an unsigned 64-bit number. The whole text has to be digits
// after at most one leading plus sign: "+7" gives 7, while "++7", "7x" and "-7" give nothing,
// since from_chars takes no sign for an unsigned type and must stop exactly at the end. A value
// too large for 64 bits comes back as an error code, so it is refused and does not wrap.
std::optional<std::uint64_t> u64_part(std::string_view t) {
  if (t.empty() || t == "+" || t == "-") return std::nullopt;
  if (t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Both limits may be set at once, and a repeated option overwrites the earlier value. next is the
// argv index of the first word the trim parser did not consume, which is where xadd looks for the
// entry id.
struct TrimOptions {
  std::optional<std::uint64_t> maxlen;
  std::optional<StreamId> minid;
  std::size_t next = 0;
};

// Consumes trim clauses from index i until a word is neither MAXLEN nor MINID. For "XADD k MAXLEN
// ~ 1000 LIMIT 50 * f v" it starts at 2, skips the "~" at 3, takes 1000 from 4, steps over LIMIT
// and its number, and stops with next at 7, the "*". No clause at all is a valid result, so
// callers that need one check for it.
Parsed<TrimOptions> parse_trim_options(const Argv& argv, std::size_t i) {
  TrimOptions o;
  while (i < argv.size()) {
    std::string w = upper_arg(argv[i]);
    if (w != "MAXLEN" && w != "MINID") break;
    std::size_t v = i + 1;
    // The exactness mark is optional and is not recorded, so "=" and "~" lead to the same options.
    if (v < argv.size() && (argv[v] == "=" || argv[v] == "~")) ++v;
    if (v >= argv.size()) return syntax_error_reply();
    if (w == "MAXLEN") {
      auto n = int_arg(argv[v]);
      if (!n) return not_integer_reply();
      if (*n < 0) return RespReply::error("ERR The MAXLEN argument must be >= 0.");
      o.maxlen = static_cast<std::uint64_t>(*n);
    } else {
      auto id = parse_stream_id_arg(argv[v]);
      if (!id) return invalid_stream_id_reply();
      o.minid = *id;
    }
    i = v + 1;
    // The LIMIT number has to be an integer, but it is not stored and has no effect on the result.
    if (i < argv.size() && eq_ignore_case(argv[i], "LIMIT")) {
      if (i + 1 >= argv.size()) return syntax_error_reply();
      if (!int_arg(argv[i + 1])) return not_integer_reply();
      i += 2;
    }
  }
  o.next = i;
  return o;
}

RespReply entries_reply(const std::vector<const StreamEntry*>& es) {
  std::vector<RespReply> out;
  out.reserve(es.size());
  for (const auto* e : es) out.push_back(stream_entry_reply(*e));
  return RespReply::array(std::move(out));
}

// Options, id and field count are all checked before for_write, which can create the key, so a
// malformed command changes nothing. After that the order is: size the groups, add the entry,
// measure it, trim, report the size change, notify.
CommandOutcome xadd(CacheState& st, const CommandContext& ctx, Argv& argv) {
  const Bytes& key = argv[1];
  const bool nomkstream = argv.size() > 2 && eq_ignore_case(argv[2], "NOMKSTREAM");
  auto trim = parse_trim_options(argv, nomkstream ? 3 : 2);
  if (auto* e = std::get_if<RespReply>(&trim)) return *e;
  const auto& t = std::get<TrimOptions>(trim);
  if (t.next >= argv.size()) return syntax_error_reply();
  NewStreamId wanted;
  // For "*" wanted stays as it was constructed. In the other forms, "5" becomes the complete id
  // 5-0, and "5-*" parses to 5 with the largest sequence and is then marked AutoSeq.
  if (argv[t.next] != "*") {
    auto id = parse_stream_id_arg(argv[t.next]);
    if (!id) return invalid_stream_id_reply();
    // Only "ms-*" asks for a sequence: an id written out with the largest sequence is stored as
    // written, not taken as a request for the next one.
    wanted.kind = argv[t.next].ends_with("-*") ? NewStreamId::Kind::AutoSeq : NewStreamId::Kind::Complete;
    wanted.id = *id;
  }
  // Counts the words after the id, which must form field and value pairs. With next at 7 and ten
  // words in argv, rest is 2, one pair.
  const std::size_t rest = argv.size() - t.next - 1;
  if (rest == 0 || rest % 2 != 0) return RespReply::error("ERR wrong number of arguments for 'xadd' command");
  // Refused before the key is looked up: it would leave an empty stream behind. The stream's
  // own check gives the same text.
  if (wanted.kind == NewStreamId::Kind::Complete && wanted.id == StreamId{})
    return RespReply::error("ERR The ID specified in XADD must be greater than 0-0");
  // With NOMKSTREAM a missing key has to be noticed through a read lookup, because for_write below
  // would create it.
  if (nomkstream) {
    StreamRef r = stream_for_read(st, key, ctx.now_ms);
    if (r.wrong) return wrongtype_reply();
    if (!r.s) return RespReply::null_bulk();
  }
  auto v = st.for_write(key, ctx.now_ms, ValueKind::Stream);
  if (!v) return to_reply(v.error());
  Stream* s = (*v)->stream();
  if (!s) return wrongtype_reply();
  // A vector of pairs keeps the fields in the order given and keeps repeated field names.
  std::vector<std::pair<Bytes, Bytes>> pairs;
  for (std::size_t i = t.next + 1; i + 1 < argv.size(); i += 2) pairs.emplace_back(argv[i], argv[i + 1]);
  // Taken before the stream changes, because after_stream_write works out the size change from
  // this earlier figure.
  const std::uint64_t groups = stream_groups_size(*s);
  auto id = s->add_entry(wanted, std::move(pairs), ctx.now_ms);
  if (!id) {
    after_stream_write(st, key, *s, groups);
    return RespReply::error(id.error());
  }
  // Measured before the trim, which may take the new entry itself (MAXLEN 0).
  const std::uint64_t grown = stream_entry_size(s->entries.at(*id));
  std::uint64_t freed = 0;
  s->trim(t.maxlen, t.minid, &freed);
  after_stream_write(st, key, *s, groups, grown, freed);
  st.notify(EV_STREAM, "xadd", key);
  return RespReply::bulk(stream_id_text(*id));
}

// The reverse form takes its bounds in the opposite order, high end first, so the indexes swap
// while lo and hi keep their meaning. Only the last argument of range tells it to walk backwards.
CommandOutcome xrange(CacheState& st, const CommandContext& ctx, Argv& argv, bool reverse) {
  auto lo = parse_range_start(argv[reverse ? 3 : 2]);
  auto hi = parse_range_end(argv[reverse ? 2 : 3]);
  if (!lo || !hi) return invalid_stream_id_reply();
  std::optional<std::uint64_t> count;
  if (argv.size() > 4) {
    if (argv.size() != 6 || !eq_ignore_case(argv[4], "COUNT")) return syntax_error_reply();
    auto n = int_arg(argv[5]);
    if (!n) return not_integer_reply();
    // Answered before the key is looked up, so a COUNT below 1 gives a null array whatever the key
    // holds.
    if (*n < 1) return RespReply::null_array();
    count = static_cast<std::uint64_t>(*n);
  }
  StreamRef r = stream_for_read(st, argv[1], ctx.now_ms);
  if (r.wrong) return wrongtype_reply();
  // A missing key and a start above the end both give an empty array, not an error and not a null.
  if (!r.s || lo->id > hi->id) return RespReply::array({});
  return entries_reply(r.s->range(lo->id, lo->exclusive, hi->id, hi->exclusive, count, reverse));
}

// Goes through the keys once, collecting entries for an immediate reply and, alongside, the
// request needed to wait if nothing is found. read_outcome then picks between the two.
CommandOutcome xread(CacheState& st, const CommandContext& ctx, Argv& argv) {
  auto parsed = parse_read_options(argv, 1, false);
  if (auto* e = std::get_if<RespReply>(&parsed)) return *e;
  const auto& o = std::get<ReadOptions>(parsed);
  if (o.block && ctx.from_script)
    return RespReply::error("ERR xread command is not allowed with BLOCK option from scripts");
  // Keys and ids are two runs of equal length. In "XREAD STREAMS a b 5-0 $" the first key is at 2,
  // keys is 2 and the first id is at 4, so key k pairs with the id at 4 + k.
  const std::size_t i = o.first_key, keys = o.keys, first_id = i + keys;
  const std::optional<std::uint64_t> count = o.count;
  BlockRequest request = o.block_request();
  std::vector<std::pair<Bytes, RespReply>> results;
  for (std::size_t k = 0; k < keys; ++k) {
    const Bytes& key = argv[i + k];
    const Bytes& id_arg = argv[first_id + k];
    // A repeated key uses the id slot of its first occurrence: in "XREAD STREAMS a a $ $" both
    // rounds record position 4.
    std::size_t first_same = k;
    for (std::size_t j = 0; j < k; ++j)
      if (argv[i + j] == key) {
        first_same = j;
        break;
      }
    const std::size_t position = first_id + first_same;
    // Added before the lookup, so that a key which is missing, or passed over below, is still
    // waited on.
    request.keys.push_back(key);
    StreamRef r = stream_for_update(st, key, ctx.now_ms);
    // A read woken by a write passes over a key that now holds another kind and waits on it,
    // as a blocked pop does: only a fresh read is answered WRONGTYPE.
    if (r.wrong && ctx.woken) continue;
    if (r.wrong) return wrongtype_reply();
    if (!r.s) {
      // On a missing stream "$" is fixed as 0-0, so the first entry ever added counts as new.
      if (id_arg == "$") request.positions.emplace_back(position, "0-0");
      continue;
    }
    std::vector<const StreamEntry*> got;
    if (id_arg == "$") {
      // Pins "$" to the last id as it stands now. Left as "$", it would be resolved again on a
      // later run and would skip the entry that arrived in between.
      request.positions.emplace_back(position, stream_id_text(r.s->last_id));
      continue;  // only entries added after now
    }
    // "+" asks for the newest entry alone. A count of 0, which parse_read_options produces for any
    // COUNT below 1, suppresses even that one.
    if (id_arg == "+") {
      if (!r.s->entries.empty() && (!count || *count > 0)) got.push_back(&r.s->entries.rbegin()->second);
    } else {
      auto start = parse_stream_id_arg(id_arg);
      if (!start) return invalid_stream_id_reply();
      // The start is exclusive, because the caller passes the last id it has already seen.
      got = r.s->range(*start, true, StreamId{kMaxSeq, kMaxSeq}, false, count, false);
    }
    // A stream with nothing to give is left out of the results, so an empty results list means
    // that no key had data.
    if (!got.empty()) results.emplace_back(strip_key_prefix(ctx, key), entries_reply(got));
  }
  return read_outcome(std::move(results), o, std::move(request), ctx);
}

// Every check comes before the first assignment, so a refused command leaves the stream's last id
// and counters as they were.
CommandOutcome xsetid(CacheState& st, const CommandContext& ctx, Argv& argv) {
  auto last = parse_stream_id_arg(argv[2]);
  if (!last) return invalid_stream_id_reply();
  StreamRef r = stream_for_update(st, argv[1], ctx.now_ms);
  if (r.wrong) return wrongtype_reply();
  if (!r.s) return RespReply::error("ERR no such key");
  // The new last id may equal the top entry's id but not be below it, or a later generated id
  // could collide with or precede a stored entry.
  if (!r.s->entries.empty() && *last < r.s->entries.rbegin()->first)
    return RespReply::error("ERR The ID specified in XSETID is smaller than the target stream top item");
  std::optional<std::uint64_t> added;
  std::optional<StreamId> max_deleted;
  // Options come in name and value pairs; a name without a value is a syntax error, and a repeated
  // option keeps the last value.
  for (std::size_t i = 3; i < argv.size(); i += 2) {
    if (i + 1 >= argv.size()) return syntax_error_reply();
    std::string w = upper_arg(argv[i]);
    if (w == "ENTRIESADDED") {
      auto n = int_arg(argv[i + 1]);
      if (!n || *n < 0) return not_integer_reply();
      added = static_cast<std::uint64_t>(*n);
    } else if (w == "MAXDELETEDID") {
      auto id = parse_stream_id_arg(argv[i + 1]);
      if (!id) return invalid_stream_id_reply();
      max_deleted = *id;
    } else {
      return syntax_error_reply();
    }
  }
  // The counters must still describe the stream: it has had at least as many entries as it
  // holds, and nothing above its last id was ever deleted.
  if (added && *added < r.s->entries.size())
    return RespReply::error("ERR The entries_added specified in XSETID is smaller than the target stream length");
  if (max_deleted && *last < *max_deleted)
    return RespReply::error("ERR The ID specified in XSETID is smaller than the provided max_deleted_entry_id");
  r.s->last_id = *last;
  if (added) r.s->added = *added;
  if (max_deleted) r.s->max_deleted = *max_deleted;
  st.after_write(argv[1]);
  return RespReply::ok();
}

// Builds a flat list in which names and values alternate, as RespReply::map expects, so anything
// added must be pushed in pairs. The two radix-tree figures are constants, not measurements. In
// the full form "groups" is a detailed reply, in the short form just a number.
RespReply xinfo_stream_reply(const Stream& s, bool full, std::uint64_t count) {
  auto i = [](std::uint64_t v) { return RespReply::integer_of(static_cast<std::int64_t>(v)); };
  std::vector<RespReply> m = {
      RespReply::bulk("length"), i(s.entries.size()),
      RespReply::bulk("radix-tree-keys"), i(1),
      RespReply::bulk("radix-tree-nodes"), i(2),
      RespReply::bulk("last-generated-id"), RespReply::bulk(stream_id_text(s.last_id)),
      RespReply::bulk("max-deleted-entry-id"), RespReply::bulk(stream_id_text(s.max_deleted)),
      RespReply::bulk("entries-added"), i(s.added),
      RespReply::bulk("recorded-first-entry-id"),
      RespReply::bulk(stream_id_text(s.entries.empty() ? StreamId{} : s.entries.begin()->first)),
  };
  if (!full) {
    m.push_back(RespReply::bulk("groups"));
    m.push_back(i(s.groups.size()));
    m.push_back(RespReply::bulk("first-entry"));
    m.push_back(s.entries.empty() ? RespReply::null_bulk() : stream_entry_reply(s.entries.begin()->second));
    m.push_back(RespReply::bulk("last-entry"));
    m.push_back(s.entries.empty() ? RespReply::null_bulk() : stream_entry_reply(s.entries.rbegin()->second));
  } else {
    std::vector<RespReply> es;
    for (const auto& [id, e] : s.entries) {
      // A count of 0 means no limit here, unlike in xread.
      if (count != 0 && es.size() >= count) break;
      es.push_back(stream_entry_reply(e));
    }
    m.push_back(RespReply::bulk("entries"));
    m.push_back(RespReply::array(std::move(es)));
    m.push_back(RespReply::bulk("groups"));
    m.push_back(xinfo_full_groups_reply(s));
  }
  return RespReply::map(std::move(m));
}

// The key is looked up before the subcommand is matched, so an unknown subcommand on a missing key
// is answered with "no such key". HELP needs no key and is handled first.
CommandOutcome xinfo(CacheState& st, const CommandContext& ctx, Argv& argv) {
  std::string sub = upper_arg(argv[1]);
  if (sub == "HELP")
    return help_reply({"XINFO <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "CONSUMERS <key> <groupname>",
                       "GROUPS <key>", "STREAM <key> [FULL [COUNT <count>]]"});
  if (argv.size() == 2)
    return RespReply::error("ERR unknown subcommand or wrong number of arguments for '" + sub + "'");
  StreamRef r = stream_for_read(st, argv[2], ctx.now_ms);
  if (r.wrong) return wrongtype_reply();
  if (!r.s) return RespReply::error("ERR no such key");
  if (sub == "STREAM") {
    bool full = argv.size() > 3 && eq_ignore_case(argv[3], "FULL");
    std::uint64_t count = 10;
    // Only three, four or six words are accepted: plain, FULL, or FULL with COUNT and its number.
    if (argv.size() == 5 || argv.size() > 6) return syntax_error_reply();
    if (argv.size() == 6) {
      if (!eq_ignore_case(argv[4], "COUNT")) return syntax_error_reply();
      auto n = int_arg(argv[5]);
      if (!n) return not_integer_reply();
      // A negative COUNT becomes 0, which lists every entry; without COUNT the full form stops at
      // 10.
      count = *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
    }
    return xinfo_stream_reply(*r.s, full, count);
  }
  if (sub == "GROUPS") return xinfo_groups_reply(*r.s);
  if (sub == "CONSUMERS") {
    if (argv.size() < 4) return syntax_error_reply();
    auto g = r.s->groups.find(argv[3]);
    if (g == r.s->groups.end()) return nogroup_reply();
    return xinfo_consumers_reply(g->second, ctx.now_ms);
  }
  return RespReply::error("ERR unknown subcommand '" + sub + "'. Try XINFO HELP.");
}

}  // namespace

// Splits at the first dash. "5" gives 5-0, "5-3" gives 5-3, and "5-*" gives 5 with the largest
// sequence, so a caller that must tell the last form from a written-out maximum has to look at the
// text again, as xadd does. "-5", "5-" and "5-3-1" are refused.
std::optional<StreamId> parse_stream_id_arg(std::string_view a) {
  auto dash = a.find('-');
  if (dash == std::string_view::npos) {
    auto ms = u64_part(a);
    if (!ms) return std::nullopt;
    return StreamId{*ms, 0};
  }
  auto ms = u64_part(a.substr(0, dash));
  std::string_view seq_text = a.substr(dash + 1);
  if (!ms || seq_text.empty()) return std::nullopt;
  if (seq_text == "*") return StreamId{*ms, kMaxSeq};
  auto seq = u64_part(seq_text);
  if (!seq) return std::nullopt;
  return StreamId{*ms, *seq};
}

// A leading "(" makes the bound exclusive and must be followed by a real id: "(-" and "(+" are
// refused, because the id parser accepts neither sign alone.
std::optional<StreamBound> parse_range_start(std::string_view a) {
  if (a == "-") return StreamBound{StreamId{}, false};
  if (a == "+") return StreamBound{StreamId{kMaxSeq, kMaxSeq}, false};
  if (!a.empty() && a[0] == '(') {
    auto id = parse_stream_id_arg(a.substr(1));
    if (!id) return std::nullopt;
    return StreamBound{*id, true};
  }
  auto id = parse_stream_id_arg(a);
  if (!id) return std::nullopt;
  return StreamBound{*id, false};
}

std::optional<StreamBound> parse_range_end(std::string_view a) {
  auto b = parse_range_start(a);
  // A bare millisecond value as the end covers that whole millisecond: "5" becomes 5 with the
  // largest sequence, while "5-0" stays exactly 5-0.
  if (b && !b->exclusive && a != "-" && a != "+" && a.find('-') == std::string_view::npos) b->id.seq = kMaxSeq;
  return b;
}

RespReply invalid_stream_id_reply() {
  return RespReply::error("ERR Invalid stream ID specified as stream command argument");
}
RespReply nogroup_reply() { return RespReply::error("NOGROUP No such key or consumer group"); }

// An entry is a two-element array: the id, then one flat list of alternating fields and values.
RespReply stream_entry_reply(const StreamEntry& e) {
  std::vector<RespReply> fields;
  fields.reserve(e.fields.size() * 2);
  for (const auto& [f, v] : e.fields) {
    fields.push_back(RespReply::bulk(f));
    fields.push_back(RespReply::bulk(v));
  }
  return RespReply::array({RespReply::bulk(stream_id_text(e.id)), RespReply::array(std::move(fields))});
}

// There are three outcomes: a stream, a missing key (null pointer, wrong unset), and a key of
// another kind (null pointer, wrong set). Callers test wrong first, since the pointer alone cannot
// tell the last two apart.
StreamRef stream_for_read(CacheState& st, const Bytes& key, std::uint64_t now) {
  CacheValue* v = st.lookup_read(key, now);
  if (!v) return {};
  if (auto* s = v->stream()) return {s, false};
  return {nullptr, true};
}

// Reports the net size change of a write. With groups at 60 before and after, 40 bytes grown and
// 100 freed, delta is (60 + 40) - (60 + 100) = -60. Both sums are cast to signed before the
// subtraction so that a shrinking stream gives a negative number.
void after_stream_write(CacheState& st, const Bytes& key, const Stream& s, std::uint64_t groups_before,
                        std::uint64_t grown, std::uint64_t freed) {
  const auto delta = static_cast<std::int64_t>(stream_groups_size(s) + grown) -
                     static_cast<std::int64_t>(groups_before + freed);
  st.after_write_by(key, delta);
}

// Same three outcomes as stream_for_read, but the value comes from value_mut, for callers that may
// change the stream.
StreamRef stream_for_update(CacheState& st, const Bytes& key, std::uint64_t now) {
  CacheValue* v = st.value_mut(key, now);
  if (!v) return {};
  if (auto* s = v->stream()) return {s, false};
  return {nullptr, true};
}

// BLOCK 0 means waiting without a time limit, so it maps to an empty timeout; BLOCK 500 gives 500.
// The caller fills in the keys and positions.
BlockRequest ReadOptions::block_request() const {
  BlockRequest r;
  if (block) r.timeout_ms = *block == 0 ? std::nullopt : std::optional<std::uint64_t>(*block);
  return r;
}

// On success the caller may index first_key up to first_key + 2 * keys - 1 without further checks.
// For "XREAD COUNT 2 STREAMS a b 0 $" first_key is 4, four words remain, and keys is 2.
Parsed<ReadOptions> parse_read_options(const Argv& argv, std::size_t first, bool allow_noack) {
  ReadOptions o;
  std::size_t i = first;
  bool streams = false;
  for (; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    if (w == "STREAMS") {
      streams = true;
      ++i;
      break;
    }
    if (w == "NOACK" && allow_noack) {
      o.noack = true;
      continue;
    }
    // COUNT or BLOCK as the very last word has no value and falls through to the syntax error.
    if ((w == "COUNT" || w == "BLOCK") && i + 1 < argv.size()) {
      auto n = int_arg(argv[++i]);
      if (!n) return not_integer_reply();
      if (w == "COUNT") {
        // Zero is kept apart from an unset count: unset means no limit.
        o.count = *n < 1 ? 0 : static_cast<std::uint64_t>(*n);
      } else {
        if (*n < 0) return RespReply::error("ERR timeout is negative");
        o.block = *n;
      }
      continue;
    }
    return syntax_error_reply();
  }
  if (!streams) return syntax_error_reply();
  const std::size_t n = argv.size() - i;
  if (n == 0 || n % 2 != 0)
    return RespReply::error(
        "ERR Unbalanced 'xread' list of streams: for each stream key an ID or '$' must be specified.");
  o.first_key = i;
  o.keys = n / 2;
  return o;
}

// Data wins over BLOCK: the command waits only when results is empty, BLOCK was given and the
// context permits it. Otherwise an empty read is a null array.
CommandOutcome read_outcome(std::vector<std::pair<Bytes, RespReply>> results, const ReadOptions& o,
                            BlockRequest request, const CommandContext& ctx) {
  if (!results.empty()) {
    std::vector<RespReply> out;
    for (auto& [k, entries] : results) {
      // From protocol 3 on, keys and entries alternate in one flat list for a map; older protocols
      // get an array of two-element arrays.
      if (ctx.protocol >= 3) {
        out.push_back(RespReply::bulk(k));
        out.push_back(std::move(entries));
      } else {
        out.push_back(RespReply::array({RespReply::bulk(k), std::move(entries)}));
      }
    }
    return ctx.protocol >= 3 ? RespReply::map(std::move(out)) : RespReply::array(std::move(out));
  }
  if (o.block && ctx.may_block) return CommandOutcome::blocked(std::move(request));
  return RespReply::null_array();
}

// Matches the lower-case name from the command row. Names not handled here go to
// stream_group_command, whose empty result means it does not know the name either.
CommandOutcome stream_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row, Argv& argv) {
  const std::string_view name = row.name;
  if (name == "xadd") return xadd(st, ctx, argv);
  if (name == "xrange") return xrange(st, ctx, argv, false);
  if (name == "xrevrange") return xrange(st, ctx, argv, true);
  if (name == "xread") return xread(st, ctx, argv);
  if (name == "xsetid") return xsetid(st, ctx, argv);
  if (name == "xinfo") return xinfo(st, ctx, argv);
  if (name == "xlen") {
    StreamRef r = stream_for_read(st, argv[1], ctx.now_ms);
    if (r.wrong) return wrongtype_reply();
    return RespReply::integer_of(r.s ? static_cast<std::int64_t>(r.s->entries.size()) : 0);
  }
  if (name == "xdel") {
    // All ids are parsed before any is removed, so one bad id means nothing is deleted.
    std::vector<StreamId> ids;
    for (std::size_t i = 2; i < argv.size(); ++i) {
      auto id = parse_stream_id_arg(argv[i]);
      if (!id) return invalid_stream_id_reply();
      ids.push_back(*id);
    }
    StreamRef r = stream_for_update(st, argv[1], ctx.now_ms);
    if (r.wrong) return wrongtype_reply();
    if (!r.s) return RespReply::integer_of(0);
    std::int64_t removed = 0;
    std::uint64_t freed = 0;
    for (auto id : ids) removed += r.s->remove(id, &freed) ? 1 : 0;
    // The group size is read after the removal and passed as the earlier figure, so the group
    // terms cancel and the change is just minus freed.
    after_stream_write(st, argv[1], *r.s, stream_groups_size(*r.s), 0, freed);
    if (removed > 0) st.notify(EV_STREAM, "xdel", argv[1]);
    return RespReply::integer_of(removed);
  }
  if (name == "xtrim") {
    auto trim = parse_trim_options(argv, 2);
    if (auto* e = std::get_if<RespReply>(&trim)) return *e;
    const auto& t = std::get<TrimOptions>(trim);
    // Unlike in xadd, nothing may follow the trim clauses and at least one limit is required.
    if (t.next != argv.size() || (!t.maxlen && !t.minid)) return syntax_error_reply();
    StreamRef r = stream_for_update(st, argv[1], ctx.now_ms);
    if (r.wrong) return wrongtype_reply();
    if (!r.s) return RespReply::integer_of(0);
    std::uint64_t freed = 0;
    std::uint64_t removed = r.s->trim(t.maxlen, t.minid, &freed);
    after_stream_write(st, argv[1], *r.s, stream_groups_size(*r.s), 0, freed);
    if (removed > 0) st.notify(EV_STREAM, "xtrim", argv[1]);
    return RespReply::integer_of(static_cast<std::int64_t>(removed));
  }
  if (auto out = stream_group_command(st, ctx, name, argv)) return std::move(*out);
  return RespReply::error("ERR unknown command '" + std::string(name) + "'");
}

}  // namespace tarvik::cache
