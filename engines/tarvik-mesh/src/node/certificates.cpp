/*
 * Creates a cluster's certificate authority and the node certificates it signs, and converts
 * certificates and keys between PEM and DER. The authority and the nodes share one path: a fresh
 * P-256 key, a certificate skeleton from `new_cert`, then names, extensions and finally the
 * signature. An authority travels between calls as text in `Ca`, so signing a node parses its key
 * again through the PEM reader below. OpenSSL failures come back as error strings built from its
 * error queue. The SHA-256 helpers give the hex form in which certificates are identified.
 */
#include "tarvik-mesh/node/certificates.hpp"

#include <cstdio>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "tarvik-mesh/base64.hpp"
#include "tarvik-mesh/pinned_ca.hpp"

namespace tarvik::mesh {
namespace {

// The freeing function is a template argument, so the deleter holds no state and the owning
// pointers stay as small as raw ones.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME, X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using Fail = std::unexpected<std::string>;

std::string library_error(std::string_view what) {
  // Takes the earliest queued error, then empties the queue so that a later failure cannot report
  // a leftover of this one. With nothing queued, the caller's text stands alone.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string out(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  return out;
}

std::expected<KeyPtr, std::string> new_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(library_error("cannot generate an ECDSA P-256 key"));
  return key;
}

// Sixteen random bytes with the top bit cleared, so the serial is a positive integer.
bool set_random_serial(X509* x) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  // The number is written into the serial object that the certificate already owns, so there is
  // nothing to set or free afterwards.
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr;
}

// The setter picks the encoding that X.509 asks for by year: 1975 becomes a two-digit-year UTCTime
// and 4096 a GeneralizedTime.
bool set_validity(X509* x) {
  // Far enough on both sides that clocks and lifetimes never matter.
  return ASN1_TIME_set_string_X509(X509_getm_notBefore(x), "19750101000000Z") == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notAfter(x), "40960101000000Z") == 1;
}

bool add_entry(X509_NAME* name, const char* field, std::string_view value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// Both the authority's own subject and the issuer of each node certificate are built here.
// Verification links the two by name, so the entries and their order must stay the same for both.
NamePtr ca_subject(std::string_view ca_name) {
  NamePtr name(X509_NAME_new());
  if (!name || !add_entry(name.get(), "CN", ca_name) || !add_entry(name.get(), "O", kCaOrganization)) return nullptr;
  return name;
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  // The certificate takes a copy of the extension, so this one is freed whether or not adding it
  // worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string to_der(X509* x) {
  // A null pointer makes OpenSSL allocate the buffer, which is copied out and freed here. A failed
  // encoding gives an empty string.
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  if (n < 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::expected<std::string, std::string> key_to_pkcs8_pem(EVP_PKEY* key) {
  P8Ptr p8(EVP_PKEY2PKCS8(key));
  unsigned char* der = nullptr;
  // A failed conversion is turned into -1, so it shares the error path of a failed encoding.
  const int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : -1;
  if (n < 0) return Fail(library_error("cannot write the private key"));
  std::string out = pem_encode("PRIVATE KEY", std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return out;
}

std::expected<KeyPtr, std::string> read_key(std::string_view pem) {
  auto der = pem_key_to_der(pem);
  if (!der) return Fail(der.error());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size())));
  KeyPtr key(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
  if (!key) return Fail(library_error("the authority key is not a PKCS#8 private key"));
  // PKCS#8 can carry other kinds of key, such as RSA, so parsing alone does not prove the type.
  if (!EVP_PKEY_is_a(key.get(), "EC")) return Fail("the authority key is not an ECDSA key");
  return key;
}

// A version 3 certificate with a random serial, the fixed validity and `key` as its key.
std::expected<X509Ptr, std::string> new_cert(EVP_PKEY* key) {
  // Names, extensions and signature are left to the caller. The public key is set here because the
  // authority's key identifier is later hashed from it.
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1 || !set_random_serial(x.get()) || !set_validity(x.get()) ||
      X509_set_pubkey(x.get(), key) != 1)
    return Fail(library_error("cannot build the certificate"));
  return x;
}

}  // namespace

// OpenSSL limits a common name to 64 characters and the prefix takes 15, so an id of more than 49
// makes `make_cluster_ca` fail when it builds the subject.
std::string cluster_ca_name(std::string_view cluster_id) { return "Tarvik cluster " + std::string(cluster_id); }

// The id is zero-padded to 16 hex digits, so 255 gives "node 00000000000000ff"; with the
// terminator that is 22 of the 32 bytes.
std::string node_common_name(std::uint64_t node_id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "node %016llx", static_cast<unsigned long long>(node_id));
  return buf;
}

