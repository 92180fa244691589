/*
 * Turns cache entries and the cache configuration into JSON text and back, and lays entries out as
 * compact binary images that can be made into that text later. Writers given a string append to
 * it, so its earlier content stays in front. Reading passes one JsonReader from function to
 * function: read_record finds a record's fields and hands each to a lambda that must consume
 * exactly one value, and the first error ends the whole read through TARVIK_TRY. entry_to_image
 * lays simple values out flat and stores others as tagged JSON text; entry_image_to_json looks at
 * the tag to undo either form. Name tables are matched to enums by position, so both must change
 * together.
 */
#include "records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tarvik-json/reader.hpp"
#include "tarvik-json/writer.hpp"
#include "vellistor/try.hpp"

namespace tarvik::cache {

using json::JsonError;
using json::JsonReader;
using json::JsonResult;
using namespace std::string_view_literals;

namespace {

// Indexed by the numeric value of MaxmemoryPolicy when writing, and the found index is cast back
// to it when reading. A name added, removed or moved here without the same change in the enum
// would silently select another policy.
constexpr std::string_view kPolicyNames[] = {"NoEviction",  "AllKeysLru",    "VolatileLru",
                                             "AllKeysLfu",  "VolatileLfu",   "AllKeysRandom",
                                             "VolatileRandom", "VolatileTtl"};

void write_u64(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has twenty digits, so the conversion cannot run out of room and its
  // error code needs no check. to_chars writes no terminating zero; the text ends at `end`.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// The decimal text of every byte value, and its length.
struct ByteText {
  // Not zero-terminated: `len` tells how many characters count, and the rest stay zero. The fixed
  // size of three lets put_bytes copy every entry with the same constant-size memcpy.
  char text[3];
  std::uint8_t len;
};
// Built at compile time. The tests compare the whole value, not the digit, so inner zeros are
// kept: 205 gives '2', then 205 / 10 % 10 = '0', then '5', with length 3, while 7 passes only the
// last step and has length 1.
constexpr std::array<ByteText, 256> kByteTexts = [] {
  std::array<ByteText, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    ByteText& b = t[v];
    if (v >= 100) b.text[b.len++] = static_cast<char>('0' + v / 100);
    if (v >= 10) b.text[b.len++] = static_cast<char>('0' + v / 10 % 10);
    b.text[b.len++] = static_cast<char>('0' + v % 10);
  }
  return t;
}();

// A byte string is an array of its byte values. Snapshots write every value of a cache this way
// while they hold its lock, so the text comes from a table, into room made once.
// Writes at `p`, which has room for at most three digits and a comma a byte, and the brackets.
char* put_bytes(char* p, std::string_view b) {
  *p++ = '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    // The cast to unsigned char matters where char is signed: byte 0xFF would otherwise become a
    // negative index instead of 255.
    const ByteText& t = kByteTexts[static_cast<unsigned char>(b[i])];
    // Copies three characters whatever the length, then moves on by the real length, so the next
    // write covers the surplus. Even after a one-digit value the copy stays inside the four
    // characters counted for that byte.
    std::memcpy(p, t.text, 3);
    p += t.len;
    *p++ = ',';
  }
  // Steps back so that the closing bracket replaces the comma. With no bytes there is no comma,
  // and stepping back would overwrite the opening bracket. The bytes 65 and 0 become [65,0], and
  // an empty string becomes [].
  if (!b.empty()) --p;  // the last comma
  *p++ = ']';
  return p;
}

void write_bytes(std::string& out, std::string_view b) {
  const std::size_t start = out.size();
  // Asks for the worst case of four characters a byte plus two brackets, and the callback returns
  // the length really used, to which the string is cut. For two bytes that is room for 10
  // characters, of which [65,0] keeps 6. The new room is not zero-filled first.
  out.resize_and_overwrite(start + 4 * b.size() + 2, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(put_bytes(data + start, b) - data);
  });
}

