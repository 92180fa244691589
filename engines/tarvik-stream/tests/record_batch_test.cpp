/*
 * Checks the record batch codec from both ends: batches encoded from StreamRecords are decoded
 * again, and damaged or recompressed copies are fed to the decoder. Most damaged inputs start as a
 * good encoded batch, which is edited at fixed byte positions and then resealed so that decoding
 * gets past the checksum to the field under test. Compressed inputs are made here with the
 * compression libraries themselves, so the decoder is not merely tested against its own encoder.
 * Later tests cover how much output a batch, or a request of several batches, may expand to.
 */
#include <gtest/gtest.h>
#include <limits>
#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include "tarvik-stream/kafka/codec.hpp"
#include "tarvik-stream/kafka/records.hpp"
#include "test_bytes.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;

namespace {

// Key and value are always present here, even when given as ""; a test that wants them absent has
// to reset them, since empty and absent are different values in a batch.
StreamRecord data_record(std::int64_t offset, std::string key, std::string value, std::int64_t ts = 1000) {
  StreamRecord r;
  r.offset = offset;
  r.timestamp = ts;
  r.key = bytes(key);
  r.value = bytes(value);
  return r;
}

// Each byte is widened to unsigned before its shift; a plain uint8_t would become a signed int,
// and a high first byte shifted by 24 would not fit.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
// Overwrites four bytes in big-endian order and does not grow the buffer, so at + 4 must not pass
// its size.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// The checksum sits at bytes 17 to 20 and covers everything from byte 21 on. Call it after the
// last edit in that range; the length at 8 and the format byte at 16 lie outside it and can be
// changed without resealing.
void reseal(Bytes& b) { put32(b, 17, crc32c(ByteView(b).subspan(21))); }

// One encoded batch with its records part replaced by `part` under `codec`, resealed.
Bytes with_records_part(const Bytes& batch, std::int16_t codec, const Bytes& part) {
  // The first 61 bytes are the batch header; records start right after the count at 57.
  Bytes out(batch.begin(), batch.begin() + 61);
  out.insert(out.end(), part.begin(), part.end());
  // The length field counts what follows it, so the 8 bytes of base offset and its own 4 are left
  // out.
  put32(out, 8, static_cast<std::uint32_t>(out.size() - 12));
  // The codec is the low three bits of the attributes; the mask keeps the other flags as they
  // were.
  out[22] = static_cast<std::uint8_t>((out[22] & ~7) | codec);
  reseal(out);
  return out;
}

Bytes gzip(const Bytes& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&zs, in.size()) + 32);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  // One call is enough to finish the stream because the output was sized from deflateBound.
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
Bytes snappy_raw(const Bytes& in) {
  std::string s;
  snappy::Compress(reinterpret_cast<const char*>(in.data()), in.size(), &s);
  return bytes(s);
}
// Builds the framed form of snappy: a 16-byte header, then for each block a big-endian compressed
// length and the raw snappy data.
Bytes xerial(const std::vector<Bytes>& blocks) {
  Bytes out = hex("82 53 4e 41 50 50 59 00 00 00 00 01 00 00 00 01");
  for (const auto& b : blocks) {
    Bytes c = snappy_raw(b);
    Bytes len(4);
    put32(len, 0, static_cast<std::uint32_t>(c.size()));
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}
Bytes lz4(const Bytes& in, bool checksums) {
  LZ4F_preferences_t prefs{};
  if (checksums) {
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    prefs.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
  }
  // The bound depends on the preferences, as checksums take room in the frame, so both calls must
  // get the same ones.
  Bytes out(LZ4F_compressFrameBound(in.size(), &prefs));
  out.resize(LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs));
  return out;
}
Bytes zstd(const Bytes& in) {
  Bytes out(ZSTD_compressBound(in.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

}  // namespace

TEST(RecordBatchTest, EncodeDecodeRoundTrip) {
  std::vector<StreamRecord> recs = {data_record(10, "a", "1", 30), data_record(11, "", "22", 10),
                                    data_record(12, "c", "333", 20)};
  // Covers an absent value beside an empty key, then an absent key, so a codec that merged absent
  // with empty would fail the comparisons below.
  recs[1].value.reset();
  recs[2].key.reset();
  recs[2].headers = {{"h", bytes("v")}, {"e", {}}};
  Bytes enc = encode_record_batch(recs);
  EXPECT_EQ(be32(enc.data() + 57), 3u);
  auto batches = decode_record_batches(enc);
  ASSERT_TRUE(batches) << batches.error().fmt();
  ASSERT_EQ(batches->size(), 1u);
  const RecordBatch& b = (*batches)[0];
  EXPECT_EQ(b.base_offset, 10);
  EXPECT_EQ(b.last_offset_delta, 2);
  EXPECT_EQ(b.base_sequence, -1);
  ASSERT_EQ(b.records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b.records[i].key, recs[i].key);
    EXPECT_EQ(b.records[i].value, recs[i].value);
    EXPECT_EQ(b.records[i].headers, recs[i].headers);
    EXPECT_EQ(b.records[i].timestamp, recs[i].timestamp);
    EXPECT_EQ(b.base_offset + b.records[i].offset_delta, recs[i].offset);
  }
  // Base timestamp is the smallest, max timestamp the largest.
  KafkaReader r(enc);
  // Skips to the base timestamp at byte 27, which the max timestamp follows. The records carry 30,
  // 10 and 20, so taking the first one as the base would give 30 here.
  r.read_slice(27).value();
  EXPECT_EQ(*r.read_i64(), 10);
  EXPECT_EQ(*r.read_i64(), 30);
}

TEST(RecordBatchTest, EncoderSplitsBatches) {
  // A gap in offsets splits.
  auto split = decode_record_batches(
      encode_record_batch({data_record(5, "a", "1"), data_record(6, "b", "2"), data_record(8, "c", "3")}));
  // Offsets 5 and 6 stay together with a last delta of 1; 8 does not follow 6 and opens a batch
  // with delta 0.
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ((*split)[0].base_offset, 5);
  EXPECT_EQ((*split)[0].last_offset_delta, 1);
  EXPECT_EQ((*split)[1].base_offset, 8);
  EXPECT_EQ((*split)[1].last_offset_delta, 0);

  // At most 1,000 records a batch.
  std::vector<StreamRecord> many;
  for (int i = 0; i < 2500; ++i) many.push_back(data_record(i, "k", "v"));
  auto big = decode_record_batches(encode_record_batch(many));
  ASSERT_EQ(big->size(), 3u);
  EXPECT_EQ((*big)[0].records.size(), 1000u);
  EXPECT_EQ((*big)[2].records.size(), 500u);

  // Timestamps whose distance passes 64 bits split, so no record's delta from its batch's
  // base timestamp wraps: each batch then starts at its own record's timestamp.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // From -1 to kMax is 2^63, one more than a signed 64-bit delta holds, so the first record stands
  // alone. From 0 to kMax still fits, and records two and three share a batch.
  const Bytes far = encode_record_batch({data_record(0, "a", "1", -1), data_record(1, "b", "2", kMax),
                                         data_record(2, "c", "3", 0)});
  auto apart = decode_record_batches(far);
  ASSERT_EQ(apart->size(), 2u);
  EXPECT_EQ((*apart)[0].records.size(), 1u);
  EXPECT_EQ((*apart)[1].records[0].timestamp, kMax);
  EXPECT_EQ((*apart)[1].records[1].timestamp, 0);
  KafkaReader second(far);
  // The first batch takes its length field plus 12 bytes; 27 more reach the second batch's base
  // timestamp, which is 0 although its first record has kMax.
  second.read_slice(be32(far.data() + 8) + 12 + 27).value();
  EXPECT_EQ(*second.read_i64(), 0);
  EXPECT_EQ(*second.read_i64(), kMax);

  // A marker is a batch of its own, with the control key and an empty value.
  std::vector<StreamRecord> txn = {data_record(0, "a", "1"), data_record(1, "", ""), data_record(2, "b", "2")};
  for (auto& r : txn) {
    r.producer_id = 7;
    r.producer_epoch = 0;
    r.sequence = 0;
    r.transactional = true;
  }
  // Offsets 0 to 2 have no gap and the producer is the same throughout, so the marker alone causes
  // the split into three. Its key and value are cleared to show that the encoder supplies them.
  txn[1].control = true;
  txn[1].key.reset();
  txn[1].value.reset();
  txn[1].sequence = -1;
  Bytes enc = encode_record_batch(txn);
  auto three = decode_record_batches(enc);
  ASSERT_EQ(three->size(), 3u);
  const RecordBatch& marker = (*three)[1];
  EXPECT_TRUE(marker.control);
  EXPECT_TRUE(marker.transactional);
  EXPECT_EQ(marker.records[0].key, hex("00 00 00 01"));
  EXPECT_EQ(marker.records[0].value, Bytes{});
  EXPECT_EQ(marker.base_sequence, -1);
  EXPECT_EQ((*three)[0].producer_id, 7);
}

TEST(RecordBatchTest, FramingEdges) {
  EXPECT_TRUE(decode_record_batches({})->empty());
  // Eleven bytes are one short of the 12 that hold the base offset and the length, so no batch can
  // be framed.
  EXPECT_TRUE(decode_record_batches(Bytes(11, 0))->empty());

  Bytes two = encode_record_batch({data_record(0, "a", "1")});
  Bytes second = encode_record_batch({data_record(1, "b", "2")});
  two.insert(two.end(), second.begin(), second.end());
  // A third batch cut short is dropped without an error.
  Bytes cut = two;
  // Twenty bytes include the length field, so the decoder can tell that the batch runs past the
  // input.
  cut.insert(cut.end(), second.begin(), second.begin() + 20);
  EXPECT_EQ(decode_record_batches(cut)->size(), 2u);
  // A negative batch length ends the decoding.
  Bytes neg = two;
  Bytes stop = second;
  put32(stop, 8, 0xffffffff);
  neg.insert(neg.end(), stop.begin(), stop.end());
  EXPECT_EQ(decode_record_batches(neg)->size(), 2u);
}

TEST(RecordBatchTest, DecodeFailures) {
  Bytes good = encode_record_batch({data_record(0, "a", "1"), data_record(1, "b", "2")});
  // Gives "ok" for a batch that decodes and the error text otherwise, so accepted and refused
  // inputs can share one table.
  auto fails = [](const Bytes& b) {
    auto r = decode_record_batches(b);
    return r ? std::string("ok") : r.error().fmt();
  };

  Bytes magic1 = good;
  magic1[16] = 1;
  EXPECT_EQ(fails(magic1), "unsupported version: message format 1; only record batches (magic 2) are accepted");
  Bytes magicff = good;
  // The format byte is read as signed, so 0xff is reported as -1.
  magicff[16] = 0xff;
  EXPECT_EQ(fails(magicff), "unsupported version: message format -1; only record batches (magic 2) are accepted");

  Bytes flipped = good;
  flipped[good.size() - 1] ^= 1;
  EXPECT_EQ(fails(flipped), "corrupt message: record batch checksum");

  // Record count 3 with two records inside.
  Bytes more = good;
  // The count lies in the checksummed range; without the reseal this would fail on the checksum
  // and never reach the missing third record.
  put32(more, 57, 3);
  reseal(more);
  EXPECT_EQ(fails(more), "corrupt message: request ends early");

  // Record count 1 or 0 with two records inside, or a negative count: refused, since an
  // acknowledged batch must have stored every record it holds.
  for (std::int32_t count : {1, 0, -1}) {
    Bytes fewer = good;
    put32(fewer, 57, static_cast<std::uint32_t>(count));
    reseal(fewer);
    EXPECT_EQ(fails(fewer), count < 0 ? "corrupt message: negative record count"
                                      : "corrupt message: record count does not match the batch's records")
        << count;
  }

  // A failing second batch drops the first too.
  Bytes both = good;
  both.insert(both.end(), flipped.begin(), flipped.end());
  EXPECT_EQ(fails(both), "corrupt message: record batch checksum");

  // Hand-made records: key length -2 (absent), record length -1, header with a null value.
  Bytes base(good.begin(), good.begin() + 61);
  put32(base, 57, 1);
  // Lengths are zigzag varints: 01 is -1, 03 is -2 and 0c is 6. In the third case 6 covers the
  // bytes after it: three zero fields, key length -2, value length -1 and no headers.
  struct Case {
    const char* part;
    const char* result;
  } cases[] = {
      {"01", "corrupt message: negative record length"},
      {"00", "corrupt message: request ends early"},
      {"0c 00 00 00 03 01 00", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(with_records_part(base, 0, hex(c.part))), c.result) << c.part;

  // 14 is a length of 10. Key length 03 is -2, value length 02 is 1 with byte 01, then comes one
  // header whose name is 61 and whose value length 01 is -1. That null header value decodes to
  // empty bytes.
  auto odd = decode_record_batches(with_records_part(base, 0, hex("14 00 00 00 03 02 01 02 02 61 01")));
  ASSERT_TRUE(odd) << odd.error().fmt();
  const BatchRecord& rec = odd->at(0).records.at(0);
  EXPECT_FALSE(rec.key);
  EXPECT_EQ(rec.value, bytes("\x01"));
  ASSERT_EQ(rec.headers.size(), 1u);
  EXPECT_EQ(rec.headers[0].name, "a");
  EXPECT_EQ(rec.headers[0].value, Bytes{});
}

TEST(RecordBatchTest, EveryCodecDecodes) {
  std::vector<StreamRecord> recs;
  for (int i = 0; i < 50; ++i) recs.push_back(data_record(i, "key" + std::to_string(i), std::string(100, 'x')));
  Bytes plain = encode_record_batch(recs);
  Bytes part(plain.begin() + 61, plain.end());
  // The cut is made by size and need not fall between records, so the xerial blocks have to be
  // joined before records are parsed.
  Bytes half1(part.begin(), part.begin() + part.size() / 2), half2(part.begin() + part.size() / 2, part.end());
  struct Case {
    const char* name;
    std::int16_t codec;
    Bytes data;
  } cases[] = {
      {"gzip", 1, gzip(part)},        {"snappy raw", 2, snappy_raw(part)}, {"snappy xerial", 2, xerial({half1, half2})},
      {"lz4", 3, lz4(part, false)},   {"lz4 checksums", 3, lz4(part, true)}, {"zstd", 4, zstd(part)},
  };
  for (const auto& c : cases) {
    auto out = decode_record_batches(with_records_part(plain, c.codec, c.data));
    ASSERT_TRUE(out) << c.name << ": " << out.error().fmt();
    ASSERT_EQ(out->size(), 1u) << c.name;
    ASSERT_EQ(out->at(0).records.size(), 50u) << c.name;
    EXPECT_EQ(out->at(0).records[49].key, bytes("key49")) << c.name;
    // Damaged compressed data fails with the codec's name first.
    Bytes broken = c.data;
    broken.resize(broken.size() / 2);
    // Calls the decompressor directly, since a batch with half its data would also need a new
    // length and checksum.
    auto bad = decompress_records(c.codec, broken);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().kind(), StreamError::Kind::CORRUPT_MESSAGE) << c.name;
  }
  EXPECT_EQ(decompress_records(6, part).error().fmt(), "compression type 6 is not supported (use none or gzip)");
}

TEST(RecordBatchTest, DecompressionIsBounded) {
  Bytes zeros(4096, 0);
  const std::size_t limit = 4096;  // exactly the limit is accepted
  EXPECT_EQ(decompress_records(1, gzip(zeros), limit)->size(), 4096u);
  Bytes over(4097, 0);
  struct Case {
    std::int16_t codec;
    Bytes data;
    const char* msg;
  } cases[] = {
      {1, gzip(over), "corrupt message: gzip: the batch expands past 0 MB"},
      {2, snappy_raw(over), "corrupt message: snappy: the batch expands past 0 MB"},
      {2, xerial({zeros, Bytes(1, 0)}), "corrupt message: snappy: the batch expands past 0 MB"},
      {3, lz4(over, true), "corrupt message: lz4: the batch expands past 0 MB"},
      {4, zstd(over), "corrupt message: zstd: the batch expands past 0 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(decompress_records(c.codec, c.data, limit).error().fmt(), c.msg);
  // The real limit is reported in MB.
  EXPECT_EQ(decompress_records(2, hex("80 80 80 90 01"), DECOMPRESSED_BATCH_LIMIT).error().fmt(),
            "corrupt message: snappy: the batch expands past 256 MB");
}

// Past the limit a stream is refused while only a few megabytes of it are held; an output
// within it is held once, in a buffer of its own size rather than one grown by doubling.
TEST(RecordBatchTest, LargeOutputsAreHeldOnce) {
  const std::size_t limit = 24u << 20;
  Bytes within(20u << 20, 'a'), over(limit + 1, 'a');
  // Stamps the start of each 4096-byte page with its page number modulo 256, so that a swapped or
  // repeated neighbouring page shows in the comparison.
  for (std::size_t i = 0; i < within.size(); i += 4096) within[i] = static_cast<std::uint8_t>(i >> 12);
  struct Case {
    const char* name;
    std::int16_t codec;
    Bytes (*pack)(const Bytes&);
  } cases[] = {
      {"gzip", 1, [](const Bytes& b) { return gzip(b); }},
      {"lz4", 3, [](const Bytes& b) { return lz4(b, true); }},
      {"zstd", 4, [](const Bytes& b) { return zstd(b); }},
      {"snappy", 2, [](const Bytes& b) {
         const std::size_t half = b.size() / 2;
         return xerial({Bytes(b.begin(), b.begin() + half), Bytes(b.begin() + half, b.end())});
       }},
  };
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_TRUE(decompress_records_into(c.codec, c.pack(within), out, limit)) << c.name;
    EXPECT_TRUE(out == within) << c.name;
    EXPECT_EQ(out.capacity(), within.size()) << c.name;
    Bytes refused;
    auto bad = decompress_records_into(c.codec, c.pack(over), refused, limit);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().fmt(), std::string("corrupt message: ") + (c.codec == 2 ? "snappy" : c.name) +
                                     ": the batch expands past 24 MB");
    // Well below the 24 MB limit, so reserving the whole limit up front would fail here even
    // though the batch is refused.
    EXPECT_LE(refused.capacity(), 8u << 20) << c.name;
  }
}

// The batches of one request share a budget: each takes what it expands to, and the one that
// would pass what is left is refused as the request's, not as a batch too large on its own.
TEST(RecordBatchTest, BatchesOfARequestShareOneDecompressionBudget) {
  std::vector<StreamRecord> recs;
  for (int i = 0; i < 64; ++i) recs.push_back(data_record(i, "k", std::string(1000, 'x')));
  Bytes plain = encode_record_batch(recs);
  Bytes part(plain.begin() + 61, plain.end());
  Bytes batch = with_records_part(plain, 1, gzip(part));
  // With P for the expanded size, two batches leave 3P - 1 - 2P = P - 1, so the third is one byte
  // too large.
  std::size_t budget = 3 * part.size() - 1;  // room for two partitions' batches and a bit
  std::vector<RecordBatchView> views;
  for (int partition = 0; partition < 2; ++partition) {
    ASSERT_TRUE(decode_record_batch_views(batch, views, &budget)) << partition;
    // Still one after the second call: each call replaces what the vector held.
    EXPECT_EQ(views.size(), 1u);
  }
  EXPECT_EQ(budget, part.size() - 1);
  auto refused = decode_record_batch_views(batch, views, &budget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "corrupt message: gzip: the request's batches expand past 256 MB");
  EXPECT_TRUE(views.empty());
  EXPECT_EQ(budget, part.size() - 1);  // a refused batch takes nothing
  // Uncompressed batches take nothing from it; a fresh request has the whole budget.
  ASSERT_TRUE(decode_record_batch_views(plain, views, &budget));
  std::size_t fresh = DECOMPRESSED_REQUEST_LIMIT;
  ASSERT_TRUE(decode_record_batch_views(batch, views, &fresh));
  EXPECT_EQ(fresh, DECOMPRESSED_REQUEST_LIMIT - part.size());
}

TEST(RecordBatchTest, XerialFramingErrors) {
  // Has 12 of the 16 header bytes. The two inputs after it have a full header, then a block length
  // of -1, and a length of 9 with a single byte left.
  Bytes short_header = hex("82 53 4e 41 50 50 59 00 00 00 00 01");
  EXPECT_EQ(decompress_records(2, short_header).error().fmt(), "corrupt message: snappy: a short xerial header");
  Bytes negative = hex("82 53 4e 41 50 50 59 00 00 00 00 01 00 00 00 01 ff ff ff ff");
  EXPECT_EQ(decompress_records(2, negative).error().fmt(), "corrupt message: snappy: a negative block length");
  Bytes past = hex("82 53 4e 41 50 50 59 00 00 00 00 01 00 00 00 01 00 00 00 09 01");
  EXPECT_EQ(decompress_records(2, past).error().fmt(), "corrupt message: request ends early");
}
