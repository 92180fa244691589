#pragma once

// The page state of a write transaction and the page operations the tree code works through.
//
// Invariants: a page number is in at most one of free, allocated or freed; every dirty or
// spilled page is allocated; pages 0 and 1 never enter any of these sets. A page in allocated
// is the transaction's own and is changed in place; a committed page is copied first.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "page_table.hpp"
#include "store_state.hpp"
#include "vellistor/store.hpp"

namespace vellistor::detail {

struct PageLogEntry {
  enum class Kind : std::uint8_t { Allocated = 0, Modified = 1, Freed = 2 };
  Kind kind;
  std::uint64_t page;
  std::shared_ptr<const Page> content;  // the page as it was, when there is one
};

// Page numbers marked once each. A statement's savepoint marks the dozen or so pages its change
// allocates and copies, which a vector looks through for less than a hash set costs to fill;
// past that many the marks are hashed.
class PageMarks {
 public:
  bool contains(std::uint64_t page) const {
    if (hashed_.empty()) return std::find(few_.begin(), few_.end(), page) != few_.end();
    return hashed_.contains(page);
  }
  void insert(std::uint64_t page) {
    if (!hashed_.empty()) {
      hashed_.insert(page);
      return;
    }
    if (std::find(few_.begin(), few_.end(), page) != few_.end()) return;
    if (few_.size() < kFew) {
      if (few_.empty()) few_.reserve(kFew);
      few_.push_back(page);
      return;
    }
    hashed_.insert(few_.begin(), few_.end());
    hashed_.insert(page);
  }
  // Keeps the room for a few marks, not the hashed ones of a large transaction.
  void clear() {
    few_.clear();
    if (!hashed_.empty()) hashed_ = {};
  }

 private:
  static constexpr std::size_t kFew = 16;
  std::vector<std::uint64_t> few_;
  std::unordered_set<std::uint64_t> hashed_;
};

// A key and the value to put under it, both the caller's bytes.
struct PutItem {
  BytesView key;
  BytesView value;
};

struct Savepoint {
  std::vector<PageLogEntry> log;
  PageMarks logged;  // logged here, or allocated after the savepoint
  std::map<Bytes, std::uint64_t, std::less<>> roots;
  std::size_t freed_len = 0;
  std::size_t capture_len = 0;
};

// A field added here is reset by reset(): the object serves one writer after another.
struct WriteState final : PageSource {
  std::shared_ptr<StoreState> store;
  Header header;  // committed header when the transaction began

  FreeSet free;
  // Every page alloc_page() took out of `free`. The free set taken at begin is what lies below
  // the committed page count in `free` and here together: a page in `free` was free at begin
  // or allocated by this transaction, and one it allocated below the count came out of `free`.
  // Keeping this instead of a copy of the set spares every transaction a walk over it.
  std::vector<std::uint64_t> taken_from_free;
  std::uint64_t next_page = 0;
  PageSet allocated;
  std::vector<std::uint64_t> freed;
  std::unordered_map<std::uint64_t, std::shared_ptr<Page>> dirty;
  std::unordered_map<std::uint64_t, std::shared_ptr<Page>>::node_type spare_node;  // empty or unused
  // Nodes of pages a spill wrote out, empty, for the pages put after: every commit puts and
  // writes out about as many pages as the last, and their nodes then cost no allocation.
  std::vector<std::unordered_map<std::uint64_t, std::shared_ptr<Page>>::node_type> spare_nodes;
  static constexpr std::size_t kSpareNodes = 64;
  PageSet spilled;
  // The checksum of the frame last written to each page, for the commit header's list of
  // written pages, and for a leaf where its last entry begins in the payload, for the commit
  // to vouch for it with; given up (and `written_checksums_dropped` set) once a transaction
  // has written more pages than a header could list anyway.
  struct WrittenFrame {
    static constexpr std::uint32_t kNoLast = ~std::uint32_t{0};  // not a leaf, or not known
    std::uint32_t checksum = 0;
    std::uint32_t leaf_last = kNoLast;
  };
  PageTable<WrittenFrame> written_checksums;
  bool written_checksums_dropped = false;

