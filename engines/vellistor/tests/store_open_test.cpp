// Opening and creating store files: bad input, damage, header fallback, the file lock.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "byte_io.hpp"
#include "write_state.hpp"
#include "test_util.hpp"
#include "vellistor/store.hpp"

namespace vellistor {
namespace {

using namespace testing;

StoreError open_error(const std::string& path) {
  auto s = Store::open_path(path);
  EXPECT_FALSE(s) << "opened " << path;
  return s ? StoreError(StoreErrorKind::Io, "opened") : s.error();
}

void commit_puts(Store& s, std::initializer_list<std::pair<const char*, std::string>> kv, const char* tree = "t") {
  auto w = must(s.begin_write());
  for (const auto& [k, v] : kv) must(w.insert(tree, k, v));
  must(w.commit());
}

TEST(VellistorOpen, FreshStoreLayout) {
  TempDir d;
  auto path = d.path("s");
  {
    auto s = must(Store::create_path(path));
    auto st = s.stats();
    EXPECT_EQ(st.generation, 0u);
    EXPECT_EQ(st.page_count, 2u);
    auto rep = must(s.check());
    EXPECT_TRUE(rep.problems.empty());
    EXPECT_EQ(rep.pages, 2u);
    EXPECT_EQ(rep.trees + rep.entries + rep.free_pages, 0u);
  }
  auto bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 16384u);
  EXPECT_EQ(bytes.substr(8192), std::string(8192, '\0'));
  auto h = Header::decode(read_raw(path, 0));
  ASSERT_TRUE(h && *h);
  EXPECT_EQ(**h, (Header{0, 0, 2, 0, 0}));
  EXPECT_TRUE(Store::open_path(path));
}

TEST(VellistorOpen, BadFilesAreRefusedAndLeftUntouched) {
  TempDir d;
  auto good = d.path("good");
  {
    auto s = must(Store::create_path(good));
    commit_puts(s, {{"a", "1"}, {"b", "2"}});
  }
  // A truncated file is damage only when its header does not name the pages it wrote: one
  // that does would be a commit that never finished.
  forget_written_pages(good);
  const std::string store_bytes = file_bytes(good);
  std::string version3 = store_bytes;
  {
    PageBuf h = read_raw(good, 1);  // generation 1 lives in slot 1
    store_u32(&h[12], 3);
    store_u32(&h[0], crc32c({&h[4], kPageSize - 4}));
    std::memcpy(version3.data() + 8192, h.data(), kPageSize);
  }
  std::string both_damaged = store_bytes;
  both_damaged[100] ^= 1;
  both_damaged[8192 + 100] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    StoreErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", StoreErrorKind::Invalid, "not a Vellistor file (too short)"},
      {"one page", std::string(8192, 'x'), StoreErrorKind::Invalid, "not a Vellistor file (too short)"},
      {"not a store", std::string(3 * 8192, 'x'), StoreErrorKind::Invalid, "not a Vellistor file"},
      {"both headers damaged", both_damaged, StoreErrorKind::Damaged, "both headers are damaged"},
      {"truncated", store_bytes.substr(0, 3 * 8192), StoreErrorKind::Damaged,
       "the file has 3 pages but its header records " + std::to_string(current_header(good).page_count)},
      {"unknown version", version3, StoreErrorKind::Invalid,
       "format 3 with 8192-byte pages is not supported by this version"},
  };
  for (const auto& c : cases) {
    auto path = d.path(std::string("bad-") + c.name);
    write_file(path, c.bytes);
    auto e = open_error(path);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(file_bytes(path), c.bytes) << c.name << ": a failed open changed the file";
  }
  EXPECT_EQ(open_error(d.path("missing")).kind, StoreErrorKind::Io);
}

TEST(VellistorOpen, DamagedNewestHeaderFallsBackToTheOlderOne) {
  TempDir d;
  auto path = d.path("s");
  {
    auto s = must(Store::create_path(path));
    commit_puts(s, {{"k", "gen1"}});  // slot 1
    commit_puts(s, {{"k", "gen2"}});  // slot 0
  }
  auto h0 = read_raw(path, 0);
  h0[30] ^= 0x40;
  write_raw(path, 0, h0);
  auto s = must(Store::open_path(path));
  EXPECT_EQ(s.stats().generation, 1u);
  auto r = s.begin_read();
  EXPECT_EQ(must(r.get("t", "k")), std::optional<Bytes>("gen1"));
}

