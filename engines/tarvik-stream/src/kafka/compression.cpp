// Decompression of record batches. Every codec is bounded while it runs, by the batch limit
// or by what the request has left of its budget: a stream past the limit is refused while a
// few megabytes of it are held, and Snappy's declared lengths are checked before their buffer
// is allocated, so a small hostile batch cannot claim gigabytes, nor a request of many such
// batches. A large output that is accepted is held once, in a buffer of its own size.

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

// One codec's stream decoder over the compressed bytes, from their start: each step writes at
// most `room` bytes to `dst` and says how many, whether the stream has ended, or why it fails.
struct Step {
  std::size_t wrote = 0;
  bool ended = false;
  bool moved = true;  // false: no input taken and no output given, so the stream ends early
};

class GzipDecoder {
 public:
  static constexpr const char* name = "gzip";
  explicit GzipDecoder(ByteView data) {
    ready_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
    zs_.next_in = const_cast<Bytef*>(data.data());
    zs_.avail_in = static_cast<uInt>(data.size());
  }
  ~GzipDecoder() {
    if (ready_) inflateEnd(&zs_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  StreamResult<void> ready() const {
    if (!ready_) return std::unexpected(codec_failure(name, "cannot set up"));
    return {};
  }
  StreamResult<Step> step(std::uint8_t* dst, std::size_t room) {
    const uInt before = zs_.avail_in;
    zs_.next_out = dst;
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(room, UINT32_MAX));
    const uInt offered = zs_.avail_out;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    Step s{offered - zs_.avail_out, rc == Z_STREAM_END};  // only the first member counts
    s.moved = s.wrote > 0 || zs_.avail_in != before;
    if (rc == Z_BUF_ERROR && zs_.avail_in == 0) return std::unexpected(codec_failure(name, "unexpected end of stream"));
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END)
      return std::unexpected(codec_failure(name, zs_.msg ? zs_.msg : zError(rc)));
    return s;
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

class Lz4Decoder {
 public:
  static constexpr const char* name = "lz4";
  explicit Lz4Decoder(ByteView data) : data_(data) {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx_, LZ4F_VERSION))) ctx_ = nullptr;
  }
  ~Lz4Decoder() {
    if (ctx_) LZ4F_freeDecompressionContext(ctx_);
  }
  Lz4Decoder(const Lz4Decoder&) = delete;
  Lz4Decoder& operator=(const Lz4Decoder&) = delete;
  StreamResult<void> ready() const {
    if (!ctx_) return std::unexpected(codec_failure(name, "cannot set up"));
    return {};
  }
  StreamResult<Step> step(std::uint8_t* dst, std::size_t room) {
    // Frames follow one another to the end of the data; then the last one's held output drains.
    std::size_t wrote = room, took = data_.size() - in_;
    hint_ = LZ4F_decompress(ctx_, dst, &wrote, took ? data_.data() + in_ : nullptr, &took, nullptr);
    if (LZ4F_isError(hint_)) return std::unexpected(codec_failure(name, LZ4F_getErrorName(hint_)));
    in_ += took;
    Step s{wrote, in_ == data_.size() && hint_ == 0, wrote > 0 || took > 0};
    if (!s.moved && in_ == data_.size()) return std::unexpected(codec_failure(name, "the frame ends early"));
    return s;
  }

 private:
  ByteView data_;
  LZ4F_dctx* ctx_ = nullptr;
  std::size_t in_ = 0;
  std::size_t hint_ = 1;
};

class ZstdDecoder {
 public:
  static constexpr const char* name = "zstd";
  explicit ZstdDecoder(ByteView data) : ds_(ZSTD_createDStream()), in_{data.data(), data.size(), 0} {
    if (ds_ && ZSTD_isError(ZSTD_initDStream(ds_))) {
      ZSTD_freeDStream(ds_);
      ds_ = nullptr;
    }
  }
  ~ZstdDecoder() {
    if (ds_) ZSTD_freeDStream(ds_);
  }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;
  StreamResult<void> ready() const {
    if (!ds_) return std::unexpected(codec_failure(name, "cannot allocate a decoder"));
    return {};
  }
  StreamResult<Step> step(std::uint8_t* dst, std::size_t room) {
    ZSTD_outBuffer ob{dst, room, 0};
    const std::size_t before = in_.pos;
    rc_ = ZSTD_decompressStream(ds_, &ob, &in_);
    if (ZSTD_isError(rc_)) return std::unexpected(codec_failure(name, ZSTD_getErrorName(rc_)));
    Step s{ob.pos, in_.pos == in_.size && rc_ == 0, ob.pos > 0 || in_.pos != before};
    if (!s.ended && !s.moved && in_.pos == in_.size) return std::unexpected(codec_failure(name, "the frame ends early"));
    return s;
  }

