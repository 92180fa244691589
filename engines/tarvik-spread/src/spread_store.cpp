/*
 * Opens a member's share, keeps its slot layout and applies lists of writes through the group
 * writer. Rows held by unfinished transactions are known in two places: prepared_, under
 * prepared_mu_, is what votes look at, and held_, a read-only table under held_mu_, is what reads
 * wait on; publish_held copies the first into the second. Where both mutexes are needed,
 * prepared_mu_ is taken first. Committed writes pass through apply_writes, which writes one
 * transaction, then marks running exports and then tells the append listener.
 */
#include "tarvik-spread/spread_store.hpp"

#include <filesystem>
#include <thread>

#include "tarvik-storage/storage_tx.hpp"
#include "group_write.hpp"
#include "store_access.hpp"

namespace tarvik::spread {

using tarvik::from_store;

// The group writer is built on the member store_, as the parameter has been moved from by then;
// store_ therefore has to be declared before group_.
SpreadStore::SpreadStore(vellistor::Store store)
    : store_(std::move(store)), group_(std::make_unique<GroupWrite>(store_)) {}

SpreadStore::~SpreadStore() = default;

std::size_t SpreadStore::writes_waiting() const { return group_->waiting(); }

// The lock is held on entry and on return but released while waiting, so whatever a caller read
// from prepared_ before the call may be out of date. False means the entry is absent, which
// includes the case where the call that was settling it has just erased it.
bool SpreadStore::prepared_settled(std::unique_lock<std::mutex>& lock, TxId txid) {
  for (;;) {
    auto it = prepared_.find(txid);
    if (it == prepared_.end()) return false;
    if (!it->second.settling) return true;
    prepared_cv_.wait(lock);
  }
}

SqlResult<std::shared_ptr<SpreadStore>> SpreadStore::open(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw; a status that cannot be read counts as not existing,
  // and the path then goes to create_path.
  const bool exists = std::filesystem::exists(std::filesystem::status(path, ec));
  auto opened = exists ? vellistor::Store::open_path(path) : vellistor::Store::create_path(path);
  auto share = std::make_shared<SpreadStore>(TARVIK_TRY(from_store(std::move(opened))));

  vellistor::ReadTxn reader = share->store_.begin_read();
  // Restored entries are dated back by kRestoredAge, so pending reports them with at least that
  // age from the first call on.
  const auto restored = std::chrono::steady_clock::now() - kRestoredAge;
  std::optional<SqlError> bad;
  TARVIK_TRY(from_store(reader.scan(
      "_prepared", vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
      [&](vellistor::BytesView key, const vellistor::ValueRef& ref) -> vellistor::Result<bool> {
        const auto id = txid_from_key(key);
        if (!id) {
          // A callback that returns true ends the scan without an error, so the fault is kept in
          // bad and returned after the scan.
          bad = SqlError{std::string(sqlstate::data_corrupted), "a malformed prepared record"};
          return true;
        }
        auto p = decode_prepared(TARVIK_TRY(reader.read_value(ref)));
        if (!p) {
          bad = std::move(p.error());
          return true;
        }
        share->prepared_.emplace(*id, PreparedEntry{p->primary, std::move(p->checks), std::move(p->writes), restored});
        return false;
      })));
  if (bad) return std::unexpected(std::move(*bad));
  // No lock is needed, as no other thread has the share yet. The whole table can be copied without
  // publish_held's filter, because one-member commits write no "_prepared" record.
  share->held_ = std::make_shared<const PreparedTable>(share->prepared_);
  return share;
}

void SpreadStore::set_append_listener(AppendListener listener) {
  auto fresh = std::make_shared<AppendListener>(std::move(listener));
  std::shared_ptr<AppendListener> old;
  {
    // The replaced listener is destroyed after the mutex is released, so its destructor does not
    // run under the lock. An apply_writes that has already copied the old pointer can still call
    // it after this returns.
    std::lock_guard lock(listener_mu_);
    old = std::exchange(append_listener_, std::move(fresh));
  }
}

// commit calls this with prepared_mu_ held, so it must not lock that mutex itself.
void SpreadStore::wake_waiters() {
  changes_.fetch_add(1);
  prepared_cv_.notify_all();
  {
    std::lock_guard lock(held_mu_);  // a read between its check and its wait still wakes
  }
  held_cv_.notify_all();
}

// The caller must hold prepared_mu_, since the whole of prepared_ is walked here.
void SpreadStore::publish_held() {
  // Reads never waited for a one-member commit's rows, and its entry leaves the table without
  // a word to them, unless it holds them for a coordinator that let others in early.
  auto table = std::make_shared<PreparedTable>();
  for (const auto& [id, e] : prepared_)
    if (!e.one_member || e.holds_reads) table->emplace_hint(table->end(), id, e);
  std::shared_ptr<const PreparedTable> copy = std::move(table);
  {
    std::lock_guard lock(held_mu_);
    // The swap leaves the old table in copy, which is let go only after held_mu_ is released.
    held_.swap(copy);
  }
  held_cv_.notify_all();
}

// ---- layout --------------------------------------------------------------------------------

bool SpreadStore::install_layout(std::uint64_t version, std::vector<std::uint8_t> owned,
                                 std::vector<std::uint8_t> copy, std::vector<std::uint8_t> frozen,
                                 std::optional<std::uint64_t> order) {
  {
    std::unique_lock lock(layout_mu_);
    // An order equal to the last one is accepted, a smaller one changes nothing: after 7, a second
    // 7 is installed and 6 returns false. Without an order the layout is installed whatever its
    // version.
    if (order) {
      if (*order < layout_order_) return false;
      layout_order_ = *order;
    }
    layout_ = SlotLayout{std::move(owned), std::move(copy), std::move(frozen), version};
  }
  wake_waiters();
  return true;
}

std::optional<SlotLayout> SpreadStore::layout() const {
  std::shared_lock lock(layout_mu_);
  return layout_;
}

// 0 means the key is not served here, and reads refuse or skip it. Other trees, and all keys
// before a first layout, count as served.
std::uint8_t SpreadStore::slot_state(std::string_view tree, std::string_view key) const {
  if (tree != "data") return 1;
  std::shared_lock lock(layout_mu_);
  if (!layout_) return 1;
  return SlotLayout::at(layout_->owned, data_slot(key));
}

bool SpreadStore::accepts_write(std::string_view tree, std::string_view key) const {
  if (tree != "data") return true;
  std::shared_lock lock(layout_mu_);
  if (!layout_) return true;
  const std::size_t s = data_slot(key);
  // A slot with owned 0, copy 1 and frozen 0 takes writes although slot_state gives 0 and reads of
  // it are refused.
  if (SlotLayout::at(layout_->owned, s) == 0 && SlotLayout::at(layout_->copy, s) != 1) return false;
  return SlotLayout::at(layout_->frozen, s) == 0;
}

// Returns silently at the deadline too, so callers have to test the version afterwards.
void SpreadStore::wait_for_layout(std::optional<std::uint64_t> asked,
                                  std::chrono::steady_clock::time_point deadline) const {
  while (layout_behind(asked) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

SqlResult<void> SpreadStore::layout_fits(std::optional<std::uint64_t> asked) const {
  if (!asked) return {};
  std::shared_lock lock(layout_mu_);
  // Any difference is refused, not only an older layout. With version 5 here, asking 4 fails at
  // once, since waiting cannot bring 4 back, while asking 6 first waits up to kLayoutWait for an
  // install.
  if (layout_ && layout_->version != *asked)
    return std::unexpected(SqlError{std::string(sqlstate::serialization_failure),
                                    "the database's layout changed (version " + std::to_string(layout_->version) +
                                        " here, " + std::to_string(*asked) + " asked); run again"});
  return {};
}

SqlResult<void> SpreadStore::check_layout_version(std::optional<std::uint64_t> asked) const {
  wait_for_layout(asked, std::chrono::steady_clock::now() + kLayoutWait);
  return layout_fits(asked);
}

std::unique_lock<std::mutex> SpreadStore::lock_prepared_at(std::optional<std::uint64_t> asked) {
  const auto deadline = std::chrono::steady_clock::now() + kLayoutWait;
  for (;;) {
    // Waited for without prepared_mu_, so other votes go on meanwhile. The lock is returned even
    // when the deadline passes with the layout still behind; vote_refusal then turns the vote
    // down.
    wait_for_layout(asked, deadline);
    std::unique_lock lock(prepared_mu_);
    // The layout may have moved between the wait and the lock; the vote looks at it again.
    if (!layout_behind(asked) || std::chrono::steady_clock::now() >= deadline) return lock;
  }
}

// ---- held rows and applying writes ------------------------------------------------------------

SqlResult<void> SpreadStore::wait_until_unheld(const std::string& tree, const Bound& start, const Bound& end) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::unique_lock lock(held_mu_);
  for (;;) {
    // held_ is read anew on each turn, because publish_held replaces the pointer while the wait
    // has the mutex released.
    if (!prepared_writes_in_range(*held_, std::nullopt, tree, start, end)) return {};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return std::unexpected(SqlError{std::string(sqlstate::serialization_failure),
                                      "rows are held by a transaction that has not finished; try again"});
    // Whole milliseconds, a fraction counted as a full one, so the last wait reaches the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    held_cv_.wait_for(lock, left);
  }
}

// The rows, the removal of the prepared record and the decision go into one transaction, so a
// crash cannot leave the rows in place with the record still there, or a decision without its
// rows.
SqlResult<void> SpreadStore::apply_writes(const std::vector<Write>& writes, std::optional<TxId> prepared,
                                          std::optional<TxId> decided, bool flush) {
  std::vector<std::pair<std::string, std::uint64_t>> appended;
  const GroupWrite::Fill fill = [&](vellistor::WriteTxn& txn) -> SqlResult<void> {
    // Cleared first, so that running fill again does not continue the numbers of an earlier run.
    appended.clear();
    for (const auto& w : writes) {
      if (is_append_key(w.key)) {
        // The log's end is looked up once per tree: the appends after the first follow it. A
        // group's earlier writes are in the transaction, so its appends follow theirs.
        auto it = std::find_if(appended.begin(), appended.end(), [&](const auto& p) { return p.first == w.tree; });
        // An empty tree leaves this at 0 and its first append gets 1. If the last key is 41, two
        // appends get 42 and 43, and the listener is told 43 once.
        std::uint64_t last = 0;
        if (it != appended.end()) {
          last = it->second;
        } else {
          TARVIK_TRY(from_store(txn.scan(
              w.tree, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
              [&](vellistor::BytesView key, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                if (key.size() == 8) last = sequence_of(key);
                return true;
              },
              scan_order(true))));
        }
        const std::uint64_t next = last + 1;
        TARVIK_TRY(from_store(txn.insert(w.tree, sequence_key(next), w.value.value_or(std::string()))));
        if (it != appended.end()) it->second = next;
        else appended.emplace_back(w.tree, next);
        continue;
      }
      // A write without a value deletes the key.
      if (w.value) TARVIK_TRY(from_store(txn.insert(w.tree, w.key, *w.value)));
      else TARVIK_TRY(from_store(txn.erase(w.tree, w.key)));
    }
    if (prepared) TARVIK_TRY(from_store(txn.erase("_prepared", txid_key(*prepared))));
    if (decided) TARVIK_TRY(from_store(txn.insert("_decisions", txid_key(*decided), "commit")));
    return {};
  };
  // On failure this returns here, so no export is marked and no listener called.
  TARVIK_TRY(group_->write(fill, flush));
  // Marked once the rows can be read: an export whose snapshot came earlier finds them here,
  // and one begun after it has them in its snapshot (it takes it under the exports mutex).
  {
    std::lock_guard lock(exports_mu_);
    if (!exports_.empty())
      for (const auto& w : writes)
        if (w.tree == "data" && !is_append_key(w.key)) {
          const std::size_t s = data_slot(w.key);
          for (auto& [id, e] : exports_)
            if (e.in_slots.test(s)) e.dirty.insert(w.key);
        }
  }

  std::shared_ptr<AppendListener> listener;
  {
    std::lock_guard lock(listener_mu_);
    // Copied under the lock and called outside it, so a listener may replace itself without a
    // deadlock and stays alive during the call.
    listener = append_listener_;
  }
  if (listener && *listener)
    for (const auto& [tree, last] : appended) (*listener)(tree, last);
  return {};
}

}  // namespace tarvik::spread
