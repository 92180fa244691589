// A stream with everything beside its entries: last generated id, entries-added counter,
// largest deleted id, and its consumer groups with their consumers and pending entries.

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "redis/key_dump.hpp"

namespace tarvik::inline migrate {
namespace {

// Must equal the COUNT written in the XRANGE and XPENDING commands. A shorter page is taken as the
// last, so a value above that COUNT would end the reading after one page.
constexpr std::size_t kPage = 1000;

std::string text_or(const ReplyMap& m, std::string_view name, std::string fallback) {
  if (const RedisReply* r = map_find(m, name))
    if (auto b = reply_to_bytes(*r)) return *b;
  return fallback;
}

std::optional<std::int64_t> int_of(const ReplyMap& m, std::string_view name) {
  const RedisReply* r = map_find(m, name);
  return r ? reply_to_i64(*r) : std::nullopt;
}

// A stream id as its two numbers, so that ids order as the stream orders them ("10-0" after
// "9-0"). A text that is no id orders first; the source gives none.
std::pair<std::uint64_t, std::uint64_t> id_order(std::string_view id) {
  std::pair<std::uint64_t, std::uint64_t> out{0, 0};
  const std::size_t dash = id.find('-');
  // Without a dash, min() turns npos into the full length, so "5" gives 5 and 0. A number that
  // cannot be parsed stays 0.
  std::from_chars(id.data(), id.data() + std::min(dash, id.size()), out.first);
  if (dash != std::string_view::npos) std::from_chars(id.data() + dash + 1, id.data() + id.size(), out.second);
  return out;
}

}  // namespace

// The order is a contract with read_stream, which takes reply 0 as the stream's info, 1 as the
// first page of entries and 2 as the groups.
void push_stream_head(std::vector<RedisCommand>& out, const RedisBytes& key) {
  out.push_back({"XINFO", "STREAM", key});
  out.push_back({"XRANGE", key, "-", "+", "COUNT", "1000"});
  out.push_back({"XINFO", "GROUPS", key});
}

// Given first, it uses those three replies and queries only for further pages, consumers and
// pending entries; with null it sends everything itself. Replies of an unexpected shape give
// KeyChanged, while a failed query gives an error.
StreamRead read_stream(CommandRunner& runner, const RedisBytes& key, const RedisReply* first) {
  auto ask = [&](std::size_t slot, const RedisCommand& c) -> std::expected<RedisReply, std::string> {
    if (first) return first[slot];
    return runner.query(c);
  };
  auto info = ask(0, {"XINFO", "STREAM", key});
  if (!info) return std::unexpected(info.error());
  auto m = info->is_error() ? std::nullopt : reply_to_map(*info);
  if (!m) return KeyChanged{};
  StreamDump d;
  const std::int64_t length = int_of(*m, "length").value_or(0);
  d.last_generated_id = text_or(*m, "last-generated-id", "0-0");
  // Without a counter from the source, the length stands in, as if no entry had ever been removed.
  d.entries_added = int_of(*m, "entries-added").value_or(length);
  d.max_deleted_id = text_or(*m, "max-deleted-entry-id", "0-0");

  std::string start = "-";
  for (bool head = true;; head = false) {
    auto r = head ? ask(1, {"XRANGE", key, start, "+", "COUNT", "1000"})
                  : runner.query({"XRANGE", key, start, "+", "COUNT", "1000"});
    if (!r) return std::unexpected(r.error());
    if (!r->is_array()) return KeyChanged{};
    for (const auto& e : r->elements) {
      if (!e.is_array() || e.elements.size() != 2) return KeyChanged{};
      auto id = reply_to_bytes(e.elements[0]);
      auto fields = reply_to_byte_list(e.elements[1]);
      if (!id || !fields) return KeyChanged{};
      d.entries.push_back({std::move(*id), std::move(*fields)});
    }
    if (r->elements.size() < kPage) break;
    // "(" makes the start exclusive, so the last entry is not read twice. A stream of exactly 1000
    // entries costs one more query, whose empty page ends the loop.
    start = "(" + d.entries.back().id;
  }
  // The length was read before the entries, so a different count shows that the stream was written
  // in between.
  if (static_cast<std::int64_t>(d.entries.size()) != length) return KeyChanged{};

  auto groups = ask(2, {"XINFO", "GROUPS", key});
  if (!groups) return std::unexpected(groups.error());
  if (!groups->is_array()) return KeyChanged{};
  for (const auto& g : groups->elements) {
    auto gm = reply_to_map(g);
    if (!gm) return KeyChanged{};
    GroupDump group;
    group.name = text_or(*gm, "name", "");
    group.last_delivered_id = text_or(*gm, "last-delivered-id", "0-0");
    // A count that is absent stays unset, and the restore then leaves ENTRIESREAD out.
    group.entries_read = int_of(*gm, "entries-read");

    auto consumers = runner.query({"XINFO", "CONSUMERS", key, group.name});
    if (!consumers) return std::unexpected(consumers.error());
    if (!consumers->is_array()) return KeyChanged{};
    for (const auto& c : consumers->elements)
      if (auto cm = reply_to_map(c))
        if (const RedisReply* name = map_find(*cm, "name"))
          if (auto b = reply_to_bytes(*name)) group.consumers.push_back(std::move(*b));
    // Consumers here and groups below are sorted, so the order of the server's replies does not
    // show in the dump.
    std::ranges::sort(group.consumers);

    std::string from = "-";
    for (;;) {
      auto p = runner.query({"XPENDING", key, group.name, from, "+", "1000"});
      if (!p) return std::unexpected(p.error());
      if (!p->is_array()) return KeyChanged{};
      for (const auto& e : p->elements) {
        // Each row holds id, consumer, idle milliseconds and delivery count, the values XCLAIM
        // needs to rebuild it.
        if (!e.is_array() || e.elements.size() != 4) return KeyChanged{};
        auto id = reply_to_bytes(e.elements[0]);
        auto consumer = reply_to_bytes(e.elements[1]);
        auto idle = reply_to_i64(e.elements[2]);
        auto count = reply_to_i64(e.elements[3]);
        if (!id || !consumer || !idle || !count) return KeyChanged{};
        group.pending.push_back({std::move(*id), std::move(*consumer), *idle, *count});
      }
      if (p->elements.size() < kPage) break;
      from = "(" + group.pending.back().id;
    }
    d.groups.push_back(std::move(group));
  }
  std::ranges::sort(d.groups, {}, &GroupDump::name);
  return d;
}

void stream_restore_commands(const RedisBytes& key, const StreamDump& d, std::vector<RedisCommand>& out) {
  auto group_create = [&](const GroupDump& g, bool mkstream) {
    RedisCommand c{"XGROUP", "CREATE", key, g.name, g.last_delivered_id};
    if (mkstream) c.push_back("MKSTREAM");
    if (g.entries_read) {
      c.push_back("ENTRIESREAD");
      c.push_back(std::to_string(*g.entries_read));
    }
    out.push_back(std::move(c));
  };
  // Pending entries whose entry was deleted (XDEL, or trimmed) stay pending at the source, and
  // a later XCLAIM or XAUTOCLAIM there names them as deleted. XCLAIM creates pending entries
  // only for entries that exist, so each such id is added for the claim and deleted after.
  std::set<std::pair<std::uint64_t, std::uint64_t>> present;
  for (const auto& e : d.entries) present.insert(id_order(e.id));
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> stand_ins;
  for (const auto& g : d.groups)
    for (const auto& p : g.pending)
      if (!present.contains(id_order(p.id))) stand_ins.emplace(id_order(p.id), p.id);
  std::vector<const StreamEntry*> added;
  std::vector<StreamEntry> stand_in_entries;
  // The vector is filled completely before pointers to its elements go into added; growing it
  // later would leave them dangling.
  stand_in_entries.reserve(stand_ins.size());
  for (const auto& [order, id] : stand_ins) stand_in_entries.push_back({id, {"_", "_"}});
  for (const auto& e : d.entries) added.push_back(&e);
  for (const auto& e : stand_in_entries) added.push_back(&e);
  // XADD refuses an id that is not above the last one. With entries 5-0 and 9-0 and a deleted but
  // pending 7-0, the order sent is 5-0, 7-0, 9-0.
  std::ranges::stable_sort(added, {}, [](const StreamEntry* e) { return id_order(e->id); });

  bool made_with_group = false;
  if (!added.empty()) {
    for (const StreamEntry* e : added) {
      RedisCommand c{"XADD", key, e->id};
      c.insert(c.end(), e->fields.begin(), e->fields.end());
      out.push_back(std::move(c));
    }
  } else if (!d.groups.empty()) {
    // MKSTREAM creates the key without an entry; the flag keeps the loop below from creating this
    // group twice.
    group_create(d.groups.front(), true);
    made_with_group = true;
  } else {
    // Adding an entry under MAXLEN 0 trims it at once and leaves an empty stream. XADD does not
    // accept 0-0, hence 0-1, and the XSETID that follows carries the source's own id.
    out.push_back({"XADD", key, "MAXLEN", "0", d.last_generated_id == "0-0" ? "0-1" : d.last_generated_id, "_", "_"});
  }
  // The XADDs counted only what they added: a stream that holds 3 entries of 10 ever added would
  // stand at 3 without this.
  out.push_back({"XSETID", key, d.last_generated_id, "ENTRIESADDED", std::to_string(d.entries_added), "MAXDELETEDID",
                 d.max_deleted_id});
  for (std::size_t i = 0; i < d.groups.size(); ++i) {
    const GroupDump& g = d.groups[i];
    if (!(i == 0 && made_with_group)) group_create(g, false);
    // A consumer with nothing pending would not come back through the claims.
    for (const auto& c : g.consumers) out.push_back({"XGROUP", "CREATECONSUMER", key, g.name, c});
    // FORCE creates the pending entry although no consumer holds it yet, and JUSTID keeps the
    // claim from raising the delivery count.
    for (const auto& p : g.pending)
      out.push_back({"XCLAIM", key, g.name, p.consumer, "0", p.id, "IDLE", std::to_string(p.idle_ms), "RETRYCOUNT",
                     std::to_string(p.delivery_count), "FORCE", "JUSTID"});
  }
  if (stand_in_entries.empty()) return;
  constexpr std::size_t kIdsPerDelete = 1000;
  for (std::size_t i = 0; i < stand_in_entries.size(); i += kIdsPerDelete) {
    RedisCommand c{"XDEL", key};
    for (std::size_t j = i; j < std::min(i + kIdsPerDelete, stand_in_entries.size()); ++j)
      c.push_back(stand_in_entries[j].id);
    out.push_back(std::move(c));
  }
  // The deletes moved the largest deleted id; the source's own is set again.
  out.push_back({"XSETID", key, d.last_generated_id, "ENTRIESADDED", std::to_string(d.entries_added), "MAXDELETEDID",
                 d.max_deleted_id});
}

}  // namespace tarvik::migrate