  std::map<Bytes, std::uint64_t, std::less<>> roots;  // trees changed by this transaction
  // Sets the root of a tree this transaction changed. Its entry takes a node of `spare_roots`
  // when there is one: every transaction changes about the same few trees, and their nodes and
  // names, kept from one writer to the next, then cost no allocation.
  void set_root(BytesView tree, std::uint64_t root);
  std::vector<std::map<Bytes, std::uint64_t, std::less<>>::node_type> spare_roots;
  static constexpr std::size_t kSpareRoots = 16;
  // The roots root_of() found in the committed directory, which stays as it is while the
  // transaction lasts: a statement reaches the same few trees many times, and each lookup
  // would otherwise walk the directory again. Taken at begin from what the writer of the
  // committed generation knew (StoreState::known_roots), and handed back when it ends.
  std::vector<std::pair<Bytes, std::uint64_t>> committed_roots;
  // Gives committed_roots back to the store, for a next writer that begins on the same
  // committed generation (abort, failed commit).
  void give_back_roots();
  // Hands the page sets and lists every transaction fills to the store for the next writer to
  // fill again, so that a small transaction allocates none of them; called as the writer
  // slot is let go of while another writer waits for it, which begins before this state is
  // dropped. Otherwise they stay here, emptied by reset(), and the next writer mostly takes
  // this state as it is, which costs less than handing them over and back.
  void give_back_scratch();
  // Lets go of the writer slot, handing the scratch over first when another writer waits.
  void release_slot();
  // Takes them over from the store, empty, when a writer handed them over.
  void take_scratch();
  std::vector<std::uint64_t> new_free_chain;  // the pages of the free list the commit wrote
  // The allocated pages once the commit has written its last page, in ascending order.
  std::vector<std::uint64_t> final_pages;
  std::vector<Savepoint> savepoints;
  // Savepoints let go of, emptied, for the next ones: most statements take and release one,
  // and its log and marks then cost no allocation.
  std::vector<Savepoint> spare_savepoints;
  // Empties the savepoints from index `from` on and keeps them as spares.
  void drop_savepoints(std::size_t from);
  std::optional<std::vector<TreeChange>> capture;
  bool finished = false;
  std::uint64_t committed_generation = 0;  // see WriteTxn::committed_generation
  bool broken = false;  // a spill write failed: the transaction may not commit

  // The transaction's page source: its own pages first, then committed ones.
  Result<PageRef> load(std::uint64_t page) override;
  // Holds the page shown until the next peek, or until page_for_write() takes that page over.
  Result<const Page*> peek(std::uint64_t page) override;
  PageRef peeked;
  // A lookup searches a committed leaf where it lies, as readers do: decoding the whole page
  // for one key would cost more than the search, and would leave a decoded leaf in the cache
  // for the change that usually follows to copy, when that change is cheaper made to the
  // leaf's bytes. The transaction's own pages may change under any view into them, and are
  // looked up decoded.
  Result<Peeked> peek_for_lookup(std::uint64_t page, BytesView key) override;
  LeafSamples lookup_samples;  // of the leaf peek_for_lookup() last showed in place
  // The leaf peek_for_lookup() last showed in place, and its bytes.
  std::uint64_t lookup_leaf_page = 0;
  const std::uint8_t* lookup_leaf = nullptr;
  // The committed leaf in which the last get() found its key where the leaf lies, and where
  // that key's entry begins in its payload: the put of the same key that mostly follows
  // copies those very bytes, since a committed page never changes while a transaction lasts,
  // and changes the entry there without searching the leaf again. 0 for none.
  std::uint64_t found_leaf = 0;
  std::uint32_t found_at = 0;

