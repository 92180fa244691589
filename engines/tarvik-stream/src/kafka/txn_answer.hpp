#pragma once

// The answer of the transaction calls that take a list of partitions and judge them as one:
// throttle time 0, then every partition as it was asked, each with the call's one code.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarvik-stream/kafka/codec.hpp"

namespace tarvik::stream::kafka {

using AskedPartitions = std::vector<std::pair<std::string, std::vector<std::int32_t>>>;

inline Bytes same_code_per_partition(const AskedPartitions& topics, std::int16_t code) {
  KafkaWriter w;
  w.write_i32(0);
  w.write_array_len(topics.size());
  for (const auto& [name, idxs] : topics) {
    w.write_string(name);
    w.write_array_len(idxs.size());
    for (auto idx : idxs) {
      w.write_i32(idx);
      w.write_i16(code);
    }
  }
  return std::move(w).finish();
}

}  // namespace tarvik::stream::kafka
