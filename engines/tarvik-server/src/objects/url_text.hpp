#pragma once

// Percent-encoding as the object fronts read and sign it.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik-text/bytes.hpp"

namespace tarvik::server {

// "+" is a space, "%XY" a byte, any other "%" stays; invalid UTF-8 becomes U+FFFD.
std::string url_decode_component(std::string_view text);
// The same decoding with the bytes left as they came, for object keys: a key is refused when
// they are not UTF-8, since folding them would make different keys one.
std::string url_decode_bytes(std::string_view text);
// Pieces split at "&" and their first "=", both halves decoded, in request order; empty pieces
// are kept as empty pairs.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);
// The pairs as a map; a later pair replaces an earlier one.
std::map<std::string, std::string> query_map(std::string_view query);
// Unreserved bytes stay, "/" when kept, every other byte becomes "%XY" (upper case).
std::string uri_encode(std::string_view bytes, bool keep_slash);

}  // namespace tarvik::server
