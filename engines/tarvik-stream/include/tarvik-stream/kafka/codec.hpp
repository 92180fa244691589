/*
 * Reads and builds Kafka message bytes in memory, without any I/O. The reader moves a position
 * forward over bytes it does not own and returns each field or a StreamError, so callers read
 * fields in wire order. The writer appends fields to a buffer it owns, which the caller takes at
 * the end.
 */
#pragma once

// Primitive fields of the Kafka protocol: big-endian integers, varints, INT16-length strings,
// INT32-length byte strings, array counts and tagged-field sections. Every read checks the
// bytes it needs first; a reader that failed is not used again.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarvik-stream/error.hpp"
#include "tarvik-stream/record.hpp"

namespace tarvik::stream {

class KafkaReader {
 public:
  explicit KafkaReader(ByteView bytes) : bytes_(bytes) {}

  StreamResult<std::int8_t> read_i8();
  StreamResult<std::int16_t> read_i16();
  StreamResult<std::int32_t> read_i32();
  StreamResult<std::int64_t> read_i64();
  StreamResult<bool> read_bool();
  // Returns a view rather than a copy, so it must not outlive the bytes given to the reader.
  StreamResult<ByteView> read_slice(std::size_t n);
  StreamResult<std::optional<std::string>> read_nullable_string();
  StreamResult<std::string> read_string();
  StreamResult<std::optional<Bytes>> read_nullable_bytes();
  StreamResult<Bytes> read_bytes();
  StreamResult<std::uint64_t> read_unsigned_varint();
  StreamResult<std::int32_t> read_varint();
  StreamResult<std::int64_t> read_varlong();
  StreamResult<std::size_t> read_array_len(bool compact = false);
  StreamResult<void> skip_tagged_fields(bool flexible);

  std::size_t position() const { return pos_; }
  // The subtraction is unsigned, so pos_ must never pass the end of bytes_.
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  StreamResult<const std::uint8_t*> take(std::size_t n);
  ByteView bytes_;
  std::size_t pos_ = 0;
};

class KafkaWriter {
 public:
  KafkaWriter() { buf_.reserve(256); }
  // Counts n on top of what is written: with 100 bytes held, reserve(50) asks for room for 150.
  void reserve(std::size_t n) { buf_.reserve(buf_.size() + n); }

  void write_i8(std::int8_t v) { buf_.push_back(static_cast<std::uint8_t>(v)); }
  void write_bool(bool v) { buf_.push_back(v ? 1 : 0); }
  void write_i16(std::int16_t v);
  void write_i32(std::int32_t v);
  void write_i64(std::int64_t v);
  // The cast keeps the bit pattern: 0xFFFFFFFF goes out as -1, the same four bytes.
  void write_u32(std::uint32_t v) { write_i32(static_cast<std::int32_t>(v)); }
  void write_nullable_string(const std::optional<std::string>& s);
  void write_string(std::string_view s);
  void write_nullable_bytes(const std::optional<Bytes>& b);
  void write_bytes(ByteView b);
  void write_array_len(std::size_t count, bool compact = false);
  void write_raw(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }

  // Gives mutable access to bytes already written; a later write may reallocate and invalidate
  // pointers into them.
  Bytes& buffer() { return buf_; }
  // Callable only on an rvalue, as in std::move(w).finish(), because it moves the buffer out.
  Bytes finish() && { return std::move(buf_); }
  std::size_t size() const { return buf_.size(); }

 private:
  Bytes buf_;
};

inline StreamError request_ends_early() { return StreamError::corrupt("request ends early"); }

}  // namespace tarvik::stream
