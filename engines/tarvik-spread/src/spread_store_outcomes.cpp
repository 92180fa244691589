// The second phase of a distributed commit on a member's share, the decisions its primary
// keeps, the database's counters and the trimming of append-ordered trees.

#include <algorithm>
#include <charconv>

#include "tarvik-storage/storage_tx.hpp"
#include "tarvik-spread/spread_store.hpp"
#include "group_write.hpp"
#include "store_access.hpp"

namespace tarvik::spread {

using tarvik::from_store;

SqlResult<void> SpreadStore::commit(TxId txid) {
  std::unique_lock lock(prepared_mu_);
  if (!prepared_settled(lock, txid)) return {};
  auto it = prepared_.find(txid);
  // The entry keeps holding its rows while they are applied; the transaction's other calls wait.
  it->second.settling = true;
  lock.unlock();
  // The second phase need not wait for the device: its prepared record is durable here and the
  // commit decision at the transaction's primary, which keeps it, so a crash that loses this
  // write leaves the record to be read back at the restart and committed again from that
  // decision, as a commit that never arrived is. Rows read meanwhile are those it wrote, and
  // the next write of this share waits for the flush. An append is the exception: the
  // sequence number it takes depends on what was committed before it, and written again
  // after other prepared transactions settle it could come out under another number than the
  // one readers saw.
  const bool appends = std::any_of(it->second.writes.begin(), it->second.writes.end(),
                                   [](const Write& w) { return is_append_key(w.key); });
  auto applied = apply_writes(it->second.writes, txid, std::nullopt, appends);
  lock.lock();
  it->second.settling = false;
  if (!applied) {
    // The entry and its record stay: the transaction is still prepared, and a later commit
    // tries again.
    prepared_cv_.notify_all();
    return applied;
  }
  prepared_.erase(it);
  publish_held();
  wake_waiters();
  return {};
}

SqlResult<void> SpreadStore::abort(TxId txid) {
  {
    // Parts of a transaction whose prepare never came are of no more use.
    std::lock_guard lock(staged_mu_);
    staged_.erase(txid);
  }
  std::unique_lock lock(prepared_mu_);
  const bool had = prepared_settled(lock, txid) && prepared_.erase(txid) > 0;
  if (had) publish_held();
  lock.unlock();
  if (had) {
    const std::string key = txid_key(txid);
    auto dropped = group_->write([&](vellistor::WriteTxn& txn) -> SqlResult<void> {
      TARVIK_TRY(from_store(txn.erase("_prepared", key)));
      return {};
    });
    if (!dropped) {
      // The rows are free in memory already; the record goes at the next open.
      wake_waiters();
      return dropped;
    }
  }
  wake_waiters();
  return {};
}

SqlResult<bool> SpreadStore::decide(TxId txid, bool commit) {
  std::unique_lock lock(prepared_mu_);
  // Two decisions of one transaction are written one after the other: the second finds the first.
  prepared_cv_.wait(lock, [&] { return !deciding_.contains(txid); });
  const std::string key = txid_key(txid);
  {
    vellistor::ReadTxn reader = store_.begin_read();
    if (auto v = TARVIK_TRY(from_store(reader.get("_decisions", key)))) return *v == "commit";
  }
  deciding_.insert(txid);
  lock.unlock();
  auto written = group_->write(
      [&](vellistor::WriteTxn& txn) { return from_store(txn.insert("_decisions", key, commit ? "commit" : "abort")); });
  lock.lock();
  deciding_.erase(txid);
  prepared_cv_.notify_all();
  if (!written) return std::unexpected(std::move(written.error()));
  return commit;
}

namespace {

// A counter that does not read as a signed decimal counts as 0.
std::int64_t counter_value(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

SqlResult<std::int64_t> SpreadStore::reserve(const std::string& name, std::int64_t n, std::int64_t at_least) {
  std::lock_guard lock(prepared_mu_);
  vellistor::WriteTxn txn = TARVIK_TRY(from_store(store_.begin_write()));
  const auto stored = TARVIK_TRY(from_store(txn.get("meta", name)));
  const std::int64_t current = std::max(stored ? counter_value(*stored) : 0, at_least);
  std::int64_t first = 0, last = 0;
  if (__builtin_add_overflow(current, 1, &first) || __builtin_add_overflow(current, n, &last))
    return std::unexpected(SqlError{std::string(sqlstate::numeric_value_out_of_range), "sequence " + name + " is exhausted"});
  TARVIK_TRY(from_store(txn.insert("meta", name, std::to_string(last))));
  TARVIK_TRY(from_store(txn.commit()));
  return first;
}

SqlResult<void> SpreadStore::set_counter(const std::string& name, std::int64_t value) {
  std::lock_guard lock(prepared_mu_);
  vellistor::WriteTxn txn = TARVIK_TRY(from_store(store_.begin_write()));
  TARVIK_TRY(from_store(txn.insert("meta", name, std::to_string(value))));
  return from_store(txn.commit());
}

std::vector<PendingTx> SpreadStore::pending() {
  std::lock_guard lock(prepared_mu_);
  const auto now = std::chrono::steady_clock::now();
  std::vector<PendingTx> out;
  out.reserve(prepared_.size());
  for (const auto& [id, e] : prepared_) {
    if (e.one_member) continue;
    const auto age = now > e.since ? std::chrono::duration_cast<std::chrono::milliseconds>(now - e.since)
                                   : std::chrono::milliseconds(0);
    out.push_back(PendingTx{id, e.primary, age});
  }
  return out;
}

SqlResult<std::uint64_t> SpreadStore::trim(const std::string& tree, std::uint64_t keep) {
  std::lock_guard lock(prepared_mu_);
  std::optional<std::string> last;
  std::vector<std::string> doomed;
  {
    vellistor::ReadTxn reader = store_.begin_read();
    TARVIK_TRY(from_store(reader.scan(
        tree, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
        [&](vellistor::BytesView key, const vellistor::ValueRef&) -> vellistor::Result<bool> {
          last = std::string(key);
          return true;
        },
        scan_order(true))));
    if (!last || last->size() != 8) return 0;
    const std::uint64_t seq = sequence_of(*last);
    if (seq <= keep) return 0;
    const std::uint64_t cut = seq - keep;
    const std::string cutoff = sequence_key(cut);
    TARVIK_TRY(from_store(reader.scan(tree, vellistor::KeyBound::unbounded(), vellistor::KeyBound::included(cutoff),
                                      [&](vellistor::BytesView key, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                                        doomed.emplace_back(key);
                                        return false;
                                      })));
  }
  if (doomed.empty()) return 0;
  vellistor::WriteTxn txn = TARVIK_TRY(from_store(store_.begin_write()));
  for (const auto& k : doomed) TARVIK_TRY(from_store(txn.erase(tree, k)));
  TARVIK_TRY(from_store(txn.commit()));
  return doomed.size();
}

}  // namespace tarvik::spread
