// Feeds arbitrary bytes to the JSON reader: parsing, skipping, stored rows and record reading
// must either succeed or return an error, and what parses must write back to text that parses
// the same; a record that reads must write back to text that reads to the same record.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvik-values/catalog/records.hpp"
#include "tarvik-values/catalog/routine_def.hpp"
#include "tarvik-values/catalog/table_def.hpp"
#include "tarvik-json/reader.hpp"
#include "tarvik-json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = tarvik::json::parse_json_value(text);
  tarvik::json::JsonReader skipper(text);
  auto skipped = skipper.skip_value();
  if (v) {
    if (!skipped) std::abort();  // skipping accepts everything that parses
    std::string out = v->dump();
    auto again = tarvik::json::parse_json_value(out);
    if (!again || again->dump() != out) std::abort();
  }
  if (auto row = tarvik::values::decode_row(text)) {
    auto again = tarvik::values::decode_row(tarvik::values::encode_row(*row));
    if (!again || again->size() != row->size()) std::abort();
  }
  // Rows in the written form are read by a shortcut; a space after the opening bracket sends
  // the same row to the general reading. The two must agree on every row: both read it or
  // neither does, and what they read writes back to the same bytes.
  if (!text.empty() && text[0] == '[') {
    auto quick = tarvik::values::decode_row(text);
    auto general = tarvik::values::decode_row("[ " + std::string(text.substr(1)));
    if (quick.has_value() != general.has_value()) std::abort();
    if (quick && tarvik::values::encode_row(*quick) != tarvik::values::encode_row(*general)) std::abort();
  }
  if (auto t = tarvik::values::decode_table_def(text)) {
    auto again = tarvik::values::decode_table_def(tarvik::values::encode_table_def(*t));
    if (!again || tarvik::values::encode_table_def(*again) != tarvik::values::encode_table_def(*t)) std::abort();
  }
  (void)tarvik::values::decode_routine_def(text);
  (void)tarvik::values::decode_change(text);
  return 0;
}
