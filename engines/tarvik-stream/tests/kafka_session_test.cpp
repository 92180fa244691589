/*
 * Feeds handle_kafka_request hand-built request bytes and checks the outcome that comes back: a
 * response frame, credentials to verify, or a close. request() builds the input and body_of()
 * checks and strips the response prefix, so expectations can be the hex of the body alone.
 * Authentication takes two steps: the handler hands out user and secret, and a finish call then
 * binds the session or reports the refusal. The session keeps its client id, bare-token flag and
 * database between calls, so the order of requests inside a test matters.
 */
#include <gtest/gtest.h>

#include "tarvik-stream/kafka/codec.hpp"
#include "tarvik-stream/kafka/session.hpp"
#include "test_bytes.hpp"

using namespace tarvik::stream;
using namespace tarvik::stream::testing;

namespace {

// The bytes start at the API key with no length prefix, unlike the responses that body_of reads. A
// client of nullopt is a null string, which is not the same as an empty one. Set header_tags just
// for versions whose header has a tag section, or its five bytes are taken for body.
Bytes request(std::int16_t key, std::int16_t version, std::int32_t corr, std::optional<std::string> client,
              const Bytes& body, bool header_tags = false) {
  KafkaWriter w;
  w.write_i16(key);
  w.write_i16(version);
  w.write_i32(corr);
  w.write_nullable_string(client);
  if (header_tags) w.write_raw(hex("01 00 02 aa bb"));  // one tagged field
  w.write_raw(body);
  return std::move(w).finish();
}

// The body of a Respond outcome after checking its frame.
Bytes body_of(const KafkaOutcome& o, std::int32_t corr) {
  auto* r = std::get_if<outcome::Respond>(&o);
  EXPECT_NE(r, nullptr);
  // EXPECT_NE does not end the test, so a wrong outcome has to return here before r is
  // dereferenced.
  if (!r) return {};
  KafkaReader rd(r->frame);
  // The length field does not count its own four bytes: a frame of 14 bytes says 10.
  EXPECT_EQ(*rd.read_i32(), static_cast<std::int32_t>(r->frame.size() - 4));
  EXPECT_EQ(*rd.read_i32(), corr);
  return Bytes(r->frame.begin() + 8, r->frame.end());
}

// gtest builds a new fixture for each test, so each one starts with a fresh, unauthenticated
// session.
struct SessionTest : ::testing::Test {
  KafkaSession s{"10.0.0.1", "127.0.0.1", 9092, "tarvik-0011223344556677"};
};

}  // namespace

TEST_F(SessionTest, BrokenHeadersClose) {
  // Key, version and correlation id need 8 bytes, so with 7 there is no complete correlation id to
  // answer to.
  EXPECT_TRUE(std::holds_alternative<outcome::Close>(handle_kafka_request(s, Bytes(7, 0), false)));
  // The client id claims 5 bytes but just one follows.
  EXPECT_TRUE(std::holds_alternative<outcome::Close>(handle_kafka_request(s, hex("00 03 00 00 00 00 00 01 00 05 61"), false)));
  // ApiVersions v3 whose header tag section ends early.
  EXPECT_TRUE(std::holds_alternative<outcome::Close>(
      handle_kafka_request(s, hex("00 12 00 03 00 00 00 01 ff ff 01 00 05 aa"), false)));
}

TEST_F(SessionTest, ApiVersionsEveryVersion) {
  // v0: count, entries, no throttle
  Bytes v0 = body_of(handle_kafka_request(s, request(18, 0, 1, "c", {}), false), 1);
  // Error, count, then 30 entries of key, lowest and highest version at two bytes each: 186 bytes.
  EXPECT_EQ(v0.size(), 2u + 4 + 30 * 6);
  // The first entry offers key 0 in versions 0 to 7, which is why the next test sees version 8
  // refused.
  EXPECT_EQ(to_hex(ByteView(v0).subspan(0, 12)), "00 00 00 00 00 1e 00 00 00 00 00 07");
  Bytes v1 = body_of(handle_kafka_request(s, request(18, 1, 2, "c", {}), false), 2);
  EXPECT_EQ(v1.size(), v0.size() + 4);
  EXPECT_EQ(to_hex(ByteView(v1).subspan(v1.size() - 4)), "00 00 00 00");
  // v3 with a tagged field in the header: compact array, per-entry tag byte, throttle, trailing tags.
  Bytes v3 = body_of(handle_kafka_request(s, request(18, 3, 3, "c", hex("00 00 00"), true), false), 3);
  EXPECT_EQ(v3.size(), 2u + 1 + 30 * 7 + 4 + 1);
  // A compact array stores its count plus one, so 30 entries read as 31.
  EXPECT_EQ(v3[2], 31);
  EXPECT_EQ(to_hex(ByteView(v3).subspan(3, 7)), "00 00 00 00 00 07 00");
  // v4: the version-0 layout with error 35.
  Bytes v4 = body_of(handle_kafka_request(s, request(18, 4, 4, "c", {}, true), false), 4);
  EXPECT_EQ(v4.size(), 186u);
  EXPECT_EQ(to_hex(ByteView(v4).subspan(0, 6)), "00 23 00 00 00 1e");
}

