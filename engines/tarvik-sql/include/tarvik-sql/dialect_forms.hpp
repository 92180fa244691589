#pragma once

// Statements written for other SQL servers (SELECT TOP, SHOW COLUMNS, DESCRIBE, REPLACE INTO,
// ...) that the grammar cannot read: told apart from plain syntax errors by their first words,
// so that a client porting them learns the form is not served rather than where it went wrong.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::sql {

// The refusal text for the statement of `text` that holds byte `position`, when that statement
// begins as another dialect's form; none otherwise.
std::optional<std::string> other_dialect_refusal(std::string_view text, std::size_t position);

}  // namespace tarvik::sql