  // Leaves a transaction changes are mostly written once, while the pages above them, the
  // directory and the free list are replaced by every commit. Taken from runs of their own,
  // the pages of the second kind come back whole to the commit after next, as one run again.
  enum class Lane : std::uint8_t { Upper = 0, Leaf = 1 };
  std::uint64_t alloc_page(Lane lane = Lane::Upper);
  // Where alloc_page() takes pages from. Pages a commit writes side by side cost the device
  // far less to write and flush than as many scattered ones, so each lane of a transaction
  // takes its pages from one free run that holds as many as it is likely to want, or else
  // from the longest runs there are, or from the file's end while the free pages are a small
  // part of the file (growing into them would then cost little and scattering would cost
  // much). Only when the free runs are single pages does it take the lowest ones.
  struct Placement {
    struct Cursor {
      std::uint64_t next = 0, end = 0;  // the free run being taken, [next, end)
      // Where the free set last found that run among its runs: the two lanes take from two
      // runs by turns, and one guess kept by the set would be the other lane's each time.
      std::size_t run_hint = 0;
      std::uint64_t taken = 0;          // pages allocated so far
      std::uint64_t expected = 0;       // pages the transaction is likely to allocate in all
    } lane[2];
    bool at_file_end = false;
    bool lowest_first = false;
    std::vector<PageRun> longest;  // the longest free runs found, the longest last
  } placement;
  // The page alloc_page() hands out next, taken out of `free` unless it lies past the end.
  std::uint64_t place_page(Lane lane);
  void choose_run(Lane lane);
  // Whether a writer with no free run to its liking takes its pages from the file's end.
  bool grows_at_end() const;
  // Copy-on-write step before changing a tree page: the number to write under and a page
  // object owned by the caller alone.
  Result<std::pair<std::uint64_t, std::shared_ptr<Page>>> page_for_write(std::uint64_t page);
  Result<void> put_page(std::uint64_t number, std::shared_ptr<Page> page);
  Result<void> free_page(std::uint64_t page);
  // A page's bytes encoded already, checksum included, to be written with the dirty pages.
  struct Frame {
    std::uint64_t page = 0;
    const std::uint8_t* bytes = nullptr;
  };
  // Writes the dirty pages out (only the leaves, with `leaves_only`) and drops them; pages in
  // `keep` stay. `frames`, in ascending page order and of pages no dirty page shares, are
  // written among them.
  // Pages written are noted in `spilled` unless `note_spilled` is false.
  Result<void> spill_dirty_pages(bool leaves_only = false, const PageSet* keep = nullptr,
                                 bool note_spilled = true, std::span<const Frame> frames = {});
  // The commit's last page write: all dirty pages and `frames`, which nothing reads again, so
  // they are not noted as spilled.
  Result<void> spill_last_pages(std::span<const Frame> frames = {});
  // WriteTxn::write_ahead. A leaf counts as left alone when no put changed it since the last
  // call: the leaf of a row changed once is left alone by the next small transaction, while
  // the last leaf of a log every one of them appends to never is, and stays in memory.
  Result<void> write_ahead();
  static constexpr std::size_t kWriteAheadLeaves = 4;  // fewer are not worth the calls
  // Kept from the first call on, so that transactions that never call it pay nothing per put.
  bool write_ahead_armed = false;
  PageSet put_since_write_ahead;
  // The branches the commit writes, decoded, for StoreState::kept_branches: the next
  // transaction changes the same few pages near the roots again, and decoding them back from
  // their bytes would cost more than pointing the writer's decoded keys into those bytes.
  static constexpr std::size_t kCachedBranches = 64;
  bool keep_written_branches = false;
  std::vector<std::pair<std::uint64_t, PageRef>> written_branches;
  // The leaves kept encoded that the commit writes, for StoreState::kept_leaves.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Page>>> written_leaves;
  // A branch the last commit wrote, as it kept it; null when it kept none for `page`.
  PageRef kept_branch(std::uint64_t page) const;
  // A transaction that changes many leaves writes them as it goes, kEarlyLeaves at a time,
  // so that the device is busy with them while the rest of the work goes on instead of
  // receiving everything at the commit. A leaf is rarely changed twice in one transaction,
  // and one that is comes back from the file; pages near the root, changed on every write,
  // stay in memory until the commit.
  //
  // When the transaction keeps coming back to leaves it has written (many changes to a small
  // tree), writing early would cost a read and a second write for each of them, so it stops
  // once more than one in 16 of the leaves written early has come back.
  static constexpr std::size_t kEarlyLeaves = 128;
  std::size_t leaves_put = 0;  // leaf puts since the dirty leaves were last counted
  std::size_t leaves_written_early = 0;
  std::size_t pages_read_back = 0;  // the transaction's own pages changed again after a spill
  bool early_spills_pay() const { return pages_read_back * 16 <= leaves_written_early; }
  Result<void> log_page_change(std::uint64_t page, bool freeing);

