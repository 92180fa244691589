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

// A cursor over one record's bytes. Records are small and many, so the fields are read here
// without a failure value per field: a shortfall only sets `bad`, checked once per record.
struct RecordCursor {
  const std::uint8_t* p;
  const std::uint8_t* end;
  bool bad = false;

  // Takes seven bits per byte, lowest first, until a byte without the high bit: 0xAC 0x02 gives 44
  // + (2 << 7) = 300. A tenth byte adds just bit 63 and must be the last. Running out of bytes or
  // going on past ten sets `bad` and yields 0, so a result means nothing until `bad` is checked.
  std::uint64_t uvarint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p == end) break;
      std::uint8_t b = *p++;
      if (shift == 63) {
        if (b & 0x80) break;
        return v | static_cast<std::uint64_t>(b & 1) << 63;
      }
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    bad = true;
    return 0;
  }
  std::int64_t varlong() { return unzigzag(uvarint()); }
  // A zigzag varint kept to its low 32 bits, as the protocol's varint fields are.
  std::int32_t varint() { return static_cast<std::int32_t>(varlong()); }
  // A length (negative: absent) and that many bytes.
  std::optional<ByteView> blob() {
    // An empty optional means either an absent field or a shortfall, and only `bad` tells them
    // apart. Length 0 gives a present, empty view, so null and empty values stay distinct.
    std::int32_t n = varint();
    if (bad || n < 0) return std::nullopt;
    if (static_cast<std::size_t>(end - p) < static_cast<std::size_t>(n)) {
      bad = true;
      return std::nullopt;
    }
    ByteView b(p, static_cast<std::size_t>(n));
    p += n;
    return b;
  }
};

// Headers are gathered into the batch's list; a record notes where its own begin, and the
// spans are made once the list stops growing.
struct HeaderMark {
  std::size_t record, first, count;
};

