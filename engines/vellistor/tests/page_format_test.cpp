// Page and header codecs: the byte layout, every decode check and its exact words.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <utility>

#include "byte_io.hpp"
#include "vellistor/page.hpp"

namespace vellistor::detail {
std::uint32_t crc32c_portable(std::span<const std::uint8_t> bytes);
}

namespace vellistor {
namespace {

// A raw content page: frame fields set, payload given, checksum fixed up.
struct RawPage {
  PageBuf b{};
  RawPage(std::uint8_t kind, std::uint16_t count, std::uint64_t number) {
    b[4] = kind;
    store_u16(&b[6], count);
    store_u64(&b[8], number);
  }
  std::uint8_t* payload() { return &b[16]; }
  PageBuf& seal() {
    store_u32(&b[0], crc32c({&b[4], kPageSize - 4}));
    return b;
  }
};

std::string decode_error(const PageBuf& b, std::uint64_t n) {
  auto r = Page::decode(b, n);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind, StoreErrorKind::Damaged);
  return r.error().message;
}

TEST(VellistorPage, Crc32cMatchesTheStandardCheckValueOnEveryPath) {
  const char* s = "123456789";
  std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(s), 9);
  EXPECT_EQ(crc32c(b), 0xE3069283u);
  EXPECT_EQ(detail::crc32c_portable(b), 0xE3069283u);
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(8191);
  for (auto& c : data) c = static_cast<std::uint8_t>(rng());
  for (std::size_t len : {0, 1, 7, 8, 9, 100, 8188, 8191})
    EXPECT_EQ(crc32c({data.data(), len}), detail::crc32c_portable({data.data(), len})) << len;
  // Continued over two pieces it is the CRC of the whole, the long three-lane path included.
  const std::uint32_t whole = crc32c(data);
  for (std::size_t cut : {0, 3, 100, 5000, 8191}) {
    std::span<const std::uint8_t> all(data);
    EXPECT_EQ(crc32c(all.subspan(cut), crc32c(all.subspan(0, cut))), whole) << cut;
  }
}

// Ranges that end in zeros, of lengths that split unevenly into three lanes, and longer than a
// page: the zeros and the lanes are joined by carrying the register over them.
TEST(VellistorPage, Crc32cOverZeroTailsAndUnevenLengths) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> data(5 * kPageSize);
  for (auto& c : data) c = static_cast<std::uint8_t>(rng() | 1);
  struct Case {
    std::size_t len, zeros;
  };
  for (auto [len, zeros] : {Case{8188, 0}, Case{8188, 8188}, Case{8188, 8187}, Case{8188, 8000}, Case{8188, 127},
                            Case{8188, 128}, Case{8188, 129}, Case{8188, 2500}, Case{383, 0}, Case{384, 0},
                            Case{385, 200}, Case{1001, 0}, Case{4099, 3}, Case{5 * kPageSize, 0},
                            Case{5 * kPageSize, 2 * kPageSize + 5}, Case{5 * kPageSize - 1, kPageSize + 8}}) {
    std::vector<std::uint8_t> b(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
    std::fill(b.end() - static_cast<std::ptrdiff_t>(zeros), b.end(), std::uint8_t{0});
    EXPECT_EQ(crc32c(b), detail::crc32c_portable(b)) << len << " " << zeros;
    EXPECT_EQ(crc32c(std::span(b).subspan(1), crc32c(std::span(b).first(1))), detail::crc32c_portable(b))
        << len << " " << zeros;
  }
}

TEST(VellistorPage, EveryKindRoundTripsAndReencodesToTheSameBytes) {
  // Decoded forms point into bytes held elsewhere; these outlive the pages.
  const std::string nul_value("v\0w", 3), long_data(kOverflowData, 'o');
  LeafPage leaf;
  leaf.entries.push_back({"", ValueRef::inline_value("")});
  leaf.entries.push_back({"k", ValueRef::inline_value(nul_value)});
  leaf.entries.push_back({"long", ValueRef::overflow(123456, 77)});
  BranchPage br{{"m", "t"}, {5, 6, 7}};
  OverflowPage ov{9, long_data};
  FreeListPage fl{0, {{10, 3}, {20, 0xFFFFFFFFu}}};
  for (const Page& p : {Page(leaf), Page(br), Page(ov), Page(fl), Page(LeafPage{})}) {
    auto bytes = p.encode(42);
    EXPECT_LE(p.encoded_len(), kPayload);
    auto back = Page::decode(bytes, 42);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
    EXPECT_EQ(back->encode(42), bytes);
  }
  // Decoding into a page that held another kind (or the same kind, longer) leaves nothing of
  // what it held.
  std::vector<PageBuf> all;
  for (const Page& p : {Page(leaf), Page(br), Page(ov), Page(fl), Page(LeafPage{})}) all.push_back(p.encode(42));
  for (const auto& first : all)
    for (const auto& second : all) {
      Page reused;
      ASSERT_TRUE(Page::decode_view_into(reused, first, nullptr, 42));
      ASSERT_TRUE(Page::decode_view_into(reused, second, nullptr, 42));
      EXPECT_EQ(reused, *Page::decode(second, 42));
      EXPECT_EQ(reused.encode(42), second);
    }
  // The fixed frame fields.
  auto bytes = Page(br).encode(42);
  EXPECT_EQ(load_u16(&bytes[4]), 2);
  EXPECT_EQ(load_u16(&bytes[6]), 2);
  EXPECT_EQ(load_u64(&bytes[8]), 42u);
  EXPECT_EQ(load_u64(&bytes[16]), 5u);
  EXPECT_EQ(Page(leaf).encoded_len(), (2 + 0 + 1 + 4) + (2 + 1 + 1 + 4 + 3) + (2 + 4 + 1 + 16));
}

