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

// A record offered for appending whose bytes live elsewhere (a decoded request batch, a
// caller's NewRecord): the append path encodes it straight into the stored value, with no
// owned copy of its key and value in between. The referenced bytes outlive the append call.
struct NewRecordView {
  std::optional<std::int64_t> timestamp;
  std::optional<ByteView> key;
  std::optional<ByteView> value;
  std::span<const RecordHeader> headers;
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
std::uint64_t accounted_size(const NewRecordView& r);

Bytes encode_stored_record(const StreamRecord& r);
// The same bytes as text, the page store's value type.
std::string encode_stored_record_text(const StreamRecord& r);

// The fields of a stored record that the append path decides itself.
struct StoredHead {
  std::int64_t timestamp = 0;
  std::int64_t producer_id = -1;
  std::int16_t producer_epoch = -1;
  std::int32_t sequence = -1;
  bool transactional = false;
};
// The stored value of a data record, written over `out` (which keeps its capacity, so one
// buffer serves a whole batch).
void encode_stored_record_into(std::string& out, const StoredHead& head, const NewRecordView& r);
StreamResult<StreamRecord> decode_stored_record(std::int64_t offset, ByteView value);

// A stored record read in place: key, value and the stored header list point into the bytes it
// was read from, so a reader that only re-encodes records never copies them one by one.
struct StoredRecordView {
  std::int64_t offset = 0;
  std::int64_t timestamp = 0;
  std::optional<ByteView> key;
  std::optional<ByteView> value;
  ByteView headers;  // the stored header list after its count
  std::uint64_t header_count = 0;
  std::uint64_t size = 0;  // accounted size
  std::int64_t producer_id = -1;
  std::int16_t producer_epoch = -1;
  std::int32_t sequence = -1;
  bool transactional = false;
  std::optional<bool> control;
};
// The checks and failures of decode_stored_record, without copying anything out.
StreamResult<StoredRecordView> view_stored_record(std::int64_t offset, ByteView value);
// Walks the header list of a view: name (made valid UTF-8, in `scratch` when it had to be
// changed) and value of each.
template <class Visit>
void for_each_stored_header(const StoredRecordView& r, std::string& scratch, Visit&& visit);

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

// True when the bytes are valid UTF-8 (utf8_lossy would return them unchanged).
bool is_utf8(ByteView bytes);

template <class Visit>
void for_each_stored_header(const StoredRecordView& r, std::string& scratch, Visit&& visit) {
  // The list was checked when the view was made.
  std::size_t pos = 0;
  auto blob = [&] {
    auto n = read_uvarint(r.headers.subspan(pos));
    pos += n->length;
    ByteView b = r.headers.subspan(pos, static_cast<std::size_t>(n->value));
    pos += b.size();
    return b;
  };
  for (std::uint64_t i = 0; i < r.header_count; ++i) {
    ByteView name = blob();
    ByteView value = blob();
    std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
    if (!is_utf8(name)) text = scratch = utf8_lossy(name);
    visit(text, value);
  }
}

// Offset as the 8-byte big-endian record-tree key.
std::string offset_key(std::int64_t offset);

}  // namespace tarvik::stream
