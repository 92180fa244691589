#pragma once

// The page store: one file of 8192-byte pages holding named, ordered key-value trees.
//
//   auto store = TARVIK_TRY(vellistor::Store::open_path("data.tarvik"));
//   {
//     auto txn = TARVIK_TRY(store.begin_write());      // one writer at a time
//     TARVIK_TRY(txn.insert("rows", key, value));
//     TARVIK_TRY(txn.commit());                        // durable when this returns
//   }
//   auto snap = store.begin_read();                    // never waits for the writer
//   auto v = TARVIK_TRY(snap.get("rows", key));        // std::optional<Bytes>
//
// Readers see the state of one commit for as long as they live; later commits never change
// what a reader sees. Writers take the single writer slot, waiting for it (optionally until a
// deadline). A commit writes every new page and the new free list, flushes, then writes the
// new header into the slot the previous commit did not use and flushes again, so a crash at
// any moment leaves the last committed state intact.
//
// Keys are byte strings of at most 2000 bytes, ordered byte-wise (unsigned bytes, the shorter
// first on a common prefix). Values may be of any length; long ones go to overflow pages.
// The tree name "directory" is reserved: it maps the other tree names to their roots.
//
// Thread safety: a Store handle may be copied and used from any number of threads. A ReadTxn
// or WriteTxn belongs to one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vellistor/disk.hpp"
#include "vellistor/error.hpp"
#include "vellistor/page.hpp"

namespace vellistor {

namespace detail {
struct StoreState;
struct WriteState;
struct LeafSamples;
}  // namespace detail

// Every store of the system is opened with these.
inline constexpr std::uint64_t kDefaultCachePages = 2048;
inline constexpr std::uint64_t kDefaultDirtyPages = 2048;

// One end of a scan range.
struct KeyBound {
  enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  Bytes key;

  static KeyBound unbounded() { return {}; }
  static KeyBound included(BytesView k) { return {Kind::Included, Bytes(k)}; }
  static KeyBound excluded(BytesView k) { return {Kind::Excluded, Bytes(k)}; }
};

struct ScanOptions {
  std::optional<Bytes> prefix;  // only keys that begin with it
  bool reverse = false;         // descending key order
};

// Called for each entry in order with the key and the stored form of the value (read the bytes
// with read_value). Both point into pages held only for the call: copy what must outlive it.
// Returns true to stop the scan, false to go on, or an error that ends it.
using ScanVisitor = std::function<Result<bool>(BytesView key, const ValueRef& value)>;

// The one operation through which all tree code reads pages. A loaded page stays valid while
// the transaction that loaded it lives; do not keep it beyond that.
class PageSource {
 public:
  virtual ~PageSource() = default;
  virtual Result<PageRef> load(std::uint64_t page) = 0;
  // The same page without taking a reference: valid until the next call on this source.
  // Lookups use it to walk down a tree without touching shared reference counts.
  virtual Result<const Page*> peek(std::uint64_t page) {
    peeked_ = TARVIK_TRY(load(page));
    return peeked_.get();
  }
  // A page as the lookup of one key needs it: decoded (`page`), or, for a leaf that the
  // source shows where it lies, its encoded bytes as check_leaf() passed them (`leaf`), to be
  // searched with find_in_leaf(). Those bytes stay valid while the transaction lives; the
  // places of some of its entries may come with them (`samples`, valid until the next call).
  struct Peeked {
    const Page* page = nullptr;
    const std::uint8_t* leaf = nullptr;
    const detail::LeafSamples* samples = nullptr;
  };
  // `key` is the one sought: a leaf whose last entry alone answers it needs no more of its
  // entries looked at.
  virtual Result<Peeked> peek_for_lookup(std::uint64_t page, BytesView key) {
    (void)key;
    return Peeked{TARVIK_TRY(peek(page)), nullptr};
  }

 private:
  PageRef peeked_;
};

// A change captured for the commit hook, in the order the operations happened.
struct TreeChange {
  enum class Kind : std::uint8_t { Put, Delete };
  Kind kind;
  Bytes tree;
  Bytes key;
  Bytes value;  // empty for Delete
  bool operator==(const TreeChange&) const = default;
};

// Called after a commit that changed something, with the new generation and the changes. It
// runs while the store's state lock is held: it must not begin or end readers of the same
// store. It cannot fail the commit, which has already happened.
using CommitHook = std::function<void(std::uint64_t generation, std::span<const TreeChange> changes)>;

struct StoreStats {
  std::uint64_t generation = 0;
  std::uint64_t page_count = 0;
  std::uint64_t free_pages = 0;
  std::uint64_t size_bytes = 0;
};

struct CheckReport {
  std::vector<std::string> problems;  // empty when the store is sound
  std::uint64_t pages = 0;            // page count of the header
  std::uint64_t trees = 0;            // directory entries
  std::uint64_t entries = 0;          // entries of all trees (the directory's not counted)
  std::uint64_t free_pages = 0;       // pages the free list names
  bool sound() const { return problems.empty(); }
};

// A snapshot of one committed generation. Ends when destroyed (or by end()).
class ReadTxn {
 public:
  ReadTxn(ReadTxn&& o) noexcept;
  ReadTxn& operator=(ReadTxn&& o) noexcept;
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
  ~ReadTxn();

