// Decompression of record batches. Every codec is bounded while it runs, by the batch limit
// or by what the request has left of its budget: output never grows past limit + 1 bytes, and
// a Snappy block's declared length is checked before its buffer is allocated, so a small
// hostile batch cannot claim gigabytes, nor a request of many such batches.

#include <lz4frame.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <fmt/format.h>
#include <memory>

#include "tarvik-stream/kafka/records.hpp"

namespace tarvik::stream {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// How far output may grow, and what the refusal names: the batch, or the request's budget.
struct Limit {
  std::size_t bytes;
  const char* what;
  std::size_t whole;
};

StreamError expands_past(const char* codec, const Limit& limit) {
  return StreamError::corrupt(fmt::format("{}: {} past {} MB", codec, limit.what, limit.whole / (1024 * 1024)));
}

StreamError codec_failure(const char* codec, std::string_view what) {
  return StreamError::corrupt(fmt::format("{}: {}", codec, what));
}

// Grows `out` by one chunk, never past limit + 1 bytes in total; returns the room made.
std::size_t grow(Bytes& out, std::size_t used, std::size_t limit) {
  std::size_t cap = limit + 1;
  std::size_t want = std::min(cap - used, std::max(kChunk, used));
  out.resize(used + want);
  return want;
}

StreamResult<void> gunzip(ByteView data, Bytes& out, const Limit& limit) {
  out.clear();
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(codec_failure("gzip", "cannot set up"));
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, inflateEnd);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > limit.bytes) return std::unexpected(expands_past("gzip", limit));
      grow(out, used, limit.bytes);
    }
    zs.next_out = out.data() + used;
    zs.avail_out = static_cast<uInt>(out.size() - used);
    int rc = inflate(&zs, Z_NO_FLUSH);
    used = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;  // only the first member counts
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return std::unexpected(codec_failure("gzip", "unexpected end of stream"));
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return std::unexpected(codec_failure("gzip", zs.msg ? zs.msg : zError(rc)));
  }
  if (used > limit.bytes) return std::unexpected(expands_past("gzip", limit));
  out.resize(used);
  return {};
}

StreamResult<void> unlz4(ByteView data, Bytes& out, const Limit& limit) {
  out.clear();
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)))
    return std::unexpected(codec_failure("lz4", "cannot set up"));
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> guard(ctx, LZ4F_freeDecompressionContext);
  std::size_t used = 0, in = 0;
  std::size_t hint = 1;
  while (in < data.size()) {
    if (used == out.size()) {
      if (used > limit.bytes) return std::unexpected(expands_past("lz4", limit));
      grow(out, used, limit.bytes);
    }
    std::size_t dst = out.size() - used, src = data.size() - in;
    hint = LZ4F_decompress(ctx, out.data() + used, &dst, data.data() + in, &src, nullptr);
    if (LZ4F_isError(hint)) return std::unexpected(codec_failure("lz4", LZ4F_getErrorName(hint)));
    used += dst;
    in += src;
  }
  // Drain output the context still holds once all input is in.
  while (hint != 0) {
    if (used == out.size()) {
      if (used > limit.bytes) return std::unexpected(expands_past("lz4", limit));
      grow(out, used, limit.bytes);
    }
    std::size_t dst = out.size() - used, src = 0;
    hint = LZ4F_decompress(ctx, out.data() + used, &dst, nullptr, &src, nullptr);
    if (LZ4F_isError(hint)) return std::unexpected(codec_failure("lz4", LZ4F_getErrorName(hint)));
    used += dst;
    if (dst == 0 && hint != 0) return std::unexpected(codec_failure("lz4", "the frame ends early"));
  }
  if (used > limit.bytes) return std::unexpected(expands_past("lz4", limit));
  out.resize(used);
  return {};
}

