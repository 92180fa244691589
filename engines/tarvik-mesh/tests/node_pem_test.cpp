#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvik-mesh/node/certificates.hpp"

using namespace tarvik::mesh;

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

std::string error_of(const std::expected<std::string, std::string>& r) { return r ? "(no error)" : r.error(); }

// 100 bytes: a body of two full lines and one short line, ending in "=" padding.
std::string sample_bytes() {
  std::string b;
  for (int i = 0; i < 100; ++i) b += static_cast<char>(i * 37 + 11);
  return b;
}

TEST(NodePem, WrittenFormAndRoundTrip) {
  const std::string der = sample_bytes();
  const std::string pem = pem_encode("CERTIFICATE", der);
  std::vector<std::string> lines;
  for (std::size_t p = 0; p < pem.size();) {
    const std::size_t e = pem.find("\r\n", p);
    ASSERT_NE(e, std::string::npos) << "every line ends with CRLF";
    lines.push_back(pem.substr(p, e - p));
    p = e + 2;
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[3].size(), 8u);
  EXPECT_TRUE(lines[3].ends_with("=="));
  EXPECT_EQ(lines[4], "-----END CERTIFICATE-----");

  EXPECT_EQ(pem_cert_to_der(pem), der);
  EXPECT_EQ(pem_key_to_der(pem), der);
  // The same text with bare "\n", or without a final line end, reads the same.
  EXPECT_EQ(pem_cert_to_der(replace_all(pem, "\r\n", "\n")), der);
  EXPECT_EQ(pem_cert_to_der(pem.substr(0, pem.size() - 2)), der);
  EXPECT_EQ(cert_sha256(replace_all(pem, "\r\n", "\n")), cert_sha256(pem));
  // Body lines of any width join up; an unterminated block runs to the end of the text.
  const std::string body = lines[1] + lines[2] + lines[3];
  EXPECT_EQ(pem_cert_to_der("-----BEGIN CERTIFICATE-----\n" + body.substr(0, 10) + "\n" + body.substr(10)), der);

  EXPECT_EQ(pem_cert_to_der(pem_encode("CERTIFICATE", "")), "");
}

TEST(NodePem, ReadersPickTheirBlock) {
  const std::string key = pem_encode("PRIVATE KEY", "key bytes");
  const std::string cert = pem_encode("CERTIFICATE", "cert bytes");
  const std::string both = "preamble text\n" + key + cert + pem_encode("CERTIFICATE", "later");
  EXPECT_EQ(pem_cert_to_der(both), "cert bytes");
  EXPECT_EQ(pem_key_to_der(both), "key bytes");
  // A begin line indented by a blank is not a begin line.
  EXPECT_EQ(pem_cert_to_der(" " + cert), "");
  // Any end line closes the block, whatever its label.
  EXPECT_EQ(pem_cert_to_der("-----BEGIN CERTIFICATE-----\nY2VydA==\n-----END X-----\nZZZZ\n"), "cert");
}

TEST(NodePem, NoBeginLineGivesNoBytes) {
  for (std::string_view text : {"", "just text\n", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}) {
    EXPECT_EQ(pem_cert_to_der(text), "") << text;
  }
  EXPECT_EQ(pem_key_to_der("no block"), "");
  EXPECT_EQ(cert_sha256("no block"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(NodePem, BadBodiesAreRefusedWithTheDecoderText) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Y2Vy dA==", "invalid base64 symbol at offset 4"},  // a blank inside a line
      {"Y2VydA", "base64 length is not a multiple of four"},  // padding left out
      {"Y2VydA=", "base64 length is not a multiple of four"},
      {"Y2=ydA==", "invalid base64 symbol at offset 2"},  // "=" before the end
      {"Y2Vy====", "invalid base64 symbol at offset 4"},
      {"Y2VydB==", "invalid base64 trailing bits"},
      {"Y2Vy-A==", "invalid base64 symbol at offset 4"},  // URL-safe alphabet
  };
  for (const Case& c : cases) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\r\n" + c.body + "\r\n-----END CERTIFICATE-----\r\n";
    EXPECT_EQ(error_of(pem_cert_to_der(pem)), "not a certificate: " + c.error) << c.body;
    EXPECT_EQ(error_of(cert_sha256(pem)), "not a certificate: " + c.error) << c.body;
    EXPECT_EQ(error_of(pem_key_to_der(pem)), c.error) << c.body;
  }
  // Blanks around the whole body are trimmed, not refused.
  EXPECT_EQ(pem_cert_to_der("-----BEGIN CERTIFICATE-----\n  Y2Vy\ndA==\t\n-----END CERTIFICATE-----\n"), "cert");
}

TEST(NodePem, Sha256Hex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string("\0", 1)), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

}  // namespace
