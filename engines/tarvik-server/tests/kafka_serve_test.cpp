// The Kafka protocol of a running `tarvik serve`: the listener starts from --kafka-listen, and a
// database's admin key from the HTTP API opens a Kafka session on that database's streams.

#include <gtest/gtest.h>

#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kcat_client.hpp"
#include "tarvik_process.hpp"

namespace tarvik_test {
namespace {

// A self-signed certificate for 127.0.0.1 and its key as PEM files.
void write_self_signed(const std::filesystem::path& cert, const std::filesystem::path& key) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, pkey, EVP_sha256());
  FILE* c = std::fopen(cert.c_str(), "w");
  PEM_write_X509(c, x);
  std::fclose(c);
  FILE* k = std::fopen(key.c_str(), "w");
  PEM_write_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

struct KafkaServer {
  unsigned short port = 0;
  std::string key;     // admin key of database "shop"
  std::string answer;  // the HTTP answer that made the database
};

// Starts nothing itself: reads the Kafka port from the server's notice and makes database shop.
KafkaServer kafka_of(Server& server, bool tls) {
  KafkaServer k;
  std::smatch m;
  std::string out = server.output();
  std::string notice = R"(Kafka protocol \(Orrindel\) listening addr=127\.0\.0\.1:(\d+) tls=)";
  if (!std::regex_search(out, m, std::regex(notice + (tls ? "true" : "false")))) return k;
  k.port = static_cast<unsigned short>(std::stoi(m[1]));
  auto created = http_request(server.port(), "POST", "/v1/databases", R"({"name":"shop"})",
                              {{"authorization", "Bearer " + server.admin_key()}});
  k.answer = std::to_string(created.status) + " " + created.body;
  if (std::regex_search(created.body, m, std::regex(R"re("key":"([^"]+)")re"))) k.key = m[1];
  return k;
}

// The start's notice names the address each protocol listener bound (the port a listen port
// of 0 chose), and one it could not bind is not shown as serving.
TEST(KafkaServe, TheNoticeNamesWhereEachProtocolListens) {
  struct Listener {
    const char* option;
    const char* row;  // the notice's row, padded as it prints it
    const char* listening;
    const char* cannot;
  };
  for (const Listener& l : {Listener{"--kafka-listen", "  Kafka protocol          ",
                                     R"(Kafka protocol \(Orrindel\) listening addr=(127\.0\.0\.1:\d+))",
                                     "cannot listen for the Kafka protocol"},
                            Listener{"--pg-listen", "  PostgreSQL protocol     ",
                                     R"(Postgres protocol listening addr=(127\.0\.0\.1:\d+))",
                                     "cannot listen for the Postgres protocol"},
                            Listener{"--cache-listen", "  Redis protocol          ",
                                     R"(Redis protocol \(Skelmet\) listening addr=(127\.0\.0\.1:\d+))",
                                     "cannot listen for the Redis protocol"}}) {
    SCOPED_TRACE(l.option);
    {
      Server server({l.option, "127.0.0.1:0"}, {{"TARVIK_NO_HARDEN", "1"}});
      ASSERT_TRUE(server.started()) << server.output();
      auto out = server.wait_for_output("Try: curl");
      ASSERT_TRUE(out) << server.output();
      std::smatch m;
      ASSERT_TRUE(std::regex_search(*out, m, std::regex(l.listening))) << *out;
      EXPECT_NE(out->find(l.row + m[1].str() + "\n"), std::string::npos) << *out;
    }
    // A port another socket holds.
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    Server server({l.option, taken}, {{"TARVIK_NO_HARDEN", "1"}});
    ::close(held);
    ASSERT_TRUE(server.started()) << server.output();
    auto out = server.wait_for_output("Try: curl");
    ASSERT_TRUE(out) << server.output();
    EXPECT_NE(out->find(l.cannot), std::string::npos) << *out;
    EXPECT_EQ(out->find(l.row + taken + "\n"), std::string::npos) << *out;
    EXPECT_NE(out->find(l.row + std::string("not listening: ") + taken + ": "), std::string::npos) << *out;
  }
}

TEST(KafkaServe, ProtocolTlsCarriesTheSession) {
  if (!kcat_available()) GTEST_SKIP() << "kcat is not installed (scripts/install-deps)";
  TempDir dir;
  auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  write_self_signed(cert, key);
  Server server({"--kafka-listen", "127.0.0.1:0", "--protocol-tls-cert", cert.string(), "--protocol-tls-key",
                 key.string()},
                {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(server.started()) << server.output();
  auto kafka = kafka_of(server, true);
  ASSERT_NE(kafka.port, 0) << server.output();
  ASSERT_FALSE(kafka.key.empty()) << kafka.answer;
  const std::vector<std::string> tls{"-X", "security.protocol=SASL_SSL", "-X", "enable.ssl.certificate.verification=false"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), tls.begin(), tls.end());
    return args;
  };
  auto p = run_kcat(kafka.port, kafka.key, with({"-P", "-t", "sealed"}), "over tls\n");
  ASSERT_EQ(p.status, 0) << p.err;
  auto c = run_kcat(kafka.port, kafka.key, with({"-C", "-t", "sealed", "-o", "beginning", "-e", "-q"}));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "over tls\n");
  // A plain client never gets an answer from a TLS listener.
  EXPECT_NE(run_kcat(kafka.port, kafka.key, {"-L", "-m", "3"}).status, 0);
}

TEST(KafkaServe, DatabaseKeyFromTheApiProducesAndConsumes) {
  if (!kcat_available()) GTEST_SKIP() << "kcat is not installed (scripts/install-deps)";
  Server server({"--kafka-listen", "127.0.0.1:0"}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(server.started()) << server.output();
  auto kafka = kafka_of(server, false);
  ASSERT_NE(kafka.port, 0) << server.output();
  ASSERT_FALSE(kafka.key.empty()) << kafka.answer;
  const auto port = kafka.port;
  const std::string key = kafka.key;

  // The server admin key belongs to no database: no Kafka session.
  auto refused = run_kcat(port, server.admin_key(), {"-L", "-m", "3"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("Authentication failed"), std::string::npos) << refused.err;

  const std::string input = "first\nsecond\nthird\n";
  auto p = run_kcat(port, key, {"-P", "-t", "events", "-z", "lz4"}, input);
  ASSERT_EQ(p.status, 0) << p.err;
  auto c = run_kcat(port, key, {"-C", "-t", "events", "-o", "beginning", "-e", "-q"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, input);
  EXPECT_TRUE(std::filesystem::exists(server.data_dir() / "databases" / "shop-streams.tarvik"));
}

}  // namespace
}  // namespace tarvik_test