TEST(VellistorOpen, ExtraPagesAreCutOff) {
  TempDir d;
  auto path = d.path("s");
  { auto s = must(Store::create_path(path)); commit_puts(s, {{"k", "v"}}); }
  auto count = current_header(path).page_count;
  std::filesystem::resize_file(path, (count + 3) * kPageSize);
  { auto s = must(Store::open_path(path)); }
  EXPECT_EQ(std::filesystem::file_size(path), count * kPageSize);
}

TEST(VellistorOpen, OneOpenerAtATime) {
  TempDir d;
  auto path = d.path("s");
  auto s = must(Store::create_path(path));
  auto again = Store::open_path(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, StoreErrorKind::Locked);
  EXPECT_EQ(again.error().message, path + " is open in another process");

  // Another process is refused the same way.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto other = Store::open_path(path);
    _exit(!other && other.error().kind == StoreErrorKind::Locked ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto before = file_bytes(path);
  auto exists = Store::create_path(path);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind, StoreErrorKind::Io);
  EXPECT_TRUE(exists.error().message.starts_with(path + ": ")) << exists.error();
  EXPECT_EQ(file_bytes(path), before);
}

// A disk that fills while a store file is being made: the creation fails and leaves no file,
// so the same store is made once there is room again (a half-made file would be refused by
// every open as too short). The child process lowers its own file size limit to one page.
TEST(VellistorOpen, CreationThatRunsOutOfRoomLeavesNoFile) {
  TempDir d;
  auto path = d.path("s");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim;
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = kPageSize;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
    auto made = Store::create_path(path);
    if (made) _exit(1);
    if (made.error().kind != StoreErrorKind::Io) _exit(4);
    _exit(std::filesystem::exists(path) ? 2 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: created past the limit, 2: a file was left, 3: no limit, 4: not an I/O error";
  {
    auto s = must(Store::create_path(path));
    commit_puts(s, {{"k", "v"}});
  }
  EXPECT_TRUE(Store::open_path(path));
}

TEST(VellistorOpen, DamagedContentPageIsDetected) {
  TempDir d;
  auto path = d.path("s");
  { auto s = must(Store::create_path(path)); commit_puts(s, {{"k", "v"}}); }
  forget_written_pages(path);
  // The tree's only page is its root; find it through the directory.
  std::uint64_t root;
  {
    auto s = must(Store::open_path(path));
    root = must(s.begin_read().root("t"));
  }
  auto page = read_raw(path, root);
  page[200] ^= 0x01;
  write_raw(path, root, page);
  auto s = must(Store::open_path(path));
  auto r = s.begin_read().get("t", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreErrorKind::Damaged);
  EXPECT_EQ(r.error().message, "page " + std::to_string(root) + " is damaged: checksum mismatch");
  {
    // A writer looks keys up in committed leaves where they lie, with the same checks.
    auto w = must(s.begin_write());
    auto wr = w.get("t", "k");
    ASSERT_FALSE(wr);
    EXPECT_EQ(wr.error().message, r.error().message);
  }
  auto rep = must(s.check());
  EXPECT_NE(std::find(rep.problems.begin(), rep.problems.end(), r.error().message), rep.problems.end());
}

// What the verified table holds for a page, and what checking the page's bytes in the file
// afresh gathers: a slot that vouches for a page must hold the samples of its bytes as they lie.
std::optional<detail::LeafSamples> vouched(const Store& s, std::uint64_t page) {
  detail::LeafSamples got;
  if (!s.state().verified.find(page, got)) return std::nullopt;
  return got;
}
detail::LeafSamples checked(const std::string& path, std::uint64_t page) {
  detail::LeafSamples out;
  const auto bytes = read_raw(path, page);
  EXPECT_TRUE(detail::check_leaf_sampled(bytes, page, out)) << page;
  return out;
}
bool same(const detail::LeafSamples& a, const detail::LeafSamples& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
// Where the leaf's last entry begins in its payload, found by walking its entries.
std::size_t last_entry_place(const PageBuf& page) {
  const std::uint8_t* p = page.data() + kFrameHeader;
  std::size_t off = 0;
  for (std::size_t i = 0; i + 1 < load_u16(page.data() + 6); ++i) {
    const std::size_t klen = load_u16(p + off);
    const std::size_t at = off + 2 + klen;
    off = at + 1 + (p[at] == 0 ? 4 + load_u32(p + at + 1) : 16);
  }
  return off;
}
// What a slot may hold for a page: the samples its bytes give, or, until a lookup needs them,
// none but the true place of its last entry.
bool vouches_rightly(const detail::LeafSamples& got, const std::string& path, std::uint64_t page) {
  if (same(got, checked(path, page))) return true;
  const auto bytes = read_raw(path, page);
  return got.used == detail::LeafSamples::kNotGathered && got.count == load_u16(bytes.data() + 6) &&
         got.count != 0 && got.offsets[0] == last_entry_place(bytes);
}

// A commit vouches for the leaves it wrote, and the first lookup gathers the samples of the
// bytes it wrote, also when it writes again a page that a read or an earlier commit vouched
// for with other bytes; damage
// done behind the open store after that is found by the integrity check.
TEST(VellistorOpen, CommitVouchesForTheLeavesItWroteAsTheyLie) {
  TempDir d;
  auto path = d.path("s");
  auto s = must(Store::create_path(path));
  auto put_round = [&](int round) {
    auto w = must(s.begin_write());
    // Values whose lengths change every round move every entry after the first.
    for (int k = 0; k < 40; ++k)
      must(w.insert("t", "key" + std::to_string(100 + k), std::string(1 + (round * 7 + k) % 13, 'a' + round % 26)));
    must(w.commit());
  };
  put_round(0);
  const std::uint64_t first = must(s.begin_read().root("t"));
  std::uint64_t root = 0;
  for (int round = 1; round < 20 && root != first; ++round) {
    EXPECT_TRUE(must(s.begin_read().get("t", "key100")));  // a read fills the slot itself
    put_round(round);
    const std::uint64_t dir = s.state().header.directory_root;
    root = must(s.begin_read().root("t"));
    for (std::uint64_t page : {root, dir}) {
      auto got = vouched(s, page);
      ASSERT_TRUE(got) << "round " << round << " page " << page;
      // Samples are gathered by the first lookup, and only then: none are stale ones.
      if (page == root) {
        EXPECT_EQ(got->used, detail::LeafSamples::kNotGathered);
      }
    }
    auto r = s.begin_read();
    for (int k = 0; k < 40; ++k)
      EXPECT_EQ(must(r.get("t", "key" + std::to_string(100 + k))),
                std::string(1 + (round * 7 + k) % 13, 'a' + round % 26));
    for (std::uint64_t page : {root, dir}) {
      auto got = vouched(s, page);
      ASSERT_TRUE(got) << "round " << round << " page " << page;
      EXPECT_TRUE(vouches_rightly(*got, path, page)) << "round " << round << " page " << page;
    }
  }
  ASSERT_EQ(root, first) << "the leaf's first page was never used again";
  auto page = read_raw(path, root);
  page[200] ^= 0x01;
  write_raw(path, root, page);
  auto rep = must(s.check());
  const std::string want = "page " + std::to_string(root) + " is damaged: checksum mismatch";
  EXPECT_NE(std::find(rep.problems.begin(), rep.problems.end(), want), rep.problems.end());
}

// Every leaf a commit writes is vouched for with the place of its last entry, whether it was
// changed where it was kept encoded or built anew: split off, merged, or the first of a tree.
TEST(VellistorOpen, CommitVouchesForEveryLeafWithItsLastEntrysPlace) {
  TempDir d;
  auto path = d.path("s");
  auto s = must(Store::create_path(path));
  for (int round = 0; round < 4; ++round) {
    auto w = must(s.begin_write());
    // Many keys in one go split leaves; erasing most of them in a later round merges them.
    for (int k = 0; k < 900; ++k) {
      const std::string key = "key" + std::to_string(10000 + k * 7 % 900);
      if (round == 2 && k % 5 != 0) must(w.erase("t", key));
      else must(w.insert("t", key, std::string(1 + (round + k) % 30, 'v')));
    }
    must(w.insert("t" + std::to_string(round), "only", "one"));
    must(w.commit());
    std::size_t leaves = 0;
    for (auto page : w.state().final_pages) {
      const auto bytes = read_raw(path, page);
      if (bytes[4] != 1) continue;
      ++leaves;
      auto got = vouched(s, page);
      ASSERT_TRUE(got) << "round " << round << " page " << page;
      EXPECT_EQ(got->used, detail::LeafSamples::kNotGathered) << page;
      EXPECT_NE(got->count, 0) << page;
      EXPECT_TRUE(vouches_rightly(*got, path, page)) << "round " << round << " page " << page;
    }
    EXPECT_GT(leaves, 3u) << round;
  }
}

// A leaf the commit wrote from where it was kept encoded is vouched for with the place of its
// last entry: a lookup of that key or of one past it, as a check that a growing key is new
// is, answers from that entry alone and gathers no samples; any other key gathers them.
TEST(VellistorOpen, LookupsAtOrPastTheLastEntryOfAVouchedLeafWalkNothing) {
  TempDir d;
  auto path = d.path("s");
  auto s = must(Store::create_path(path));
  auto key = [](int k) { return "key" + std::to_string(1000 + k); };
  {
    auto w = must(s.begin_write());
    for (int k = 0; k < 40; ++k) must(w.insert("t", key(k), "v" + std::to_string(k)));
    must(w.commit());
  }
  int last = 39;
  bool fast = false;
  for (int round = 0; round < 6; ++round) {
    {
      auto w = must(s.begin_write());
      // The writer's own check, as an insert of a new key makes it.
      EXPECT_FALSE(must(w.get("t", key(last + 1))));
      ++last;
      must(w.insert("t", key(last), "v" + std::to_string(last)));
      must(w.commit());
    }
    const std::uint64_t root = must(s.begin_read().root("t"));
    auto before = vouched(s, root);
    ASSERT_TRUE(before) << round;
    ASSERT_EQ(before->used, detail::LeafSamples::kNotGathered);
    if (before->count == 0) continue;  // written afresh: its last entry is not known
    fast = true;
    EXPECT_TRUE(vouches_rightly(*before, path, root)) << "round " << round;
    {
      auto r = s.begin_read();
      EXPECT_FALSE(must(r.get("t", key(last + 1))));
      EXPECT_FALSE(must(r.get("t", key(last) + "a")));
      EXPECT_EQ(must(r.get("t", key(last))), "v" + std::to_string(last));
      auto w = must(s.begin_write());
      EXPECT_FALSE(must(w.get("t", key(last + 7))));
      EXPECT_EQ(must(w.get("t", key(last))), "v" + std::to_string(last));
    }
    auto after = vouched(s, root);
    ASSERT_TRUE(after);
    EXPECT_TRUE(same(*after, *before)) << "round " << round;
    // A key before the last entry, present or not, is sought with the samples it gathers.
    auto r = s.begin_read();
    EXPECT_FALSE(must(r.get("t", key(3) + "a")));
    EXPECT_EQ(must(r.get("t", key(round))), "v" + std::to_string(round));
    EXPECT_EQ(must(r.get("t", key(last - 1))), "v" + std::to_string(last - 1));
    after = vouched(s, root);
    ASSERT_TRUE(after);
    EXPECT_TRUE(same(*after, checked(path, root))) << "round " << round;
  }
  EXPECT_TRUE(fast) << "no commit wrote the leaf from where it was kept encoded";
}

// The writer's first lookup in a leaf vouched for with its last entry's place walks to the key
// and gathers nothing; coming back to the leaf, in the same transaction or a later one,
// gathers its samples. A put of the key a lookup
// just found changes the entry where the lookup found it, whatever the value's new length.
TEST(VellistorOpen, AWriterGathersAVouchedLeafWhenItComesBackAndPutsWhereItFound) {
  TempDir d;
  auto path = d.path("s");
  auto s = must(Store::create_path(path));
  auto key = [](int k) { return "key" + std::to_string(1000 + k); };
  std::map<std::string, std::string> want;
  {
    auto w = must(s.begin_write());
    for (int k = 0; k < 60; ++k) must(w.insert("t", key(k), want[key(k)] = "v" + std::to_string(k)));
    must(w.commit());
  }
  // Each round writes the leaf from where it was kept encoded, so that the commit vouches for
  // it with the place of its last entry.
  auto append = [&](int k) {
    auto w = must(s.begin_write());
    must(w.insert("t", key(k), want[key(k)] = "v" + std::to_string(k)));
    must(w.commit());
  };
  append(60);
  bool met = false;
  for (int round = 0; round < 8; ++round) {
    append(61 + round);
    const std::uint64_t root = must(s.begin_read().root("t"));
    auto before = vouched(s, root);
    ASSERT_TRUE(before);
    if (before->count == 0) continue;
    met = true;
    {
      auto w = must(s.begin_write());
      EXPECT_EQ(must(w.get("t", key(round + 3))), want[key(round + 3)]);
    }
    auto after = vouched(s, root);
    ASSERT_TRUE(after);
    EXPECT_TRUE(same(*after, *before)) << "round " << round;
    {
      auto w = must(s.begin_write());
      EXPECT_FALSE(must(w.get("t", key(round + 5) + "a")));
    }
    after = vouched(s, root);
    ASSERT_TRUE(after);
    EXPECT_TRUE(same(*after, checked(path, root))) << "round " << round;
    // Each in a transaction of its own, so that the leaf is the committed one: a longer, a
    // shorter and an equally long value put where the lookup found the key; the put of
    // another key right after the lookup; the key erased and put back.
    const std::string longer(40 + round, 'L');
    struct Case {
      int found, put;
      std::string value;
      bool erase_first = false;
    };
    for (const Case& c : {Case{round + 7, round + 7, longer}, Case{round + 8, round + 8, "s"},
                          Case{round + 20, round + 20, "v" + std::to_string(round + 99)},
                          Case{round + 9, round + 10, "another"}, Case{round + 30, round + 30, "back", true}}) {
      auto w = must(s.begin_write());
      EXPECT_TRUE(must(w.get("t", key(c.found)))) << c.found;
      if (c.erase_first) EXPECT_TRUE(must(w.erase("t", key(c.found))));
      must(w.insert("t", key(c.put), want[key(c.put)] = c.value));
      must(w.commit());
    }
  }
  EXPECT_TRUE(met) << "no commit vouched for the leaf with its last entry's place";
  auto rep = must(s.check());
  EXPECT_TRUE(rep.sound()) << (rep.problems.empty() ? "" : rep.problems.front());
  auto r = s.begin_read();
  std::map<std::string, std::string> got;
  must(r.scan("t", KeyBound::unbounded(), KeyBound::unbounded(), [&](BytesView k, const ValueRef& v) -> Result<bool> {
    got[std::string(k)] = std::string(must(r.read_value(v)));
    return false;
  }));
  EXPECT_EQ(got, want);
}

// A leaf written early and freed again in the same transaction is not vouched for; one
// written early and changed again is vouched for with the bytes the commit wrote last.
TEST(VellistorOpen, CommitVouchesOnlyForTheLastBytesOfPagesItKeeps) {
  TempDir d;
  auto path = d.path("s");
  auto s = must(Store::create_path(path));
  auto w = must(s.begin_write());
  // The commit may take one of the freed pages back for the directory, so there are several.
  std::vector<std::uint64_t> gone;
  for (const char* tree : {"gone1", "gone2", "gone3"}) {
    must(w.insert(tree, "k", "v"));
    gone.push_back(must(w.root(tree)));
  }
  must(w.insert("kept", "k", "v"));
  const std::uint64_t kept = must(w.root("kept"));
  must(w.state().spill_dirty_pages());
  for (const char* tree : {"gone1", "gone2", "gone3"}) must(w.drop_tree(tree));
  must(w.insert("kept", "k2", "a longer value"));
  ASSERT_EQ(must(w.root("kept")), kept);
  must(w.commit());
  int unused = 0;
  for (auto page : gone) {
    if (page == s.state().header.directory_root) continue;
    ++unused;
    EXPECT_FALSE(vouched(s, page)) << page;
  }
  EXPECT_GE(unused, 2);
  ASSERT_TRUE(vouched(s, kept));
  EXPECT_EQ(must(s.begin_read().get("kept", "k2")), "a longer value");
  auto got = vouched(s, kept);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->count, 2);
  EXPECT_TRUE(vouches_rightly(*got, path, kept));
}

TEST(VellistorOpen, KeyLengthLimit) {
  TempDir d;
  auto s = must(Store::create_path(d.path("s")));
  auto w = must(s.begin_write());
  EXPECT_TRUE(w.insert("t", std::string(2000, 'k'), "v"));
  auto big = w.insert("t", std::string(2001, 'k'), "v");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, StoreErrorKind::TooLarge);
  EXPECT_EQ(big.error().message, "a key of 2001 bytes is over the 2000-byte limit");
  // The length is judged before the reserved name.
  EXPECT_EQ(w.insert("directory", std::string(2001, 'k'), "v").error().kind, StoreErrorKind::TooLarge);
  auto dir = w.insert("directory", "k", "v");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, StoreErrorKind::Invalid);
  EXPECT_EQ(dir.error().message, "the directory tree is internal");
  must(w.commit());
  EXPECT_EQ(must(s.begin_read().get("t", std::string(2000, 'k'))), std::optional<Bytes>("v"));
}