  // Tree operations (tree_write.cpp).
  Result<std::uint64_t> root_of(BytesView name);
  // `present`, when given, refuses a key the tree holds (see tree_insert()); it is given only
  // for an inline value into a tree that has a root, so that nothing is put before the refusal.
  Result<std::uint64_t> insert_at_root(std::uint64_t root, BytesView key, BytesView value,
                                       bool* present = nullptr);
  // The puts of insert_at_root() for each item in turn, made in one descent while the keys
  // come in ascending order and share pages.
  Result<std::uint64_t> insert_many_at_root(std::uint64_t root, std::span<const PutItem> items);
  Result<std::uint64_t> delete_at_root(std::uint64_t root, BytesView key);
  // Erases every key between the bounds (see WriteTxn::erase_range).
  Result<std::uint64_t> erase_range_at_root(std::uint64_t root, const KeyBound& lower, const KeyBound& upper);
  Result<void> free_value_chain(const ValueRef& v);

  // Gives the free set taken at begin back to the store (abort, failed commit, drop).
  void give_back_free();
  // Makes the state of an ended transaction what a new one is, every field as constructed,
  // `store` included, for StoreState::spare_writer.
  void reset();
};

// What a finished writer leaves, empty, for the next one to fill (see give_back_scratch()).
struct WriteScratch {
  bool filled = false;  // handed over by a writer and not taken since
  PageSet allocated;
  PageTable<WriteState::WrittenFrame> written_checksums;
  std::vector<std::uint64_t> freed, taken_from_free;
  std::vector<std::pair<Bytes, std::uint64_t>> roots;  // for StoreState::known_roots
  std::vector<std::map<Bytes, std::uint64_t, std::less<>>::node_type> root_nodes;  // for spare_roots
  std::vector<Savepoint> savepoints, spare_savepoints;
  std::vector<std::unordered_map<std::uint64_t, std::shared_ptr<Page>>::node_type> dirty_nodes;
  // The dirty map itself, empty: its buckets, which the first put would otherwise allocate.
  std::unordered_map<std::uint64_t, std::shared_ptr<Page>> dirty;
  std::vector<std::pair<std::uint64_t, PageRef>> written_branches;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Page>>> written_leaves;
  std::vector<std::uint64_t> free_chain;  // for WriteState::new_free_chain
  // The commit's own lists, used where they lie: the directory's puts and their root bytes,
  // and the free-list frames.
  std::vector<std::array<std::uint8_t, 8>> root_bytes;
  std::vector<PutItem> puts;
  std::vector<WriteState::Frame> framed;
  // The list of written pages of the header a commit replaced, for the next commit's header.
  std::vector<WrittenPage> header_written;
};
// Room for a header's full list of written pages and no more is kept.
inline constexpr std::size_t kScratchWritten = kMaxWrittenPages;

// Frees every page of the tree below `page`, value chains included (tree_build.cpp).
Result<void> free_tree(WriteState& w, std::uint64_t page, int depth = 0);

}  // namespace vellistor::detail
