#pragma once

// What the topic administration cases share: a result's code and its message where the
// version has a message field.

#include <optional>
#include <string>

#include "tarvik-stream/error.hpp"
#include "tarvik-stream/kafka/codec.hpp"

namespace tarvik::stream::kafka {

inline void write_error(KafkaWriter& w, const std::optional<StreamError>& e, bool with_message) {
  w.write_i16(e ? e->kafka_code() : 0);
  if (with_message) w.write_nullable_string(e ? std::optional<std::string>(e->fmt()) : std::nullopt);
}

template <class T>
std::optional<StreamError> error_of(const StreamResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace tarvik::stream::kafka
