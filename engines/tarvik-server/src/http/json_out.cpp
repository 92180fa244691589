/*
 * Both helpers that return text start from an empty string, because the JSON writer only appends
 * to the string it is given.
 */
#include "http/json_out.hpp"

#include "tarvik-json/writer.hpp"

namespace tarvik::server {

void json_append_string(std::string& out, std::string_view text) { json::write_json_string(out, text); }

std::string json_string(std::string_view text) {
  std::string out;
  json::write_json_string(out, text);
  return out;
}

std::string json_number(double value) {
  std::string out;
  json::format_json_float(out, value);
  return out;
}

}  // namespace tarvik::server
