#pragma once

// The on-disk format of a store file, and its two codecs.
//
// A store file is a sequence of pages of exactly 8192 bytes; page N lies at byte N * 8192.
// All integers are little-endian and unsigned. Pages 0 and 1 are header pages; content
// pages start at page 2, so page number 0 means "no page" wherever a page field may be empty
// (end of a chain, empty tree, empty free list).
//
// Every page, header or content, starts with a u32 CRC-32C (Castagnoli, reflected 0x82F63B78,
// init and final xor 0xFFFFFFFF) of its bytes 4..8191, zero filling included.
//
// Content page frame:
//   0  u32  checksum
//   4  u16  kind: 1 leaf, 2 branch, 3 overflow, 4 free list (byte 5 is never read)
//   6  u16  count: leaf entries, branch keys, 0 for overflow, free extents mod 65536
//   8  u64  the page's own number (a page read from the wrong place is refused)
//   16 ...  payload of at most 8176 bytes, zero after the last field
// Leaf payload:     count x { u16 klen, key, u8 tag, tag 0: u32 vlen + value
//                                              | tag 1: u64 total length + u64 first page }
//                   entries strictly ascending by key (byte-wise, shorter first on a tie).
// Branch payload:   u64 child0, then count x { u16 klen, key, u64 child }. Child i holds the
//                   keys k with key[i-1] <= k < key[i]; separators are whole keys.
// Overflow payload: u64 next (0 on the last piece), u32 len (<= 8164), data.
// Free-list payload: u64 next, u32 n (<= 680), n x { u64 first, u32 run }.
//
// Header page (pages 0 and 1), zero apart from:
//   0 u32 checksum, 4 "VELLISTO", 12 u32 version (1 or 2), 16 u32 page size 8192,
//   20 u64 generation, 28 u64 directory root, 36 u64 page count (headers included),
//   44 u64 free-list head, 52 u64 number of free pages,
//   version 2 only: 60 u32 n (<= 336), 64 n x { u64 page, u32 checksum }.
// Version 1 headers are version 2 headers with n = 0; this version reads both and writes 2.
// The commit that creates generation g writes its header into slot g mod 2, so a torn header
// write always leaves the previous generation intact in the other slot.
// A header with n > 0 names every page its commit wrote that its generation uses, each with
// the checksum it was written with: the commit made the pages and the header durable with one
// flush, so the header alone does not prove that the pages reached the file. The generation
// is current only when every named page holds a frame with exactly that checksum and the
// file is at least page_count pages long; otherwise its commit never finished and the other
// slot's generation, flushed before this commit wrote anything, is the current one. A header
// with n = 0 was written after its pages had been flushed. The list ends within the header's
// first 4096 bytes.
//
// File invariants:
//   - the file is at least page_count pages long; anything beyond is cut off on open;
//   - every page 2..page_count-1 is exactly one of: a page of a tree reachable from the
//     directory (leaf, branch, overflow), a free-list page reachable from the free head, or a
//     page the free list names; the free list never names its own pages;
//   - free extents are ascending by first page, adjacent pages merged until the run reaches
//     the u32 maximum; free-list page i carries extents 680*i .. 680*i+679; free_count is the
//     sum of the runs;
//   - the "directory" tree maps each tree name to its root as 8 little-endian bytes and holds
//     no entry for itself; a name without an entry is an empty tree.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vellistor/error.hpp"


