/*
 * Turns a StreamError into what its consumers need: a Kafka code and name, or a message with an
 * SQLSTATE. The kind indexes one constant table for the code, name and SQLSTATE, while fmt()
 * builds the message on demand from the values stored in the error. The factories put numbers in
 * particular slots that fmt() reads back by position, so each factory and its case must change
 * together. Other kinds carry at most a text.
 */
#include "tarvik-stream/error.hpp"

#include <fmt/format.h>
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::stream {

namespace {

struct KindInfo {
  const char* name;
  std::int16_t code;
  const char* sqlstate;
};

// Rows are found by position, so they must follow the order of StreamError::Kind, not that of the
// codes: row 0 has code 3 and row 1 has code 1. Swapping two rows still compiles but reports the
// wrong code, name and SQLSTATE for both.
constexpr KindInfo kKinds[] = {
    {"UNKNOWN_TOPIC_OR_PARTITION", 3, sqlstate::undefined_object},
    {"OFFSET_OUT_OF_RANGE", 1, sqlstate::invalid_parameter_value},
    {"MESSAGE_TOO_LARGE", 10, sqlstate::program_limit_exceeded},
    {"INVALID_TOPIC_EXCEPTION", 17, sqlstate::invalid_parameter_value},
    {"TOPIC_ALREADY_EXISTS", 36, sqlstate::duplicate_object},
    {"INVALID_PARTITIONS", 37, sqlstate::invalid_parameter_value},
    {"INVALID_CONFIG", 40, sqlstate::invalid_parameter_value},
    {"INVALID_REQUEST", 42, sqlstate::invalid_parameter_value},
    {"INVALID_RECORD", 87, sqlstate::invalid_parameter_value},
    {"CORRUPT_MESSAGE", 2, sqlstate::invalid_parameter_value},
    {"UNSUPPORTED_COMPRESSION_TYPE", 76, sqlstate::invalid_parameter_value},
    {"UNSUPPORTED_VERSION", 35, sqlstate::invalid_parameter_value},
    {"ILLEGAL_GENERATION", 22, sqlstate::invalid_parameter_value},
    {"UNKNOWN_MEMBER_ID", 25, sqlstate::invalid_parameter_value},
    {"MEMBER_ID_REQUIRED", 79, sqlstate::invalid_parameter_value},
    {"REBALANCE_IN_PROGRESS", 27, sqlstate::invalid_parameter_value},
    {"INVALID_SESSION_TIMEOUT", 26, sqlstate::invalid_parameter_value},
    {"GROUP_ID_NOT_FOUND", 69, sqlstate::undefined_object},
    {"NON_EMPTY_GROUP", 68, sqlstate::invalid_parameter_value},
    {"INCONSISTENT_GROUP_PROTOCOL", 23, sqlstate::invalid_parameter_value},
    {"INVALID_GROUP_ID", 24, sqlstate::invalid_parameter_value},
    {"INVALID_PRODUCER_EPOCH", 47, sqlstate::invalid_parameter_value},
    {"OUT_OF_ORDER_SEQUENCE_NUMBER", 45, sqlstate::invalid_parameter_value},
    {"INVALID_TXN_STATE", 48, sqlstate::invalid_parameter_value},
    {"INVALID_PRODUCER_ID_MAPPING", 49, sqlstate::invalid_parameter_value},
    {"PRODUCER_FENCED", 90, sqlstate::invalid_parameter_value},
    {"TRANSACTION_COORDINATOR_FENCED", 52, sqlstate::invalid_parameter_value},
    {"CONCURRENT_TRANSACTIONS", 51, sqlstate::invalid_parameter_value},
    {"POLICY_VIOLATION", 44, sqlstate::invalid_parameter_value},
    {"TOPIC_AUTHORIZATION_FAILED", 29, sqlstate::insufficient_privilege},
    {"SASL_AUTHENTICATION_FAILED", 58, sqlstate::insufficient_privilege},
    {"UNKNOWN_SERVER_ERROR", -1, sqlstate::io_error},
};
// Checks the number of rows only, not their order. A new kind needs a row at its enumerator's
// position, a new number here and a case in fmt().
static_assert(std::size(kKinds) == 32);

// There is no range check; the lookup relies on enumerators that run from zero without gaps.
const KindInfo& info(StreamError::Kind k) { return kKinds[static_cast<std::size_t>(k)]; }

}  // namespace

// Slots 0, 1 and 2 hold the offset, log start and log end. Offset 50 in partition 2 of "t", with a
// log of 10 to 40, reads "offset 50 is out of range for t/2 (the log holds 10..40)".
StreamError StreamError::offset_out_of_range(std::string topic, std::uint32_t partition, std::int64_t offset,
                                             std::int64_t log_start, std::int64_t log_end) {
  StreamError e(Kind::OFFSET_OUT_OF_RANGE, std::move(topic));
  e.nums_[0] = offset;
  e.nums_[1] = log_start;
  e.nums_[2] = log_end;
  e.partition_ = partition;
  return e;
}

// The size goes in size_, not nums_, and no topic is stored, so the message speaks only of "the
// topic's" limit.
StreamError StreamError::message_too_large(std::uint64_t size) {
  StreamError e(Kind::MESSAGE_TOO_LARGE);
  e.size_ = size;
  return e;
}

StreamError StreamError::unsupported_compression(std::int16_t codec) {
  StreamError e(Kind::UNSUPPORTED_COMPRESSION_TYPE);
  e.nums_[0] = codec;
  return e;
}

// Both arguments have the same type, so a swap compiles unnoticed; slot 0 is the expected number,
// slot 1 the received one.
StreamError StreamError::out_of_order_sequence(std::int32_t expected, std::int32_t received) {
  StreamError e(Kind::OUT_OF_ORDER_SEQUENCE_NUMBER);
  e.nums_[0] = expected;
  e.nums_[1] = received;
  return e;
}

// Cases fall into three groups: a template filled from the stored values, a fixed sentence that
// ignores text_, and text_ returned as it is.
std::string StreamError::fmt() const {
  using K = Kind;
  switch (kind_) {
    case K::UNKNOWN_TOPIC_OR_PARTITION: return fmt::format("unknown topic or partition: {}", text_);
    case K::OFFSET_OUT_OF_RANGE:
      return fmt::format("offset {} is out of range for {}/{} (the log holds {}..{})", nums_[0], text_, partition_,
                         nums_[1], nums_[2]);
    case K::MESSAGE_TOO_LARGE:
      return fmt::format("a record of {} bytes is over the topic's max.message.bytes", size_);
    case K::INVALID_TOPIC_EXCEPTION: return fmt::format("invalid topic name: {}", text_);
    case K::TOPIC_ALREADY_EXISTS: return fmt::format("topic '{}' already exists", text_);
    // Returned without a prefix, as for INVALID_REQUEST and POLICY_VIOLATION, so whoever raises
    // these kinds must supply a complete message.
    case K::INVALID_PARTITIONS: return text_;
    case K::INVALID_CONFIG: return fmt::format("invalid config: {}", text_);
    case K::INVALID_REQUEST: return text_;
    case K::INVALID_RECORD: return fmt::format("invalid record: {}", text_);
    case K::CORRUPT_MESSAGE: return fmt::format("corrupt message: {}", text_);
    case K::UNSUPPORTED_COMPRESSION_TYPE:
      return fmt::format("compression type {} is not supported (use none or gzip)", nums_[0]);
    case K::UNSUPPORTED_VERSION: return fmt::format("unsupported version: {}", text_);
    case K::ILLEGAL_GENERATION: return "the group generation is not current";
    case K::UNKNOWN_MEMBER_ID: return "unknown member id";
    // The text is the id that GroupCoordinator::join has just generated, so the message carries
    // the id the client has to join with.
    case K::MEMBER_ID_REQUIRED: return fmt::format("member id required: {}", text_);
    case K::REBALANCE_IN_PROGRESS: return "the group is rebalancing";
    // Repeats the limits that GroupCoordinator::join enforces, 6 s and 1800 s; change them
    // together.
    case K::INVALID_SESSION_TIMEOUT: return "the session timeout must be between 6 s and 30 min";
    case K::GROUP_ID_NOT_FOUND: return fmt::format("group '{}' does not exist", text_);
    case K::NON_EMPTY_GROUP: return fmt::format("group '{}' still has members", text_);
    case K::INCONSISTENT_GROUP_PROTOCOL: return "the member's protocols do not match the group's";
    // The text is the refused id itself and may be empty, which gives "invalid group id ''".
    case K::INVALID_GROUP_ID: return fmt::format("invalid group id '{}'", text_);
    case K::INVALID_PRODUCER_EPOCH: return "the producer epoch is not current";
    case K::OUT_OF_ORDER_SEQUENCE_NUMBER:
      return fmt::format("out of order sequence: expected {}, got {}", nums_[0], nums_[1]);
    case K::INVALID_TXN_STATE: return fmt::format("invalid transaction state: {}", text_);
    case K::INVALID_PRODUCER_ID_MAPPING: return "the producer id does not belong to this transactional id";
    case K::PRODUCER_FENCED: return "the producer was fenced by a newer one with the same transactional id";
    case K::TRANSACTION_COORDINATOR_FENCED: return "transaction coordinator fenced";
    case K::CONCURRENT_TRANSACTIONS: return "the previous transaction is still completing";
    case K::POLICY_VIOLATION: return text_;
    case K::TOPIC_AUTHORIZATION_FAILED: return fmt::format("not authorized: {}", text_);
    case K::SASL_AUTHENTICATION_FAILED: return fmt::format("authentication failed: {}", text_);
    case K::UNKNOWN_SERVER_ERROR: return fmt::format("storage: {}", text_);
  }
  // Reached only by a kind without a case above; the switch has no default, so compilers can warn
  // when one is missing.
  return text_;
}

// UNKNOWN_SERVER_ERROR gives -1, so a negative code is a valid result here. The two pointers below
// come from the constant table, not from the error object.
std::int16_t StreamError::kafka_code() const { return info(kind_).code; }
const char* StreamError::kafka_name() const { return info(kind_).name; }
const char* StreamError::sqlstate() const { return info(kind_).sqlstate; }

// Many kinds share invalid_parameter_value; in the note only the message tells those apart.
ErrorNote to_error_note(StreamError err) { return {err.fmt(), err.sqlstate()}; }

}  // namespace tarvik::stream
