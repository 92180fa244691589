// Transactions and commit: header slots, the writer slot and its deadline, pending pages and
// readers, the commit hook, failed header writes and replicas.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "byte_io.hpp"
#include "mem_disk.hpp"
#include "store_state.hpp"
#include "test_util.hpp"
#include "vellistor/store.hpp"
#include "write_state.hpp"

namespace vellistor {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct MemStore {
  std::shared_ptr<MemFile> file = std::make_shared<MemFile>();
  Store store = must(Store::create(mem_disk(file), 16, 16));
  Store reopen() { return must(Store::open(mem_disk(file), 16, 16)); }
};

std::optional<Header> slot(const MemFile& f, int s) {
  return *Header::decode(std::span(f.bytes).subspan(static_cast<std::size_t>(s) * kPageSize, kPageSize));
}

// A small commit names its pages in the header and flushes once; one with more pages than a
// header names flushes them before a header without a list.
TEST(VellistorTxn, CommitWritesTheOtherSlotWithOneFlushOrTwoWhenLarge) {
  MemStore m;
  int syncs = m.file->syncs;
  {
    auto w = must(m.store.begin_write());
    must(w.insert("t", "k", "v"));
    must(w.commit());
  }
  EXPECT_EQ(m.file->syncs - syncs, 1);
  ASSERT_TRUE(slot(*m.file, 1));
  EXPECT_EQ(slot(*m.file, 1)->generation, 1u);
  EXPECT_EQ(slot(*m.file, 0)->generation, 0u);
  // The tree's leaf, the directory: the pages generation 1 uses, each as written.
  const auto named = slot(*m.file, 1)->written;
  ASSERT_EQ(named.size(), 2u);
  for (const auto& x : named)
    EXPECT_EQ(load_u32(&m.file->bytes[x.page * kPageSize]), x.checksum) << x.page;
  EXPECT_EQ(m.reopen().stats().generation, 1u);

  syncs = m.file->syncs;
  {
    auto w = must(m.store.begin_write());
    for (int i = 0; i < 200; ++i) must(w.insert("t", "big" + std::to_string(i), std::string(9000, 'b')));
    must(w.commit());
  }
  EXPECT_EQ(m.file->syncs - syncs, 2);
  EXPECT_TRUE(slot(*m.file, 0)->written.empty());
  EXPECT_EQ(m.reopen().stats().generation, 2u);
  EXPECT_TRUE(must(m.reopen().check()).problems.empty());
}

// Headers after the first into a slot write only the slot's first half, which is right only
// while the second half holds zeros: a slot damaged past its first half must be written whole.
TEST(VellistorTxn, HeaderSlotDamagedInItsSecondHalfIsWrittenWhole) {
  MemStore m;
  auto put = [&](const char* v) {
    auto w = must(m.store.begin_write());
    must(w.insert("t", "k", v));
    must(w.commit());
  };
  put("gen1");  // slot 1
  put("gen2");  // slot 0
  m.file->bytes[6000] = 0x5a;  // slot 0 is damaged now
  m.store = m.reopen();
  ASSERT_EQ(m.store.stats().generation, 1u);
  put("gen2 again");  // slot 0 again, from a store that has not written it yet
  ASSERT_TRUE(slot(*m.file, 0));
  EXPECT_EQ(slot(*m.file, 0)->generation, 2u);
  put("gen3");
  put("gen4");  // slot 0 by halves
  ASSERT_TRUE(slot(*m.file, 0));
  EXPECT_EQ(slot(*m.file, 0)->generation, 4u);
  m.store = m.reopen();
  EXPECT_EQ(m.store.stats().generation, 4u);
  EXPECT_EQ(must(m.store.begin_read().get("t", "k")), std::optional<Bytes>("gen4"));
}

// A commit that grows the file by a few pages leaves written zeros past its end for the next
// ones to grow into (never a hole, whose blocks the flush would have to allocate); a long
// append asks for its own pages only; reopening cuts the spare length and nothing else.
TEST(VellistorTxn, SmallCommitsGrowTheFileAheadWithWrittenZeros) {
  TempDir d;
  auto path = d.path("s");
  auto size_pages = [&] { return std::filesystem::file_size(path) / kPageSize; };
  std::optional<Store> s(must(Store::create_path(path)));
  auto commit = [&](auto&& fill) {
    auto w = must(s->begin_write());
    fill(w);
    must(w.commit());
  };
  commit([](WriteTxn& w) { must(w.insert("t", "small", "v")); });
  EXPECT_GT(size_pages(), s->stats().page_count + 64);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, static_cast<std::uint64_t>(st.st_size));
  for (int i = 0; i < 40; ++i) {  // these fit in the spare pages: the length stays
    auto before = size_pages();
    commit([&](WriteTxn& w) { must(w.insert("t", "k" + std::to_string(i), std::string(3000, 'a'))); });
    EXPECT_EQ(size_pages(), before);
  }
  commit([](WriteTxn& w) {
    for (int i = 0; i < 1000; ++i) must(w.insert("big", "k" + std::to_string(i), std::string(8000, 'b')));
  });
  EXPECT_EQ(size_pages(), s->stats().page_count);
  commit([](WriteTxn& w) { must(w.insert("t", "after", "v")); });
  const auto count = s->stats().page_count;
  EXPECT_GT(size_pages(), count);
  s.reset();
  s.emplace(must(Store::open_path(path)));
  EXPECT_EQ(size_pages(), count);
  EXPECT_EQ(s->stats().page_count, count);
  EXPECT_TRUE(must(s->check()).problems.empty());
  auto r = s->begin_read();
  EXPECT_EQ(must(r.get("t", "after")), std::optional<Bytes>("v"));
  EXPECT_EQ(must(r.get("big", "k999")), std::optional<Bytes>(std::string(8000, 'b')));
  EXPECT_EQ(must(r.get("t", "k39")), std::optional<Bytes>(std::string(3000, 'a')));
}

