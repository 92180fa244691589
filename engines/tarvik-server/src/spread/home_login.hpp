#pragma once

// Protocol logins for a spread database that reach a member other than its home. Only the home
// keeps the database's keys, so the member that the client reached asks it whether the
// password opens the database: a right one is told where the database runs (the session is
// not served here), a wrong one is refused as the home would refuse it, and a home that cannot
// be asked is a failure worth trying again, never a refused password.

#include <optional>
#include <string>

#include "runtime/app_state.hpp"
#include "tarvik-values/sql_error.hpp"

namespace tarvik::server {

// None when the name is not a spread database homed on another member (the login is this
// member's own to answer); otherwise the error the login ends with. Blocks on the mesh.
std::optional<values::SqlError> login_at_home(AppState& state, const std::string& database,
                                              const std::string& credential);

// The home's side: whether the password opens a spread database homed here, with the refusal
// that its own PostgreSQL front would give. Blocks on the engine.
values::SqlResult<void> check_home_login(AppState& state, const std::string& database, const std::string& credential);

}  // namespace tarvik::server
