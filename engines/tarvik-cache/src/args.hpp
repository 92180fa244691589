#pragma once

// Pieces every command handler shares: argument parsers with their fixed error replies,
// option reading for SCAN-style commands, range clamping, random sampling, key prefixes and
// the text of float results.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarvik-cache/resp.hpp"
#include "tarvik-cache/state.hpp"

namespace tarvik::cache {

template <typename T>
using Parsed = std::variant<T, RespReply>;  // the value, or the error reply to answer

RespReply syntax_error_reply();
RespReply not_integer_reply();
RespReply float_error_reply();
RespReply invalid_cursor_reply();
RespReply numkeys_too_many_reply();

std::optional<std::int64_t> int_arg(std::string_view a);  // parse_int_arg without the reply
// An absolute time in ms past the signed 64-bit range, read only when the journal is replayed:
// the commands clamp the times they work out at the top of the unsigned range and journal them
// as absolute times, so a replay must read what parse_int_arg refuses a client.
std::optional<std::uint64_t> replayed_time_arg(const CommandContext& ctx, std::string_view a);
std::optional<double> float_arg(std::string_view a);       // parse_float_arg, never NaN
// float_arg for a number that is stored (a score, an increment): a number written past the
// range of a double is refused instead of becoming infinity or zero.
std::optional<double> stored_float_arg(std::string_view a);
std::string upper_arg(std::string_view a);
bool eq_ignore_case(std::string_view a, std::string_view b);
bool valid_utf8(std::string_view s);
std::string lossy_utf8(std::string_view s);
// Valid UTF-8 text without the Unicode white space (U+0085, U+00A0, U+3000 and the rest as well
// as the ASCII blanks) at either end: stored numbers are read the way the SQL side trims text.
std::string_view trim_unicode_space(std::string_view s);
// The length of the white-space character at s[i] (of the set above), 0 for any other.
std::size_t unicode_space_at(std::string_view s, std::size_t i);
std::string lower_ascii(std::string_view s);

struct ScanOptions {
  std::optional<Bytes> pattern;
  std::int64_t count = 10;
  bool novalues = false;
  std::optional<std::string> type_name;
};
Parsed<ScanOptions> scan_options(const Argv& argv, std::size_t first);

// (start, stop) with 0 <= start <= stop < length, or nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> clamp_range(std::int64_t start,
                                                                 std::int64_t stop,
                                                                 std::int64_t length);
std::vector<std::size_t> sample_distinct_indexes(CacheState& st, std::size_t n, std::size_t count);

template <typename T>
std::pair<std::vector<T>, std::uint64_t> scan_page(const std::vector<T>& all, std::uint64_t cursor,
                                                   std::uint64_t count) {
  std::vector<T> page;
  for (std::uint64_t i = cursor; i < all.size() && page.size() < count; ++i) page.push_back(all[i]);
  std::uint64_t next = cursor + count < all.size() ? cursor + count : 0;
  return {std::move(page), next};
}

Bytes strip_key_prefix(const CommandContext& ctx, const Bytes& stored);
Bytes prefix_for_db(std::string_view prefix, std::uint8_t db);

std::string float_to_text(double x);
RespReply help_reply(const std::vector<std::string>& lines);
// A score: a RESP3 double, or the bulk text of format_double under RESP2.
RespReply double_reply(double x, std::uint8_t protocol);

// Byte-pattern match of KEYS, SCAN, pattern subscriptions and every other pattern argument.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tarvik::cache

namespace tarvik::cache {
// Random-member commands with a negative count draw that many times and build the whole reply
// at once; a count from the client must not make the server allocate without bound.
inline constexpr std::int64_t kMaxRandomCount = 1 << 24;
// The draws' bytes are bounded too: the count alone lets a set of one 1 KB member answer 16 GB.
inline constexpr std::uint64_t kMaxRandomReplyBytes = 512ull << 20;
// What one drawn item adds to the reply: its bytes and their bulk-string framing.
inline constexpr std::uint64_t random_draw_bytes(std::size_t item_bytes) { return item_bytes + 16; }
inline RespReply random_count_too_large_reply() {
  return RespReply::error("ERR value is out of range");
}
// The draws of a negative `count` (as many as its size, repeats allowed) of indexes below n; none
// when the count, or the reply they make (`item_bytes(i)` for index i), passes its bound.
template <typename ItemBytes>
std::optional<std::vector<std::size_t>> bounded_random_draws(CacheState& st, std::size_t n, std::int64_t count,
                                                             ItemBytes item_bytes) {
  if (count < -kMaxRandomCount) return std::nullopt;
  std::vector<std::size_t> draws;
  std::uint64_t bytes = 0;
  for (std::int64_t k = 0; k < -count; ++k) {
    draws.push_back(st.rng() % n);
    bytes += item_bytes(draws.back());
    if (bytes > kMaxRandomReplyBytes) return std::nullopt;
  }
  return draws;
}
}  // namespace tarvik::cache
