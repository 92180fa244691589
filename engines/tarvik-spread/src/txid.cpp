/*
 * Draws random 128-bit transaction ids and converts them to and from fixed-width keys and JSON
 * numbers, and to decimal and hex text. Keys are big-endian, so sorting them by unsigned bytes
 * sorts the ids by value.
 */
#include "tarvik-spread/txid.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "tarvik-base/try.hpp"

namespace tarvik::spread {

TxId random_txid() {
  unsigned char b[16];
  // Throwing here keeps an unfilled buffer from becoming an id.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("the system's random generator failed");
  TxId id = 0;
  for (unsigned char c : b) id = (id << 8) | c;
  return id;
}

// Fills from the last byte backwards and keeps leading zeros: id 1 gives fifteen zero bytes and
// then a 1.
std::string txid_key(TxId id) {
  std::string k(16, '\0');
  for (int i = 15; i >= 0; --i) {
    k[static_cast<std::size_t>(i)] = static_cast<char>(static_cast<unsigned char>(id & 0xff));
    id >>= 8;
  }
  return k;
}

std::optional<TxId> txid_from_key(std::string_view key) {
  if (key.size() != 16) return std::nullopt;
  TxId id = 0;
  // Without the cast, a byte such as 0xff could be sign-extended where char is signed, and would
  // set all the higher bits.
  for (char c : key) id = (id << 8) | static_cast<unsigned char>(c);
  return id;
}

std::string txid_decimal(TxId id) {
  if (id == 0) return "0";
  std::string s;
  while (id != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(id % 10)));
    id /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

std::string txid_hex(TxId id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  // Runs at least once, so zero gives "0x0". Digits come lowest first and the prefix is added
  // backwards: 26 builds "a1x0", which reverses to "0x1a".
  do {
    s.push_back(digits[static_cast<int>(id & 0xf)]);
    id >>= 4;
  } while (id != 0);
  s += "x0";
  std::reverse(s.begin(), s.end());
  return s;
}

// Walks the digits in the input itself to accumulate the full 128 bits. v is set only after the
// whole number has been accepted.
json::JsonResult<void> TxIdCodec::read(json::JsonReader& r, TxId& v) {
  const int c = r.peek();
  if (c == -1) return std::unexpected(r.error("EOF while parsing a value"));
  const char* at = r.position();
  if (c == '-') return std::unexpected(r.error_at(at, "number out of range"));
  if (c < '0' || c > '9') return std::unexpected(r.error_at(at, "invalid number"));
  const char* p = at;
  const char* end = r.input_end();
  while (p < end && *p >= '0' && *p <= '9') ++p;
  if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return std::unexpected(r.error_at(p, "invalid number"));
  // A lone 0 passes, but 07 is refused, as JSON allows no leading zeros.
  if (*at == '0' && p - at > 1) return std::unexpected(r.error_at(at + 1, "invalid number"));
  static constexpr TxId kMax = ~TxId{0};
  TxId n = 0;
  for (const char* d = at; d < p; ++d) {
    const unsigned digit = static_cast<unsigned>(*d - '0');
    // Tested before multiplying, so n never wraps. With a limit of 255, 25 followed by 6 would be
    // refused because 25 > (255 - 6) / 10 = 24, while 25 followed by 5 passes.
    if (n > (kMax - digit) / 10) return std::unexpected(r.error_at(at, "number out of range"));
    n = n * 10 + digit;
  }
  // The digits are a valid JSON number, so the reader's own walk over them ends where ours did.
  TARVIK_TRY(r.skip_value());
  v = n;
  return {};
}

}  // namespace tarvik::spread
