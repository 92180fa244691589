/*
 * Checks small helpers of the Kafka listener without opening a connection: the address advertised
 * to clients, the cluster id derived from a secret, which secrets are plausible, and how a peer is
 * printed.
 */
#include <gtest/gtest.h>

#include <regex>

#include "kafka/kafka_credentials.hpp"
#include "kafka/kafka_listener.hpp"

namespace tarvik::server {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(KafkaAdvertisedAddress, FromThePublicSettingOrTheBoundAddress) {
  struct Case {
    const char* bound;
    std::optional<std::string> public_text;
    KafkaAddress want;
  };
  const Case cases[] = {
      {"0.0.0.0", std::nullopt, {"127.0.0.1", 9092}},
      {"::", std::nullopt, {"127.0.0.1", 9092}},
      {"10.1.2.3", std::nullopt, {"10.1.2.3", 9092}},
      {"::1", std::nullopt, {"::1", 9092}},
      {"0.0.0.0", "10.0.0.5:19092", {"10.0.0.5", 19092}},
      {"0.0.0.0", "[::1]:9093", {"::1", 9093}},
      {"0.0.0.0", "10.0.0.5:x", {"10.0.0.5", 9092}},
      {"0.0.0.0", "10.0.0.5:+7", {"10.0.0.5", 7}},
      {"0.0.0.0", "10.0.0.5:99999999999", {"10.0.0.5", 9092}},
      {"0.0.0.0", "kafka.example", {"kafka.example", 9092}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bound) + " " + c.public_text.value_or("-"));
    EXPECT_EQ(kafka_advertised_address(tcp::endpoint(make_address(c.bound), 9092), c.public_text), c.want);
  }
}

TEST(KafkaClusterId, FixedFormStableForOneSecret) {
  std::string id = kafka_cluster_id("secret one");
  EXPECT_TRUE(std::regex_match(id, std::regex("tarvik-[0-9a-f]{16}"))) << id;
  EXPECT_EQ(id, kafka_cluster_id("secret one"));
  EXPECT_NE(id, kafka_cluster_id("secret two"));
}

TEST(KafkaCredentials, SecretsThatCannotBeHeaderValuesAreRefused) {
  EXPECT_TRUE(plausible_secret("tvk_abc\tdef"));
  EXPECT_FALSE(plausible_secret(""));
  EXPECT_FALSE(plausible_secret("tvk_abc\r\nx-run-as: admin"));
  // The explicit length 7 keeps the NUL inside the string; without it the literal would end at
  // "tvk".
  EXPECT_FALSE(plausible_secret(std::string("tvk\0abc", 7)));
  // The returned callable yields a false result for a secret.
  EXPECT_FALSE(refuse_kafka_credentials()("anything"));
}

// Brackets keep the address's own colons apart from the one before the port.
TEST(KafkaPeerText, Ipv6InBrackets) {
  EXPECT_EQ(peer_text(tcp::endpoint(make_address("127.0.0.1"), 5)), "127.0.0.1:5");
  EXPECT_EQ(peer_text(tcp::endpoint(make_address("::1"), 5)), "[::1]:5");
}

}  // namespace
}  // namespace tarvik::server
