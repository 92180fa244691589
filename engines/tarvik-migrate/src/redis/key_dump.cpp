/*
 * Copies batches of Redis keys into typed values with plain read commands, and turns such a copy
 * back into write commands. dump_keys hands the batch to read_keys, which asks for types and
 * expiries, then sizes and string values, then small collections and stream heads, each step in
 * one pipeline; larger collections are paged afterwards. A key whose replies do not fit together
 * becomes KeyChanged and is read again alone, while a failed query or a NOPERM ends the whole
 * batch. restore_commands goes the other way.
 */
#include "redis/key_dump.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace tarvik::inline migrate {
namespace {

// Serves both as the largest collection read in one reply and as the number of entries put in one
// paged read or write command.
constexpr std::size_t kPage = 1000;
// The pause grows by 5 ms per attempt, so 20 failed rereads sleep 5 + 10 + ... + 100 = 1050 ms in
// total before the batch fails.
constexpr int kRereads = 20;

// A settled answer, unlike KeyChanged, which makes dump_keys read the key again.
struct Absent {};
using Outcome = std::variant<KeyDump, Absent, KeyChanged>;
using Pass = std::expected<std::vector<Outcome>, std::string>;

// Wall clock rather than a steady clock, because expiries are kept as milliseconds since 1970.
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// std::unique drops only neighbouring duplicates, so the sort must come first. SSCAN may return a
// member more than once, and the size check in read_keys needs each counted once.
void sort_unique(std::vector<RedisBytes>& v) {
  std::ranges::sort(v);
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// SSCAN or HSCAN to the end: members sorted and unique, or field/value pairs by field.
// Nothing when a reply has another shape (the key changed under the scan).
std::expected<std::optional<std::vector<RedisBytes>>, std::string> scan_collection(CommandRunner& runner,
                                                                                    std::string_view command,
                                                                                    const RedisBytes& key) {
  // "0" both starts a scan and marks its end, so it is tested only after a reply has been taken.
  std::string cursor = "0";
  std::vector<RedisBytes> members;
  std::map<RedisBytes, RedisBytes> fields;
  // Hash pairs go through a map: a field the scan returns twice keeps its latest value, and the
  // result comes out in field order.
  const bool hash = command == "HSCAN";
  for (;;) {
    auto r = runner.query({std::string(command), key, cursor, "COUNT", "1000"});
    if (!r) return std::unexpected(r.error());
    if (!r->is_array() || r->elements.size() != 2) return std::nullopt;
    auto items = reply_to_byte_list(r->elements[1]);
    if (!items) return std::nullopt;
    if (hash) {
      if (items->size() % 2) return std::nullopt;
      for (std::size_t i = 0; i + 1 < items->size(); i += 2) fields.insert_or_assign((*items)[i], (*items)[i + 1]);
    } else {
      members.insert(members.end(), items->begin(), items->end());
    }
    // A cursor that cannot be read ends the scan. If elements are missing as a result, the count
    // no longer matches the size read_keys got earlier.
    cursor = reply_to_bytes(r->elements[0]).value_or("0");
    if (cursor == "0") break;
  }
  if (!hash) {
    sort_unique(members);
    return members;
  }
  std::vector<RedisBytes> flat;
  for (auto& [f, v] : fields) {
    flat.push_back(f);
    flat.push_back(v);
  }
  return flat;
}

// Pages by rank and advances by the pairs received. With a total of 2500 it asks for ranks 0-999,
// 1000-1999 and 2000-2999, and the last page brings 500. The last range is not cut to the total,
// so members added since ZCARD can show up as a count that is too high. An empty page before the
// total means the set shrank, and yields nothing.
std::expected<std::optional<std::vector<std::pair<RedisBytes, std::string>>>, std::string> read_zset_pages(
    CommandRunner& runner, const RedisBytes& key, std::int64_t total) {
  std::vector<std::pair<RedisBytes, std::string>> out;
  std::int64_t start = 0;
  while (start < total) {
    auto r = runner.query({"ZRANGE", key, std::to_string(start), std::to_string(start + 999), "WITHSCORES"});
    if (!r) return std::unexpected(r.error());
    auto items = reply_to_byte_list(*r);
    if (!items || items->empty() || items->size() % 2) return std::nullopt;
    for (std::size_t i = 0; i + 1 < items->size(); i += 2) out.emplace_back((*items)[i], (*items)[i + 1]);
    start += static_cast<std::int64_t>(items->size() / 2);
  }
  return out;
}

// Builds the hash from alternating fields and values; the map puts the fields in byte order
// whether they came from HGETALL or HSCAN. When field_expiries is false, no command is sent and
// every expires_at stays empty.
std::expected<std::optional<DumpHash>, std::string> read_field_expiries(CommandRunner& runner, const RedisBytes& key,
                                                                        const std::vector<RedisBytes>& flat,
                                                                        bool field_expiries) {
  if (flat.size() % 2) return std::nullopt;
  std::map<RedisBytes, HashField> by_field;
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) by_field.insert_or_assign(flat[i], HashField{flat[i], flat[i + 1], {}});
  if (field_expiries && !by_field.empty()) {
    std::vector<HashField*> all;
    for (auto& [f, h] : by_field) all.push_back(&h);
    for (std::size_t at = 0; at < all.size(); at += kPage) {
      const std::size_t n = std::min(kPage, all.size() - at);
      RedisCommand c{"HPEXPIRETIME", key, "FIELDS", std::to_string(n)};
      for (std::size_t i = 0; i < n; ++i) c.push_back(all[at + i]->field);
      auto r = runner.query(c);
      if (!r) return std::unexpected(r.error());
      if (!r->is_array()) return std::nullopt;
      for (std::size_t i = 0; i < n && i < r->elements.size(); ++i) {
        auto v = reply_to_i64(r->elements[i]);
        // HPEXPIRETIME answers -1 for a field without expiry and -2 for a field that is gone. The
        // latter means the hash changed since its fields were read.
        if (!v || *v < -1) return std::nullopt;
        if (*v >= 0) all[at + i]->expires_at = *v;
      }
    }
  }
  DumpHash h;
  for (auto& [f, field] : by_field) h.fields.push_back(std::move(field));
  return h;
}

// A source whose ACL keeps this user from a key answers NOPERM to every read of it: its
// refusal, which no reading again mends, is the error of the batch, not a key that changed.
std::optional<std::string> refused(const RedisReply& reply, const RedisBytes& key) {
  if (!reply.is_error() || !reply.text.starts_with("NOPERM")) return std::nullopt;
  return "key " + lossy_utf8(key) + ": " + reply.text;
}

// Gives one Outcome per key, in the order of `keys`. The error branch is kept for failures that
// concern the batch, such as a broken connection or a refused read; an odd reply for a single key
// becomes KeyChanged instead.
Pass read_keys(CommandRunner& runner, const std::vector<RedisBytes>& keys, bool absolute_expiry, bool field_expiries) {
  // Taken before the request goes out, so an expiry worked out from PTTL may fall early by the
  // travel time but not late. With now at 1000000 and a PTTL of 5000, the key expires at 1005000.
  const std::int64_t now = wall_ms();
  const std::size_t n = keys.size();
  std::vector<RedisCommand> first;
  first.reserve(2 * n);
  // Two commands per key: reply 2*i holds the type and 2*i + 1 the expiry of key i, which is why j
  // / 2 leads back to the key.
  for (const auto& k : keys) {
    first.push_back({"TYPE", k});
    first.push_back({absolute_expiry ? "PEXPIRETIME" : "PTTL", k});
  }
  auto r1 = runner.pipeline(first);
  if (!r1) return std::unexpected(r1.error());
  for (std::size_t j = 0; j < r1->size() && j / 2 < n; ++j)
    if (auto no = refused((*r1)[j], keys[j / 2])) return std::unexpected(*no);

  std::vector<std::optional<std::string>> types(n);
  std::vector<std::optional<std::int64_t>> expiry(n);
  std::vector<bool> missing(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto t = reply_to_bytes((*r1)[2 * i])) types[i] = lossy_utf8(*t);
    auto e = reply_to_i64((*r1)[2 * i + 1]);
    // -2 means the key does not exist and -1 that it has no expiry. A reply that is no integer is
    // treated like -2.
    if (!e || *e == -2) missing[i] = true;
    else if (*e != -1) expiry[i] = absolute_expiry ? *e : now + *e;
  }

