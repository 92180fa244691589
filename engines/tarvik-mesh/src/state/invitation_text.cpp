#include "tarvik-mesh/state/invitation_text.hpp"

#include "tarvik-mesh/base64.hpp"

namespace tarvik::mesh {

namespace {

constexpr std::string_view kNoPrefix = "an invitation starts with tarvik-join:";
constexpr std::string_view kDamaged = "the invitation is damaged; copy it again";

// The length of the white-space character (Unicode White_Space) that `s` starts or ends with,
// or 0. Texts pasted from chat windows and mail bring no-break and other wide spaces along.
std::size_t space_at(std::string_view s, bool at_end) {
  static constexpr std::string_view kSpaces[] = {
      " ", "\t", "\n", "\v", "\f", "\r",
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",                          // U+0085, U+00A0, U+1680
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",  // U+2000..
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",                  // ..U+200A
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",                  // U+2028, U+2029, U+202F
      "\xE2\x81\x9F", "\xE3\x80\x80",                                  // U+205F, U+3000
  };
  for (std::string_view sp : kSpaces)
    if (at_end ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at(s, false)) s.remove_prefix(n);
  while (std::size_t n = space_at(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::string encode_invitation(const Invitation& inv) {
  return std::string(kInvitationPrefix) + encode_base64_no_pad(encode_mesh(inv), Base64Alphabet::url_safe);
}

std::expected<Invitation, std::string> decode_invitation(std::string_view text) {
  text = trim(text);
  if (!text.starts_with(kInvitationPrefix)) return std::unexpected(std::string(kNoPrefix));
  std::string_view rest = text.substr(kInvitationPrefix.size());
  // Texts that went through a tool adding standard padding read the same.
  while (rest.ends_with('=')) rest.remove_suffix(1);
  auto bytes = decode_base64_no_pad(rest, Base64Alphabet::url_safe);
  if (!bytes) return std::unexpected(std::string(kDamaged));
  auto inv = decode_invitation_json(*bytes);
  if (!inv) return std::unexpected(std::string(kDamaged));
  return *inv;
}

}  // namespace tarvik::mesh
