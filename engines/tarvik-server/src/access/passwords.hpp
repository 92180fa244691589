#pragma once

// Console passwords are kept only as Argon2id PHC strings; these are the hash, its check and
// the rules of passwords and e-mail addresses.

#include <string>
#include <string_view>

#include "tarvik-values/sql_error.hpp"

namespace tarvik::server {

inline constexpr std::size_t min_password_chars = 12;

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with a fresh 16-byte salt.
values::SqlResult<std::string> hash_password(std::string_view password);
// True when the password matches; a string that does not read as a PHC string is false.
// The parameters written in the string are the ones used.
bool verify_password(std::string_view password, std::string_view phc);
values::SqlResult<void> check_password_rule(std::string_view password);
// Trimmed and lower-cased, or 22023 "enter a valid email address".
values::SqlResult<std::string> normalize_email(std::string_view email);
// The hash checked when a sign-in names no account, so that it costs the same.
const std::string& decoy_password_hash();

}  // namespace tarvik::server
