#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "tarvik-mesh/node/certificates.hpp"
#include "tarvik-mesh/pinned_ca.hpp"

using namespace tarvik::mesh;

namespace {

constexpr std::string_view kClusterId = "00c0ffee00c0ffee";

std::shared_ptr<X509> read_cert(const std::string& pem) {
  auto der = pem_cert_to_der(pem);
  EXPECT_TRUE(der.has_value());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  return {d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free};
}

std::shared_ptr<EVP_PKEY> read_key(const std::string& pem) {
  auto der = pem_key_to_der(pem);
  EXPECT_TRUE(der.has_value());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  EXPECT_NE(p8, nullptr);
  std::shared_ptr<EVP_PKEY> key(EVP_PKCS82PKEY(p8), EVP_PKEY_free);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return key;
}

// "CN=a,O=b" in the order the entries appear.
std::string name_text(const X509_NAME* name) {
  std::string out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    if (!out.empty()) out += ",";
    out += OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    out += "=";
    out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), static_cast<std::size_t>(ASN1_STRING_length(v)));
  }
  return out;
}

std::string curve_of(EVP_PKEY* key) {
  char group[64] = {};
  size_t n = 0;
  EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &n);
  return group;
}

std::time_t utc(int year) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mday = 1;
  return timegm(&tm);
}

// Seconds from the first of January of `year` to `t`, by the library's own reading of the date.
int seconds_from(const ASN1_TIME* t, int year) {
  ASN1_TIME* ref = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(ref, (std::to_string(year) + "0101000000Z").c_str());
  int days = -1, secs = -1;
  ASN1_TIME_diff(&days, &secs, ref, t);
  ASN1_TIME_free(ref);
  return days * 86400 + secs;
}

// The extensions by short name, with their critical flag.
std::map<std::string, bool> extensions(X509* x) {
  std::map<std::string, bool> out;
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    X509_EXTENSION* e = X509_get_ext(x, i);
    out[OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(e)))] = X509_EXTENSION_get_critical(e) == 1;
  }
  return out;
}

void expect_serial_rule(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_FALSE(BN_is_negative(bn));
  EXPECT_LE(BN_num_bits(bn), 127);
  EXPECT_GT(BN_num_bits(bn), 64);  // sixteen random bytes; shorter would be a one-in-2^64 draw
  BN_free(bn);
}

// 0 when `leaf` chains to `anchor` as a TLS server certificate for `host`, else the reason.
int verify(X509* leaf, X509* anchor, const char* host = "mesh.tarvik", int purpose = X509_PURPOSE_SSL_SERVER) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, anchor);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, purpose);
  X509_VERIFY_PARAM_set1_host(param, host, 0);
  const int ok = X509_verify_cert(ctx);
  const int err = ok == 1 ? 0 : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok == 1 ? 0 : (err == 0 ? -1 : err);
}

struct Fixture {
  Ca ca;
  std::shared_ptr<X509> ca_x509;
};

const Fixture& cluster() {
  static const Fixture f = [] {
    auto ca = make_cluster_ca(kClusterId);
    EXPECT_TRUE(ca.has_value()) << ca.error();
    return Fixture{*ca, read_cert(ca->cert_pem)};
  }();
  return f;
}

TEST(NodeCertificates, AuthorityCertificateFields) {
  const Fixture& f = cluster();
  X509* x = f.ca_x509.get();
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(f.ca.name, "Tarvik cluster 00c0ffee00c0ffee");
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(name_text(X509_get_subject_name(x)), "CN=Tarvik cluster 00c0ffee00c0ffee,O=Tarvik Gantrel");
  EXPECT_EQ(name_text(X509_get_issuer_name(x)), name_text(X509_get_subject_name(x)));
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EXPECT_EQ(seconds_from(X509_get0_notBefore(x), 1975), 0);
  EXPECT_EQ(seconds_from(X509_get0_notAfter(x), 4096), 0);
  expect_serial_rule(x);

  EXPECT_EQ(extensions(x), (std::map<std::string, bool>{
                               {"basicConstraints", true}, {"keyUsage", true}, {"subjectKeyIdentifier", false}}));
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));
  BASIC_CONSTRAINTS* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(ASN1_INTEGER_get(bc->pathlen), 0);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_NE(X509_get0_subject_key_id(x), nullptr);

  EVP_PKEY* pub = X509_get0_pubkey(x);
  EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
  EXPECT_EQ(curve_of(pub), "prime256v1");
  EXPECT_EQ(X509_verify(x, pub), 1);  // self-signed
  auto key = read_key(f.ca.key_pem);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pub), 1);
  EXPECT_TRUE(f.ca.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
}

