// BITFIELD and BITFIELD_RO: integers of 1 to 64 bits read, set and incremented at any bit
// offset of a string, with WRAP, SAT or FAIL on overflow. The subcommands work on a copy of
// the string, which is stored once at the end, so a failing command writes nothing.

#include <charconv>

#include "args.hpp"
#include "router.hpp"
#include "string_access.hpp"

namespace tarvik::cache {

namespace {

struct FieldType {
  bool is_signed = false;
  unsigned width = 0;
};

RespReply bad_type() {
  return RespReply::error("ERR Invalid bitfield type. Use something like i16 u8. Note that u64 is not supported but i64 is.");
}
RespReply bad_offset() { return RespReply::error("ERR bit offset is not an integer or out of range"); }

// Takes a sign letter in either case, at most one '+', then digits that must run to the end: "i+8"
// is the same as "i8", while "u8x" and a bare "u" are refused. The '+' is removed here because
// from_chars does not accept one.
std::optional<FieldType> parse_bitfield_type(std::string_view a) {
  if (a.empty()) return std::nullopt;
  FieldType t;
  char c = a[0];
  if (c == 'i' || c == 'I') t.is_signed = true;
  else if (c != 'u' && c != 'U') return std::nullopt;
  std::string_view digits = a.substr(1);
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned w = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), w);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  // Unsigned stops at 63 because field values travel and are replied as int64_t, which cannot hold
  // the upper half of a 64-bit unsigned range.
  if (w == 0 || w > (t.is_signed ? 64u : 63u)) return std::nullopt;
  t.width = w;
  return t;
}

// A leading '#' counts in fields instead of bits: with width 8, "#3" is bit 24 and "3" is bit 3.
std::optional<std::uint64_t> parse_bitfield_offset(std::string_view a, unsigned width) {
  bool times_width = !a.empty() && a[0] == '#';
  if (times_width) a.remove_prefix(1);
  auto n = int_arg(a);
  if (!n || *n < 0) return std::nullopt;
  // Multiplied in 128 bits, since a large 64-bit index times the width could wrap round and slip
  // under the 2^32 limit.
  unsigned __int128 off = static_cast<unsigned __int128>(*n) * (times_width ? width : 1);
  if (off >= (static_cast<unsigned __int128>(1) << 32)) return std::nullopt;
  return static_cast<std::uint64_t>(off);
}

// Bit 0 is the highest bit of byte 0, and the field's first bit is its most significant. Bits past
// the end of the string read as zero, so an empty string yields 0.
std::int64_t read_field(const Bytes& s, std::uint64_t offset, FieldType t) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < t.width; ++i) {
    std::uint64_t bit = offset + i, byte = bit / 8;
    unsigned b = byte < s.size() ? (static_cast<unsigned char>(s[byte]) >> (7 - bit % 8)) & 1u : 0u;
    v = (v << 1) | b;
  }
  // Sign extension: an i4 holding 1101 gives v = 13, and filling the bits above it makes -3. Width
  // 64 has nothing to fill, and a shift by 64 would be undefined.
  if (t.is_signed && t.width < 64 && (v >> (t.width - 1)) & 1) v |= ~std::uint64_t{0} << t.width;
  return static_cast<std::int64_t>(v);
}

void write_field(Bytes& s, std::uint64_t offset, FieldType t, std::int64_t value) {
  // Growth covers the last bit of the field: a u8 at offset 4 ends in byte 1, so the string
  // becomes at least 2 bytes, zero-filled.
  std::uint64_t last_byte = (offset + t.width - 1) / 8;
  if (s.size() <= last_byte) s.resize(last_byte + 1, '\0');
  auto v = static_cast<std::uint64_t>(value);
  for (unsigned i = 0; i < t.width; ++i) {
    std::uint64_t bit = offset + i;
    auto& c = reinterpret_cast<unsigned char&>(s[bit / 8]);
    auto mask = static_cast<unsigned char>(1u << (7 - bit % 8));
    bool on = (v >> (t.width - 1 - i)) & 1;
    c = on ? (c | mask) : (c & static_cast<unsigned char>(~mask));
  }
}

enum class Overflow { Wrap, Sat, Fail };

