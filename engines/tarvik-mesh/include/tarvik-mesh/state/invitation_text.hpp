#pragma once

// The invitation text: one line an operator copies from one server to another,
// "tarvik-join:" and the URL-safe Base64, without padding, of the invitation's compact JSON.
// It carries all a joining server needs; nothing is looked up to read it.

#include <expected>
#include <string>
#include <string_view>

#include "tarvik-mesh/join_records.hpp"

namespace tarvik::mesh {

inline constexpr std::string_view kInvitationPrefix = "tarvik-join:";

std::string encode_invitation(const Invitation& inv);

// The invitation, or the text to show the operator. Expiry is not judged here: the joining
// server compares expiresMs with its clock, and the cluster judges the token when it applies
// the join.
std::expected<Invitation, std::string> decode_invitation(std::string_view text);

}  // namespace tarvik::mesh
