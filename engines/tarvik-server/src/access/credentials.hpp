#pragma once

// Taking the credential from the Authorization header, and the rules of role names and of the
// run-as identity that an admin caller may take on.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/error_note.hpp"
#include "http/http.hpp"
#include "tarvik-json/record.hpp"

namespace tarvik::server {

// "Bearer <credential>", or "Basic " + Base64("user:credential"); the scheme words are matched
// with their case.
std::optional<std::string> parse_authorization(const http::fields& headers);
ErrorNote missing_credential_error();

// 1 to 63 bytes; the first a-z or "_", the others a-z, 0-9 or "_".
bool valid_role_name(std::string_view name);

struct RunAs {
  std::string role;
  std::optional<std::string> tenant;
  std::optional<std::string> user_id;

  static const json::JsonRecord<RunAs>& json_record();
};

// The run-as header read as a RunAs; the error is the 22023 refusal.
std::expected<RunAs, ErrorNote> read_run_as_header(std::string_view value);

// Who may take on a run-as identity, and which: an admin API key or the console operator, not
// already under run-as, taking a valid non-admin role. Empty tenant and user id count as none.
struct RunAsIdentity {
  std::string role;
  std::optional<std::string> tenant;
  std::optional<std::string> user_id;
};
std::expected<RunAsIdentity, ErrorNote> check_run_as(bool admin, bool already_run_as, bool key_or_operator,
                                                     const RunAs& run_as);

}  // namespace tarvik::server