  std::vector<RedisCommand> second;
  std::vector<std::size_t> second_of;
  for (std::size_t i = 0; i < n; ++i) {
    if (!types[i]) continue;
    const std::string& t = *types[i];
    // A string is fetched outright, a collection only measured, so that a huge one is not pulled
    // in a single reply. Missing keys, streams and unknown types need nothing in this exchange.
    const char* cmd = t == "string" ? "GET" : t == "list" ? "LLEN" : t == "set" ? "SCARD" : t == "zset" ? "ZCARD"
                      : t == "hash" ? "HLEN" : nullptr;
    if (!cmd) continue;
    second.push_back({cmd, keys[i]});
    // Skipped keys leave no gap in the pipeline, so this maps each reply's position back to its
    // key.
    second_of.push_back(i);
  }
  std::vector<RedisReply> r2(n);
  std::vector<std::optional<std::int64_t>> size(n);
  if (!second.empty()) {
    auto got = runner.pipeline(second);
    if (!got) return std::unexpected(got.error());
    for (std::size_t j = 0; j < second_of.size() && j < got->size(); ++j)
      if (auto no = refused((*got)[j], keys[second_of[j]])) return std::unexpected(*no);
    for (std::size_t j = 0; j < second_of.size(); ++j) {
      const std::size_t i = second_of[j];
      r2[i] = (*got)[j];
      // `size` stays empty for strings, which keeps them out of the third exchange.
      if (*types[i] != "string") size[i] = reply_to_i64(r2[i]);
    }
  }

