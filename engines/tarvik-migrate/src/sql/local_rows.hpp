#pragma once

// The statements with which a SQL job writes rows into its local tables and reads them back.
// Values always travel as parameters; names are quoted.

#include <string>
#include <vector>

#include "tarvik-storage/database.hpp"
#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate {

// A source value as a source-kind value again, from its JSON form (a change-feed row member,
// a saved last key): strings and numbers through their text, JSON as it is.
SourceResult<Value> value_from_json(const JsonValue& json, Target target);

// The key values of a row (in key order) as JSON, for `lastKey`.
std::vector<JsonValue> key_json(const SourceTable& table, const std::vector<Value>& row);
// `lastKey` as the key's values again.
SourceResult<std::vector<Value>> key_from_json(const SourceTable& table, const std::vector<JsonValue>& key);
// The key columns' values of a row in key order (none when the table has no key).
std::vector<Value> key_of_row(const SourceTable& table, const std::vector<Value>& row);

// A page of source rows as inserts: an upsert by primary key (a page copied again after a
// restart overwrites itself), a plain insert for a table without one.
std::vector<StatementInput> insert_statements(const SourceTable& table, const std::string& local,
                                                    const std::vector<std::vector<Value>>& rows);
// The same as one row's INSERT text with the row's values as $1, $2, ...: the copy writes a
// whole page with it through insert_rows, which parses it once.
std::string insert_row_text(const SourceTable& table, const std::string& local);
// One source change as local statements. A delete of a table without a primary key carries
// the whole row and removes the rows equal to it.
SourceResult<std::vector<StatementInput>> change_statements(const SourceTable& table, const std::string& local,
                                                                  const SourceChange& change);

// A table without a key holds equal rows side by side; a delete at the source removed one of
// them. `count_equal_rows` counts the local rows equal to `row`; `delete_one_row` then removes
// them all and puts back one fewer, since no local name picks out a single one.
StatementInput count_equal_rows(const SourceTable& table, const std::string& local, const std::vector<Value>& row);
std::vector<StatementInput> delete_one_row(const SourceTable& table, const std::string& local,
                                                 const std::vector<Value>& row, std::uint64_t equal_rows);

// SELECT of the columns in key order after `after` (none: from the start), `limit` rows; a
// table without a key is read whole in one statement.
StatementInput select_page(const SourceTable& table, const std::string& local,
                                 const std::optional<std::vector<Value>>& after, std::size_t limit);

}  // namespace tarvik::migrate
