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

// Forms the engine serves that the grammar lacks: CREATE VIEW IF NOT EXISTS, CREATE OR REPLACE
// MATERIALIZED VIEW, CREATE INDEX IF NOT EXISTS without a name. The grammar reads the statement
// with those words blanked out (positions unchanged); the flag is set on what it read.
struct DialectWords {
  enum class Flag { IfNotExists, OrReplace };
  std::string text;                // `text` with the words blanked
  std::size_t statement_begin = 0;  // byte offset of the statement's first word
  Flag flag = Flag::IfNotExists;
};
std::optional<DialectWords> blank_dialect_words(std::string_view text, std::size_t position);

// The description of a form the grammar refuses whose own text says what it lacks
// ("DROP TRIGGER name ON table"); none otherwise.
std::optional<std::string> incomplete_form(std::string_view text, std::size_t position);

}  // namespace tarvik::sql
