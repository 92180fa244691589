// Opening and creating stores, snapshot readers, the writer slot and commit.

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include "msg.hpp"

#include "byte_io.hpp"
#include "commit_frames.hpp"
#include "tree_read.hpp"
#include "write_state.hpp"

namespace vellistor {

using detail::ReaderRegistry;
using detail::StoreState;
using detail::WriteState;

// ---- shared state --------------------------------------------------------------------------

void StoreState::release_writer() {
  {
    std::lock_guard lk(writer_mu);
    writer_active = false;
  }
  writer_cv.notify_one();
}

StoreState::~StoreState() {
  {
    std::lock_guard lk(flusher.mu);
    flusher.stop = true;
  }
  flusher.cv.notify_all();
  // A flush still owed is made by the thread before it ends.
  if (flusher.thread.joinable()) flusher.thread.join();
  delete spare_writer.load();
}

void StoreState::owe_flush() {
  std::unique_lock lk(flusher.mu);
  flusher.owed = true;
  if (!flusher.running) {
    // One that ended by itself has nothing left to do but be joined.
    if (flusher.thread.joinable()) flusher.thread.join();
    try {
      flusher.thread = std::thread([this] { run_flusher(); });
      flusher.running = true;
    } catch (const std::system_error&) {
      flush_owed(lk);  // no thread: the flush is made here
      return;
    }
  }
  lk.unlock();
  flusher.cv.notify_all();
}

void StoreState::wait_flushed() {
  // Seen set whenever the last commit left a flush: it was set before that writer let go of
  // the slot this one took.
  if (!flusher.owed.load(std::memory_order_acquire)) return;
  std::unique_lock lk(flusher.mu);
  flusher.cv.wait(lk, [&] { return !flusher.owed; });
}

void StoreState::run_flusher() {
  pthread_setname_np(pthread_self(), "vellistor-flush");
  std::unique_lock lk(flusher.mu);
  for (;;) {
    if (!flusher.owed) {
      if (flusher.stop) break;
      if (!flusher.cv.wait_for(lk, std::chrono::seconds(2), [&] { return flusher.owed || flusher.stop; })) break;
      continue;
    }
    flush_owed(lk);
  }
  flusher.running = false;
}

void StoreState::flush_owed(std::unique_lock<std::mutex>& lk) {
  lk.unlock();
  auto r = disk->sync();
  lk.lock();
  if (!r) {
    // The state readers see may not be on the device: only reopening can tell which
    // generation is, so every later writer is refused until then.
    flusher.failure = r.error().message;
    failed.store(true);
  }
  // Cleared last: a writer that sees no flush owed without taking the mutex reads `failed`
  // next, and must find the failure there.
  flusher.owed = false;
  flusher.cv.notify_all();
}

StoreState::ReaderStart StoreState::begin_reader() {
  if (auto e = registry.enter()) {
    auto source = std::move(slot_sources[e->slot]);
    if (!source) source = std::make_unique<CachedSource>(*this);
    source->reader_slot = e->slot;
    source->serve(e->generation, e->directory_root);
    return {e->generation, e->directory_root, std::move(source)};
  }
  std::lock_guard lk(state_mu);
  ++readers[header.generation];
  auto source = take_source_locked();
  source->reader_slot = ReaderRegistry::kNoSlot;
  source->serve(header.generation, header.directory_root);
  return {header.generation, header.directory_root, std::move(source)};
}

void StoreState::end_reader(std::uint64_t generation, std::unique_ptr<CachedSource> source) {
  if (source) source->finish_reader();  // pages let go of outside the lock
  if (source && source->reader_slot != ReaderRegistry::kNoSlot) {
    // The source goes back before the slot does: once free, the slot belongs to the next reader.
    const std::size_t slot = source->reader_slot;
    slot_sources[slot] = std::move(source);
    registry.leave(slot);
    return;
  }
  std::lock_guard lk(state_mu);
  if (source && spare_sources.size() < kSpareSources) spare_sources.push_back(std::move(source));
  auto it = readers.find(generation);
  if (it == readers.end()) return;
  if (--it->second == 0) readers.erase(it);
}

std::unique_ptr<detail::CachedSource> StoreState::take_source_locked() {
  if (spare_sources.empty()) return std::make_unique<CachedSource>(*this);
  auto s = std::move(spare_sources.back());
  spare_sources.pop_back();
  return s;
}

void StoreState::release_pending_locked() {
  const bool listed_whole = std::exchange(listed_is_free_and_pending, false);
  if (pending.empty()) return;
  // Pages freed by the commit that created generation g were visible only before g.
  std::uint64_t oldest = registry.oldest();
  if (!readers.empty()) oldest = std::min(oldest, readers.begin()->first);
  auto limit = oldest == ReaderRegistry::kNoReader ? pending.end() : pending.upper_bound(oldest);
  if (limit == pending.begin()) return;
  if (listed_whole && limit == pending.end()) {
    // The set the last commit listed is the union about to be made; the free set's runs go
    // to the next commit's list to be built over.
    std::swap(free, commit_listed);
    commit_listed.clear();
    if (std::next(pending.begin()) == limit) {
      spare_pending = pending.extract(pending.begin());
      if (spare_pending.mapped().capacity() > kKeptPending) spare_pending.mapped() = {};
      spare_pending.mapped().clear();
    } else {
      pending.clear();
    }
    return;
  }
  if (std::next(pending.begin()) == limit) {
    // Each commit's pages are kept in order, so the pages of one need no sort.
    spare_pending = pending.extract(pending.begin());
    free.insert_sorted(spare_pending.mapped());
    // A list a large commit grew is given back rather than kept.
    if (spare_pending.mapped().capacity() > kKeptPending) spare_pending.mapped() = {};
    spare_pending.mapped().clear();
    return;
  }
  released.clear();
  for (auto it = pending.begin(); it != limit;) {
    released.insert(released.end(), it->second.begin(), it->second.end());
    it = pending.erase(it);
  }
  if (!std::is_sorted(released.begin(), released.end())) std::sort(released.begin(), released.end());
  free.insert_sorted(released);
  if (released.capacity() > kKeptPending) released = {};
}

void StoreState::add_pending_locked(std::uint64_t g, std::span<const std::uint64_t> pages) {
  if (spare_pending && !pending.contains(g)) {
    spare_pending.key() = g;
    spare_pending.mapped().assign(pages.begin(), pages.end());
    pending.insert(std::move(spare_pending));
    spare_pending = {};
    return;
  }
  auto& pend = pending[g];
  pend.insert(pend.end(), pages.begin(), pages.end());
}

// ---- create and open -----------------------------------------------------------------------

Result<std::optional<std::uint64_t>> detail::first_unwritten_page(Disk& disk, const Header& h) {
  const auto file_pages = TARVIK_TRY(disk.len_pages());
  PageBuf buf;
  for (const auto& x : h.written) {
    if (x.page >= file_pages || x.page >= h.page_count) return x.page;
    TARVIK_TRY(disk.read_at(x.page, buf));
    if (load_u32(buf.data()) != x.checksum || crc32c({buf.data() + 4, kPageSize - 4}) != x.checksum) return x.page;
  }
  return std::optional<std::uint64_t>{};
}

Result<Store> Store::create(std::unique_ptr<Disk> disk, std::uint64_t cache_pages, std::uint64_t dirty_pages) {
  auto io = [](const StoreError& e) { return fail(StoreError::io(e.message)); };
  auto n = disk->len_pages();
  if (!n) return io(n.error());
  if (*n != 0) return fail(StoreError::invalid("the storage is not empty"));
  Header h{0, 0, 2, 0, 0};
  if (auto r = disk->write_at(0, h.encode()); !r) return io(r.error());
  PageBuf zero{};
  if (auto r = disk->write_at(1, zero); !r) return io(r.error());
  if (auto r = disk->sync(); !r) return io(r.error());
  return Store(std::make_shared<StoreState>(std::move(disk), h, cache_pages, dirty_pages));
}

Result<Store> Store::create_path(const std::string& path, std::uint64_t cache_pages, std::uint64_t dirty_pages) {
  auto disk = TARVIK_TRY(FileDisk::create(path));
  auto made = create(std::move(disk), cache_pages, dirty_pages);
  // The file is this call's own (it was created exclusively). Left behind half written, by a
  // full disk say, every later open would refuse it as too short and its owner could never be
  // created again once there is room, so it goes with the failure.
  if (!made) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return made;
}

Result<Store> Store::open(std::unique_ptr<Disk> disk, std::uint64_t cache_pages, std::uint64_t dirty_pages) {
  auto io = [](const StoreError& e) { return fail(StoreError::io(e.message)); };
  auto n = disk->len_pages();
  if (!n) return io(n.error());
  if (*n <= 1) return fail(StoreError::invalid("not a Vellistor file (too short)"));
  std::optional<Header> slots[2];
  std::optional<int> best;
  bool magic = false;
  for (int slot = 0; slot < 2; ++slot) {
    PageBuf buf;
    if (auto r = disk->read_at(static_cast<std::uint64_t>(slot), buf); !r) return io(r.error());
    if (std::equal(buf.begin() + 4, buf.begin() + 12, "VELLISTO")) magic = true;
    slots[slot] = TARVIK_TRY(Header::decode(buf));
    // Equal generations: the later slot wins.
    if (slots[slot] && (!best || slots[slot]->generation >= slots[*best]->generation)) best = slot;
  }
  if (!best) {
    if (magic) return fail(StoreError::damaged("both headers are damaged"));
    return fail(StoreError::invalid("not a Vellistor file"));
  }
  Header h = std::move(*slots[*best]);
  // A header that names its pages is current only once they are all in place (see page.hpp).
  // The other slot's generation was flushed whole before the newer commit began, so it holds
  // up unless the file was damaged since; it is checked all the same, as opening on a
  // generation whose pages were overwritten would hand out wrong data. The unfinished header
  // stays in its slot, where the next commit writes.
  auto finished = [&](const Header& x) -> Result<bool> {
    if (x.written.empty()) return true;
    if (*n < x.page_count) return false;
    return !TARVIK_TRY(detail::first_unwritten_page(*disk, x));
  };
  if (!TARVIK_TRY(finished(h))) {
    const auto& other = slots[1 - *best];
    if (!other) return fail(StoreError::damaged("the newest commit did not finish and the other header is damaged"));
    h = *other;
    if (*n >= h.page_count)
      if (auto p = TARVIK_TRY(detail::first_unwritten_page(*disk, h)))
        return fail(StoreError::damaged(
            msg("page {} is damaged: it does not hold what the commit of generation {} wrote", *p, h.generation)));
  }
  if (*n < h.page_count)
    return fail(StoreError::damaged(msg("the file has {} pages but its header records {}", *n, h.page_count)));
  if (*n > h.page_count) {
    // Pages past the count are what a failed or torn commit left behind.
    if (auto r = disk->set_len_pages(h.page_count); !r) return io(r.error());
  }
  auto state = std::make_shared<StoreState>(std::move(disk), h, cache_pages, dirty_pages);
  auto fl = TARVIK_TRY(detail::load_free_list(*state, h));
  state->free = std::move(fl.free);
  state->free_chain = std::move(fl.chain);
  return Store(std::move(state));
}

Result<Store> Store::open_path(const std::string& path, std::uint64_t cache_pages, std::uint64_t dirty_pages) {
  auto disk = TARVIK_TRY(FileDisk::open(path));
  return open(std::move(disk), cache_pages, dirty_pages);
}

// ---- readers -------------------------------------------------------------------------------

ReadTxn::ReadTxn(std::shared_ptr<StoreState> s, std::uint64_t gen, std::uint64_t dir,
                 std::unique_ptr<PageSource> source)
    : store_(std::move(s)), generation_(gen), directory_root_(dir), source_(std::move(source)) {}

ReadTxn::ReadTxn(ReadTxn&& o) noexcept = default;

ReadTxn& ReadTxn::operator=(ReadTxn&& o) noexcept {
  if (this != &o) {
    end();
    store_ = std::move(o.store_);
    generation_ = o.generation_;
    directory_root_ = o.directory_root_;
    source_ = std::move(o.source_);
    last_tree_ = std::move(o.last_tree_);
    last_root_ = o.last_root_;
    has_last_ = o.has_last_;
  }
  return *this;
}

ReadTxn::~ReadTxn() { end(); }

void ReadTxn::end() {
  if (!store_) return;
  // Every reader's source is a CachedSource (begin_read makes them); it refers to the store's
  // state, which keeps it for a later reader.
  std::unique_ptr<detail::CachedSource> source(static_cast<detail::CachedSource*>(source_.release()));
  store_->end_reader(generation_, std::move(source));
  store_.reset();
}

ReadTxn Store::begin_read() const {
  auto r = s_->begin_reader();
  return ReadTxn(s_, r.generation, r.directory_root, std::move(r.source));
}

namespace {
// Reads through an ended reader fail instead of touching a store that may be gone.
class EndedSource final : public PageSource {
 public:
  Result<PageRef> load(std::uint64_t) override { return fail(StoreError::invalid("the read transaction has ended")); }
};
}  // namespace

bool ReadTxn::on_replica() const { return store_ && store_->replica.load(); }

PageSource& ReadTxn::source() const {
  static EndedSource ended;
  return source_ ? *source_ : ended;
}

Result<std::uint64_t> ReadTxn::root(BytesView tree) const {
  if (!store_) return fail(StoreError::invalid("the read transaction has ended"));
  if (tree == "directory") return directory_root_;
  if (has_last_ && last_tree_ == tree) return last_root_;
  // Every reader's source is a CachedSource (begin_read makes them).
  auto& cached = static_cast<detail::CachedSource&>(*source_);
  // A root the source already knows is found about as fast as the last one would be, so only
  // a root looked up in the directory is kept as the last one as well.
  if (auto known = cached.known_root(generation_, directory_root_, tree)) return *known;
  const std::uint64_t r = TARVIK_TRY(detail::tree_root(*source_, directory_root_, tree));
  cached.remember_root(generation_, directory_root_, tree, r);
  last_tree_.assign(tree);
  last_root_ = r;
  has_last_ = true;
  return r;
}

Result<std::optional<Bytes>> ReadTxn::get(BytesView tree, BytesView key) const {
  std::uint64_t r = TARVIK_TRY(root(tree));
  auto f = TARVIK_TRY(detail::tree_get(*source_, r, key));
  if (!f) return std::optional<Bytes>{};
  if (f->value.is_inline()) return std::optional<Bytes>(Bytes(f->value.bytes));
  return std::optional<Bytes>(TARVIK_TRY(detail::read_value(*source_, f->value)));
}

Result<Bytes> ReadTxn::read_value(const ValueRef& value) const { return detail::read_value(source(), value); }

Result<bool> ReadTxn::scan(BytesView tree, const KeyBound& lower, const KeyBound& upper, const ScanVisitor& visit,
                           const ScanOptions& options) const {
  std::uint64_t r = TARVIK_TRY(root(tree));
  std::optional<BytesView> prefix;
  if (options.prefix) prefix = *options.prefix;
  return detail::tree_scan_from_root(*source_, r, lower, upper, prefix, options.reverse, visit);
}

Result<std::uint64_t> ReadTxn::count(BytesView tree, const KeyBound& lower, const KeyBound& upper) const {
  std::uint64_t r = TARVIK_TRY(root(tree));
  if (r == 0) return std::uint64_t{0};
  return detail::tree_count(*source_, r, lower, upper);
}

// ---- the writer slot -----------------------------------------------------------------------

Result<std::optional<WriteTxn>> Store::begin_write_impl(std::optional<std::chrono::milliseconds> timeout,
                                                        bool allow_replica) {
  auto& s = *s_;
  if (s.replica.load() && !allow_replica)
    return fail({StoreErrorKind::ReadOnly, "this store is a read-only replica"});
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  // A timeout beyond any representable deadline is no deadline at all.
  if (timeout && *timeout < std::chrono::hours(24 * 365 * 100)) deadline = Clock::now() + *timeout;
  {
    std::unique_lock lk(s.writer_mu);
    if (s.writer_active) {
      ++s.waiting;
      while (s.writer_active) {
        if (!deadline) {
          s.writer_cv.wait(lk);
          continue;
        }
        auto now = Clock::now();
        if (now >= *deadline) {
          --s.waiting;
          return std::optional<WriteTxn>{};
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
        s.writer_cv.wait_for(lk, left);
      }
      --s.waiting;
    }
    s.writer_active = true;
  }
  // The last commit's generation is the one to fall back on for this writer's commit: it
  // must be on the device before anything of this one is written.
  s.wait_flushed();
  if (s.failed.load()) {
    s.release_writer();
    std::string why;
    {
      std::lock_guard lk(s.flusher.mu);
      why = s.flusher.failure;
    }
    if (!why.empty()) return fail({StoreErrorKind::Failed, msg("flushing an earlier commit failed ({}); reopen the file", why)});
    return fail({StoreErrorKind::Failed, "an earlier commit failed while writing its header; reopen the file"});
  }
  std::unique_ptr<WriteState> w(s.spare_writer.exchange(nullptr, std::memory_order_acquire));
  if (!w) w = std::make_unique<WriteState>();
  w->store = s_;
  w->take_scratch();
  {
    std::lock_guard lk(s.state_mu);
    s.release_pending_locked();
    w->free = std::move(s.free);
    s.free.clear();
    // The fields alone: the writer has no use for the pages the header names, and copying
    // their list would cost an allocation every transaction.
    w->header.generation = s.header.generation;
    w->header.directory_root = s.header.directory_root;
    w->header.page_count = s.header.page_count;
    w->header.free_head = s.header.free_head;
    w->header.free_count = s.header.free_count;
    w->next_page = s.header.page_count;
    // Swapped, so that the store's list keeps the room of the one this state had, for the
    // commit to fill.
    if (s.known_roots_generation == s.header.generation) std::swap(w->committed_roots, s.known_roots);
    s.known_roots.clear();
    for (int l = 0; l < 2; ++l) w->placement.lane[l].expected = s.last_commit_pages[l];
    std::lock_guard hk(s.hook_mu);
    if (s.hook) w->capture.emplace();
  }
  return std::optional<WriteTxn>(WriteTxn(std::move(w)));
}

Result<std::optional<WriteTxn>> Store::begin_write_until(std::optional<std::chrono::milliseconds> timeout) {
  return begin_write_impl(timeout, false);
}

Result<WriteTxn> Store::begin_write() {
  auto t = TARVIK_TRY(begin_write_impl(std::nullopt, false));
  return std::move(*t);
}

Result<WriteTxn> Store::begin_replica_write() {
  auto t = TARVIK_TRY(begin_write_impl(std::nullopt, true));
  return std::move(*t);
}

void Store::set_commit_hook(CommitHook hook) {
  std::shared_ptr<const CommitHook> h;
  if (hook) h = std::make_shared<const CommitHook>(std::move(hook));
  std::lock_guard lk(s_->hook_mu);
  s_->hook.swap(h);
}

StoreStats Store::stats() const {
  std::lock_guard lk(s_->state_mu);
  const auto& h = s_->header;
  return {h.generation, h.page_count, h.free_count, h.page_count * kPageSize};
}

bool Store::set_replica(bool flag) { return s_->replica.exchange(flag); }
bool Store::is_replica() const { return s_->replica.load(); }
std::uint64_t Store::waiting_writers() const { return s_->waiting.load(); }

// ---- write transactions --------------------------------------------------------------------

namespace {
// Leaves the state of an ended transaction to its store's next writer.
void hand_on(std::unique_ptr<WriteState>& w) {
  if (!w) return;
  std::shared_ptr<detail::StoreState> store = std::move(w->store);
  w->reset();
  delete store->spare_writer.exchange(w.release(), std::memory_order_acq_rel);
}
}  // namespace

WriteTxn::WriteTxn(std::unique_ptr<WriteState> w) : w_(std::move(w)) {}
WriteTxn::WriteTxn(WriteTxn&&) noexcept = default;
WriteTxn& WriteTxn::operator=(WriteTxn&& o) noexcept {
  if (this != &o) {
    abort();
    hand_on(w_);
    w_ = std::move(o.w_);
  }
  return *this;
}
WriteTxn::~WriteTxn() {
  abort();
  hand_on(w_);
}

bool WriteTxn::finished() const { return !w_ || w_->finished; }
std::uint64_t WriteTxn::committed_generation() const { return w_ ? w_->committed_generation : 0; }
std::uint64_t WriteTxn::generation() const { return w_ ? w_->header.generation : 0; }

void WriteTxn::abort() {
  if (!w_ || w_->finished) return;
  w_->finished = true;
  w_->drop_savepoints(0);
  w_->give_back_roots();
  w_->give_back_free();
  w_->release_slot();
}

Result<std::uint64_t> WriteTxn::root(BytesView tree) {
  if (finished()) return fail(StoreError::invalid("the write transaction has ended"));
  return w_->root_of(tree);
}

Result<std::optional<Bytes>> WriteTxn::get(BytesView tree, BytesView key) {
  std::uint64_t r = TARVIK_TRY(root(tree));
  w_->found_leaf = 0;
  auto f = TARVIK_TRY(detail::tree_get(*w_, r, key));
  if (!f) return std::optional<Bytes>{};
  if (f->entry && w_->lookup_leaf) {
    w_->found_leaf = w_->lookup_leaf_page;
    w_->found_at = static_cast<std::uint32_t>(f->entry - (w_->lookup_leaf + kFrameHeader));
  }
  if (f->value.is_inline()) return std::optional<Bytes>(Bytes(f->value.bytes));
  return std::optional<Bytes>(TARVIK_TRY(detail::read_value(*w_, f->value)));
}

Result<Bytes> WriteTxn::read_value(const ValueRef& value) {
  if (finished()) return fail(StoreError::invalid("the write transaction has ended"));
  return detail::read_value(*w_, value);
}

Result<bool> WriteTxn::scan(BytesView tree, const KeyBound& lower, const KeyBound& upper, const ScanVisitor& visit,
                            const ScanOptions& options) {
  std::uint64_t r = TARVIK_TRY(root(tree));
  std::optional<BytesView> prefix;
  if (options.prefix) prefix = *options.prefix;
  return detail::tree_scan_from_root(*w_, r, lower, upper, prefix, options.reverse, visit);
}

Result<std::uint64_t> WriteTxn::count(BytesView tree, const KeyBound& lower, const KeyBound& upper) {
  std::uint64_t r = TARVIK_TRY(root(tree));
  if (r == 0) return std::uint64_t{0};
  return detail::tree_count(*w_, r, lower, upper);
}

namespace {

// Pages a commit appends cost more at the flush than pages it rewrites: their blocks are
// allocated as they are written back, and the flush must then also write the file's changed
// allocation, one more round trip to the device. So a commit that grows the file by a few
// pages leaves zero-filled pages past its end (the length beyond the page count is cut on the
// next open, so it is never mistaken for content), and the next commits grow into blocks that
// exist. A commit that appends a long run gains nothing from zeros it would overwrite at once
// and only asks for its own pages.
constexpr std::uint64_t kGrowAhead = 256;

constexpr std::size_t kHeaderWrite = 4096;
// The header's fields and its list of written pages.
static_assert(kHeaderWrite >= 64 + 12 * kMaxWrittenPages && kHeaderWrite <= kPageSize);

std::uint64_t file_pages_wanted(std::uint64_t old_count, std::uint64_t new_count, std::uint64_t file_pages) {
  if (new_count - old_count >= kGrowAhead / 4 || file_pages >= new_count + kGrowAhead / 4) return new_count;
  return new_count + kGrowAhead;
}

// Everything of a commit before the header write. On failure nothing shared has changed.
Result<Header> write_new_state(WriteState& w) {
  auto& s = *w.store;
  if (w.broken) return fail(StoreError::io("an earlier page write of this transaction failed"));
  // Directory: every changed tree's root, in name order.
  std::uint64_t dir = w.header.directory_root;
  if (auto it = w.roots.find("directory"); it != w.roots.end()) dir = it->second;
  // The names mostly share the directory's one leaf, so the roots between two dropped trees
  // are put together.
  if (!s.write_scratch) s.write_scratch = std::make_shared<detail::WriteScratch>();
  detail::WriteScratch& scratch = *s.write_scratch;
  // The lists are the store's, kept from one commit to the next. The puts view the root bytes,
  // which therefore have room for every root before the first goes in.
  auto& root_bytes = scratch.root_bytes;
  root_bytes.clear();
  root_bytes.reserve(w.roots.size());
  auto& puts = scratch.puts;
  puts.clear();
  for (auto it = w.roots.begin();; ++it) {
    const bool at_end = it == w.roots.end();
    if (at_end || (it->second == 0 && it->first != "directory")) {
      if (!puts.empty()) dir = TARVIK_TRY(w.insert_many_at_root(dir, puts));
      puts.clear();
    }
    if (at_end) break;
    const auto& [name, root] = *it;
    if (name == "directory") continue;
    if (root != 0) {
      store_u64(root_bytes.emplace_back().data(), root);
      puts.push_back({name, BytesView(reinterpret_cast<const char*>(root_bytes.back().data()), 8)});
    } else if (TARVIK_TRY(detail::tree_get(w, dir, name))) {
      dir = TARVIK_TRY(w.delete_at_root(dir, name));
    }
  }
  // The old free list is replaced in full. The freed pages are put in order here, and stay so
  // as they wait to be released.
  w.freed.insert(w.freed.end(), s.free_chain.begin(), s.free_chain.end());
  std::sort(w.freed.begin(), w.freed.end());
  auto& pending = s.commit_pending;
  pending.clear();
  {
    std::lock_guard lk(s.state_mu);
    for (const auto& [g, pages] : s.pending) pending.insert(pending.end(), pages.begin(), pages.end());
  }
  if (!std::is_sorted(pending.begin(), pending.end())) std::sort(pending.begin(), pending.end());
  // Free-list pages come out of the free set, so the content changes as they are taken.
  // The list names the free set's runs and the freed and pending pages; only those few are
  // ordered, and the whole is merged run by run.
  auto& added = s.commit_added;
  added.resize(pending.size() + w.freed.size());
  std::merge(pending.begin(), pending.end(), w.freed.begin(), w.freed.end(), added.begin());
  detail::FreeSet& listed = s.commit_listed;
  listed.assign_union(w.free, added);
  // A run of more pages than an extent counts is written as several extents, each but the
  // last full.
  constexpr std::uint64_t kMaxRun = 0xFFFFFFFFu;
  // Below that many pages in the file no run is that long, and every run is one extent.
  const bool runs_fit = w.next_page <= kMaxRun;
  auto extent_count = [&] {
    if (runs_fit) return static_cast<std::uint64_t>(listed.runs().size());
    std::uint64_t n = 0;
    for (const auto& r : listed.runs()) n += (r.len + kMaxRun - 1) / kMaxRun;
    return n;
  };
  // The list the last commit wrote is kept by the store; the one this writes is filled into
  // the vector the one before last left.
  auto& list_pages = w.new_free_chain;
  list_pages.clear();
  while (list_pages.size() * kFreeExtentsPerPage < extent_count()) {
    // A page taken from the free set leaves the list (its run shrinks, splits in two or
    // goes); freed and pending pages are never allocated, and a page past the end was never
    // in it.
    std::uint64_t q = w.alloc_page();
    list_pages.push_back(q);
    listed.erase(q);
  }
  // Each list frame is filled straight from the runs, one extent a run while runs fit one.
  auto& frames = s.free_list_frames;
  while (frames.size() < list_pages.size()) frames.push_back(std::make_unique<EncodeBuffer>());
  auto& framed = scratch.framed;
  framed.clear();
  // The frames go out with the dirty pages as they would as pages put among them: a put past
  // the dirty limit writes every page dirty then, and the commit's last write the rest.
  std::size_t dirty_count = w.dirty.size();
  auto by_page = [](const detail::WriteState::Frame& a, const detail::WriteState::Frame& b) { return a.page < b.page; };
  const auto runs = listed.runs();
  std::size_t run_at = 0;
  std::uint64_t run_done = 0;  // pages of runs[run_at] already listed, when a run is split
  for (std::size_t i = 0; i < list_pages.size(); ++i) {
    EncodeBuffer& frame = *frames[i];
    std::size_t n = 0;
    if (runs_fit) {
      const std::size_t to = std::min(runs.size(), run_at + kFreeExtentsPerPage);
      detail::put_free_extents(frame, 0, runs.subspan(run_at, to - run_at));
      n = to - run_at;
      run_at = to;
    } else {
      while (n < kFreeExtentsPerPage && run_at < runs.size()) {
        const detail::PageRun& r = runs[run_at];
        const std::uint64_t len = std::min(kMaxRun, r.len - run_done);
        detail::put_free_extent(frame, n++, r.first + run_done, static_cast<std::uint32_t>(len));
        run_done += len;
        if (run_done == r.len) {
          ++run_at;
          run_done = 0;
        }
      }
    }
    detail::seal_free_list_frame(frame, list_pages[i], i + 1 < list_pages.size() ? list_pages[i + 1] : 0, n);
    framed.push_back({list_pages[i], frame.bytes.data()});
    if (++dirty_count > s.dirty_limit) {
      std::sort(framed.begin(), framed.end(), by_page);
      TARVIK_TRY(w.spill_dirty_pages(false, nullptr, true, framed));
      framed.clear();
      dirty_count = 0;
    }
  }
  std::sort(framed.begin(), framed.end(), by_page);
  TARVIK_TRY(w.spill_last_pages(framed));
  auto io = [](const StoreError& e) { return fail(StoreError::io(e.message)); };
  auto len = s.disk->len_pages();
  if (!len) return io(len.error());
  if (auto want = file_pages_wanted(w.header.page_count, w.next_page, *len); want > *len)
    if (auto r = s.disk->set_len_pages(want); !r) return io(r.error());
  Header h{w.header.generation + 1, dir, w.next_page, list_pages.empty() ? 0 : list_pages.front(), listed.size()};
  // Its list of written pages fills the one of the header the last commit replaced.
  h.written = std::move(scratch.header_written);
  h.written.clear();
  // A commit that wrote few pages names them in its header, so that the pages and the header
  // become durable with one flush: after a crash before that flush ends, opening finds
  // whether every named page holds what was written and, if one does not, takes the other
  // slot's generation. That is sound because:
  //  - The list names exactly the pages the new generation uses that this commit wrote: the
  //    allocated set, after the last page write. Every other page the generation uses belongs
  //    to the previous generation, which this commit never writes over (it writes only pages
  //    that were free there, pages past its end and the other header slot), so all of them
  //    are in place whenever the named ones are. A page written and freed again in this
  //    transaction is not allocated and not named: it is free in the new generation, the next
  //    commit may write over it, and a crash then must not make this acknowledged
  //    generation look unfinished.
  //  - The checksum named is that of the last frame written to the page, and the header's own
  //    checksum covers the list, so a torn or lost page, a torn header or a header over an
  //    older list are all told apart from a finished commit.
  //  - The previous generation is the one to fall back on and needs nothing of this commit:
  //    its own flush ended before this transaction began, the pages it freed stay pending (not
  //    writable) until this commit is durable, and its header slot is not written here.
  //  - A file shorter than the page count means the flush never ended either: the length is
  //    made durable by the same flush as the pages.
  // Any page not found in the checksums taken as the pages were written, or more pages than
  // a header names, and the commit flushes its pages before writing a header without a list.
  w.final_pages.clear();
  w.final_pages.reserve(w.allocated.size());
  for (auto p : w.allocated) w.final_pages.push_back(p);
  std::sort(w.final_pages.begin(), w.final_pages.end());
  bool one_flush = !w.written_checksums_dropped && w.final_pages.size() <= kMaxWrittenPages;
  if (one_flush) {
    h.written.reserve(w.final_pages.size());
    for (auto p : w.final_pages) {
      const auto* written = w.written_checksums.find(p);
      if (!written) {
        one_flush = false;
        break;
      }
      h.written.push_back({p, written->checksum});
    }
  }
  if (!one_flush) {
    h.written.clear();
    if (auto r = s.disk->sync(); !r) return io(r.error());
  }
  return h;
}

// Once the header is durable and before it is published: the next transaction looks up some
// of the leaves this one wrote (the directory's, the change log's, the row's), and checking
// again the checksums just computed over them would cost more than the rest of a small
// insert's lookups. A leaf is vouched for only when the mapping shows the frame last written
// to it, and its samples are left for the first lookup in it to gather, as most of the leaves
// a commit writes are not looked up before the next one writes them again; a page whose last
// checksum was not kept, or that is not a leaf, is forgotten.
void settle_verified(WriteState& w) {
  auto& s = *w.store;
  detail::LeafSamples not_gathered;
  not_gathered.used = detail::LeafSamples::kNotGathered;
  for (auto p : w.final_pages) {
    auto m = s.disk->mapped_page(p);
    const auto* written = w.written_checksums.find(p);
    if (m && !m->keep && m->data[4] == 1 && written && load_u32(m->data) == written->checksum) {
      // The leaf's writing told where its last entry begins: the next transaction's check
      // that a key past it is new then walks none of the leaf, and a copy of it to change
      // knows where its entries end.
      detail::LeafSamples vouched = not_gathered;
      if (written->leaf_last <= 0xffff) {
        vouched.count = static_cast<std::uint16_t>(load_u16(m->data + 6));
        vouched.offsets[0] = static_cast<std::uint16_t>(written->leaf_last);
      }
      s.verified.vouch(p, vouched);
    } else
      s.verified.forget(p);
  }
}

}  // namespace

Result<void> WriteTxn::write_ahead() {
  if (finished()) return fail(StoreError::invalid("the write transaction has ended"));
  return w_->write_ahead();
}

Result<void> WriteTxn::commit() { return commit_as(true); }

Result<void> WriteTxn::commit_unflushed() { return commit_as(false); }

Result<void> WriteTxn::commit_as(bool flush) {
  if (finished()) return fail(StoreError::invalid("the write transaction has ended"));
  auto& w = *w_;
  auto& s = *w.store;
  w.finished = true;
  w.drop_savepoints(0);
  struct SlotRelease {
    detail::WriteState& w;
    ~SlotRelease() { w.release_slot(); }
  } slot{w};

  if (w.roots.empty() && w.allocated.empty() && w.freed.empty()) {
    w.give_back_roots();
    w.give_back_free();
    w.committed_generation = w.header.generation;
  } else {
    w.keep_written_branches = true;
    auto nh = write_new_state(w);
    if (!nh) {
      w.give_back_roots();
      w.give_back_free();
      return fail(std::move(nh).error());
    }
    auto& frame = s.header_frame;
    if (!frame) frame = std::make_unique<EncodeBuffer>();
    detail::encode_header_frame(*nh, *frame);
    const std::span<const std::uint8_t> hdr(frame->bytes);
    // A header's fields and everything the checksum covers past them but zeros lie in its first
    // 4 KiB, the device's own write unit: once the slot's second half is known to hold zeros,
    // writing the first half alone gives the same page, and a write the device makes whole.
    const std::uint64_t generation = nh->generation;
    const std::uint64_t slot_no = generation % 2;
    const std::size_t hdr_bytes = s.header_tail_written[slot_no] ? kHeaderWrite : hdr.size();
    auto wr = s.disk->write_at(slot_no, hdr.first(hdr_bytes));
    if (wr) s.header_tail_written[slot_no] = true;
    if (wr && flush) wr = s.disk->sync();
    if (!wr) {
      // The header may or may not have reached the disk, and with it pages it names: only
      // reopening can tell which generation is current, so every later writer is refused until
      // then.
      s.failed.store(true);
      w.give_back_free();
      return fail({StoreErrorKind::Failed,
                   msg("writing the commit header failed ({}); reopen the file", wr.error().message)});
    }
    if (!flush) s.owe_flush();
    settle_verified(w);
    {
      std::lock_guard lk(s.state_mu);
      // A page taken from the free set left the cache as it was taken, and nothing can cache it
      // again before now: no snapshot reaches a free page, and the writer reads its own pages
      // from its dirty set or, once spilled, as uncached copies. Pages from past the committed
      // end were dropped at no taking, so they are dropped here.
      for (auto p : w.final_pages)
        if (p >= w.header.page_count) s.cache.remove(p);
      s.publish_header_locked(*nh);
      std::swap(s.free_chain, w.new_free_chain);
      for (int l = 0; l < 2; ++l) s.last_commit_pages[l] = w.placement.lane[l].taken;
      // The store's set stays empty while a writer holds it, so the hand-back is a move.
      const bool listed_whole = s.free.empty();
      if (listed_whole) s.free = std::move(w.free);
      else s.free.merge(w.free);
      if (!w.freed.empty()) s.add_pending_locked(generation, w.freed);
      s.listed_is_free_and_pending = listed_whole;
    }
    // Kept branches stay right until a commit frees their pages; a writer that began on an
    // older generation than they were kept for (none can, but a failed commit leaves them so)
    // starts them afresh.
    auto& kept = s.kept_branches;
    if (s.kept_generation != w.header.generation || kept.size() + w.written_branches.size() > s.kKeptBranches)
      kept.clear();
    if (!kept.empty())
      for (auto p : w.freed) kept.erase(p);
    for (auto& [p, pg] : w.written_branches)
      if (w.allocated.contains(p)) kept[p] = std::move(pg);
    w.written_branches.clear();
    for (auto& [p, pg] : s.kept_leaves)
      if (pg && pg.use_count() == 1 && s.spare_leaves.size() < StoreState::kSpareLeaves) {
        pg->storage.clear();  // what its views pointed into goes now; a decode fills it anew
        s.spare_leaves.push_back(std::move(pg));
      }
    s.kept_leaves.clear();
    for (auto& [p, pg] : w.written_leaves)
      if (w.allocated.contains(p)) s.kept_leaves.emplace_back(p, std::move(pg));
    w.written_leaves.clear();
    // The header replaced leaves its list of written pages for the next commit's.
    if (nh->written.capacity() <= detail::kScratchWritten) s.write_scratch->header_written = std::move(nh->written);
    s.kept_generation = generation;
    // The new directory holds the roots this transaction changed and, unchanged, those it
    // found in the old one.
    auto& known = s.known_roots;
    // Filled into the list the writer before this one left, which has room for them.
    if (known.capacity() == 0 && s.write_scratch) known = std::move(s.write_scratch->roots);
    known.clear();
    for (const auto& [name, root] : w.roots)
      if (name != "directory" && known.size() < StoreState::kKnownRoots) known.emplace_back(name, root);
    // The changed roots lead the list and are mostly a few: a name is looked for among them.
    const std::size_t changed = known.size();
    auto changed_here = [&](const Bytes& name) {
      if (changed > 8 || name == "directory") return w.roots.contains(name);
      for (std::size_t i = 0; i < changed; ++i)
        if (known[i].first == name) return true;
      return false;
    };
    for (auto& [name, root] : w.committed_roots)
      if (known.size() < StoreState::kKnownRoots && !changed_here(name)) known.emplace_back(std::move(name), root);
    s.known_roots_generation = generation;
    w.committed_generation = generation;
  }
  if (w.capture && !w.capture->empty()) {
    std::shared_ptr<const CommitHook> hook;
    {
      std::lock_guard hk(s.hook_mu);
      hook = s.hook;
    }
    if (hook) {
      std::lock_guard lk(s.state_mu);
      (*hook)(s.header.generation, *w.capture);
    }
  }
  return {};
}

}  // namespace vellistor
