// Encoding stored records into uncompressed record batches for Fetch answers. A batch holds
// consecutive data records of one producer (at most 1,000); every transaction marker is a
// batch of its own, as clients expect control batches to carry exactly one record.

#include <algorithm>

#include "tarvik-stream/kafka/codec.hpp"
#include "tarvik-stream/kafka/records.hpp"

namespace tarvik::stream {

namespace {

void put_varint(Bytes& out, std::int64_t v) { append_uvarint(out, zigzag(v)); }

void put_blob(Bytes& out, const std::optional<Bytes>& b) {
  if (!b) return put_varint(out, -1);
  put_varint(out, static_cast<std::int64_t>(b->size()));
  out.insert(out.end(), b->begin(), b->end());
}

void encode_batch(KafkaWriter& out, const StreamRecord* first, std::size_t n) {
  const StreamRecord* last = first + n - 1;
  std::int64_t base_ts = first->timestamp, max_ts = first->timestamp;
  for (std::size_t i = 0; i < n; ++i) {
    base_ts = std::min(base_ts, first[i].timestamp);
    max_ts = std::max(max_ts, first[i].timestamp);
  }
  KafkaWriter body;
  std::int16_t attrs = (first->transactional ? 16 : 0) | (first->control ? 32 : 0);
  body.write_i16(attrs);
  body.write_i32(static_cast<std::int32_t>(last->offset - first->offset));
  body.write_i64(base_ts);
  body.write_i64(max_ts);
  body.write_i64(first->producer_id);
  body.write_i16(first->producer_epoch);
  body.write_i32(first->sequence < 0 ? -1 : first->sequence);
  body.write_i32(static_cast<std::int32_t>(n));
  Bytes rec;
  rec.reserve(256);
  for (std::size_t i = 0; i < n; ++i) {
    const StreamRecord& r = first[i];
    rec.clear();
    rec.push_back(0);
    put_varint(rec, r.timestamp - base_ts);
    put_varint(rec, static_cast<std::int32_t>(r.offset - first->offset));
    if (r.control) {
      const std::uint8_t key[] = {0, 0, 0, static_cast<std::uint8_t>(*r.control ? 1 : 0)};
      put_varint(rec, 4);
      rec.insert(rec.end(), key, key + 4);
      put_varint(rec, 0);
    } else {
      put_blob(rec, r.key);
      put_blob(rec, r.value);
    }
    put_varint(rec, static_cast<std::int64_t>(r.headers.size()));
    for (const auto& h : r.headers) {
      put_varint(rec, static_cast<std::int64_t>(h.name.size()));
      rec.insert(rec.end(), h.name.begin(), h.name.end());
      put_varint(rec, static_cast<std::int64_t>(h.value.size()));
      rec.insert(rec.end(), h.value.begin(), h.value.end());
    }
    put_varint(body.buffer(), static_cast<std::int64_t>(rec.size()));
    body.write_raw(rec);
  }
  out.write_i64(first->offset);
  out.write_i32(static_cast<std::int32_t>(body.size() + 9));
  out.write_i32(0);
  out.write_i8(2);
  out.write_u32(crc32c(body.buffer()));
  out.write_raw(body.buffer());
}

}  // namespace

Bytes encode_record_batch(const std::vector<StreamRecord>& records) {
  KafkaWriter out;
  std::size_t i = 0;
  while (i < records.size()) {
    const StreamRecord& head = records[i];
    std::size_t j = i + 1;
    if (!head.control) {
      while (j < records.size() && j - i < 1000) {
        const StreamRecord& r = records[j];
        if (r.control || r.producer_id != head.producer_id || r.producer_epoch != head.producer_epoch ||
            r.transactional != head.transactional || r.offset != records[j - 1].offset + 1)
          break;
        ++j;
      }
    }
    encode_batch(out, &records[i], j - i);
    i = j;
  }
  return std::move(out).finish();
}

}  // namespace tarvik::stream