std::expected<Ca, std::string> make_cluster_ca(std::string_view cluster_id) {
  Ca ca;
  ca.name = cluster_ca_name(cluster_id);
  auto key = new_key();
  if (!key) return Fail(key.error());
  auto x = new_cert(key->get());
  if (!x) return Fail(x.error());
  NamePtr subject = ca_subject(ca.name);
  if (!subject || X509_set_subject_name(x->get(), subject.get()) != 1 ||
      X509_set_issuer_name(x->get(), subject.get()) != 1)
    return Fail(library_error("cannot set the authority name"));
  // With a path length of 0 the authority can issue end certificates but no further authority
  // below it.
  if (!add_ext(x->get(), x->get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !add_ext(x->get(), x->get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") ||
      !add_ext(x->get(), x->get(), NID_subject_key_identifier, "hash"))
    return Fail(library_error("cannot add the authority extensions"));
  // The signature covers names and extensions, so it must follow every change to the certificate.
  if (X509_sign(x->get(), key->get(), EVP_sha256()) <= 0) return Fail(library_error("cannot sign the authority"));
  ca.cert_pem = pem_encode("CERTIFICATE", to_der(x->get()));
  auto key_pem = key_to_pkcs8_pem(key->get());
  if (!key_pem) return Fail(key_pem.error());
  ca.key_pem = std::move(*key_pem);
  return ca;
}

// Only the name and key of `ca` are read, so the name must be the one in the authority's
// certificate. Each call makes a new key, so signing again for the same node gives a different
// certificate and fingerprint.
std::expected<NodeCert, std::string> sign_node_cert(const Ca& ca, std::uint64_t node_id) {
  auto ca_key = read_key(ca.key_pem);
  if (!ca_key) return Fail(ca_key.error());
  NamePtr issuer = ca_subject(ca.name);
  if (!issuer) return Fail(library_error("cannot build the authority name"));
  auto key = new_key();
  if (!key) return Fail(key.error());
  auto x = new_cert(key->get());
  if (!x) return Fail(x.error());
  // This pointer belongs to the certificate: entries are added in place and it must not be freed.
  X509_NAME* subject = X509_get_subject_name(x->get());
  if (!add_entry(subject, "CN", node_common_name(node_id)) || X509_set_issuer_name(x->get(), issuer.get()) != 1)
    return Fail(library_error("cannot set the certificate names"));
  // Every node gets the same DNS name, so that name cannot tell members apart; the common name and
  // the fingerprint do.
  const std::string san = "DNS:" + std::string(kMeshDnsName);
  // Both usages are needed because a member listens for links and also dials them. None of these
  // extensions draws on the issuer, hence the null.
  if (!add_ext(x->get(), nullptr, NID_key_usage, "critical,digitalSignature") ||
      !add_ext(x->get(), nullptr, NID_ext_key_usage, "serverAuth,clientAuth") ||
      !add_ext(x->get(), nullptr, NID_subject_alt_name, san.c_str()))
    return Fail(library_error("cannot add the certificate extensions"));
  if (X509_sign(x->get(), ca_key->get(), EVP_sha256()) <= 0) return Fail(library_error("cannot sign the certificate"));
  NodeCert out;
  out.cert_pem = pem_encode("CERTIFICATE", to_der(x->get()));
  auto key_pem = key_to_pkcs8_pem(key->get());
  if (!key_pem) return Fail(key_pem.error());
  out.key_pem = std::move(*key_pem);
  return out;
}

std::string pem_encode(std::string_view label, std::string_view der) {
  std::string body = encode_base64_no_pad(der);
  // For example, 16 bytes encode to 22 symbols and get two "="; the outer remainder turns a pad of
  // four into none.
  body.append((4 - body.size() % 4) % 4, '=');
  std::string out = "-----BEGIN " + std::string(label) + "-----\r\n";
  for (std::size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += "\r\n";
  }
  out += "-----END " + std::string(label) + "-----\r\n";
  return out;
}

std::expected<std::string, std::string> decode_base64_padded(std::string_view text) {
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // A third "=" stays in the text and is refused there as a symbol, as is any "=" before the
  // end; symbols are judged first so that a stray blank is named as such.
  auto bytes = decode_base64_no_pad(text.substr(0, text.size() - pad));
  if (!bytes) return bytes;
  // The length counts the padding: "QUI=" passes with four characters, while "QUI" is refused with
  // three.
  if (text.size() % 4 != 0) return Fail("base64 length is not a multiple of four");
  return bytes;
}

namespace {

// Reads the first block whose opening line starts with `begin` and ignores what comes before it.
// The body ends at an END line or at the end of the text.
std::expected<std::string, std::string> pem_block(std::string_view pem, std::string_view begin) {
  std::string body;
  bool inside = false;
  std::size_t pos = 0;
  while (pos < pem.size()) {
    std::size_t end = pem.find('\n', pos);
    std::string_view line = pem.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? pem.size() : end + 1;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!inside) {
      inside = line.starts_with(begin);
      continue;
    }
    if (line.starts_with("-----END")) break;
    body += line;
  }
  // No matching opening line gives an empty value rather than an error; `read_key` then fails when
  // it parses the empty DER.
  if (!inside) return std::string();
  // Only the ends are trimmed. Blanks inside the body reach the decoder.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::string_view trimmed = body;
  while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
  return decode_base64_padded(trimmed);
}

}  // namespace

std::expected<std::string, std::string> pem_cert_to_der(std::string_view pem) {
  auto der = pem_block(pem, "-----BEGIN CERTIFICATE");
  if (!der) return Fail("not a certificate: " + der.error());
  return der;
}

// The shorter prefix accepts any label, so the first block of the text is taken, whatever it
// holds; `read_key` judges the content.
std::expected<std::string, std::string> pem_key_to_der(std::string_view pem) { return pem_block(pem, "-----BEGIN"); }

std::string sha256_hex(std::string_view bytes) { return der_fingerprint(bytes); }

// The hash is taken over the DER, so line endings and line width in the PEM do not change it.
std::expected<std::string, std::string> cert_sha256(std::string_view pem) {
  auto der = pem_cert_to_der(pem);
  if (!der) return Fail(der.error());
  return sha256_hex(*der);
}

}  // namespace tarvik::mesh
