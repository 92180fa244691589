// Bitmap commands over string values: SETBIT GETBIT BITCOUNT BITPOS BITOP.
//
// Bit offset n is bit 7 - (n mod 8) of byte n / 8, so offset 0 is the most significant bit of
// the first byte; bits past the end read as 0 and a write past the end grows the string.
//   SETBIT key offset 0|1 -> previous bit;  GETBIT key offset -> bit
//   BITCOUNT key [start end [BYTE|BIT]] -> ones;  BITPOS key bit [start [end [BYTE|BIT]]]
//   BITOP AND|OR|XOR|NOT|ONE|DIFF|DIFF1|ANDOR destkey key... -> result length

#include <bit>

#include "args.hpp"
#include "router.hpp"
#include "string_access.hpp"

namespace tarvik::cache {

namespace {

// Reads and edits single bits inside cached string values, with bitmap_command as the entry point
// that picks the work from the row's name. Apart from the BITFIELD commands, which are handed on,
// the commands load strings through read_string, take an absent key as an empty string and work on
// their own copy. SETBIT and BITOP put a finished string back with store_string, so the cache is
// untouched until the arguments have passed their checks. BITCOUNT and BITPOS limit the asked
// range with clamp_range and turn it into an inclusive pair of bit offsets before they look at the
// bits.
RespReply bad_offset() { return RespReply::error("ERR bit offset is not an integer or out of range"); }

// Accepts 0 to 4294967295. The top offset falls in byte 536870911, so SETBIT can grow a string to
// 512 MiB at most. Anything else, negative numbers included, gives nullopt, which the caller
// answers with bad_offset().
std::optional<std::uint64_t> parse_bit_offset(const Bytes& a) {
  auto v = int_arg(a);
  if (!v || *v < 0 || *v > 4294967295LL) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

// Offset 10 lies in byte 1, and 10 % 8 = 2, so that byte is shifted right by 5. The length test
// must come before the read, because GETBIT and SETBIT pass offsets beyond the end.
int bit_at(const Bytes& s, std::uint64_t n) {
  std::uint64_t byte = n / 8;
  if (byte >= s.size()) return 0;
  return (static_cast<unsigned char>(s[byte]) >> (7 - n % 8)) & 1;
}

// Counts in three stretches, both ends included: single bits up to a byte boundary, whole bytes by
// popcount, then the leftover bits. For bits 3 to 20 that means 3-7 one by one, byte 1 at once and
// 16-20 one by one.
std::int64_t count_ones(const Bytes& s, std::uint64_t from_bit, std::uint64_t to_bit) {
  std::int64_t n = 0;
  std::uint64_t b = from_bit;
  while (b <= to_bit && b % 8 != 0) n += bit_at(s, b++);
  while (b + 7 <= to_bit) {
    n += std::popcount(static_cast<unsigned char>(s[b / 8]));
    b += 8;
  }
  while (b <= to_bit) n += bit_at(s, b++);
  return n;
}

// Sources are copied before the destination is written, so destkey may also be one of the source
// keys. The result is as long as the longest source, and shorter ones are read as if padded with
// zero bytes.
CommandOutcome bitop(CacheState& st, const CommandContext& ctx, Argv& argv) {
  std::string op = upper_arg(argv[1]);
  std::vector<Bytes> src;
  for (std::size_t i = 3; i < argv.size(); ++i) {
    auto r = read_string(st, argv[i], ctx.now_ms);
    if (!r) return wrongtype_reply();
    src.push_back(r->value_or(Bytes{}));
  }
  if (op == "NOT" && src.size() != 1)
    return RespReply::error("ERR BITOP NOT must be called with a single source key.");
  std::size_t len = 0;
  for (const auto& s : src) len = std::max(len, s.size());
  auto byte = [&](std::size_t k, std::size_t i) -> unsigned char {
    return i < src[k].size() ? static_cast<unsigned char>(src[k][i]) : 0;
  };
  Bytes out(len, '\0');
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char x = byte(0, i), rest_or = 0, acc_and = x, acc_xor = x;
    // ONE keeps bits set in exactly one source. `once` is a running XOR, and `twice` remembers
    // each bit that met an earlier one. For a bit set in three sources, `once` goes 1, 0, 1, but
    // `twice` was set at the second source, so the bit is masked out.
    unsigned char once = x, twice = 0;
    for (std::size_t k = 1; k < src.size(); ++k) {
      unsigned char y = byte(k, i);
      rest_or |= y;
      acc_and &= y;
      acc_xor ^= y;
      // This has to run before `once` is updated, as it needs the state left by the earlier
      // sources.
      twice |= once & y;
      once ^= y;
    }
    unsigned char r;
    if (op == "AND") r = acc_and;
    else if (op == "OR") r = x | rest_or;
    else if (op == "XOR") r = acc_xor;
    else if (op == "NOT") r = static_cast<unsigned char>(~x);
    else if (op == "ONE") r = static_cast<unsigned char>(once & ~twice);
    else if (op == "DIFF") r = static_cast<unsigned char>(x & ~rest_or);
    else if (op == "DIFF1") r = static_cast<unsigned char>(~x & rest_or);
    else if (op == "ANDOR") r = x & rest_or;
    else return syntax_error_reply();
    out[i] = static_cast<char>(r);
  }
  // The loop above finds an unknown operation only when there is a byte to combine. This repeats
  // the check for sources that are all empty, before the destination is deleted.
  if (op != "AND" && op != "OR" && op != "XOR" && op != "NOT" && op != "ONE" && op != "DIFF" &&
      op != "DIFF1" && op != "ANDOR")
    return syntax_error_reply();
  // An empty result is not stored: the destination key is removed and the length 0 is returned.
  if (len == 0) {
    st.del(argv[2], ctx.now_ms);
    return RespReply::integer_of(0);
  }
  auto r = store_string(st, argv[2], std::move(out), {}, ctx.now_ms);
  if (r.is_error()) return r;
  return RespReply::integer_of(static_cast<std::int64_t>(len));
}

CommandOutcome bitpos(CacheState& st, const CommandContext& ctx, Argv& argv) {
  auto bit = int_arg(argv[2]);
  if (!bit) return not_integer_reply();
  if (*bit != 0 && *bit != 1) return RespReply::error("ERR The bit argument must be 1 or 0.");
  auto r = read_string(st, argv[1], ctx.now_ms);
  if (!r) return wrongtype_reply();
  if (argv.size() >= 7) return syntax_error_reply();
  bool bit_mode = false;
  if (argv.size() == 6) {
    std::string m = upper_arg(argv[5]);
    if (m == "BIT") bit_mode = true;
    else if (m != "BYTE") return syntax_error_reply();
  }
  std::optional<std::int64_t> start, end;
  if (argv.size() >= 4) {
    start = int_arg(argv[3]);
    if (!start) return not_integer_reply();
  }
  if (argv.size() >= 5) {
    end = int_arg(argv[4]);
    if (!end) return not_integer_reply();
  }
  const Bytes s = r->value_or(Bytes{});
  // An empty or absent string has no range to clamp. Looking for 0 finds it at offset 0 unless a
  // start other than 0 was given; looking for 1 gives -1.
  if (s.empty()) return RespReply::integer_of(*bit == 0 && (!start || *start == 0) ? 0 : -1);
  auto n = static_cast<std::int64_t>(bit_mode ? s.size() * 8 : s.size());
  auto range = clamp_range(start.value_or(0), end.value_or(-1), n);
  if (!range) return RespReply::integer_of(-1);
  // A byte range is widened to whole bytes of bits: bytes 1 to 2 become bits 8 to 23. The reply is
  // an offset from the start of the string in both modes, not from the start of the range.
  std::uint64_t from = static_cast<std::uint64_t>(range->first) * (bit_mode ? 1 : 8);
  std::uint64_t to = bit_mode ? static_cast<std::uint64_t>(range->second)
                              : static_cast<std::uint64_t>(range->second) * 8 + 7;
  for (std::uint64_t b = from; b <= to; ++b)
    if (bit_at(s, b) == *bit) return RespReply::integer_of(static_cast<std::int64_t>(b));
  // With no end given, the string counts as followed by zeros, so looking for 0 in two bytes of
  // 0xFF gives 16. An explicit end closes the range, and the answer is then -1.
  if (!bit_mode && *bit == 0 && !end) return RespReply::integer_of(static_cast<std::int64_t>(s.size() * 8));
  return RespReply::integer_of(-1);
}

}  // namespace

CommandOutcome bitmap_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row,
                              Argv& argv) {
  const std::string_view name = row.name;
  const std::uint64_t now = ctx.now_ms;
  if (name == "setbit" || name == "getbit") {
    auto off = parse_bit_offset(argv[2]);
    if (!off) return bad_offset();
    std::optional<std::int64_t> v;
    if (name == "setbit") {
      v = int_arg(argv[3]);
      if (!v) return not_integer_reply();
      if (*v != 0 && *v != 1) return RespReply::error("ERR bit is not an integer or out of range");
    }
    auto r = read_string(st, argv[1], now);
    if (!r) return wrongtype_reply();
    Bytes s = r->value_or(Bytes{});
    int prev = bit_at(s, *off);
    if (name == "getbit") return RespReply::integer_of(prev);
    std::uint64_t byte = *off / 8;
    // The string grows even when the bit written is 0, so SETBIT at offset 100 on an absent key
    // leaves 13 zero bytes or their equivalent with that bit set.
    if (s.size() <= byte) s.resize(byte + 1, '\0');
    auto mask = static_cast<unsigned char>(1u << (7 - *off % 8));
    auto& c = reinterpret_cast<unsigned char&>(s[byte]);
    c = *v ? (c | mask) : (c & static_cast<unsigned char>(~mask));
    // Asks store_string to keep the key's expiry, as the value is edited and not replaced.
    auto w = store_string(st, argv[1], std::move(s), {ExpiryKind::Keep, 0}, now, "setbit");
    if (w.is_error()) return w;
    return RespReply::integer_of(prev);
  }
  if (name == "bitcount") {
    auto r = read_string(st, argv[1], now);
    if (!r) return wrongtype_reply();
    const Bytes s = r->value_or(Bytes{});
    // The empty case needs its own answer, because 0 * 8 - 1 would wrap round to a huge unsigned
    // end.
    if (argv.size() == 2) return RespReply::integer_of(s.empty() ? 0 : count_ones(s, 0, s.size() * 8 - 1));
    if (argv.size() != 4 && argv.size() != 5) return syntax_error_reply();
    auto a = int_arg(argv[2]), b = int_arg(argv[3]);
    if (!a || !b) return not_integer_reply();
    bool bit_mode = false;
    if (argv.size() == 5) {
      std::string m = upper_arg(argv[4]);
      if (m == "BIT") bit_mode = true;
      else if (m != "BYTE") return syntax_error_reply();
    }
    auto n = static_cast<std::int64_t>(bit_mode ? s.size() * 8 : s.size());
    auto range = clamp_range(*a, *b, n);
    if (!range) return RespReply::integer_of(0);
    std::uint64_t from = static_cast<std::uint64_t>(range->first) * (bit_mode ? 1 : 8);
    std::uint64_t to = bit_mode ? static_cast<std::uint64_t>(range->second)
                                : static_cast<std::uint64_t>(range->second) * 8 + 7;
    return RespReply::integer_of(count_ones(s, from, to));
  }
  if (name == "bitpos") return bitpos(st, ctx, argv);
  if (name == "bitop") return bitop(st, ctx, argv);
  if (name == "bitfield" || name == "bitfield_ro") return bitfield_command(st, ctx, row, argv);
  return RespReply::error("ERR unknown command '" + std::string(name) + "'");
}

}  // namespace tarvik::cache