namespace vellistor {

// Keys and values are byte strings; std::string compares its bytes as unsigned chars, which is
// exactly the order of the trees.
using Bytes = std::string;
using BytesView = std::string_view;

inline constexpr std::size_t kPageSize = 8192;
inline constexpr std::size_t kFrameHeader = 16;
inline constexpr std::size_t kPayload = kPageSize - kFrameHeader;  // 8176
inline constexpr std::size_t kOverflowData = kPayload - 12;        // 8164
inline constexpr std::size_t kFreeExtentsPerPage = 680;
inline constexpr std::size_t kMaxKey = 2000;
inline constexpr std::uint32_t kFormatVersion = 2;
// Pages a header can name (see WrittenPage).
inline constexpr std::size_t kMaxWrittenPages = 336;

using PageBuf = std::array<std::uint8_t, kPageSize>;

// A buffer that pages are encoded into one after another. It remembers where the bytes the
// last encode wrote end, so that the next one clears only what that one wrote beyond its own
// end rather than the whole empty tail of the page, which is most of a page near the root.
struct EncodeBuffer {
  PageBuf bytes;  // not cleared when made: `zeros_from` says nothing is known yet
  std::size_t zeros_from = kPageSize;  // bytes from here on are zero
  // The page last encoded is a branch that was encoded over the copy of its encoded bytes it
  // holds (see branch_over_encoded()): its keys lie there, and the copy is now as encoded.
  bool over_copy = false;
};

// CRC-32C of a byte range; uses the SSE4.2 instruction when the processor has it. `crc` is the
// CRC of the bytes before this range, so a checksum can be taken over pieces in turn.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// Decoded pages do not copy each key and value: they point into byte buffers that the page
// holds (the page's bytes as read, or the file's read-only mapping), so a decode costs a
// couple of allocations rather than two per entry. What a page holds is immutable for as long
// as the page can be reached, and shared by reference count, so a copy of a page (the
// writer's copy-on-write step) stays valid without copying bytes.
using Storage = std::shared_ptr<const void>;

// The stored form of a leaf value: the bytes themselves, or the head of an overflow chain.
// `bytes` points into the page it came from and is valid as long as that page is held.
struct ValueRef {
  enum class Kind : std::uint8_t { Inline = 0, Overflow = 1 };
  Kind kind = Kind::Inline;
  BytesView bytes;          // Inline
  std::uint64_t total = 0;  // Overflow: full value length
  std::uint64_t first = 0;  // Overflow: first page of the chain

  static ValueRef inline_value(BytesView b) { return {Kind::Inline, b, 0, 0}; }
  static ValueRef overflow(std::uint64_t total, std::uint64_t first) {
    return {Kind::Overflow, {}, total, first};
  }
  bool is_inline() const { return kind == Kind::Inline; }
  bool operator==(const ValueRef&) const = default;
};

struct LeafEntry {
  BytesView key;
  ValueRef value;
  bool operator==(const LeafEntry&) const = default;
};

struct FreeExtent {
  std::uint64_t first = 0;
  std::uint32_t run = 0;
  bool operator==(const FreeExtent&) const = default;
};

struct LeafPage {
  std::vector<LeafEntry> entries;
  bool operator==(const LeafPage&) const = default;
};
struct BranchPage {
  std::vector<BytesView> keys;
  std::vector<std::uint64_t> children;  // keys.size() + 1
  bool operator==(const BranchPage&) const = default;
};
struct OverflowPage {
  std::uint64_t next = 0;
  BytesView data;
  bool operator==(const OverflowPage&) const = default;
};
struct FreeListPage {
  std::uint64_t next = 0;
  std::vector<FreeExtent> extents;
  bool operator==(const FreeListPage&) const = default;
};

// Encoded payload size of one leaf entry / one branch separator.
inline std::uint64_t leaf_entry_len(const LeafEntry& e) {
  return 2 + e.key.size() + 1 + (e.value.is_inline() ? 4 + e.value.bytes.size() : 16);
}
inline std::uint64_t branch_key_len(BytesView k) { return 2 + k.size() + 8; }

// The keys of a decoded leaf or branch in a form a binary search runs over quickly: every key
// of a page begins with the same `shared` bytes (those of its first and last key), and
// heads[i] holds the next 8 bytes of key i, big-endian and zero-padded. Comparing heads
// orders two keys whenever they differ, so a search reads key bytes only among keys whose
// heads tie. Only pages as read from the file carry one; any change to a page drops it.
struct SearchIndex {
  std::size_t shared = 0;
  std::vector<std::uint64_t> heads;  // empty: search the keys themselves

