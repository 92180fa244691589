// Feeds arbitrary bytes to the Redis-protocol request parser as a connection's input: whatever
// the bytes, each step parses a request, asks for more or refuses, and never claims more bytes
// than it was given; the parser that reuses its argument list agrees with the one that does not.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvik-cache/resp.hpp"

using namespace tarvik::cache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Argv args;
  std::size_t at = 0;
  while (at < in.size()) {
    const ParseStep step = parse_request_into(in.substr(at), args);
    if (step.kind != ParseStep::Kind::Parsed) break;
    if (step.consumed == 0 || step.consumed > in.size() - at) std::abort();
    at += step.consumed;
  }
  auto fresh = parse_request(in);
  Argv reused;
  const ParseStep again = parse_request_into(in, reused);
  if (auto* r = std::get_if<ParsedRequest>(&fresh)) {
    if (again.kind != ParseStep::Kind::Parsed || again.consumed != r->consumed || reused != r->args) std::abort();
  }
  return 0;
}
