#pragma once

// Where the audit log and the change log end inside one write transaction, as its appends
// left them. A batch of transactions committed together carries one from each transaction's
// appends to the next, so that each log's end is read once per batch and the change marks in
// "meta" are written once, before the commit, instead of for every transaction.
//
// Whoever holds one must write the change marks (write_change_marks) before committing, and
// must put back the copy taken before a savepoint that it rolls back.

#include <cstdint>
#include <optional>

namespace tarvik::inline storage {

struct LogEnds {
  // The last audit sequence, the last change sequence and the last commit number handed out;
  // unset until read from the store.
  std::optional<std::uint64_t> audit_seq;
  std::optional<std::uint64_t> change_seq;
  std::optional<std::uint64_t> change_commit;
  // The change marks moved since they were last written.
  bool marks_pending = false;
};

}  // namespace tarvik::storage