TEST(VellistorTxn, UnchangedTransactionsWriteNothing) {
  MemStore m;
  {
    auto w = must(m.store.begin_write());
    must(w.insert("t", "a", "1"));
    EXPECT_EQ(w.committed_generation(), 0u);
    must(w.commit());
    EXPECT_EQ(w.committed_generation(), 1u);
  }
  int writes = m.file->writes, syncs = m.file->syncs;
  // A commit with nothing to write leaves the generation it began on, and says so.
  {
    auto w = must(m.store.begin_write());
    EXPECT_EQ(must(w.get("t", "a")), std::optional<Bytes>("1"));
    EXPECT_FALSE(must(w.erase("t", "missing")));
    must(w.commit());
    EXPECT_EQ(w.committed_generation(), 1u);
  }
  {
    auto w = must(m.store.begin_write());
    auto sp = w.savepoint();
    must(w.insert("t", "b", "2"));
    must(w.insert("u", "c", "3"));
    must(w.rollback_to_savepoint(sp));
    must(w.commit());
    EXPECT_EQ(w.committed_generation(), 1u);
  }
  EXPECT_EQ(m.file->writes, writes);
  EXPECT_EQ(m.file->syncs, syncs);
  EXPECT_EQ(m.store.stats().generation, 1u);
}

TEST(VellistorTxn, EmptiedTreeLeavesTheDirectory) {
  MemStore m;
  {
    auto w = must(m.store.begin_write());
    must(w.insert("gone", "k", "v"));
    must(w.insert("kept", "k", "v"));
    must(w.commit());
  }
  {
    auto w = must(m.store.begin_write());
    EXPECT_TRUE(must(w.erase("gone", "k")));
    EXPECT_EQ(must(w.root("gone")), 0u);
    must(w.commit());
  }
  auto r = m.store.begin_read();
  std::vector<std::string> names;
  must(r.scan("directory", KeyBound::unbounded(), KeyBound::unbounded(), [&](BytesView k, const ValueRef&) -> Result<bool> {
    names.emplace_back(k);
    return false;
  }));
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
  EXPECT_TRUE(must(m.store.check()).problems.empty());
}

