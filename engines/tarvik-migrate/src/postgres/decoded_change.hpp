#pragma once

// One line of the test_decoding plug-in's output, read apart: a transaction's begin or commit,
// or a row change with its columns' texts as the column types' output functions wrote them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik-migrate/sql_source.hpp"

namespace tarvik::inline migrate::pg {

struct DecodedColumn {
  std::string name;
  std::string type;
  std::optional<std::string> value;  // none: NULL
  bool unchanged_toast = false;      // an update left this large value as it was; not sent
};

struct DecodedChange {
  enum class Kind : std::uint8_t { Begin, Commit, Insert, Update, Delete, Truncate, Other };
  Kind kind = Kind::Other;
  std::vector<std::pair<std::string, std::string>> relations;  // (schema, table); several for a truncate
  // An update that changed the key, or a delete's key; with REPLICA IDENTITY FULL the whole
  // old row, less its NULL columns, which the decoder leaves out.
  std::vector<DecodedColumn> old_key;
  bool has_old = false;                // the change carries an old tuple at all
  std::vector<DecodedColumn> columns;  // the new row of an insert or update
};

SourceResult<DecodedChange> parse_decoded_change(std::string_view line);

// How the columns of a decoded new row differ from the table's as inspected: a column added,
// dropped or given another type at the source since; none when they agree. `generated` flags
// the table's generated columns, which a row need not carry.
std::optional<std::string> column_change(const SourceTable& table, const std::vector<bool>& generated,
                                         const std::vector<DecodedColumn>& columns);

// A type's name as the decoder writes it: without modifiers ("character varying(20)" is
// "character varying") or a schema.
std::string bare_type_name(std::string_view type);

}  // namespace tarvik::migrate::pg