// A branch kept over its encoded bytes reads as the branch it was encoded from, with keys of
// every length (the empty one too) pointing into the copy it holds and not into the writer's.
TEST(VellistorPage, ABranchKeptOverItsEncodedBytesOwnsItsKeys) {
  std::string a, b(kMaxKey, 'b'), c = "c";
  BranchPage br{{a, b, c}, {3, 4, 5, 6}};
  const Page written(br);
  PageBuf bytes = written.encode(9);
  PageRef kept = branch_over_encoded(br, bytes.data());
  b.assign(b.size(), 'x');
  c = "z";
  std::memset(bytes.data(), 0xEE, bytes.size());
  ASSERT_TRUE(kept->branch());
  EXPECT_EQ(kept->branch()->keys, (std::vector<BytesView>{"", std::string(kMaxKey, 'b'), "c"}));
  EXPECT_EQ(kept->branch()->children, br.children);
  // It encodes over its copy, as does a copy of it changed in its children; one with a key put
  // in from elsewhere, or a branch that holds no copy, is laid out key by key.
  auto over_copy = [](const Page& pg) {
    EncodeBuffer buf;
    pg.encode_into(10, buf);
    return buf.over_copy;
  };
  EXPECT_TRUE(over_copy(*kept));
  Page moved = *kept;
  moved.branch_for_children()->children[0] = 7;
  EXPECT_TRUE(over_copy(moved));
  Page reused = moved;
  moved.branch()->keys[2] = c;
  EXPECT_FALSE(over_copy(moved));
  EXPECT_FALSE(over_copy(written));
  // A page decoded again from other bytes is laid out from them, never over the image it held.
  const PageBuf other = Page(BranchPage{{"m"}, {11, 12}}).encode(10);
  ASSERT_TRUE(Page::decode_view_into(reused, other, nullptr, 10));
  EXPECT_FALSE(over_copy(reused));
  EXPECT_EQ(reused.encode(10), other);
}

// Pages sharing one image take turns to encode over it, each changed in its own children:
// whichever encoded last, each comes out as its own children laid out afresh, whether its
// changes were noted one by one, were too many to note, or came through the plain accessor.
TEST(VellistorPage, BranchesSharingAnImageEncodeOverItAsTheirOwnChildren) {
  std::vector<std::string> held;
  held.reserve(100);
  BranchPage br;
  br.children.push_back(2);
  for (int i = 0; i < 80; ++i) {
    br.keys.push_back(held.emplace_back("sep" + std::to_string(100 + i)));
    br.children.push_back(3 + i);
  }
  const PageBuf bytes = Page(br).encode(6);
  PageRef kept = branch_over_encoded(br, bytes.data());
  auto afresh = [](const Page& pg, std::uint64_t number) {
    const BranchPage* b = pg.branch();
    std::vector<std::string> own(b->keys.begin(), b->keys.end());
    return Page(BranchPage{{own.begin(), own.end()}, b->children}).encode(number);
  };
  Page a = *kept;
  a.set_child(3, 900);
  Page b = a;  // shares the image, with a's change
  b.set_child(10, 901);
  Page c = *kept;
  for (std::size_t i = 0; i < 12; ++i) c.set_child(i * 6, 1000 + i);  // more than are noted
  Page d = *kept;
  d.branch_for_children()->children[79] = 950;
  EncodeBuffer buf;
  std::uint64_t number = 20;
  const std::vector<std::pair<std::string, Page*>> turns = {
      {"b", &b}, {"a", &a}, {"a again", &a}, {"c", &c}, {"b again", &b}, {"d", &d}, {"a last", &a},
  };
  for (const auto& [name, pg] : turns) {
    if (name == "a again") pg->set_child(0, 903);
    pg->encode_into(++number, buf);
    EXPECT_TRUE(buf.over_copy) << name;
    EXPECT_EQ(buf.bytes, afresh(*pg, number)) << name;
  }
  ++number;
  EXPECT_EQ(kept->encode(number), afresh(*kept, number));
}

