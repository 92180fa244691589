/*
 * Seals and opens single values with AES-256-GCM and supplies random bytes and keys. The
 * constructor prepares one context with the key schedule, and seal and open each work on a copy of
 * it, so the prepared one is not altered. A sealed value is laid out as nonce, ciphertext, tag,
 * and open needs the same associated data that seal was given.
 */
#include "tarvik-storage/value_cipher.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "tarvik-storage/internal_fault.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::inline storage {

namespace {

// Lets unique_ptr release the context on each way out of seal and open.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A working context with the prepared key schedule; only the nonce is set per operation.
Ctx copy_of(void* prototype, const char* what) {
  Ctx c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CIPHER_CTX_copy(c.get(), static_cast<EVP_CIPHER_CTX*>(prototype)) != 1)
    internal_fault(what);
  return c;
}

}  // namespace

ValueCipher::ValueCipher(const Key32& key) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c || EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, 1) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1) {
    // Freeing a null context is allowed, so this also covers a failed allocation.
    EVP_CIPHER_CTX_free(c);
    internal_fault("AES-GCM key setup");
  }
  ctx_ = c;
}

ValueCipher::~ValueCipher() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// The result is kOverhead bytes longer than the plaintext; an empty plaintext still yields a nonce
// and a tag.
std::string ValueCipher::seal(std::string_view plaintext, std::string_view aad) const {
  std::string out(plaintext.size() + kOverhead, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Each call draws a fresh nonce, because GCM loses its protection when a nonce repeats under one
  // key.
  random_bytes(o, kNonceLen);
  Ctx c = copy_of(ctx_, "AES-GCM encryption");
  int len = 0;
  if (EVP_CipherInit_ex(c.get(), nullptr, nullptr, nullptr, o, 1) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c.get(), nullptr, &len, bytes(aad), aad.size()) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(c.get(), o + kNonceLen, &len, bytes(plaintext), plaintext.size()) != 1) ||
      EVP_EncryptFinal_ex(c.get(), o + kNonceLen + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                          o + kNonceLen + plaintext.size()) != 1)
    internal_fault("AES-GCM encryption");
  return out;
}

std::expected<std::string, SqlError> ValueCipher::open(std::string_view sealed,
                                                       std::string_view aad) const {
  // Checked first, since the subtraction below would wrap around for a shorter input.
  if (sealed.size() < kOverhead)
    return std::unexpected(SqlError{sqlstate::io_error, "an encrypted value is truncated"});
  const std::size_t n = sealed.size() - kOverhead;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const unsigned char* s = bytes(sealed);
  Ctx c = copy_of(ctx_, "AES-GCM decryption");
  int len = 0;
  std::array<unsigned char, kTagLen> tag;
  std::copy(s + kNonceLen + n, s + sealed.size(), tag.begin());
  // The final 0 switches the copied context from encryption to decryption. The tag has to be set
  // before the final step, which compares it.
  bool ok = EVP_CipherInit_ex(c.get(), nullptr, nullptr, nullptr, s, 0) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(c.get(), nullptr, &len, bytes(aad), aad.size()) == 1) &&
            (n == 0 || EVP_DecryptUpdate(c.get(), o, &len, s + kNonceLen, n) == 1) &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), o + n, &len) == 1;
  // Decrypted bytes leave this function only after the tag has matched.
  if (!ok)
    return std::unexpected(
        SqlError{sqlstate::io_error, "an encrypted value failed authentication: wrong key or damaged data"});
  return out;
}

void random_bytes(void* out, std::size_t n) {
  if (n == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1)
    internal_fault("random source");
}

Key32 random_key() {
  Key32 k;
  random_bytes(k.data(), k.size());
  return k;
}

}  // namespace tarvik::storage
