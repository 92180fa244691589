#pragma once

// What the engine's handle of a spread database needs of the distributed layer. The cluster
// code implements these over an installed layout; the engine never reaches members otherwise.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/key_range.hpp"

namespace tarvik::inline storage {

using MemberId = std::uint64_t;
using Hash16 = std::array<std::uint8_t, 16>;

// A read that a prepared transaction asks a member to confirm. The hash is the first half of a
// SHA-256 digest over what was read; a Key check has none when the key was absent.
struct KeyCheck {
  std::string tree;
  std::string key;
  std::optional<Hash16> hash;
  friend bool operator==(const KeyCheck&, const KeyCheck&) = default;
};
struct RangeCheck {
  std::string tree;
  Bound start;
  Bound end;
  std::optional<Hash16> hash;
  friend bool operator==(const RangeCheck&, const RangeCheck&) = default;
};
using Check = std::variant<KeyCheck, RangeCheck>;

struct SpreadRead {
  MemberId member = 0;
  Check check;
};

// One write of a spread transaction; a missing value deletes the key.
struct SpreadWrite {
  std::string tree;
  std::string key;
  std::optional<std::string> value;
  friend bool operator==(const SpreadWrite&, const SpreadWrite&) = default;
};

class Participant {
 public:
  virtual ~Participant() = default;
  // 08006 when the member does not answer; 40001 when the key is not served there or the
  // layout version differs.
  virtual std::expected<std::optional<std::string>, SqlError> get(const std::string& tree,
                                                                  const std::string& key) = 0;
  virtual std::expected<std::vector<std::pair<std::string, std::string>>, SqlError> scan(
      const std::string& tree, const Bound& start, const Bound& end, bool reverse,
      std::size_t limit) = 0;
  // Deletes the oldest records of the tree beyond the newest `keep`.
  virtual std::expected<std::uint64_t, SqlError> trim(const std::string& tree,
                                                      std::uint64_t keep) = 0;
  // Raises the stored counter to at least `minimum`, then reserves `count` values; returns the
  // first of them.
  virtual std::expected<std::int64_t, SqlError> reserve(const std::string& sequence,
                                                        std::uint64_t count,
                                                        std::int64_t minimum) = 0;
  virtual std::expected<void, SqlError> set_counter(const std::string& sequence,
                                                    std::int64_t value) = 0;
};

// None of these operations fails.
class ShardReader {
 public:
  virtual ~ShardReader() = default;
  virtual MemberId owner(const std::string& tree, const std::string& key) const = 0;
  // For "data" the distinct slot owners ascending; for any other tree the owner of slot 0.
  virtual std::vector<MemberId> members(const std::string& tree) const = 0;
  virtual std::shared_ptr<Participant> participant(MemberId member) const = 0;
  virtual std::optional<MemberId> copy_holder(const std::string& tree,
                                              const std::string& key) const = 0;
  virtual bool ready() const = 0;
};

// Per member: the checks it must confirm and the writes it applies.
struct CommitPlan {
  std::vector<std::pair<MemberId, std::vector<Check>>> reads;
  std::vector<std::pair<MemberId, std::vector<SpreadWrite>>> writes;
  // When given, called at most once, on the committing thread, as soon as every check has held
  // and every write is held where it will be applied: from then on reads of those rows wait for
  // the outcome, and a later commit that asks any of the same members waits for the decision.
  // A transaction that keeps others out for its whole run can let them in then, while its
  // decision is written. Not called when the commit asks one member only.
  std::function<void()> on_held;
};

enum class SpreadCommit { Committed, Refused };

// Groups a spread transaction's reads by the member that served them and its writes by the
// member that owns each key (and the member that holds the key's copy, when there is one).
// Writes are taken in write-set order: trees ascending, then keys ascending; nullopt deletes.
// Reads are taken in the order they were made; when nothing is written, a last read of one key
// is left out, since it already saw the state that the earlier reads are checked against.
using SpreadWriteSet = std::map<std::string, std::map<std::string, std::optional<std::string>>>;
CommitPlan build_spread_commit_plan(const ShardReader& reader, const std::vector<SpreadRead>& reads,
                                    const SpreadWriteSet& writes);

// The distributed commit: nothing is applied on any member unless the answer is Committed.
// A write whose key begins with 0xFF 0xFF "append" is stored under the tree's next sequence
// key instead of its own.
using SpreadCommitFn =
    std::function<std::expected<SpreadCommit, SqlError>(const ShardReader&, const CommitPlan&)>;

// The distributed layer installs its commit here when the node starts; until then spread
// commits answer 08006.
void set_spread_commit(SpreadCommitFn fn);
std::expected<SpreadCommit, SqlError> commit_spread_transaction(const ShardReader& reader,
                                                                const CommitPlan& plan);

// The id of the last distributed transaction drawn on this thread, kept by the distributed
// commit for the messages about refused commits; none before the first.
std::optional<Hash16>& last_spread_transaction_id();

// The prefix of keys that a spread commit replaces by the tree's next sequence key.
inline const std::string& spread_append_marker() {
  static const std::string m = std::string("\xff\xff", 2) + "append";
  return m;
}

}  // namespace tarvik::storage
