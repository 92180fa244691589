// Commits made durable by one flush, and crashes before that flush ended: every file such a
// crash could leave opens at the newest generation whose pages are all in place.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "byte_io.hpp"
#include "mem_disk.hpp"
#include "store_state.hpp"
#include "test_util.hpp"
#include "vellistor/store.hpp"

namespace vellistor {
namespace {

using namespace testing;
using Bytes8 = std::vector<std::uint8_t>;

std::optional<Header> slot_of(const Bytes8& bytes, std::uint64_t s) {
  return *Header::decode(std::span(bytes).subspan(s * kPageSize, kPageSize));
}

struct Image {
  std::shared_ptr<MemFile> file = std::make_shared<MemFile>();
  explicit Image(Bytes8 bytes) { file->bytes = std::move(bytes); }
  Result<Store> open() { return Store::open(mem_disk(file), 16, 16); }
};

std::string key(int i) { return "key" + std::to_string(100 + i); }

std::optional<Bytes> get(Store& s, const std::string& k) { return must(s.begin_read().get("t", k)); }

void put(Store& s, int from, int to, const std::string& v) {
  auto w = must(s.begin_write());
  for (int i = from; i < to; ++i) must(w.insert("t", key(i), v + std::string(200, '.')));
  must(w.commit());
}

TEST(VellistorTornCommit, OpensAtTheNewestGenerationWhosePagesAreAllInPlace) {
  auto f = std::make_shared<MemFile>();
  auto s = must(Store::create(mem_disk(f), 16, 16));
  put(s, 0, 40, "old");  // generation 1, in slot 1
  const std::uint64_t old_count = s.stats().page_count;
  f->start_tracking();
  const int syncs = f->syncs;
  {
    // Generation 2 changes every key and adds as many, so it also writes past the old end.
    auto w = must(s.begin_write());
    for (int i = 0; i < 80; ++i) must(w.insert("t", key(i), "new" + std::string(200, '.')));
    must(w.commit());
  }
  ASSERT_EQ(f->syncs - syncs, 1);
  const Header h2 = *slot_of(f->bytes, 0);
  ASSERT_EQ(h2.generation, 2u);
  ASSERT_FALSE(h2.written.empty());
  ASSERT_GT(h2.page_count, old_count);
  std::set<std::uint64_t> named;
  for (const auto& x : h2.written) named.insert(x.page);
  const std::uint64_t first_named = *named.begin();
  // A torn page counts only where the part that did not land differs from what was there.
  std::uint64_t torn = 0;
  for (auto p : named) {
    const std::size_t at = p * kPageSize + 100;
    if (f->before_last_sync.size() < at + kPageSize - 100 ||
        !std::equal(f->bytes.begin() + at, f->bytes.begin() + at + kPageSize - 100, f->before_last_sync.begin() + at)) {
      torn = p;
      break;
    }
  }
  ASSERT_NE(torn, 0u);

  using Landed = std::function<std::size_t(std::size_t, const MemFile::Write&)>;
  auto all = [](std::size_t, const MemFile::Write& w) { return w.bytes.size(); };
  auto except = [](std::function<bool(const MemFile::Write&)> which, std::size_t n) -> Landed {
    return [=](std::size_t, const MemFile::Write& w) { return which(w) ? n : w.bytes.size(); };
  };
  auto header = [](const MemFile::Write& w) { return w.page < 2; };
  auto page = [](std::uint64_t p) { return [p](const MemFile::Write& w) { return w.page == p; }; };
  struct Case {
    const char* name;
    Landed landed;
    std::uint64_t generation;
    std::size_t cut_to_pages = 0;  // the file's length did not reach the disk
  };
  const Case cases[] = {
      {"everything landed", all, 2},
      {"the header was lost", except(header, 0), 1},
      {"the header was torn", except(header, 100), 1},
      {"a named page was lost", except(page(first_named), 0), 1},
      {"a named page was torn", except(page(torn), 100), 1},
      {"the file's growth was lost", all, 1, old_count},
  };
  for (const auto& c : cases) {
    Bytes8 bytes = f->crash_before_last_sync(c.landed);
    if (c.cut_to_pages) bytes.resize(c.cut_to_pages * kPageSize);
    Image img(bytes);
    auto opened = img.open();
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message;
    Store& t = *opened;
    EXPECT_EQ(t.stats().generation, c.generation) << c.name;
    for (int i = 0; i < 80; ++i) {
      auto want = c.generation == 2 || i < 40 ? std::optional<Bytes>((c.generation == 2 ? "new" : "old") + std::string(200, '.'))
                                              : std::nullopt;
      ASSERT_EQ(get(t, key(i)), want) << c.name << " " << key(i);
    }
    auto rep = must(t.check());
    EXPECT_TRUE(rep.problems.empty()) << c.name << ": " << rep.problems.front();
    // The next commit takes the unfinished commit's slot; the file then opens at it.
    put(t, 0, 1, "next");
    auto again = must(img.open());
    EXPECT_EQ(again.stats().generation, c.generation + 1) << c.name;
    EXPECT_EQ(get(again, key(0)), std::optional<Bytes>("next" + std::string(200, '.'))) << c.name;
  }

  // The older generation is checked too when the newer did not finish: damage there is
  // reported, never opened on.
  Bytes8 bytes = f->crash_before_last_sync(except(page(first_named), 0));
  const Header h1 = *slot_of(bytes, 1);
  ASSERT_FALSE(h1.written.empty());
  bytes[h1.written.front().page * kPageSize + 300] ^= 1;
  Image damaged(bytes);
  auto r = damaged.open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Damaged);
  EXPECT_EQ(r.error().message, "page " + std::to_string(h1.written.front().page) +
                                   " is damaged: it does not hold what the commit of generation 1 wrote");
  EXPECT_EQ(damaged.file->bytes, bytes) << "a failed open changed the file";
}

// A page written early and freed again in the same transaction is free in the new
// generation, so the next commit may write over it; naming it would make a crash in that
// next commit undo this acknowledged one.
TEST(VellistorTornCommit, PagesFreedInTheirOwnTransactionAreNotNamed) {
  auto f = std::make_shared<MemFile>();
  auto s = must(Store::create(mem_disk(f), 16, 16));
  put(s, 0, 40, "gen1");
  f->start_tracking();
  {
    auto w = must(s.begin_write());
    // More than the 16 dirty pages allowed: the scratch tree's leaves are written early.
    for (int i = 0; i < 300; ++i) must(w.insert("scratch", key(i), std::string(500, 's')));
    must(w.drop_tree("scratch"));
    must(w.insert("t", key(0), "gen2"));
    must(w.commit());
  }
  const Header h2 = *slot_of(f->bytes, 0);
  ASSERT_EQ(h2.generation, 2u);
  std::set<std::uint64_t> named, freed_again;
  for (const auto& x : h2.written) named.insert(x.page);
  const detail::FreeSet free_now = s.state().free;
  for (const auto& w : f->made_durable)
    if (w.page >= 2 && free_now.contains(w.page)) freed_again.insert(w.page);
  ASSERT_FALSE(freed_again.empty()) << "no page was written and freed in one transaction";
  for (auto p : freed_again) EXPECT_FALSE(named.contains(p)) << p;
  EXPECT_TRUE(must(s.check()).problems.empty());

  put(s, 0, 1, "gen3");
  bool overwrote = false;
  for (const auto& w : f->made_durable) overwrote |= freed_again.contains(w.page);
  ASSERT_TRUE(overwrote) << "the next commit wrote none of those pages";
  Image img(f->crash_before_last_sync([](std::size_t, const MemFile::Write& w) { return w.page < 2 ? 0 : w.bytes.size(); }));
  auto t = must(img.open());
  EXPECT_EQ(t.stats().generation, 2u);
  EXPECT_EQ(get(t, key(0)), std::optional<Bytes>("gen2"));
  EXPECT_EQ(get(t, key(39)), std::optional<Bytes>("gen1" + std::string(200, '.')));
  EXPECT_TRUE(must(t.check()).problems.empty());
}

// A group of small transactions in one write transaction hands the disk the leaves each has
// left behind while the next ones run. Those pages are the commit's like any other: named in
// its header, so that a crash before its flush ended, with any of them lost or torn, opens at
// the generation before; leaves every step changes stay in memory until the commit.
TEST(VellistorTornCommit, LeavesWrittenAheadAreNamedByTheCommit) {
  auto f = std::make_shared<MemFile>();
  auto s = must(Store::create(mem_disk(f), 16, 1000));
  put(s, 0, 400, "old");  // generation 1: many leaves
  f->start_tracking();
  auto w = must(s.begin_write());
  const std::string long_key = key(10);
  for (int step = 0; step < 12; ++step) {
    // Each step changes a leaf of its own, far from the others', and appends to a log whose
    // last leaf every step changes; step 11 changes step 0's key again after its leaf was
    // written.
    const int k = step == 11 ? 10 : 10 + 33 * step;
    must(w.insert("t", key(k), "new" + std::to_string(step) + std::string(200, '.')));
    must(w.insert("log", key(step), "entry"));
    if (step == 5) {
      // With a savepoint open nothing is written: undoing to it must not read pages back.
      const int before = f->writes;
      w.savepoint();
      must(w.write_ahead());
      EXPECT_EQ(f->writes, before);
      w.release_savepoint(0);
    }
    must(w.write_ahead());
  }
  std::set<std::uint64_t> ahead;
  for (const auto& x : f->unsynced) ahead.insert(x.page);
  ASSERT_GE(ahead.size(), 8u) << "the leaves were not written ahead";
  // A step that fails is undone to its savepoint, also in a leaf already written ahead: the
  // leaf goes back to what was written.
  w.savepoint();
  must(w.insert("t", key(10 + 33 * 3), "undone"));
  must(w.rollback_to_savepoint(0));
  w.release_savepoint(0);
  must(w.commit());
  ASSERT_EQ(f->syncs, 1 + 1 + 1);  // create, generation 1, generation 2
  const Header h2 = *slot_of(f->bytes, 0);
  ASSERT_EQ(h2.generation, 2u);
  std::map<std::uint64_t, int> times;
  for (const auto& x : f->made_durable) ++times[x.page];
  for (auto p : ahead) {
    EXPECT_TRUE(std::any_of(h2.written.begin(), h2.written.end(), [&](const auto& x) { return x.page == p; }) ||
                times[p] > 1)
        << "page " << p << " was written ahead but the header does not name it";
  }
  // The log's last leaf changes at every step: written once, at the commit. Only step 11's
  // leaf and the one undone come back.
  int twice = 0;
  for (const auto& [p, n] : times) twice += p >= 2 && n > 1;
  EXPECT_LE(twice, 2) << "pages changed again after they were written ahead";

  auto expect_generation = [&](Store& t, std::uint64_t g, const char* name) {
    EXPECT_EQ(t.stats().generation, g) << name;
    EXPECT_EQ(get(t, key(10)), std::optional<Bytes>((g == 2 ? "new11" : "old") + std::string(200, '.'))) << name;
    EXPECT_EQ(get(t, key(10 + 33 * 7)), std::optional<Bytes>((g == 2 ? "new7" : "old") + std::string(200, '.'))) << name;
    EXPECT_EQ(get(t, key(10 + 33 * 3)), std::optional<Bytes>((g == 2 ? "new3" : "old") + std::string(200, '.'))) << name;
    EXPECT_EQ(must(t.begin_read().get("log", key(11))), g == 2 ? std::optional<Bytes>("entry") : std::nullopt) << name;
    EXPECT_TRUE(must(t.check()).problems.empty()) << name;
  };
  expect_generation(s, 2, "the store itself");
  const std::uint64_t early = *ahead.begin();
  struct Case {
    const char* name;
    std::function<std::size_t(std::size_t, const MemFile::Write&)> landed;
    std::uint64_t generation;
  };
  const Case cases[] = {
      {"everything landed", [](std::size_t, const MemFile::Write& x) { return x.bytes.size(); }, 2},
      {"only the pages written ahead landed",
       [&](std::size_t, const MemFile::Write& x) { return ahead.contains(x.page) ? x.bytes.size() : 0; }, 1},
      {"a page written ahead was lost",
       [&](std::size_t, const MemFile::Write& x) { return x.page == early ? 0 : x.bytes.size(); }, 1},
      {"a page written ahead was torn",
       [&](std::size_t, const MemFile::Write& x) { return x.page == early ? 100 : x.bytes.size(); }, 1},
  };
  for (const auto& c : cases) {
    Image img(f->crash_before_last_sync(c.landed));
    auto t = img.open();
    ASSERT_TRUE(t) << c.name << ": " << t.error().message;
    expect_generation(*t, c.generation, c.name);
  }
}

// Files whose headers carry no list (version 1) open as they are, and a crash in the first
// commit on them falls back to the old header.
TEST(VellistorTornCommit, OldFormatFilesOpen) {
  auto f = std::make_shared<MemFile>();
  {
    auto s = must(Store::create(mem_disk(f), 16, 16));
    put(s, 0, 40, "gen1");
    put(s, 0, 10, "gen2");
  }
  for (std::uint64_t slot = 0; slot < 2; ++slot) {
    Header h = *slot_of(f->bytes, slot);
    h.written.clear();
    PageBuf b = h.encode();
    store_u32(&b[12], 1);
    store_u32(&b[0], crc32c({&b[4], kPageSize - 4}));
    std::memcpy(&f->bytes[slot * kPageSize], b.data(), kPageSize);
  }
  auto s = must(Store::open(mem_disk(f), 16, 16));
  EXPECT_EQ(s.stats().generation, 2u);
  EXPECT_EQ(get(s, key(5)), std::optional<Bytes>("gen2" + std::string(200, '.')));
  EXPECT_EQ(get(s, key(15)), std::optional<Bytes>("gen1" + std::string(200, '.')));
  EXPECT_TRUE(must(s.check()).problems.empty());

  f->start_tracking();
  put(s, 0, 1, "gen3");
  EXPECT_EQ(load_u32(&f->bytes[12]), 1u);          // slot 0 still holds generation 2 as it was
  EXPECT_EQ(load_u32(&f->bytes[kPageSize + 12]), 2u);
  EXPECT_TRUE(must(s.check()).problems.empty());
  Image lost(f->crash_before_last_sync([](std::size_t, const MemFile::Write& w) { return w.page < 2 ? 0 : w.bytes.size(); }));
  auto t = must(lost.open());
  EXPECT_EQ(t.stats().generation, 2u);
  EXPECT_EQ(get(t, key(0)), std::optional<Bytes>("gen2" + std::string(200, '.')));
  EXPECT_TRUE(must(t.check()).problems.empty());
  Image whole(f->bytes);
  EXPECT_EQ(must(whole.open()).stats().generation, 3u);
}

}  // namespace
}  // namespace vellistor
