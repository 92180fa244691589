#pragma once

// Protocol logins for a spread database that reach a member other than its home. Only the home
// keeps the database's keys, so the member that the client reached asks it whether the
// password opens the database: a right one is told where the database runs (the session is
// not served here), a wrong one is refused as the home would refuse it, and a home that cannot
// be asked is a failure worth trying again, never a refused password.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/app_state.hpp"
#include "tarvik-spread/requests.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::server {

// A PostgreSQL login: none when the name is not a spread database homed on another member (the
// login is this member's own to answer); otherwise the error the login ends with. Blocks on the
// mesh.
std::optional<values::SqlError> login_at_home(AppState& state, const std::string& database,
                                              const std::string& credential);

// A cache or Kafka login (`front` "resp" or "kafka"), whose password alone names its database:
// a password this member does not know is asked of the homes of the spread databases homed
// elsewhere. None when none of them takes it (the login is refused here as usual); otherwise
// the error the login ends with: where its database runs, or that a home could not be asked.
// Blocks on the mesh.
std::optional<values::SqlError> login_elsewhere(AppState& state, std::string_view front, const std::string& credential);

// The database that a cache or Kafka password opens on this server under its front's rule, if
// any (the fronts' own checks, handed down by the server's assembly).
using KeyDatabase = std::function<std::optional<std::string>(std::string_view front, const std::string& credential)>;

// The home's side: the spread database homed here that the password opens under the rule of
// the login's front, or the refusal that front would give. Blocks on the engine.
values::SqlResult<std::string> check_home_login(AppState& state, const spread::req::Login& login,
                                                const KeyDatabase& key_database);

}  // namespace tarvik::server