TEST(VellistorTxn, WriterSlotWaitsAndTimesOut) {
  MemStore m;
  auto first = must(m.store.begin_write());
  // A zero timeout never waits.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(must(m.store.begin_write_until(0ms)));
  EXPECT_FALSE(must(m.store.begin_write_until(30ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(m.store.waiting_writers(), 0u);

  // Two waiters each get the slot in turn.
  std::atomic<int> done{0};
  auto waiter = [&] {
    auto w = m.store.begin_write();
    ASSERT_TRUE(w);
    must(w->insert("t", "k" + std::to_string(done.load()), "v"));
    must(w->commit());
    ++done;
  };
  std::thread a(waiter), b(waiter);
  while (m.store.waiting_writers() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 0);
  first.abort();
  a.join();
  b.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(m.store.stats().generation, 2u);
  EXPECT_TRUE(must(m.store.begin_write_until(0ms)));
}

TEST(VellistorTxn, PendingPagesWaitForOlderReaders) {
  MemStore m;
  {
    auto w = must(m.store.begin_write());
    for (int i = 0; i < 100; ++i) must(w.insert("t", "k" + std::to_string(i), std::string(100, 'a')));
    must(w.commit());
  }
  auto old = m.store.begin_read();
  std::uint64_t pages_before = m.store.stats().page_count;
  for (int round = 0; round < 3; ++round) {
    auto w = must(m.store.begin_write());
    for (int i = 0; i < 100; ++i) must(w.insert("t", "k" + std::to_string(i), std::string(100, 'b' + round)));
    must(w.commit());
  }
  // The old snapshot still reads its values, so nothing it can reach was reused.
  EXPECT_EQ(must(old.get("t", "k7")), std::optional<Bytes>(std::string(100, 'a')));
  std::uint64_t grown = m.store.stats().page_count;
  EXPECT_GT(grown, pages_before + 10);
  old.end();
  // With the reader gone the next writers reuse released pages instead of growing the file.
  for (int round = 0; round < 3; ++round) {
    auto w = must(m.store.begin_write());
    for (int i = 0; i < 100; ++i) must(w.insert("t", "k" + std::to_string(i), std::string(100, 'x' + round)));
    must(w.commit());
  }
  EXPECT_LE(m.store.stats().page_count, grown + 2);
  EXPECT_TRUE(must(m.store.check()).problems.empty());
}

// Every other page of a long run freed: more single-page extents than one free-list page
// carries, so the list takes several pages, which must leave the list they are written into.
// Each list page holds, byte for byte, what encoding its contents gives, while the list grows
// and shrinks again.
TEST(VellistorTxn, LongFreeListsSpanSeveralPages) {
  MemStore m;
  const std::string value(3000, 'o');  // one overflow page each
  auto key = [](int i) { return "k" + std::to_string(10000 + i); };
  {
    auto w = must(m.store.begin_write());
    for (int i = 0; i < 1600; ++i) must(w.insert("t", key(i), value));
    must(w.commit());
  }
  auto list_pages_as_encoded = [&](int round) {
    const Header h = *slot(*m.file, static_cast<int>(m.store.stats().generation % 2));
    std::size_t pages = 0;
    for (std::uint64_t p = h.free_head; p != 0; ++pages) {
      const auto bytes = std::span(m.file->bytes).subspan(p * kPageSize, kPageSize);
      auto page = must(Page::decode(bytes, p));
      const auto encoded = page.encode(p);
      EXPECT_TRUE(std::ranges::equal(bytes, encoded)) << "round " << round << ", list page " << p;
      p = page.free_list()->next;
    }
    return pages;
  };
  std::vector<std::size_t> list_lengths;
  // Freed, then some put back: the list's frames are filled again with fewer extents.
  const std::vector<std::pair<int, bool>> rounds = {{0, false}, {2, false}, {0, true}, {0, false}};
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    const auto [from, put_back] = rounds[round];
    auto w = must(m.store.begin_write());
    for (int i = from; i < 1600; i += 4) {
      if (put_back && i % 8 == 0) must(w.insert("t", key(i), value));
      else if (!put_back) must(w.erase("t", key(i)));
    }
    must(w.commit());
    list_lengths.push_back(list_pages_as_encoded(static_cast<int>(round)));
  }
  EXPECT_GT(list_lengths[1], list_lengths[2]) << "the list should shrink as pages are put back";
  Store s = m.reopen();
  const Header h = *slot(*m.file, static_cast<int>(s.stats().generation % 2));
  std::vector<std::uint64_t> chain;
  std::vector<FreeExtent> extents;
  for (std::uint64_t p = h.free_head; p != 0;) {
    chain.push_back(p);
    auto page = must(Page::decode(std::span(m.file->bytes).subspan(p * kPageSize, kPageSize), p));
    const auto& fl = *page.free_list();
    extents.insert(extents.end(), fl.extents.begin(), fl.extents.end());
    p = fl.next;
  }
  ASSERT_GE(chain.size(), 2u);
  EXPECT_TRUE(std::is_sorted(chain.begin(), chain.end()));
  EXPECT_GT(extents.size(), kFreeExtentsPerPage);
  std::uint64_t named = 0;
  for (const auto& x : extents) {
    named += x.run;
    for (auto c : chain) EXPECT_FALSE(c >= x.first && c < x.first + x.run) << "the list names its own page " << c;
  }
  EXPECT_EQ(named, h.free_count);
  EXPECT_TRUE(must(s.check()).problems.empty());
}

// A large file with free pages scattered one by one, fewer than the part of the file a writer
// may grow by, yet more runs than one list page holds: small commits take those pages instead
// of growing the file, so the list, which every commit writes again, stops growing with them.
TEST(VellistorTxn, ScatteredFreePagesAreTakenBeforeTheFileGrows) {
  MemStore m;
  const std::string value(3000, 'o');  // one overflow page each
  auto key = [](int i) { return "k" + std::to_string(100000 + i); };
  constexpr int kKeys = 14000;
  {
    auto w = must(m.store.begin_write());
    for (int i = 0; i < kKeys; ++i) must(w.insert("t", key(i), value));
    must(w.commit());
  }
  {
    auto w = must(m.store.begin_write());
    for (int i = 0; i < kKeys; i += 17) must(w.erase("t", key(i)));
    must(w.commit());
  }
  auto list_pages = [&] {
    const Header h = *slot(*m.file, static_cast<int>(m.store.stats().generation % 2));
    std::size_t pages = 0;
    for (std::uint64_t p = h.free_head; p != 0; ++pages)
      p = must(Page::decode(std::span(m.file->bytes).subspan(p * kPageSize, kPageSize), p)).free_list()->next;
    return pages;
  };
  // The erased values' pages are released by the commits that follow.
  for (const char* k : {"first", "second"}) {
    auto w = must(m.store.begin_write());
    must(w.insert("s", k, "v"));
    must(w.commit());
  }
  const auto before = m.store.stats();
  ASSERT_GE(list_pages(), 2u);
  ASSERT_LT(before.free_pages * 16, before.page_count);
  for (int i = 0; i < 100; ++i) {
    auto w = must(m.store.begin_write());
    must(w.insert("s", "small" + std::to_string(1000 + i), "v"));
    must(w.commit());
  }
  EXPECT_EQ(m.store.stats().page_count, before.page_count);
  EXPECT_LE(list_pages(), 2u);
  EXPECT_TRUE(must(m.store.check()).problems.empty());
}

// A writer that ends without committing leaves the store's free pages exactly as it found
// them, whatever it took from them, added past the end, freed again or rolled back.
TEST(VellistorTxn, AnUnfinishedWriterGivesBackTheFreePagesItFound) {
  MemStore m;
  const std::string value(300, 'v');
  auto key = [](int i) { return "k" + std::to_string(1000 + i); };
  {
    auto w = must(m.store.begin_write());
    for (int i = 0; i < 400; ++i) must(w.insert("t", key(i), value));
    must(w.commit());
  }
  {
    auto w = must(m.store.begin_write());
    for (int i = 0; i < 400; i += 3) must(w.erase("t", key(i)));
    must(w.commit());
  }
  must(m.store.begin_write()).abort();  // the pages of the last commit become free
  const auto found = m.store.state().free;
  ASSERT_GT(found.size(), 5u);

  for (const bool fail_commit : {false, true}) {
    {
      auto w = must(m.store.begin_write());
      for (int i = 0; i < 400; ++i) must(w.insert("t", key(i), value + "x"));  // past the free pages
      auto sp = w.savepoint();
      for (int i = 400; i < 500; ++i) must(w.insert("u", key(i), value));
      must(w.rollback_to_savepoint(sp));
      for (int i = 0; i < 400; i += 2) must(w.erase("t", key(i)));  // its own pages freed again
      if (fail_commit) {
        m.file->fail_write = [](std::uint64_t page) { return page >= 2; };
        EXPECT_FALSE(w.commit());
        m.file->fail_write = nullptr;
      }
    }
    EXPECT_EQ(m.store.state().free, found) << fail_commit;
  }
  {
    auto w = must(m.store.begin_write());
    must(w.insert("t", "a", "b"));
    must(w.commit());
  }
  EXPECT_TRUE(must(m.store.check()).problems.empty());
  EXPECT_TRUE(must(m.reopen().check()).problems.empty());
}

TEST(VellistorTxn, CommitHookGetsTheCapturedChanges) {
  MemStore m;
  std::vector<std::pair<std::uint64_t, std::vector<TreeChange>>> calls;
  // A transaction that began before the hook was installed captures nothing.
  auto before = must(m.store.begin_write());
  m.store.set_commit_hook([&](std::uint64_t g, std::span<const TreeChange> c) { calls.emplace_back(g, std::vector(c.begin(), c.end())); });
  must(before.insert("t", "early", "1"));
  must(before.commit());
  EXPECT_TRUE(calls.empty());

  {
    auto w = must(m.store.begin_write());
    must(w.insert("t", "a", "1"));
    must(w.insert("t", "a", "1"));  // the same put again is still recorded
    auto sp = w.savepoint();
    must(w.insert("t", "b", "2"));
    must(w.rollback_to_savepoint(sp));
    EXPECT_TRUE(must(w.erase("t", "early")));
    EXPECT_FALSE(must(w.erase("t", "missing")));
    must(w.insert("u", "x", "1"));
    must(w.insert("u", "y", "2"));
    must(w.drop_tree("u"));
    must(w.commit());
  }
  using K = TreeChange::Kind;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 2u);
  std::vector<TreeChange> want = {{K::Put, "t", "a", "1"}, {K::Put, "t", "a", "1"}, {K::Delete, "t", "early", ""},
                                  {K::Put, "u", "x", "1"}, {K::Put, "u", "y", "2"}, {K::Delete, "u", "x", ""},
                                  {K::Delete, "u", "y", ""}};
  EXPECT_EQ(calls[0].second, want);

  // Removed before commit: the captured changes are dropped.
  auto w = must(m.store.begin_write());
  must(w.insert("t", "c", "3"));
  m.store.set_commit_hook({});
  must(w.commit());
  EXPECT_EQ(calls.size(), 1u);
}

// A small commit's one flush comes after its header, so its failure is a failed header write:
// the header and the pages it names may or may not be on the disk.
TEST(VellistorTxn, FailedHeaderWriteStopsWritersUntilReopened) {
  for (const bool fail_flush : {false, true}) {
    MemStore m;
    {
      auto w = must(m.store.begin_write());
      must(w.insert("t", "k", "old"));
      must(w.commit());
    }
    if (fail_flush) m.file->fail_sync = true;
    else m.file->fail_write = [](std::uint64_t page) { return page < 2; };
    {
      auto w = must(m.store.begin_write());
      must(w.insert("t", "k", "new"));
      auto r = w.commit();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, StoreErrorKind::Failed);
      EXPECT_EQ(r.error().message, fail_flush ? "writing the commit header failed (injected sync failure); reopen the file"
                                              : "writing the commit header failed (injected write failure); reopen the file");
    }
    EXPECT_EQ(must(m.store.begin_read().get("t", "k")), std::optional<Bytes>("old"));
    auto again = m.store.begin_write();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, StoreErrorKind::Failed);
    EXPECT_EQ(again.error().message, "an earlier commit failed while writing its header; reopen the file");
    m.file->fail_write = nullptr;
    m.file->fail_sync = false;
    m.store = m.reopen();
    // The failed flush left everything written in place here, so the commit counts.
    EXPECT_EQ(must(m.store.begin_read().get("t", "k")), std::optional<Bytes>(fail_flush ? "new" : "old"));
    EXPECT_TRUE(m.store.begin_write());
  }
}

