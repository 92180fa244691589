#pragma once

// The shared state behind a Store handle, and the committed-page reads.
//
// Lock order: the state mutex may be held while the hook mutex is taken, never the reverse.
// No store lock is held across the store's own disk input/output, except that the commit hook
// runs under the state mutex.

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "free_set.hpp"
#include "page_cache.hpp"
#include "page_table.hpp"
#include "reader_registry.hpp"
#include "verified_pages.hpp"
#include "vellistor/disk.hpp"
#include "vellistor/store.hpp"

namespace vellistor::detail {

struct StoreState;
struct WriteScratch;

// A committed page straight from the file, bypassing the cache. `copy` for the writer's own
// pages, which may be written again while the decoded page is held.
Result<Page> read_page(StoreState& s, std::uint64_t page, bool copy = false);
// The same into an existing page, reusing its vectors; `for_change` for the writer's copy of a
// page it is about to change, which needs no search index.
Result<void> read_page_into(StoreState& s, std::uint64_t page, Page& out, bool copy = false,
                            bool for_change = false);
// The same page through the store's cache.
Result<PageRef> read_page_cached(StoreState& s, std::uint64_t page);
// The encoded bytes of a committed leaf where the file mapping shows them, checked on first
// sight; null when the page is no leaf or the disk cannot show it in place, and it is to be
// decoded as usual. The bytes stay valid for the disk's life; `samples` receives the places of
// some of its entries, for find_in_sampled_leaf(). With `walked`, a vouched leaf's samples are
// gathered only when it is met again there (see WalkedLeaves); until then they are shown not
// gathered, and the lookup walks to its key.
Result<const std::uint8_t*> leaf_in_place(StoreState& s, std::uint64_t page, LeafSamples& samples, BytesView key,
                                          WalkedLeaves* walked = nullptr);

// The first page the header names that does not hold the frame its commit wrote there (or
// lies past the end of the file or the header's page count); none when all of them do.
Result<std::optional<std::uint64_t>> first_unwritten_page(Disk& disk, const Header& h);

struct FreeListContents {
  FreeSet free;
  std::vector<std::uint64_t> chain;  // the free-list pages themselves
};
// Walks and validates the free list that `h` names. Without `want_set` the pages are checked
// but not returned (the commit only needs the chain).
Result<FreeListContents> load_free_list(StoreState& s, const Header& h, bool want_set = true);

// Snapshot reads through the cache. Branch pages are also kept in a small memo of the
// source's own: every lookup passes through the same few upper pages, and the memo saves the
// cache lock and the shared reference count for them, which is what lets readers on several
// threads go on side by side. A snapshot's pages never change, so the memo never goes stale.
class CachedSource final : public PageSource {
 public:
  explicit CachedSource(StoreState& s) : s_(s) {}
  // The registry slot of the reader this source serves, or none when the reader is counted
  // under the state lock instead.
  std::size_t reader_slot = ReaderRegistry::kNoSlot;
  // Readies the source for a reader of the snapshot of `generation` and `directory`. The
  // branches kept from readers of the same snapshot still serve, since no page it reaches is
  // freed, let alone rewritten, before a commit makes another snapshot the newest; those of
  // another snapshot go.
  void serve(std::uint64_t generation, std::uint64_t directory) {
    if (generation == memo_generation_ && directory == memo_directory_) return;
    clear_memo();
    memo_generation_ = generation;
    memo_directory_ = directory;
  }
  // Lets go of what a reader that ended held for itself: the page it last peeked at, and all
  // its branches when it gathered more than a few, so that an idle source holds little.
  void finish_reader() {
    last_.reset();
    last_page_ = 0;
    std::size_t held = 0;
    for (std::uint64_t w : used_) held += static_cast<std::size_t>(std::popcount(w));
    if (held > kKeptAcrossReaders) {
      clear_memo();
      memo_generation_ = 0;
      memo_directory_ = 1;
    }
  }
  // Tree roots this source's readers resolved, for the snapshot (generation and directory)
  // they were resolved in: a source serves reader after reader, and while no commit comes
  // between them they read the same snapshot, whose roots never change. Kept across clear().
  std::optional<std::uint64_t> known_root(std::uint64_t generation, std::uint64_t directory, BytesView tree) const {
    if (generation != roots_generation_ || directory != roots_directory_) return std::nullopt;
    for (std::size_t i = 0; i < roots_used_; ++i)
      if (roots_[i].tree == tree) return roots_[i].root;
    return std::nullopt;
  }
  void remember_root(std::uint64_t generation, std::uint64_t directory, BytesView tree, std::uint64_t root) {
    if (generation != roots_generation_ || directory != roots_directory_) {
      roots_generation_ = generation;
      roots_directory_ = directory;
      roots_used_ = 0;
    }
    auto& r = roots_[roots_used_ < kRoots ? roots_used_++ : (roots_next_++ % kRoots)];
    r.tree.assign(tree);
    r.root = root;
  }
  Result<PageRef> load(std::uint64_t page) override {
    if (auto& m = memo_[page % kMemo]; m.ref && m.page == page) return m.ref;
    if (last_ && last_page_ == page) return last_;  // the page a lookup just peeked at
    PageRef p = TARVIK_TRY(read_page_cached(s_, page));
    remember(page, p);
    return p;
  }
  Result<const Page*> peek(std::uint64_t page) override {
    if (auto& m = memo_[page % kMemo]; m.ref && m.page == page) return m.ref.get();
    last_ = TARVIK_TRY(read_page_cached(s_, page));
    last_page_ = page;
    remember(page, last_);
    return last_.get();
  }
  // Leaves are searched in place: a decoded leaf would serve the one lookup and cost more
  // than the search, and leaving them out of the cache keeps the readers' shared counts and
  // locks out of the way of each other.
  Result<Peeked> peek_for_lookup(std::uint64_t page, BytesView key) override {
    if (auto& m = memo_[page % kMemo]; m.ref && m.page == page) return Peeked{m.ref.get(), nullptr};
    if (const std::uint8_t* leaf = TARVIK_TRY(leaf_in_place(s_, page, samples_, key))) return Peeked{nullptr, leaf, &samples_};
    return Peeked{TARVIK_TRY(peek(page)), nullptr};
  }