// Copies the text without a terminator and returns the position after it, so calls can be chained.
// The caller must have made the room.
char* put_text(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// Scores that are not finite have no JSON number; they are written as the strings "inf" and
// "-inf", which the reader accepts back, so every written document reads with its scores.
void write_score(std::string& out, double s) {
  if (std::isinf(s)) {
    out += s > 0 ? "\"inf\""sv : "\"-inf\""sv;
    return;
  }
  // to_chars without a precision gives the shortest text that reads back as the same double, so
  // 0.1 is written as 0.1 and no score changes in a round trip. That text is far shorter than the
  // buffer.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, s);
  (void)ec;
  out.append(buf, end);
}

// Closes an entry's "data" object and writes its expiry, the same in the text and image forms.
void write_entry_end(std::string& out, std::optional<std::uint64_t> expires_at) {
  // The leading brace closes the "data" object that the caller opened, and the last one closes the
  // entry. The caller must already have closed everything inside "data".
  out += "},\"expires_at\":"sv;
  if (expires_at)
    write_u64(out, *expires_at);
  else
    out += "null"sv;
  out.push_back('}');
}

void write_id(std::string& out, StreamId id) {
  out += "{\"ms\":"sv;
  write_u64(out, id.ms);
  out += ",\"seq\":"sv;
  write_u64(out, id.seq);
  out.push_back('}');
}

// --- reading ---

JsonResult<Bytes> read_bytes(JsonReader& r) {
  // The inverse of write_bytes: [65,0] gives a string of two bytes, the second of them zero. A
  // number above 255 is refused rather than cut down to its low eight bits, which would store a
  // different byte without notice.
  Bytes out;
  TARVIK_TRY(r.begin_array());
  for (bool first = true;; first = false) {
    if (!TARVIK_TRY(r.next_element(first))) break;
    std::uint64_t v = TARVIK_TRY(r.read_u64("u8"));
    if (v > 255) return std::unexpected(r.error("invalid value: integer out of range for u8"));
    out.push_back(static_cast<char>(v));
  }
  return out;
}

JsonResult<double> read_score(JsonReader& r) {
  // Quoted text can only be one of the two infinities here; a number in quotes such as "1.5" is
  // refused. Everything else is left to the reader's number parsing.
  if (r.peek() == '"') {
    std::string s = TARVIK_TRY(r.read_string());
    if (s == "inf") return INFINITY;
    if (s == "-inf") return -INFINITY;
    return std::unexpected(r.error("invalid score"));
  }
  return r.read_f64();
}

// Reads a record in its object or positional form. `names` in table order; `read_field(i)`
// reads the value of field i; `required[i]` says whether it must be present.
template <typename F>
JsonResult<void> read_record(JsonReader& r, std::span<const std::string_view> names,
                             std::span<const bool> required, F&& read_field) {
  // One flag per name, filled by both forms, so that the check for missing fields at the end is
  // shared. `required` is indexed in step with `names` and must be at least as long.
  std::vector<bool> seen(names.size(), false);
  if (r.peek() == '[') {
    TARVIK_TRY(r.begin_array());
    std::size_t i = 0;
    for (bool first = true;; first = false) {
      if (!TARVIK_TRY(r.next_element(first))) break;
      // Checked before read_field, so a lambda never gets an index outside the table. For a record
      // of `ms` and `seq`, [5,3] sets both, [5,3,1] fails here, and [5] passes the loop but fails
      // below as missing `seq`.
      if (i >= names.size()) return std::unexpected(r.error("invalid length, record too long"));
      TARVIK_TRY(read_field(i));
      seen[i++] = true;
    }
  } else {
    TARVIK_TRY(r.begin_object());
    for (bool first = true;; first = false) {
      auto key = TARVIK_TRY(r.next_key(first));
      if (!key) break;
      auto it = std::find(names.begin(), names.end(), *key);
      if (it == names.end()) {
        // Unknown keys are not an error: their value is consumed so the reader stands at the next
        // key. This lets a document with extra fields still load.
        TARVIK_TRY(r.skip_value());
        continue;
      }
      auto i = static_cast<std::size_t>(it - names.begin());
      // A second value for a known field is refused instead of overwriting the first. Lambdas can
      // therefore assign or fill a field without clearing it. Repeated unknown keys are skipped
      // like any other.
      if (seen[i]) return std::unexpected(r.error("duplicate field `" + std::string(names[i]) + "`"));
      seen[i] = true;
      TARVIK_TRY(read_field(i));
    }
  }
  // A positional record may stop early as long as only optional fields are left out; an object may
  // omit them anywhere. Fields left out keep whatever the caller's record was constructed with.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (required[i] && !seen[i])
      return std::unexpected(r.error("missing field `" + std::string(names[i]) + "`"));
  return {};
}

// An ordered map: pairs in any order, sorted stably by key, the last of equal keys kept.
template <typename K, typename V, typename RK, typename RV>
JsonResult<std::vector<std::pair<K, V>>> read_pairs(JsonReader& r, RK&& read_key, RV&& read_value) {
  // Collects the pairs in document order, duplicates included. Sorting and dropping equal keys
  // happen when a caller moves the result into a map; stream entries use the plain vector for
  // their fields, so the order and repeats of those survive.
  std::vector<std::pair<K, V>> out;
  TARVIK_TRY(r.begin_array());
  for (bool first = true;; first = false) {
    if (!TARVIK_TRY(r.next_element(first))) break;
    TARVIK_TRY(r.begin_array());
    // Each pair must be an array of exactly two elements. [k] fails at the second check, and
    // [k,v,x] at the third, which expects the array to end and also consumes its closing bracket.
    if (!TARVIK_TRY(r.next_element(true))) return std::unexpected(r.error("expected a pair"));
    K k = TARVIK_TRY(read_key(r));
    if (!TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("expected a pair"));
    V v = TARVIK_TRY(read_value(r));
    if (TARVIK_TRY(r.next_element(false))) return std::unexpected(r.error("expected a pair"));
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

// Moves the pairs into a map in document order. insert_or_assign replaces an earlier value, so for
// the pairs (a,1), (b,2), (a,3) the map holds a=3 and b=2. Plain insert would keep a=1.
template <typename K, typename V>
std::map<K, V> to_map(std::vector<std::pair<K, V>> pairs) {
  std::map<K, V> m;
  for (auto& [k, v] : pairs) m.insert_or_assign(std::move(k), std::move(v));
  return m;
}

JsonResult<StreamId> read_id(JsonReader& r) {
  StreamId id;
  static constexpr std::string_view names[] = {"ms", "seq"};
  static constexpr bool req[] = {true, true};
  // The index follows the order of `names`: 0 is `ms`, 1 is `seq`. Both are required, so the id
  // returned never holds a half that was not read.
  TARVIK_TRY(read_record(r, names, req, [&](std::size_t i) -> JsonResult<void> {
    (i == 0 ? id.ms : id.seq) = TARVIK_TRY(r.read_u64());
    return {};
  }));
  return id;
}

// "expires" is optional to match entry_to_json, which leaves it out when no field has an expiry.
JsonResult<HashData> read_hash(JsonReader& r) {
  HashData h;
  static constexpr std::string_view names[] = {"fields", "expires"};
  static constexpr bool req[] = {true, false};
  TARVIK_TRY(read_record(r, names, req, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) {
      // The extra parentheses keep the comma between the template arguments from being taken as a
      // separator of macro arguments.
      auto p = TARVIK_TRY((read_pairs<Bytes, Bytes>(r, read_bytes, read_bytes)));
      h.fields = to_map(std::move(p));
    } else {
      auto p = TARVIK_TRY((read_pairs<Bytes, std::uint64_t>(
          r, read_bytes, [](JsonReader& rr) { return rr.read_u64(); })));
      h.expires = to_map(std::move(p));
    }
    return {};
  }));
  // A field expiry without its field would break the invariant every command relies on.
  std::erase_if(h.expires, [&](const auto& e) { return !h.fields.contains(e.first); });
  return h;
}

// All three fields are required, so no pending record is returned with a delivery time or count
// that the document did not give.
JsonResult<StreamPending> read_pending(JsonReader& r) {
  StreamPending p;
  static constexpr std::string_view names[] = {"consumer", "delivered_at", "deliveries"};
  static constexpr bool req[] = {true, true, true};
  TARVIK_TRY(read_record(r, names, req, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) p.consumer = TARVIK_TRY(read_bytes(r));
    else if (i == 1) p.delivered_at = TARVIK_TRY(r.read_u64());
    else p.deliveries = TARVIK_TRY(r.read_u64());
    return {};
  }));
  return p;
}