StreamResult<void> unzstd(ByteView data, Bytes& out, const Limit& limit) {
  out.clear();
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (!ds) return std::unexpected(codec_failure("zstd", "cannot allocate a decoder"));
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> guard(ds, ZSTD_freeDStream);
  std::size_t rc = ZSTD_initDStream(ds);
  if (ZSTD_isError(rc)) return std::unexpected(codec_failure("zstd", ZSTD_getErrorName(rc)));
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t used = 0;
  rc = 1;
  while (in.pos < in.size || rc != 0) {
    if (used == out.size()) {
      if (used > limit.bytes) return std::unexpected(expands_past("zstd", limit));
      grow(out, used, limit.bytes);
    }
    ZSTD_outBuffer ob{out.data() + used, out.size() - used, 0};
    std::size_t before = in.pos;
    rc = ZSTD_decompressStream(ds, &ob, &in);
    if (ZSTD_isError(rc)) return std::unexpected(codec_failure("zstd", ZSTD_getErrorName(rc)));
    used += ob.pos;
    if (rc != 0 && in.pos == in.size && ob.pos < ob.size && before == in.pos && ob.pos == 0)
      return std::unexpected(codec_failure("zstd", "the frame ends early"));
  }
  if (used > limit.bytes) return std::unexpected(expands_past("zstd", limit));
  out.resize(used);
  return {};
}

StreamResult<void> snappy_block(ByteView block, Bytes& out, const Limit& limit) {
  const char* p = reinterpret_cast<const char*>(block.data());
  std::size_t n = 0;
  if (!snappy::GetUncompressedLength(p, block.size(), &n))
    return std::unexpected(codec_failure("snappy", "a damaged block header"));
  if (n > limit.bytes - std::min(limit.bytes, out.size())) return std::unexpected(expands_past("snappy", limit));
  std::size_t at = out.size();
  out.resize(at + n);
  if (!snappy::RawUncompress(p, block.size(), reinterpret_cast<char*>(out.data() + at)))
    return std::unexpected(codec_failure("snappy", "damaged compressed data"));
  return {};
}

StreamResult<void> unsnappy(ByteView data, Bytes& out, const Limit& limit) {
  out.clear();
  static constexpr std::uint8_t kMagic[8] = {0x82, 'S', 'N', 'A', 'P', 'P', 'Y', 0};
  if (data.size() < 8 || std::memcmp(data.data(), kMagic, 8) != 0) return snappy_block(data, out, limit);
  if (data.size() < 16) return std::unexpected(codec_failure("snappy", "a short xerial header"));
  std::size_t pos = 16;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return std::unexpected(StreamError::corrupt("request ends early"));
    std::int32_t len = static_cast<std::int32_t>(std::uint32_t(data[pos]) << 24 | std::uint32_t(data[pos + 1]) << 16 |
                                                 std::uint32_t(data[pos + 2]) << 8 | data[pos + 3]);
    pos += 4;
    if (len < 0) return std::unexpected(codec_failure("snappy", "a negative block length"));
    if (static_cast<std::size_t>(len) > data.size() - pos) return std::unexpected(StreamError::corrupt("request ends early"));
    TARVIK_TRY(snappy_block(data.subspan(pos, static_cast<std::size_t>(len)), out, limit));
    pos += static_cast<std::size_t>(len);
  }
  return {};
}

StreamResult<void> decompress(std::int16_t codec, ByteView data, Bytes& out, const Limit& limit) {
  switch (codec) {
    case 0: out.assign(data.begin(), data.end()); return {};
    case 1: return gunzip(data, out, limit);
    case 2: return unsnappy(data, out, limit);
    case 3: return unlz4(data, out, limit);
    case 4: return unzstd(data, out, limit);
    default: return std::unexpected(StreamError::unsupported_compression(codec));
  }
}

}  // namespace

StreamResult<void> decompress_records_into(std::int16_t codec, ByteView data, Bytes& out, std::size_t limit) {
  return decompress(codec, data, out, {limit, "the batch expands", limit});
}

StreamResult<void> decompress_records_within(std::int16_t codec, ByteView data, Bytes& out, std::size_t& budget) {
  const Limit limit = budget < DECOMPRESSED_BATCH_LIMIT
                          ? Limit{budget, "the request's batches expand", DECOMPRESSED_REQUEST_LIMIT}
                          : Limit{DECOMPRESSED_BATCH_LIMIT, "the batch expands", DECOMPRESSED_BATCH_LIMIT};
  TARVIK_TRY(decompress(codec, data, out, limit));
  budget -= std::min(budget, out.size());
  return {};
}

StreamResult<Bytes> decompress_records(std::int16_t codec, ByteView data, std::size_t limit) {
  Bytes out;
  TARVIK_TRY(decompress_records_into(codec, data, out, limit));
  return out;
}

}  // namespace tarvik::stream