 private:
  static constexpr std::size_t kMemo = 256;
  // A point lookup's path is a few branches; a scan's is many, and not worth keeping.
  static constexpr std::size_t kKeptAcrossReaders = 8;
  // Lets go of every branch held, touching only the slots that were filled.
  void clear_memo() {
    for (std::size_t w = 0; w < kMemo / 64; ++w) {
      for (std::uint64_t bits = used_[w]; bits != 0; bits &= bits - 1) {
        auto& m = memo_[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))];
        m.ref.reset();
        m.page = 0;
      }
      used_[w] = 0;
    }
  }
  void remember(std::uint64_t page, const PageRef& p) {
    if (!p->branch()) return;
    std::size_t i = page % kMemo;
    memo_[i] = {page, p};
    used_[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  struct Slot {
    std::uint64_t page = 0;
    PageRef ref;
  };
  StoreState& s_;
  Slot memo_[kMemo];
  std::uint64_t used_[kMemo / 64] = {};  // the slots filled since the last clear
  PageRef last_;
  std::uint64_t last_page_ = 0;
  // The snapshot the branches in memo_ were read in; none at first (as for roots_ below).
  std::uint64_t memo_generation_ = 0, memo_directory_ = 1;
  LeafSamples samples_;  // of the leaf peek_for_lookup() last showed in place
  static constexpr std::size_t kRoots = 8;
  struct KnownRoot {
    Bytes tree;
    std::uint64_t root = 0;
  };
  KnownRoot roots_[kRoots];
  std::size_t roots_used_ = 0, roots_next_ = 0;
  // No snapshot has generation 0 and a directory root of 1 (a header page).
  std::uint64_t roots_generation_ = 0, roots_directory_ = 1;
};

struct StoreState {
  StoreState(std::unique_ptr<Disk> d, Header h, std::uint64_t cache_pages, std::uint64_t dirty_pages)
      : disk(std::move(d)), cache(cache_pages), verified(cache_pages * kVerifiedPerCached),
        dirty_limit(dirty_pages < 16 ? 16 : dirty_pages), header(h), registry(h.generation, h.directory_root) {}
  ~StoreState();

  // A verified slot costs 128 bytes where a decoded page costs some 10 KiB, so the store
  // vouches for many more leaves in place than it keeps decoded.
  static constexpr std::uint64_t kVerifiedPerCached = 32;

  std::unique_ptr<Disk> disk;
  PageCache cache;
  VerifiedPages verified;  // leaves checked where the mapping shows them
  const std::uint64_t dirty_limit;

  std::mutex state_mu;
  Header header;                                               // latest committed
  FreeSet free;                                                // allocatable by the next writer
  // The pages holding the latest header's free list, from its head on. The commit replaces
  // the whole list and frees these, and the list was checked when the store opened or written
  // by a commit since, so it is kept here instead of read again by every commit. Only the
  // writer holding the slot touches it.
  std::vector<std::uint64_t> free_chain;
  using PendingPages = std::map<std::uint64_t, std::vector<std::uint64_t>>;
  PendingPages pending;  // generation -> released pages, ascending
  // The entry of the last generation released alone, its pages let go of, for the next
  // commit's freed pages: one commit's pages are released at a time, and the entry and its
  // list then cost no allocation. Under state_mu.
  PendingPages::node_type spare_pending;
  static constexpr std::size_t kKeptPending = 4096;  // pages a kept list may have room for
  // The pages a release joins to the free set when it releases several generations. Under
  // state_mu.
  std::vector<std::uint64_t> released;
  // Readers begin and end through the registry, which sees the header as the last commit
  // published it; only when all of its slots are taken is a reader counted here instead.
  std::map<std::uint64_t, std::uint64_t> readers;              // generation -> live readers
  ReaderRegistry registry;
  // Page sources of ended readers, emptied, for the next ones: a reader that serves a single
  // lookup should not pay for setting up and clearing a memo it hardly used. A registry slot
  // keeps its last reader's, touched only by the reader holding the slot.
  std::unique_ptr<CachedSource> slot_sources[ReaderRegistry::kSlots];
  static constexpr std::size_t kSpareSources = 64;
  std::vector<std::unique_ptr<CachedSource>> spare_sources;

  std::mutex hook_mu;
  std::shared_ptr<const CommitHook> hook;

  std::mutex writer_mu;
  std::condition_variable writer_cv;
  bool writer_active = false;

  // Encoding buffers of the writer's page writes, kept from one commit to the next; only the
  // writer holding the slot touches them.
  static constexpr std::size_t kSpillRun = 256;
  std::unique_ptr<EncodeBuffer[]> spill_bufs;
  // The frames of the free list the last commit wrote, one a list page, kept the same way.
  std::vector<std::unique_ptr<EncodeBuffer>> free_list_frames;
  // What WriteState::give_back_scratch() hands over, empty, for the next writer; only the
  // writer holding the slot touches it.
  std::shared_ptr<WriteScratch> write_scratch;
  // The state of the last write transaction dropped, reset, for the next writer to take:
  // allocating and destroying it for every transaction costs more than resetting it. Handed
  // over by exchange, since a transaction may be dropped after the next writer began.
  std::atomic<WriteState*> spare_writer{nullptr};
  // The frame of the header the last commit wrote, kept the same way.
  std::unique_ptr<EncodeBuffer> header_frame;
  // A spill's pages in page order, and the bytes and last entries of a run of them, kept the
  // same way so that no spill allocates; emptied as each spill ends.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Page>>> spill_order;
  std::vector<const std::uint8_t*> spill_run;
  // The pages a commit's free list names besides the free set's, and the set it lists, kept
  // the same way.
  std::vector<std::uint64_t> commit_pending;
  std::vector<std::uint64_t> commit_added;
  FreeSet commit_listed;
  // Whether commit_listed holds exactly the free set and every pending page, as it does from
  // a commit's publish until the next release: a release of every pending page then takes
  // the list's set instead of merging the pages into the free set again. Under state_mu.
  bool listed_is_free_and_pending = false;
  std::vector<std::uint32_t> spill_lasts;
  // Pages the last commit allocated, by lane: the next one likely wants as many, and looks
  // for a free run that holds them all. Only the writer holding the slot touches it.
  std::uint64_t last_commit_pages[2] = {0, 0};
  // Pages commits wrote, for later writers, which mostly change the same ones again: the
  // leaves the last commit wrote, kept encoded as it wrote them, to change instead of copying
  // and checking their bytes again, and branches that commits wrote and no commit has freed
  // since, decoded, to look keys up in and copy instead of decoding them again. Their bytes in
  // the file are these while generation `kept_generation` is the latest; every commit brings
  // them up to date. Readers decode those branches for themselves, with the search index a
  // writer's copy lacks. Only the writer holding the slot touches them.
  static constexpr std::size_t kKeptBranches = 1024;
  std::uint64_t kept_generation = 0;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Page>>> kept_leaves;
  // Kept leaves the next commit did not change and nothing else held, decoded into again
  // with the buffer they keep their bytes in: a transaction that changes a leaf it did not
  // write last copies one, and would otherwise allocate a page and its buffer for it.
  static constexpr std::size_t kSpareLeaves = 4;
  std::vector<std::shared_ptr<Page>> spare_leaves;
  // In an open-addressing table, as every commit takes out the branches it frees and puts in
  // those it writes, a few each time, and a node for each would cost an allocation.
  PageTable<PageRef> kept_branches;

  // The roots of trees in the directory of generation `known_roots_generation`, as the writer
  // that made it knew them: the trees it changed and those it looked up. Every transaction
  // reaches the same few trees, and looking each of them up in the directory again would cost
  // more than the rest of a one-row change's lookups. Only the writer holding the slot touches
  // them; a transaction holds them while it lasts.
  // At most this many: root_of() looks through them one by one, and a store of many trees
  // hands on those its last writer changed first.
  static constexpr std::size_t kKnownRoots = 64;
  std::uint64_t known_roots_generation = 0;
  std::vector<std::pair<Bytes, std::uint64_t>> known_roots;

  // Vouched leaves the writers looked into lately without gathering their samples. Only the
  // writer holding the slot touches it.
  WalkedLeaves walked_leaves;

  // Header slots whose second half this store has written as zeros itself; later headers then
  // write only the first half. Only the writer holding the slot touches them.
  bool header_tail_written[2] = {false, false};

  std::atomic<std::uint64_t> waiting{0};
  std::atomic<bool> failed{false};

  // The flush an unflushed commit leaves to the store's own thread, which starts on the first
  // one and ends once none came for a while, or with the store.
  struct Flusher {
    std::mutex mu;
    std::condition_variable cv;
    // Set and cleared under `mu`; read without it by every writer's begin, which then takes
    // the mutex only while a flush is owed.
    std::atomic<bool> owed{false};
    bool running = false, stop = false;
    std::string failure;  // why the last flush failed, if one did
    std::thread thread;
  } flusher;
  // After an unflushed commit's header write: the flush is owed and the thread told.
  void owe_flush();
  // Returns once no flush is owed; the writer holding the slot calls it before it begins.
  void wait_flushed();
  void run_flusher();
  // Makes the owed flush with `lk` (on the flusher's mutex) let go of meanwhile.
  void flush_owed(std::unique_lock<std::mutex>& lk);
  std::atomic<bool> replica{false};

  void release_writer();
  // A new snapshot reader's generation, directory root and source.
  struct ReaderStart {
    std::uint64_t generation;
    std::uint64_t directory_root;
    std::unique_ptr<CachedSource> source;
  };
  ReaderStart begin_reader();
  // Ends a reader of `generation`; its source, emptied, is kept for a later reader.
  void end_reader(std::uint64_t generation, std::unique_ptr<CachedSource> source);
  // A source for a new reader. Under state_mu.
  std::unique_ptr<CachedSource> take_source_locked();
  // Makes the header the one new readers begin on; `h` is left holding the one it replaces.
  // Under state_mu.
  void publish_header_locked(Header& h) {
    std::swap(header, h);
    registry.publish(header.generation, header.directory_root);
  }
  // Pending pages that no live reader can see any more join the free set. Under state_mu.
  void release_pending_locked();
  // Pages that generation `g`'s commit freed, ascending, wait for its older readers to end.
  // Under state_mu.
  void add_pending_locked(std::uint64_t g, std::span<const std::uint64_t> pages);
};

}  // namespace vellistor::detail
