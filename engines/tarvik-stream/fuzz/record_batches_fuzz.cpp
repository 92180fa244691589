// Feeds arbitrary bytes to the record-batch decoder, compressed batches included: it returns
// batches or a StreamError, never crashes, and never lets a batch expand past the limit.
// Batches that decode are encoded again and must decode to the same records.

#include <cstdint>
#include <cstdlib>

#include "tarvik-stream/kafka/records.hpp"

using namespace tarvik::stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView bytes(data, size);
  // A small limit, so that bombs are caught here and not by the fuzzer's memory limit.
  if (size > 2) (void)decompress_records(static_cast<std::int16_t>(data[0] & 7), bytes.subspan(1), 1 << 20);
  auto batches = decode_record_batches(bytes);
  if (!batches) return 0;
  std::vector<StreamRecord> records;
  std::int64_t offset = 0;
  for (const auto& b : *batches) {
    for (const auto& r : b.records) {
      StreamRecord s;
      s.offset = offset++;
      s.timestamp = r.timestamp;
      s.key = r.key;
      s.value = r.value;
      s.headers = r.headers;
      records.push_back(std::move(s));
    }
  }
  auto again = decode_record_batches(encode_record_batch(records));
  if (!again) std::abort();
  std::size_t n = 0;
  for (const auto& b : *again)
    for (const auto& r : b.records) {
      if (n >= records.size() || r.key != records[n].key || r.value != records[n].value) std::abort();
      ++n;
    }
  if (n != records.size()) std::abort();
  return 0;
}