  // A copy of a page is made to be changed, which would drop the index at once: copies start
  // without one.
  SearchIndex() = default;
  SearchIndex(const SearchIndex&) {}
  SearchIndex& operator=(const SearchIndex&) {
    heads.clear();
    return *this;
  }
  SearchIndex(SearchIndex&&) = default;
  SearchIndex& operator=(SearchIndex&&) = default;
};

// What a decode of a content page may leave out.
struct DecodeOptions {
  // A copy about to be changed would drop its search index at once.
  bool index = true;
  // Off only for bytes whose checksum was verified where they lie and that cannot have
  // changed since; every other check is made all the same.
  bool checksum = true;
  // A leaf about to be changed is kept in its encoded form (see Page::kept_encoded()).
  bool keep_leaf_encoded = false;
  // For a leaf kept encoded whose entries were walked and found sound when its bytes were
  // verified (or that the store wrote itself), and that is decoded without the checksum:
  // where its entries end and its last one begins, so that they are not walked again.
  // kUnknown when not known.
  static constexpr std::uint32_t kUnknown = ~std::uint32_t{0};
  std::uint32_t leaf_used = kUnknown;
  std::uint32_t leaf_last = kUnknown;
};

namespace detail {
struct BranchImage;  // see branch_over_encoded()
}

// A decoded page. Once shared (PageRef) it is never changed.
struct Page {
  std::variant<LeafPage, BranchPage, OverflowPage, FreeListPage> body;
  std::vector<Storage> storage;  // what the views of `body` point into

  Page() = default;
  Page(LeafPage p) : body(std::move(p)) {}
  Page(BranchPage p) : body(std::move(p)) {}
  Page(OverflowPage p) : body(std::move(p)) {}
  Page(FreeListPage p) : body(std::move(p)) {}

  // Reaching a page's contents for change drops its search index, which would go stale, and
  // turns a leaf kept encoded into a decoded one.
  LeafPage* leaf() {
    index_.heads.clear();
    if (raw_) unkeep();
    return std::get_if<LeafPage>(&body);
  }
  const LeafPage* leaf() const {
    if (raw_ && !raw_decoded_) decode_kept();
    return std::get_if<LeafPage>(&body);
  }
  bool is_leaf() const { return std::holds_alternative<LeafPage>(body); }
  // A branch reached for change may have any of its keys changed: it is no longer laid out
  // over the image of its encoded bytes it may hold (see branch_over_encoded()).
  BranchPage* branch() {
    index_.heads.clear();
    image_.reset();
    noted_count_ = kAnyChild;
    return std::get_if<BranchPage>(&body);
  }
  // The same for a change of the branch's children alone, which leaves its keys the views they
  // are, so that it still encodes over its image; branch() is reached again before any key or
  // the number of children changes.
  BranchPage* branch_for_children() {
    index_.heads.clear();
    noted_count_ = kAnyChild;
    return std::get_if<BranchPage>(&body);
  }
  // Sets child `i` of a branch: a change of its children alone, as through
  // branch_for_children(), that the encode over the image then finds without comparing every
  // child with the image's.
  void set_child(std::size_t i, std::uint64_t child) {
    index_.heads.clear();
    std::get<BranchPage>(body).children[i] = child;
    if (noted_count_ < kNotedChildren) noted_[noted_count_++] = static_cast<std::uint32_t>(i);
    else noted_count_ = kAnyChild;
  }
  const BranchPage* branch() const { return std::get_if<BranchPage>(&body); }
  const SearchIndex& search_index() const { return index_; }
  OverflowPage* overflow() { return std::get_if<OverflowPage>(&body); }
  const OverflowPage* overflow() const { return std::get_if<OverflowPage>(&body); }
  const FreeListPage* free_list() const { return std::get_if<FreeListPage>(&body); }

  // Copies bytes into a buffer the page holds and returns the view of the copy.
  BytesView hold(BytesView bytes);
  std::pair<BytesView, BytesView> hold(BytesView a, BytesView b);
  // Shares another page's buffers (entries moved or copied from it keep pointing into them).
  void share(const Page& other);
  // Gathers every view into one fresh buffer once edits have left many small ones behind.
  void compact_if_fragmented();

  // Decodes the bytes read for page `number`, with every check of the format. The result
  // keeps its own copy of the bytes.
  static Result<Page> decode(std::span<const std::uint8_t> bytes, std::uint64_t number);
  // The same without a copy: `bytes` stay valid and unchanged while `keep` is held, or, when
  // `keep` is empty, for as long as the page can be reached.
  static Result<Page> decode_view(std::span<const std::uint8_t> bytes, Storage keep, std::uint64_t number);
  // The same into an existing page, reusing what it has allocated (a page the cache let go of
  // and nothing else holds). On failure `out` holds nothing of use.
  static Result<void> decode_view_into(Page& out, std::span<const std::uint8_t> bytes, Storage keep,
                                       std::uint64_t number, DecodeOptions options = {});
  // Encodes the page for page `number`. The caller keeps encoded_len() <= kPayload.
  PageBuf encode(std::uint64_t number) const;
  void encode_into(std::uint64_t number, PageBuf& out) const;
  void encode_into(std::uint64_t number, EncodeBuffer& out) const;
  // Payload bytes the page needs.
  std::uint64_t encoded_len() const;