TEST(VellistorTxn, FailureBeforeTheHeaderChangesNothing) {
  MemStore m;
  {
    auto w = must(m.store.begin_write());
    must(w.insert("t", "k", "old"));
    must(w.commit());
  }
  m.file->fail_write = [](std::uint64_t page) { return page >= 2; };
  {
    auto w = must(m.store.begin_write());
    must(w.insert("t", "k", "new"));
    auto r = w.commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreErrorKind::Io);
  }
  m.file->fail_write = nullptr;
  EXPECT_EQ(must(m.store.begin_read().get("t", "k")), std::optional<Bytes>("old"));
  auto w = must(m.store.begin_write());  // not failed: writers go on
  must(w.insert("t", "k", "newer"));
  must(w.commit());
  EXPECT_TRUE(must(m.store.check()).problems.empty());
}

TEST(VellistorTxn, ReplicaRefusesOrdinaryWriters) {
  MemStore m;
  EXPECT_FALSE(m.store.set_replica(true));
  EXPECT_TRUE(m.store.is_replica());
  auto w = m.store.begin_write();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, StoreErrorKind::ReadOnly);
  EXPECT_EQ(w.error().message, "this store is a read-only replica");
  auto rw = must(m.store.begin_replica_write());
  must(rw.insert("t", "k", "v"));
  must(rw.commit());
  EXPECT_TRUE(must(m.store.check()).problems.empty());
  EXPECT_TRUE(m.store.set_replica(false));
}

