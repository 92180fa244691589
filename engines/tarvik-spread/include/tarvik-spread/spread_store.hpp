#pragma once

// One member's share of a spread database: its own page-store file "<name>.vell" holding the
// rows of the slots it owns or copies, the transactions it has prepared, the layout it has
// installed and the slot exports it runs. Every operation that looks at the prepared table
// holds the prepared mutex while it does, so on one share they happen one after another. The
// writes of prepares, commits and decisions are made durable without it: each puts what it
// writes into the prepared table first (a prepare its entry, a commit keeps its entry, a
// one-member commit an entry of its own), marked settling, so that the checks of every later
// vote see them as they would see the written rows, and the callers of a busy share share one
// sync (see group_write.hpp). A vote planned under a layout this member has not installed yet
// waits for it before it takes the mutex, so that the share's other votes and outcomes go on
// meanwhile. The waiting reads never take the mutex: they look at a copy of the prepared table,
// replaced before the mutex is let go after each change, and wait only for rows it holds.
//
// Lock order: the transfer mutex, then the prepared mutex, then the page store's writer slot,
// then the exports mutex, then the layout lock (shared); the held copy's mutex comes after the
// prepared mutex, and nothing is taken while it is held. A group's writer takes the writer slot
// without the prepared mutex.
//
// Trees: "data" (rows, by slot), "_prepared" (txid -> prepared record), "_decisions" (txid ->
// "commit" or "abort", kept by the transaction's primary), "meta" (counter name -> decimal).

#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tarvik-spread/prepared.hpp"
#include "tarvik-spread/requests.hpp"
#include "tarvik-spread/slot_layout.hpp"
#include "tarvik-values/sql_error.hpp"
#include "vellistor/store.hpp"

namespace tarvik::spread {

class GroupWrite;

class SpreadStore {
 public:
  // Told after each commit of the last sequence number appended to each append-ordered tree.
  using AppendListener = std::function<void(const std::string& tree, std::uint64_t last)>;

  // Opens the file, or creates it when it does not exist, and reloads the transactions that
  // were prepared and not finished when the member stopped.
  static SqlResult<std::shared_ptr<SpreadStore>> open(const std::string& path);

  explicit SpreadStore(vellistor::Store store);
  ~SpreadStore();
  SpreadStore(const SpreadStore&) = delete;
  SpreadStore& operator=(const SpreadStore&) = delete;

  vellistor::Store& store() { return store_; }
  void set_append_listener(AppendListener listener);

  // ---- layout ----
  // `order` (the cluster state's apply index the layout was read at) keeps passes that overlap
  // from putting back an older layout: an install of a lower order than the last is dropped.
  // The version alone cannot tell them apart, since freezing slots leaves it as it was.
  // False when dropped.
  bool install_layout(std::uint64_t version, std::vector<std::uint8_t> owned, std::vector<std::uint8_t> copy,
                      std::vector<std::uint8_t> frozen, std::optional<std::uint64_t> order = std::nullopt);
  std::optional<SlotLayout> layout() const;
  // Non-zero when the key is served here for reads: only the owner serves them.
  std::uint8_t slot_state(std::string_view tree, std::string_view key) const;
  // Whether a write of the key may be prepared or applied here: by the owner or the copy
  // holder, and by neither while the slot is frozen.
  bool accepts_write(std::string_view tree, std::string_view key) const;
  // An operation planned under `asked` runs only under that layout. A member behind the
  // planner gets 5 s to catch up; one ahead refuses at once.
  SqlResult<void> check_layout_version(std::optional<std::uint64_t> asked) const;

