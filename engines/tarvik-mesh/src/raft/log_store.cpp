/*
 * Persists a Raft member's hard state, snapshot and log in one store, with a tree for each.
 * save_raft_state writes what a Ready carries in a single transaction, so its parts are stored
 * together or not at all, and load_raft_state reads the trees back into a StoredRaft. Log keys are
 * big-endian indexes, which lets both ends of the log be trimmed with bounded scans.
 */
#include "tarvik-mesh/raft/log_store.hpp"

#include <sys/stat.h>

#include <cassert>
#include <vector>

#include "tarvik-mesh/raft/raft_json.hpp"
#include "tarvik-text/bytes.hpp"
#include "vellistor/disk.hpp"

namespace tarvik::mesh {

namespace {

constexpr std::string_view kHardTree = "hard";
constexpr std::string_view kHardKey = "hard";
constexpr std::string_view kSnapshotTree = "snapshot";
constexpr std::string_view kSnapshotKey = "snapshot";
constexpr std::string_view kLogTree = "log";

// Big-endian bytes sort in numeric order: 255 ends in 00 FF and comes before 256, which ends in 01
// 00. Little-endian keys would break the range bounds used below.
std::string log_key(std::uint64_t index) { return text::be64(index); }

// A key that is not eight bytes long reads as index 0. Snapshot trimming therefore selects it when
// its scan reaches it.
std::uint64_t key_index(std::string_view key) { return key.size() == 8 ? text::read_be64(key) : 0; }

template <class T>
std::expected<T, std::string> decoded(json::JsonResult<T> r) {
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

std::unexpected<std::string> store_failure(const vellistor::StoreError& e) { return std::unexpected(e.message); }

// Deletes the "log" keys between the bounds whose index `drop` selects, as the transaction
// sees them. The bounds keep a save from walking the whole log: appending entries looks only
// at the keys from the first of them on, which are usually none.
std::expected<void, std::string> drop_log_keys(vellistor::WriteTxn& txn, const vellistor::KeyBound& low,
                                               const vellistor::KeyBound& high, auto&& drop) {
  // Keys are gathered first and erased after the scan, so the tree does not change while it is
  // being walked.
  std::vector<std::string> doomed;
  auto scanned = txn.scan(kLogTree, low, high,
                          [&](vellistor::BytesView key, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                            if (drop(key_index(key))) doomed.emplace_back(key);
                            return false;
                          });
  if (!scanned) return store_failure(scanned.error());
  for (const std::string& k : doomed)
    if (auto e = txn.erase(kLogTree, k); !e) return store_failure(e.error());
  return {};
}

// The snapshot trims the front of the log before the new entries replace its tail. The first error
// returns at once with part of the work done, so the caller has to abort the transaction.
std::expected<void, std::string> write_ready(vellistor::WriteTxn& txn, const Ready& ready) {
  if (ready.hard_state)
    if (auto e = txn.insert(kHardTree, kHardKey, raft_json::encode_hard_state(*ready.hard_state)); !e)
      return store_failure(e.error());
  if (ready.snapshot) {
    if (auto e = txn.insert(kSnapshotTree, kSnapshotKey, raft_json::encode_snapshot(*ready.snapshot)); !e)
      return store_failure(e.error());
    const std::uint64_t upto = ready.snapshot->index;
    // Entries covered by the snapshot go in the same transaction that stores it. With a snapshot
    // at index 40, keys up to and including 40 are removed and 41 stays.
    if (auto e = drop_log_keys(txn, vellistor::KeyBound::unbounded(), vellistor::KeyBound::included(log_key(upto)),
                               [&](std::uint64_t i) { return i <= upto; });
        !e)
      return e;
  }
  if (ready.entries_from) {
    const std::uint64_t from = *ready.entries_from;
    // The old tail is cleared before the inserts, since the new one may be shorter. With 5 to 9
    // stored, entries_from 7 and new entries 7 and 8, the log ends as 5 to 8 with no stale 9. An
    // empty entries list makes this a plain truncation.
    if (auto e = drop_log_keys(txn, vellistor::KeyBound::included(log_key(from)), vellistor::KeyBound::unbounded(),
                               [&](std::uint64_t i) { return i >= from; });
        !e)
      return e;
    for (const Entry& entry : ready.entries)
      if (auto e = txn.insert(kLogTree, log_key(entry.index), raft_json::encode_entry(entry)); !e)
        return store_failure(e.error());
  }
  return {};
}

}  // namespace

// Creates the store on the first start and opens it on later ones. Failure texts begin with the
// path.
std::expected<vellistor::Store, std::string> open_raft_store(const std::string& path) {
  auto failed = [&](const vellistor::StoreError& e) { return std::unexpected(path + ": " + e.message); };
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists) {
    auto disk = vellistor::FileDisk::create(path);
    if (!disk) return failed(disk.error());
    auto store = vellistor::Store::create(std::move(*disk), kRaftStoreCachePages, kRaftStoreCachePages);
    if (!store) return failed(store.error());
    return std::move(*store);
  }
  auto disk = vellistor::FileDisk::open(path);
  if (!disk) return failed(disk.error());
  // A start that died between creating the file and writing its first header leaves it empty;
  // such a file holds nothing, so it is laid down afresh instead of failing every later start.
  auto store = st.st_size == 0 ? vellistor::Store::create(std::move(*disk), kRaftStoreCachePages, kRaftStoreCachePages)
                               : vellistor::Store::open(std::move(*disk), kRaftStoreCachePages, kRaftStoreCachePages);
  if (!store) return failed(store.error());
  return std::move(*store);
}

// One read transaction serves all three trees, so the parts belong together. A missing hard state
// or snapshot is no error and leaves the default in place, while a record that cannot be decoded
// fails the whole load.
std::expected<StoredRaft, std::string> load_raft_state(const vellistor::Store& store) {
  vellistor::ReadTxn txn = store.begin_read();
  StoredRaft out;
  auto hard = txn.get(kHardTree, kHardKey);
  if (!hard) return store_failure(hard.error());
  if (*hard) out.hard_state = TARVIK_TRY(decoded(raft_json::decode_hard_state(**hard)));

  auto snap = txn.get(kSnapshotTree, kSnapshotKey);
  if (!snap) return store_failure(snap.error());
  if (*snap) out.snapshot = TARVIK_TRY(decoded(raft_json::decode_snapshot(**snap)));

  // Carries a decoding error out of the scan. Returning true ends the walk at the first bad entry,
  // and the check after the scan turns the text into a failure.
  std::optional<std::string> bad;
  auto scanned = txn.scan(kLogTree, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                          [&](vellistor::BytesView, const vellistor::ValueRef& ref) -> vellistor::Result<bool> {
                            vellistor::Bytes value = TARVIK_TRY(txn.read_value(ref));
                            auto entry = raft_json::decode_entry(value);
                            if (!entry) {
                              bad = entry.error().to_string();
                              return true;
                            }
                            out.entries.push_back(std::move(*entry));
                            return false;
                          });
  if (!scanned) return store_failure(scanned.error());
  if (bad) return std::unexpected(*bad);
  return out;
}

// Loads and decodes the whole state, so the cost grows with the log, and an unreadable store is an
// error rather than an empty one. A stored hard state with term 0 and no vote still counts as
// empty.
std::expected<bool, std::string> raft_store_is_empty(const vellistor::Store& store) {
  StoredRaft s = TARVIK_TRY(load_raft_state(store));
  return !s.snapshot && s.hard_state.term == 0 && !s.hard_state.voted_for && s.entries.empty();
}

std::expected<void, std::string> save_raft_state(vellistor::Store& store, const Ready& ready) {
  // Entries are stored only when entries_from is set; ready.entries alone does not start a
  // transaction.
  if (!ready.hard_state && !ready.snapshot && !ready.entries_from) return {};
  auto begun = store.begin_write_until(std::nullopt);
  if (!begun) return store_failure(begun.error());
  assert(*begun && "no deadline, so a transaction");
  vellistor::WriteTxn txn = std::move(**begun);
  if (auto e = write_ready(txn, ready); !e) {
    txn.abort();  // nothing of this Ready is stored
    return e;
  }
  if (auto e = txn.commit(); !e) return store_failure(e.error());
  return {};
}

}  // namespace tarvik::mesh
