/*
 * Wraps the core JSON writers, which append to a string: one function extends the caller's buffer,
 * the others fill a new one and return it.
 */
#include "json_out.hpp"

#include "tarvik-core/json/writer.hpp"

namespace tarvik::server {

void json_append_string(std::string& out, std::string_view text) { core::write_json_string(out, text); }

std::string json_string(std::string_view text) {
  std::string out;
  core::write_json_string(out, text);
  return out;
}

std::string json_number(double value) {
  std::string out;
  core::format_json_float(out, value);
  return out;
}

}  // namespace tarvik::server
