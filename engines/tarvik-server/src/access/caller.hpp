#pragma once

// The authenticated caller of one HTTP request, and how a credential becomes one. Resolution
// reads page stores, so it runs on the blocking pool; the request task only awaits it.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "runtime/app_state.hpp"
#include "access/credentials.hpp"
#include "http/error_note.hpp"
#include "http/http.hpp"
#include "access/tokens.hpp"
#include "tarvik-values/catalog/records.hpp"
#include "tarvik-storage/statements.hpp"

namespace tarvik::server {

struct ApiCaller {
  Principal principal;
  std::optional<values::ApiKey> key;        // only for an API key secret
  std::optional<std::string> database;    // the database the credential is bound to
  std::optional<values::Operator> op;       // only for a console session
  std::optional<std::string> session;     // the session token, with `op`
  bool run_as = false;
  // With the x-tarvik-run-as header applied: what it asked for, and the credential's own
  // identity, which the "admin.run_as" audit entry names as the actor.
  std::optional<RunAs> run_as_header;
  std::optional<Principal> header_actor;

  // Who acts: the credential's identity, before any run-as.
  const Principal& actor() const { return header_actor ? *header_actor : principal; }
};

Principal principal_for_key(const values::ApiKey& key);
Principal principal_from_claims(const Claims& claims);

// "operator:" and the operator id, else "key:" and the key id, else "anonymous".
std::string principal_label(const ApiCaller& caller);
// Who owns what a caller began (an interactive transaction): the label with the whole identity
// the caller acts under. A signed token carries its issuing key's label but not that key's
// rights, so it never owns what the key began.
std::string owner_identity(const ApiCaller& caller);

// Blocking: the caller behind a credential text.
std::expected<ApiCaller, ErrorNote> resolve_credential(AppState& state, const std::string& credential);

// The principal to run with, and the run-as identity that was applied (for the audit log).
struct RunWith {
  Principal principal;
  std::optional<RunAs> run_as;
};
std::expected<RunWith, ErrorNote> apply_run_as(const ApiCaller& caller, const std::optional<RunAs>& run_as);

// What authentication reads of a request head, owned, so that the blocking side can take it.
struct CredentialRequest {
  std::string credential;
  std::optional<std::string> run_as_header;  // the x-tarvik-run-as value, when sent
};
// The Authorization credential (28000 without one) and the run-as header of a request head.
std::expected<CredentialRequest, ErrorNote> credential_request(const http::fields& headers);
// Blocking: the credential resolved, then the run-as header applied.
std::expected<ApiCaller, ErrorNote> resolve_caller(AppState& state, const CredentialRequest& request);

// The Authorization credential resolved on the blocking pool, then the run-as header applied.
asio::awaitable<std::expected<ApiCaller, ErrorNote>> authenticate(std::shared_ptr<AppState> state,
                                                                  const http::fields& headers);

}  // namespace tarvik::server
