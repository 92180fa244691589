// Page and header codecs, and the CRC-32C that guards every page.

#include "vellistor/page.hpp"

#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <algorithm>
#include <cstring>
#include <utility>
#include "msg.hpp"

#include "byte_io.hpp"
#include "commit_frames.hpp"
#include "leaf_samples.hpp"

namespace vellistor {

// ---- CRC-32C -------------------------------------------------------------------------------

namespace {

struct CrcTables {
  std::uint32_t t[8][256];
  CrcTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

const CrcTables& tables() {
  static const CrcTables tb;
  return tb;
}

// Slicing-by-8 for processors without the instruction.
std::uint32_t crc_table(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  const auto& t = tables().t;
  while (n >= 8) {
    std::uint64_t w = load_u64(p) ^ crc;
    crc = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^
          t[4][(w >> 24) & 0xFF] ^ t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^
          t[1][(w >> 48) & 0xFF] ^ t[0][(w >> 56) & 0xFF];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
// The instruction has a latency of three cycles but takes one per cycle, so a page is run as
// three interleaved streams of kBlock bytes whose results are joined by shifting the earlier
// ones over the length of the later ones (the register is linear in its start value).
constexpr std::size_t kBlock = 2728;  // 3 * 2728 = 8184 of the 8188 checksummed bytes

struct ShiftTables {
  std::uint32_t t[4][256];
};

__attribute__((target("sse4.2"))) std::uint32_t shift_slow(std::uint32_t x) {
  std::uint64_t c = x;
  for (std::size_t i = 0; i < kBlock / 8; ++i) c = __builtin_ia32_crc32di(c, 0);
  return static_cast<std::uint32_t>(c);
}

const ShiftTables& shift_tables() {
  static const ShiftTables tb = [] {
    ShiftTables t{};
    std::uint32_t basis[32];
    for (int b = 0; b < 32; ++b) basis[b] = shift_slow(std::uint32_t{1} << b);
    for (int k = 0; k < 4; ++k)
      for (std::uint32_t v = 0; v < 256; ++v) {
        std::uint32_t r = 0;
        for (int b = 0; b < 8; ++b)
          if (v & (1u << b)) r ^= basis[8 * k + b];
        t.t[k][v] = r;
      }
    return t;
  }();
  return tb;
}

inline std::uint32_t shift_block(const ShiftTables& t, std::uint32_t x) {
  return t.t[0][x & 0xFF] ^ t.t[1][(x >> 8) & 0xFF] ^ t.t[2][(x >> 16) & 0xFF] ^ t.t[3][x >> 24];
}

__attribute__((target("sse4.2"))) std::uint32_t crc_sse42(std::uint32_t crc, const std::uint8_t* p,
                                                          std::size_t n) {
  if (n >= 3 * kBlock) {
    const auto& t = shift_tables();
    while (n >= 3 * kBlock) {
      std::uint64_t a = crc, b = 0, c = 0;
      for (std::size_t i = 0; i < kBlock; i += 8) {
        a = __builtin_ia32_crc32di(a, load_u64(p + i));
        b = __builtin_ia32_crc32di(b, load_u64(p + kBlock + i));
        c = __builtin_ia32_crc32di(c, load_u64(p + 2 * kBlock + i));
      }
      crc = shift_block(t, shift_block(t, static_cast<std::uint32_t>(a)) ^ static_cast<std::uint32_t>(b)) ^
            static_cast<std::uint32_t>(c);
      p += 3 * kBlock;
      n -= 3 * kBlock;
    }
  }
  std::uint64_t c = crc;
  while (n >= 8) {
    c = __builtin_ia32_crc32di(c, load_u64(p));
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}

// With a carry-less multiply, the register can be carried over any number of zero words in a
// few cycles: it is then multiplied by x^(64 k) modulo the polynomial. That lets a range of any
// length run as three streams, and most pages end in thousands of zero bytes (the directory,
// the free list, headers, leaves after a split), whose share of the checksum is then taken by
// that multiply instead of by a thousand steps of the instruction.
//
// The registers are bit-reflected: bit i holds the coefficient of x^(31-i), and the product of
// two such values from the multiply is one degree short of a 64-bit reflected word. The
// instruction over a 64-bit word d from a zero register yields d * x^32 mod P, so a register s
// multiplied by K(k) = x^(64 k - 33) mod P and fed to it gives s * x^(64 k) mod P.
constexpr std::size_t kMaxShiftWords = kPageSize / 8;

struct ClmulShifts {
  std::uint32_t k[kMaxShiftWords + 1];  // k[w]: the constant that shifts over w zero words
  ClmulShifts() {
    std::uint32_t v = 0x80000000u;  // x^0
    std::uint64_t e = 0;
    auto times_x = [](std::uint32_t a) { return (a >> 1) ^ (0x82F63B78u & (0u - (a & 1u))); };
    k[0] = 0;  // never used
    for (std::size_t w = 1; w <= kMaxShiftWords; ++w) {
      for (; e < 64 * w - 33; ++e) v = times_x(v);
      k[w] = v;
    }
  }
};

const ClmulShifts& clmul_shifts() {
  static const ClmulShifts t;
  return t;
}

// The register carried over `words` zero words, 1 <= words <= kMaxShiftWords.
__attribute__((target("sse4.2,pclmul"))) inline std::uint32_t shift_zeros(std::uint32_t crc, std::size_t words) {
  const __m128i prod = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(crc)),
                                            _mm_cvtsi32_si128(static_cast<int>(clmul_shifts().k[words])), 0x00);
  return static_cast<std::uint32_t>(_mm_crc32_u64(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(prod))));
}

// Zero words at the end of [p, p + n), at most kMaxShiftWords of them. The zeros are found
// 64 bytes a step, four times as fast as the checksum would take them.
__attribute__((target("sse4.2"))) inline std::size_t trailing_zero_words(const std::uint8_t* p, std::size_t n) {
  std::size_t words = 0;
  const std::uint8_t* end = p + n;
  while (words + 8 <= kMaxShiftWords && n >= 8 * (words + 8)) {
    const auto* q = reinterpret_cast<const __m128i*>(end - 8 * words - 64);
    const __m128i v = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                                   _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
    if (!_mm_testz_si128(v, v)) break;
    words += 8;
  }
  while (words < kMaxShiftWords && n >= 8 * (words + 1) && load_u64(end - 8 * words - 8) == 0) ++words;
  return words;
}

// Fewer words than this in each of three streams, or fewer zero words at the end, and the
// multiply would cost more than it saves.
constexpr std::size_t kMinStreamWords = 16;
constexpr std::size_t kMinZeroWords = 16;

// `known_zeros`: bytes at the end that the caller wrote as zeros, or kScanZeros to look.
constexpr std::size_t kScanZeros = ~std::size_t{0};

// With `Copy`, the bytes are also stored to `out` as they are read, all but the trailing zeros
// left out of the checksum, and `*copied` is the number stored.
template <bool Copy>
__attribute__((target("sse4.2,pclmul"))) std::uint32_t crc_clmul_core(std::uint32_t crc, const std::uint8_t* p,
                                                                      std::size_t n, std::size_t known_zeros,
                                                                      std::uint8_t* out, std::size_t* copied) {
  std::size_t zeros = 0;
  if (known_zeros != kScanZeros) {
    zeros = std::min(known_zeros / 8, kMaxShiftWords);
  } else if (n >= 8 * kMinZeroWords) {
    zeros = trailing_zero_words(p, n);
  }
  if (zeros < kMinZeroWords) zeros = 0;
  n -= 8 * zeros;
  if constexpr (Copy) *copied = n;
  auto word = [&](std::size_t at) {
    const std::uint64_t v = load_u64(p + at);
    if constexpr (Copy) std::memcpy(out + at, &v, 8);
    return v;
  };
  while (n >= 24 * kMinStreamWords) {
    const std::size_t words = std::min(n / 24, kMaxShiftWords);
    const std::size_t block = 8 * words;
    std::uint64_t a = crc, b = 0, c = 0;
    for (std::size_t i = 0; i < block; i += 8) {
      a = __builtin_ia32_crc32di(a, word(i));
      b = __builtin_ia32_crc32di(b, word(block + i));
      c = __builtin_ia32_crc32di(c, word(2 * block + i));
    }
    crc = shift_zeros(shift_zeros(static_cast<std::uint32_t>(a), words) ^ static_cast<std::uint32_t>(b), words) ^
          static_cast<std::uint32_t>(c);
    p += 3 * block;
    if constexpr (Copy) out += 3 * block;
    n -= 3 * block;
  }
  std::uint64_t c = crc;
  while (n >= 8) {
    c = __builtin_ia32_crc32di(c, word(0));
    p += 8;
    if constexpr (Copy) out += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n--) {
    if constexpr (Copy) *out++ = *p;
    c32 = __builtin_ia32_crc32qi(c32, *p++);
  }
  return zeros ? shift_zeros(c32, zeros) : c32;
}

__attribute__((target("sse4.2,pclmul"))) std::uint32_t crc_clmul_tail(std::uint32_t crc, const std::uint8_t* p,
                                                                      std::size_t n, std::size_t known_zeros) {
  return crc_clmul_core<false>(crc, p, n, known_zeros, nullptr, nullptr);
}

__attribute__((target("sse4.2,pclmul"))) std::uint32_t crc_clmul(std::uint32_t crc, const std::uint8_t* p,
                                                                 std::size_t n) {
  return crc_clmul_tail(crc, p, n, kScanZeros);
}
#endif

using CrcFn = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);

#if defined(__x86_64__)
// Asked once: the checksum's every road (whole ranges, pages copied as read, pages as
// written) takes the carry-less multiply where the processor has it.
bool has_clmul() {
  static const bool yes = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
  return yes;
}
#endif

CrcFn choose_crc() {
#if defined(__x86_64__)
  if (has_clmul()) return crc_clmul;
  if (__builtin_cpu_supports("sse4.2")) return crc_sse42;
#endif
  return crc_table;
}

}  // namespace

std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  static const CrcFn fn = choose_crc();
  return fn(crc ^ 0xFFFFFFFFu, bytes.data(), bytes.size()) ^ 0xFFFFFFFFu;
}

