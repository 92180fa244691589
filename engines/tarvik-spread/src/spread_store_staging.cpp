// Reads of many keys at once and transactions that come in several parts: what one statement
// writes to a member may not fit the frame of one call.

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-spread/spread_store.hpp"
#include "store_access.hpp"
#include "vellistor/try.hpp"

namespace tarvik::spread {

using tarvik::from_store;

namespace {

// Parts whose vote never came (a coordinator that stopped half way) are let go after this.
constexpr auto kStagedLifetime = std::chrono::minutes(5);

// An upper bound on a byte string's length as the mesh writes it: a list of decimal bytes.
std::size_t json_bytes_size(std::size_t n) { return 4 * n + 2; }

}  // namespace

// The result may be shorter than keys when the budget runs out; it then answers the first keys in
// the order asked, and the caller has to ask for the rest.
SqlResult<std::vector<std::optional<std::string>>> SpreadStore::get_many(std::optional<std::uint64_t> version,
                                                                         const std::string& tree,
                                                                         const std::vector<std::string>& keys,
                                                                         std::size_t budget) {
  TARVIK_TRY(check_layout_version(version));
  return read_served_many(tree, keys, budget, true);
}

SqlResult<std::vector<std::optional<std::string>>> SpreadStore::read_served_many(const std::string& tree,
                                                                                 const std::vector<std::string>& keys,
                                                                                 std::size_t budget, bool wait) {
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  std::size_t size = 2;
  for (const auto& key : keys) {
    // get_many_now passes false, having looked for held keys itself, so that this loop does not
    // sleep.
    if (wait) {
      const Bound at = Bound::included(key);
      TARVIK_TRY(wait_until_unheld(tree, at, at));
    }
    if (slot_state(tree, key) == 0)
      return std::unexpected(SqlError{std::string(sqlstate::serialization_failure),
                                      "this row moved to another server; run again"});
    // Opened after the wait, so the snapshot has the rows of a transaction that was waited for.
    // Each key gets its own snapshot, so two values of one answer may come from different moments.
    vellistor::ReadTxn reader = store_.begin_read();
    auto v = TARVIK_TRY(from_store(reader.get(tree, key)));
    // A 10-byte value counts 4 * 10 + 2 + 1 = 43 and an absent one 5. With a budget of 80, two
    // such values reach 45 and then 88, so only the first is returned.
    size += (v ? json_bytes_size(v->size()) : 4) + 1;
    // The first value is returned even when it alone exceeds the budget; otherwise a caller asking
    // again for the rest would get no further.
    if (!out.empty() && size > budget) break;
    out.push_back(std::move(v));
  }
  return out;
}

void SpreadStore::stage(TxId txid, std::uint64_t part, std::vector<Check> checks, std::vector<Write> writes) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(staged_mu_);
  // The transaction being staged is spared however old its parts are. Nothing else expires parts,
  // so old ones stay until the next call of stage.
  std::erase_if(staged_, [&](const auto& e) { return e.first != txid && now - e.second.since > kStagedLifetime; });
  auto& s = staged_[txid];
  s.since = now;
  // A part sent twice replaces its earlier copy instead of adding its writes a second time.
  s.parts[part] = {std::move(checks), std::move(writes)};
}

std::optional<std::pair<std::vector<Check>, std::vector<Write>>> SpreadStore::take_staged(TxId txid,
                                                                                          std::uint64_t parts) {
  Staged s;
  {
    std::lock_guard lock(staged_mu_);
    auto it = staged_.find(txid);
    if (it == staged_.end()) return std::nullopt;
    // Moved out so that the joining below runs without staged_mu_. The parts are used up even if
    // they turn out to be incomplete.
    s = std::move(it->second);
    staged_.erase(it);
  }
  // The part numbers are distinct, so the right count and the right highest number prove that none
  // is missing. For 3 parts, 0, 1, 2 pass, while 0, 1, 3 have the count but end in 3 instead of 2.
  if (s.parts.size() != parts || (parts > 0 && s.parts.rbegin()->first != parts - 1)) return std::nullopt;
  std::pair<std::vector<Check>, std::vector<Write>> joined;
  for (auto& [_, p] : s.parts) {
    joined.first.insert(joined.first.end(), std::make_move_iterator(p.first.begin()),
                        std::make_move_iterator(p.first.end()));
    joined.second.insert(joined.second.end(), std::make_move_iterator(p.second.begin()),
                         std::make_move_iterator(p.second.end()));
  }
  return joined;
}

SqlResult<bool> SpreadStore::prepare_staged(std::optional<std::uint64_t> version, TxId txid, MemberId primary,
                                            std::uint64_t parts) {
  {
    // A repeated vote (a coordinator retrying after a lost answer) finds its parts gone.
    std::unique_lock lock(prepared_mu_);
    if (prepared_settled(lock, txid)) return true;
  }
  auto joined = take_staged(txid, parts);
  // Missing parts are a no vote, not an error. prepare looks for txid again, because the lock was
  // dropped after the check above.
  if (!joined) return false;
  return prepare(version, txid, primary, joined->first, joined->second);
}

SqlResult<bool> SpreadStore::commit_staged(std::optional<std::uint64_t> version, TxId txid, std::uint64_t parts) {
  // The first call uses the parts up, so another one without new staging returns false, whatever
  // the first returned.
  auto joined = take_staged(txid, parts);
  if (!joined) return false;
  return commit_one(version, joined->first, joined->second);
}

std::size_t SpreadStore::staged_count() {
  std::lock_guard lock(staged_mu_);
  return staged_.size();
}

}  // namespace tarvik::spread