  // A leaf read to be changed stays in its encoded form, so that a change moves bytes within
  // the page instead of decoding every entry, and writing the page out is its checksum. Its
  // entries are decoded only when something asks for them (leaf()); the const path does so in
  // place, which is sound because such a page is only ever held by the one writer that reads
  // it for change. A change to its bytes copies them first when another page still shares
  // them (a savepoint's copy, a split or merge that took its entries).
  bool kept_encoded() const { return raw_ != nullptr; }
  // Stores key -> value in a leaf kept encoded (an inline value's bytes are copied). Nothing
  // when the leaf would outgrow its page, which is then unchanged; otherwise the value the
  // key held before, when it was an overflow chain, or an empty inline value. `found_at`, when
  // given, is where the entry holding the key is believed to begin in the payload; the entry
  // there is taken only when it holds the key, and otherwise the leaf is searched. `walk_from`,
  // when given, holds where an entry begins in the payload such that every key before it is
  // below `key` (0 knows nothing), and the search starts there; a put sets it to where the
  // entry put ends, for the next of several keys put in ascending order.
  std::optional<ValueRef> put_encoded(BytesView key, const ValueRef& value,
                                      std::optional<std::size_t> found_at = std::nullopt,
                                      std::size_t* walk_from = nullptr);
  // Where an entry of `key` would begin in the payload of a leaf kept encoded, which every
  // key before it is below (a `walk_from` for put_encoded()); nothing when the leaf holds the
  // key already.
  std::optional<std::size_t> encoded_spot_for_new(BytesView key) const;
  // Deletes the key from a leaf kept encoded; what it held, nothing when it was absent.
  std::optional<ValueRef> erase_encoded(BytesView key);
  std::size_t encoded_count() const;
  // Where the last entry of a leaf kept encoded begins in its payload, when that is known.
  std::optional<std::size_t> encoded_last() const {
    if (!raw_ || raw_last_ == kNoLast || encoded_count() == 0) return std::nullopt;
    return raw_last_;
  }
  // The page's bytes for page `number`, checksum included, written where they are kept:
  // valid until the page next changes. Only for a page kept encoded.
  const std::uint8_t* seal_encoded(std::uint64_t number);
  // The same for a branch whose keys all lie in the image of its encoded bytes it holds (see
  // branch_over_encoded()): the image brought up to the branch and `number`, valid until the
  // page next changes; null for any other page, which is to be encoded.
  const std::uint8_t* seal_over_image(std::uint64_t number);

  friend std::shared_ptr<const Page> branch_over_encoded(const BranchPage& br, const std::uint8_t* encoded);

  bool operator==(const Page& o) const {
    (void)leaf();
    (void)o.leaf();
    return body == o.body;
  }

