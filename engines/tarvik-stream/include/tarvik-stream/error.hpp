#pragma once

// The one error value of the stream engine, the group coordinator and the Kafka protocol layer.
// Each kind is named after the Kafka error it is sent as; the message texts are our own.

#include <cstdint>
#include <expected>
#include <string>

#include "vellistor/try.hpp"

namespace tarvik::stream {

class StreamError {
 public:
  // Order matters: it indexes the code, name and SQLSTATE tables.
  enum class Kind : std::uint8_t {
    UNKNOWN_TOPIC_OR_PARTITION,
    OFFSET_OUT_OF_RANGE,
    MESSAGE_TOO_LARGE,
    INVALID_TOPIC_EXCEPTION,
    TOPIC_ALREADY_EXISTS,
    INVALID_PARTITIONS,
    INVALID_CONFIG,
    INVALID_REQUEST,
    INVALID_RECORD,
    CORRUPT_MESSAGE,
    UNSUPPORTED_COMPRESSION_TYPE,
    UNSUPPORTED_VERSION,
    ILLEGAL_GENERATION,
    UNKNOWN_MEMBER_ID,
    MEMBER_ID_REQUIRED,
    REBALANCE_IN_PROGRESS,
    INVALID_SESSION_TIMEOUT,
    GROUP_ID_NOT_FOUND,
    NON_EMPTY_GROUP,
    INCONSISTENT_GROUP_PROTOCOL,
    INVALID_GROUP_ID,
    INVALID_PRODUCER_EPOCH,
    OUT_OF_ORDER_SEQUENCE_NUMBER,
    INVALID_TXN_STATE,
    INVALID_PRODUCER_ID_MAPPING,
    PRODUCER_FENCED,
    TRANSACTION_COORDINATOR_FENCED,
    CONCURRENT_TRANSACTIONS,
    POLICY_VIOLATION,
    TOPIC_AUTHORIZATION_FAILED,
    SASL_AUTHENTICATION_FAILED,
    UNKNOWN_SERVER_ERROR,
  };

  // A kind that carries one text (or nothing).
  StreamError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  static StreamError offset_out_of_range(std::string topic, std::uint32_t partition, std::int64_t offset,
                                         std::int64_t log_start, std::int64_t log_end);
  static StreamError message_too_large(std::uint64_t size);
  static StreamError unsupported_compression(std::int16_t codec);
  static StreamError out_of_order_sequence(std::int32_t expected, std::int32_t received);
  static StreamError corrupt(std::string text) { return {Kind::CORRUPT_MESSAGE, std::move(text)}; }
  static StreamError storage(std::string text) { return {Kind::UNKNOWN_SERVER_ERROR, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The carried text (topic, group id, detail); empty for kinds without one.
  const std::string& text() const { return text_; }
  std::int64_t number(int i) const { return nums_[i]; }
  std::uint32_t partition() const { return partition_; }

  std::string fmt() const;
  std::int16_t kafka_code() const;
  const char* kafka_name() const;
  const char* sqlstate() const;

  bool operator==(const StreamError&) const = default;

 private:
  Kind kind_;
  std::string text_;
  std::int64_t nums_[3] = {0, 0, 0};
  std::uint32_t partition_ = 0;
  std::uint64_t size_ = 0;
};

// What the HTTP front shows for a stream failure: the message and its SQLSTATE.
struct ErrorNote {
  std::string message;
  std::string code;
};
ErrorNote to_error_note(StreamError err);

template <class T>
using StreamResult = std::expected<T, StreamError>;

// The Kafka code of an outcome: 0 for success.
template <class T>
std::int16_t kafka_error_code(const StreamResult<T>& r) {
  return r ? 0 : r.error().kafka_code();
}

}  // namespace tarvik::stream
