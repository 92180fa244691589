/*
 * Generates throwaway PEM files and runs the server with them to check both outcomes of its TLS
 * setup. One test queries a running server through the curl command line and then with a plain
 * HTTP request. The other runs the serve command once per unusable certificate or key and compares
 * exit status and stderr.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tarvik_process.hpp"

namespace {

using namespace tarvik_test;

// A self-signed certificate for 127.0.0.1 and its key, written as PEM files.
void write_self_signed(const std::filesystem::path& cert, const std::filesystem::path& key, bool two_keys = false) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from now for 3600 seconds, so the files have to be made afresh for each run.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject and the signature below uses the certificate's own key, which is what
  // makes it self-signed. Signing comes last because it covers the fields set before it.
  X509_set_issuer_name(x, name);
  X509_sign(x, pkey, EVP_sha256());
  FILE* c = std::fopen(cert.c_str(), "w");
  PEM_write_X509(c, x);
  std::fclose(c);
  FILE* k = std::fopen(key.c_str(), "w");
  PEM_write_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  // Writes the same key a second time: two PEM blocks in one file are enough for the multiple-keys
  // case.
  if (two_keys) PEM_write_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

// Returns curl's stdout; -k accepts the self-signed certificate. The path goes into the shell
// command unquoted, so a caller can append curl options after it, as in "/ -o /dev/null -D -",
// which drops the body and prints the headers instead.
std::string curl_https(unsigned short port, const std::string& path) {
  std::string cmd = "curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(port) + path;
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Https, ServesWithTheGivenCertificate) {
  TempDir dir;
  auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  write_self_signed(cert, key);
  Server s({"--tls-cert", cert.string(), "--tls-key", key.string()}, {{"TARVIK_NO_HARDEN", "1"}});
  ASSERT_TRUE(s.started()) << s.output();
  EXPECT_NE(s.output().find("listening on https addr="), std::string::npos);
  // The whole body is compared, version included, so a version change must be made here too.
  EXPECT_EQ(curl_https(s.port(), "/v1/health"), R"({"status":"ok","version":"0.2.9"})");
  // Browsers that once reach the console over TLS are told to keep to it.
  EXPECT_NE(curl_https(s.port(), "/ -o /dev/null -D -").find("strict-transport-security: max-age=31536000\r\n"),
            std::string::npos);
  // A client that does not speak TLS gets nothing from the HTTP layer.
  EXPECT_EQ(http_request(s.port(), "GET", "/v1/health").status, 0);
  EXPECT_EQ(s.stop(SIGTERM), 0);
}

TEST(Https, UnusableFilesAreRefused) {
  TempDir dir;
  auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem", two = dir.path() / "two.pem";
  write_self_signed(cert, key);
  write_self_signed(dir.path() / "c2.pem", two, true);
  ASSERT_FALSE(init_data_dir(dir.path()).empty());
  std::ofstream(dir.path() / "junk.pem") << "not a pem file\n";
  // The two paths passed as flags, and the part of the message that follows the fixed prefix.
  struct Case {
    std::string cert, key, err;
  };
  const Case cases[] = {
      {(dir.path() / "none.pem").string(), key.string(), (dir.path() / "none.pem").string() + ": No such file or directory"},
      {(dir.path() / "junk.pem").string(), key.string(), "failed to parse certificate"},
      {cert.string(), (dir.path() / "junk.pem").string(), "The private key file contained no keys"},
      {cert.string(), two.string(), "The private key file containsed multiple keys (it must only contain one)"},
  };
  for (const Case& c : cases) {
    auto r = run_tarvik({"serve", "--data", dir.path().string(), "--listen", "127.0.0.1:0", "--tls-cert", c.cert,
                         "--tls-key", c.key},
                        {{"TARVIK_NO_HARDEN", "1"}, {"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 2);
    // Equality rather than a search: any further line on stderr fails the case.
    EXPECT_EQ(r.err, "tarvik: TLS certificate or key: " + c.err + "\n");
  }
}

}  // namespace
