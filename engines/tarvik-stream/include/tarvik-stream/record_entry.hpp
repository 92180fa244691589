#pragma once

// One entry of a partition's record tree. Its key is the offset of its first record (8 bytes,
// big-endian); its value, once opened, holds either
//   - one record in the stored form of record.hpp (first byte 1), or
//   - a run of records (first byte 2): flags (0x01: the record bytes are LZ4-compressed),
//     uvarint record count (at least 2), uvarint offset of the last record minus the key,
//     uvarint accounted size of all its records, uvarint length of the record bytes as
//     written, then the record bytes: per record an uvarint offset minus the key (strictly
//     ascending, the first 0), an uvarint length and the record in the one-record form.
// A produced batch (and an import) goes in as runs, so that it costs one tree insert per run
// rather than one per record and compresses across its records; transaction markers and the
// records of the older layout stay one per entry. Both forms are read everywhere.

#include <cstdint>
#include <climits>
#include <optional>
#include <string>

#include "tarvik-stream/error.hpp"
#include "tarvik-stream/record.hpp"

namespace tarvik::stream {

// Record bytes a run gathers before the next run begins: a read that starts inside a run
// decodes at most this much that it does not return.
inline constexpr std::size_t kRunRecordBytes = 256 * 1024;
// A run never claims more record bytes than this; a larger claim is damage.
inline constexpr std::uint64_t kRunBytesLimit = 64ull << 20;

struct RunHead {
  std::uint64_t count = 0;
  std::uint64_t last_delta = 0;
  std::uint64_t size = 0;  // accounted size of every record of the run
  std::uint64_t length = 0;
  bool compressed = false;
  std::size_t body_at = 0;  // where the record bytes begin in the value
};

inline bool is_run(ByteView entry) { return !entry.empty() && entry[0] == 2; }

// The head of a run; none when it is damaged.
std::optional<RunHead> read_run_head(ByteView entry);

// The offset of the last record of an opened entry whose key is `first`; none when damaged.
std::optional<std::int64_t> entry_last_offset(std::int64_t first, ByteView entry);

// The record bytes of a run, decompressed into `scratch` when they were compressed.
StreamResult<ByteView> run_records(std::int64_t first, ByteView entry, const RunHead& head, Bytes& scratch);

// Calls visit(offset, stored record bytes) for every record of an opened entry in offset order,
// until it returns true. A damaged entry fails with CORRUPT_MESSAGE naming the offset where the
// damage shows. `scratch` keeps decompressed bytes, which the views point into.
template <class Visit>
StreamResult<void> for_each_entry_record(std::int64_t first, ByteView entry, Bytes& scratch, Visit&& visit);

// Calls visit(offset, stored record bytes) for the records of a run whose record bytes are
// `body` (as run_records gave them), until it returns true.
template <class Visit>
StreamResult<void> walk_run(std::int64_t first, const RunHead& head, ByteView body, Visit&& visit);

// Gathers records into run values: add records in ascending offset order, then take the value.
class RunBuilder {
 public:
  // Starts a new run whose key will be `first`.
  void start(std::int64_t first);
  // Appends the stored form of the record at `offset`, of accounted size `size`.
  // `fits` tells whether it may join the run without passing kRunRecordBytes; a run never
  // passes it but by a lone record, which is kept in the one-record form.
  bool fits(std::string_view stored) const { return count_ == 0 || body_.size() + stored.size() + 20 <= kRunRecordBytes; }
  void add(std::int64_t offset, std::string_view stored, std::uint64_t size);
  std::size_t count() const { return count_; }
  std::size_t bytes() const { return body_.size(); }
  std::int64_t first() const { return first_; }
  // The entry value: the lone record as it was given, or a run (compressed when that is smaller).
  void finish(std::string& out);
  // Lets go of buffers that a rare huge record made large.
  void trim();

 private:
  std::int64_t first_ = 0, last_ = 0;
  std::size_t count_ = 0;
  std::uint64_t size_ = 0;
  std::string body_;
  std::size_t single_at_ = 0;  // where the first record's stored form begins in body_
  std::string packed_;
};

template <class Visit>
StreamResult<void> walk_run(std::int64_t first, const RunHead& head, ByteView body, Visit&& visit) {
  std::size_t pos = 0;
  std::int64_t prev = -1;
  for (std::uint64_t i = 0; i < head.count; ++i) {
    auto delta = read_uvarint(body.subspan(pos));
    // A damaged run may claim offsets past the signed range; they read as damage.
    const bool fits = delta && delta->value <= head.last_delta &&
                      delta->value <= static_cast<std::uint64_t>(INT64_MAX - first);
    std::int64_t at = fits ? first + static_cast<std::int64_t>(delta->value) : -1;
    if (!delta || at <= prev)
      return std::unexpected(StreamError::corrupt("record at offset " + std::to_string(prev < 0 ? first : prev + 1)));
    pos += delta->length;
    auto len = read_uvarint(body.subspan(pos));
    if (!len || len->value > body.size() - pos - len->length)
      return std::unexpected(StreamError::corrupt("record at offset " + std::to_string(at)));
    pos += len->length;
    ByteView rec = body.subspan(pos, static_cast<std::size_t>(len->value));
    pos += rec.size();
    prev = at;
    if (visit(at, rec)) return {};
  }
  return {};
}

template <class Visit>
StreamResult<void> for_each_entry_record(std::int64_t first, ByteView entry, Bytes& scratch, Visit&& visit) {
  if (!is_run(entry)) {
    visit(first, entry);
    return {};
  }
  auto head = read_run_head(entry);
  if (!head) return std::unexpected(StreamError::corrupt("record at offset " + std::to_string(first)));
  ByteView body = TARVIK_TRY(run_records(first, entry, *head, scratch));
  return walk_run(first, *head, body, visit);
}

}  // namespace tarvik::stream