TEST_F(SessionTest, VersionGateComesBeforeAuthentication) {
  // The session is not authenticated, yet the answer is 35 (0x23) and not the 58 (0x3a) that a
  // supported version gets in the next test.
  for (auto [key, version] : {std::pair<int, int>{0, 8}, {17, 2}, {4, 0}, {-1, 0}, {1, 12}}) {
    Bytes b = body_of(handle_kafka_request(s, request(key, version, 9, "c", {}), false), 9);
    EXPECT_EQ(to_hex(b), "00 00 00 00 00 23") << key << " v" << version;
  }
}

TEST_F(SessionTest, UnauthenticatedAnswers) {
  EXPECT_EQ(to_hex(body_of(handle_kafka_request(s, request(1, 4, 5, "c", {}), false), 5)), "00 00 00 00 00 3a");

  // Metadata v1 naming two topics: no brokers, controller -1, both refused with 29.
  KafkaWriter names;
  names.write_i32(2);
  names.write_string("a");
  names.write_string("bc");
  Bytes m = body_of(handle_kafka_request(s, request(3, 1, 6, "c", names.buffer()), false), 6);
  EXPECT_EQ(to_hex(m), "00 00 00 00 ff ff ff ff 00 00 00 02 00 1d 00 01 61 00 00 00 00 00 00 1d 00 02 62 63 00 00 00 00 00");
  KafkaWriter all;
  // A count of -1 is a null array, which in version 1 asks for all topics. The answer lists none
  // and carries no error.
  all.write_i32(-1);
  Bytes m2 = body_of(handle_kafka_request(s, request(3, 1, 7, "c", all.buffer()), false), 7);
  EXPECT_EQ(to_hex(m2), "00 00 00 00 ff ff ff ff 00 00 00 00");
  // v8 adds throttle, cluster id, per-topic and cluster authorized operations.
  Bytes m8 = body_of(handle_kafka_request(s, request(3, 8, 8, "c", names.buffer()), false), 8);
  EXPECT_EQ(to_hex(ByteView(m8).subspan(0, 14)), "00 00 00 00 00 00 00 00 ff ff ff ff ff ff");
  // A topic entry is error, length-prefixed name, internal flag, empty partition array and
  // authorized operations: 14 bytes for "a", 15 for "bc", so 51 in all.
  EXPECT_EQ(m8.size(), 14u + 4 + (2 + 3 + 1 + 4 + 4) + (2 + 4 + 1 + 4 + 4) + 4);
  // A huge claimed count is bounded by the request's bytes.
  Bytes lying = hex("7f ff ff ff");
  Bytes m3 = body_of(handle_kafka_request(s, request(3, 1, 9, "c", lying), false), 9);
  EXPECT_EQ(to_hex(m3), "00 00 00 00 ff ff ff ff 00 00 00 00");
}

TEST_F(SessionTest, SaslHandshake) {
  KafkaWriter lower, upper;
  lower.write_string("plain");
  upper.write_string("PLAIN");
  // Mechanism names are case-sensitive: "plain" gets error 33 (0x21) along with the one name that
  // is accepted.
  EXPECT_EQ(to_hex(body_of(handle_kafka_request(s, request(17, 1, 1, "c", lower.buffer()), false), 1)),
            "00 21 00 00 00 01 00 05 50 4c 41 49 4e");
  // A one-byte body cannot hold a string's two-byte length; it is answered like an unknown
  // mechanism and, being refused, must not arm the bare token even in version 0.
  EXPECT_EQ(to_hex(body_of(handle_kafka_request(s, request(17, 0, 3, "c", hex("00")), false), 3)),
            "00 21 00 00 00 01 00 05 50 4c 41 49 4e");
  EXPECT_FALSE(s.bare_token_next);
  // This accepted version 0 handshake comes last because the frame after it would be read as a
  // token.
  EXPECT_EQ(to_hex(body_of(handle_kafka_request(s, request(17, 0, 2, "c", upper.buffer()), false), 2)),
            "00 00 00 00 00 01 00 05 50 4c 41 49 4e");
}

