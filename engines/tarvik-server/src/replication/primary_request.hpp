#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tarvik::server {

struct ReplicaState;

// Blocking GET of the primary's `path` (with its query) with the replication secret as the
// bearer credential, in at most `seconds`: the body of a 2xx answer, or the failure text
// ("URL: client error" when no answer came, "STATUS REASON: body" for another status). With
// --primary-ca its certificates are the only trusted roots.
std::expected<std::string, std::string> primary_request(const ReplicaState& replica, const std::string& path,
                                                        std::uint32_t seconds);

// "Unauthorized" for 401, and so on; "<unknown status code>" for a code without a phrase.
std::string_view reason_phrase(unsigned status);

}  // namespace tarvik::server