namespace detail {
std::uint32_t crc32c_portable(std::span<const std::uint8_t> bytes) {
  return crc_table(0xFFFFFFFFu, bytes.data(), bytes.size()) ^ 0xFFFFFFFFu;
}
}  // namespace detail

namespace {
std::uint32_t page_crc(const std::uint8_t* page) { return crc32c({page + 4, kPageSize - 4}); }

// The checksum of a page as read, copying it to `out` on the way: bytes [0, returned length)
// of `out` hold the page's, and the page's bytes from there on are zeros.
std::pair<std::uint32_t, std::size_t> page_crc_copy(const std::uint8_t* page, std::uint8_t* out) {
  std::memcpy(out, page, 4);
#if defined(__x86_64__)
  if (has_clmul()) {
    std::size_t copied = 0;
    const std::uint32_t crc =
        crc_clmul_core<true>(0xFFFFFFFFu, page + 4, kPageSize - 4, kScanZeros, out + 4, &copied) ^ 0xFFFFFFFFu;
    return {crc, 4 + copied};
  }
#endif
  std::memcpy(out + 4, page + 4, kPageSize - 4);
  return {page_crc(page), kPageSize};
}

// The same for a page its encoder wrote, whose bytes from `zeros_from` on are zeros.
std::uint32_t page_crc(const std::uint8_t* page, std::size_t zeros_from) {
#if defined(__x86_64__)
  if (has_clmul()) return crc_clmul_tail(0xFFFFFFFFu, page + 4, kPageSize - 4, kPageSize - zeros_from) ^ 0xFFFFFFFFu;
#endif
  (void)zeros_from;
  return page_crc(page);
}

// The checksum is linear in the bytes it covers: changing a page's bytes changes it by the
// checksum, from a zero register, of the change followed by zeros to the page's end. So a page
// that differs from one whose checksum is known in a few words takes a few steps, not a pass.
bool can_patch_crc() {
#if defined(__x86_64__)
  return has_clmul();
#else
  return false;
#endif
}

#if defined(__x86_64__)
// What turning the `len` bytes at `off` of a page into others (`change`: old xor new) does to
// its checksum. Only where can_patch_crc().
__attribute__((target("sse4.2,pclmul"))) std::uint32_t crc_change(std::size_t off, const std::uint8_t* change,
                                                                  std::size_t len) {
  std::uint64_t c = 0;
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) c = _mm_crc32_u64(c, load_u64(change + i));
  auto c32 = static_cast<std::uint32_t>(c);
  for (; i < len; ++i) c32 = _mm_crc32_u8(c32, change[i]);
  std::size_t after = kPageSize - off - len;
  for (; after % 8 != 0; --after) c32 = _mm_crc32_u8(c32, 0);
  return after == 0 ? c32 : shift_zeros(c32, after / 8);
}
#else
std::uint32_t crc_change(std::size_t, const std::uint8_t*, std::size_t) { return 0; }
#endif

// The same for the u64 at `off`, `change` as loaded.
std::uint32_t crc_change(std::size_t off, std::uint64_t change) {
  if (change == 0) return 0;
  std::uint8_t bytes[8];
  store_u64(bytes, change);
  return crc_change(off, bytes, 8);
}
}  // namespace

// ---- content pages -------------------------------------------------------------------------

std::uint64_t Page::encoded_len() const {
  if (raw_) return raw_used_;
  struct V {
    std::uint64_t operator()(const LeafPage& p) const {
      std::uint64_t n = 0;
      for (const auto& e : p.entries) n += leaf_entry_len(e);
      return n;
    }
    std::uint64_t operator()(const BranchPage& p) const {
      std::uint64_t n = 8;
      for (const auto& k : p.keys) n += branch_key_len(k);
      return n;
    }
    std::uint64_t operator()(const OverflowPage& p) const { return 12 + p.data.size(); }
    std::uint64_t operator()(const FreeListPage& p) const { return 12 + 12 * p.extents.size(); }
  };
  return std::visit(V{}, body);
}

// What branch_over_encoded() holds for the branch it makes: the page as last encoded, with the
// keys and children it was encoded from. Its keys are views into `bytes`, where encoding puts
// them, and never change; the children and the bytes follow every encode over the copy.
struct detail::BranchImage {
  PageBuf bytes;
  std::vector<BytesView> keys;
  std::vector<std::uint64_t> children;
  std::uint64_t encodes = 0;  // encodes over it so far, each bringing it up to a page's children
};

namespace {

using detail::BranchImage;

// Children that changed since an image was encoded, at most this many patched into its
// checksum; a branch with more has its checksum taken over the whole page.
constexpr std::size_t kMaxPatched = 16;

// The image a page holds when the branch's keys are the image's own views (as many, the same,
// in the same order), or null: the page's encoding is then the image's bytes with its number
// and changed children written over. A branch the last commit wrote and this one changed only
// in its children is so. The page knows it without comparing a key: it keeps its image from
// branch_over_encoded(), which made the keys those views, until a change reaches the branch
// other than through branch_for_children(). Only the writer that holds the branch reaches it.
BranchImage* image_under(const std::shared_ptr<BranchImage>& image, const BranchPage& br) {
  const std::size_t n = br.keys.size();
  if (!image || br.children.size() != n + 1 || image->keys.size() != n || image->children.size() != n + 1)
    return nullptr;
  return image.get();
}

// Brings the image up to the branch's children and `number`, its checksum patched for the
// words that changed instead of taken over the page, so that the next commit patches only what
// it changes in turn. Returns where the image's bytes end; zeros follow. `noted`, when given,
// holds every child that can differ from the image's.
std::size_t patch_image(BranchImage& image, const BranchPage& br, std::uint64_t number,
                        std::optional<std::span<const std::uint32_t>> noted) {
  const std::size_t n = br.keys.size();
  std::uint8_t* b = image.bytes.data();
  auto child_at = [&](std::size_t i) {
    if (i == 0) return kFrameHeader;
    const BytesView k = image.keys[i - 1];
    return static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(k.data()) - b) + k.size();
  };
  const std::size_t end = child_at(n) + 8;
  std::uint32_t crc = load_u32(b) ^ crc_change(8, load_u64(b + 8) ^ number);
  store_u64(b + 8, number);
  std::size_t patched = 0;
  const std::uint64_t* now = br.children.data();
  std::uint64_t* was = image.children.data();
  auto patch = [&](std::size_t i) {
    if (now[i] == was[i]) return;
    const std::size_t off = child_at(i);
    if (++patched <= kMaxPatched) crc ^= crc_change(off, was[i] ^ now[i]);
    store_u64(b + off, now[i]);
    was[i] = now[i];
  };
  if (noted) {
    for (const std::uint32_t i : *noted) patch(i);  // a child noted twice is equal the second time
  } else {
    // Most children are as they were, usually all but one: runs of them are told equal by a
    // memory compare, and only a run that differs is looked at child by child.
    constexpr std::size_t kRun = 64;
    for (std::size_t from = 0; from <= n; from += kRun) {
      const std::size_t to = std::min(n + 1, from + kRun);
      if (std::memcmp(now + from, was + from, (to - from) * sizeof(std::uint64_t)) == 0) continue;
      for (std::size_t i = from; i < to; ++i) patch(i);
    }
  }
  ++image.encodes;
  if (patched > kMaxPatched || !can_patch_crc()) crc = page_crc(b, end);
  store_u32(b, crc);
  return end;
}

}  // namespace

