// Decoding the records field of a Produce partition into record batches.

#include <fmt/format.h>

#include "tarvik-stream/kafka/codec.hpp"
#include "tarvik-stream/kafka/records.hpp"

namespace tarvik::stream {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t(be32(p)) << 32 | be32(p + 4); }

// A zigzag varint length, its low 32 bits, then that many bytes; negative is absent.
StreamResult<std::optional<Bytes>> read_record_bytes(KafkaReader& r) {
  std::int32_t n = TARVIK_TRY(r.read_varint());
  if (n < 0) return std::optional<Bytes>();
  ByteView b = TARVIK_TRY(r.read_slice(static_cast<std::size_t>(n)));
  return std::optional<Bytes>(Bytes(b.begin(), b.end()));
}

StreamResult<BatchRecord> read_record(ByteView body, std::int64_t base_timestamp) {
  KafkaReader r(body);
  TARVIK_TRY(r.read_i8());
  std::int64_t ts_delta = TARVIK_TRY(r.read_varlong());
  BatchRecord rec;
  rec.offset_delta = TARVIK_TRY(r.read_varint());
  rec.key = TARVIK_TRY(read_record_bytes(r));
  rec.value = TARVIK_TRY(read_record_bytes(r));
  std::int32_t headers = TARVIK_TRY(r.read_varint());
  for (std::int32_t i = 0; i < headers; ++i) {
    auto name = TARVIK_TRY(read_record_bytes(r));
    auto value = TARVIK_TRY(read_record_bytes(r));
    rec.headers.push_back({name ? utf8_lossy(*name) : std::string(), value ? std::move(*value) : Bytes()});
  }
  // A delta that overflows the timestamp wraps instead of trapping; the record stays readable.
  rec.timestamp = static_cast<std::int64_t>(static_cast<std::uint64_t>(base_timestamp) +
                                            static_cast<std::uint64_t>(ts_delta));
  return rec;
}

StreamResult<void> read_records(ByteView part, std::int32_t count, std::int64_t base_timestamp,
                                std::vector<BatchRecord>& out) {
  out.reserve(std::min<std::int32_t>(count, 100'000));
  std::size_t q = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    auto len = read_uvarint(part.subspan(q));
    if (!len) return std::unexpected(request_ends_early());
    q += len->length;
    auto n = static_cast<std::int32_t>(unzigzag(len->value));
    if (n < 0) return std::unexpected(StreamError::corrupt("negative record length"));
    if (n == 0 || static_cast<std::size_t>(n) > part.size() - q) return std::unexpected(request_ends_early());
    out.push_back(TARVIK_TRY(read_record(part.subspan(q, static_cast<std::size_t>(n)), base_timestamp)));
    q += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

StreamResult<std::vector<RecordBatch>> decode_record_batches(ByteView bytes) {
  std::vector<RecordBatch> batches;
  std::size_t L = bytes.size();
  if (L < 12) return batches;
  std::size_t p = 0;
  for (;;) {
    const std::uint8_t* b = bytes.data() + p;
    auto batch_len = static_cast<std::int32_t>(be32(b + 8));
    if (batch_len < 0 || static_cast<std::size_t>(batch_len) > L - p - 12) return batches;
    if (batch_len <= 4) return std::unexpected(request_ends_early());
    auto magic = static_cast<std::int8_t>(b[16]);
    if (magic != 2)
      return std::unexpected(StreamError(StreamError::Kind::UNSUPPORTED_VERSION,
                                         fmt::format("message format {}; only record batches (magic 2) are accepted",
                                                     static_cast<int>(magic))));
    if (batch_len <= 8) return std::unexpected(request_ends_early());
    std::size_t end = p + 12 + static_cast<std::size_t>(batch_len);
    if (crc32c(bytes.subspan(p + 21, end - (p + 21))) != be32(b + 17))
      return std::unexpected(StreamError::corrupt("record batch checksum"));
    if (batch_len <= 48) return std::unexpected(request_ends_early());
    RecordBatch batch;
    batch.base_offset = static_cast<std::int64_t>(be64(b));
    std::uint16_t attrs = static_cast<std::uint16_t>(b[21] << 8 | b[22]);
    batch.last_offset_delta = static_cast<std::int32_t>(be32(b + 23));
    auto base_ts = static_cast<std::int64_t>(be64(b + 27));
    batch.producer_id = static_cast<std::int64_t>(be64(b + 43));
    batch.producer_epoch = static_cast<std::int16_t>(b[51] << 8 | b[52]);
    batch.base_sequence = static_cast<std::int32_t>(be32(b + 53));
    auto count = static_cast<std::int32_t>(be32(b + 57));
    batch.transactional = attrs & 0x10;
    batch.control = attrs & 0x20;
    ByteView part = bytes.subspan(p + 61, end - (p + 61));
    std::int16_t codec = attrs & 0x07;
    if (count > 0) {
      if (codec == 0) {
        TARVIK_TRY(read_records(part, count, base_ts, batch.records));
      } else {
        Bytes plain = TARVIK_TRY(decompress_records(codec, part));
        TARVIK_TRY(read_records(plain, count, base_ts, batch.records));
      }
    } else if (codec != 0) {
      TARVIK_TRY(decompress_records(codec, part));
    }
    batches.push_back(std::move(batch));
    p = end;
    if (L - p < 12) return batches;
  }
}

}  // namespace tarvik::stream
