// ListOffsets (API key 2, versions 0-5): timestamps (or -2 earliest, -1 latest, -3 the
// greatest timestamp) to offsets, partition by partition.

#include "kafka/apis.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream::kafka {

// Writes the answer while reading the request, entry by entry, so a read that fails halfway
// returns its error and drops what was written so far. Each partition gets its own lookup and its
// own error code.
StreamResult<CaseResult> list_offsets(ApiContext& c) {
  std::int16_t v = c.version();
  TARVIK_TRY(c.in.read_i32());
  bool committed = false;
  // Only the value 1 limits the lookup to committed data; versions 0 and 1 cannot ask for it.
  if (v >= 2) committed = TARVIK_TRY(c.in.read_i8()) == 1;
  KafkaWriter w;
  if (v >= 2) w.write_i32(0);
  std::size_t topics = TARVIK_TRY(c.in.read_array_len());
  w.write_array_len(topics);
  for (std::size_t i = 0; i < topics; ++i) {
    std::string name = TARVIK_TRY(c.in.read_string());
    w.write_string(name);
    std::size_t parts = TARVIK_TRY(c.in.read_array_len());
    w.write_array_len(parts);
    for (std::size_t j = 0; j < parts; ++j) {
      std::int32_t index = TARVIK_TRY(c.in.read_i32());
      if (v >= 4) TARVIK_TRY(c.in.read_i32());
      std::int64_t ts = TARVIK_TRY(c.in.read_i64());
      std::int32_t max_num = 1;
      if (v == 0) max_num = TARVIK_TRY(c.in.read_i32());
      auto r = c.log.list_offset(name, index < 0 ? 0 : static_cast<std::uint32_t>(index), ts, committed);
      // Empty both when the lookup failed and when it found no offset; the error code from r tells
      // the two apart.
      std::optional<OffsetAtTime> at = r ? *r : std::nullopt;
      w.write_i32(index);
      w.write_i16(kafka_error_code(r));
      if (v == 0) {
        // Version 0 answers with an array of offsets, but never more than one: a max_num of 5
        // still gives one entry, and 0 gives none.
        if (at && max_num > 0) {
          w.write_array_len(1);
          w.write_i64(at->offset);
        } else {
          w.write_array_len(0);
        }
      } else {
        w.write_i64(at ? at->timestamp : -1);
        w.write_i64(at ? at->offset : -1);
        if (v >= 4) w.write_i32(-1);
      }
    }
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
