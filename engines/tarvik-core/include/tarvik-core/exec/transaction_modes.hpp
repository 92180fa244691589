#pragma once

// The access mode of transactions: as transaction modes written in BEGIN, SET TRANSACTION and
// SET SESSION CHARACTERISTICS name it, and the session's default for the transactions it begins.

#include <optional>
#include <string_view>

#include "tarvik-sql/ast.hpp"
#include "tarvik-storage/principal.hpp"

namespace tarvik::core {

// The boolean a SET assigns as its one value (on, off, true, 'yes', 1, or a start of such a
// word, in any case, as PostgreSQL reads a boolean setting); none for any other value.
std::optional<bool> assigned_boolean(const sql::SetVariable& set);

// The access mode that transaction modes as written name ("ISOLATION LEVEL REPEATABLE READ,
// READ ONLY"): of READ ONLY (true) and READ WRITE (false) the last holds; READ COMMITTED and
// the like are isolation levels. None when the text names neither.
std::optional<bool> named_read_only(std::string_view modes);

// Whether a transaction the session begins without naming its access mode is read-only, as
// SET default_transaction_read_only or SET SESSION CHARACTERISTICS AS TRANSACTION asked; a
// statement outside BEGIN ... COMMIT is such a transaction too.
bool read_only_by_default(const Principal& principal);

}  // namespace tarvik::core
