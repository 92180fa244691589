/*
 * Packs several records into one entry, a run, and reads runs back. A run is a form byte of 2, a
 * flags byte, four varints (record count, last delta, accounted size, unpacked body length) and a
 * body that may be LZ4-compressed. In the body each record has its offset delta and length in
 * front. The builder is used as start(), add() per record, finish(); on the reading side,
 * run_records() relies on a head that read_run_head() has accepted.
 */
#include "tarvik-stream/record_entry.hpp"

#include <lz4.h>

#include <climits>

namespace tarvik::stream {

namespace {

void put_uvarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

StreamError damaged(std::int64_t first) { return StreamError::corrupt("record at offset " + std::to_string(first)); }

}  // namespace

std::optional<RunHead> read_run_head(ByteView entry) {
  if (entry.size() < 2 || entry[0] != 2) return std::nullopt;
  RunHead h;
  h.compressed = entry[1] & 0x01;
  std::size_t pos = 2;
  std::uint64_t* fields[] = {&h.count, &h.last_delta, &h.size, &h.length};
  for (auto* f : fields) {
    auto v = read_uvarint(entry.subspan(pos));
    if (!v) return std::nullopt;
    *f = v->value;
    pos += v->length;
  }
  // Offsets in a run are distinct, so the last delta is at least the count less one: 100, 103, 107
  // gives count 3 and delta 7.
  if (h.count < 2 || h.last_delta < h.count - 1 || h.last_delta > static_cast<std::uint64_t>(INT64_MAX) ||
      h.length > kRunBytesLimit)
    return std::nullopt;
  if (!h.compressed && h.length != entry.size() - pos) return std::nullopt;
  h.body_at = pos;
  return h;
}

std::optional<std::int64_t> entry_last_offset(std::int64_t first, ByteView entry) {
  if (!is_run(entry)) return first;
  auto h = read_run_head(entry);
  // Tested by subtraction, so the addition below cannot overflow.
  if (!h || h->last_delta > static_cast<std::uint64_t>(INT64_MAX - first)) return std::nullopt;
  return first + static_cast<std::int64_t>(h->last_delta);
}

// An uncompressed body is returned in place; a compressed one is unpacked into `scratch`, so the
// result lasts only until that buffer is used again.
StreamResult<ByteView> run_records(std::int64_t first, ByteView entry, const RunHead& head, Bytes& scratch) {
  ByteView body = entry.subspan(head.body_at);
  if (!head.compressed) return body;
  // The claimed length was bounded when the head was read, and LZ4 expands no byte past 255,
  // so the room made here is bounded by what is stored too.
  if (body.size() > static_cast<std::size_t>(INT_MAX) || head.length > 255 * static_cast<std::uint64_t>(body.size()) + 16)
    return std::unexpected(damaged(first));
  scratch.resize(static_cast<std::size_t>(head.length));
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()), reinterpret_cast<char*>(scratch.data()),
                              static_cast<int>(body.size()), static_cast<int>(scratch.size()));
  // Output shorter than the head claims is damage too.
  if (n < 0 || static_cast<std::uint64_t>(n) != head.length) return std::unexpected(damaged(first));
  return ByteView(scratch.data(), scratch.size());
}

void RunBuilder::start(std::int64_t first) {
  first_ = last_ = first;
  count_ = 0;
  size_ = 0;
  body_.clear();
  single_at_ = 0;
}

// Offsets must ascend and not lie below the one given to start(), as the unsigned delta would
// wrap. The bytes are copied.
void RunBuilder::add(std::int64_t offset, std::string_view stored, std::uint64_t size) {
  put_uvarint(body_, static_cast<std::uint64_t>(offset - first_));
  put_uvarint(body_, stored.size());
  const std::size_t at = body_.size();
  body_.append(stored);
  // Marks where the first record's bytes begin behind their prefixes, so finish() can cut them out
  // when no other follows.
  if (count_ == 0) single_at_ = at;
  ++count_;
  size_ += size;
  last_ = offset;
}

// Needs at least one record: a run with count 0 would be refused by read_run_head().
void RunBuilder::finish(std::string& out) {
  out.clear();
  if (count_ == 1) {
    out.assign(body_, single_at_);
    return;
  }
  std::string head;
  head.push_back(2);
  head.push_back(0);
  put_uvarint(head, count_);
  put_uvarint(head, static_cast<std::uint64_t>(last_ - first_));
  put_uvarint(head, size_);
  put_uvarint(head, body_.size());
  const int bound = LZ4_compressBound(static_cast<int>(body_.size()));
  packed_.resize(static_cast<std::size_t>(bound));
  const int n = LZ4_compress_default(body_.data(), packed_.data(), static_cast<int>(body_.size()), bound);
  out.reserve(head.size() + (n > 0 ? static_cast<std::size_t>(n) : body_.size()));
  out = head;
  // The packed form is kept only if it is smaller; otherwise the flag stays 0 and the body goes in
  // as it is.
  if (n > 0 && static_cast<std::size_t>(n) < body_.size()) {
    out[1] = 0x01;
    out.append(packed_.data(), static_cast<std::size_t>(n));
  } else {
    out.append(body_);
  }
}

void RunBuilder::trim() {
  constexpr std::size_t kKeep = 4u << 20;
  if (body_.capacity() > kKeep) body_ = std::string();
  if (packed_.capacity() > kKeep) packed_ = std::string();
}

}  // namespace tarvik::stream
