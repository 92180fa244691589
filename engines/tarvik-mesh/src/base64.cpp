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
  v.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return v;
}

}  // namespace

std::string encode_base64_no_pad(std::string_view bytes, Base64Alphabet alphabet) {
  const std::string_view a = letters(alphabet);
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], a[n & 63]};
  }
  if (bytes.size() - i == 1) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {a[n >> 18], a[(n >> 12) & 63]};
  } else if (bytes.size() - i == 2) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63]};
  }
  return out;
}

std::expected<std::string, std::string> decode_base64_no_pad(std::string_view text, Base64Alphabet alphabet) {
  static const auto kStandardValues = values_of(kStandard);
  static const auto kUrlSafeValues = values_of(kUrlSafe);
  const auto& values = alphabet == Base64Alphabet::standard ? kStandardValues : kUrlSafeValues;
  if (text.size() % 4 == 1) return std::unexpected("invalid base64 length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = values[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::unexpected("invalid base64 symbol at offset " + std::to_string(i));
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected("invalid base64 trailing bits");
  return out;
}

}  // namespace tarvik::mesh