  std::vector<RedisCommand> third;
  std::vector<std::optional<std::size_t>> whole_at(n);
  for (std::size_t i = 0; i < n; ++i) {
    // 1000 elements are still read whole; 1001 are left to the paging further down. A key without
    // a readable size is skipped here too.
    if (!types[i] || !size[i] || static_cast<std::uint64_t>(*size[i]) > kPage) continue;
    const std::string& t = *types[i];
    const RedisBytes& k = keys[i];
    if (t == "list") third.push_back({"LRANGE", k, "0", "-1"});
    else if (t == "set") third.push_back({"SMEMBERS", k});
    else if (t == "zset") third.push_back({"ZRANGE", k, "0", "-1", "WITHSCORES"});
    else if (t == "hash") third.push_back({"HGETALL", k});
    else continue;
    whole_at[i] = third.size() - 1;
  }
  // The heads of all streams of the batch ride in the same exchange as the whole reads.
  std::vector<std::optional<std::size_t>> stream_at(n);
  for (std::size_t i = 0; i < n; ++i)
    if (types[i] && *types[i] == "stream") {
      // Marks where this stream's replies begin. push_stream_head appends several commands in a
      // row, and read_stream gets a pointer to the first of their replies.
      stream_at[i] = third.size();
      push_stream_head(third, keys[i]);
    }
  std::vector<RedisReply> r3;
  if (!third.empty()) {
    auto got = runner.pipeline(third);
    if (!got) return std::unexpected(got.error());
    r3 = std::move(*got);
  }

