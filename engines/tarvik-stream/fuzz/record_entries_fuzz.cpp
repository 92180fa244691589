// Feeds arbitrary bytes to the reader of record-tree entries, runs included: it returns records
// or a StreamError, never crashes, and never makes room for more than a run may hold. Entries
// that read are built again from their records and must read back the same.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tarvik-stream/record_entry.hpp"

using namespace tarvik::stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::int64_t first = size > 0 ? data[0] : 0;
  ByteView entry(data, size);
  Bytes scratch;
  std::vector<std::pair<std::int64_t, std::string>> records;
  auto walked = for_each_entry_record(first, entry, scratch, [&](std::int64_t off, ByteView rec) {
    records.emplace_back(off, std::string(reinterpret_cast<const char*>(rec.data()), rec.size()));
    return false;
  });
  if (scratch.size() > kRunBytesLimit) std::abort();
  if (!walked || records.empty()) return 0;
  RunBuilder b;
  b.start(records.front().first);
  for (const auto& [off, rec] : records) b.add(off, rec, 0);
  std::string again;
  b.finish(again);
  std::size_t n = 0;
  auto back = for_each_entry_record(
      records.front().first, ByteView(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()), scratch,
      [&](std::int64_t off, ByteView rec) {
        if (n >= records.size() || records[n].first != off ||
            records[n].second != std::string_view(reinterpret_cast<const char*>(rec.data()), rec.size()))
          std::abort();
        ++n;
        return false;
      });
  if (!back || n != records.size()) std::abort();
  return 0;
}