// One buffer takes page after page, clearing only what the page before wrote beyond the new
// one's end; a branch kept over its encoded bytes is copied whole and its children written
// over. Whatever came before, each must come out byte for byte as the same content laid out
// afresh, key by key into a cleared page.
TEST(VellistorPage, PagesEncodedInTurnIntoOneBufferComeOutAsLaidOutAfresh) {
  std::vector<std::string> held;
  held.reserve(1000);  // the views below point into these: none may move
  LeafPage big, small;
  for (int i = 0; i < 150; ++i)
    big.entries.push_back({held.emplace_back("k" + std::to_string(1000 + i)), ValueRef::inline_value(held.emplace_back(40, 'v'))});
  small.entries.push_back({"a", ValueRef::inline_value("b")});
  BranchPage br;
  br.children.push_back(2);
  for (int i = 0; i < 100; ++i) {
    br.keys.push_back(held.emplace_back("sep" + std::to_string(500 + i * 7)));
    br.children.push_back(3 + i);
  }
  PageBuf big_bytes = Page(big).encode(5);
  Page kept_leaf;
  ASSERT_TRUE(Page::decode_view_into(kept_leaf, big_bytes, nullptr, 5, {.index = false, .keep_leaf_encoded = true}));
  ASSERT_TRUE(kept_leaf.kept_encoded());
  PageBuf br_bytes = Page(br).encode(6);
  // The next commit's copies of the kept branch: changed in its children only, then in a key.
  PageRef kept = branch_over_encoded(br, br_bytes.data());
  Page children_moved = *kept;
  children_moved.branch_for_children()->children[0] = 900;
  children_moved.branch_for_children()->children[57] = 901;
  Page key_added = children_moved;
  auto& ks = key_added.branch()->keys;
  ks.insert(ks.begin() + 40, held.emplace_back("sep780a"));
  key_added.branch()->children.insert(key_added.branch()->children.begin() + 41, 902);
  Page key_lengthened = *kept;
  key_lengthened.branch()->keys[3] = BytesView(key_lengthened.branch()->keys[3].data(), 7);
  Page key_dropped = *kept;
  key_dropped.branch()->keys.erase(key_dropped.branch()->keys.begin() + 99);
  key_dropped.branch()->children.pop_back();
  // More children changed than the checksum is patched for.
  Page many_moved = *kept;
  for (std::size_t i = 0; i < many_moved.branch_for_children()->children.size(); i += 3) many_moved.branch_for_children()->children[i] += 1000;

  const Page big_page(big), small_page(small), empty_leaf(LeafPage{});
  const Page overflow(OverflowPage{0, held.emplace_back(kOverflowData, 'o')});
  const Page free_list(FreeListPage{0, {{10, 3}}});
  const std::vector<std::pair<std::string, const Page*>> pages = {
      {"large leaf", &big_page},
      {"small leaf", &small_page},
      {"leaf kept encoded", &kept_leaf},
      {"empty leaf", &empty_leaf},
      {"kept branch", kept.get()},
      {"branch changed in its children", &children_moved},
      {"branch with a key added", &key_added},
      {"branch with a key lengthened", &key_lengthened},
      {"branch with its last key dropped", &key_dropped},
      {"kept branch again", kept.get()},
      {"branch changed in many children", &many_moved},
      {"branch changed in its children again", &children_moved},
      {"overflow", &overflow},
      {"free list", &free_list},
      {"large leaf again", &big_page},
  };
  EncodeBuffer buf;
  std::memset(buf.bytes.data(), 0xAB, kPageSize);  // what a fresh buffer may hold
  // Each under a number of its own, as a commit writes a changed page somewhere new.
  std::uint64_t number = 77;
  for (const auto& [name, page] : pages) {
    page->encode_into(++number, buf);
    PageBuf afresh = page->encode(number);
    if (const BranchPage* b = page->branch()) {
      std::vector<std::string> own(b->keys.begin(), b->keys.end());
      BranchPage copy{{own.begin(), own.end()}, b->children};
      afresh = Page(copy).encode(number);
    }
    EXPECT_EQ(buf.bytes, afresh) << name;
  }
  EXPECT_EQ(Page::decode(buf.bytes, number)->leaf()->entries.size(), 150u);
}

