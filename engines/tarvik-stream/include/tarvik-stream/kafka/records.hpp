#pragma once

// Record batches of message format 2 (magic 2): decoding with checksum and decompression, and
// encoding stored records into uncompressed batches for Fetch answers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-stream/error.hpp"
#include "vellistor/page.hpp"
#include "tarvik-stream/record.hpp"

namespace tarvik::stream {

struct BatchRecord {
  std::optional<Bytes> key;
  std::optional<Bytes> value;
  std::vector<RecordHeader> headers;
  std::int64_t timestamp = 0;
  std::int32_t offset_delta = 0;
};

// What a record batch says of itself besides its records: offsets, producer and flags.
struct BatchFields {
  std::int64_t base_offset = 0;
  std::int32_t last_offset_delta = 0;
  std::int64_t producer_id = -1;
  std::int16_t producer_epoch = -1;
  std::int32_t base_sequence = -1;
  bool transactional = false;
  bool control = false;
};

struct RecordBatch : BatchFields {
  std::vector<BatchRecord> records;
};

// One batch decoded in place: its records point into the bytes handed to the decoder or into
// `plain`, the decompressed records; header names, made valid UTF-8, live in `headers`. The
// views stay valid while the batch and those bytes live (moving the batch keeps them), so a
// Produce request can be appended without an owned copy of every key and value.
struct RecordBatchView : BatchFields {
  std::vector<NewRecordView> records;  // timestamps always present
  std::vector<std::int32_t> offset_deltas;
  Bytes plain;
  std::vector<RecordHeader> headers;
};

// A batch whose records expand past this is refused, before the output is allowed to grow past it.
inline constexpr std::size_t DECOMPRESSED_BATCH_LIMIT = 268'435'456;
// All batches of one Produce request together expand to no more than this: past it, the
// partitions whose batches would need more are refused, so a request of many small hostile
// batches holds no more memory than one batch may.
inline constexpr std::size_t DECOMPRESSED_REQUEST_LIMIT = 268'435'456;

// The batch checksum is the page store's CRC-32C.
using vellistor::crc32c;

// The records field of one partition: every batch, or the first failure (then no batch at all).
StreamResult<std::vector<RecordBatch>> decode_record_batches(ByteView bytes);
// The same decoding into views. `out` is resized to the number of batches; the elements it
// already held are reused with their buffers, so a caller that keeps one vector decodes every
// request without growing buffers again. On failure `out` holds no batch.
// With a budget, decompressed records are taken from it (decompress_records_within).
StreamResult<void> decode_record_batch_views(ByteView bytes, std::vector<RecordBatchView>& out,
                                             std::size_t* budget = nullptr);
// `limit` is the batch limit; smaller values exist for tests.
StreamResult<Bytes> decompress_records(std::int16_t codec, ByteView data,
                                       std::size_t limit = DECOMPRESSED_BATCH_LIMIT);
// The same into `out`, whose capacity is reused.
StreamResult<void> decompress_records_into(std::int16_t codec, ByteView data, Bytes& out,
                                           std::size_t limit = DECOMPRESSED_BATCH_LIMIT);
// The same bounded by the batch limit and by `budget`, what the request has left of
// DECOMPRESSED_REQUEST_LIMIT, from which the output's size is taken.
StreamResult<void> decompress_records_within(std::int16_t codec, ByteView data, Bytes& out, std::size_t& budget);
// Uncompressed batches back to back; no records give no bytes.
Bytes encode_record_batch(const std::vector<StreamRecord>& records);
class KafkaWriter;
// The same batches from records read in place, written straight into an answer.
void encode_stored_batches(KafkaWriter& out, std::span<const StoredRecordView> records);

}  // namespace tarvik::stream
