#pragma once

// A cache in memory and a way to run inline command lines against it and read the RESP2 bytes
// of the reply. Scripts are tables of (command line, expected reply) run in order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvik-cache/store.hpp"

namespace tarvik::cache::testing {

struct Step {
  std::string command;  // inline form, quoting allowed
  std::string reply;    // RESP2 bytes of the expected reply
};

inline Argv split(const std::string& line) {
  auto out = parse_request(line + "\r\n");
  return std::get<ParsedRequest>(out).args;
}

class CacheFixture : public ::testing::Test {
 protected:
  CacheStore store{64ull << 20};
  CommandContext ctx = [] {
    CommandContext c;
    c.key_prefix = db_key(0, "");
    c.admin = true;
    return c;
  }();
  std::uint64_t clock_ms = 1'700'000'000'000;

  std::string run(const std::string& line, std::uint8_t protocol = 2) {
    ctx.now_ms = clock_ms;
    return store.execute(ctx, split(line)).reply.encoded(protocol);
  }
  void script(const std::vector<Step>& steps) {
    for (const auto& s : steps) EXPECT_EQ(run(s.command), s.reply) << s.command;
  }
};

// RESP2 helpers for expected replies.
inline std::string bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}
inline std::string integer(long long i) { return ":" + std::to_string(i) + "\r\n"; }
inline std::string err(const std::string& s) { return "-" + s + "\r\n"; }
inline std::string arr(const std::vector<std::string>& elems) {
  std::string out = "*" + std::to_string(elems.size()) + "\r\n";
  for (const auto& e : elems) out += e;
  return out;
}
inline const std::string kOk = "+OK\r\n";
inline const std::string kNil = "$-1\r\n";
inline const std::string kWrongType =
    "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
inline const std::string kNotInt = "-ERR value is not an integer or out of range\r\n";
inline const std::string kSyntax = "-ERR syntax error\r\n";

}  // namespace tarvik::cache::testing
