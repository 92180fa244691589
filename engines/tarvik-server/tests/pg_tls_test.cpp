// TLS of the protocol listeners: loading the certificate and key files, reloading them at most
// once a minute, and a libpq client that requires TLS.

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pg_test_server.hpp"
#include "http/reloading_cert.hpp"

namespace {

using namespace tarvik_test;
using namespace tarvik::server;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class KeyForm { Pkcs8, Traditional, CertThenTraditional };

// A self-signed certificate for the common name, and its key, as PEM files.
void write_pair(const fs::path& cert, const fs::path& key, const std::string& cn, KeyForm form = KeyForm::Pkcs8) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, pkey, EVP_sha256());
  BIO* c = BIO_new_file(cert.c_str(), "w");
  PEM_write_bio_X509(c, x);
  BIO_free(c);
  BIO* k = BIO_new_file(key.c_str(), "w");
  if (form == KeyForm::CertThenTraditional) PEM_write_bio_X509(k, x);
  if (form == KeyForm::Pkcs8) {
    PEM_write_bio_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey_traditional(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  }
  BIO_free(k);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

std::string common_name(const CertifiedKey& k) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(k.leaf()), NID_commonName, buf, sizeof buf);
  return buf;
}

void bump_times(const fs::path& a, const fs::path& b, int seconds) {
  const auto t = fs::file_time_type::clock::now() + std::chrono::seconds(seconds);
  fs::last_write_time(a, t);
  fs::last_write_time(b, t);
}

TEST(ProtocolTlsFiles, WhatLoadsAndWhatIsRefused) {
  TempDir dir;
  const fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  write_pair(cert, key, "one");
  const fs::path ec_after_cert = dir.path() / "ec.pem";
  write_pair(dir.path() / "c2.pem", ec_after_cert, "two", KeyForm::CertThenTraditional);
  const fs::path only_certs = dir.path() / "only.pem";
  fs::copy_file(cert, only_certs);
  const fs::path missing = dir.path() / "none.pem";
  {
    auto ok = build_tls_config(dir.path() / "c2.pem", ec_after_cert);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(common_name(**ok), "two");
  }
  struct Case {
    fs::path cert, key;
    std::string error;
  };
  const Case cases[] = {
      {key, key, key.string() + " holds no certificate"},
      {cert, only_certs, only_certs.string() + ": no private key found"},
      {missing, key, missing.string() + ": No such file or directory"},
      {cert, missing, missing.string() + ": No such file or directory"},
      {cert, ec_after_cert, ec_after_cert.string() + ": the private key does not belong to the certificate"},
  };
  for (const Case& c : cases) {
    auto r = build_tls_config(c.cert, c.key);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ProtocolTlsFiles, ReloadsAtMostOnceAMinuteWhenTheFilesChanged) {
  TempDir dir;
  const fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  write_pair(cert, key, "first");
  auto tls = build_protocol_tls(cert, key);
  ASSERT_TRUE(tls) << tls.error();
  ReloadingCert& rc = *(*tls)->cert;
  const auto t0 = ReloadingCert::Clock::now();
  auto first = rc.resolve_at(t0);

  write_pair(cert, key, "second");
  bump_times(cert, key, 10);
  EXPECT_EQ(rc.resolve_at(t0 + 30s), first);  // within the minute the files are not looked at
  auto second = rc.resolve_at(t0 + 61s);
  EXPECT_EQ(common_name(*second), "second");
  EXPECT_EQ(rc.resolve_at(t0 + 90s), second);

  // A broken pair keeps the old certificate; a valid pair with a new time loads next time.
  std::ofstream(cert) << "garbage\n";
  bump_times(cert, key, 20);
  EXPECT_EQ(rc.resolve_at(t0 + 130s), second);
  write_pair(cert, key, "third");
  bump_times(cert, key, 30);
  EXPECT_EQ(common_name(*rc.resolve_at(t0 + 200s)), "third");
  // Only times are compared: touching the key file alone reloads the same contents.
  auto third = rc.resolve_at(t0 + 230s);
  bump_times(key, key, 40);
  EXPECT_NE(rc.resolve_at(t0 + 300s), third);
}

// With a certificate the listener takes passwords only over TLS: a client that did not ask
// for it is told to, before it sends its password.
TEST(ProtocolTlsFiles, LibpqRequiringTlsIsServedAndPlainPasswordsAreRefused) {
  TempDir dir;
  const fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  write_pair(cert, key, "127.0.0.1");
  auto tls = build_protocol_tls(cert, key);
  ASSERT_TRUE(tls) << tls.error();
  PgTestServer server({.tx_idle = std::chrono::seconds(60), .tls = *tls});
  auto connect = [&](const char* mode) {
    return PQconnectdb(
        server.conninfo(std::string("user=tester dbname=shop sslmode=") + mode + " password=" + server.shop_secret())
            .c_str());
  };
  PGconn* c = connect("require");
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  EXPECT_EQ(PQsslInUse(c), 1);
  PGresult* r = PQexec(c, "SELECT 7");
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "7");
  PQclear(r);
  // Over TLS every answer of a query of several statements is written from the connection's
  // own thread before the next statement runs; all of them arrive, in order.
  ASSERT_TRUE(PQsendQuery(c, "ROWS 100000; SELECT 2; ROWS 50000; SELECT 3"));
  std::vector<std::string> got;
  while (PGresult* part = PQgetResult(c)) {
    got.push_back(std::to_string(PQntuples(part)) + ":" + PQgetvalue(part, PQntuples(part) - 1, 0));
    PQclear(part);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"100000:100000", "1:2", "50000:50000", "1:3"}));
  PQfinish(c);
  c = connect("disable");
  EXPECT_EQ(PQstatus(c), CONNECTION_BAD);
  EXPECT_NE(std::string(PQerrorMessage(c)).find("this server takes passwords only over TLS"), std::string::npos)
      << PQerrorMessage(c);
  PQfinish(c);
}

}  // namespace