void Page::encode_into(std::uint64_t number, PageBuf& out) const { encode_frame(number, out.data(), kPageSize); }

void Page::encode_into(std::uint64_t number, EncodeBuffer& out) const {
  out.over_copy = false;
  out.zeros_from = encode_frame(number, out.bytes.data(), out.zeros_from, &out.over_copy);
}

std::size_t Page::encode_frame(std::uint64_t number, std::uint8_t* b, std::size_t zeros_from, bool* over_copy) const {
  if (raw_) {
    const std::size_t end = kFrameHeader + raw_used_;
    std::memcpy(b, raw_->data(), end);
    if (zeros_from > end) std::memset(b + end, 0, zeros_from - end);
    store_u64(b + 8, number);
    store_u32(b, page_crc(b, end));
    return end;
  }
  std::memset(b, 0, kFrameHeader);
  std::uint8_t* p = b + kFrameHeader;  // the end of what is written; zeros follow
  if (const auto* l = leaf()) {
    store_u16(b + 4, 1);
    store_u16(b + 6, static_cast<std::uint16_t>(l->entries.size()));
    // A changed leaf mostly keeps its entries where it was read: those go over in runs.
    const std::uint8_t* run = nullptr;
    std::size_t run_len = 0;
    auto copy_run = [&] {
      if (run_len == 0) return;
      std::memcpy(p, run, run_len);
      p += run_len;
      run_len = 0;
    };
    for (const auto& e : l->entries) {
      if (encoded_) {
        std::size_t len = static_cast<std::size_t>(leaf_entry_len(e));
        if (const std::uint8_t* at = in_place(e, len)) {
          if (run_len != 0 && run + run_len == at) {
            run_len += len;
          } else {
            copy_run();
            run = at;
            run_len = len;
          }
          continue;
        }
        copy_run();
      }
      store_u16(p, static_cast<std::uint16_t>(e.key.size()));
      std::memcpy(p + 2, e.key.data(), e.key.size());
      p += 2 + e.key.size();
      if (e.value.is_inline()) {
        *p++ = 0;
        store_u32(p, static_cast<std::uint32_t>(e.value.bytes.size()));
        std::memcpy(p + 4, e.value.bytes.data(), e.value.bytes.size());
        p += 4 + e.value.bytes.size();
      } else {
        *p++ = 1;
        store_u64(p, e.value.total);
        store_u64(p + 8, e.value.first);
        p += 16;
      }
    }
    copy_run();
  } else if (const auto* br = branch()) {
    if (BranchImage* image = image_under(image_, *br)) {
      const std::size_t end = patch_over_image(*image, *br, number);
      std::memcpy(b, image->bytes.data(), end);
      if (zeros_from > end) std::memset(b + end, 0, zeros_from - end);
      if (over_copy) *over_copy = true;
      return end;
    }
    store_u16(b + 4, 2);
    store_u16(b + 6, static_cast<std::uint16_t>(br->keys.size()));
    store_u64(p, br->children.empty() ? 0 : br->children[0]);
    p += 8;
    for (std::size_t i = 0; i < br->keys.size() && i + 1 < br->children.size(); ++i) {
      const auto& k = br->keys[i];
      store_u16(p, static_cast<std::uint16_t>(k.size()));
      std::memcpy(p + 2, k.data(), k.size());
      store_u64(p + 2 + k.size(), br->children[i + 1]);
      p += 2 + k.size() + 8;
    }
  } else if (const auto* o = overflow()) {
    store_u16(b + 4, 3);
    store_u64(p, o->next);
    store_u32(p + 8, static_cast<std::uint32_t>(o->data.size()));
    std::memcpy(p + 12, o->data.data(), o->data.size());
    p += 12 + o->data.size();
  } else if (const auto* f = free_list()) {
    store_u16(b + 4, 4);
    store_u16(b + 6, static_cast<std::uint16_t>(f->extents.size()));
    store_u64(p, f->next);
    store_u32(p + 8, static_cast<std::uint32_t>(f->extents.size()));
    p += 12;
    for (const auto& x : f->extents) {
      store_u64(p, x.first);
      store_u32(p + 8, x.run);
      p += 12;
    }
  }
  const auto end = static_cast<std::size_t>(p - b);
  if (zeros_from > end) std::memset(p, 0, zeros_from - end);
  store_u64(b + 8, number);
  store_u32(b, page_crc(b, end));
  return end;
}

namespace {
// Ends a commit frame whose content ends at `end`: what the frame held past that becomes zeros,
// and the checksum goes in.
void close_frame(EncodeBuffer& frame, std::size_t end) {
  std::uint8_t* b = frame.bytes.data();
  if (frame.zeros_from > end) std::memset(b + end, 0, frame.zeros_from - end);
  frame.zeros_from = end;
  frame.over_copy = false;
  store_u32(b, page_crc(b, end));
}
}  // namespace

void detail::seal_free_list_frame(EncodeBuffer& frame, std::uint64_t number, std::uint64_t next, std::size_t extents) {
  std::uint8_t* b = frame.bytes.data();
  store_u16(b + 4, 4);
  store_u16(b + 6, static_cast<std::uint16_t>(extents));
  store_u64(b + 8, number);
  store_u64(b + kFrameHeader, next);
  store_u32(b + kFrameHeader + 8, static_cast<std::uint32_t>(extents));
  close_frame(frame, kFrameHeader + 12 + 12 * extents);
}

const std::uint8_t* Page::in_place(const LeafEntry& e, std::size_t len) const {
  // Addresses are compared as numbers: a view may point anywhere.
  const auto key = reinterpret_cast<std::uintptr_t>(e.key.data());
  const auto from = reinterpret_cast<std::uintptr_t>(encoded_) + kFrameHeader;
  if (key < from + 2 || key - 2 + len > from + kPayload) return nullptr;
  // Inside the leaf, the entry counts as in place only where the bytes there encode exactly
  // it, so a run copied whole is byte for byte what encoding each entry would write.
  const std::uint8_t* at = encoded_ + (key - 2 - reinterpret_cast<std::uintptr_t>(encoded_));
  const std::uint8_t* tag = at + 2 + e.key.size();
  if (load_u16(at) != e.key.size()) return nullptr;
  if (e.value.is_inline()) {
    if (tag[0] != 0 || load_u32(tag + 1) != e.value.bytes.size() ||
        reinterpret_cast<const std::uint8_t*>(e.value.bytes.data()) != tag + 5)
      return nullptr;
  } else if (tag[0] != 1 || load_u64(tag + 1) != e.value.total || load_u64(tag + 9) != e.value.first) {
    return nullptr;
  }
  return at;
}

// ---- leaves kept encoded -------------------------------------------------------------------