JsonResult<StreamGroup> read_group(JsonReader& r) {
  StreamGroup g;
  static constexpr std::string_view names[] = {"last_delivered", "pending", "consumers", "entries_read"};
  static constexpr bool req[] = {true, true, true, false};
  // "entries_read" may be absent or null, and both leave the optional as it was constructed. This
  // differs from a written 0, which is stored as a known count. The writer puts null when there is
  // no value, so the difference survives a round trip.
  TARVIK_TRY(read_record(r, names, req, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) {
      g.last_delivered = TARVIK_TRY(read_id(r));
    } else if (i == 1) {
      g.pending = to_map(TARVIK_TRY((read_pairs<StreamId, StreamPending>(r, read_id, read_pending))));
    } else if (i == 2) {
      g.consumers = to_map(TARVIK_TRY((read_pairs<Bytes, std::uint64_t>(
          r, read_bytes, [](JsonReader& rr) { return rr.read_u64(); }))));
    } else if (!TARVIK_TRY(r.try_null())) {
      g.entries_read = TARVIK_TRY(r.read_u64());
    }
    return {};
  }));
  return g;
}

JsonResult<Stream> read_stream(JsonReader& r) {
  Stream s;
  static constexpr std::string_view names[] = {"entries", "last_id", "added", "groups", "max_deleted"};
  static constexpr bool req[] = {true, true, true, true, true};
  TARVIK_TRY(read_record(r, names, req, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) {
      auto read_fields = [](JsonReader& rr) {
        return read_pairs<Bytes, Bytes>(rr, read_bytes, read_bytes);
      };
      auto p = TARVIK_TRY((read_pairs<StreamId, std::vector<std::pair<Bytes, Bytes>>>(r, read_id, read_fields)));
      // The id is stored twice, as map key and inside the entry, and both come from the same value
      // here so they agree. If an id occurs twice in the document, the later entry replaces the
      // earlier one whole; their fields are not joined.
      for (auto& [id, fields] : p) s.entries.insert_or_assign(id, StreamEntry{id, std::move(fields)});
    } else if (i == 1) {
      s.last_id = TARVIK_TRY(read_id(r));
    } else if (i == 2) {
      s.added = TARVIK_TRY(r.read_u64());
    } else if (i == 3) {
      s.groups = to_map(TARVIK_TRY((read_pairs<Bytes, StreamGroup>(r, read_bytes, read_group))));
    } else {
      s.max_deleted = TARVIK_TRY(read_id(r));
    }
    return {};
  }));
  // XADD with an automatic id builds on the last id; one below the newest entry would hand out
  // an id that is already taken or out of order.
  if (!s.entries.empty() && s.last_id < s.entries.rbegin()->first)
    return std::unexpected(r.error("the last id is below the last entry's id"));
  return s;
}

// Registers travel as one byte string, a number for each register. The size is checked before the
// copy loop, which indexes `regs` up to kRegisters without looking at its length.
JsonResult<Hll> read_hll(JsonReader& r) {
  Hll h;
  static constexpr std::string_view names[] = {"registers"};
  static constexpr bool req[] = {true};
  TARVIK_TRY(read_record(r, names, req, [&](std::size_t) -> JsonResult<void> {
    Bytes regs = TARVIK_TRY(read_bytes(r));
    // Every reader of the registers relies on exactly 16384 of them: anything else is refused
    // here rather than read out of bounds later.
    if (regs.size() != Hll::kRegisters) return std::unexpected(r.error("invalid register count"));
    for (std::size_t k = 0; k < Hll::kRegisters; ++k) h.registers[k] = static_cast<std::uint8_t>(regs[k]);
    return {};
  }));
  return h;
}

