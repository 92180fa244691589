/*
 * Turns bytes into Base64 text without padding and back, in the standard or the URL-safe alphabet.
 * Encoding packs three bytes into a 24-bit number and cuts it into four 6-bit letters; decoding
 * reverses this through a table of symbol values. The decoder refuses impossible lengths, symbols
 * outside the alphabet, '=' included, and spare bits that are not 0, so any text it accepts
 * encodes back to itself.
 */
#include "tarvik-mesh/base64.hpp"

#include <array>

namespace tarvik::mesh {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view letters(Base64Alphabet a) { return a == Base64Alphabet::standard ? kStandard : kUrlSafe; }

// Each byte's value in the alphabet, or -1.
std::array<signed char, 256> values_of(std::string_view alphabet) {
  std::array<signed char, 256> v;
  // 0 is the value of 'A', so absent symbols need a negative mark.
  v.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return v;
}

}  // namespace

std::string encode_base64_no_pad(std::string_view bytes, Base64Alphabet alphabet) {
  const char* a = letters(alphabet).data();
  // Rounds up: 1, 2 and 3 bytes give 2, 3 and 4 letters, and empty input gives 2 / 3 = 0.
  std::string out((bytes.size() * 4 + 2) / 3, '\0');
  // Unsigned, so that bytes from 0x80 up don't sign-extend in the shifts.
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const unsigned n = unsigned{in[i]} << 16 | unsigned{in[i + 1]} << 8 | in[i + 2];
    o[0] = a[n >> 18];
    o[1] = a[(n >> 12) & 63];
    o[2] = a[(n >> 6) & 63];
    o[3] = a[n & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned n = unsigned{in[i]} << 16;
    o[0] = a[n >> 18];
    o[1] = a[(n >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned n = unsigned{in[i]} << 16 | unsigned{in[i + 1]} << 8;
    o[0] = a[n >> 18];
    o[1] = a[(n >> 12) & 63];
    o[2] = a[(n >> 6) & 63];
  }
  return out;
}

std::expected<std::string, std::string> decode_base64_no_pad(std::string_view text, Base64Alphabet alphabet) {
  static const auto kStandardValues = values_of(kStandard);
  static const auto kUrlSafeValues = values_of(kUrlSafe);
  const auto& values = alphabet == Base64Alphabet::standard ? kStandardValues : kUrlSafeValues;
  // A lone last symbol carries 6 bits, too few for a byte. Past this check a tail has 2 or 3
  // symbols.
  if (text.size() % 4 == 1) return std::unexpected("invalid base64 length");
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // The first symbol that is not in the alphabet, for the error's offset.
  auto bad_symbol = [&](std::size_t from) {
    // The loop has no end check: callers must already know of a bad symbol at or after `from`.
    std::size_t at = from;
    while (values[in[at]] >= 0) ++at;
    return std::unexpected("invalid base64 symbol at offset " + std::to_string(at));
  };
  // 7 symbols give 3 + 2 = 5 bytes.
  std::string out(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1), '\0');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4, o += 3) {
    const int a = values[in[i]], b = values[in[i + 1]], c = values[in[i + 2]], d = values[in[i + 3]];
    // Valid values are 0 to 63, so the OR is negative exactly when one of them is -1.
    if ((a | b | c | d) < 0) return bad_symbol(i);
    const unsigned v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  // A tail of 2 or 3 symbols carries 1 or 2 bytes; the bits past them must be 0.
  if (i < n) {
    const std::size_t rest = n - i;
    unsigned v = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      const int x = values[in[i + k]];
      if (x < 0) return bad_symbol(i);
      v = v << 6 | unsigned(x);
    }
    // 12 bits, 4 of them spare: "QQ" gives 1040, and 1040 >> 4 is 65, 'A'; "QR" gives 1041 and is
    // refused.
    if (rest == 2) {
      if ((v & 0xF) != 0) return std::unexpected("invalid base64 trailing bits");
      o[0] = static_cast<char>(v >> 4);
    } else {
      if ((v & 0x3) != 0) return std::unexpected("invalid base64 trailing bits");
      o[0] = static_cast<char>(v >> 10);
      o[1] = static_cast<char>(v >> 2);
    }
  }
  return out;
}

}  // namespace tarvik::mesh