namespace {

// Where a key lies or belongs among the entries of a leaf's payload: its offset, the length
// of the entry there when it holds the key, and the entries before it.
struct LeafSpot {
  std::size_t off = 0;
  std::size_t len = 0;
  bool found = false;
};

inline std::size_t entry_len_at(const std::uint8_t* p) {
  const std::size_t klen = load_u16(p);
  const std::uint8_t* tag = p + 2 + klen;
  return 2 + klen + 1 + (tag[0] == 0 ? 4 + std::size_t{load_u32(tag + 1)} : 16);
}

std::uint64_t load_be8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// The byte order of two keys whose first eight bytes are equal, eight bytes at a time. Keys
// of one table share a prefix of about that length, so a memory compare of whole keys for
// each entry walked would cost more than the walk itself.
int compare_after_head(const char* a, std::size_t an, const char* b, std::size_t bn) {
  if (an == bn && an <= 16) {
    if (an <= 8) return 0;
    // The last eight bytes of each: the part before byte 8 is equal, so the words order the
    // keys as the bytes from 8 on do.
    const std::uint64_t x = load_be8(a + an - 8), y = load_be8(b + bn - 8);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  for (std::size_t at = 8; at < an && at < bn; at += 8) {
    const std::uint64_t x = an - at >= 8 ? load_be8(a + at) : load_be_padded(a + at, an - at);
    const std::uint64_t y = bn - at >= 8 ? load_be8(b + at) : load_be_padded(b + at, bn - at);
    if (x != y) return x < y ? -1 : 1;
  }
  // Equal padded words leave the shorter key a prefix of the longer: shorter first.
  return an < bn ? -1 : an > bn ? 1 : 0;
}

// The order of the key of the entry at `p` against `key`, whose first eight bytes (big-endian,
// zero-padded) are `want`.
int compare_entry_key(const std::uint8_t* p, BytesView key, std::uint64_t want) {
  const std::size_t klen = load_u16(p);
  const char* k = reinterpret_cast<const char*>(p + 2);
  std::uint64_t head;
  if (klen >= 8) {
    std::memcpy(&head, k, 8);
    if constexpr (std::endian::native == std::endian::little) head = std::byteswap(head);
  } else {
    head = load_be_padded(k, klen);
  }
  if (head != want) return head < want ? -1 : 1;
  return compare_after_head(k, klen, key.data(), key.size());
}

// Where `key` is, or would go, among a leaf's entries, walking from payload offset `off` while
// `more(entries walked, off)` holds. The entries were checked when the page was read, so the
// walk trusts their lengths. Entries ascend, so the walk ends at the first key not below the
// one sought; most keys are told apart by their first eight bytes, and only a tie there
// compares the rest.
template <class More>
LeafSpot locate_in_leaf_while(const std::uint8_t* payload, std::size_t off, BytesView key, More more) {
  const std::uint64_t want = load_be_padded(key.data(), key.size());
  // The keys of one table mostly have one length of 8 to 16 bytes, whose first eight bytes
  // they share: an entry of the sought key's length is ordered by its first and last eight
  // bytes (which overlap on what the first already told equal), read in place.
  const std::size_t n = key.size();
  const bool by_words = n >= 8 && n <= 16;
  const std::uint64_t want_last = by_words ? load_be8(key.data() + n - 8) : 0;
  for (std::size_t i = 0; more(i, off); ++i) {
    const std::uint8_t* p = payload + off;
    int c;
    if (by_words && load_u16(p) == n) {
      const char* k = reinterpret_cast<const char*>(p + 2);
      const std::uint64_t head = load_be8(k);
      const std::uint64_t last = head == want ? load_be8(k + n - 8) : 0;
      c = head != want ? (head < want ? -1 : 1) : last < want_last ? -1 : last > want_last ? 1 : 0;
    } else {
      c = compare_entry_key(p, key, want);
    }
    if (c == 0) return {off, entry_len_at(p), true};
    if (c > 0) return {off, 0, false};
    off += entry_len_at(p);
  }
  return {off, 0, false};
}

// Among the leaf's `count` entries.
LeafSpot locate_in_leaf(const std::uint8_t* payload, std::size_t count, BytesView key) {
  return locate_in_leaf_while(payload, 0, key, [count](std::size_t i, std::size_t) { return i < count; });
}

// From the entry at payload offset `off` on, for a key above every key before it; the entries
// end at `used`.
LeafSpot locate_in_leaf_from(const std::uint8_t* payload, std::size_t off, std::size_t used, BytesView key) {
  return locate_in_leaf_while(payload, off, key, [used](std::size_t, std::size_t at) { return at < used; });
}

ValueRef value_at(const std::uint8_t* entry) {
  const std::size_t klen = load_u16(entry);
  const std::uint8_t* tag = entry + 2 + klen;
  if (tag[0] == 0) return ValueRef::inline_value({reinterpret_cast<const char*>(tag + 5), load_u32(tag + 1)});
  return ValueRef::overflow(load_u64(tag + 1), load_u64(tag + 9));
}

bool within(BytesView v, const PageBuf& buf) {
  const auto at = reinterpret_cast<std::uintptr_t>(v.data());
  const auto from = reinterpret_cast<std::uintptr_t>(buf.data());
  return !v.empty() && at >= from && at < from + buf.size();
}

}  // namespace

void Page::decode_kept() const {
  // Only the writer holding this page reaches it (see kept_encoded()), so filling in the
  // entries from a const path races with nothing.
  auto& self = const_cast<Page&>(*this);
  auto& es = std::get<LeafPage>(self.body).entries;
  const std::uint8_t* payload = raw_->data() + kFrameHeader;
  const std::size_t count = load_u16(raw_->data() + 6);
  es.clear();
  es.reserve(count);
  std::size_t off = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = payload + off;
    es.push_back({BytesView(reinterpret_cast<const char*>(p + 2), load_u16(p)), value_at(p)});
    off += entry_len_at(p);
  }
  self.storage.assign(1, raw_);
  self.raw_decoded_ = true;
}

void Page::unkeep() {
  if (!raw_decoded_) decode_kept();
  // The bytes are never changed again through this page, so encoding it copies the entries
  // still lying in them in runs.
  encoded_ = raw_->data();
  raw_.reset();
  raw_decoded_ = false;
  raw_crc_ = false;
}

std::shared_ptr<PageBuf> Page::own_kept(BytesView a, BytesView b) {
  if (raw_decoded_) {
    std::get<LeafPage>(body).entries.clear();
    storage.clear();
    raw_decoded_ = false;
  }
  if (raw_.use_count() == 1 && !within(a, *raw_) && !within(b, *raw_)) return nullptr;
  auto copy = std::make_shared_for_overwrite<PageBuf>();
  std::memcpy(copy->data(), raw_->data(), kPageSize);
  return std::exchange(raw_, std::move(copy));
}

std::size_t Page::encoded_count() const { return raw_ ? load_u16(raw_->data() + 6) : 0; }

namespace {
// The longest entry whose replacement by one of its length patches the checksum: every inline
// entry, as a value is kept inline only while it and its key take a quarter of the payload.
constexpr std::size_t kSameLengthPatch = kPayload / 4;
}  // namespace