TEST(VellistorTxn, SpilledPagesReadBackInsideTheTransaction) {
  MemStore m;  // dirty limit 16
  auto w = must(m.store.begin_write());
  for (int i = 0; i < 2000; ++i) must(w.insert("t", "key" + std::to_string(i), std::string(50, 'v')));
  EXPECT_GT(m.file->writes, 16);  // pages went to the file before commit
  for (int i = 0; i < 2000; i += 97) EXPECT_EQ(must(w.get("t", "key" + std::to_string(i))), std::optional<Bytes>(std::string(50, 'v')));
  w.abort();
  EXPECT_EQ(must(m.store.begin_read().root("t")), 0u);
  EXPECT_TRUE(must(m.store.check()).problems.empty());
}

// A transaction that changes many leaves writes them before its commit even below the dirty
// limit; leaves changed again afterwards come back from the file and are written again.
TEST(VellistorTxn, ManyChangedLeavesGoToTheFileBeforeTheCommit) {
  auto file = std::make_shared<MemFile>();
  auto store = must(Store::create(mem_disk(file), 16, kDefaultDirtyPages));
  auto key = [](int i) { return "key" + std::to_string(i * 7919 % 20000); };
  {
    auto w = must(store.begin_write());
    for (int i = 0; i < 20000; ++i) must(w.insert("t", key(i), std::string(60, 'a')));
    must(w.commit());
  }
  std::mt19937 rng(5);
  std::map<std::string, std::string> want;
  auto w = must(store.begin_write());
  const int writes_before = file->writes;
  for (int n = 0; n < 3000; ++n) {
    std::string k = key(static_cast<int>(rng() % 20000)), v = "b" + std::to_string(n);
    must(w.insert("t", k, v));
    want[k] = v;
  }
  EXPECT_GT(file->writes - writes_before, 100);
  for (const auto& [k, v] : want) ASSERT_EQ(must(w.get("t", k)), std::optional<Bytes>(v)) << k;
  // Changing the same few hundred leaves over and over stops the early writes, which would
  // otherwise read and write a leaf for almost every change.
  const int writes_mid = file->writes;
  for (int n = 0; n < 20000; ++n) {
    std::string k = key(static_cast<int>(rng() % 2000)), v = "c" + std::to_string(n);
    must(w.insert("t", k, v));
    want[k] = v;
  }
  EXPECT_LT(file->writes - writes_mid, 1000);
  must(w.commit());
  auto reopened = must(Store::open(mem_disk(file), 16, kDefaultDirtyPages));
  auto r = reopened.begin_read();
  for (int i = 0; i < 20000; ++i) {
    auto it = want.find(key(i));
    ASSERT_EQ(must(r.get("t", key(i))), std::optional<Bytes>(it == want.end() ? std::string(60, 'a') : it->second));
  }
  EXPECT_TRUE(must(reopened.check()).problems.empty());
}

// Leaves written early come back when changed again, also across savepoints: rollbacks and
// later writes of the same pages must never bring back a superseded state.
TEST(VellistorTxn, LeavesWrittenEarlyAndChangedAgainKeepTheirLatestStateThroughSavepoints) {
  auto file = std::make_shared<MemFile>();
  auto store = must(Store::create(mem_disk(file), 16, kDefaultDirtyPages));
  auto key = [](int i) { return "key" + std::to_string(i * 7919 % 20000); };
  std::map<std::string, std::string> want;
  {
    auto w = must(store.begin_write());
    for (int i = 0; i < 20000; ++i) {
      must(w.insert("t", key(i), std::string(60, 'a')));
      want[key(i)] = std::string(60, 'a');
    }
    must(w.commit());
  }
  std::mt19937 rng(3);
  auto w = must(store.begin_write());
  const int writes_before = file->writes;
  for (int round = 0; round < 8; ++round) {
    const std::size_t sp = w.savepoint();
    auto saved = want;
    for (int n = 0; n < 700; ++n) {
      std::string k = key(static_cast<int>(rng() % 20000)), v = "r" + std::to_string(round) + "n" + std::to_string(n);
      must(w.insert("t", k, v));
      want[k] = v;
    }
    if (round % 3 == 1) {
      must(w.rollback_to_savepoint(sp));
      want = std::move(saved);
    } else {
      w.release_savepoint(sp);
    }
    for (int n = 0; n < 300; ++n) {
      std::string k = key(static_cast<int>(rng() % 20000));
      ASSERT_EQ(must(w.get("t", k)), std::optional<Bytes>(want[k])) << "round " << round << " " << k;
    }
  }
  EXPECT_GT(file->writes - writes_before, 100);  // leaves went to the file before the commit
  must(w.commit());
  auto reopened = must(Store::open(mem_disk(file), 16, kDefaultDirtyPages));
  auto r = reopened.begin_read();
  for (const auto& [k, v] : want) ASSERT_EQ(must(r.get("t", k)), std::optional<Bytes>(v)) << k;
  EXPECT_TRUE(must(reopened.check()).problems.empty());
}

