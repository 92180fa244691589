// Encoding stored records into uncompressed record batches for Fetch answers. A batch holds
// consecutive data records of one producer (at most 1,000); every transaction marker is a
// batch of its own, as clients expect control batches to carry exactly one record.

#include <algorithm>
#include <cstring>

#include "tarvik-stream/kafka/codec.hpp"
#include "tarvik-stream/kafka/records.hpp"

namespace tarvik::stream {

namespace {

std::size_t uvarint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
std::size_t varint_len(std::int64_t v) { return uvarint_len(zigzag(v)); }
template <class Blob>
std::size_t blob_len(const Blob& b) {
  return varint_len(static_cast<std::int64_t>(b.size())) + b.size();
}
template <class Blob>
std::size_t blob_len(const std::optional<Blob>& b) {
  return b ? blob_len(*b) : 1;
}

std::uint8_t* varint_at(std::uint8_t* p, std::int64_t v) {
  std::uint64_t u = zigzag(v);
  while (u >= 0x80) {
    *p++ = static_cast<std::uint8_t>(u | 0x80);
    u >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(u);
  return p;
}

std::uint8_t* raw_at(std::uint8_t* p, const void* data, std::size_t n) {
  if (n) std::memcpy(p, data, n);
  return p + n;
}

template <class Blob>
std::uint8_t* blob_at(std::uint8_t* p, const std::optional<Blob>& b) {
  if (!b) return varint_at(p, -1);
  p = varint_at(p, static_cast<std::int64_t>(b->size()));
  return raw_at(p, b->data(), b->size());
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::uint64_t record_size(const StreamRecord& r) { return accounted_size(r); }
std::uint64_t record_size(const StoredRecordView& r) { return r.size; }

// Both record forms give their headers as (name, value) views.
std::uint64_t header_count(const StreamRecord& r) { return r.headers.size(); }
std::uint64_t header_count(const StoredRecordView& r) { return r.header_count; }
template <class Visit>
void visit_headers(const StreamRecord& r, std::string&, Visit&& visit) {
  for (const auto& h : r.headers) visit(std::string_view(h.name), ByteView(h.value));
}
template <class Visit>
void visit_headers(const StoredRecordView& r, std::string& scratch, Visit&& visit) {
  for_each_stored_header(r, scratch, visit);
}

// The batch is written in place: its length and checksum are filled in once its records are,
// and each record's length is worked out before it so that no record is built twice.
template <class Rec>
void encode_batch(KafkaWriter& w, const Rec* first, std::size_t n) {
  const Rec* last = first + n - 1;
  std::int64_t base_ts = first->timestamp, max_ts = first->timestamp;
  std::size_t hint = 61;
  for (std::size_t i = 0; i < n; ++i) {
    base_ts = std::min(base_ts, first[i].timestamp);
    max_ts = std::max(max_ts, first[i].timestamp);
    hint += record_size(first[i]);
  }
  w.reserve(hint);
  w.write_i64(first->offset);
  const std::size_t length_at = w.size();
  w.write_i32(0);
  w.write_i32(0);
  w.write_i8(2);
  const std::size_t crc_at = w.size();
  w.write_u32(0);
  const std::size_t body_at = w.size();
  std::int16_t attrs = (first->transactional ? 16 : 0) | (first->control ? 32 : 0);
  w.write_i16(attrs);
  w.write_i32(static_cast<std::int32_t>(last->offset - first->offset));
  w.write_i64(base_ts);
  w.write_i64(max_ts);
  w.write_i64(first->producer_id);
  w.write_i16(first->producer_epoch);
  w.write_i32(first->sequence < 0 ? -1 : first->sequence);
  w.write_i32(static_cast<std::int32_t>(n));
  Bytes& out = w.buffer();
  std::string scratch;
  for (std::size_t i = 0; i < n; ++i) {
    const Rec& r = first[i];
    const std::int64_t ts_delta = r.timestamp - base_ts;
    const std::int64_t off_delta = static_cast<std::int32_t>(r.offset - first->offset);
    // A control record's key is its version and type; its value is empty.
    const std::uint8_t control_key[] = {0, 0, 0, static_cast<std::uint8_t>(r.control && *r.control ? 1 : 0)};
    std::size_t len = 1 + varint_len(ts_delta) + varint_len(off_delta) +
                      (r.control ? varint_len(4) + 4 + varint_len(0) : blob_len(r.key) + blob_len(r.value)) +
                      varint_len(static_cast<std::int64_t>(header_count(r)));
    visit_headers(r, scratch, [&](std::string_view name, ByteView value) { len += blob_len(name) + blob_len(value); });
    // The record's room is made once and filled by pointer: records are many and small.
    const std::size_t at = out.size();
    out.resize(at + varint_len(static_cast<std::int64_t>(len)) + len);
    std::uint8_t* p = varint_at(out.data() + at, static_cast<std::int64_t>(len));
    *p++ = 0;
    p = varint_at(p, ts_delta);
    p = varint_at(p, off_delta);
    if (r.control) {
      p = varint_at(p, 4);
      p = raw_at(p, control_key, 4);
      p = varint_at(p, 0);
    } else {
      p = blob_at(p, r.key);
      p = blob_at(p, r.value);
    }
    p = varint_at(p, static_cast<std::int64_t>(header_count(r)));
    visit_headers(r, scratch, [&](std::string_view name, ByteView value) {
      p = varint_at(p, static_cast<std::int64_t>(name.size()));
      p = raw_at(p, name.data(), name.size());
      p = varint_at(p, static_cast<std::int64_t>(value.size()));
      p = raw_at(p, value.data(), value.size());
    });
  }
  store_be32(out.data() + length_at, static_cast<std::uint32_t>(out.size() - length_at - 4));
  store_be32(out.data() + crc_at, crc32c(ByteView(out.data() + body_at, out.size() - body_at)));
}

}  // namespace

namespace {

template <class Rec>
void encode_batches(KafkaWriter& out, std::span<const Rec> records) {
  std::size_t i = 0;
  while (i < records.size()) {
    const Rec& head = records[i];
    std::size_t j = i + 1;
    if (!head.control) {
      // Each record's timestamp is sent as its distance above the batch's smallest one, which
      // a client adds back without wrapping: timestamps too far apart go to separate batches.
      std::int64_t lo = head.timestamp, hi = head.timestamp, spread = 0;
      while (j < records.size() && j - i < 1000) {
        const Rec& r = records[j];
        if (r.control || r.producer_id != head.producer_id || r.producer_epoch != head.producer_epoch ||
            r.transactional != head.transactional || r.offset != records[j - 1].offset + 1 ||
            __builtin_sub_overflow(std::max(hi, r.timestamp), std::min(lo, r.timestamp), &spread))
          break;
        lo = std::min(lo, r.timestamp);
        hi = std::max(hi, r.timestamp);
        ++j;
      }
    }
    encode_batch(out, &records[i], j - i);
    i = j;
  }
}

}  // namespace

Bytes encode_record_batch(const std::vector<StreamRecord>& records) {
  KafkaWriter out;
  encode_batches(out, std::span<const StreamRecord>(records));
  return std::move(out).finish();
}

void encode_stored_batches(KafkaWriter& out, std::span<const StoredRecordView> records) {
  encode_batches(out, records);
}

}  // namespace tarvik::stream