// Encoding a leaf copies the entries still lying where they were decoded from in runs; an
// edited leaf must come out byte for byte as the same entries encoded one by one.
TEST(VellistorPage, AnEditedLeafEncodesAsItsEntriesLaidOutAfresh) {
  LeafPage leaf;
  std::vector<std::string> keys, values;
  for (int i = 0; i < 12; ++i) {
    keys.push_back("key" + std::to_string(10 + i));
    values.push_back(std::string(static_cast<std::size_t>(i * 7), static_cast<char>('a' + i)));
  }
  for (int i = 0; i < 12; ++i)
    leaf.entries.push_back({keys[i], i == 5 ? ValueRef::overflow(99999, 1234) : ValueRef::inline_value(values[i])});
  const PageBuf original = Page(leaf).encode(42);
  const std::string fresh_key = "key155", fresh_value = "new value", other_value(300, 'z');

  using Edit = void (*)(std::vector<LeafEntry>&, const std::string&, const std::string&, const std::string&);
  const std::pair<const char*, Edit> edits[] = {
      {"none", [](auto&, auto&, auto&, auto&) {}},
      {"insert in the middle",
       [](auto& es, auto& k, auto& v, auto&) { es.insert(es.begin() + 6, {k, ValueRef::inline_value(v)}); }},
      {"insert first and last",
       [](auto& es, auto& k, auto& v, auto&) {
         es.insert(es.begin(), {k, ValueRef::inline_value(v)});
         es.push_back({k, ValueRef::inline_value(v)});
       }},
      {"value replaced", [](auto& es, auto&, auto&, auto& o) { es[3].value = ValueRef::inline_value(o); }},
      {"value repointed at another entry's", [](auto& es, auto&, auto&, auto&) { es[3].value = es[4].value; }},
      {"value cut shorter",
       [](auto& es, auto&, auto&, auto&) { es[8].value.bytes = es[8].value.bytes.substr(0, 3); }},
      {"overflow chain moved", [](auto& es, auto&, auto&, auto&) { es[5].value.first = 777; }},
      {"entry removed", [](auto& es, auto&, auto&, auto&) { es.erase(es.begin() + 2); }},
      {"entries swapped", [](auto& es, auto&, auto&, auto&) { std::swap(es[0], es[11]); }},
      {"key shortened in place", [](auto& es, auto&, auto&, auto&) { es[7].key = es[7].key.substr(0, 2); }},
  };
  for (const auto& [name, edit] : edits) {
    Page decoded = *Page::decode(original, 42);
    edit(decoded.leaf()->entries, fresh_key, fresh_value, other_value);
    // The same entries, every byte copied out of the decoded page.
    std::vector<std::string> held;
    held.reserve(64);
    LeafPage copy;
    for (const auto& e : decoded.leaf()->entries) {
      const std::string& k = held.emplace_back(e.key);
      ValueRef v = e.value;
      if (v.is_inline()) v.bytes = held.emplace_back(v.bytes);
      copy.entries.push_back({k, v});
    }
    EXPECT_EQ(decoded.encode(42), Page(copy).encode(42)) << name;
  }
}