// The value a field takes for `wanted` under the overflow mode, none when FAIL refuses it.
std::optional<std::int64_t> fit(__int128 wanted, FieldType t, Overflow mode) {
  // Bounds are -128 to 127 for i8 and 0 to 255 for u8. 128-bit arithmetic keeps the shifts valid
  // up to width 64.
  const __int128 lo = t.is_signed ? -(static_cast<__int128>(1) << (t.width - 1)) : 0;
  const __int128 hi = t.is_signed ? (static_cast<__int128>(1) << (t.width - 1)) - 1
                                  : (static_cast<__int128>(1) << t.width) - 1;
  if (wanted >= lo && wanted <= hi) return static_cast<std::int64_t>(wanted);
  switch (mode) {
    case Overflow::Fail: return std::nullopt;
    case Overflow::Sat: return static_cast<std::int64_t>(wanted < lo ? lo : hi);
    case Overflow::Wrap: break;
  }
  const __int128 span = static_cast<__int128>(1) << t.width;
  // The remainder keeps the sign of `wanted`, so it is first moved into 0..span-1, then into the
  // signed range. For u8, -1 becomes 255; for i8, 130 becomes -126.
  __int128 r = wanted % span;
  if (r < 0) r += span;
  if (t.is_signed && r > hi) r -= span;
  return static_cast<std::int64_t>(r);
}

}  // namespace

CommandOutcome bitfield_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row, Argv& argv) {
  const bool read_only = std::string_view(row.name) == "bitfield_ro";
  auto r = read_string(st, argv[1], ctx.now_ms);
  if (!r) return wrongtype_reply();
  Bytes work = r->value_or(Bytes{});
  // The mode holds for the subcommands after an OVERFLOW, until the next one changes it.
  Overflow mode = Overflow::Wrap;
  bool wrote = false;
  std::vector<RespReply> items;
  for (std::size_t i = 2; i < argv.size(); ++i) {
    std::string w = upper_arg(argv[i]);
    // Tested before OVERFLOW is handled, so the read-only form refuses that word too.
    if (read_only && w != "GET") return RespReply::error("ERR BITFIELD_RO only supports the GET subcommand");
    if (w == "OVERFLOW") {
      if (i + 1 >= argv.size()) return syntax_error_reply();
      std::string m = upper_arg(argv[++i]);
      if (m == "WRAP") mode = Overflow::Wrap;
      else if (m == "SAT") mode = Overflow::Sat;
      else if (m == "FAIL") mode = Overflow::Fail;
      else return RespReply::error("ERR Invalid OVERFLOW type specified");
      continue;
    }
    const bool get = w == "GET", set = w == "SET", incr = w == "INCRBY";
    if (!get && !set && !incr) return syntax_error_reply();
    if (i + (get ? 2 : 3) >= argv.size()) return syntax_error_reply();
    auto type = parse_bitfield_type(argv[i + 1]);
    if (!type) return bad_type();
    auto offset = parse_bitfield_offset(argv[i + 2], type->width);
    if (!offset) return bad_offset();
    // Reads the working copy, so a subcommand sees what earlier ones in the same command wrote.
    std::int64_t current = read_field(work, *offset, *type);
    if (get) {
      items.push_back(RespReply::integer_of(current));
      i += 2;
      continue;
    }
    auto arg = int_arg(argv[i + 3]);
    if (!arg) return not_integer_reply();
    i += 3;
    // The sum is taken in 128 bits so that passing the i64 limits reaches fit() as a true value.
    __int128 wanted = set ? static_cast<__int128>(*arg) : static_cast<__int128>(current) + *arg;
    auto value = fit(wanted, *type, mode);
    // A refused write leaves a null in its reply position, and the remaining subcommands still
    // run.
    if (!value) {
      items.push_back(RespReply::null_bulk());
      continue;
    }
    write_field(work, *offset, *type, *value);
    wrote = true;
    // SET replies with the old value, INCRBY with the new one after wrapping or saturation.
    items.push_back(RespReply::integer_of(set ? current : *value));
  }
  // With only GETs, or when FAIL refused each write, nothing is stored.
  if (wrote) {
    auto stored = store_string(st, argv[1], std::move(work), {ExpiryKind::Keep, 0}, ctx.now_ms, "setbit");
    if (stored.is_error()) return stored;
  }
  return RespReply::array(std::move(items));
}

}  // namespace tarvik::cache