 private:
  void build_index();
  // Encodes into the page at `b`, whose bytes from `zeros_from` on are zero already; returns
  // where the bytes written end (zeros follow). `over_copy`, when given, is set for a branch
  // encoded over the copy of its encoded bytes that it holds (see branch_over_encoded()).
  std::size_t encode_frame(std::uint64_t number, std::uint8_t* b, std::size_t zeros_from,
                           bool* over_copy = nullptr) const;
  // Brings `image`, the one image_ holds, up to this branch `br` and `number` (see
  // branch_over_encoded()); returns where its bytes end.
  std::size_t patch_over_image(detail::BranchImage& image, const BranchPage& br, std::uint64_t number) const;
  // Fills the entries of a leaf kept encoded, pointing into its bytes.
  void decode_kept() const;
  // Makes a leaf kept encoded an ordinary decoded one.
  void unkeep();
  // Before a change of a kept leaf's bytes: drops its decoded entries and takes a copy of the
  // bytes of its own when they are shared or hold `a` or `b`; then the old bytes are returned,
  // for `a` and `b` to be read from.
  std::shared_ptr<PageBuf> own_kept(BytesView a, BytesView b);
  // Where the views of an entry lie in the encoded leaf they were decoded from, when they
  // still do; encoding copies runs of such entries whole.
  const std::uint8_t* in_place(const LeafEntry& e, std::size_t len) const;
  SearchIndex index_;
  // For a branch made by branch_over_encoded() and changed since in its children alone, the
  // image its keys are views into, which `storage` holds as well; null for any other page.
  std::shared_ptr<detail::BranchImage> image_;
  // The children set_child() changed since the image was last brought up to this page's, when
  // no more than a few and nothing else changed them; kAnyChild when they are not known. An
  // image several pages share (a savepoint's copy, the page it was copied from) may have been
  // brought up to another's children since: the note counts only while `image_synced_` is the
  // image's count of such encodes, and is taken and emptied by the encode (hence mutable).
  static constexpr std::size_t kNotedChildren = 4;
  static constexpr std::uint8_t kAnyChild = 0xFF;
  mutable std::array<std::uint32_t, kNotedChildren> noted_{};
  mutable std::uint8_t noted_count_ = kAnyChild;
  mutable std::uint64_t image_synced_ = 0;
  // The encoded leaf this page was decoded from, while its views may still point into it: it
  // is immutable for as long as they are valid. Null for pages built or gathered anew.
  const std::uint8_t* encoded_ = nullptr;
  // A leaf kept encoded: the whole page, zero after its last entry (the checksum and number
  // are written by seal_encoded()); raw_used_ payload bytes hold entries.
  std::shared_ptr<PageBuf> raw_;
  std::uint32_t raw_used_ = 0;
  bool raw_decoded_ = false;  // the entries of `body` are those of raw_
  // raw_'s first four bytes are the checksum of its bytes as they are, so that a change to a
  // few of them patches it instead of taking it over the page again.
  bool raw_crc_ = false;
  // Where raw_'s last entry begins in its payload, when known.
  static constexpr std::uint32_t kNoLast = ~std::uint32_t{0};
  std::uint32_t raw_last_ = kNoLast;
};

using PageRef = std::shared_ptr<const Page>;

// Leaves read where they lie. A point lookup need not decode a leaf into entries: it can walk
// the encoded entries of a page that check_leaf() has passed. check_leaf() makes every check
// that decoding a leaf makes (size, checksum, place, kind, each entry's bounds and tag) in the
// same order, so a damaged page is refused with the same error either way.
Result<void> check_leaf(std::span<const std::uint8_t> bytes, std::uint64_t number);
// The value stored under `key` in a leaf that passed check_leaf(); its bytes point into `page`.
std::optional<ValueRef> find_in_leaf(const std::uint8_t* page, BytesView key);
// Where the entry holding `key` begins in such a leaf; null when there is none.
const std::uint8_t* find_entry_in_leaf(const std::uint8_t* page, BytesView key);
// The value of the entry that begins at `entry` in such a leaf.
ValueRef leaf_entry_value(const std::uint8_t* entry);

// A branch the commit wrote, as the cache may keep it once the commit is done: `encoded` is the
// page as encode_into() wrote it from `br`. The writer's keys may still be views into pages
// the commit freed, whose bytes a later writer may write over while the cache holds the
// branch, so the keys are pointed into a copy of the encoded bytes the result holds. A later
// encode of a branch whose keys all lie in place there starts from the copy and brings it up
// to what it wrote: such pages are the one writer's alone.
PageRef branch_over_encoded(const BranchPage& br, const std::uint8_t* encoded);

// A page a commit wrote, with the checksum of the frame it wrote there.
struct WrittenPage {
  std::uint64_t page = 0;
  std::uint32_t checksum = 0;
  bool operator==(const WrittenPage&) const = default;
};

struct Header {
  std::uint64_t generation = 0;
  std::uint64_t directory_root = 0;
  std::uint64_t page_count = 0;
  std::uint64_t free_head = 0;
  std::uint64_t free_count = 0;
  // The pages to find in place before this generation counts as committed; empty when the
  // commit flushed its pages before writing the header. Its writer keeps it to at most
  // kMaxWrittenPages.
  std::vector<WrittenPage> written = {};

  // Nothing when the slot holds no valid header (wrong size, magic or checksum, or a list
  // longer than a header holds); an Invalid error for a header of an unsupported version or
  // page size.
  static Result<std::optional<Header>> decode(std::span<const std::uint8_t> bytes);
  PageBuf encode() const;

  bool operator==(const Header&) const = default;
};

}  // namespace vellistor
