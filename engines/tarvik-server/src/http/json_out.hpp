#pragma once

// The fixed JSON answers of the HTTP front (error bodies, health, statistics) are assembled
// with the system's JSON writer through these helpers.

#include <string>
#include <string_view>

namespace tarvik::server {

void json_append_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);
// A float as the system's JSON writer prints it.
std::string json_number(double value);

}  // namespace tarvik::server