std::optional<ValueRef> Page::put_encoded(BytesView key, const ValueRef& value, std::optional<std::size_t> found_at,
                                          std::size_t* walk_from) {
  const std::size_t count = load_u16(raw_->data() + 6);
  const std::size_t used = raw_used_;
  // A key past the last one, as keys that only grow are, goes after it without a walk.
  LeafSpot at;
  const std::uint8_t* hinted = found_at && *found_at + 2 <= used ? raw_->data() + kFrameHeader + *found_at : nullptr;
  if (hinted && load_u16(hinted) == key.size() && *found_at + 2 + key.size() <= used &&
      std::memcmp(hinted + 2, key.data(), key.size()) == 0)
    at = {*found_at, entry_len_at(hinted), true};
  else if (raw_last_ != kNoLast && count != 0 &&
      compare_entry_key(raw_->data() + kFrameHeader + raw_last_, key, load_be_padded(key.data(), key.size())) < 0)
    at = {used, 0, false};
  else if (walk_from && *walk_from != 0)
    at = locate_in_leaf_from(raw_->data() + kFrameHeader, *walk_from, used, key);
  else
    at = locate_in_leaf(raw_->data() + kFrameHeader, count, key);
  const std::size_t add = 2 + key.size() + 1 + (value.is_inline() ? 4 + value.bytes.size() : 16);
  const std::size_t after = used - at.len + add;
  if (after > kPayload) return std::nullopt;
  ValueRef old = ValueRef::inline_value({});
  if (at.found) {
    ValueRef was = value_at(raw_->data() + kFrameHeader + at.off);
    if (!was.is_inline()) old = was;
  }
  // The key or value may be bytes of this very page, read back by the caller: they are copied
  // from the old bytes, held until then.
  std::shared_ptr<PageBuf> old_bytes = own_kept(key, value.bytes);
  std::uint8_t* payload = raw_->data() + kFrameHeader;
  // An entry replaced by one of the same length (a row changed in place) changes its own bytes
  // alone: the checksum is patched by their change instead of taken again over the page.
  // Only worth it in a leaf much longer than the entry: a short leaf's checksum costs less.
  std::uint8_t was[kSameLengthPatch];
  const bool same_length =
      raw_crc_ && at.found && add == at.len && add <= sizeof was && used >= 8 * add + 1024 && can_patch_crc();
  if (same_length) std::memcpy(was, payload + at.off, add);
  std::uint8_t* p = payload + at.off;
  if (at.found && add == at.len) {
    // The entry keeps its place and its key (the roots a commit puts in the directory, a row
    // changed in place): only its value is written, and nothing after it moves.
    p += 2 + key.size();
  } else {
    const std::size_t tail = at.off + at.len;
    std::memmove(payload + at.off + add, payload + tail, used - tail);
    if (after < used) std::memset(payload + after, 0, used - after);
    store_u16(p, static_cast<std::uint16_t>(key.size()));
    std::memcpy(p + 2, key.data(), key.size());
    p += 2 + key.size();
  }
  if (value.is_inline()) {
    *p = 0;
    store_u32(p + 1, static_cast<std::uint32_t>(value.bytes.size()));
    std::memcpy(p + 5, value.bytes.data(), value.bytes.size());
  } else {
    *p = 1;
    store_u64(p + 1, value.total);
    store_u64(p + 9, value.first);
  }
  raw_used_ = static_cast<std::uint32_t>(after);
  if (!at.found) store_u16(raw_->data() + 6, static_cast<std::uint16_t>(count + 1));
  if (!at.found && at.off == used) {
    raw_last_ = static_cast<std::uint32_t>(used);
  } else if (raw_last_ != kNoLast && at.off < raw_last_) {
    raw_last_ = static_cast<std::uint32_t>(raw_last_ + add - at.len);  // the entries after moved
  } else if (raw_last_ != kNoLast && !at.found) {
    raw_last_ = static_cast<std::uint32_t>(raw_last_ + add);  // put in just before the last
  }
  // An entry put after the last one (keys that only grow: row ids, log offsets) changed
  // zeros and the count alone.
  if (raw_crc_ && !at.found && at.off == used && can_patch_crc()) {
    std::uint8_t count_change[2];
    store_u16(count_change, static_cast<std::uint16_t>(count ^ (count + 1)));
    store_u32(raw_->data(), load_u32(raw_->data()) ^ crc_change(kFrameHeader + used, payload + used, add) ^
                                crc_change(6, count_change, 2));
  } else if (same_length) {
    std::size_t i = 0;
    for (; i + 8 <= add; i += 8) store_u64(was + i, load_u64(was + i) ^ load_u64(payload + at.off + i));
    for (; i < add; ++i) was[i] ^= payload[at.off + i];
    store_u32(raw_->data(), load_u32(raw_->data()) ^ crc_change(kFrameHeader + at.off, was, add));
  } else {
    raw_crc_ = false;
  }
  if (walk_from) *walk_from = at.off + add;
  return old;
}

std::optional<std::size_t> Page::encoded_spot_for_new(BytesView key) const {
  const std::size_t count = load_u16(raw_->data() + 6);
  // A key past the last one, as keys that only grow are, is known new without a walk.
  if (raw_last_ != kNoLast && count != 0 &&
      compare_entry_key(raw_->data() + kFrameHeader + raw_last_, key, load_be_padded(key.data(), key.size())) < 0)
    return std::size_t{raw_used_};
  const LeafSpot at = locate_in_leaf(raw_->data() + kFrameHeader, count, key);
  if (at.found) return std::nullopt;
  return at.off;
}

std::optional<ValueRef> Page::erase_encoded(BytesView key) {
  const std::size_t count = load_u16(raw_->data() + 6);
  LeafSpot at = locate_in_leaf(raw_->data() + kFrameHeader, count, key);
  if (!at.found) return std::nullopt;
  ValueRef old = value_at(raw_->data() + kFrameHeader + at.off);
  if (old.is_inline()) old.bytes = {};  // its bytes are about to move
  (void)own_kept({}, {});
  std::uint8_t* payload = raw_->data() + kFrameHeader;
  const std::size_t used = raw_used_;
  std::memmove(payload + at.off, payload + at.off + at.len, used - at.off - at.len);
  std::memset(payload + used - at.len, 0, at.len);
  raw_used_ = static_cast<std::uint32_t>(used - at.len);
  store_u16(raw_->data() + 6, static_cast<std::uint16_t>(count - 1));
  raw_crc_ = false;
  if (raw_last_ != kNoLast && at.off < raw_last_) raw_last_ = static_cast<std::uint32_t>(raw_last_ - at.len);
  else raw_last_ = kNoLast;  // the last one went: the one before is found by the next walk
  return old;
}

const std::uint8_t* Page::seal_encoded(std::uint64_t number) {
  // The frame's first 16 bytes are no entry's, so writing them changes nothing that a page
  // sharing these bytes reads; the checksum and the number change together, so that a page
  // sharing them finds the checksum of the bytes as they are all the same.
  std::uint8_t* b = raw_->data();
  if (raw_crc_ && can_patch_crc()) {
    store_u32(b, load_u32(b) ^ crc_change(8, load_u64(b + 8) ^ number));
    store_u64(b + 8, number);
    return b;
  }
  store_u64(b + 8, number);
  store_u32(b, page_crc(b, kFrameHeader + raw_used_));
  raw_crc_ = true;
  return b;
}

const std::uint8_t* Page::seal_over_image(std::uint64_t number) {
  const auto* br = std::get_if<BranchPage>(&body);
  BranchImage* image = br ? image_under(image_, *br) : nullptr;
  if (!image) return nullptr;
  patch_over_image(*image, *br, number);
  return image->bytes.data();
}

// ---- branches kept as the commit wrote them -------------------------------------------------

PageRef branch_over_encoded(const BranchPage& br, const std::uint8_t* encoded) {
  auto image = std::make_shared<BranchImage>();
  std::memcpy(image->bytes.data(), encoded, kPageSize);
  image->children = br.children;
  image->keys.resize(br.keys.size());
  const char* at = reinterpret_cast<const char*>(image->bytes.data()) + kFrameHeader + 8;
  for (std::size_t i = 0; i < br.keys.size(); ++i) {
    const std::size_t len = br.keys[i].size();
    image->keys[i] = BytesView(at + 2, len);
    at += 2 + len + 8;
  }
  auto out = std::make_shared<Page>(BranchPage{image->keys, image->children});
  out->storage.push_back(image);
  out->image_synced_ = image->encodes;
  out->noted_count_ = 0;  // its children are the image's
  out->image_ = std::move(image);
  return out;
}

std::size_t Page::patch_over_image(detail::BranchImage& image, const BranchPage& br, std::uint64_t number) const {
  std::optional<std::span<const std::uint32_t>> noted;
  if (noted_count_ <= kNotedChildren && image_synced_ == image.encodes) noted.emplace(noted_.data(), noted_count_);
  const std::size_t end = patch_image(image, br, number, noted);
  image_synced_ = image.encodes;
  noted_count_ = 0;
  return end;
}

PageBuf Page::encode(std::uint64_t number) const {
  PageBuf out;
  encode_into(number, out);
  return out;
}

BytesView Page::hold(BytesView bytes) {
  auto s = std::make_shared<const std::string>(bytes);
  storage.push_back(s);
  return *s;
}

std::pair<BytesView, BytesView> Page::hold(BytesView a, BytesView b) {
  std::string both;
  both.reserve(a.size() + b.size());
  both.append(a).append(b);
  auto s = std::make_shared<const std::string>(std::move(both));
  storage.push_back(s);
  BytesView v(*s);
  return {v.substr(0, a.size()), v.substr(a.size())};
}

void Page::share(const Page& other) {
  for (const auto& s : other.storage)
    if (std::find(storage.begin(), storage.end(), s) == storage.end()) storage.push_back(s);
}