// After a version 0 handshake that chose PLAIN the next frame is the bare token (kafka-python
// logs in this way); a version 1 handshake leaves the token to SaslAuthenticate.
TEST_F(SessionTest, BareTokenAfterVersionZeroHandshake) {
  KafkaWriter plain;
  plain.write_string("PLAIN");
  handle_kafka_request(s, request(17, 1, 1, "c", plain.buffer()), false);
  EXPECT_FALSE(s.bare_token_next);
  handle_kafka_request(s, request(17, 0, 2, "c", plain.buffer()), false);
  // The explicit length keeps the NUL separators, at which a plain C string would end.
  auto o = handle_kafka_request(s, bytes(std::string("kafka\0kafka\0the-secret", 22)), false);
  auto* a = std::get_if<outcome::Authenticate>(&o);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->bare_token);
  EXPECT_EQ(a->user, "kafka");
  EXPECT_EQ(a->secret, "the-secret");
  // Success answers an empty token and binds; failure has no answer.
  EXPECT_FALSE(s.finish_token_authentication(std::unexpected(StreamError(StreamError::Kind::SASL_AUTHENTICATION_FAILED))));
  EXPECT_FALSE(s.database);
  auto bound = s.finish_token_authentication(std::pair{std::shared_ptr<StreamLog>(), std::string("shop")});
  ASSERT_TRUE(bound);
  EXPECT_EQ(to_hex(*bound), "00 00 00 00");
  EXPECT_EQ(s.database, "shop");
  // Only the one frame is a token; a malformed token closes with the reason for the log.
  handle_kafka_request(s, request(17, 0, 3, "c", plain.buffer()), false);
  auto bad = handle_kafka_request(s, bytes(std::string("user\0secret", 11)), false);
  ASSERT_TRUE(std::holds_alternative<outcome::Close>(bad));
  EXPECT_EQ(std::get<outcome::Close>(bad).reason, "PLAIN credentials are authzid\\0user\\0secret");
  // The malformed token used up the flag as well, so this frame is parsed as an ordinary request
  // again.
  EXPECT_TRUE(std::holds_alternative<outcome::Respond>(handle_kafka_request(s, request(18, 0, 4, "c", {}), false)));
}

TEST_F(SessionTest, SaslAuthenticate) {
  KafkaWriter good;
  // The leading NUL means an empty authzid; the user is the second field.
  good.write_bytes(bytes(std::string("\0user\0secret", 12)));
  auto o = handle_kafka_request(s, request(36, 1, 4, "c", good.buffer()), false);
  auto* a = std::get_if<outcome::Authenticate>(&o);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->user, "user");
  EXPECT_EQ(a->secret, "secret");
  // Correlation id and version travel with the outcome because finish_authentication needs both to
  // frame the answer later.
  EXPECT_EQ(a->correlation_id, 4);
  EXPECT_EQ(a->api_version, 1);

  KafkaWriter two;
  two.write_bytes(bytes(std::string("user\0secret", 11)));
  Bytes b = body_of(handle_kafka_request(s, request(36, 0, 5, "c", two.buffer()), false), 5);
  KafkaReader r(b);
  EXPECT_EQ(*r.read_i16(), 58);
  EXPECT_EQ(**r.read_nullable_string(), "PLAIN credentials are authzid\\0user\\0secret");
  EXPECT_EQ(*r.read_i32(), 0);
  // Version 0 ends after the empty token bytes, without the lifetime field that version 1 adds.
  EXPECT_EQ(r.remaining(), 0u);

  // A null token closes the connection, whereas a readable but malformed one was answered with 58
  // above.
  EXPECT_TRUE(std::holds_alternative<outcome::Close>(handle_kafka_request(s, request(36, 0, 6, "c", hex("ff ff ff ff")), false)));

  // Failure keeps the session unbound; v1 ends with a session lifetime of 0.
  Bytes fail = s.finish_authentication(std::unexpected(StreamError(StreamError::Kind::SASL_AUTHENTICATION_FAILED)), 7, 1);
  // Skips the length and the correlation id.
  KafkaReader fr(ByteView(fail).subspan(8));
  EXPECT_EQ(*fr.read_i16(), 58);
  EXPECT_EQ(**fr.read_nullable_string(), "Authentication failed: use a database's connection secret as the password");
  EXPECT_EQ(*fr.read_i32(), 0);
  EXPECT_EQ(*fr.read_i64(), 0);
  EXPECT_FALSE(s.stream_log);
  EXPECT_FALSE(s.database);

  // A refusal that carries its reason (a locked-out address) tells it.
  Bytes locked = s.finish_authentication(
      std::unexpected(StreamError(StreamError::Kind::SASL_AUTHENTICATION_FAILED, "too many failed attempts")), 8, 0);
  KafkaReader lr(ByteView(locked).subspan(8));
  EXPECT_EQ(*lr.read_i16(), 58);
  EXPECT_EQ(**lr.read_nullable_string(), "Authentication failed: too many failed attempts");
}

TEST_F(SessionTest, ClientIdFollowsLatestNonNullHeader) {
  handle_kafka_request(s, request(18, 0, 1, "first", {}), false);
  EXPECT_EQ(s.client_id, "first");
  // Version 99 is refused, but the client id still changes, so it is recorded before the version
  // gate answers.
  handle_kafka_request(s, request(0, 99, 2, "refused", {}), false);
  EXPECT_EQ(s.client_id, "refused");
  handle_kafka_request(s, request(18, 0, 3, std::nullopt, {}), false);
  EXPECT_EQ(s.client_id, "refused");
  // An empty client id is a value and replaces the old one; just null leaves it alone.
  handle_kafka_request(s, request(18, 0, 4, "", {}), false);
  EXPECT_EQ(s.client_id, "");
}
