// Reads and the three votes of a member's share.

#include <cstdio>
#include <cstdlib>

#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-spread/spread_store.hpp"
#include "group_write.hpp"
#include "store_access.hpp"

namespace tarvik::spread {

using tarvik::from_store;

namespace {

// With TARVIK_DEBUG_CONFLICTS set, every refusing vote says why on standard error.
bool voted_no(const std::string& reason) {
  // The variable is read once, at the first refusal; setting it later has no effect, and an empty
  // value counts as set.
  static const bool on = std::getenv("TARVIK_DEBUG_CONFLICTS") != nullptr;
  if (on) std::fprintf(stderr, "dist: voted no: %s\n", reason.c_str());
  return false;
}

std::string version_text(std::optional<std::uint64_t> v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

SqlError serialization(std::string message) {
  return SqlError{std::string(sqlstate::serialization_failure), std::move(message)};
}

constexpr std::string_view kNotServed = "a key read or written is not served here (moved, frozen or not copied here)";

// Whether a range read still gives the rows it gave: the rows of the slots this share serves,
// as a scan here returns them. Rows it holds for other reasons (copies of another member's
// slots, leftovers of a transfer) never took part in the read.
SqlResult<bool> range_holds(const RangeCheck& r, const vellistor::ReadTxn& reader, const SpreadStore& share) {
  std::vector<KeyValue> rows;
  TARVIK_TRY(from_store(reader.scan(r.tree, store_bound(r.start), store_bound(r.end),
                                    [&](vellistor::BytesView key, const vellistor::ValueRef& ref) -> vellistor::Result<bool> {
                                      // Must skip the same rows as scan does, or the hash would
                                      // differ from that of an unchanged read.
                                      if (share.slot_state(r.tree, key) == 0) return false;
                                      rows.emplace_back(std::string(key), TARVIK_TRY(reader.read_value(ref)));
                                      return false;
                                    })));
  // A check that carries no hash does not hold, so it refuses the vote.
  return r.hash.has_value() && *r.hash == range_hash(rows);
}

// The first check that no longer holds, or none; a read failure is an error.
SqlResult<const Check*> first_changed(const std::vector<Check>& checks, const vellistor::ReadTxn& reader,
                                      const SpreadStore& share) {
  // The pointer returned points into the caller's list and is good only as long as that list is.
  for (const auto& c : checks) {
    const auto* r = std::get_if<RangeCheck>(&c);
    if (!TARVIK_TRY(r ? range_holds(*r, reader, share) : check_holds(c, reader))) return &c;
  }
  return nullptr;
}

}  // namespace

// Does not wait for a layout; the voting callers come through lock_prepared_at or have tested
// layout_behind. Range checks are not tested for slots, because range_holds leaves out rows not
// served here. A null writes means a vote that only reads.
std::optional<std::string> SpreadStore::vote_refusal(std::optional<std::uint64_t> version,
                                                     const std::vector<Check>& checks,
                                                     const std::vector<Write>* writes) const {
  if (!layout_fits(version)) return "layout version " + version_text(version) + " is not current";
  for (const auto& c : checks)
    if (const auto* k = std::get_if<KeyCheck>(&c); k && slot_state(k->tree, k->key) == 0)
      return std::string(kNotServed);
  if (writes)
    for (const auto& w : *writes)
      if (!accepts_write(w.tree, w.key)) return std::string(kNotServed);
  return std::nullopt;
}

SqlResult<std::optional<std::string>> SpreadStore::get(std::optional<std::uint64_t> version, const std::string& tree,
                                                       const std::string& key) {
  TARVIK_TRY(check_layout_version(version));
  const Bound at = Bound::included(key);
  // Waited for before the read is opened, so that the snapshot taken in read_served has the rows
  // of the transaction waited for.
  TARVIK_TRY(wait_until_unheld(tree, at, at));
  return read_served(tree, key);
}

SqlResult<std::optional<std::string>> SpreadStore::read_served(const std::string& tree, const std::string& key) {
  // Refused instead of answered as absent, since the row may exist on the member that serves the
  // slot now.
  if (slot_state(tree, key) == 0) return std::unexpected(serialization("this row moved to another server; run again"));
  vellistor::ReadTxn reader = store_.begin_read();
  return from_store(reader.get(tree, key));
}

bool SpreadStore::layout_behind(std::optional<std::uint64_t> asked) const {
  if (!asked) return false;
  std::shared_lock lock(layout_mu_);
  // Only an older layout counts as behind. With version 5 here, asking 6 gives true, while asking
  // 4 gives false and is left for layout_fits to refuse.
  return layout_ && layout_->version < *asked;
}

bool SpreadStore::keys_held_now(const std::string& tree, const std::vector<std::string>& keys) {
  std::unique_lock lock(prepared_mu_, std::try_to_lock);
  // True also stands for "cannot tell without waiting". The search goes through prepared_ and not
  // held_, so it also counts one-member commits that a waiting read would pass by.
  if (!lock) return true;
  for (const auto& key : keys) {
    const Bound at = Bound::included(key);
    if (prepared_writes_in_range(prepared_, std::nullopt, tree, at, at)) return true;
  }
  return false;
}

// An empty result means there is no answer without waiting, and is neither an absent row nor an
// error. The layout is tested first so that check_layout_version finds nothing to wait for.
std::optional<SqlResult<std::optional<std::string>>> SpreadStore::get_now(std::optional<std::uint64_t> version,
                                                                          const std::string& tree,
                                                                          const std::string& key) {
  if (layout_behind(version)) return std::nullopt;
  if (auto fits = check_layout_version(version); !fits) return std::unexpected(std::move(fits.error()));
  // Looked at before the store is read: a commit erases its entry only once its rows are written,
  // so a key found free here has them in the snapshot opened next.
  if (keys_held_now(tree, {key})) return std::nullopt;
  return read_served(tree, key);
}

std::optional<SqlResult<std::vector<std::optional<std::string>>>> SpreadStore::get_many_now(
    std::optional<std::uint64_t> version, const std::string& tree, const std::vector<std::string>& keys,
    std::size_t budget) {
  if (layout_behind(version)) return std::nullopt;
  if (auto fits = check_layout_version(version); !fits) return std::unexpected(std::move(fits.error()));
  if (keys_held_now(tree, keys)) return std::nullopt;
  return read_served_many(tree, keys, budget, false);
}

SqlResult<std::vector<KeyValue>> SpreadStore::scan(std::optional<std::uint64_t> version, const std::string& tree,
                                                   const Bound& start, const Bound& end, bool reverse,
                                                   std::uint64_t limit) {
  TARVIK_TRY(check_layout_version(version));
  TARVIK_TRY(wait_until_unheld(tree, start, end));
  std::vector<KeyValue> out;
  // The callback looks at the limit after adding a row, so without this line a limit of 0 would
  // return one row.
  if (limit == 0) return out;
  vellistor::ReadTxn reader = store_.begin_read();
  TARVIK_TRY(from_store(reader.scan(
      tree, store_bound(start), store_bound(end),
      [&](vellistor::BytesView key, const vellistor::ValueRef& ref) -> vellistor::Result<bool> {
        // Rows of slots not served here are skipped, not refused: a range spans members.
        if (slot_state(tree, key) == 0) return false;
        out.emplace_back(std::string(key), TARVIK_TRY(reader.read_value(ref)));
        return out.size() >= limit;
      },
      scan_order(reverse))));
  return out;
}

// The mutex is held from the checks until the entry is in the table, so of two conflicting votes
// the later one finds the earlier one's entry. True is returned only once the record is written.
SqlResult<bool> SpreadStore::prepare(std::optional<std::uint64_t> version, TxId txid, MemberId primary,
                                     const std::vector<Check>& checks, const std::vector<Write>& writes) {
  auto lock = lock_prepared_at(version);
  // A repeated prepare (a coordinator retrying after a lost answer) changes nothing.
  if (prepared_settled(lock, txid)) return true;
  // Comes after prepared_settled, whose wait may have released the lock long enough for another
  // layout to be installed.
  if (auto why = vote_refusal(version, checks, &writes)) return voted_no(*why);
  if (auto why = prepared_conflict(prepared_, txid, checks, writes))
    return voted_no("tx " + txid_hex(txid) + ": " + *why);
  {
    // Opened under the lock and after the conflict check: a transaction no longer in the table has
    // its rows in this snapshot, so a change to a row read shows up in one place or the other.
    vellistor::ReadTxn reader = store_.begin_read();
    if (const Check* c = TARVIK_TRY(first_changed(checks, reader, *this)))
      return voted_no("tx " + txid_hex(txid) + ": changed since read: " + check_text(*c));
  }
  const auto since = std::chrono::steady_clock::now();
  // One copy of the lists serves the record and then the entry.
  Prepared record{primary, checks, writes};
  // Encoded before the entry is built, as that moves both lists out of record.
  const std::string text = encode_prepared(record);
  // In the table before its record is durable, so that the votes meanwhile see its writes; the
  // reads' copy gets it once it is, as they would see it before.
  auto at = prepared_.emplace(txid, PreparedEntry{primary, std::move(record.checks), std::move(record.writes), since,
                                                  true})
                .first;
  // Other votes go on during the write. Calls for the same txid wait in prepared_settled while
  // settling is set, so none of them erases the entry that at points to.
  lock.unlock();
  const std::string key = txid_key(txid);
  auto written = group_->write([&](vellistor::WriteTxn& txn) { return from_store(txn.insert("_prepared", key, text)); });
  lock.lock();
  if (!written) {
    prepared_.erase(at);
    // Needed on failure as well: another transaction's publish_held may have copied this entry for
    // the reads while the lock was released.
    publish_held();
    prepared_cv_.notify_all();
    return std::unexpected(std::move(written.error()));
  }
  at->second.settling = false;
  publish_held();
  prepared_cv_.notify_all();
  return true;
}

// Leaves no entry behind, so a yes speaks only for the moment at which the lock was held.
SqlResult<bool> SpreadStore::validate(std::optional<std::uint64_t> version, const std::vector<Check>& checks) {
  auto lock = lock_prepared_at(version);
  return validate_locked(version, checks);
}

std::optional<SqlResult<bool>> SpreadStore::validate_now(std::optional<std::uint64_t> version,
                                                         const std::vector<Check>& checks) {
  if (layout_behind(version)) return std::nullopt;
  std::unique_lock lock(prepared_mu_, std::try_to_lock);
  // Empty means the vote could not be taken without waiting; it must not be taken for a refusal,
  // which is false.
  if (!lock) return std::nullopt;
  return validate_locked(version, checks);
}

// The caller holds prepared_mu_, which keeps prepared_ still between the conflict check and the
// snapshot.
SqlResult<bool> SpreadStore::validate_locked(std::optional<std::uint64_t> version, const std::vector<Check>& checks) {
  if (vote_refusal(version, checks, nullptr))
    return voted_no("layout version " + version_text(version) + " or a key read not served here");
  if (prepared_conflict(prepared_, std::nullopt, checks, {}))
    return voted_no("reads what another prepared transaction writes");
  vellistor::ReadTxn reader = store_.begin_read();
  if (const Check* c = TARVIK_TRY(first_changed(checks, reader, *this)))
    return voted_no("changed since read: " + check_text(*c));
  return true;
}

SqlResult<bool> SpreadStore::commit_one(std::optional<std::uint64_t> version, const std::vector<Check>& checks,
                                        const std::vector<Write>& writes) {
  return commit_checked(version, checks, writes, std::nullopt);
}

// The commit decision for txid is written in the same transaction as the rows. If on_held is
// given, it is called once reads are held back from these rows and before they are applied.
SqlResult<bool> SpreadStore::commit_deciding(std::optional<std::uint64_t> version, TxId txid,
                                             const std::vector<Check>& checks, const std::vector<Write>& writes,
                                             const std::function<void()>& on_held) {
  return commit_checked(version, checks, writes, txid, on_held);
}

SqlResult<bool> SpreadStore::commit_checked(std::optional<std::uint64_t> version, const std::vector<Check>& checks,
                                            const std::vector<Write>& writes, std::optional<TxId> decided,
                                            const std::function<void()>& on_held) {
  auto lock = lock_prepared_at(version);
  if (decided) {
    // A decision written meanwhile (recovery asking this primary to abort what it found
    // prepared) stands; this one waits for any being written and then looks.
    prepared_cv_.wait(lock, [&] { return !deciding_.contains(*decided); });
    vellistor::ReadTxn reader = store_.begin_read();
    if (auto v = TARVIK_TRY(from_store(reader.get("_decisions", txid_key(*decided))))) {
      // An error and not a no vote, since false would report a refusal for a transaction whose
      // commit is already recorded.
      if (*v == "commit")
        return std::unexpected(SqlError::internal("a transaction's commit was decided before its primary voted"));
      return voted_no("tx " + txid_hex(*decided) + ": an abort was decided first");
    }
  }
  if (auto why = vote_refusal(version, checks, &writes)) return voted_no(*why);
  if (prepared_conflict(prepared_, std::nullopt, checks, writes))
    return voted_no("touches what another prepared transaction writes");
  {
    vellistor::ReadTxn reader = store_.begin_read();
    if (const Check* c = TARVIK_TRY(first_changed(checks, reader, *this)))
      return voted_no("changed since read: " + check_text(*c));
  }
  // With nothing to write the passed checks are the whole vote. A deciding commit goes on even
  // without writes, because its decision still has to be recorded.
  if (writes.empty() && !decided) return true;
  // Its writes stand in the table while they are applied, so that the votes meanwhile see them
  // as rows already written. Reads do not wait for them, as they never did, unless the
  // coordinator lets later transactions read meanwhile.
  const bool holds_reads = decided && on_held;
  PreparedEntry entry;
  entry.writes = writes;
  entry.since = std::chrono::steady_clock::now();
  entry.settling = true;
  // Keeps the entry out of pending and, unless holds_reads is set, out of the table that reads
  // wait on.
  entry.one_member = true;
  entry.holds_reads = holds_reads;
  // The entry gets an id of its own even when decided is known, so commit or abort for that
  // transaction does not find it. The loop matters because emplace would not replace an entry
  // already under that id.
  TxId id = random_txid();
  while (prepared_.contains(id)) id = random_txid();
  auto at = prepared_.emplace(id, std::move(entry)).first;
  // Makes decide wait for this transaction, so that it then finds the decision written here
  // instead of recording another.
  if (decided) deciding_.insert(*decided);
  if (holds_reads) publish_held();
  lock.unlock();
  // Published first, since others may start reading as soon as this is called; run without
  // prepared_mu_, so it may call back into the share.
  if (holds_reads) on_held();
  auto applied = apply_writes(at->second.writes, std::nullopt, decided);
  lock.lock();
  // Erased only after the rows can be read, so a later vote meets either the entry or the new
  // rows. A failed write is erased too, which frees its rows.
  prepared_.erase(at);
  if (decided) deciding_.erase(*decided);
  // Also done after a failure, or reads would go on waiting for rows that nobody is going to
  // write.
  if (holds_reads) publish_held();
  prepared_cv_.notify_all();
  if (!applied) return std::unexpected(std::move(applied.error()));
  return true;
}

}  // namespace tarvik::spread