 private:
  ZSTD_DStream* ds_;
  ZSTD_inBuffer in_;
  std::size_t rc_ = 1;
};

// Output up to this size is decoded once, into a buffer that grows as it fills; the batches of
// ordinary requests are far smaller.
constexpr std::size_t kDecodeOnce = 8u << 20;

// Runs a stream codec over the data into `out`, never past the limit. Past kDecodeOnce the rest
// of the stream is only counted, through a small buffer: an output over the limit is refused
// while no more than kDecodeOnce bytes of it are held, and one within it is decoded again into
// a buffer of exactly its size, which never grows by copying (so never holds twice its size).
template <class Decoder>
StreamResult<void> bounded(ByteView data, Bytes& out, const Limit& limit) {
  out.clear();
  std::size_t used = 0;
  {
    Decoder d(data);
    TARVIK_TRY(d.ready());
    const std::size_t first = std::min(limit.bytes + 1, kDecodeOnce);
    for (;;) {
      if (used == out.size()) {
        if (used >= first) break;
        out.resize(std::min(first, used + std::max(kChunk, used)));
      }
      Step s = TARVIK_TRY(d.step(out.data() + used, out.size() - used));
      used += s.wrote;
      if (s.ended) {
        if (used > limit.bytes) return std::unexpected(expands_past(Decoder::name, limit));
        out.resize(used);
        return {};
      }
      if (!s.moved) return std::unexpected(codec_failure(Decoder::name, "the stream ends early"));
    }
    std::vector<std::uint8_t> scratch(kChunk);
    for (;;) {
      Step s = TARVIK_TRY(d.step(scratch.data(), scratch.size()));
      used += s.wrote;
      if (used > limit.bytes) return std::unexpected(expands_past(Decoder::name, limit));
      if (s.ended) break;
      if (!s.moved) return std::unexpected(codec_failure(Decoder::name, "the stream ends early"));
    }
  }
  if (out.capacity() < used) Bytes().swap(out);
  out.resize(used);
  Decoder d(data);
  TARVIK_TRY(d.ready());
  auto differs = [] { return std::unexpected(codec_failure(Decoder::name, "the stream decodes differently twice")); };
  std::size_t at = 0;
  for (;;) {
    // Once the buffer is full the stream may still have its end (a checksum) to read.
    std::uint8_t spare = 0;
    const bool full = at == used;
    Step s = TARVIK_TRY(full ? d.step(&spare, 1) : d.step(out.data() + at, used - at));
    if (full && s.wrote > 0) return differs();
    if (!full) at += s.wrote;
    if (s.ended) break;
    if (!s.moved) return differs();
  }
  if (at != used) return differs();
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

std::int32_t xerial_length(ByteView data, std::size_t pos) {
  return static_cast<std::int32_t>(std::uint32_t(data[pos]) << 24 | std::uint32_t(data[pos + 1]) << 16 |
                                   std::uint32_t(data[pos + 2]) << 8 | data[pos + 3]);
}

// The blocks' declared lengths summed before any is decoded: past the limit the data is refused
// holding nothing, and within it the output gets its whole room at once rather than growing by
// copies. Framing faults are left for the decoding pass, which reports them in order.
StreamResult<void> reserve_xerial(ByteView data, Bytes& out, const Limit& limit) {
  std::size_t total = 0;
  for (std::size_t pos = 16; pos < data.size();) {
    if (data.size() - pos < 4) return {};
    const std::int32_t len = xerial_length(data, pos);
    pos += 4;
    if (len < 0 || static_cast<std::size_t>(len) > data.size() - pos) return {};
    std::size_t n = 0;
    if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(data.data() + pos), static_cast<std::size_t>(len), &n))
      return {};
    total += std::min(n, limit.bytes + 1);
    if (total > limit.bytes) return std::unexpected(expands_past("snappy", limit));
    pos += static_cast<std::size_t>(len);
  }
  out.reserve(total);
  return {};
}

StreamResult<void> unsnappy(ByteView data, Bytes& out, const Limit& limit) {
  out.clear();
  static constexpr std::uint8_t kMagic[8] = {0x82, 'S', 'N', 'A', 'P', 'P', 'Y', 0};
  if (data.size() < 8 || std::memcmp(data.data(), kMagic, 8) != 0) return snappy_block(data, out, limit);
  if (data.size() < 16) return std::unexpected(codec_failure("snappy", "a short xerial header"));
  TARVIK_TRY(reserve_xerial(data, out, limit));
  std::size_t pos = 16;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return std::unexpected(StreamError::corrupt("request ends early"));
    const std::int32_t len = xerial_length(data, pos);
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
    case 1: return bounded<GzipDecoder>(data, out, limit);
    case 2: return unsnappy(data, out, limit);
    case 3: return bounded<Lz4Decoder>(data, out, limit);
    case 4: return bounded<ZstdDecoder>(data, out, limit);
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