JsonResult<CacheValue> read_value(JsonReader& r) {
  // The position of a name is cast straight to ValueKind, so this list has to follow the enum's
  // order. The names must also match the ones entry_to_json writes, since the name alone decides
  // how the value is parsed.
  static constexpr std::string_view kinds[] = {"Str", "Hash", "List", "Set", "ZSet", "Stream", "Hll"};
  TARVIK_TRY(r.begin_object());
  // A value is an object with a single key naming its kind, as in {"Str":[65]}. An empty object
  // fails here, and a second key fails after the switch, where the same call also consumes the
  // closing brace.
  auto key = TARVIK_TRY(r.next_key(true));
  if (!key) return std::unexpected(r.error("expected a value kind"));
  auto it = std::find(std::begin(kinds), std::end(kinds), *key);
  if (it == std::end(kinds)) return std::unexpected(r.error("unknown variant `" + std::string(*key) + "`"));
  CacheValue v;
  switch (static_cast<ValueKind>(it - std::begin(kinds))) {
    case ValueKind::Str: v.data = TARVIK_TRY(read_bytes(r)); break;
    case ValueKind::Hash: v.data = TARVIK_TRY(read_hash(r)); break;
    case ValueKind::List: {
      List::Items l;
      TARVIK_TRY(r.begin_array());
      for (bool first = true;; first = false) {
        if (!TARVIK_TRY(r.next_element(first))) break;
        l.push_back(TARVIK_TRY(read_bytes(r)));
      }
      v.data = List(std::move(l));
      break;
    }
    case ValueKind::Set: {
      std::unordered_set<Bytes> s;
      TARVIK_TRY(r.begin_array());
      for (bool first = true;; first = false) {
        if (!TARVIK_TRY(r.next_element(first))) break;
        // Repeated members collapse into one, so the set can be smaller than the array it was read
        // from.
        s.insert(TARVIK_TRY(read_bytes(r)));
      }
      v.data = std::move(s);
      break;
    }
    case ValueKind::ZSet: {
      ZSet z;
      auto pairs = TARVIK_TRY((read_pairs<Bytes, double>(r, read_bytes, read_score)));
      for (auto& [m, s] : pairs) {
        // A NaN compares false with every number, itself included, so it has no place in an order
        // by score. It is refused before it can reach the set.
        if (std::isnan(s)) return std::unexpected(r.error("invalid score"));
        z.insert(m, s);
      }
      v.data = std::move(z);
      break;
    }
    case ValueKind::Stream: v.data = TARVIK_TRY(read_stream(r)); break;
    case ValueKind::Hll: v.data = TARVIK_TRY(read_hll(r)); break;
  }
  if (TARVIK_TRY(r.next_key(false))) return std::unexpected(r.error("expected one value kind"));
  return v;
}

}  // namespace

// Writes the text that entry_from_json reads. Separators come from a `first` flag per array, reset
// or newly declared for each one, so that a comma goes before every element but the first and
// empty arrays come out as []. Byte strings, keys and names included, are written as number
// arrays, so bytes that are not valid UTF-8 need no escaping.
void entry_to_json(std::string& out, const CacheValue& value, std::optional<std::uint64_t> expires_at) {
  out += "{\"data\":{"sv;
  switch (value.kind()) {
    case ValueKind::Str:
      out += "\"Str\":"sv;
      write_bytes(out, *value.str());
      break;
    case ValueKind::Hash: {
      const HashData& h = *value.hash();
      out += "\"Hash\":{\"fields\":["sv;
      bool first = true;
      for (const auto& [f, v] : h.fields) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        write_bytes(out, f);
        out.push_back(',');
        write_bytes(out, v);
        out.push_back(']');
      }
      out.push_back(']');
      // Left out when empty, so a hash without field expiries has the same text whether it is
      // written here or rebuilt from a flat image, which carries no field expiries.
      if (!h.expires.empty()) {
        out += ",\"expires\":["sv;
        first = true;
        for (const auto& [f, at] : h.expires) {
          if (!first) out.push_back(',');
          first = false;
          out.push_back('[');
          write_bytes(out, f);
          out.push_back(',');
          write_u64(out, at);
          out.push_back(']');
        }
        out.push_back(']');
      }
      out.push_back('}');
      break;
    }
    case ValueKind::List: {
      out += "\"List\":["sv;
      bool first = true;
      for (const auto& e : *value.list()) {
        if (!first) out.push_back(',');
        first = false;
        write_bytes(out, e);
      }
      out.push_back(']');
      break;
    }
    case ValueKind::Set: {
      out += "\"Set\":["sv;
      bool first = true;
      // Follows the set's own iteration order, so two equal sets can give different text. Reading
      // does not depend on the order.
      for (const auto& e : *value.set()) {
        if (!first) out.push_back(',');
        first = false;
        write_bytes(out, e);
      }
      out.push_back(']');
      break;
    }
    case ValueKind::ZSet: {
      out += "\"ZSet\":["sv;
      bool first = true;
      // The set yields score then member, but the text puts the member first, because the reader
      // takes pairs as key and value.
      for (const auto& [s, m] : value.zset()->ordered()) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        write_bytes(out, m);
        out.push_back(',');
        write_score(out, s);
        out.push_back(']');
      }
      out.push_back(']');
      break;
    }
    case ValueKind::Stream: {
      const Stream& st = *value.stream();
      out += "\"Stream\":{\"entries\":["sv;
      bool first = true;
      for (const auto& [id, e] : st.entries) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        write_id(out, id);
        out += ",["sv;
        // Fields are written in their stored order, repeats included. The "]]" after the loop
        // closes the field list and then the entry's pair.
        for (std::size_t i = 0; i < e.fields.size(); ++i) {
          if (i) out.push_back(',');
          out.push_back('[');
          write_bytes(out, e.fields[i].first);
          out.push_back(',');
          write_bytes(out, e.fields[i].second);
          out.push_back(']');
        }
        out += "]]"sv;
      }
      out += "],\"last_id\":"sv;
      write_id(out, st.last_id);
      out += ",\"added\":"sv;
      write_u64(out, st.added);
      out += ",\"groups\":["sv;
      bool first_group = true;
      for (const auto& [name, g] : st.groups) {
        if (!first_group) out.push_back(',');
        first_group = false;
        out.push_back('[');
        write_bytes(out, name);
        out += ",{\"last_delivered\":"sv;
        write_id(out, g.last_delivered);
        out += ",\"pending\":["sv;
        bool first_pending = true;
        for (const auto& [id, p] : g.pending) {
          if (!first_pending) out.push_back(',');
          first_pending = false;
          out.push_back('[');
          write_id(out, id);
          out += ",{\"consumer\":"sv;
          write_bytes(out, p.consumer);
          out += ",\"delivered_at\":"sv;
          write_u64(out, p.delivered_at);
          out += ",\"deliveries\":"sv;
          write_u64(out, p.deliveries);
          out += "}]"sv;
        }
        out += "],\"consumers\":["sv;
        bool first_consumer = true;
        for (const auto& [c, seen] : g.consumers) {
          if (!first_consumer) out.push_back(',');
          first_consumer = false;
          out.push_back('[');
          write_bytes(out, c);
          out.push_back(',');
          write_u64(out, seen);
          out.push_back(']');
        }
        out += "],\"entries_read\":"sv;
        // An unknown count is written as null, not as 0, so that reading does not turn it into a
        // real count.
        if (g.entries_read) write_u64(out, *g.entries_read);
        else out += "null"sv;
        out += "}]"sv;
      }
      out += "],\"max_deleted\":"sv;
      write_id(out, st.max_deleted);
      out.push_back('}');
      break;
    }
    case ValueKind::Hll: {
      const Hll& h = *value.hll();
      out += "\"Hll\":{\"registers\":"sv;
      // Views the register bytes as characters so that the byte-string writer can be used.
      // write_bytes takes each one back as unsigned, so a register's number is its own value.
      write_bytes(out, std::string_view(reinterpret_cast<const char*>(h.registers.data()), h.registers.size()));
      out.push_back('}');
      break;
    }
  }
  write_entry_end(out, expires_at);
}

