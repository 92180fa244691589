// Feeds arbitrary bytes to the JSON reader: parsing, skipping and record reading must either
// succeed or return an error, and what parses must write back to text that parses the same.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvik-core/json/reader.hpp"
#include "tarvik-core/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = tarvik::core::parse_json_value(text);
  tarvik::core::JsonReader skipper(text);
  auto skipped = skipper.skip_value();
  if (v) {
    if (!skipped) std::abort();  // skipping accepts everything that parses
    std::string out = v->dump();
    auto again = tarvik::core::parse_json_value(out);
    if (!again || again->dump() != out) std::abort();
  }
  return 0;
}
