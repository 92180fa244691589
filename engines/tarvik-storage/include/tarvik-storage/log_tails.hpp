#pragma once

// Most of an audit entry or a change record is known once its statement has run; only the
// sequence, the time and (for a change) the commit number wait for the commit. A transaction
// run ahead of its commit writes that larger part, its tail, on its own thread, and the commit
// thread writes only the fields it alone knows in front of it. Appends with tails store the same
// texts as appends without them.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvik-storage/principal.hpp"
#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/log_ends.hpp"
#include "tarvik-storage/statements.hpp"

namespace tarvik::inline storage {

class StorageTx;

// Each note's entry past its sequence, time and caller.
std::vector<std::string> audit_note_tails(const std::vector<AuditNote>& notes);
// Each item's record past its sequence, commit number and time; empty when the record's form
// does not allow it.
std::vector<std::string> change_record_tails(const std::vector<ChangeItem>& items);

// append_audit and append_changes going on from `ends`, with the tails used where there is one
// per note or item.
std::expected<void, SqlError> append_audit(StorageTx& tx, const Principal& principal,
                                           const std::vector<AuditNote>& notes, LogEnds& ends,
                                           std::span<const std::string> tails);
std::expected<std::optional<std::uint64_t>, SqlError> append_changes(
    StorageTx& tx, const std::vector<ChangeItem>& items, LogEnds& ends, std::span<const std::string> tails);

}  // namespace tarvik::storage