namespace {

// The first byte of an image: the value's kind when the value is laid flat, or this when the
// rest is the entry's text.
constexpr unsigned char kImageText = 0xFF;
// A sorted set whose elements are laid out in no order; they are put in order with the text.
constexpr unsigned char kImageZSetUnordered = 0x10;

// Appends the value's bytes as they lie in memory, in the machine's own byte order and with no
// padding. Images are therefore only readable where the byte order and type sizes match. T has to
// be trivially copyable.
template <class T>
void put_raw(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Takes a value off the front of the view and moves the view past it. memcpy is used because
// fields in an image lie at any offset, and reading through a cast pointer would need alignment.
// The view must hold at least sizeof(T) bytes; nothing here checks it.
template <class T>
T take_raw(std::string_view& in) {
  T v;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return v;
}

// False when the element is too long for its length field; the image is then made as text.
bool put_element(std::string& out, std::string_view b) {
  if (b.size() > UINT32_MAX) return false;
  put_raw(out, static_cast<std::uint32_t>(b.size()));
  out.append(b);
  return true;
}

// Returns a view into the image, not a copy, so it is valid only while the image's memory is. It
// expects a whole element, length and bytes, at the front, as put_element lays it out.
std::string_view take_element(std::string_view& in) {
  const auto n = take_raw<std::uint32_t>(in);
  std::string_view b = in.substr(0, n);
  in.remove_prefix(n);
  return b;
}

// Elements each as its length and its bytes, measured first and then written into their room
// in one pass. An element short enough for a string's own buffer is copied as a fixed sixteen
// bytes (its buffer, or the at least sixteen bytes of a longer string's room), which takes no
// call and no branch on its length.
template <class Range>
bool put_elements(std::string& out, const Range& elements) {
  std::size_t total = 0;
  // Elements that come one after another in memory are asked for ahead of the walk: a list's
  // blocks lie in the order they were added, which for pushes at the front is backwards.
  constexpr std::size_t kAhead = 64;
  const std::size_t count = elements.size();
  // This pass checks every length before anything is written, so a false return leaves `out`
  // untouched. The test on i + kAhead keeps the prefetch from forming a reference past the last
  // element.
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 2 == 0 && i + kAhead < count) __builtin_prefetch(&elements[i + kAhead]);
    const Bytes& e = elements[i];
    if (e.size() > UINT32_MAX) return false;
    total += sizeof(std::uint32_t) + e.size();
  }
  const std::size_t start = out.size();
  // The sixteen extra bytes give the last fixed copy room to run over its element's end. For
  // elements of 2 and 20 bytes the total is 4 + 2 + 4 + 20 = 30, so 46 bytes are asked for and 30
  // kept. Surplus bytes after a short element are covered by the next one or cut off by the
  // returned length.
  out.resize_and_overwrite(start + total + 16, [&](char* data, std::size_t) {
    char* p = data + start;
    for (std::size_t i = 0; i < count; ++i) {
      if (i % 2 == 0 && i + kAhead < count) __builtin_prefetch(&elements[i + kAhead]);
      const Bytes& e = elements[i];
      const auto n = static_cast<std::uint32_t>(e.size());
      std::memcpy(p, &n, sizeof n);
      p += sizeof n;
      if (n < 16)
        std::memcpy(p, e.data(), 16);
      else
        std::memcpy(p, e.data(), n);
      p += n;
    }
    return static_cast<std::size_t>(p - data);
  });
  return true;
}

