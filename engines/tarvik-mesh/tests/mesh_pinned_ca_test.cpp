#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tarvik-mesh/node/certificates.hpp"
#include "tarvik-mesh/pinned_ca.hpp"

using namespace tarvik::mesh;

namespace {

// Throw-away certificates made in the test: a CA, and server certificates it signs.
struct Cert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> x509;
  X509* get() const { return x509.get(); }
};

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Valid from an hour ago for `days`; self-signed when `issuer` is null.
Cert make_cert(const char* cn, const Cert* issuer, bool ca, const char* dns = "mesh.tarvik", long days = 1) {
  static long serial = 1;
  Cert c;
  c.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  c.x509.reset(X509_new(), X509_free);
  X509* x = c.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), days * 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->get()) : name);
  X509_set_pubkey(x, c.key.get());
  X509* signer = issuer ? issuer->get() : x;
  if (ca) {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(x, signer, NID_ext_key_usage, "serverAuth");
    add_ext(x, signer, NID_subject_alt_name, (std::string("DNS:") + dns).c_str());
  }
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  return c;
}

std::string pem_of(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

struct Cluster {
  Cert ca = make_cert("tarvik cluster", nullptr, true);
  Cert member = make_cert("member 5", &ca, false);
  PinnedCa pin{cert_fingerprint(ca.get())};
};

std::string verdict(const PinnedCa& pin, const Cert& leaf, std::vector<X509*> rest, std::string_view name = "mesh.tarvik",
                    std::time_t now = std::time(nullptr)) {
  auto v = pin.check_server_chain(leaf.get(), rest, name, {}, now);
  return v ? std::string("ok") : v.error().message;
}

}  // namespace

TEST(MeshPinnedCa, TrustsOnlyThePinnedAuthority) {
  Cluster c;
  Cert other_ca = make_cert("another cluster", nullptr, true);
  Cert stranger = make_cert("stranger", &other_ca, false);
  Cert other_name = make_cert("member 7", &c.ca, false, "www.example.test");
  Cert short_lived = make_cert("member 9", &c.ca, false, "mesh.tarvik", 1);
  std::string upper = c.pin.fingerprint();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    const char* what;
    std::string got, want;
  };
  const Case cases[] = {
      {"member cert then CA", verdict(c.pin, c.member, {c.ca.get()}), "ok"},
      {"unrelated cert before the CA", verdict(c.pin, c.member, {other_ca.get(), c.ca.get()}), "ok"},
      {"own certificate only", verdict(c.pin, c.member, {}), std::string(PinnedCa::kNotInCluster)},
      {"CA itself as end entity", verdict(c.pin, c.ca, {}), std::string(PinnedCa::kNotInCluster)},
      {"pin in capitals", verdict(PinnedCa(upper), c.member, {c.ca.get()}), std::string(PinnedCa::kNotInCluster)},
      {"pin of another CA", verdict(PinnedCa(cert_fingerprint(other_ca.get())), c.member, {c.ca.get()}),
       std::string(PinnedCa::kNotInCluster)},
      {"server of another CA", verdict(c.pin, stranger, {c.ca.get()}), "unable to get local issuer certificate"},
      {"another server name", verdict(c.pin, other_name, {c.ca.get()}), "hostname mismatch"},
      {"no server name", verdict(c.pin, c.member, {c.ca.get()}, ""), "no server name to check the certificate against"},
      {"CA certificate as server", verdict(c.pin, c.ca, {c.ca.get()}), "unsuitable certificate purpose"},
      {"expired", verdict(c.pin, short_lived, {c.ca.get()}, "mesh.tarvik", std::time(nullptr) + 3 * 86400),
       "certificate has expired"},
      {"not yet valid", verdict(c.pin, c.member, {c.ca.get()}, "mesh.tarvik", std::time(nullptr) - 7200),
       "certificate is not yet valid"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
}

TEST(MeshPinnedCa, FingerprintAndDescription) {
  Cluster c;
  EXPECT_EQ(cert_sha256(pem_of(c.ca.get())), c.pin.fingerprint());
  EXPECT_EQ(c.pin.fingerprint().size(), 64u);
  EXPECT_EQ(c.pin.fingerprint().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(cert_sha256("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(der_fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(PinnedCa("ab").debug_description(), "PinnedCa { fingerprint: \"ab\" }");
}

// A whole handshake in memory: the member sends its certificate and the CA, as the mesh
// listener does; the joining client checks it with the pin.
TEST(MeshPinnedCa, GuardsAClientHandshake) {
  Cluster c;
  auto handshake = [&](const PinnedCa& pin, std::vector<X509*> sent) {
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(sctx, c.member.get());
    SSL_CTX_use_PrivateKey(sctx, c.member.key.get());
    for (X509* x : sent) {
      X509_up_ref(x);
      SSL_CTX_add_extra_chain_cert(sctx, x);
    }
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    pin.install(cctx);
    SSL* server = SSL_new(sctx);
    SSL* client = SSL_new(cctx);
    SSL_set_tlsext_host_name(client, "mesh.tarvik");
    BIO *a = nullptr, *b = nullptr;
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(client, a, a);
    SSL_set_bio(server, b, b);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    int rc = 0;
    for (int i = 0; i < 20 && rc != 1; ++i) {
      rc = SSL_do_handshake(client);
      if (SSL_do_handshake(server) <= 0 && SSL_get_error(server, -1) == SSL_ERROR_SSL) break;
    }
    std::string out = rc == 1 ? "ok" : PinnedCa::failure_text(client);
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
    return out;
  };
  EXPECT_EQ(handshake(c.pin, {c.ca.get()}), "ok");
  EXPECT_EQ(handshake(c.pin, {}), PinnedCa::kNotInCluster);
  Cert other_ca = make_cert("another cluster", nullptr, true);
  EXPECT_EQ(handshake(PinnedCa(cert_fingerprint(other_ca.get())), {c.ca.get()}), PinnedCa::kNotInCluster);
}
