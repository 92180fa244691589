/*
 * Takes the bare secret out of an Authorization header and decides whether a caller may act under
 * another role. The run-as path has two steps: read_run_as_header turns the header's JSON into a
 * RunAs, then check_run_as tests the caller and the values and yields the identity. The first step
 * checks only the JSON, so a RunAs must not be acted on before the second has passed it.
 */
#include "access/credentials.hpp"

#include "access/crypto.hpp"
#include "runtime/text.hpp"
#include "tarvik-text/zero_byte.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

ErrorNote missing_credential_error() { return {"missing, invalid or revoked API key or token", sqlstate::invalid_authorization_specification}; }

std::optional<std::string> parse_authorization(const http::fields& headers) {
  auto it = headers.find(http::field::authorization);
  if (it == headers.end()) return std::nullopt;
  std::string_view value(it->value().data(), it->value().size());
  if (!visible_ascii(value)) return std::nullopt;
  value = trim_ascii_space(value);
  if (value.starts_with("Bearer ")) return std::string(trim_ascii_space(value.substr(7)));
  if (value.starts_with("Basic ")) {
    auto decoded = base64_decode_standard(trim_ascii_space(value.substr(6)));
    // The header was checked as visible ASCII, but Base64 can carry any bytes, so the decoded text
    // needs a check of its own.
    if (!decoded || !valid_utf8(*decoded)) return std::nullopt;
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    // The cut is at the first colon and the user name is dropped: "ann:k:1" gives "k:1". "ann:"
    // gives an empty credential, not nullopt.
    return decoded->substr(colon + 1);
  }
  return std::nullopt;
}

bool valid_role_name(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (!lower(name[0]) && name[0] != '_') return false;
  for (char c : name.substr(1))
    if (!lower(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  return true;
}

const json::JsonRecord<RunAs>& RunAs::json_record() {
  using json::field;
  static const json::JsonRecord<RunAs> r("struct RunAs", {
                                                             field("role", &RunAs::role),
                                                             field("tenant", &RunAs::tenant),
                                                             field("userId", &RunAs::user_id),
                                                         });
  return r;
}

std::expected<RunAs, ErrorNote> read_run_as_header(std::string_view value) {
  auto r = json::decode_json<RunAs>(value);
  if (!r) return std::unexpected(ErrorNote{"x-tarvik-run-as must be JSON with role, tenant and userId", sqlstate::invalid_parameter_value});
  return std::move(*r);
}

std::expected<RunAsIdentity, ErrorNote> check_run_as(bool admin, bool already_run_as, bool key_or_operator,
                                                     const RunAs& run_as) {
  if (!admin || already_run_as || !key_or_operator) return std::unexpected(ErrorNote{"this needs an admin key", sqlstate::insufficient_privilege});
  // "admin" is itself a well-formed role name, so it needs its own test; "Admin" already fails on
  // its capital.
  if (run_as.role == "admin" || !valid_role_name(run_as.role))
    return std::unexpected(ErrorNote{"run as a non-admin role: lowercase letters, digits and underscores", sqlstate::invalid_parameter_value});
  if ((run_as.tenant && holds_zero_byte(*run_as.tenant)) || (run_as.user_id && holds_zero_byte(*run_as.user_id)))
    return std::unexpected(ErrorNote{"run-as tenant and userId cannot contain a zero byte", sqlstate::invalid_parameter_value});
  // A tenant sent as "" thus gives the same identity as one left out.
  auto none_if_empty = [](const std::optional<std::string>& s) -> std::optional<std::string> {
    if (!s || s->empty()) return std::nullopt;
    return s;
  };
  return RunAsIdentity{run_as.role, none_if_empty(run_as.tenant), none_if_empty(run_as.user_id)};
}

}  // namespace tarvik::server