TEST(NodeCertificates, NodeCertificateFieldsAndChain) {
  const Fixture& f = cluster();
  auto issued = sign_node_cert(f.ca, 255);
  ASSERT_TRUE(issued.has_value()) << issued.error();
  auto cert = read_cert(issued->cert_pem);
  X509* x = cert.get();
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(name_text(X509_get_subject_name(x)), "CN=node 00000000000000ff");
  EXPECT_EQ(name_text(X509_get_issuer_name(x)), "CN=Tarvik cluster 00c0ffee00c0ffee,O=Tarvik Gantrel");
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EXPECT_EQ(seconds_from(X509_get0_notBefore(x), 1975), 0);
  EXPECT_EQ(seconds_from(X509_get0_notAfter(x), 4096), 0);
  expect_serial_rule(x);

  EXPECT_EQ(extensions(x), (std::map<std::string, bool>{
                               {"keyUsage", true}, {"extendedKeyUsage", false}, {"subjectAltName", false}}));
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  GENERAL_NAMES* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
  const GENERAL_NAME* san = sk_GENERAL_NAME_value(sans, 0);
  ASSERT_EQ(san->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(san->d.dNSName))), "mesh.tarvik");
  GENERAL_NAMES_free(sans);

  EVP_PKEY* pub = X509_get0_pubkey(x);
  EXPECT_EQ(curve_of(pub), "prime256v1");
  auto key = read_key(issued->key_pem);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pub), 1);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), X509_get0_pubkey(f.ca_x509.get())), 0);

  // The one certificate serves both ends of a mesh connection, and only for the mesh name.
  EXPECT_EQ(verify(x, f.ca_x509.get()), 0);
  EXPECT_EQ(verify(x, f.ca_x509.get(), "mesh.tarvik", X509_PURPOSE_SSL_CLIENT), 0);
  EXPECT_EQ(verify(x, f.ca_x509.get(), "other.tarvik"), X509_V_ERR_HOSTNAME_MISMATCH);

  auto other = make_cluster_ca("0123456789abcdef");
  ASSERT_TRUE(other.has_value());
  auto other_x509 = read_cert(other->cert_pem);
  EXPECT_NE(verify(x, other_x509.get()), 0);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(other_x509.get())), 0);
}

TEST(NodeCertificates, CommonNamesPadTheIdToSixteenDigits) {
  EXPECT_EQ(node_common_name(1), "node 0000000000000001");
  EXPECT_EQ(node_common_name(0), "node 0000000000000000");
  EXPECT_EQ(node_common_name(UINT64_MAX), "node ffffffffffffffff");
}

TEST(NodeCertificates, EachSigningMakesANewKeyAndSerial) {
  const Fixture& f = cluster();
  auto a = sign_node_cert(f.ca, 7);
  auto b = sign_node_cert(f.ca, 7);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->key_pem, b->key_pem);
  auto xa = read_cert(a->cert_pem), xb = read_cert(b->cert_pem);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())), 0);
  EXPECT_NE(*cert_sha256(a->cert_pem), *cert_sha256(b->cert_pem));
  // The authority is new per cluster, too.
  auto ca2 = make_cluster_ca(kClusterId);
  ASSERT_TRUE(ca2.has_value());
  EXPECT_NE(ca2->key_pem, f.ca.key_pem);
  EXPECT_NE(*cert_sha256(ca2->cert_pem), *cert_sha256(f.ca.cert_pem));
}

// The issuer comes from the record's name, not from its certificate: a renamed record signs
// certificates that no longer chain to the authority certificate.
TEST(NodeCertificates, RenamedAuthorityRecordSignsUnchainedCertificates) {
  Ca renamed = cluster().ca;
  renamed.name = "Tarvik cluster ffffffffffffffff";
  auto issued = sign_node_cert(renamed, 3);
  ASSERT_TRUE(issued.has_value());
  auto x = read_cert(issued->cert_pem);
  EXPECT_EQ(name_text(X509_get_issuer_name(x.get())), "CN=Tarvik cluster ffffffffffffffff,O=Tarvik Gantrel");
  EXPECT_EQ(verify(x.get(), cluster().ca_x509.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST(NodeCertificates, UnreadableAuthorityKeyIsRefused) {
  struct Case {
    const char* what;
    std::string key_pem;
    std::string error_start;
  };
  const Ca good = cluster().ca;
  const std::vector<Case> cases = {
      {"no key block", "", "the authority key is not a PKCS#8 private key"},
      {"bad base64", "-----BEGIN PRIVATE KEY-----\nMC 4=\n-----END PRIVATE KEY-----\n", "invalid base64 symbol at offset 2"},
      {"certificate in place of the key", good.cert_pem, "the authority key is not a PKCS#8 private key"},
  };
  for (const Case& c : cases) {
    Ca ca = good;
    ca.key_pem = c.key_pem;
    auto issued = sign_node_cert(ca, 1);
    ASSERT_FALSE(issued.has_value()) << c.what;
    EXPECT_TRUE(issued.error().starts_with(c.error_start)) << c.what << ": " << issued.error();
  }
}

// A joining server pins the authority's fingerprint and accepts a member that sends its node
// certificate followed by the authority certificate.
TEST(NodeCertificates, PinnedCheckAcceptsAMemberCertificate) {
  const Fixture& f = cluster();
  auto issued = sign_node_cert(f.ca, 2);
  ASSERT_TRUE(issued.has_value());
  auto leaf = read_cert(issued->cert_pem);
  X509* rest[] = {f.ca_x509.get()};
  PinnedCa pin(*cert_sha256(f.ca.cert_pem));
  auto ok = pin.check_server_chain(leaf.get(), rest, "mesh.tarvik", {}, std::time(nullptr));
  EXPECT_TRUE(ok.has_value()) << ok.error().message;
  // Long before and long after now: the fixed dates hold.
  EXPECT_TRUE(pin.check_server_chain(leaf.get(), rest, "mesh.tarvik", {}, utc(1980)).has_value());

  auto other = make_cluster_ca("0123456789abcdef");
  PinnedCa wrong(*cert_sha256(other->cert_pem));
  auto refused = wrong.check_server_chain(leaf.get(), rest, "mesh.tarvik", {}, std::time(nullptr));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, PinnedCa::kNotInCluster);
}

}  // namespace