// Appends only the body, without tag or expiry. A false return can leave part of a body behind, so
// the caller must cut `out` back. A string has no length field because it runs to the end of the
// image; the other kinds carry no count, and their reader stops when the bytes run out.
bool put_flat(std::string& out, const CacheValue& value) {
  switch (value.kind()) {
    case ValueKind::Str: out.append(*value.str()); return true;
    case ValueKind::Hash:
      for (const auto& [f, v] : value.hash()->fields)
        if (!put_element(out, f) || !put_element(out, v)) return false;
      return true;
    case ValueKind::List: return put_elements(out, *value.list());
    case ValueKind::Set:
      for (const auto& e : *value.set())
        if (!put_element(out, e)) return false;
      return true;
    case ValueKind::ZSet: {
      bool fits = true;
      value.zset()->for_each_unordered([&](double score, const Bytes& m) {
        put_raw(out, score);
        // The walk is not stopped from inside the callback, so the first failure is remembered and
        // later members are no longer laid out. Scores may still be appended, which does no harm
        // as the caller drops the whole body.
        fits = fits && put_element(out, m);
      });
      return fits;
    }
    case ValueKind::Stream:
    case ValueKind::Hll: return false;
  }
  return false;
}

}  // namespace

// A flat image is a tag byte, a byte of 0 or 1 for the expiry, eight bytes of expiry if there is
// one, then the body. The list "a", "bc" without expiry takes 1 + 1 + (4 + 1) + (4 + 2) = 13
// bytes. A text image is the tag followed directly by the JSON, which holds the expiry itself.
void entry_to_image(std::string& out, const CacheValue& value, std::optional<std::uint64_t> expires_at) {
  const std::size_t start = out.size();
  if (const Bytes* str = value.str()) {
    // The callback returns `end` without measuring, so str_image_size has to match what
    // put_str_image writes to the byte. For "abc" with an expiry that is 1 + 1 + 8 + 3 = 13.
    const std::size_t end = start + str_image_size(str->size(), expires_at.has_value());
    out.resize_and_overwrite(end, [&](char* p, std::size_t) {
      put_str_image(p + start, *str, expires_at);
      return end;
    });
    return;
  }
  // The flat form of a hash has no place for field expiries, so a hash that has them must go as
  // text or they would be lost.
  const bool flat = !(value.hash() && !value.hash()->expires.empty());
  if (flat) {
    out.push_back(static_cast<char>(value.zset() ? kImageZSetUnordered : static_cast<unsigned char>(value.kind())));
    out.push_back(expires_at ? 1 : 0);
    if (expires_at) put_raw(out, *expires_at);
    if (put_flat(out, value)) return;
    // Removes the header and any partial body, back to where this image began and no further,
    // since `out` may hold earlier data. Streams and Hll values come this way each time, because
    // put_flat declines them.
    out.resize(start);
  }
  out.push_back(static_cast<char>(kImageText));
  entry_to_json(out, value, expires_at);
}