  std::uint64_t generation() const { return generation_; }
  std::uint64_t directory_root() const { return directory_root_; }
  // Whether the store read is a read-only replica now (a promotion clears it).
  bool on_replica() const;

  // Root page of the named tree in this snapshot, 0 when it is empty; "directory" is the
  // directory itself.
  Result<std::uint64_t> root(BytesView tree) const;
  Result<std::optional<Bytes>> get(BytesView tree, BytesView key) const;
  Result<Bytes> read_value(const ValueRef& value) const;
  // Visits the entries between the bounds in key order; true when the scan ran to its end,
  // false when the visitor stopped it.
  Result<bool> scan(BytesView tree, const KeyBound& lower, const KeyBound& upper,
                    const ScanVisitor& visit, const ScanOptions& options = {}) const;
  // Entries between the bounds; a leaf wholly inside them is counted by its length alone.
  Result<std::uint64_t> count(BytesView tree, const KeyBound& lower, const KeyBound& upper) const;

  // The reader's page source, for the tree functions of the store's internals and tools.
  PageSource& source() const;

  void end();

 private:
  friend class Store;
  ReadTxn(std::shared_ptr<detail::StoreState> s, std::uint64_t gen, std::uint64_t dir,
          std::unique_ptr<PageSource> source);

  std::shared_ptr<detail::StoreState> store_;
  std::uint64_t generation_ = 0;
  std::uint64_t directory_root_ = 0;
  std::unique_ptr<PageSource> source_;
  // The last tree resolved; a snapshot never changes, so the root stays right.
  mutable Bytes last_tree_;
  mutable std::uint64_t last_root_ = 0;
  mutable bool has_last_ = false;
};

// The single write transaction of a store. Dropping it unfinished aborts it.
class WriteTxn {
 public:
  WriteTxn(WriteTxn&&) noexcept;
  WriteTxn& operator=(WriteTxn&&) noexcept;
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  ~WriteTxn();

  // Generation this transaction started from; the commit creates generation() + 1.
  std::uint64_t generation() const;

  // Reads see this transaction's own changes.
  Result<std::uint64_t> root(BytesView tree);
  Result<std::optional<Bytes>> get(BytesView tree, BytesView key);
  Result<Bytes> read_value(const ValueRef& value);
  Result<bool> scan(BytesView tree, const KeyBound& lower, const KeyBound& upper,
                    const ScanVisitor& visit, const ScanOptions& options = {});
  Result<std::uint64_t> count(BytesView tree, const KeyBound& lower, const KeyBound& upper);

  // Stores the value under the key, replacing any previous value.
  Result<void> insert(BytesView tree, BytesView key, BytesView value);
  // insert() of each key and value in turn. Keys in ascending order that share a leaf (marks
  // kept side by side, say) are put in one descent, which costs about what one insert does.
  // Every key is checked before anything changes; a failure after that leaves the transaction
  // to be rolled back or aborted, as a failed insert() does.
  Result<void> insert_many(BytesView tree, std::span<const std::pair<BytesView, BytesView>> items);
  // insert() of a key the tree does not hold yet: true when it was put; false, with the tree's
  // entries unchanged, when the key is there already. A new key costs about what one insert()
  // does, without a get() before it.
  Result<bool> insert_new(BytesView tree, BytesView key, BytesView value);
  // Deletes the key; false when it was not there.
  Result<bool> erase(BytesView tree, BytesView key);
  // Deletes every key between the bounds, the keys of a whole table say: the pages that lie
  // wholly inside the range are freed without a descent for each of their keys.
  Result<void> erase_range(BytesView tree, const KeyBound& lower, const KeyBound& upper);
  // Deletes every key of the tree; its name leaves the directory at commit.
  Result<void> drop_tree(BytesView tree);