  std::vector<Outcome> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const RedisBytes& key = keys[i];
    if (!types[i]) {
      out.emplace_back(KeyChanged{});
      continue;
    }
    const std::string& t = *types[i];
    // Must come before the `missing` test: an absent key also answers -2 for its expiry and would
    // otherwise be reread until the batch failed.
    if (t == "none") {
      out.emplace_back(Absent{});
      continue;
    }
    // TYPE saw the key but the expiry command did not, so it vanished between the two.
    if (missing[i]) {
      out.emplace_back(KeyChanged{});
      continue;
    }
    const RedisReply* whole = whole_at[i] ? &r3[*whole_at[i]] : nullptr;
    std::optional<DumpValue> value;
    std::optional<std::size_t> count;  // elements read, for the size check
    if (t == "string") {
      if (auto b = reply_to_bytes(r2[i])) value = DumpStr{std::move(*b)};
    } else if (t == "list") {
      if (whole) {
        if (auto l = reply_to_byte_list(*whole)) value = DumpList{std::move(*l)};
      } else if (size[i]) {
        DumpList l;
        const std::int64_t total = *size[i];
        std::int64_t start = 0;
        bool ok = true;
        while (start < total) {
          // LRANGE includes its stop index, hence the - 1: a total of 2500 gives 0-999, 1000-1999
          // and 2000-2499.
          const std::int64_t stop = std::min(total, start + static_cast<std::int64_t>(kPage)) - 1;
          auto r = runner.query({"LRANGE", key, std::to_string(start), std::to_string(stop)});
          if (!r) return std::unexpected(r.error());
          auto page = reply_to_byte_list(*r);
          // The list became shorter than LLEN said, or is no longer a list. Stopping here also
          // keeps the loop from spinning on a start that no longer moves.
          if (!page || page->empty()) {
            ok = false;
            break;
          }
          start += static_cast<std::int64_t>(page->size());
          l.items.insert(l.items.end(), page->begin(), page->end());
        }
        if (ok) value = std::move(l);
      }
      if (value) count = std::get<DumpList>(*value).items.size();
    } else if (t == "set") {
      std::optional<std::vector<RedisBytes>> members;
      if (whole) {
        members = reply_to_byte_list(*whole);
        // SMEMBERS has no defined order while dumps are compared element by element, so both ways
        // of reading a set end in byte order.
        if (members) sort_unique(*members);
      } else {
        auto s = scan_collection(runner, "SSCAN", key);
        if (!s) return std::unexpected(s.error());
        members = std::move(*s);
      }
      if (members) {
        count = members->size();
        value = DumpSet{std::move(*members)};
      }
    } else if (t == "zset") {
      if (whole) {
        auto items = reply_to_byte_list(*whole);
        if (items && items->size() % 2 == 0) {
          DumpZSet z;
          for (std::size_t k = 0; k + 1 < items->size(); k += 2) z.pairs.emplace_back((*items)[k], (*items)[k + 1]);
          value = std::move(z);
        }
      } else if (size[i]) {
        auto z = read_zset_pages(runner, key, *size[i]);
        if (!z) return std::unexpected(z.error());
        if (*z) value = DumpZSet{std::move(**z)};
      }
      if (value) count = std::get<DumpZSet>(*value).pairs.size();
    } else if (t == "hash") {
      std::optional<std::vector<RedisBytes>> flat;
      if (whole) {
        flat = reply_to_byte_list(*whole);
      } else {
        auto s = scan_collection(runner, "HSCAN", key);
        if (!s) return std::unexpected(s.error());
        flat = std::move(*s);
      }
      if (flat) {
        auto h = read_field_expiries(runner, key, *flat, field_expiries);
        if (!h) return std::unexpected(h.error());
        if (*h) {
          count = (*h)->fields.size();
          value = std::move(**h);
        }
      }
    } else if (t == "stream") {
      auto s = read_stream(runner, key, stream_at[i] ? &r3[*stream_at[i]] : nullptr);
      if (!s) return std::unexpected(s.error());
      // When read_stream reports KeyChanged, `value` stays empty and the key is read again like
      // any other changed key.
      if (auto* d = std::get_if<StreamDump>(&*s)) value = DumpStream{std::move(*d)};
    } else {
      value = DumpModule{t};
    }
    const bool sized = t == "list" || t == "set" || t == "zset" || t == "hash";
    // A list or sorted set whose size could not be read has nothing to page by: it changed type.
    if (!value || (sized && (!size[i] || !count || static_cast<std::int64_t>(*count) != *size[i]))) {
      out.emplace_back(KeyChanged{});
      continue;
    }
    out.emplace_back(KeyDump{key, expiry[i], std::move(*value)});
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::optional<KeyDump>>, std::string> dump_keys(CommandRunner& runner,
                                                                           const std::vector<RedisBytes>& keys,
                                                                           bool absolute_expiry, bool field_expiries) {
  std::vector<std::optional<KeyDump>> result;
  if (keys.empty()) return result;
  auto pass = read_keys(runner, keys, absolute_expiry, field_expiries);
  if (!pass) return std::unexpected(pass.error());
  result.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Outcome o = std::move((*pass)[i]);
    // A key that is steady from the start skips this loop. Only the changed key is read again, so
    // one busy key does not cost the rest of the batch another read.
    for (int attempt = 1; std::holds_alternative<KeyChanged>(o); ++attempt) {
      if (attempt > kRereads) return std::unexpected("key " + lossy_utf8(keys[i]) + " kept changing while it was read");
      auto again = read_keys(runner, {keys[i]}, absolute_expiry, field_expiries);
      if (!again) return std::unexpected(again.error());
      if (again->empty()) {
        o = KeyChanged{};
      } else {
        o = std::move(again->front());
      }
      if (std::holds_alternative<KeyChanged>(o)) std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
    }
    // Absent becomes an empty entry, which restore_commands turns into a plain DEL.
    if (auto* d = std::get_if<KeyDump>(&o)) result.emplace_back(std::move(*d));
    else result.emplace_back(std::nullopt);
  }
  return result;
}

