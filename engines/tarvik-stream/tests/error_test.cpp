/*
 * Checks, from one table, how stream errors appear to their different readers: the message text,
 * the Kafka error code and the SQLSTATE of the error note. Each row is run through all three
 * conversions.
 */
#include <gtest/gtest.h>

#include "tarvik-stream/error.hpp"

using namespace tarvik::stream;
using K = StreamError::Kind;

TEST(StreamErrorTest, MessagesCodesAndSqlstates) {
  struct Case {
    StreamError err;
    std::string message;
    // The number a Kafka client sees. Storage errors have no code of their own and use -1, Kafka's
    // UNKNOWN_SERVER_ERROR, whose name is checked after the loop.
    std::int16_t code;
    std::string sqlstate;
  } cases[] = {
      {StreamError::offset_out_of_range("t", 0, 50, 0, 10), "offset 50 is out of range for t/0 (the log holds 0..10)",
       1, "22023"},
      {StreamError::out_of_order_sequence(5, 9), "out of order sequence: expected 5, got 9", 45, "22023"},
      {StreamError(K::INVALID_PARTITIONS, "X"), "X", 37, "22023"},
      {StreamError::storage("disk"), "storage: disk", -1, "58030"},
      {StreamError(K::GROUP_ID_NOT_FOUND, "g"), "group 'g' does not exist", 69, "42704"},
      {StreamError(K::UNKNOWN_TOPIC_OR_PARTITION, "t"), "unknown topic or partition: t", 3, "42704"},
      {StreamError(K::TOPIC_AUTHORIZATION_FAILED, "t"), "not authorized: t", 29, "42501"},
      {StreamError(K::SASL_AUTHENTICATION_FAILED, "x"), "authentication failed: x", 58, "42501"},
      {StreamError::message_too_large(2000), "a record of 2000 bytes is over the topic's max.message.bytes", 10,
       "54000"},
      {StreamError(K::MEMBER_ID_REQUIRED, "m-1"), "member id required: m-1", 79, "22023"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.fmt(), c.message);
    EXPECT_EQ(c.err.kafka_code(), c.code) << c.message;
    auto note = to_error_note(c.err);
    EXPECT_EQ(note.code, c.sqlstate) << c.message;
    // The note must carry the same text as fmt(), so SQL users and Kafka logs read alike.
    EXPECT_EQ(note.message, c.message);
  }
  EXPECT_STREQ(StreamError::storage("x").kafka_name(), "UNKNOWN_SERVER_ERROR");
  // A result that holds a value maps to 0, Kafka's code for no error.
  EXPECT_EQ(kafka_error_code(StreamResult<int>(1)), 0);
}