void Page::compact_if_fragmented() {
  if (storage.size() <= 8) return;
  encoded_ = nullptr;  // the views are about to leave it, and the buffer it lies in may go
  std::string buf;
  buf.reserve(encoded_len());
  // Offsets first: the views are repointed once the buffer stops growing.
  std::vector<std::pair<std::size_t, std::size_t>> at;
  auto add = [&](BytesView v) {
    at.emplace_back(buf.size(), v.size());
    buf.append(v);
  };
  if (auto* l = leaf()) {
    for (auto& e : l->entries) {
      add(e.key);
      add(e.value.bytes);
    }
  } else if (auto* b = branch()) {
    for (auto& k : b->keys) add(k);
  } else if (auto* o = overflow()) {
    add(o->data);
  } else {
    storage.clear();
    return;
  }
  auto s = std::make_shared<const std::string>(std::move(buf));
  BytesView all(*s);
  std::size_t i = 0;
  auto view = [&] {
    auto [off, len] = at[i++];
    return all.substr(off, len);
  };
  if (auto* l = leaf()) {
    for (auto& e : l->entries) {
      e.key = view();
      e.value.bytes = view();
    }
  } else if (auto* b = branch()) {
    for (auto& k : b->keys) k = view();
  } else if (auto* o = overflow()) {
    o->data = view();
  }
  storage.assign(1, std::move(s));
}

namespace {

// Bounds-checked reading of a payload; every overrun is the same fault.
struct PayloadReader {
  const std::uint8_t* p;
  std::size_t pos = 0;
  bool ok = true;

  bool need(std::size_t n) {
    if (!ok || n > kPayload - pos) ok = false;
    return ok;
  }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    auto v = load_u16(p + pos);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    auto v = load_u32(p + pos);
    pos += 4;
    return v;
  }
  std::uint64_t u64() {
    if (!need(8)) return 0;
    auto v = load_u64(p + pos);
    pos += 8;
    return v;
  }
  std::uint8_t u8() {
    if (!need(1)) return 0;
    return p[pos++];
  }
  BytesView bytes(std::size_t n) {
    if (!need(n)) return {};
    BytesView s(reinterpret_cast<const char*>(p + pos), n);
    pos += n;
    return s;
  }
};

StoreError page_damaged(std::uint64_t n, std::string_view reason) {
  return StoreError::damaged(msg("page {} is damaged: {}", n, reason));
}
StoreError runs_past() {
  return StoreError::damaged("a page entry runs past the end of its page");
}

// Every entry of an encoded leaf with its checks, in the order the faults are named: the
// decoder and check_leaf() both walk through here, so they refuse a page with the same words.
template <class OnEntry>
Result<std::size_t> walk_leaf(const std::uint8_t* b, std::uint16_t count, std::uint64_t number, OnEntry&& on_entry) {
  // The bounds are checked on the lengths before anything is read, so a walk whose caller
  // wants only the keys reads nothing of the values but their lengths.
  const std::uint8_t* payload = b + kFrameHeader;
  std::size_t pos = 0;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (kPayload - pos < 3) return fail(runs_past());
    const std::size_t klen = load_u16(payload + pos);
    if (kPayload - pos - 2 < klen + 1) return fail(runs_past());
    const BytesView key(reinterpret_cast<const char*>(payload + pos + 2), klen);
    pos += 3 + klen;
    const std::uint8_t tag = payload[pos - 1];
    ValueRef v;
    if (tag == 0) {
      if (kPayload - pos < 4) return fail(runs_past());
      const std::size_t vlen = load_u32(payload + pos);
      if (kPayload - pos - 4 < vlen) return fail(runs_past());
      v.bytes = BytesView(reinterpret_cast<const char*>(payload + pos + 4), vlen);
      pos += 4 + vlen;
    } else if (tag == 1) {
      if (kPayload - pos < 16) return fail(runs_past());
      v.kind = ValueRef::Kind::Overflow;
      v.total = load_u64(payload + pos);
      v.first = load_u64(payload + pos + 8);
      pos += 16;
    } else {
      return fail(page_damaged(number, "unknown value tag"));
    }
    on_entry(key, v);
  }
  return pos;
}

// Size, checksum and place, the checks every content page passes before its kind is read.
Result<void> check_frame(std::span<const std::uint8_t> bytes, std::uint64_t number) {
  if (bytes.size() != kPageSize) return fail(page_damaged(number, "wrong size"));
  const auto* b = bytes.data();
  if (load_u32(b) != page_crc(b)) return fail(page_damaged(number, "checksum mismatch"));
  std::uint64_t stored = load_u64(b + 8);
  if (stored != number) return fail(page_damaged(number, msg("it holds page {}", stored)));
  return {};
}
// The same but the checksum, for bytes already verified.
Result<void> check_place(std::span<const std::uint8_t> bytes, std::uint64_t number) {
  if (bytes.size() != kPageSize) return fail(page_damaged(number, "wrong size"));
  std::uint64_t stored = load_u64(bytes.data() + 8);
  if (stored != number) return fail(page_damaged(number, msg("it holds page {}", stored)));
  return {};
}

}  // namespace

Result<void> check_leaf(std::span<const std::uint8_t> bytes, std::uint64_t number) {
  TARVIK_TRY(check_frame(bytes, number));
  const auto* b = bytes.data();
  // The caller reads other kinds by decoding them; this is a leaf lookup that met one.
  if (b[4] != 1) return fail(page_damaged(number, "it is not a leaf"));
  TARVIK_TRY(walk_leaf(b, load_u16(b + 6), number, [](BytesView, const ValueRef&) {}));
  return {};
}

const std::uint8_t* find_entry_in_leaf(const std::uint8_t* b, BytesView key) {
  const LeafSpot at = locate_in_leaf(b + kFrameHeader, load_u16(b + 6), key);
  return at.found ? b + kFrameHeader + at.off : nullptr;
}

ValueRef leaf_entry_value(const std::uint8_t* entry) { return value_at(entry); }

std::optional<ValueRef> find_in_leaf(const std::uint8_t* b, BytesView key) {
  if (const std::uint8_t* e = find_entry_in_leaf(b, key)) return value_at(e);
  return std::nullopt;
}