// Keys and values become views into `part`, which is either the request's own bytes or
// `batch.plain`, so those bytes must outlive the records. Headers are copied.
StreamResult<void> read_records(ByteView part, std::int32_t count, std::int64_t base_timestamp,
                                RecordBatchView& batch) {
  // The count is the sender's claim, so it reserves at most 100,000 entries up front; a larger
  // true count just grows the lists.
  auto reserve = static_cast<std::size_t>(std::min<std::int32_t>(count, 100'000));
  batch.records.reserve(reserve);
  batch.offset_deltas.reserve(reserve);
  std::vector<HeaderMark> marks;
  std::size_t q = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    auto len = read_uvarint(part.subspan(q));
    if (!len) return std::unexpected(request_ends_early());
    q += len->length;
    auto n = static_cast<std::int32_t>(unzigzag(len->value));
    if (n < 0) return std::unexpected(StreamError::corrupt("negative record length"));
    // A record holds at least its attributes byte, which is stepped over below without a check;
    // refusing length 0 here is what makes that step valid.
    if (n == 0 || static_cast<std::size_t>(n) > part.size() - q) return std::unexpected(request_ends_early());
    RecordCursor c{part.data() + q, part.data() + q + n};
    q += static_cast<std::size_t>(n);
    ++c.p;  // attributes, unused
    std::int64_t ts_delta = c.varlong();
    std::int32_t offset_delta = c.varint();
    NewRecordView rec;
    rec.key = c.blob();
    rec.value = c.blob();
    std::int32_t headers = c.varint();
    // Needed before the header count is used, since a failed read returns 0 and would pass for a
    // record without headers.
    if (c.bad) return std::unexpected(request_ends_early());
    if (headers > 0) {
      std::size_t first = batch.headers.size();
      for (std::int32_t h = 0; h < headers; ++h) {
        auto name = c.blob();
        auto value = c.blob();
        // Checking per header ends the loop at the first shortfall, however large the claimed
        // count.
        if (c.bad) return std::unexpected(request_ends_early());
        batch.headers.push_back({name ? utf8_lossy(*name) : std::string(),
                                 value ? Bytes(value->begin(), value->end()) : Bytes()});
      }
      marks.push_back({batch.records.size(), first, static_cast<std::size_t>(headers)});
    }
    // A delta that overflows the timestamp wraps instead of trapping; the record stays readable.
    rec.timestamp = static_cast<std::int64_t>(static_cast<std::uint64_t>(base_timestamp) +
                                              static_cast<std::uint64_t>(ts_delta));
    batch.records.push_back(rec);
    batch.offset_deltas.push_back(offset_delta);
  }
  // Records past the count would be acknowledged and never stored.
  if (q != part.size()) return std::unexpected(StreamError::corrupt("record count does not match the batch's records"));
  for (const auto& m : marks)
    batch.records[m.record].headers = std::span<const RecordHeader>(batch.headers.data() + m.first, m.count);
  return {};
}

// Returns how many elements of `out` were filled; elements left from an earlier call are reused. A
// last batch that is cut off is not an error: decoding stops before it. Each pass starts with at
// least 12 bytes left, enough for the base offset and the length.
StreamResult<std::size_t> decode_views(ByteView bytes, std::vector<RecordBatchView>& out, std::size_t* budget) {
  std::size_t used = 0;
  std::size_t L = bytes.size();
  if (L < 12) return used;
  std::size_t p = 0;
  for (;;) {
    const std::uint8_t* b = bytes.data() + p;
    auto batch_len = static_cast<std::int32_t>(be32(b + 8));
    if (batch_len < 0 || static_cast<std::size_t>(batch_len) > L - p - 12) return used;
    // The length counts the bytes after the first 12, so 5 just reach the magic at 16. The later
    // checks work alike: 9 cover the checksum at 17 to 20, and 49 the header up to the records at
    // 61.
    if (batch_len <= 4) return std::unexpected(request_ends_early());
    auto magic = static_cast<std::int8_t>(b[16]);
    if (magic != 2)
      return std::unexpected(StreamError(StreamError::Kind::UNSUPPORTED_VERSION,
                                         fmt::format("message format {}; only record batches (magic 2) are accepted",
                                                     static_cast<int>(magic))));
    if (batch_len <= 8) return std::unexpected(request_ends_early());
    std::size_t end = p + 12 + static_cast<std::size_t>(batch_len);
    // The checksum covers everything from the attributes at 21 on; the base offset, length and
    // magic lie outside it.
    if (crc32c(bytes.subspan(p + 21, end - (p + 21))) != be32(b + 17))
      return std::unexpected(StreamError::corrupt("record batch checksum"));
    if (batch_len <= 48) return std::unexpected(request_ends_early());
    if (used == out.size()) out.emplace_back();
    RecordBatchView& batch = out[used++];
    batch.records.clear();
    batch.offset_deltas.clear();
    batch.headers.clear();
    batch.base_offset = static_cast<std::int64_t>(be64(b));
    std::uint16_t attrs = static_cast<std::uint16_t>(b[21] << 8 | b[22]);
    batch.last_offset_delta = static_cast<std::int32_t>(be32(b + 23));
    auto base_ts = static_cast<std::int64_t>(be64(b + 27));
    batch.producer_id = static_cast<std::int64_t>(be64(b + 43));
    batch.producer_epoch = static_cast<std::int16_t>(b[51] << 8 | b[52]);
    batch.base_sequence = static_cast<std::int32_t>(be32(b + 53));
    auto count = static_cast<std::int32_t>(be32(b + 57));
    // The attributes also hold the codec in their low three bits: 0x14 is a transactional batch
    // with codec 4.
    batch.transactional = attrs & 0x10;
    batch.control = attrs & 0x20;
    ByteView part = bytes.subspan(p + 61, end - (p + 61));
    std::int16_t codec = attrs & 0x07;
    // With a budget, each batch's output is taken off what the request may still expand to;
    // without one, each batch is bounded by itself.
    if (codec != 0)
      TARVIK_TRY(budget ? decompress_records_within(codec, part, batch.plain, *budget)
                        : decompress_records_into(codec, part, batch.plain));
    if (count < 0) return std::unexpected(StreamError::corrupt("negative record count"));
    TARVIK_TRY(read_records(codec == 0 ? part : ByteView(batch.plain), count, base_ts, batch));
    p = end;
    if (L - p < 12) return used;
  }
}

}  // namespace

// On failure `out` ends up empty, so batches decoded ahead of the faulty one are not handed on. On
// success the resize drops leftovers of an earlier, longer call.
StreamResult<void> decode_record_batch_views(ByteView bytes, std::vector<RecordBatchView>& out, std::size_t* budget) {
  auto used = decode_views(bytes, out, budget);
  if (!used) {
    out.clear();
    return std::unexpected(std::move(used.error()));
  }
  out.resize(*used);
  return {};
}

// Copies the keys, values and headers out of the views, so the result depends neither on `bytes`
// nor on the local `views`.
StreamResult<std::vector<RecordBatch>> decode_record_batches(ByteView bytes) {
  std::vector<RecordBatchView> views;
  TARVIK_TRY(decode_record_batch_views(bytes, views));
  std::vector<RecordBatch> batches;
  batches.reserve(views.size());
  auto owned = [](const std::optional<ByteView>& v) {
    return v ? std::optional<Bytes>(Bytes(v->begin(), v->end())) : std::nullopt;
  };
  for (const auto& v : views) {
    RecordBatch& b = batches.emplace_back();
    static_cast<BatchFields&>(b) = v;
    b.records.reserve(v.records.size());
    for (std::size_t i = 0; i < v.records.size(); ++i) {
      const NewRecordView& r = v.records[i];
      BatchRecord& out = b.records.emplace_back();
      out.key = owned(r.key);
      out.value = owned(r.value);
      out.headers.assign(r.headers.begin(), r.headers.end());
      // read_records sets the timestamp of every record it adds, so there is a value to
      // dereference.
      out.timestamp = *r.timestamp;
      out.offset_delta = v.offset_deltas[i];
    }
  }
  return batches;
}

}  // namespace tarvik::stream
