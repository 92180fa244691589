#pragma once

// Prepared transactions on one member's share: the durable record kept in tree "_prepared"
// until the decision arrives, the in-memory table built from those records, the two hashes
// that let a member verify a transaction's reads again, and the conflict tests between a
// transaction and the ones already prepared.
//
// A prepared record's value: {"primary":2,"checks":[{"Key":{...}}],"writes":[["data",[1],[0]]]}

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvik-spread/txid.hpp"
#include "tarvik-spread/wire_codecs.hpp"
#include "tarvik-values/sql_error.hpp"
#include "vellistor/store.hpp"

namespace tarvik::spread {

struct Prepared {
  MemberId primary = 0;
  std::vector<Check> checks;
  std::vector<Write> writes;
  friend bool operator==(const Prepared&, const Prepared&) = default;
  static const json::JsonRecord<Prepared>& json_record();
};

std::string encode_prepared(const Prepared& p);
// XX000 "corrupt record: ..." when the text does not read.
SqlResult<Prepared> decode_prepared(std::string_view text);

struct PreparedEntry {
  MemberId primary = 0;
  std::vector<Check> checks;
  std::vector<Write> writes;
  std::chrono::steady_clock::time_point since;
  // Its record or its writes are on their way to the disk: the transaction's own later calls
  // wait for them, while other transactions' votes already count its writes.
  bool settling = false;
  // Not a prepared transaction but a one-member commit's writes being applied: it has no
  // record and no decision, and it leaves the table when they are durable.
  bool one_member = false;
  // A primary's own writes, applied with its decision, that reads wait for as for a prepared
  // transaction's: its coordinator has let later transactions in before the decision.
  bool holds_reads = false;
};

// The age an entry read back from the share's file counts as having. An earlier process of
// this member prepared it, and the coordinator's calls to that process failed with it, so no
// coordinator will finish it: only recovery does, and it need not wait for it to grow stale.
inline constexpr std::chrono::hours kRestoredAge{24};

// Transaction id -> its entry; guarded by the share's prepared mutex.
using PreparedTable = std::map<TxId, PreparedEntry>;

// A key that marks an append: it is replaced by the tree's next sequence number when applied.
bool is_append_key(std::string_view key);

// The first half of SHA-256 over the value, and over the rows of a range (each row as its
// 4-byte big-endian key length, the key, its 4-byte value length and the value).
Hash16 key_hash(std::string_view value);
Hash16 range_hash(const std::vector<KeyValue>& rows);

// Whether the data read through the snapshot still matches the check.
SqlResult<bool> check_holds(const Check& check, const vellistor::ReadTxn& reader);

// Whether an entry other than `skip` writes a key of `tree` inside [start, end].
bool prepared_writes_in_range(const PreparedTable& table, std::optional<TxId> skip, std::string_view tree,
                              const Bound& start, const Bound& end);

// Whether the checks read what another entry writes, or the writes (appends left out) touch
// what another entry writes or read. The answer names the collision for diagnostics; none
// means no conflict.
std::optional<std::string> prepared_conflict(const PreparedTable& table, std::optional<TxId> skip,
                                             const std::vector<Check>& checks, const std::vector<Write>& writes);

// "key data/r1", "range data Included(\"a\")..Unbounded": a check as the diagnostics show it.
std::string check_text(const Check& check);
// "data/r1": a written key, its first 50 characters.
std::string write_text(const Write& write);

}  // namespace tarvik::spread