// Readers that end leave their page source to later ones: a later snapshot must never see the
// upper pages an earlier one remembered, whose numbers the writer meanwhile reuses.
TEST(VellistorTxn, ReadersAfterCommitsSeeOnlyTheirOwnSnapshot) {
  MemStore m;
  std::mt19937 rng(11);
  std::map<std::string, std::string> want;
  for (int round = 0; round < 40; ++round) {
    auto w = must(m.store.begin_write());
    for (int n = 0; n < 200; ++n) {
      std::string k = "k" + std::to_string(rng() % 5000), v = std::to_string(round);
      must(w.insert("t", k, v));
      want[k] = v;
    }
    must(w.commit());
    auto r = m.store.begin_read();
    for (const auto& [k, v] : want) ASSERT_EQ(must(r.get("t", k)), std::optional<Bytes>(v)) << "round " << round;
  }
}

// A commit keeps the pages it wrote for the next writer as it held them. The pages they were
// copied from go free, and later commits write over them: every page the cache holds, and every
// page kept for the writer, must still be what its bytes in the file decode to.
TEST(VellistorTxn, CachedPagesMatchTheFileWhileCommitsReuseFreedPages) {
  TempDir d;
  const auto path = d.path("s");
  // A small cache, so that branches are also decoded from the file mapping, pointing into it.
  auto s = must(Store::create_path(path, 16, 16));
  std::mt19937 rng(5);
  std::map<std::string, std::string> want;
  auto key = [](unsigned n) { return "key-" + std::to_string(100000 + n) + std::string(24, 'x'); };
  for (int pass = 0; pass < 2; ++pass) {
    // Filling and then emptying a second tree leaves many free pages to reuse.
    auto w = must(s.begin_write());
    for (unsigned n = 0; n < 4000; n += 2) {
      if (pass == 0) {
        must(w.insert("t", key(n), "v"));
        want[key(n)] = "v";
        must(w.insert("u", key(n), std::string(200, 'u')));
      } else {
        must(w.erase("u", key(n)));
      }
    }
    must(w.commit());
  }
  for (int round = 0; round < 40; ++round) {
    {
      auto w = must(s.begin_write());
      for (int n = 0; n < 4; ++n) {
        auto k = key(rng() % 4000);
        std::string v(1 + rng() % 400, static_cast<char>('a' + round % 26));
        must(w.insert("t", k, v));
        want[k] = v;
      }
      must(w.commit());
    }
    const std::uint64_t pages = s.stats().page_count;
    std::vector<std::pair<std::uint64_t, PageRef>> held;
    for (std::uint64_t p = 2; p < pages; ++p)
      if (PageRef cached = s.state().cache.get(p)) held.emplace_back(p, std::move(cached));
    ASSERT_EQ(s.state().kept_generation, s.stats().generation);
    EXPECT_FALSE(s.state().kept_branches.empty());
    for (auto p : s.state().kept_branches) held.emplace_back(p, *s.state().kept_branches.find(p));
    for (const auto& [p, leaf] : s.state().kept_leaves) held.emplace_back(p, leaf);
    for (const auto& [p, page] : held) {
      auto on_file = Page::decode(read_raw(path, p), p);
      ASSERT_TRUE(on_file) << "page " << p << " round " << round;
      ASSERT_TRUE(*page == *on_file) << "page " << p << " round " << round;
    }
    auto r = s.begin_read();
    for (const auto& [k, v] : want) {
      if (rng() % 16 == 0) {
        ASSERT_EQ(must(r.get("t", k)), std::optional<Bytes>(v)) << "round " << round;
      }
    }
  }
}

TEST(VellistorTxn, ReadersTakingTurnsAmongTreesFollowEveryCommit) {
  // More trees than a reader's source remembers roots for, read in turn by reader after
  // reader; between rounds a commit grows some trees (new roots) and empties one.
  MemStore m;
  std::map<std::string, std::map<std::string, std::string>> want;
  for (int round = 0; round < 6; ++round) {
    auto w = must(m.store.begin_write());
    for (int t = round % 3; t < 10; t += 3) {
      std::string tree = "t" + std::to_string(t);
      for (int n = 0; n < 150; ++n) {
        std::string k = std::to_string(round * 1000 + n);
        must(w.insert(tree, k, tree + k));
        want[tree][k] = tree + k;
      }
    }
    if (round == 4) {
      must(w.drop_tree("t5"));
      want.erase("t5");
    }
    must(w.commit());
    for (int reader = 0; reader < 3; ++reader) {
      auto r = m.store.begin_read();
      for (int t = 0; t < 10; ++t) {
        std::string tree = "t" + std::to_string(t);
        std::size_t n = 0;
        must(r.scan(tree, KeyBound::unbounded(), KeyBound::unbounded(), [&](BytesView, const ValueRef&) -> Result<bool> {
          ++n;
          return false;
        }));
        ASSERT_EQ(n, want[tree].size()) << tree << " round " << round;
        for (const auto& [k, v] : want[tree]) ASSERT_EQ(must(r.get(tree, k)), std::optional<Bytes>(v)) << tree;
      }
    }
  }
}