namespace detail {

namespace {

// What the leaf's keys share and the heads of the sampled ones, once the walk has found them.
void finish_samples(LeafSamples& out, BytesView first, BytesView last, const BytesView* sampled) {
  std::size_t shared = 0;
  while (shared < 255 && shared < first.size() && shared < last.size() && first[shared] == last[shared]) ++shared;
  out.shared = static_cast<std::uint8_t>(shared);
  for (std::size_t s = 0; s < out.used; ++s) {
    // Keys in order all begin with what the first and the last share; a leaf whose keys are
    // out of order (which no check can see) is searched by walking it.
    if (!sampled[s].starts_with(first.substr(0, shared))) {
      out.used = 0;
      break;
    }
    out.heads[s] = static_cast<std::uint32_t>(load_be_padded(sampled[s].data() + shared, std::min<std::size_t>(4, sampled[s].size() - shared)) >> 32);
  }
}

// check_leaf()'s walk over the leaf's entries, and the samples it passes on the way.
Result<void> sample_walk(const std::uint8_t* b, std::uint64_t number, LeafSamples& out) {
  if (b[4] != 1) return fail(page_damaged(number, "it is not a leaf"));
  const std::uint16_t count = load_u16(b + 6);
  const std::size_t stride = LeafSamples::stride(count);
  out = LeafSamples{};
  out.count = count;
  BytesView first, last, sampled[LeafSamples::kCount];
  const std::uint8_t* payload = b + kFrameHeader;
  std::size_t i = 0, next_sample = stride;
  TARVIK_TRY(walk_leaf(b, count, number, [&](BytesView key, const ValueRef&) {
    if (i == 0) first = key;
    if (i == next_sample && out.used < LeafSamples::kCount) {
      out.offsets[out.used] = static_cast<std::uint16_t>(reinterpret_cast<const std::uint8_t*>(key.data()) - 2 - payload);
      sampled[out.used++] = key;
      next_sample += stride;
    }
    last = key;
    ++i;
  }));
  finish_samples(out, first, last, sampled);
  return {};
}

}  // namespace

Result<void> check_leaf_sampled(std::span<const std::uint8_t> bytes, std::uint64_t number, LeafSamples& out) {
  TARVIK_TRY(check_frame(bytes, number));
  return sample_walk(bytes.data(), number, out);
}

Result<void> sample_written_leaf(std::span<const std::uint8_t> bytes, std::uint64_t number, LeafSamples& out) {
  TARVIK_TRY(check_place(bytes, number));
  return sample_walk(bytes.data(), number, out);
}

std::optional<LeafLayout> sampled_leaf_layout(const std::uint8_t* b, const LeafSamples& samples) {
  const std::size_t count = load_u16(b + 6);
  const std::uint8_t* payload = b + kFrameHeader;
  if (count == 0) return LeafLayout{0, LeafLayout::kNone};
  if (samples.count != count) return std::nullopt;
  std::size_t from = 0, index = 0;
  if (samples.used == LeafSamples::kNotGathered) {
    // The commit that vouched for the bytes told where the last entry begins.
    from = samples.offsets[0];
    index = count - 1;
  } else if (samples.used != 0) {
    from = samples.offsets[samples.used - 1];
    index = samples.used * LeafSamples::stride(count);
  }
  // The entries were walked with every check when the samples were gathered, or written by
  // the store itself: their lengths are trusted.
  std::size_t last = from;
  for (; index < count; ++index) {
    last = from;
    from += entry_len_at(payload + from);
  }
  return LeafLayout{static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(last)};
}

bool answered_by_last_entry(const std::uint8_t* b, BytesView key, const LeafSamples& samples) {
  if (samples.used != LeafSamples::kNotGathered || samples.count == 0) return false;
  return compare_entry_key(b + kFrameHeader + samples.offsets[0], key, load_be_padded(key.data(), key.size())) <= 0;
}

std::optional<ValueRef> find_in_sampled_leaf(const std::uint8_t* b, BytesView key, const LeafSamples& samples) {
  if (const std::uint8_t* e = find_entry_in_sampled_leaf(b, key, samples)) return value_at(e);
  return std::nullopt;
}

const std::uint8_t* find_entry_in_sampled_leaf(const std::uint8_t* b, BytesView key, const LeafSamples& samples) {
  const std::uint8_t* payload = b + kFrameHeader;
  const std::size_t count = samples.count;
  if (samples.used == LeafSamples::kNotGathered) {
    // Only the last entry's place is known.
    if (count != 0) {
      const int c = compare_entry_key(payload + samples.offsets[0], key, load_be_padded(key.data(), key.size()));
      if (c == 0) return payload + samples.offsets[0];
      if (c < 0) return nullptr;  // past the last entry
    }
    const LeafSpot at = locate_in_leaf(payload, load_u16(b + 6), key);
    return at.found ? payload + at.off : nullptr;
  }
  if (samples.used == 0) {
    const LeafSpot at = locate_in_leaf(payload, count, key);
    return at.found ? payload + at.off : nullptr;
  }
  const std::size_t shared = samples.shared;
  if (key.size() < shared) return nullptr;
  const std::uint32_t head =
      static_cast<std::uint32_t>(load_be_padded(key.data() + shared, std::min<std::size_t>(4, key.size() - shared)) >> 32);
  const std::uint64_t want = load_be_padded(key.data(), key.size());
  const std::size_t stride = LeafSamples::stride(count);
  const std::size_t n = samples.used;
  // The last sample whose key is not above the one sought; the key, if present, lies among
  // the stride entries that begin there. Samples 1..lo are not above it, hi+1..n are.
  std::size_t lo = 0, hi = n;
  bool prefix_checked = false;
  // Every key of the leaf begins with the shared bytes, which the first key shows; the heads
  // order only keys that do.
  auto has_prefix = [&] {
    prefix_checked = true;
    return std::memcmp(key.data(), payload + 2, shared) == 0;
  };
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    int c = samples.heads[mid - 1] < head ? -1 : samples.heads[mid - 1] > head ? 1 : 0;
    if (c == 0) {
      if (!prefix_checked && !has_prefix()) return nullptr;
      c = compare_entry_key(payload + samples.offsets[mid - 1], key, want);
      if (c == 0) return payload + samples.offsets[mid - 1];
    }
    if (c < 0) lo = mid;
    else hi = mid - 1;
  }
  const std::size_t from = lo == 0 ? 0 : samples.offsets[lo - 1];
  const std::size_t left = lo == n ? count - lo * stride : stride;
  // The entries to walk lie between two samples: asking for all of their lines at once lets
  // the reads overlap instead of each waiting for the length before it.
  const std::size_t to = lo < n ? samples.offsets[lo] : kPayload;
  for (std::size_t at = from & ~std::size_t{63}; at < to && at < from + 1024; at += 64)
    __builtin_prefetch(payload + at);
  if (!prefix_checked && !has_prefix()) return nullptr;
  const LeafSpot at = locate_in_leaf(payload + from, left, key);
  return at.found ? payload + from + at.off : nullptr;
}

}  // namespace detail

Result<Page> Page::decode(std::span<const std::uint8_t> bytes, std::uint64_t number) {
  if (bytes.size() != kPageSize) return fail(page_damaged(number, "wrong size"));
  auto copy = std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(copy->data()), copy->size());
  return decode_view(view, std::move(copy), number);
}

Result<Page> Page::decode_view(std::span<const std::uint8_t> bytes, Storage buf, std::uint64_t number) {
  Page page;
  TARVIK_TRY(decode_view_into(page, bytes, std::move(buf), number));
  return page;
}

namespace {
// Fewer keys than this are searched without an index: it would gain nothing.
constexpr std::size_t kIndexFrom = 4;

// Whether a page's bytes from `from` to its end are all zero.
bool zeros_from_on(const std::uint8_t* b, std::size_t from) {
  std::size_t i = from;
  for (; i < kPageSize && i % 8 != 0; ++i)
    if (b[i] != 0) return false;
  std::uint64_t any = 0;
  for (; i + 32 <= kPageSize; i += 32)
    any |= (load_u64(b + i) | load_u64(b + i + 8)) | (load_u64(b + i + 16) | load_u64(b + i + 24));
  for (; i < kPageSize; i += 8) any |= load_u64(b + i);
  return any == 0;
}

// The body of kind T in `out`, emptied but keeping what its vectors had allocated.
template <class T>
T& reuse_as(std::variant<LeafPage, BranchPage, OverflowPage, FreeListPage>& body) {
  if (auto* t = std::get_if<T>(&body)) return *t;
  return body.emplace<T>();
}
}  // namespace