// A store with a free list: many pages freed by deletes, committed twice so they are free.
std::string store_with_free_list(TempDir& d) {
  auto path = d.path("free");
  {
    auto s = must(Store::create_path(path));
    {
      auto w = must(s.begin_write());
      for (int i = 0; i < 400; ++i) must(w.insert("t", "key" + std::to_string(i), std::string(300, 'v')));
      must(w.commit());
    }
    {
      auto w = must(s.begin_write());
      for (int i = 0; i < 400; i += 2) must(w.erase("t", "key" + std::to_string(i)));
      must(w.commit());
    }
    commit_puts(s, {{"x", "y"}});
  }
  forget_written_pages(path);  // the free list is damaged by hand
  return path;
}

TEST(VellistorOpen, FreeListIsValidated) {
  TempDir d;
  const auto path = store_with_free_list(d);
  const auto original = file_bytes(path);
  const Header h = current_header(path);
  ASSERT_NE(h.free_head, 0u);
  ASSERT_GT(h.free_count, 0u);
  auto fl_page = *Page::decode(read_raw(path, h.free_head), h.free_head);
  const FreeListPage fl = *fl_page.free_list();

  auto with_list = [&](const std::function<void(FreeListPage&)>& change) {
    write_file(path, original);
    FreeListPage f = fl;
    change(f);
    write_raw(path, h.free_head, Page(f).encode(h.free_head));
    return open_error(path).message;
  };
  EXPECT_EQ(with_list([](FreeListPage& f) { f.extents.insert(f.extents.begin(), {1, 3}); }),
            "the free list names page 1 wrongly");
  EXPECT_EQ(with_list([&](FreeListPage& f) { f.extents.push_back({h.page_count - 1, 2}); }),
            "the free list names page " + std::to_string(h.page_count - 1) + " wrongly");
  EXPECT_EQ(with_list([&](FreeListPage& f) { f.extents.push_back({h.page_count, 2}); }),
            "the free list names page " + std::to_string(h.page_count) + " wrongly");
  // A page named twice is the fault, even with a later page past the count.
  EXPECT_EQ(with_list([&](FreeListPage& f) {
              f.extents.push_back({fl.extents.front().first, 1});
              f.extents.push_back({h.page_count, 1});
            }),
            "the free list names page " + std::to_string(fl.extents.front().first) + " wrongly");
  // A loop through pages that name no pages is caught by its length.
  EXPECT_EQ(with_list([&](FreeListPage& f) {
              f.extents.clear();
              f.next = h.free_head;
            }),
            "the free list forms a cycle");
  EXPECT_EQ(with_list([&](FreeListPage& f) { f.next = 1; }), "a pointer to page 1, which is a header");
  EXPECT_EQ(with_list([&](FreeListPage& f) { f.extents.pop_back(); }),
            "the free list holds " + std::to_string(h.free_count - fl.extents.back().run) +
                " pages but its header records " + std::to_string(h.free_count));
  // An extent of run 0 is ignored.
  write_file(path, original);
  FreeListPage f = fl;
  f.extents.push_back({5, 0});
  write_raw(path, h.free_head, Page(f).encode(h.free_head));
  EXPECT_TRUE(Store::open_path(path));
}

}  // namespace
}  // namespace vellistor