  // ---- reads and votes ----
  SqlResult<std::optional<std::string>> get(std::optional<std::uint64_t> version, const std::string& tree,
                                            const std::string& key);
  SqlResult<std::vector<KeyValue>> scan(std::optional<std::uint64_t> version, const std::string& tree,
                                        const Bound& start, const Bound& end, bool reverse, std::uint64_t limit);
  SqlResult<bool> prepare(std::optional<std::uint64_t> version, TxId txid, MemberId primary,
                          const std::vector<Check>& checks, const std::vector<Write>& writes);
  SqlResult<bool> validate(std::optional<std::uint64_t> version, const std::vector<Check>& checks);
  SqlResult<bool> commit_one(std::optional<std::uint64_t> version, const std::vector<Check>& checks,
                             const std::vector<Write>& writes);
  // On the transaction's primary, asked after every other member has prepared: the checks and
  // writes of commit_one and the decision to commit `txid`, made durable in one write. False,
  // recording nothing, when a check no longer holds or a decision is already recorded (an
  // abort that recovery asked for meanwhile).
  // `on_held`, when given, is called once the checks have held and before anything is written;
  // from then until the commit ends, reads of its rows wait for it.
  SqlResult<bool> commit_deciding(std::optional<std::uint64_t> version, TxId txid, const std::vector<Check>& checks,
                                  const std::vector<Write>& writes, const std::function<void()>& on_held = {});
  // The values of the keys in order, stopping early (after at least one) once the reply would
  // pass `budget` bytes in the mesh's JSON form.
  SqlResult<std::vector<std::optional<std::string>>> get_many(std::optional<std::uint64_t> version,
                                                              const std::string& tree,
                                                              const std::vector<std::string>& keys,
                                                              std::size_t budget);
  // The same reads and vote, answered only when they can be without waiting: none, and
  // nothing read, while this member's layout is behind the asked version, a prepared
  // transaction holds a key read, or the prepared table is taken (a prepare may be writing
  // its record). The answers, when given, are those of the waiting forms.
  std::optional<SqlResult<std::optional<std::string>>> get_now(std::optional<std::uint64_t> version,
                                                               const std::string& tree, const std::string& key);
  std::optional<SqlResult<std::vector<std::optional<std::string>>>> get_many_now(
      std::optional<std::uint64_t> version, const std::string& tree, const std::vector<std::string>& keys,
      std::size_t budget);
  std::optional<SqlResult<bool>> validate_now(std::optional<std::uint64_t> version, const std::vector<Check>& checks);
  // ---- transactions sent in parts ----
  // Keeps one part under the txid; parts kept longer than a few minutes without their vote go.
  void stage(TxId txid, std::uint64_t part, std::vector<Check> checks, std::vector<Write> writes);
  // prepare and commit_one over parts 0..parts-1 joined in order; a missing part votes no.
  SqlResult<bool> prepare_staged(std::optional<std::uint64_t> version, TxId txid, MemberId primary,
                                 std::uint64_t parts);
  SqlResult<bool> commit_staged(std::optional<std::uint64_t> version, TxId txid, std::uint64_t parts);
  std::size_t staged_count();
  // Returns once no prepared transaction writes inside the range; 40001 after 5 s.
  SqlResult<void> wait_until_unheld(const std::string& tree, const Bound& start, const Bound& end);

  // ---- outcomes and counters ----
  // Applies a prepared transaction's writes. It answers once they can be read, before the
  // device holds them, unless they append: the prepared record stays durable until then, so
  // a crash that loses the commit leaves the transaction prepared, to be committed again from
  // its primary's decision.
  SqlResult<void> commit(TxId txid);
  SqlResult<void> abort(TxId txid);
  // The first decision recorded for the transaction stays; the answer is the one in force.
  SqlResult<bool> decide(TxId txid, bool commit);
  SqlResult<std::int64_t> reserve(const std::string& name, std::int64_t n, std::int64_t at_least);
  SqlResult<void> set_counter(const std::string& name, std::int64_t value);
  std::vector<PendingTx> pending();
  SqlResult<std::uint64_t> trim(const std::string& tree, std::uint64_t keep);

  // ---- slot transfer ----
  SqlResult<std::uint64_t> export_begin(const std::vector<std::uint64_t>& slots);
  SqlResult<std::vector<KeyValue>> export_page(std::uint64_t id, const std::optional<std::string>& after,
                                               std::uint64_t limit);
  // None while the slots are open to writes or prepared writes into them remain.
  SqlResult<std::optional<std::vector<KeyMaybeValue>>> export_dirty(std::uint64_t id);
  void export_end(std::uint64_t id);
  SqlResult<void> import(const std::vector<KeyMaybeValue>& entries);
  // False, deleting nothing, while this member still owns or copies one of the slots, or has
  // no layout.
  SqlResult<bool> drop_slots(const std::vector<std::uint64_t>& slots);
  SqlResult<std::uint64_t> delete_slot_rows(const std::vector<std::uint64_t>& slots);
  SqlResult<std::array<std::uint64_t, kSlotCount>> key_counts() const;

  // Writes waiting for the share's next commit, not yet taken into one (for tests).
  std::size_t writes_waiting() const;

 private:
  struct ExportSession {
    std::vector<std::uint64_t> slots;
    std::bitset<kSlotCount> in_slots;
    vellistor::ReadTxn snapshot;
    std::set<std::string> dirty;
  };