Result<void> Page::decode_view_into(Page& page, std::span<const std::uint8_t> bytes, Storage buf,
                                    std::uint64_t number, DecodeOptions options) {
  page.storage.clear();
  page.index_.heads.clear();
  page.image_.reset();
  page.noted_count_ = kAnyChild;
  page.encoded_ = nullptr;
  page.raw_decoded_ = false;
  page.raw_crc_ = false;
  // A kept buffer nothing else shares is filled again rather than allocated anew.
  std::shared_ptr<PageBuf> spare = std::move(page.raw_);
  page.raw_.reset();
  // A leaf to be kept encoded is copied as its checksum is taken, so that its bytes, seldom in
  // the processor's caches, are read once. The kind byte only picks the road; the checks and
  // their order are those of any other page.
  std::size_t copied = 0;  // bytes of the page already in `spare`
  if (options.checksum && options.keep_leaf_encoded && bytes.size() == kPageSize && bytes[4] == 1) {
    if (!spare || spare.use_count() != 1) spare = std::make_shared_for_overwrite<PageBuf>();
    const auto [crc, n] = page_crc_copy(bytes.data(), spare->data());
    if (load_u32(bytes.data()) != crc) return fail(page_damaged(number, "checksum mismatch"));
    TARVIK_TRY(check_place(bytes, number));
    copied = n;
  } else if (options.checksum) {
    TARVIK_TRY(check_frame(bytes, number));
  } else {
    TARVIK_TRY(check_place(bytes, number));
  }
  const auto* b = bytes.data();
  std::uint8_t kind = b[4];
  std::uint16_t count = load_u16(b + 6);
  PayloadReader r{b + kFrameHeader};
  switch (kind) {
    case 1: {
      LeafPage& leaf = reuse_as<LeafPage>(page.body);
      auto& es = leaf.entries;
      if (options.keep_leaf_encoded) {
        es.clear();
        std::size_t used;
        if (!options.checksum && options.leaf_used != DecodeOptions::kUnknown) {
          used = options.leaf_used;
          page.raw_last_ = options.leaf_last == DecodeOptions::kUnknown ? kNoLast : options.leaf_last;
        } else {
          const char* last = nullptr;
          used = TARVIK_TRY(walk_leaf(b, count, number, [&](BytesView key, const ValueRef&) { last = key.data(); }));
          page.raw_last_ = last ? static_cast<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(last) - 2 - (b + kFrameHeader))
                                : kNoLast;
        }
        // Written out again, the page carries exactly what encoding its entries would write:
        // zeros after them. A copy taken with the checksum left out the page's trailing zeros,
        // which may begin within the last entry.
        std::size_t zeros_from = kFrameHeader + used;
        if (copied != 0) {
          zeros_from = std::min(copied, zeros_from);
        } else {
          if (!spare || spare.use_count() != 1) spare = std::make_shared_for_overwrite<PageBuf>();
          std::memcpy(spare->data(), b, zeros_from);
        }
        std::uint8_t* raw = spare->data();
        std::memset(raw + zeros_from, 0, kPageSize - zeros_from);
        store_u16(raw + 4, 1);
        // The checksum just verified is that of these bytes when they are all the page's: its
        // zeros began no later than its entries ended, and the byte never read was zero. One
        // checked before (or written by this store) is theirs when the page holds only zeros
        // after its entries, which a look over them tells for far less than a checksum of a
        // leaf that is mostly entries costs; a leaf mostly empty is not looked at.
        const std::size_t tail = kPageSize - kFrameHeader - used;
        if (copied != 0)
          page.raw_crc_ = copied <= kFrameHeader + used && b[5] == 0;
        else
          page.raw_crc_ = !options.checksum && tail <= used / 2 && b[5] == 0 && zeros_from_on(b, kFrameHeader + used);
        page.raw_ = std::move(spare);
        page.raw_used_ = static_cast<std::uint32_t>(used);
        return {};
      }
      auto& heads = page.index_.heads;
      es.clear();
      es.reserve(count);
      bool index = options.index && count >= kIndexFrom;
      if (index) heads.reserve(count);
      TARVIK_TRY(walk_leaf(b, count, number, [&](BytesView key, const ValueRef& v) {
        es.push_back({key, v});
        if (index) heads.push_back(load_be_padded(key.data(), key.size()));
      }));
      page.encoded_ = b;
      break;
    }
    case 2: {
      BranchPage& br = reuse_as<BranchPage>(page.body);
      br.keys.clear();
      br.children.clear();
      br.keys.reserve(count);
      br.children.reserve(count + 1u);
      br.children.push_back(r.u64());
      auto& heads = page.index_.heads;
      const bool index = options.index && count >= kIndexFrom;
      if (index) heads.reserve(count);
      for (std::uint16_t i = 0; i < count; ++i) {
        std::uint16_t klen = r.u16();
        BytesView key = r.bytes(klen);
        br.keys.push_back(key);
        br.children.push_back(r.u64());
        if (!r.ok) return fail(runs_past());
        if (index) heads.push_back(load_be_padded(key.data(), key.size()));
      }
      if (!r.ok) return fail(runs_past());
      break;
    }
    case 3: {
      OverflowPage& o = reuse_as<OverflowPage>(page.body);
      o.next = r.u64();
      std::uint32_t len = r.u32();
      o.data = r.bytes(len);
      if (!r.ok) return fail(runs_past());
      break;
    }
    case 4: {
      FreeListPage& f = reuse_as<FreeListPage>(page.body);
      f.extents.clear();
      f.next = r.u64();
      std::uint32_t n = r.u32();
      if (!r.ok || n > kFreeExtentsPerPage) return fail(runs_past());
      f.extents.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        FreeExtent x;
        x.first = r.u64();
        x.run = r.u32();
        f.extents.push_back(x);
      }
      if (!r.ok) return fail(runs_past());
      return {};  // holds no views
    }
    default:
      return fail(page_damaged(number, "unknown page kind"));
  }
  // A page read from a mapping the disk keeps for its whole life needs no holder of its own.
  if (buf) page.storage.push_back(std::move(buf));
  if (options.index) page.build_index();
  return {};
}

// The decoder has filled the heads from each key's first byte on; pages whose keys share a
// prefix take them again from after it.
void Page::build_index() {
  auto build = [&](std::size_t n, auto key_at) {
    if (n < kIndexFrom) {
      index_.heads.clear();
      return;
    }
    BytesView a = key_at(0), z = key_at(n - 1);
    std::size_t shared = 0, m = std::min(a.size(), z.size());
    while (shared < m && a[shared] == z[shared]) ++shared;
    index_.shared = shared;
    if (shared == 0 && index_.heads.size() == n) return;
    index_.heads.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      BytesView k = key_at(i);
      index_.heads[i] = k.size() > shared ? load_be_padded(k.data() + shared, k.size() - shared) : 0;
    }
  };
  if (const auto* l = std::get_if<LeafPage>(&body)) {
    build(l->entries.size(), [&](std::size_t i) { return l->entries[i].key; });
  } else if (const auto* b = std::get_if<BranchPage>(&body)) {
    build(b->keys.size(), [&](std::size_t i) { return b->keys[i]; });
  }
}

// ---- header pages --------------------------------------------------------------------------

namespace {
constexpr char kMagic[8] = {'V', 'E', 'L', 'L', 'I', 'S', 'T', 'O'};
constexpr std::size_t kHeaderListAt = 64;
static_assert(kHeaderListAt + 12 * kMaxWrittenPages <= 4096);
}

Result<std::optional<Header>> Header::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kPageSize) return std::optional<Header>{};
  const std::uint8_t* b = bytes.data();
  if (std::memcmp(b + 4, kMagic, 8) != 0) return std::optional<Header>{};
  if (load_u32(b) != page_crc(b)) return std::optional<Header>{};
  std::uint32_t version = load_u32(b + 12);
  std::uint32_t page_size = load_u32(b + 16);
  if (version < 1 || version > kFormatVersion || page_size != kPageSize)
    return fail(StoreError::invalid(msg(
        "format {} with {}-byte pages is not supported by this version", version, page_size)));
  Header h;
  h.generation = load_u64(b + 20);
  h.directory_root = load_u64(b + 28);
  h.page_count = load_u64(b + 36);
  h.free_head = load_u64(b + 44);
  h.free_count = load_u64(b + 52);
  if (version >= 2) {
    const std::uint32_t n = load_u32(b + 60);
    // A checksum that matches over a list that cannot be is no header this store wrote.
    if (n > kMaxWrittenPages) return std::optional<Header>{};
    h.written.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint8_t* e = b + kHeaderListAt + 12 * std::size_t{i};
      h.written[i] = {load_u64(e), load_u32(e + 8)};
      if (h.written[i].page < 2) return std::optional<Header>{};
    }
  }
  return std::optional<Header>{h};
}

PageBuf Header::encode() const {
  EncodeBuffer out;
  detail::encode_header_frame(*this, out);
  return out.bytes;
}

void detail::encode_header_frame(const Header& h, EncodeBuffer& frame) {
  std::uint8_t* b = frame.bytes.data();
  const auto& written = h.written;
  std::memcpy(b + 4, kMagic, 8);
  store_u32(b + 12, kFormatVersion);
  store_u32(b + 16, static_cast<std::uint32_t>(kPageSize));
  store_u64(b + 20, h.generation);
  store_u64(b + 28, h.directory_root);
  store_u64(b + 36, h.page_count);
  store_u64(b + 44, h.free_head);
  store_u64(b + 52, h.free_count);
  const std::size_t n = std::min(written.size(), kMaxWrittenPages);
  store_u32(b + 60, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* e = b + kHeaderListAt + 12 * i;
    store_u64(e, written[i].page);
    store_u32(e + 8, written[i].checksum);
  }
  // Everything after the list is zeros, so the checksum need not look for where they begin.
  close_frame(frame, kHeaderListAt + 12 * n);
}

}  // namespace vellistor
