/*
 * Reads and writes the primitive fields of Kafka messages, with fixed-width integers in big-endian
 * order. Reads of known size go through take(), which checks the bounds before it moves the
 * position; varints and tagged fields advance the position themselves after their own check.
 * Larger reads are built from smaller ones and pass a failure up through TARVIK_TRY, by which time
 * a length prefix may already be consumed. The writer appends to one buffer and marks a null
 * string or byte field with length -1.
 */
#include "tarvik-stream/kafka/codec.hpp"

namespace tarvik::stream {

// On a shortfall the position stays where it was. The pointer leads into the reader's bytes and is
// not a copy.
StreamResult<const std::uint8_t*> KafkaReader::take(std::size_t n) {
  if (n > remaining()) return std::unexpected(request_ends_early());
  const std::uint8_t* p = bytes_.data() + pos_;
  pos_ += n;
  return p;
}

namespace {
// Gathers the bytes unsigned and lets the final cast restore the sign: FF FE becomes 65534, which
// is -2 as an INT16.
template <class T>
T be(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | p[i];
  return static_cast<T>(v);
}
}  // namespace

StreamResult<std::int8_t> KafkaReader::read_i8() { return static_cast<std::int8_t>(*TARVIK_TRY(take(1))); }
StreamResult<std::int16_t> KafkaReader::read_i16() { return be<std::int16_t>(TARVIK_TRY(take(2))); }
StreamResult<std::int32_t> KafkaReader::read_i32() { return be<std::int32_t>(TARVIK_TRY(take(4))); }
StreamResult<std::int64_t> KafkaReader::read_i64() { return be<std::int64_t>(TARVIK_TRY(take(8))); }
StreamResult<bool> KafkaReader::read_bool() { return *TARVIK_TRY(take(1)) != 0; }

StreamResult<ByteView> KafkaReader::read_slice(std::size_t n) {
  const std::uint8_t* p = TARVIK_TRY(take(n));
  return ByteView(p, n);
}

StreamResult<std::optional<std::string>> KafkaReader::read_nullable_string() {
  std::int16_t n = TARVIK_TRY(read_i16());
  // Any negative length means null, while 0 is a present, empty string.
  if (n < 0) return std::optional<std::string>();
  ByteView s = TARVIK_TRY(read_slice(static_cast<std::size_t>(n)));
  return std::optional<std::string>(utf8_lossy(s));
}

StreamResult<std::string> KafkaReader::read_string() {
  auto s = TARVIK_TRY(read_nullable_string());
  if (!s) return std::unexpected(StreamError::corrupt("null where a string is required"));
  return std::move(*s);
}

StreamResult<std::optional<Bytes>> KafkaReader::read_nullable_bytes() {
  std::int32_t n = TARVIK_TRY(read_i32());
  if (n < 0) return std::optional<Bytes>();
  // The claimed length is checked against what remains before anything is allocated for it.
  ByteView s = TARVIK_TRY(read_slice(static_cast<std::size_t>(n)));
  return std::optional<Bytes>(Bytes(s.begin(), s.end()));
}

StreamResult<Bytes> KafkaReader::read_bytes() {
  auto b = TARVIK_TRY(read_nullable_bytes());
  if (!b) return std::unexpected(StreamError::corrupt("null where bytes are required"));
  return std::move(*b);
}

StreamResult<std::uint64_t> KafkaReader::read_unsigned_varint() {
  auto v = read_uvarint(bytes_.subspan(pos_));
  if (!v) return std::unexpected(request_ends_early());
  pos_ += v->length;
  return v->value;
}

// Zigzag puts the sign in the lowest bit, so an encoded 3 is -2 and an encoded 4 is 2.
StreamResult<std::int32_t> KafkaReader::read_varint() {
  return static_cast<std::int32_t>(unzigzag(TARVIK_TRY(read_unsigned_varint())));
}

StreamResult<std::int64_t> KafkaReader::read_varlong() { return unzigzag(TARVIK_TRY(read_unsigned_varint())); }

// Null and empty arrays both come back as 0. The compact form stores the count plus one, so 0 is
// null, 1 is empty and 4 means three elements.
StreamResult<std::size_t> KafkaReader::read_array_len(bool compact) {
  if (compact) {
    std::uint64_t n = TARVIK_TRY(read_unsigned_varint());
    return n == 0 ? 0 : static_cast<std::size_t>(n - 1);
  }
  std::int32_t n = TARVIK_TRY(read_i32());
  return n <= 0 ? 0 : static_cast<std::size_t>(n);
}

StreamResult<void> KafkaReader::skip_tagged_fields(bool flexible) {
  // Versions that are not flexible carry no tagged section, so reading one would eat into the next
  // field.
  if (!flexible) return {};
  std::uint64_t fields = TARVIK_TRY(read_unsigned_varint());
  for (std::uint64_t i = 0; i < fields; ++i) {
    TARVIK_TRY(read_unsigned_varint());
    std::uint64_t size = TARVIK_TRY(read_unsigned_varint());
    // Compared before the addition, so a huge size can neither push the position past the end nor
    // wrap it.
    if (size > remaining()) return std::unexpected(request_ends_early());
    pos_ += size;
  }
  return {};
}

void KafkaWriter::write_i16(std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  buf_.push_back(static_cast<std::uint8_t>(u >> 8));
  buf_.push_back(static_cast<std::uint8_t>(u));
}

void KafkaWriter::write_i32(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  std::size_t at = buf_.size();
  buf_.resize(at + 4);
  // The highest byte goes first: 258 becomes 00 00 01 02.
  for (int i = 0; i < 4; ++i) buf_[at + i] = static_cast<std::uint8_t>(u >> (24 - 8 * i));
}

void KafkaWriter::write_i64(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  std::size_t at = buf_.size();
  buf_.resize(at + 8);
  for (int i = 0; i < 8; ++i) buf_[at + i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
}

// Longer texts than an INT16 length can say do not occur in answers; they are cut rather than
// written with a length that would desynchronise the client.
void KafkaWriter::write_string(std::string_view s) {
  if (s.size() > 32767) s = s.substr(0, 32767);
  write_i16(static_cast<std::int16_t>(s.size()));
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void KafkaWriter::write_nullable_string(const std::optional<std::string>& s) {
  if (!s) return write_i16(-1);
  write_string(*s);
}

void KafkaWriter::write_bytes(ByteView b) {
  write_i32(static_cast<std::int32_t>(b.size()));
  write_raw(b);
}

void KafkaWriter::write_nullable_bytes(const std::optional<Bytes>& b) {
  if (!b) return write_i32(-1);
  write_bytes(*b);
}

void KafkaWriter::write_array_len(std::size_t count, bool compact) {
  if (!compact) return write_i32(static_cast<std::int32_t>(count));
  // The counterpart of read_array_len: three elements are written as 4 and an empty array as 1,
  // since 0 would say null.
  append_uvarint(buf_, count + 1);
}

}  // namespace tarvik::stream