// A leaf read to be changed is changed in its encoded bytes; whatever the changes, it must
// read and encode exactly as the same entries laid out afresh.
TEST(VellistorPage, ALeafKeptEncodedChangesAsItsEntriesDo) {
  std::map<std::string, ValueRef> model;  // inline values point into `values`
  std::vector<std::unique_ptr<std::string>> values;
  auto fresh = [&](std::size_t n, char c) { return BytesView(*values.emplace_back(std::make_unique<std::string>(n, c))); };
  LeafPage start;
  for (int i = 0; i < 20; ++i) {
    std::string k = "key" + std::to_string(100 + 3 * i);
    model[k] = i % 7 == 3 ? ValueRef::overflow(50000 + i, 300 + i) : ValueRef::inline_value(fresh(i * 5, 'a'));
  }
  for (const auto& [k, v] : model) start.entries.push_back({k, v});
  PageBuf on_disk = Page(start).encode(9);
  on_disk[5] = 0x5A;  // never read, and not carried over
  store_u32(&on_disk[0], crc32c({&on_disk[4], kPageSize - 4}));

  Page kept;
  ASSERT_TRUE(Page::decode_view_into(kept, on_disk, nullptr, 9, {.index = false, .keep_leaf_encoded = true}));
  ASSERT_TRUE(kept.kept_encoded());
  auto expect_model = [&](const Page& p, const std::string& step) {
    LeafPage want;
    for (const auto& [k, v] : model) want.entries.push_back({k, v});
    EXPECT_EQ(p.encode(9), Page(want).encode(9)) << step;
    EXPECT_EQ(p.encoded_len(), Page(want).encoded_len()) << step;
    EXPECT_EQ(*p.leaf(), want) << step;
  };
  expect_model(kept, "as read");

  std::mt19937 rng(11);
  for (int step = 0; step < 400; ++step) {
    std::string key = "key" + std::to_string(100 + rng() % 90);
    const std::string name = std::to_string(step) + " " + key;
    if (rng() % 3 == 0) {
      auto old = kept.erase_encoded(key);
      auto it = model.find(key);
      ASSERT_EQ(old.has_value(), it != model.end()) << name;
      if (old && !it->second.is_inline()) {
        EXPECT_EQ(*old, it->second) << name;
      }
      if (it != model.end()) model.erase(it);
    } else {
      ValueRef v = rng() % 5 == 0 ? ValueRef::overflow(rng(), rng() % 1000 + 2)
                                  : ValueRef::inline_value(fresh(rng() % 400, static_cast<char>('a' + step % 26)));
      auto it = model.find(key);
      std::uint64_t len = 0;
      for (const auto& [k, x] : model) len += leaf_entry_len({k, x});
      if (it != model.end()) len -= leaf_entry_len({key, it->second});
      len += leaf_entry_len({key, v});
      auto old = kept.put_encoded(key, v);
      if (len > kPayload) {
        ASSERT_FALSE(old) << name;  // no room, nothing changed
      } else {
        ASSERT_TRUE(old) << name;
        if (it != model.end() && !it->second.is_inline()) {
          EXPECT_EQ(*old, it->second) << name;
        } else {
          EXPECT_EQ(*old, ValueRef::inline_value({})) << name;
        }
        model[key] = v;
      }
    }
    if (step % 8 == 0) expect_model(kept, name);  // reading entries between changes
  }
  expect_model(kept, "at the end");
  EXPECT_EQ(kept.encoded_count(), model.size());
  // The bytes sealed where they lie are the encoded page.
  PageBuf sealed;
  std::memcpy(sealed.data(), kept.seal_encoded(31), kPageSize);
  EXPECT_EQ(sealed, kept.encode(31));
  EXPECT_TRUE(Page::decode(sealed, 31));
}

// A leaf kept encoded keeps its checksum up to date as entries are put after its last one or
// replaced by ones of their length, and patches it when sealed under a new number. Whatever it was read from and however it changed
// in between, every seal must give the page its entries encode to afresh.
TEST(VellistorPage, ALeafKeptEncodedSealsAsItsEntriesEncodeAfresh) {
  LeafPage start;
  std::deque<std::string> held;  // the views below point into these: none may move
  // Mostly full, as a leaf whose checksum is worth keeping is: half its entries are long.
  for (int i = 0; i < 10; ++i)
    start.entries.push_back({held.emplace_back("k" + std::to_string(100 + i)),
                             ValueRef::inline_value(held.emplace_back(i % 2 ? "v" : std::string(1100, 'v')))});
  const PageBuf plain = Page(start).encode(9);
  auto resealed = [](PageBuf b) {
    store_u32(&b[0], crc32c({&b[4], kPageSize - 4}));
    return b;
  };
  PageBuf odd_byte = plain, past_entries = plain;
  odd_byte[5] = 0x5A;                 // never read, and not carried over
  past_entries[kPageSize - 1] = 0x01;  // bytes after the entries are dropped
  const std::vector<std::pair<std::string, PageBuf>> reads = {
      {"as written", plain}, {"with byte 5 set", resealed(odd_byte)}, {"with bytes past its entries", resealed(past_entries)}};
  for (const auto& [name, bytes] : reads) {
    for (bool checksum : {true, false}) {
      const std::string what = name + (checksum ? "" : ", verified before");
      Page kept;
      ASSERT_TRUE(Page::decode_view_into(kept, bytes, nullptr, 9,
                                         {.index = false, .checksum = checksum, .keep_leaf_encoded = true}));
      LeafPage model = start;
      std::uint64_t number = 20;
      auto seal = [&](const std::string& step) {
        PageBuf sealed;
        std::memcpy(sealed.data(), kept.seal_encoded(++number), kPageSize);
        EXPECT_EQ(sealed, Page(model).encode(number)) << what << ": " << step;
      };
      auto put = [&](std::string k, std::string v) {
        BytesView key = held.emplace_back(std::move(k)), value = held.emplace_back(std::move(v));
        ASSERT_TRUE(kept.put_encoded(key, ValueRef::inline_value(value)));
        auto& es = model.entries;
        auto it = std::lower_bound(es.begin(), es.end(), key, [](const LeafEntry& e, BytesView x) { return e.key < x; });
        if (it != es.end() && it->key == key) it->value = ValueRef::inline_value(value);
        else es.insert(it, {key, ValueRef::inline_value(value)});
      };
      put("k200", "appended");
      seal("one entry appended");
      put("k103", "w");
      seal("an entry replaced by one of its length");
      put("k200", "APPENDED");
      put("k101", "x");
      seal("the last entry and another replaced by ones of their length");
      put("k201", std::string(300, 'a'));
      put("k202", "");
      seal("two appended");
      seal("sealed again");
      put("k105", "put in the middle");
      seal("changed in the middle");
      put("k203", "appended after");
      seal("appended after a change in the middle");
      ASSERT_TRUE(kept.erase_encoded("k203"));
      model.entries.pop_back();
      seal("its last entry erased");
      put("k204", "appended once more");
      seal("appended after the erase");
      Page shared = kept;  // a savepoint's copy shares the bytes until one of them changes
      put("k205", "appended while shared");
      seal("appended while another page shared the bytes");
      Page shared_again = kept;
      put("k107", "y");
      seal("replaced by one of its length while another page shared the bytes");
    }
  }
}