TEST(VellistorTxn, WritersFindTheRootsOfTheLatestCommitWhateverTheOnesBeforeThemDid) {
  // A writer begins with the roots its predecessor knew, so each one checks every tree's root
  // against a reader's before it works. In turn a writer commits changes (growing trees,
  // emptying one, dropping one and making it again), aborts them, fails its commit, or
  // commits nothing after looking around.
  MemStore m;
  std::map<std::string, std::map<std::string, std::string>> want;
  for (int round = 0; round < 16; ++round) {
    auto w = must(m.store.begin_write());
    auto r = m.store.begin_read();
    for (int t = 0; t < 6; ++t) {
      const std::string tree = "t" + std::to_string(t);
      ASSERT_EQ(must(w.root(tree)), must(r.root(tree))) << tree << " round " << round;
      for (const auto& [k, v] : want[tree]) ASSERT_EQ(must(w.get(tree, k)), std::optional<Bytes>(v)) << tree;
    }
    auto changed = want;
    for (int t = round % 3; t < 6; t += 2) {
      const std::string tree = "t" + std::to_string(t);
      for (int n = 0; n < 90; ++n) {
        const std::string k = std::to_string(round * 1000 + n);
        must(w.insert(tree, k, tree + k));
        changed[tree][k] = tree + k;
      }
    }
    if (round % 8 == 0 && round > 0) {
      for (const auto& [k, v] : changed["t1"]) must(w.erase("t1", k));
      changed.erase("t1");
    }
    if (round % 8 == 4) {
      must(w.drop_tree("t4"));
      changed.erase("t4");
    }
    switch (round % 4) {
      case 0:
        must(w.commit());
        want = std::move(changed);
        break;
      case 1:
        w.abort();
        break;
      case 2:
        m.file->fail_write = [](std::uint64_t page) { return page >= 2; };
        ASSERT_FALSE(w.commit());
        m.file->fail_write = nullptr;
        break;
      default: {
        w.abort();
        auto idle = must(m.store.begin_write());
        for (int t = 5; t >= 0; --t) (void)must(idle.get("t" + std::to_string(t), "0"));
        must(idle.commit());
      }
    }
  }
  auto check = must(m.store.check());
  EXPECT_TRUE(check.sound()) << (check.problems.empty() ? "" : check.problems.front());
}

// The state of a dropped writer serves the next one. However the one before ended (commit,
// abort, a failed commit, a page write that failed early, a dropped unfinished transaction),
// after savepoints, early writes and a spill, the next begins as a new one would and its
// work lands as it should.
TEST(VellistorTxn, AWriterBeginsFreshWhateverTheOneBeforeLeftInItsState) {
  auto file = std::make_shared<MemFile>();
  auto store = must(Store::create(mem_disk(file), 16, kDefaultDirtyPages));
  store.set_commit_hook([](std::uint64_t, std::span<const TreeChange>) {});
  const std::string value(300, 'v');
  auto key = [](int i) { return "k" + std::to_string(100000 + i * 7919 % 50000); };
  std::map<std::string, std::string> want;
  auto fresh = [&](WriteTxn& w, const char* after) {
    SCOPED_TRACE(after);
    auto& st = w.state();
    EXPECT_FALSE(st.finished);
    EXPECT_FALSE(st.broken);
    EXPECT_EQ(st.committed_generation, 0u);
    EXPECT_EQ(st.header.generation, store.stats().generation);
    EXPECT_EQ(st.next_page, store.stats().page_count);
    EXPECT_TRUE(st.allocated.empty() && st.spilled.empty() && st.dirty.empty() && st.freed.empty());
    EXPECT_TRUE(st.taken_from_free.empty() && st.roots.empty() && st.savepoints.empty());
    EXPECT_TRUE(st.written_checksums.empty());
    EXPECT_FALSE(st.written_checksums_dropped);
    EXPECT_FALSE(st.keep_written_branches);
    EXPECT_TRUE(st.written_branches.empty() && st.written_leaves.empty());
    EXPECT_TRUE(st.new_free_chain.empty() && st.final_pages.empty());
    EXPECT_FALSE(st.write_ahead_armed);
    EXPECT_TRUE(st.put_since_write_ahead.empty());
    EXPECT_EQ(st.leaves_put + st.leaves_written_early + st.pages_read_back, 0u);
    EXPECT_EQ(st.found_leaf, 0u);
    EXPECT_EQ(st.lookup_leaf, nullptr);
    EXPECT_EQ(st.lookup_leaf_page, 0u);
    EXPECT_EQ(st.peeked, nullptr);
    ASSERT_TRUE(st.capture.has_value());
    EXPECT_TRUE(st.capture->empty());
    for (const auto& l : st.placement.lane) EXPECT_EQ(l.taken + l.next + l.end, 0u);
    EXPECT_TRUE(st.placement.longest.empty());
    EXPECT_FALSE(st.placement.at_file_end || st.placement.lowest_first);
  };
  {
    auto w = must(store.begin_write());
    for (int i = 0; i < 3000; ++i) must(w.insert("t", key(i), value));
    must(w.commit());
    for (int i = 0; i < 3000; ++i) want[key(i)] = value;
  }
  // A writer that does a bit of everything, left in one way or another.
  enum class End { Commit, Abort, FailedCommit, FailedEarlyWrite, Dropped };
  const detail::WriteState* last = nullptr;
  int reused = 0;
  for (const End end : {End::Abort, End::FailedCommit, End::Commit, End::FailedEarlyWrite, End::Dropped, End::Commit}) {
    const std::string mark = "m" + std::to_string(static_cast<int>(end));
    {
      auto w = must(store.begin_write());
      fresh(w, mark.c_str());
      reused += &w.state() == last;
      last = &w.state();
      auto changed = want;
      (void)must(w.get("t", key(5)));
      must(w.write_ahead());
      // Enough leaves for the early writes, taken in key order so that none comes back.
      std::vector<std::string> keys;
      for (const auto& kv : want) keys.push_back(kv.first);
      for (std::size_t i = 0; i < 1500; ++i) {
        must(w.insert("t", keys[i], mark + value));
        changed[keys[i]] = mark + value;
      }
      must(w.write_ahead());  // the leaves put so far are left alone from here on
      if (end == End::FailedEarlyWrite) file->fail_write = [](std::uint64_t page) { return page >= 2; };
      auto ahead = w.write_ahead();
      file->fail_write = nullptr;
      ASSERT_EQ(ahead.has_value(), end != End::FailedEarlyWrite);
      const auto sp = w.savepoint();
      for (int i = 3000; i < 3100; ++i) must(w.insert("u", key(i), value));
      must(w.rollback_to_savepoint(sp));
      w.release_savepoint(sp);
      w.savepoint();
      for (std::size_t i = keys.size() - 40; i < keys.size(); ++i) {
        ASSERT_TRUE(must(w.erase("t", keys[i])));
        changed.erase(keys[i]);
      }
      ASSERT_TRUE(must(w.insert_new("t", "new" + mark, mark)));
      changed["new" + mark] = mark;
      switch (end) {
        case End::Commit:
          must(w.commit());
          want = std::move(changed);
          break;
        case End::Abort:
          w.abort();
          break;
        case End::FailedCommit:
          file->fail_write = [](std::uint64_t page) { return page >= 2; };
          ASSERT_FALSE(w.commit());
          file->fail_write = nullptr;
          break;
        case End::FailedEarlyWrite:
          ASSERT_FALSE(w.commit());
          break;
        case End::Dropped:
          break;
      }
    }
    auto r = store.begin_read();
    for (const auto& [k, v] : want) ASSERT_EQ(must(r.get("t", k)), std::optional<Bytes>(v)) << k;
    EXPECT_EQ(must(r.root("u")), 0u);
  }
  EXPECT_GT(reused, 0);
  auto check = must(store.check());
  EXPECT_TRUE(check.sound()) << (check.problems.empty() ? "" : check.problems.front());
  auto reopened = must(Store::open(mem_disk(file), 16, kDefaultDirtyPages));
  EXPECT_TRUE(must(reopened.check()).problems.empty());
}

