// HyperLogLog commands: PFADD PFCOUNT PFMERGE.
//
//   PFADD key element... -> 1 when a register grew (or the key was created), else 0
//   PFCOUNT key...        -> estimated cardinality of the union; never writes
//   PFMERGE dest src...   -> OK; the destination is always written
// A key may also hold the 12304-byte dense "HYLL" string form, which these commands read.

#include <bit>
#include <cmath>

#include "args.hpp"
#include "router.hpp"

namespace tarvik::cache {

namespace {

// Must stay a power of two, because hll_add uses kM - 1 as a bit mask to pick a register.
constexpr std::size_t kM = Hll::kRegisters;

// The hash decides which register an element lands in, so changing a constant or the seed would
// make the same element count twice against registers already stored.
std::uint64_t murmur64a(std::string_view data) {
  const std::uint64_t m = 0xc6a4a7935bd1e995ULL;
  const int r = 47;
  std::uint64_t h = 0xadc83b19ULL ^ (data.size() * m);
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t k = 0;
    // The eight bytes are assembled low byte first by hand, so the hash does not depend on the
    // byte order of the host.
    for (int b = 7; b >= 0; --b) k = (k << 8) | static_cast<unsigned char>(data[i + static_cast<std::size_t>(b)]);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  // One to seven leftover bytes are folded in without the k mixing. An input whose length is a
  // multiple of eight, the empty one included, skips this step.
  if (std::size_t rest = data.size() - i; rest > 0) {
    for (std::size_t j = 0; j < rest; ++j) h ^= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + j])) << (8 * j);
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

bool hll_add(Hll& h, std::string_view element) {
  std::uint64_t x = murmur64a(element);
  std::size_t index = x & (kM - 1);
  // The low 14 bits chose the register and the other 50 supply the run. The bit set at position 50
  // stops countr_zero there, so run stays within 1 to 51: hash bits ending in 1000 give three
  // zeros and a run of 4.
  std::uint64_t w = (x >> 14) | (1ULL << 50);
  auto run = static_cast<std::uint8_t>(std::countr_zero(w) + 1);
  if (run > h.registers[index]) {
    h.registers[index] = run;
    return true;
  }
  return false;
}

std::uint64_t hll_count(const Hll& h) {
  double c[52] = {};
  // hll_add stores at most 51, but a dense string can carry six-bit values up to 63. The clamp
  // keeps those inside the 52 slots.
  for (auto v : h.registers) c[std::min<int>(v, 51)] += 1;
  const double m = static_cast<double>(kM);
  // Both series run until adding a term no longer changes the double, so precision ends the loop
  // and not a fixed number of rounds.
  auto tau = [](double x) {
    if (x == 0 || x == 1) return 0.0;
    double y = 1, t = 1 - x;
    while (true) {
      x = std::sqrt(x);
      y *= 0.5;
      double t2 = t - (1 - x) * (1 - x) * y;
      if (t2 == t) break;
      t = t2;
    }
    return t / 3;
  };
  auto sigma = [](double x) {
    // x is 1 when every register is zero. The infinity then reaches z, and the isinf test turns it
    // into a count of 0.
    if (x == 1) return static_cast<double>(INFINITY);
    double y = 1, t = x;
    while (true) {
      x *= x;
      double t2 = t + x * y;
      y += y;
      if (t2 == t) break;
      t = t2;
    }
    return t;
  };
  double z = m * tau((m - c[51]) / m);
  // Going from 50 down to 1 halves c[k] k times in all, so c[1] weighs 1/2 and c[2] weighs 1/4.
  // The order of the loop is what gives the weights.
  for (int k = 50; k >= 1; --k) z = (z + c[k]) * 0.5;
  z += m * sigma(c[0] / m);
  if (std::isinf(z)) return 0;
  double e = std::round(193635250.58498377 / z);
  if (e < 0) return 0;
  // Converting a double that does not fit the integer type is undefined, so the range is checked
  // before the cast.
  if (e >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(e);
}

// The sparse form: runs of zero registers and short runs of small values, which must describe
// exactly the 16384 registers.
std::optional<Hll> hll_from_sparse(const Bytes& b) {
  Hll h;
  std::size_t index = 0;
  // The opcodes start after the 16-byte header.
  for (std::size_t i = 16; i < b.size(); ++i) {
    auto op = static_cast<unsigned char>(b[i]);
    std::size_t run = 0;
    std::uint8_t value = 0;
    if ((op & 0xC0) == 0x00) {
      run = (op & 0x3F) + 1u;
    } else if ((op & 0xC0) == 0x40) {
      if (i + 1 >= b.size()) return std::nullopt;
      // A two-byte run of zeros with 14 bits of length: 0x7F 0xFF gives 16383 + 1, which covers
      // all the registers.
      run = ((op & 0x3Fu) << 8 | static_cast<unsigned char>(b[++i])) + 1u;
    } else {
      // Opcode 0x84 gives value 2 and run 1.
      value = static_cast<std::uint8_t>(((op >> 2) & 0x1F) + 1);
      run = (op & 0x3u) + 1u;
    }
    // Checked before the writes, so a run that is too long cannot go past the register array.
    if (index + run > kM) return std::nullopt;
    for (std::size_t k = 0; k < run; ++k) h.registers[index++] = value;
  }
  if (index != kM) return std::nullopt;
  return h;
}

// The "HYLL" string forms: dense (12304 bytes) or sparse.
std::optional<Hll> hll_from_bytes(const Bytes& b) {
  if (b.size() < 16 || b.compare(0, 4, "HYLL") != 0) return std::nullopt;
  if (b[4] == 1) return hll_from_sparse(b);
  if (b[4] != 0 || b.size() != 16 + 12288) return std::nullopt;
  Hll h;
  const auto* area = reinterpret_cast<const unsigned char*>(b.data() + 16);
  for (std::size_t i = 0; i < kM; ++i) {
    // Registers are packed six bits each, low bits first. Register 1 starts at bit 6: two bits
    // come from byte 0 and four from byte 1. The last one starts at shift 2 of byte 12287, so it
    // does not read past the end.
    std::size_t bit = 6 * i, byte = bit / 8, shift = bit % 8;
    unsigned v = area[byte] >> shift;
    if (shift > 2) v |= static_cast<unsigned>(area[byte + 1]) << (8 - shift);
    h.registers[i] = static_cast<std::uint8_t>(v & 0x3F);
  }
  return h;
}

// Absent, the registers, or the error reply.
std::variant<std::monostate, Hll, RespReply> load_hll(CacheState& st, const Bytes& key, std::uint64_t now) {
  CacheValue* v = st.lookup_read(key, now);
  if (!v) return std::monostate{};
  // The registers are returned as a copy, so callers change their own Hll and nothing is stored
  // until store_hll.
  if (auto* h = v->hll()) return *h;
  if (auto* s = v->str()) {
    if (auto h = hll_from_bytes(*s)) return *h;
    return RespReply::error("WRONGTYPE Key is not a valid HyperLogLog string value.");
  }
  return wrongtype_reply();
}

RespReply store_hll(CacheState& st, const Bytes& key, Hll h, std::uint64_t now, const char* event) {
  std::optional<std::uint64_t> expiry;
  // insert takes the expiry as an argument, so the current one is read first and passed on.
  // Without it a PFADD would drop the TTL of the key.
  if (Entry* e = st.entry(key, now)) expiry = e->expires_at;
  if (auto r = st.insert(key, CacheValue{std::move(h)}, expiry); !r) return to_reply(r.error());
  st.notify(EV_STRING, event, key);
  return RespReply::ok();
}

void merge_into(Hll& acc, const Hll& other) {
  // The larger value per register gives the same registers as adding both sets of elements to one
  // Hll.
  for (std::size_t i = 0; i < kM; ++i) acc.registers[i] = std::max(acc.registers[i], other.registers[i]);
}

}  // namespace

CommandOutcome hll_command(CacheState& st, const CommandContext& ctx, const CommandSpec& row, Argv& argv) {
  const std::string_view name = row.name;
  const std::uint64_t now = ctx.now_ms;
  if (name == "pfadd") {
    auto loaded = load_hll(st, argv[1], now);
    if (auto* e = std::get_if<RespReply>(&loaded)) return *e;
    // An absent key counts as changed, so PFADD with no elements still creates it and answers 1.
    bool changed = std::holds_alternative<std::monostate>(loaded);
    Hll h = changed ? Hll{} : std::get<Hll>(loaded);
    // hll_add stands left of the || so that it runs for each element, even after one has already
    // changed a register.
    for (std::size_t i = 2; i < argv.size(); ++i) changed = hll_add(h, argv[i]) || changed;
    if (!changed) return RespReply::integer_of(0);
    auto r = store_hll(st, argv[1], std::move(h), now, "pfadd");
    return r.is_error() ? r : RespReply::integer_of(1);
  }
  if (name == "pfcount") {
    Hll acc;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      auto loaded = load_hll(st, argv[i], now);
      if (auto* e = std::get_if<RespReply>(&loaded)) return *e;
      if (auto* h = std::get_if<Hll>(&loaded)) merge_into(acc, *h);
    }
    return RespReply::integer_of(static_cast<std::int64_t>(std::min<std::uint64_t>(hll_count(acc), INT64_MAX)));
  }
  if (name == "pfmerge") {
    Hll acc;
    // Starts at the destination, so what it already holds is part of the union. A wrong kind in
    // any key returns before the write.
    for (std::size_t i = 1; i < argv.size(); ++i) {
      auto loaded = load_hll(st, argv[i], now);
      if (auto* e = std::get_if<RespReply>(&loaded)) return *e;
      if (auto* h = std::get_if<Hll>(&loaded)) merge_into(acc, *h);
    }
    return store_hll(st, argv[1], std::move(acc), now, "pfmerge");
  }
  return RespReply::error("ERR unknown command '" + std::string(name) + "'");
}

}  // namespace tarvik::cache
