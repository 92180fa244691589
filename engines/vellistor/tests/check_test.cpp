// The integrity check finds each kind of fault in files damaged by hand; the compacting copy
// keeps every entry in fewer pages.

#include <gtest/gtest.h>

#include <filesystem>

#include "byte_io.hpp"
#include "page_cache.hpp"
#include "store_state.hpp"
#include "tree_read.hpp"
#include "test_util.hpp"

namespace vellistor {
namespace {

using namespace testing;

std::vector<std::string> problems_of(const std::string& path) {
  auto s = must(Store::open_path(path));
  return must(s.check()).problems;
}

bool has(const std::vector<std::string>& ps, const std::string& p) {
  return std::find(ps.begin(), ps.end(), p) != ps.end();
}

std::string show(const std::vector<std::string>& ps) {
  std::string out;
  for (const auto& p : ps) out += "\n  " + p;
  return out;
}

// Rewrites page `n` of a closed store file after `change` edits its decoded form.
void edit_page(const std::string& path, std::uint64_t n, const std::function<void(Page&)>& change) {
  auto p = *Page::decode(read_raw(path, n), n);
  change(p);
  write_raw(path, n, p.encode(n));
}

struct Built {
  std::string path;
  std::uint64_t dir_root, big_root;
};

// Trees "big" (several levels, some overflow values) and "small"; pages freed by a later
// commit make a free list. The headers name no written pages, so that pages damaged by hand
// are found as damage.
Built build(TempDir& d, const char* name) {
  Built b{d.path(name), 0, 0};
  {
    auto s = must(Store::create_path(b.path));
    {
      auto w = must(s.begin_write());
      for (int i = 0; i < 600; ++i)
        must(w.insert("big", "key" + std::to_string(10000 + i), std::string(i % 50 == 0 ? 9000 : 200, 'v')));
      must(w.insert("small", "a", "1"));
      must(w.commit());
    }
    {
      auto w = must(s.begin_write());
      for (int i = 0; i < 600; i += 7) must(w.erase("big", "key" + std::to_string(10000 + i)));
      must(w.commit());
    }
    b.dir_root = s.state().header.directory_root;
    b.big_root = must(s.begin_read().root("big"));
  }
  forget_written_pages(b.path);
  return b;
}

TEST(VellistorCheck, SoundStoreAndItsCounts) {
  TempDir d;
  auto b = build(d, "s");
  auto s = must(Store::open_path(b.path));
  auto rep = must(s.check());
  EXPECT_TRUE(rep.problems.empty()) << show(rep.problems);
  EXPECT_EQ(rep.trees, 2u);
  EXPECT_EQ(rep.entries, 600u - 86u + 1u);
  EXPECT_GT(rep.free_pages, 0u);
  EXPECT_EQ(rep.pages, s.stats().page_count);
}

TEST(VellistorCheck, FindsEachFault) {
  TempDir d;
  {
    // A page that the free list names and a tree also uses: the tree is the second owner.
    auto b = build(d, "shared");
    auto h = current_header(b.path);
    auto fl = *Page::decode(read_raw(b.path, h.free_head), h.free_head);
    auto first_free = fl.free_list()->extents.at(0).first;
    edit_page(b.path, b.big_root, [&](Page& p) { p.branch()->children[0] = first_free; });
    auto ps = problems_of(b.path);
    EXPECT_TRUE(has(ps, "tree: page " + std::to_string(first_free) + " is used twice")) << show(ps);
    EXPECT_FALSE(ps.empty());
  }
  {
    // A child pointing back to its ancestor.
    auto b = build(d, "loop");
    edit_page(b.path, b.big_root, [&](Page& p) { p.branch()->children.back() = b.big_root; });
    auto ps = problems_of(b.path);
    EXPECT_TRUE(has(ps, "tree: page " + std::to_string(b.big_root) + " is used twice")) << show(ps);
  }
  {
    // A directory value of 4 bytes: counted as a tree, not checked, its pages unreachable.
    auto b = build(d, "root");
    edit_page(b.path, b.dir_root, [&](Page& p) {
      for (auto& e : p.leaf()->entries)
        if (e.key == "small") e.value.bytes = "abcd";
    });
    auto s = must(Store::open_path(b.path));
    auto rep = must(s.check());
    EXPECT_TRUE(has(rep.problems, "tree small: malformed root")) << show(rep.problems);
    EXPECT_TRUE(has(rep.problems, "1 pages are neither used nor free")) << show(rep.problems);
    EXPECT_EQ(rep.trees, 2u);
  }
  {
    // An overflow value whose entry claims one page more than its chain holds, and a leaf whose
    // keys are out of order (which also breaks its parent's range).
    auto b = build(d, "value");
    std::uint64_t leaf_no = 0;
    {
      auto st = must(Store::open_path(b.path));
      auto r = st.begin_read();
      auto root = must(r.source().load(b.big_root));
      const auto* br = root->branch();
      leaf_no = br->children.at(detail::child_index(br->keys, "key10050"));  // holds an overflow value
    }
    std::uint64_t total = 0;
    edit_page(b.path, leaf_no, [&](Page& p) {
      auto& es = p.leaf()->entries;
      for (auto& e : es)
        if (!e.value.is_inline()) {
          total = e.value.total;
          e.value.total += kOverflowData;
        }
      std::swap(es[1].key, es[2].key);
    });
    ASSERT_GT(total, 0u);
    auto ps = problems_of(b.path);
    EXPECT_TRUE(has(ps, "page " + std::to_string(leaf_no) + ": a value of " + std::to_string(total + kOverflowData) +
                            " bytes has " + std::to_string(total)))
        << show(ps);
    EXPECT_TRUE(has(ps, "page " + std::to_string(leaf_no) + ": keys out of order")) << show(ps);
  }
  {
    // A branch whose separators are out of order.
    auto b = build(d, "branch");
    edit_page(b.path, b.big_root, [&](Page& p) {
      auto& ks = p.branch()->keys;
      std::swap(ks[0], ks[1]);
    });
    auto ps = problems_of(b.path);
    EXPECT_TRUE(has(ps, "page " + std::to_string(b.big_root) + ": separators out of order")) << show(ps);
    // Swapped separators put some leaf's keys outside the range its parent allows.
    EXPECT_TRUE(std::any_of(ps.begin(), ps.end(),
                            [](const std::string& p) { return p.ends_with(": a key outside its parent's range"); }))
        << show(ps);
  }
  {
    // A damaged tree page is reported with the decoder's words and the walk goes on.
    auto b = build(d, "crc");
    auto raw = read_raw(b.path, b.big_root);
    raw[500] ^= 1;
    write_raw(b.path, b.big_root, raw);
    auto ps = problems_of(b.path);
    EXPECT_TRUE(has(ps, "page " + std::to_string(b.big_root) + " is damaged: checksum mismatch")) << show(ps);
  }
}

TEST(VellistorCheck, CompactingCopy) {
  TempDir d;
  auto b = build(d, "src");
  auto s = must(Store::open_path(b.path));
  auto before = s.stats();
  const auto copy = d.path("copy");
  must(s.copy_to_file(copy));
  {
    auto c = must(Store::open_path(copy));
    auto rep = must(c.check());
    EXPECT_TRUE(rep.problems.empty()) << show(rep.problems);
    EXPECT_EQ(rep.entries, 600u - 86u + 1u);
    EXPECT_EQ(rep.free_pages, 0u);
    EXPECT_LT(rep.pages, before.page_count);
    auto r = c.begin_read();
    EXPECT_EQ(must(r.get("big", "key10050")), std::optional<Bytes>(std::string(9000, 'v')));
  }
  const Bytes leave[] = {"small"};
  must(s.copy_to_file(d.path("partial"), kDefaultCachePages, kDefaultDirtyPages, leave));
  {
    auto c = must(Store::open_path(d.path("partial")));
    auto r = c.begin_read();
    EXPECT_EQ(must(r.root("small")), 0u);
    EXPECT_NE(must(r.root("big")), 0u);
  }
  // An existing target is refused and left alone.
  auto existing = file_bytes(copy);
  auto again = s.copy_to_file(copy);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, StoreErrorKind::Io);
  EXPECT_EQ(file_bytes(copy), existing);
}

TEST(VellistorCache, EvictsTheOldestInBatches) {
  EXPECT_EQ(PageCache(0).capacity(), 16u);
  EXPECT_EQ(PageCache(16).capacity(), 16u);
  EXPECT_EQ(PageCache(17).capacity(), 17u);
  PageCache c(16);
  auto page = std::make_shared<const Page>(LeafPage{});
  for (std::uint64_t n = 2; n < 18; ++n) c.insert(n, page);
  EXPECT_TRUE(c.get(2));  // recently used: survives
  c.insert(100, page);    // 17th entry: 16 / 8 + 1 = 3 go
  EXPECT_EQ(c.size(), 14u);
  EXPECT_TRUE(c.get(2));
  for (std::uint64_t n : {3, 4, 5}) EXPECT_FALSE(c.get(n)) << n;
  EXPECT_TRUE(c.get(6));
  EXPECT_TRUE(c.get(100));
  c.remove(6);
  EXPECT_FALSE(c.get(6));
}

// A remove finds a page absent by the count of cached pages that share its bucket of numbers,
// so pages of one bucket must each be found, whatever left the bucket before them.
TEST(VellistorCache, RemovesEachOfPagesSharingABucket) {
  PageCache c(16);
  auto page = std::make_shared<const Page>(LeafPage{});
  constexpr std::uint64_t kApart = std::uint64_t{1} << 24;  // a multiple of any bucket count
  const std::uint64_t a = 5, b = 5 + kApart, d = 5 + 2 * kApart;
  c.insert(a, page);
  for (std::uint64_t n = 100; n < 113; ++n) c.insert(n, page);
  c.insert(b, page);
  c.insert(d, page);
  c.remove(b);
  EXPECT_FALSE(c.get(b));
  EXPECT_TRUE(c.get(d));
  c.insert(113, page);
  c.insert(114, page);  // the 17th: the three oldest go, `a` among them
  EXPECT_EQ(c.size(), 14u);
  EXPECT_FALSE(c.get(a));
  c.remove(d);
  EXPECT_FALSE(c.get(d));
  c.remove(a);  // gone already
  c.insert(a, page);
  c.insert(b, page);
  c.remove(a);
  EXPECT_FALSE(c.get(a));
  EXPECT_TRUE(c.get(b));
  c.remove(b);
  EXPECT_FALSE(c.get(b));
}

// Pages the cache drops are decoded into again, but only when nobody holds them any more.
TEST(VellistorCache, ReusesOnlyPagesNobodyHolds) {
  while (PageCache::recycled()) {
  }
  PageCache c(16);
  PageRef held;
  for (std::uint64_t n = 2; n < 18; ++n) {
    auto page = std::make_shared<const Page>(LeafPage{});
    if (n == 3) held = page;
    c.insert(n, page);
  }
  c.insert(100, std::make_shared<const Page>(LeafPage{}));  // evicts pages 2, 3 and 4
  std::vector<std::shared_ptr<Page>> reused;
  while (auto p = PageCache::recycled()) reused.push_back(p);
  EXPECT_EQ(reused.size(), 2u);
  for (const auto& p : reused) EXPECT_NE(p.get(), held.get());
  c.remove(5);
  EXPECT_TRUE(PageCache::recycled());
}

}  // namespace
}  // namespace vellistor