// A writer that waited for the slot begins before the one before it is dropped, on what that
// one handed over as it let go of the slot, after a commit or an abort alike; the other's
// state, dropped later, serves the writers after.
TEST(VellistorTxn, AWriterThatWaitedForTheSlotBeginsFreshOnWhatTheOneBeforeHandedOver) {
  auto file = std::make_shared<MemFile>();
  auto store = must(Store::create(mem_disk(file), 16, kDefaultDirtyPages));
  const std::string value(300, 'v');
  std::map<std::string, std::string> want;
  {
    auto w = must(store.begin_write());
    for (int i = 0; i < 2000; ++i) {
      must(w.insert("t", "k" + std::to_string(10000 + i), value));
      want["k" + std::to_string(10000 + i)] = value;
    }
    must(w.commit());
  }
  for (int round = 0; round < 6; ++round) {
    const bool commits = round % 2 == 0;
    const std::string mine = "a" + std::to_string(round), theirs = "b" + std::to_string(round);
    auto first = must(store.begin_write());
    must(first.insert("t", mine, value));
    must(first.insert("u", mine, value));
    std::thread second([&] {
      auto w = must(store.begin_write());  // waits for `first` to let go of the slot
      auto& st = w.state();
      EXPECT_NE(&st, &first.state());
      EXPECT_GT(st.allocated.slots(), 0u);  // the room `first` handed over
      EXPECT_EQ(st.header.generation, store.stats().generation);
      EXPECT_TRUE(st.allocated.empty() && st.dirty.empty() && st.freed.empty() && st.roots.empty());
      EXPECT_TRUE(st.written_checksums.empty() && st.taken_from_free.empty() && st.savepoints.empty());
      EXPECT_TRUE(st.written_branches.empty() && st.written_leaves.empty() && st.new_free_chain.empty());
      must(w.insert("t", theirs, value));
      EXPECT_EQ(must(w.get("u", mine)), commits ? std::optional<Bytes>(value) : std::nullopt);
      must(w.commit());
    });
    while (store.waiting_writers() == 0) std::this_thread::yield();
    if (commits) {
      must(first.commit());
      want[mine] = value;
    } else {
      first.abort();
    }
    second.join();
    want[theirs] = value;
    auto r = store.begin_read();
    for (const auto& [k, v] : want) ASSERT_EQ(must(r.get("t", k)), std::optional<Bytes>(v)) << k;
  }
  auto check = must(store.check());
  EXPECT_TRUE(check.sound()) << (check.problems.empty() ? "" : check.problems.front());
  auto reopened = must(Store::open(mem_disk(file), 16, kDefaultDirtyPages));
  EXPECT_TRUE(must(reopened.check()).problems.empty());
}

TEST(VellistorTxn, FinishedTransactionsRefuseWork) {
  auto r = [] {
    MemStore m;
    auto w = must(m.store.begin_write());
    must(w.insert("t", "k", "v"));
    must(w.commit());
    EXPECT_EQ(w.insert("t", "k", "v").error().kind, StoreErrorKind::Invalid);
    EXPECT_EQ(w.rollback_to_savepoint(0).error().kind, StoreErrorKind::Invalid);
    EXPECT_EQ(w.commit().error().kind, StoreErrorKind::Invalid);
    auto reader = m.store.begin_read();
    reader.end();
    EXPECT_FALSE(reader.get("t", "k"));
    return m.store.begin_read();
  }();
  // The reader keeps its store alive after every other handle is gone.
  EXPECT_EQ(must(r.get("t", "k")), std::optional<Bytes>("v"));
  r.end();
  EXPECT_FALSE(r.read_value(ValueRef::overflow(10, 5)));
}

}  // namespace
}  // namespace vellistor
