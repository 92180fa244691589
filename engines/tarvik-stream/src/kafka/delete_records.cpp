// DeleteRecords (API key 21, versions 0-1).

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

StreamResult<CaseResult> delete_records(ApiContext& c) {
  std::vector<std::pair<std::string, std::vector<std::pair<std::int32_t, std::int64_t>>>> topics;
  std::size_t nt = TARVIK_TRY(c.in.read_array_len());
  for (std::size_t i = 0; i < nt; ++i) {
    // The reference t stays valid through the inner loop because topics grows only on the next
    // outer pass.
    auto& t = topics.emplace_back(TARVIK_TRY(c.in.read_string()), std::vector<std::pair<std::int32_t, std::int64_t>>{});
    std::size_t np = TARVIK_TRY(c.in.read_array_len());
    for (std::size_t j = 0; j < np; ++j) {
      std::int32_t idx = TARVIK_TRY(c.in.read_i32());
      t.second.emplace_back(idx, TARVIK_TRY(c.in.read_i64()));
    }
  }
  // The timeout is not used, but reading it also proves the request complete before any records
  // are deleted.
  TARVIK_TRY(c.in.read_i32());
  KafkaWriter w;
  w.write_i32(0);
  w.write_array_len(topics.size());
  for (const auto& [name, parts] : topics) {
    w.write_string(name);
    w.write_array_len(parts.size());
    for (const auto& [idx, offset] : parts) {
      auto r = c.log.delete_records(name, static_cast<std::uint32_t>(idx < 0 ? 0 : idx), offset);
      w.write_i32(idx);
      // On failure there is no offset to report, so -1 fills the field and the code after it tells
      // why. One failed partition does not stop the others.
      w.write_i64(r ? *r : -1);
      w.write_i16(kafka_error_code(r));
    }
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
