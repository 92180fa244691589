/*
 * Hashes and checks passwords with the Argon2 library and brings e-mail addresses to one form with
 * ICU. The hash text carries its own salt and parameters, so verify_password needs only that text
 * and the password. hash_password does not apply check_password_rule; a caller that takes a new
 * password has to run the rule first. The decoy hash goes through hash_password too, so it follows
 * the same cost settings as a real one.
 */
#include "access/passwords.hpp"

#include <algorithm>

#include <argon2.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "access/crypto.hpp"
#include "runtime/text.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {
namespace {

// 19456 KiB is 19 MiB, taken for each hash being computed, so concurrent sign-ins multiply it.
// Changing these values affects new hashes only.
constexpr std::uint32_t memory_kib = 19456;
constexpr std::uint32_t passes = 2;
constexpr std::uint32_t lanes = 1;
constexpr std::size_t salt_bytes = 16;
constexpr std::size_t hash_bytes = 32;

values::SqlError invalid_email() { return values::SqlError::make(sqlstate::invalid_parameter_value, "enter a valid email address"); }

}  // namespace

values::SqlResult<std::string> hash_password(std::string_view password) {
  auto salt = random_bytes(salt_bytes);
  if (!salt) return std::unexpected(values::SqlError::make(sqlstate::internal_error, "random source failed"));
  // The length counts the terminating NUL, since the library writes a C string into the buffer.
  std::size_t length = argon2_encodedlen(passes, memory_kib, lanes, salt_bytes, hash_bytes, Argon2_id);
  std::string encoded(length, '\0');
  int rc = argon2id_hash_encoded(passes, memory_kib, lanes, password.data(), password.size(), salt->data(),
                                 salt->size(), hash_bytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return std::unexpected(values::SqlError::make(sqlstate::internal_error, "password hashing failed"));
  // Cuts the string at the NUL the library wrote; otherwise the terminator would be part of the
  // stored text.
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  return encoded;
}

bool verify_password(std::string_view password, std::string_view phc) {
  std::string z(phc);  // the library reads a NUL-terminated string
  // Another Argon2 variant, such as "$argon2i$", is refused here before any hashing.
  if (!phc.starts_with("$argon2id$")) return false;
  return argon2id_verify(z.c_str(), password.data(), password.size()) == ARGON2_OK;
}

values::SqlResult<void> check_password_rule(std::string_view password) {
  if (utf8_length(password) < min_password_chars)
    return std::unexpected(
        values::SqlError::make(sqlstate::invalid_parameter_value, "passwords need at least " + std::to_string(min_password_chars) + " characters"));
  // The upper limit is in bytes, the lower one in utf8_length's count: 300 characters of four
  // bytes each are 1200 bytes and are refused.
  if (password.size() > 1024) return std::unexpected(values::SqlError::make(sqlstate::invalid_parameter_value, "password is too long"));
  return {};
}

values::SqlResult<std::string> normalize_email(std::string_view email) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(email.data(), static_cast<int32_t>(email.size())));
  // Trim Unicode white space at both ends.
  int32_t begin = 0, end = text.length();
  while (begin < end && u_isUWhiteSpace(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  // Steps back by whole code points, so a surrogate pair is tested as one character and never cut
  // in half.
  while (end > begin) {
    int32_t prev = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(prev))) break;
    end = prev;
  }
  icu::UnicodeString trimmed = text.tempSubStringBetween(begin, end);
  // The root locale keeps the result the same on every host: under Turkish rules "I" would become
  // a dotless i, and one address would have two forms.
  trimmed.toLower(icu::Locale::getRoot());
  for (int32_t i = 0; i < trimmed.length(); i = trimmed.moveIndex32(i, 1))
    if (u_isUWhiteSpace(trimmed.char32At(i))) return std::unexpected(invalid_email());
  std::string out;
  trimmed.toUTF8String(out);
  // No address has a control character in it, and one would reach the mails and pages that
  // show the account's address as it is.
  if (std::any_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return std::unexpected(invalid_email());
  // Measured on the UTF-8 bytes after trimming and lower-casing, which is the form returned.
  if (out.size() > 254) return std::unexpected(invalid_email());
  auto at = out.find('@');
  if (at == std::string::npos || at == 0) return std::unexpected(invalid_email());
  std::string_view domain = std::string_view(out).substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.starts_with('.') || out.ends_with('.'))
    return std::unexpected(invalid_email());
  return out;
}

// Computed once, at the first call, which therefore pays for a whole hash; later calls return the
// same string. Initialization of the local static is thread-safe.
const std::string& decoy_password_hash() {
  static const std::string decoy = [] {
    auto h = hash_password("decoy-password-1234");
    return h ? *h : std::string();
  }();
  return decoy;
}

}  // namespace tarvik::server
