#pragma once

// Records as the stream engine passes them around, and the stored form of one record: the value
// of one entry of a partition's record tree, whose key is the offset (8 bytes, big-endian).
//
// Stored value: version 1, flags, zigzag varints timestamp, producer id, producer epoch,
// sequence (epoch before sequence), then the key and value when their flag bits say so (length
// varint + bytes), a header count and per header name and value (length varint + bytes each).
// Flags: 0x01 key present, 0x02 value present, 0x04 transactional, 0x08 transaction marker,
// 0x10 the marker commits (only with 0x08). The offset is never part of the value.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarvik-stream/error.hpp"

namespace tarvik::stream {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct RecordHeader {
  std::string name;
  Bytes value;
  bool operator==(const RecordHeader&) const = default;
};

// A record offered for appending.
struct NewRecord {
  std::optional<std::int64_t> timestamp;  // absent: the append time is used
  std::vector<RecordHeader> headers;
  std::optional<Bytes> key;
  std::optional<Bytes> value;  // absent: a tombstone
  std::optional<std::uint32_t> partition;  // read by HTTP publish only
};

// A stored record as every reader gets it back.
struct StreamRecord {
  std::int64_t offset = 0;
  std::int64_t timestamp = 0;
  std::optional<Bytes> key;
  std::optional<Bytes> value;
  std::vector<RecordHeader> headers;
  std::int64_t producer_id = -1;
  std::int16_t producer_epoch = -1;
  std::int32_t sequence = -1;
  bool transactional = false;
  std::optional<bool> control;  // present for a transaction marker: true commits
  bool operator==(const StreamRecord&) const = default;
};

// 24 + key + value + per header (name + value + 2): the one size rule of limits, retention and reads.
std::uint64_t accounted_size(const StreamRecord& r);
std::uint64_t accounted_size(const NewRecord& r);

Bytes encode_stored_record(const StreamRecord& r);
// The same bytes as text, the page store's value type.
std::string encode_stored_record_text(const StreamRecord& r);
StreamResult<StreamRecord> decode_stored_record(std::int64_t offset, ByteView value);

struct UVarint {
  std::uint64_t value;
  std::size_t length;
};
// LEB128, at most 10 bytes; none when the bytes end inside it or the tenth byte continues.
std::optional<UVarint> read_uvarint(ByteView bytes);

void append_uvarint(Bytes& out, std::uint64_t v);
inline std::uint64_t zigzag(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
inline std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// Text from bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(ByteView bytes);

// Offset as the 8-byte big-endian record-tree key.
std::string offset_key(std::int64_t offset);

}  // namespace tarvik::stream
