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

#include "tarvik-values/catalog/records.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/log_ends.hpp"
#include "tarvik-storage/statements.hpp"

namespace tarvik::inline storage {

class StorageTx;

// Records appended through a spread transaction get their key only on the member that stores
// them, so they are sealed with this fixed label instead of their key. Every server of a
// cluster must use the same one.
inline constexpr std::string_view spread_record_label = "tarvik spread change";

// Writes the records of one transaction into `tx` and returns the sequence of the last one;
// nothing is written (and nothing returned) without items. In a spread transaction the records
// are appends with sequence 0 (their key is given at the member) and nothing is returned.
std::expected<std::optional<std::uint64_t>, SqlError> append_changes(
    StorageTx& tx, const std::vector<ChangeItem>& items);
// The same, going on from `ends` and leaving the marks to write_change_marks.
std::expected<std::optional<std::uint64_t>, SqlError> append_changes(
    StorageTx& tx, const std::vector<ChangeItem>& items, LogEnds& ends);
// Writes "meta"/"change_seq" and "meta"/"change_commit" as `ends` has them, if they moved.
std::expected<void, SqlError> write_change_marks(StorageTx& tx, LogEnds& ends);

std::expected<std::uint64_t, SqlError> latest_change_seq_in(StorageTx& tx);

// The plain stored text of one record: the same bytes as the Change with these members
// would give through Change::to_json.
std::string change_record_text(std::uint64_t seq, std::uint64_t commit, std::string_view at, const ChangeItem& item);

}  // namespace tarvik::storage
