// Tokenize, parse and print arbitrary text. Nothing may crash, and the tokens must give the
// text back byte for byte. Printed trees are parsed again; with TARVIK_FUZZ_STRICT set, a
// modelled tree whose print does not read back as the same text is reported as a failure too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tarvik-sql/sql.hpp"

using namespace tarvik::sql;

namespace {

bool modelled(const Statement& s) {
  if (s.is<UnsupportedStatement>()) return false;
  bool all = true;
  visit(s, [&](const Expr& e) {
    if (e.is<UnsupportedExpr>()) all = false;
    return all ? Walk::Continue : Walk::Stop;
  });
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool strict = std::getenv("TARVIK_FUZZ_STRICT") != nullptr;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto tokens = tokenize(text)) {
    if (tokens_to_text(*tokens) != text) std::abort();
    (void)parse_statements(*tokens);
  }
  (void)parse_expression(text);
  auto parsed = parse_statements(text);
  if (!parsed) return 0;
  for (const Statement& s : *parsed) {
    std::string printed = to_sql(s);
    auto again = parse_statement(printed);
    if (!strict || !modelled(s)) continue;
    if (!again || to_sql(*again) != printed) {
      std::fprintf(stderr, "print does not read back:\n%s\n", printed.c_str());
      std::abort();
    }
  }
  return 0;
}