// A leaf read to be kept encoded is copied with its checksum, which leaves out the trailing
// zeros; here they begin inside the last value, and the buffer reused was full of other bytes.
TEST(VellistorPage, ALeafKeptEncodedKeepsZerosThatEndItsLastValue) {
  const std::string full(7000, 'f'), zeros(600, '\0');
  LeafPage busy, ends_in_zeros;
  busy.entries.push_back({"a", ValueRef::inline_value(full)});
  ends_in_zeros.entries.push_back({"a", ValueRef::inline_value("x")});
  ends_in_zeros.entries.push_back({"b", ValueRef::inline_value(zeros)});
  const PageBuf first = Page(busy).encode(9), second = Page(ends_in_zeros).encode(9);
  Page kept;
  ASSERT_TRUE(Page::decode_view_into(kept, first, nullptr, 9, {.index = false, .keep_leaf_encoded = true}));
  ASSERT_TRUE(Page::decode_view_into(kept, second, nullptr, 9, {.index = false, .keep_leaf_encoded = true}));
  ASSERT_TRUE(kept.kept_encoded());
  EXPECT_EQ(kept.encode(9), second);
  EXPECT_EQ(kept.encoded_len(), Page(ends_in_zeros).encoded_len());
  ASSERT_TRUE(kept.put_encoded("c", ValueRef::inline_value("y")));
  ends_in_zeros.entries.push_back({"c", ValueRef::inline_value("y")});
  EXPECT_EQ(kept.encode(9), Page(ends_in_zeros).encode(9));
}

TEST(VellistorPage, ALeafKeptEncodedSharesItsBytesUntilItChanges) {
  LeafPage start;
  const std::string v1 = "first value", v2(200, 'q');
  start.entries.push_back({"a", ValueRef::inline_value(v1)});
  start.entries.push_back({"b", ValueRef::inline_value(v2)});
  const PageBuf bytes = Page(start).encode(4);
  Page kept;
  ASSERT_TRUE(Page::decode_view_into(kept, bytes, nullptr, 4, {.index = false, .keep_leaf_encoded = true}));

  // A copy (a savepoint's) keeps what it saw while the original changes, and the other way round.
  Page copy = kept;
  ASSERT_TRUE(kept.put_encoded("c", ValueRef::inline_value("x")));
  EXPECT_EQ(copy.encode(4), bytes);
  Page later = kept;
  ASSERT_TRUE(later.erase_encoded("a"));
  const Page& seen = kept;  // reading entries leaves the page kept encoded
  EXPECT_EQ(seen.leaf()->entries.size(), 3u);
  EXPECT_EQ(std::as_const(later).leaf()->entries.size(), 2u);
  EXPECT_EQ(copy.encode(4), bytes);

  // A value taken from the page's own bytes is stored whole though its bytes move.
  BytesView own = seen.leaf()->entries[1].value.bytes;
  ASSERT_TRUE(kept.put_encoded("a", ValueRef::inline_value(own)));
  EXPECT_EQ(seen.leaf()->entries[0].value.bytes, v2);
  EXPECT_EQ(seen.leaf()->entries[1].value.bytes, v2);
  ASSERT_TRUE(kept.kept_encoded());

  // Decoded for a change of its entries, it encodes the same and is changed as entries from then on.
  PageBuf before = kept.encode(4);
  auto* leaf = kept.leaf();
  EXPECT_FALSE(kept.kept_encoded());
  EXPECT_EQ(kept.encode(4), before);
  leaf->entries.erase(leaf->entries.begin());
  EXPECT_EQ(kept.encode(4), Page(*leaf).encode(4));
}

