#pragma once

// Quoting of texts inside the few fixed JSON answers that the HTTP front writes itself (error
// bodies, health, statistics). Records go through the system's JSON writer instead.

#include <string>
#include <string_view>

namespace tarvik::server {

void json_append_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);
// A double as the shortest JSON number that reads back the same; whole values keep ".0".
std::string json_number(double value);

}  // namespace tarvik::server