// Writes into memory the caller has sized, and returns the position after the last byte. The
// layout has to stay the same as the flat header read by entry_image_to_json.
char* put_str_image(char* p, std::string_view value, std::optional<std::uint64_t> expires_at) {
  *p++ = static_cast<char>(ValueKind::Str);
  *p++ = expires_at ? 1 : 0;
  if (expires_at) {
    std::memcpy(p, &*expires_at, 8);
    p += 8;
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for a length of
  // zero.
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  return p + value.size();
}

// Starts a sorted-set image that is built piece by piece. Append one zset_image_member per member
// after it and nothing else; there is no count or end mark, so the image ends where its bytes end.
// Members may come in any order.
void zset_image_head(std::string& out, std::optional<std::uint64_t> expires_at) {
  out.push_back(static_cast<char>(kImageZSetUnordered));
  out.push_back(expires_at ? 1 : 0);
  if (expires_at) put_raw(out, *expires_at);
}

void zset_image_member(std::string& out, double score, std::string_view member) {
  // The score goes first, then the length and the bytes, the order in which entry_image_to_json
  // takes them. A member "ab" adds 8 + 4 + 2 = 14 bytes.
  put_raw(out, score);
  // A member never comes near the length field's limit: requests cap their arguments far below it.
  put_raw(out, static_cast<std::uint32_t>(member.size()));
  out.append(member);
}

// Starts a list image built in pieces, by list_image_elements for runs and list_image_element for
// single ones. Unlike sorted-set members, elements must be appended in list order, because the
// image is read back in sequence and never sorted.
void list_image_head(std::string& out, std::optional<std::uint64_t> expires_at) {
  out.push_back(static_cast<char>(ValueKind::List));
  out.push_back(expires_at ? 1 : 0);
  if (expires_at) put_raw(out, *expires_at);
}

void list_image_elements(std::string& out, const List::Items& items, std::size_t from, std::size_t count) {
  // Gives put_elements the size and indexing it needs over part of the list, without copying
  // elements. It returns references to the stored strings, since put_elements prefetches their
  // addresses and reads their own buffers. The range from `from` to `from + count` must lie within
  // `items`.
  struct Run {
    const List::Items& items;
    std::size_t from, count;
    std::size_t size() const { return count; }
    const Bytes& operator[](std::size_t i) const { return items[from + i]; }
  };
  put_elements(out, Run{items, from, count});
}

// Uses the same layout as put_element, so single elements and runs can be mixed in one image and
// read back alike.
void list_image_element(std::string& out, std::string_view element) {
  put_raw(out, static_cast<std::uint32_t>(element.size()));
  out.append(element);
}

// Expects one complete image, with at least its tag byte, and appends the entry's JSON. `in`
// shrinks as parts are taken, so what remains after the header is the body.
void entry_image_to_json(std::string& out, std::string_view in) {
  const auto tag = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  // Must be tested before the expiry flag is read: a text image has no flag byte, and its next
  // byte is already the first character of the JSON.
  if (tag == kImageText) {
    out.append(in);
    return;
  }
  std::optional<std::uint64_t> expires_at;
  const bool has_expiry = in[0] != 0;
  in.remove_prefix(1);
  if (has_expiry) expires_at = take_raw<std::uint64_t>(in);
  if (static_cast<ValueKind>(tag) == ValueKind::Str) {
    // Most entries are strings: their whole text is written into room made once.
    const std::size_t start = out.size();
    // entry_json_bound has to cover the longest result, since nothing in the callback checks the
    // room: 15 characters before the bytes, what put_bytes needs, 15 more up to the expiry, twenty
    // digits and a brace. The one-byte value "A" without expiry gives
    // {"data":{"Str":[65]},"expires_at":null}.
    out.resize_and_overwrite(start + entry_json_bound(in.size()), [&](char* data, std::size_t) {
      char* p = put_text(data + start, "{\"data\":{\"Str\":"sv);
      p = put_bytes(p, in);
      p = put_text(p, "},\"expires_at\":"sv);
      if (expires_at)
        p = std::to_chars(p, p + 20, *expires_at).ptr;  // twenty digits at most
      else
        p = put_text(p, "null"sv);
      *p++ = '}';
      return static_cast<std::size_t>(p - data);
    });
    return;
  }
  // Here the bound only saves reallocations: the code below appends normally, and the string would
  // still grow if it were exceeded.
  out.reserve(out.size() + entry_json_bound(in.size()));
  out += "{\"data\":{"sv;
  // Shared by the kinds whose body is a plain run of elements. `name` must bring the key and the
  // opening bracket; the loop takes elements until the image is used up and then closes the array.
  auto elements = [&](std::string_view name) {
    out += name;
    bool first = true;
    while (!in.empty()) {
      if (!first) out.push_back(',');
      first = false;
      write_bytes(out, take_element(in));
    }
    out.push_back(']');
  };
  if (tag == kImageZSetUnordered) {
    std::vector<std::pair<double, std::string_view>> members;
    while (!in.empty()) {
      // Taken in its own statement because both calls advance `in`. As two arguments of one call
      // they could be evaluated in either order, and the member's length could be read from the
      // score's bytes.
      const auto score = take_raw<double>(in);
      members.emplace_back(score, take_element(in));
    }
    // The order of the set itself: by score, then by member. A snapshot's mark lays out the
    // members in this order already, but for the few that changed while it walked, which it
    // puts last; so only the part out of order is sorted, then merged with the rest.
    auto less = [](const auto& a, const auto& b) {
      if (a.first < b.first) return true;
      if (b.first < a.first) return false;
      return a.second < b.second;
    };
    // With scores 1, 3, 5, 2, 4 the ordered part ends before 2; the tail 2, 4 is sorted and merged
    // in, giving 1 to 5. If the members are already in order, the tail is empty and the next two
    // calls have nothing to do.
    const auto ordered_end = std::is_sorted_until(members.begin(), members.end(), less);
    std::sort(ordered_end, members.end(), less);
    std::inplace_merge(members.begin(), ordered_end, members.end(), less);
    out += "\"ZSet\":["sv;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out.push_back(',');
      out.push_back('[');
      write_bytes(out, members[i].second);
      out.push_back(',');
      write_score(out, members[i].first);
      out.push_back(']');
    }
    out.push_back(']');
  }
  // The unordered sorted-set tag equals none of the enumerators handled here, so after the block
  // above the switch does nothing and only the entry's end is written.
  switch (static_cast<ValueKind>(tag)) {
    case ValueKind::Str: break;  // written whole above
    case ValueKind::Hash: {
      out += "\"Hash\":{\"fields\":["sv;
      bool first = true;
      while (!in.empty()) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        // Field and value are taken in separate statements, since each call moves `in` and the
        // field comes first. One pass of the loop uses two elements, which holds because put_flat
        // writes them in pairs.
        write_bytes(out, take_element(in));
        out.push_back(',');
        write_bytes(out, take_element(in));
        out.push_back(']');
      }
      out += "]}"sv;
      break;
    }
    case ValueKind::List: elements("\"List\":["sv); break;
    case ValueKind::Set: elements("\"Set\":["sv); break;
    case ValueKind::ZSet:  // always imaged unordered
    case ValueKind::Stream:
    case ValueKind::Hll: break;  // always imaged as text
  }
  write_entry_end(out, expires_at);
}

