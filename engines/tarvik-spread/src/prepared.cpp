/*
 * Encodes a prepared transaction as JSON and back, tests its checks against a store, and looks for
 * clashes between one transaction and a table of prepared ones. check_holds compares the hash a
 * check carries with a hash of what the reader returns now, while prepared_conflict compares only
 * trees, keys and bounds and never reads the store. Clashes are reported as text, with keys passed
 * through lossy_utf8 because they may hold arbitrary bytes.
 */
#include "tarvik-spread/prepared.hpp"

#include "tarvik-storage/spread_overlay.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "store_access.hpp"
#include "text_size.hpp"

namespace tarvik::spread {

using json::field;

const json::JsonRecord<Prepared>& Prepared::json_record() {
  static const json::JsonRecord<Prepared> r("struct Prepared", {
      field("primary", &Prepared::primary),
      field<ChecksCodec>("checks", &Prepared::checks),
      field<WritesCodec>("writes", &Prepared::writes),
  });
  return r;
}

std::string encode_prepared(const Prepared& p) {
  // Room for the whole record at once: a record of many writes runs to megabytes, and each
  // doubling of the text would copy all of it so far.
  std::size_t room = 64;
  for (const auto& c : p.checks) room += check_text_size(c) + 1;
  for (const auto& w : p.writes) room += write_text_size(w) + 1;
  json::JsonWriter out(room);
  json::JsonCodec<Prepared>::write(out, p);
  return std::move(out).take();
}

SqlResult<Prepared> decode_prepared(std::string_view text) {
  auto p = mesh::decode_mesh<Prepared>(text);
  if (!p) return std::unexpected(SqlError::from_json(p.error()));
  return std::move(*p);
}

bool is_append_key(std::string_view key) { return key.starts_with(spread_append_marker()); }

Hash16 key_hash(std::string_view value) { return check_hash(value); }

namespace {

// Writes the length as four bytes, highest first, then the bytes: "ab" becomes 0, 0, 0, 2, 'a',
// 'b'. Without lengths the rows (ab, c) and (a, bc) would feed the hash the same text.
void put_sized(std::string& out, std::string_view b) {
  const auto n = static_cast<std::uint32_t>(b.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += b;
}

}  // namespace

// The result depends on the order of the rows, so both sides of a comparison must gather them
// alike. A range with no rows still has a hash, so a row that appears later is noticed.
Hash16 range_hash(const std::vector<KeyValue>& rows) {
  std::string fed;
  for (const auto& [k, v] : rows) {
    put_sized(fed, k);
    put_sized(fed, v);
  }
  return check_hash(fed);
}

SqlResult<bool> check_holds(const Check& check, const vellistor::ReadTxn& reader) {
  if (const auto* k = std::get_if<KeyCheck>(&check)) {
    auto v = TARVIK_TRY(from_store(reader.get(k->tree, k->key)));
    // An absent key satisfies only a check without a hash; the next line turns that same check
    // down once the key has a value.
    if (!v) return !k->hash.has_value();
    return k->hash.has_value() && *k->hash == key_hash(*v);
  }
  const auto& r = std::get<RangeCheck>(check);
  std::vector<KeyValue> rows;
  TARVIK_TRY(from_store(reader.scan(r.tree, store_bound(r.start), store_bound(r.end),
                                          [&](vellistor::BytesView key, const vellistor::ValueRef& ref) -> vellistor::Result<bool> {
                                            rows.emplace_back(std::string(key), TARVIK_TRY(reader.read_value(ref)));
                                            return false;
                                          })));
  // Unlike a key check, a range check without a hash never holds, even over an empty range.
  return r.hash.has_value() && *r.hash == range_hash(rows);
}

namespace {

std::string tx_hex(TxId id) { return txid_hex(id); }

const Write* write_in_range(const PreparedEntry& e, std::string_view tree, const Bound& start, const Bound& end) {
  for (const auto& w : e.writes)
    if (w.tree == tree && in_range(w.key, start, end)) return &w;
  return nullptr;
}

// Gives a key check the shape of a range whose two ends are the same included key, so one in_range
// test serves both kinds. The tree is a view into the check, which must outlive it.
void check_range(const Check& c, std::string_view& tree, Bound& start, Bound& end) {
  if (const auto* k = std::get_if<KeyCheck>(&c)) {
    tree = k->tree;
    start = Bound::included(k->key);
    end = start;
  } else {
    const auto& r = std::get<RangeCheck>(c);
    tree = r.tree;
    start = r.start;
    end = r.end;
  }
}

}  // namespace

bool prepared_writes_in_range(const PreparedTable& table, std::optional<TxId> skip, std::string_view tree,
                              const Bound& start, const Bound& end) {
  for (const auto& [id, e] : table) {
    // A caller that is itself in the table passes its own id, or its own writes would be found
    // here.
    if (skip && id == *skip) continue;
    if (write_in_range(e, tree, start, end)) return true;
  }
  return false;
}

// Returns the first clash found, or nothing. Two reads never clash; a read clashes with another's
// write in its range, and a write with another's write of the same key or a read covering it.
std::optional<std::string> prepared_conflict(const PreparedTable& table, std::optional<TxId> skip,
                                             const std::vector<Check>& checks, const std::vector<Write>& writes) {
  for (const auto& c : checks) {
    std::string_view tree;
    Bound start, end;
    check_range(c, tree, start, end);
    for (const auto& [id, e] : table) {
      if (skip && id == *skip) continue;
      if (const Write* w = write_in_range(e, tree, start, end))
        return "read " + check_text(c) + " meets " + tx_hex(id) + "'s write " + write_text(*w) + " (" +
               std::to_string(e.writes.size()) + " writes, " + std::to_string(e.checks.size()) + " checks)";
    }
  }
  for (const auto& w : writes) {
    // Append keys are passed over on this side only: the loop above still tests our reads against
    // the append writes of others.
    if (is_append_key(w.key)) continue;
    for (const auto& [id, e] : table) {
      if (skip && id == *skip) continue;
      for (const auto& theirs : e.writes)
        if (theirs.tree == w.tree && theirs.key == w.key)
          return "write meets " + tx_hex(id) + "'s write " + write_text(theirs);
      for (const auto& c : e.checks) {
        std::string_view tree;
        Bound start, end;
        check_range(c, tree, start, end);
        if (tree == w.tree && in_range(w.key, start, end))
          return "write " + write_text(w) + " meets " + tx_hex(id) + "'s read " + check_text(c);
      }
    }
  }
  return std::nullopt;
}

namespace {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD, cut to `limit` characters.
std::string lossy_utf8(std::string_view b, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < b.size() && chars < limit) {
    const auto c = static_cast<unsigned char>(b[i]);
    // The lead byte gives the length: 0xc3 shifted right by five is 6, so two bytes. A
    // continuation byte such as 0x80 fits no pattern and gets 0, which marks it invalid.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= b.size();
    for (std::size_t j = 1; ok && j < len; ++j) ok = (static_cast<unsigned char>(b[i + j]) & 0xc0) == 0x80;
    if (ok && len == 2) ok = c >= 0xc2;
    if (ok && len == 3) {
      const auto c1 = static_cast<unsigned char>(b[i + 1]);
      // After 0xe0 a byte below 0xa0 makes an overlong form, and after 0xed a byte of 0xa0 or more
      // makes a surrogate.
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && len == 4) {
      const auto c1 = static_cast<unsigned char>(b[i + 1]);
      // After 0xf4 a byte of 0x90 or more would pass U+10FFFF, as would any higher lead byte.
      ok = c <= 0xf4 && !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(b.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so 0xed 0xa0 0x80 yields three replacement characters, each
      // counted towards the limit.
      out += "\xef\xbf\xbd";
      ++i;
    }
    ++chars;
  }
  return out;
}

std::string escaped(const std::string& s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string bound_text(const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::Included: return "Included(\"" + escaped(lossy_utf8(b.key, 40)) + "\")";
    case Bound::Kind::Excluded: return "Excluded(\"" + escaped(lossy_utf8(b.key, 40)) + "\")";
    case Bound::Kind::Unbounded: break;
  }
  return "Unbounded";
}

}  // namespace

std::string check_text(const Check& check) {
  if (const auto* k = std::get_if<KeyCheck>(&check)) return "key " + k->tree + "/" + lossy_utf8(k->key, 60);
  const auto& r = std::get<RangeCheck>(check);
  return "range " + r.tree + " " + bound_text(r.start) + ".." + bound_text(r.end);
}

std::string write_text(const Write& write) { return write.tree + "/" + lossy_utf8(write.key, 50); }

}  // namespace tarvik::spread
