#pragma once

// The change log: every committed row change as a numbered record in the "changes" tree, under
// its sequence number as 8 bytes big-endian (sealed with the key as additional data in an
// encrypted database). All records of one transaction share a commit number, kept in
// "meta"/"change_commit".
//
// Sequence numbers never go back: the next record follows the highest sequence ever handed
// out, which "meta"/"change_seq" remembers, so a trim that empties the log cannot make a
// later change reuse a number that a reader's cursor has already passed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-core/json/value.hpp"
#include "tarvik-core/sql_error.hpp"
#include "tarvik-core/storage/statements.hpp"

namespace tarvik::core {

class StorageTx;

struct Change {
  std::uint64_t seq = 0;
  std::uint64_t commit = 0;
  std::string at;  // RFC 3339, UTC
  std::string table;
  std::string op;
  std::optional<JsonValue> old_row;
  std::optional<JsonValue> new_row;
  std::optional<std::string> sql;

  // Compact JSON with members in the order seq, commit, at, table, op, old, new, sql; absent
  // optional members are left out.
  std::string to_json() const;
  static std::expected<Change, SqlError> from_json(std::string_view text);
  friend bool operator==(const Change&, const Change&) = default;
};

// Writes the records of one transaction into `tx` and returns the sequence of the last one;
// nothing is written (and nothing returned) without items.
std::expected<std::optional<std::uint64_t>, SqlError> append_changes(
    StorageTx& tx, const std::vector<ChangeItem>& items);

std::expected<std::uint64_t, SqlError> latest_change_seq_in(StorageTx& tx);

}  // namespace tarvik::core
