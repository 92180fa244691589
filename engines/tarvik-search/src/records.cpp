/*
 * Turns index definitions, documents, postings and counters into stored bytes and reads them back.
 * Definitions and documents go through JSON with one static field table per type, while counters
 * are fixed-width big-endian integers. A postings block is front-coded: an id is written as the
 * length it shares with the id before it and the bytes that differ, so a block can only be read
 * from its start. Malformed records and blocks are reported to the caller, whereas a counter of
 * the wrong size reads as 0.
 */
#include "tarvik-search/records.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace tarvik::search {

using json::field;
using json::JsonRecord;

namespace {

constexpr json::RecordOptions object_form{.object_only = true};

template <class T>
SearchResult<T> decode_record(std::string_view bytes) {
  auto r = json::decode_json<T>(bytes);
  // The prefix tells an unreadable record from a store failure, whose text begins with "search
  // index: ".
  if (!r) return std::unexpected("search index record: " + r.error().to_string());
  return std::move(*r);
}

}  // namespace

const JsonRecord<IndexConfig>& IndexConfig::json_record() {
  static const JsonRecord<IndexConfig> r("struct IndexConfig",
                                         {
                                             field("table", &IndexConfig::table),
                                             field("fields", &IndexConfig::fields),
                                             field("tenantColumn", &IndexConfig::tenant_column),
                                             field("keyColumns", &IndexConfig::key_columns),
                                             field("since", &IndexConfig::since).omit_empty(),
                                             field("building", &IndexConfig::building).omit_empty(),
                                         },
                                         object_form);
  return r;
}

const JsonRecord<Doc>& Doc::json_record() {
  static const JsonRecord<Doc> r("struct Doc",
                                 {
                                     field("table", &Doc::table),
                                     field("key", &Doc::key),
                                     field("tenant", &Doc::tenant),
                                     field("fields", &Doc::fields),
                                     field("length", &Doc::length),
                                 },
                                 object_form);
  return r;
}

std::string encode_index_config(const IndexConfig& config) { return json::encode_json(config); }
SearchResult<IndexConfig> decode_index_config(std::string_view bytes) { return decode_record<IndexConfig>(bytes); }
std::string encode_doc(const Doc& doc) { return json::encode_json(doc); }
SearchResult<Doc> decode_doc(std::string_view bytes) { return decode_record<Doc>(bytes); }

// The NUL closes the first part, so a scan for "notes\0" does not meet the keys of "notesx". An
// empty second part yields exactly that scan prefix.
std::string join_key(std::string_view first, std::string_view second) {
  std::string k;
  k.reserve(first.size() + 1 + second.size());
  k.append(first);
  k.push_back('\0');
  k.append(second);
  return k;
}

// Writing the key as a JSON array keeps value types apart: in "notes" the number 1 gives
// "notes\0[1]" and the text 1 gives "notes\0["1"]".
std::string document_id(std::string_view table, const std::vector<json::JsonValue>& key) {
  json::JsonWriter w;
  w.begin_array();
  for (const auto& v : key) w.value(v);
  w.end_array();
  return join_key(table, std::move(w).take());
}

// Fills from the last byte back, so 258 ends in 01 02 and byte order matches numeric order.
std::string u64_be(std::uint64_t v) {
  std::string b(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return b;
}

std::uint64_t read_u64_be(std::string_view bytes) {
  if (bytes.size() != 8) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

std::string u32_be(std::uint32_t v) {
  std::string b(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return b;
}

namespace {

// Low seven bits go first, with 0x80 marking that more follow: 300 becomes 0xac 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// False means the input ended, or ten bytes passed, without a final byte; what was read is already
// taken off the input.
bool take_varint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto c = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= std::uint64_t{c & 0x7fu} << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

}  // namespace

// Ids must come in strictly ascending byte order, since the decoder refuses anything else. After
// "notes\0[10]", the id "notes\0[1]" shares 8 bytes and stores only "]".
std::string encode_postings_block(const std::vector<BlockPosting>& postings) {
  std::string out;
  std::string_view last;
  for (const auto& p : postings) {
    const std::size_t limit = std::min(last.size(), p.id.size());
    std::size_t shared = 0;
    while (shared < limit && last[shared] == p.id[shared]) ++shared;
    put_varint(out, shared);
    put_varint(out, p.id.size() - shared);
    out.append(p.id, shared);
    put_varint(out, p.frequency);
    last = p.id;
  }
  return out;
}

// Appends to what the caller already holds; a refused block takes its own postings off again and
// leaves the earlier ones.
bool decode_postings_block(std::string_view bytes, std::vector<BlockPosting>& out) {
  const std::size_t before = out.size();
  auto fail = [&] {
    out.resize(before);
    return false;
  };
  if (bytes.empty()) return false;
  while (!bytes.empty()) {
    std::uint64_t shared = 0, rest = 0, frequency = 0;
    if (!take_varint(bytes, shared) || !take_varint(bytes, rest)) return fail();
    // The first posting has no predecessor in its block, so it may share nothing, even when the
    // caller's vector is not empty.
    const std::size_t last = out.size() > before ? out.back().id.size() : 0;
    // Checked before the reserve and the copy, which rely on both lengths being within bounds.
    if (shared > last || rest > bytes.size()) return fail();
    BlockPosting p;
    p.id.reserve(shared + rest);
    if (shared) p.id.append(out.back().id, 0, shared);
    p.id.append(bytes.substr(0, rest));
    bytes.remove_prefix(rest);
    if (!take_varint(bytes, frequency) || frequency > UINT32_MAX) return fail();
    if (out.size() > before && !(out.back().id < p.id)) return fail();
    p.frequency = static_cast<std::uint32_t>(frequency);
    out.push_back(std::move(p));
  }
  return true;
}

}  // namespace tarvik::search