// Reads an entry as an object or as a two-part array, so [{"Str":[65]},null] is accepted too.
// "data" must be present; a missing or null "expires_at" both mean no expiry.
std::expected<EntryRecord, std::string> entry_from_json(std::string_view text) {
  JsonReader r(text);
  EntryRecord e;
  static constexpr std::string_view names[] = {"data", "expires_at"};
  static constexpr bool req[] = {true, false};
  auto res = read_record(r, names, req, [&](std::size_t i) -> JsonResult<void> {
    if (i == 0) {
      e.data = TARVIK_TRY(read_value(r));
    } else if (!TARVIK_TRY(r.try_null())) {
      e.expires_at = TARVIK_TRY(r.read_u64());
    }
    return {};
  });
  if (!res) return std::unexpected(res.error().to_string());
  // A complete entry followed by further text is refused, so damaged or joined documents do not
  // pass as their first part.
  if (auto f = r.finish(); !f) return std::unexpected(f.error().to_string());
  return e;
}

// Writes the fields under the same names and in the same order as the table in config_from_json. A
// setting added to one must be added to the other, or it is skipped as an unknown key when read
// back.
std::string config_to_json(const Config& c) {
  json::JsonWriter w;
  w.begin_object();
  w.key("maxmemory");
  w.u64(c.maxmemory);
  w.key("maxmemory_policy");
  w.string(kPolicyNames[static_cast<int>(c.maxmemory_policy)]);
  w.key("maxmemory_samples");
  w.u64(c.maxmemory_samples);
  w.key("notify_keyspace_events");
  w.string(c.notify_keyspace_events);
  w.key("appendonly");
  w.boolean(c.appendonly);
  w.key("appendfsync");
  w.string(c.appendfsync);
  w.key("lua_time_limit_ms");
  w.u64(c.lua_time_limit_ms);
  w.key("slowlog_log_slower_than_us");
  w.i64(c.slowlog_log_slower_than_us);
  w.key("slowlog_max_len");
  w.u64(c.slowlog_max_len);
  w.key("lfu_log_factor");
  w.u64(c.lfu_log_factor);
  w.key("lfu_decay_time");
  w.u64(c.lfu_decay_time);
  w.key("other");
  w.begin_object();
  for (const auto& [k, v] : c.other) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  w.end_object();
  return std::move(w).take();
}

std::expected<Config, std::string> config_from_json(std::string_view text) {
  JsonReader r(text);
  Config c;
  // The position of each name is the case number in the switch below, and also its place in the
  // positional form. A new name in the middle shifts every later case.
  static constexpr std::string_view names[] = {
      "maxmemory",         "maxmemory_policy", "maxmemory_samples", "notify_keyspace_events",
      "appendonly",        "appendfsync",      "lua_time_limit_ms", "slowlog_log_slower_than_us",
      "slowlog_max_len",   "lfu_log_factor",   "lfu_decay_time",    "other"};
  // All false, so no setting is required: a partial document, even {}, is accepted and the rest
  // keep the values a new Config starts with. The size must follow the number of names.
  static constexpr bool req[12] = {};
  auto res = read_record(r, names, req, [&](std::size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: c.maxmemory = TARVIK_TRY(r.read_u64()); break;
      case 1: {
        std::string name;
        // A policy may be given as a plain string, which is what config_to_json writes, or as an
        // object with that name as its only key and null as value, such as {"AllKeysLru":null}.
        // Both end in the same name lookup, and a name not in the table is an error, not a
        // fallback to a default.
        if (r.peek() == '{') {
          TARVIK_TRY(r.begin_object());
          auto k = TARVIK_TRY(r.next_key(true));
          if (!k) return std::unexpected(r.error("expected a policy"));
          name = std::string(*k);
          if (!TARVIK_TRY(r.try_null())) return std::unexpected(r.error("expected null"));
          if (TARVIK_TRY(r.next_key(false))) return std::unexpected(r.error("expected one policy"));
        } else {
          name = TARVIK_TRY(r.read_string());
        }
        auto it = std::find(std::begin(kPolicyNames), std::end(kPolicyNames), name);
        if (it == std::end(kPolicyNames)) return std::unexpected(r.error("unknown variant `" + name + "`"));
        c.maxmemory_policy = static_cast<MaxmemoryPolicy>(it - std::begin(kPolicyNames));
        break;
      }
      case 2: c.maxmemory_samples = TARVIK_TRY(r.read_u64()); break;
      case 3: c.notify_keyspace_events = TARVIK_TRY(r.read_string()); break;
      case 4: c.appendonly = TARVIK_TRY(r.read_bool()); break;
      case 5: c.appendfsync = TARVIK_TRY(r.read_string()); break;
      case 6: c.lua_time_limit_ms = TARVIK_TRY(r.read_u64()); break;
      case 7: c.slowlog_log_slower_than_us = TARVIK_TRY(r.read_i64()); break;
      case 8: c.slowlog_max_len = TARVIK_TRY(r.read_u64()); break;
      // Read with the 32-bit reader, unlike the other counts, which go through read_u64.
      case 9: c.lfu_log_factor = TARVIK_TRY(r.read_u32()); break;
      case 10: c.lfu_decay_time = TARVIK_TRY(r.read_u64()); break;
      case 11: {
        TARVIK_TRY(r.begin_object());
        for (bool first = true;; first = false) {
          auto k = TARVIK_TRY(r.next_key(first));
          if (!k) break;
          std::string name(*k);
          // Settings in "other" are kept as text under whatever name they have. If a key is
          // repeated, the last value stays, unlike the fixed settings, where read_record refuses a
          // duplicate.
          c.other[name] = TARVIK_TRY(r.read_string());
        }
        break;
      }
    }
    return {};
  });
  if (!res) return std::unexpected(res.error().to_string());
  if (auto f = r.finish(); !f) return std::unexpected(f.error().to_string());
  return c;
}

}  // namespace tarvik::cache