  // How long an operation planned under a layout this member has not installed yet waits for it.
  static constexpr auto kLayoutWait = std::chrono::seconds(5);
  // Whether an operation planned under `asked` would wait for this member's layout to catch up.
  bool layout_behind(std::optional<std::uint64_t> asked) const;
  // Returns once the layout is not behind `asked`, or at the deadline; takes no lock but the
  // layout's, a moment at a time.
  void wait_for_layout(std::optional<std::uint64_t> asked, std::chrono::steady_clock::time_point deadline) const;
  // check_layout_version's answer now, without waiting.
  SqlResult<void> layout_fits(std::optional<std::uint64_t> asked) const;
  // The prepared mutex, taken once the layout has caught up with `asked` or kLayoutWait has
  // passed: the wait happens without it.
  std::unique_lock<std::mutex> lock_prepared_at(std::optional<std::uint64_t> asked);
  // Whether a read of one of the keys would wait now for the prepared mutex or a prepared write.
  bool keys_held_now(const std::string& tree, const std::vector<std::string>& keys);
  // A served key's value, once the waits are over.
  SqlResult<std::optional<std::string>> read_served(const std::string& tree, const std::string& key);
  // The values of served keys in order, within the budget; `wait`: each key's wait for
  // prepared writes first (else the caller found none).
  SqlResult<std::vector<std::optional<std::string>>> read_served_many(const std::string& tree,
                                                                      const std::vector<std::string>& keys,
                                                                      std::size_t budget, bool wait);
  // The caller holds the prepared mutex, and the layout is not behind (or its wait is over).
  SqlResult<bool> validate_locked(std::optional<std::uint64_t> version, const std::vector<Check>& checks);
  // Made durable with whatever other writes wait then; called without the prepared mutex, with
  // the writes' entry in the prepared table marked settling. `prepared`: the record to drop;
  // `decided`: the transaction whose commit decision is recorded with them. Without `flush`,
  // the writes may return once readers see them and the store flushes them right after (see
  // GroupWrite::write).
  SqlResult<void> apply_writes(const std::vector<Write>& writes, std::optional<TxId> prepared,
                               std::optional<TxId> decided = std::nullopt, bool flush = true);
  // commit_one, and commit_deciding when `decided` is given.
  SqlResult<bool> commit_checked(std::optional<std::uint64_t> version, const std::vector<Check>& checks,
                                 const std::vector<Write>& writes, std::optional<TxId> decided,
                                 const std::function<void()>& on_held = {});
  // Waits, the lock held on the prepared mutex, while the transaction's entry settles; whether
  // it is prepared then.
  bool prepared_settled(std::unique_lock<std::mutex>& lock, TxId txid);
  // Version (as it is now; the caller has waited for it) and placement; the reason of a
  // refusal, or none.
  std::optional<std::string> vote_refusal(std::optional<std::uint64_t> version, const std::vector<Check>& checks,
                                          const std::vector<Write>* writes) const;
  void wake_waiters();
  // Publishes the prepared table to reads; called with the prepared mutex held.
  void publish_held();

  vellistor::Store store_;
  std::unique_ptr<GroupWrite> group_;

  // Deleting this share's rows of some slots and importing into it are kept apart: the deletion
  // works from keys it read earlier, so an import landing between its batches (a new transfer
  // of the same slots, once a timed-out drop was given up on) would lose rows it just brought.
  // Reads and commits, which take only the prepared mutex, wait for one batch at most.
  std::mutex transfer_mu_;

  std::mutex prepared_mu_;
  // Told whenever an entry stops settling or a decision is written.
  std::condition_variable prepared_cv_;
  PreparedTable prepared_;
  // Transactions whose decision is being written; guarded by the prepared mutex.
  std::set<TxId> deciding_;
  // A copy of the prepared table for reads, which wait only for the rows it holds: a read of
  // rows no transaction holds must not wait for the prepared mutex. Replaced, under the prepared mutex, whenever the table changes.
  std::mutex held_mu_;
  std::condition_variable held_cv_;
  std::shared_ptr<const PreparedTable> held_ = std::make_shared<const PreparedTable>();
  std::atomic<std::uint32_t> changes_{0};

  std::mutex listener_mu_;
  std::shared_ptr<AppendListener> append_listener_;

  mutable std::shared_mutex layout_mu_;
  std::optional<SlotLayout> layout_;
  std::uint64_t layout_order_ = 0;

  std::mutex exports_mu_;
  std::map<std::uint64_t, ExportSession> exports_;

  struct Staged {
    std::map<std::uint64_t, std::pair<std::vector<Check>, std::vector<Write>>> parts;
    std::chrono::steady_clock::time_point since;
  };
  // The parts taken out, joined, or none when one is missing.
  std::optional<std::pair<std::vector<Check>, std::vector<Write>>> take_staged(TxId txid, std::uint64_t parts);
  std::mutex staged_mu_;
  std::map<TxId, Staged> staged_;
};

}  // namespace tarvik::spread