  // Savepoints are numbered from 0 by their place in the stack.
  std::size_t savepoint();
  // Undoes everything after savepoint n; n stays, empty, and the ones above it are gone.
  Result<void> rollback_to_savepoint(std::size_t n);
  // Forgets savepoints n and above, keeping their work.
  void release_savepoint(std::size_t n);

  // Writes the changed leaves that the transaction has left alone since the last call, when
  // there are a few, and has the disk start sending them to the device, so that the commit
  // later waits only for the pages changed last. Nothing becomes durable or visible earlier:
  // the commit still names and flushes every page. Meant for a transaction made of many small
  // ones run one after another (a group commit), called between them; with a savepoint open,
  // or once leaves written this way keep being changed again, it does nothing. A failed write
  // fails the commit.
  Result<void> write_ahead();

  // Makes every change durable at once. The transaction is finished afterwards either way.
  Result<void> commit();
  // commit(), except that it returns before the device holds the new state: readers see it at
  // once, and a thread of the store flushes it right after, while the next writer waits for
  // that flush before it begins, so that it never writes over what the state before relies on.
  // A crash before the flush ends leaves the store at the generation before this one; a flush
  // that fails refuses every later writer, as a failed commit does. For writes that can be
  // done again from what is durable elsewhere should a crash lose them.
  Result<void> commit_unflushed();
  // Discards every change. The transaction is finished afterwards.
  void abort();

  bool finished() const;
  // After a commit that succeeded, the generation it left the store at: generation() + 1, or
  // generation() itself when there was nothing to write. 0 before, and after a failed commit.
  // Only commits move a store's generation, always upwards, so whatever was true of the
  // store at that generation stays true while the store is at it.
  std::uint64_t committed_generation() const;

  // For the store's internals and tests.
  detail::WriteState& state() { return *w_; }

 private:
  friend class Store;
  explicit WriteTxn(std::unique_ptr<detail::WriteState> w);
  Result<void> commit_as(bool flush);
  std::unique_ptr<detail::WriteState> w_;
};

class Store {
 public:
  // Lays down a new store on an empty disk.
  static Result<Store> create(std::unique_ptr<Disk> disk, std::uint64_t cache_pages = kDefaultCachePages,
                              std::uint64_t dirty_pages = kDefaultDirtyPages);
  // Creates a new file, which must not exist yet.
  static Result<Store> create_path(const std::string& path, std::uint64_t cache_pages = kDefaultCachePages,
                                   std::uint64_t dirty_pages = kDefaultDirtyPages);
  static Result<Store> open(std::unique_ptr<Disk> disk, std::uint64_t cache_pages = kDefaultCachePages,
                            std::uint64_t dirty_pages = kDefaultDirtyPages);
  static Result<Store> open_path(const std::string& path, std::uint64_t cache_pages = kDefaultCachePages,
                                 std::uint64_t dirty_pages = kDefaultDirtyPages);

  ReadTxn begin_read() const;
  // No transaction when the timeout passed with the writer slot still busy. A zero timeout
  // never waits.
  Result<std::optional<WriteTxn>> begin_write_until(std::optional<std::chrono::milliseconds> timeout);
  Result<WriteTxn> begin_write();
  // Allowed on a read-only replica (replication applies the primary's changes with it).
  Result<WriteTxn> begin_replica_write();

  // Installs or replaces the hook; an empty function removes it. A transaction keeps the
  // capture decision it made when it began.
  void set_commit_hook(CommitHook hook);

  StoreStats stats() const;
  bool set_replica(bool flag);  // returns the previous flag
  bool is_replica() const;
  std::uint64_t waiting_writers() const;

  // Walks every page the committed state reaches and reports each fault found. Holds the
  // writer slot while it runs; readers go on.
  Result<CheckReport> check();
  // Writes a fresh, compact store at `path` (which must not exist) holding the current trees,
  // except those named in `leave_out`. `stopped`, when given, is asked every few thousand
  // entries; true ends the copy with an Invalid error, leaving at `path` a file the caller removes.
  Result<void> copy_to_file(const std::string& path, std::uint64_t cache_pages = kDefaultCachePages,
                            std::uint64_t dirty_pages = kDefaultDirtyPages,
                            std::span<const Bytes> leave_out = {},
                            const std::function<bool()>& stopped = {}) const;

  detail::StoreState& state() const { return *s_; }

 private:
  explicit Store(std::shared_ptr<detail::StoreState> s) : s_(std::move(s)) {}
  Result<std::optional<WriteTxn>> begin_write_impl(std::optional<std::chrono::milliseconds> timeout,
                                                   bool allow_replica);
  std::shared_ptr<detail::StoreState> s_;
};

}  // namespace vellistor