TEST(VellistorPage, DecodeRefusesDamageWithItsReason) {
  struct Case {
    const char* name;
    PageBuf bytes;
    std::uint64_t number;
    std::string want;
  };
  std::vector<Case> cases;
  {
    RawPage p(1, 0, 9);
    cases.push_back({"wrong place", p.seal(), 7, "page 7 is damaged: it holds page 9"});
    PageBuf b = p.seal();
    b[100] ^= 1;
    cases.push_back({"checksum before place", b, 7, "page 7 is damaged: checksum mismatch"});
  }
  {
    RawPage p(5, 0, 3);
    cases.push_back({"kind", p.seal(), 3, "page 3 is damaged: unknown page kind"});
  }
  {
    // Tag 2 with no room for anything after it: the tag is judged first.
    RawPage p(1, 1, 3);
    store_u16(p.payload(), 1);
    p.payload()[2] = 'k';
    p.payload()[3] = 2;
    cases.push_back({"tag", p.seal(), 3, "page 3 is damaged: unknown value tag"});
  }
  auto inline_to_end = [](std::size_t extra) {
    // One entry with an empty key whose value ends at payload offset 8176 (+ extra).
    RawPage p(1, 1, 3);
    store_u16(p.payload(), 0);
    p.payload()[2] = 0;
    store_u32(p.payload() + 3, static_cast<std::uint32_t>(kPayload - 7 + extra));
    return p.seal();
  };
  cases.push_back({"inline value to the last byte", inline_to_end(0), 3, "ok"});
  cases.push_back({"inline value one past", inline_to_end(1), 3, "a page entry runs past the end of its page"});
  auto overflow_len = [](std::uint32_t d) {
    RawPage p(3, 0, 3);
    store_u32(p.payload() + 8, d);
    return p.seal();
  };
  cases.push_back({"overflow 8164", overflow_len(8164), 3, "ok"});
  cases.push_back({"overflow 8165", overflow_len(8165), 3, "a page entry runs past the end of its page"});
  auto free_extents = [](std::uint32_t n) {
    RawPage p(4, 1, 3);  // the count at offset 6 is not used
    store_u32(p.payload() + 8, n);
    return p.seal();
  };
  cases.push_back({"680 extents", free_extents(680), 3, "ok"});
  cases.push_back({"681 extents", free_extents(681), 3, "a page entry runs past the end of its page"});
  {
    RawPage p(2, 1000, 3);  // more separators than fit
    cases.push_back({"branch count", p.seal(), 3, "a page entry runs past the end of its page"});
  }
  {
    RawPage p(1, 1, 3);
    store_u16(p.payload(), 9000);
    cases.push_back({"key length", p.seal(), 3, "a page entry runs past the end of its page"});
  }
  {
    RawPage p(1, 0, 3);
    p.b[5] = 0xAB;  // never read
    cases.push_back({"byte 5", p.seal(), 3, "ok"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.bytes, c.number), c.want) << c.name;
    // A leaf read to be changed, kept encoded, is refused alike.
    Page kept;
    auto k = Page::decode_view_into(kept, c.bytes, nullptr, c.number, {.index = false, .keep_leaf_encoded = true});
    EXPECT_EQ(k ? std::string("ok") : k.error().message, c.want) << c.name;
    // A leaf checked where it lies is refused in the same words as one decoded.
    if (c.bytes[4] != 1) continue;
    auto r = check_leaf(c.bytes, c.number);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.want) << c.name;
  }

  std::vector<std::uint8_t> small(100);
  EXPECT_EQ(Page::decode(small, 4).error().message, "page 4 is damaged: wrong size");
}