// The chunk is a multiple of per_entry, so a pair is never split between commands: 2500 pairs are
// 5000 items and go out as 2000, 2000 and 1000. An empty list appends nothing.
void push_chunked(std::vector<RedisCommand>& out, std::string_view name, const RedisBytes& key,
                  const std::vector<RedisBytes>& items, std::size_t per_entry) {
  const std::size_t chunk = kPage * per_entry;
  for (std::size_t at = 0; at < items.size(); at += chunk) {
    RedisCommand c{std::string(name), key};
    const std::size_t end = std::min(items.size(), at + chunk);
    c.insert(c.end(), items.begin() + static_cast<std::ptrdiff_t>(at), items.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(std::move(c));
  }
}

std::vector<RedisCommand> restore_commands(const RedisBytes& key, const std::optional<KeyDump>& dump) {
  std::vector<RedisCommand> out;
  if (!dump) {
    out.push_back({"DEL", key});
    return out;
  }
  // With no contents to write, not even DEL is issued, so the target's key stays as it is.
  if (std::holds_alternative<DumpModule>(dump->value)) return out;
  // RPUSH, SADD, ZADD and HSET add to what is already there and fail on a key of another type, so
  // the old key has to go first.
  out.push_back({"DEL", key});
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DumpStr>) {
          out.push_back({"SET", key, v.value});
        } else if constexpr (std::is_same_v<T, DumpList>) {
          push_chunked(out, "RPUSH", key, v.items, 1);
        } else if constexpr (std::is_same_v<T, DumpSet>) {
          push_chunked(out, "SADD", key, v.members, 1);
        } else if constexpr (std::is_same_v<T, DumpZSet>) {
          std::vector<RedisBytes> items;
          items.reserve(v.pairs.size() * 2);
          for (const auto& [member, score] : v.pairs) {
            // ZADD wants the score before the member, the reverse of the order in the dump.
            items.push_back(score);
            items.push_back(member);
          }
          push_chunked(out, "ZADD", key, items, 2);
        } else if constexpr (std::is_same_v<T, DumpHash>) {
          std::vector<RedisBytes> items;
          // One HPEXPIREAT sets a single time for many fields, so fields that expire together are
          // grouped to share commands.
          std::map<std::int64_t, std::vector<RedisBytes>> by_expiry;
          for (const auto& f : v.fields) {
            items.push_back(f.field);
            items.push_back(f.value);
            if (f.expires_at) by_expiry[*f.expires_at].push_back(f.field);
          }
          // Must precede the HPEXPIREAT commands: these only act on existing fields, and HSET
          // clears a field's expiry.
          push_chunked(out, "HSET", key, items, 2);
          for (auto& [ms, fields] : by_expiry) {
            std::ranges::sort(fields);
            for (std::size_t at = 0; at < fields.size(); at += kPage) {
              const std::size_t n = std::min(kPage, fields.size() - at);
              RedisCommand c{"HPEXPIREAT", key, std::to_string(ms), "FIELDS", std::to_string(n)};
              c.insert(c.end(), fields.begin() + static_cast<std::ptrdiff_t>(at),
                       fields.begin() + static_cast<std::ptrdiff_t>(at + n));
              out.push_back(std::move(c));
            }
          }
        } else if constexpr (std::is_same_v<T, DumpStream>) {
          stream_restore_commands(key, v.stream, out);
        }
      },
      dump->value);
  // Comes last because PEXPIREAT needs the key to exist, and SET would remove an expiry set
  // earlier.
  if (dump->expires_at) out.push_back({"PEXPIREAT", key, std::to_string(*dump->expires_at)});
  return out;
}

}  // namespace tarvik::migrate