TEST(VellistorPage, LeafSearchedInPlaceFindsWhatTheDecodedLeafHolds) {
  // Keys tying in their first eight bytes, shorter than eight, the empty key, zero bytes.
  const std::vector<std::string> keys = {"", std::string("\0", 1), "a", "ab", "abcdefgh", "abcdefgh\x01",
                                         "abcdefghij", "abcdefghijklm\x01", "abcdefghijklm\x02", "abcdefghijklmnop", std::string("abcdefghijklmnop\0", 17),
                                         "abcdefghijklmnopq", "abcdefghijklmnoq", "abcdefghik", "b", "\xff\xff"};
  const std::string big(300, 'x');
  LeafPage leaf;
  for (std::size_t i = 0; i < keys.size(); ++i)
    leaf.entries.push_back({keys[i], i % 3 == 2 ? ValueRef::overflow(9000 + i, 40 + i)
                                                : ValueRef::inline_value(BytesView(big).substr(0, i))});
  auto bytes = Page(leaf).encode(5);
  ASSERT_TRUE(check_leaf(bytes, 5));
  for (const auto& e : leaf.entries) {
    auto v = find_in_leaf(bytes.data(), e.key);
    ASSERT_TRUE(v) << e.key;
    EXPECT_EQ(*v, e.value) << e.key;
  }
  for (const std::string& absent : {std::string("\0\0", 2), std::string("aa"), std::string("abcdefg"),
                                    std::string("abcdefgh\0", 9), std::string("abcdefghi"), std::string("abcdefghijk"),
                                    std::string("abcdefghijklmno"), std::string("abcdefghijklmnopp"),
                                    std::string("abcdefghijklm\0", 14), std::string("abcdefghijklm\x03"),
                                    std::string("abcdefghijklmnopq\0", 18), std::string("abcdefghijklmnoz"),
                                    std::string("c"), std::string("\xff\xff\xff")})
    EXPECT_FALSE(find_in_leaf(bytes.data(), absent)) << absent;
  // Keys of a table: one 8-byte prefix, mostly one length of 8 to 16 bytes, differing
  // anywhere after the prefix; every key of those lengths, present or not, is found exactly
  // when the leaf holds it.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    const std::size_t len = 8 + rng() % 9;
    auto make = [&] {
      std::string k = "tbl:0007";
      const std::size_t n = rng() % 6 ? len : 8 + rng() % 10;
      while (k.size() < n) k.push_back(static_cast<char>(rng() % 4 == 0 ? 0xff : rng() % 3));
      return k;
    };
    std::map<std::string, std::size_t> held;
    while (held.size() < 60) held.emplace(make(), held.size());
    LeafPage many;
    for (const auto& [k, i] : held) many.entries.push_back({k, ValueRef::inline_value(BytesView(big).substr(0, i % 7))});
    auto page = Page(many).encode(6);
    ASSERT_TRUE(check_leaf(page, 6));
    for (int probe = 0; probe < 200; ++probe) {
      const std::string k = probe < 60 ? std::next(held.begin(), probe)->first : make();
      EXPECT_EQ(find_in_leaf(page.data(), k).has_value(), held.contains(k)) << round << " " << probe;
    }
  }
  auto empty = Page(LeafPage{}).encode(5);
  EXPECT_FALSE(find_in_leaf(empty.data(), "a"));
  EXPECT_EQ(check_leaf(Page(BranchPage{{}, {3}}).encode(5), 5).error().message, "page 5 is damaged: it is not a leaf");
}

TEST(VellistorPage, HeaderSlots) {
  Header h{7, 3, 10, 4, 2, {{5, 0xdeadbeef}, {9, 1}}};
  auto b = h.encode();
  EXPECT_EQ(std::memcmp(&b[4], "VELLISTO", 8), 0);
  EXPECT_EQ(load_u32(&b[12]), 2u);
  EXPECT_EQ(load_u32(&b[16]), 8192u);
  EXPECT_EQ(load_u64(&b[36]), 10u);
  EXPECT_EQ(load_u32(&b[60]), 2u);
  EXPECT_EQ(load_u64(&b[76]), 9u);
  auto back = Header::decode(b);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, h);

  // The longest list ends within the first 4096 bytes, which is all a header write may cover.
  Header full{1, 0, 400, 0, 0, {}};
  for (std::uint64_t p = 0; p < kMaxWrittenPages; ++p) full.written.push_back({p + 2, static_cast<std::uint32_t>(p)});
  auto fb = full.encode();
  EXPECT_TRUE(std::all_of(fb.begin() + 4096, fb.end(), [](std::uint8_t c) { return c == 0; }));
  EXPECT_EQ(**Header::decode(fb), full);

  // Version 1 headers carry no list, whatever lies past their fields.
  auto v1 = b;
  store_u32(&v1[12], 1);
  store_u32(&v1[0], crc32c({&v1[4], kPageSize - 4}));
  auto old = Header::decode(v1);
  ASSERT_TRUE(old && *old);
  EXPECT_TRUE((*old)->written.empty());
  EXPECT_EQ((*old)->page_count, 10u);

  // A list longer than a header holds, or naming a header page, is no valid header.
  for (auto [at, value] : {std::pair{60, std::uint32_t{kMaxWrittenPages + 1}}, std::pair{64, std::uint32_t{1}}}) {
    auto bad = b;
    store_u32(&bad[at], value);
    if (at == 64) store_u32(&bad[68], 0);
    store_u32(&bad[0], crc32c({&bad[4], kPageSize - 4}));
    auto r = Header::decode(bad);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << at;
  }

  auto bad_crc = b;
  bad_crc[60] ^= 1;
  auto none = Header::decode(bad_crc);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  PageBuf zero{};
  EXPECT_FALSE(*Header::decode(zero));

  auto v3 = b;
  store_u32(&v3[12], 3);
  store_u32(&v3[0], crc32c({&v3[4], kPageSize - 4}));
  auto refused = Header::decode(v3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreErrorKind::Invalid);
  EXPECT_EQ(refused.error().message, "format 3 with 8192-byte pages is not supported by this version");
}

}  // namespace
}  // namespace vellistor
