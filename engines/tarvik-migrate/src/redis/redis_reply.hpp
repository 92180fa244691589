#pragma once

// One Redis reply as the migration's client holds it, the reader that turns RESP2 and RESP3
// bytes into it, and the encoder of commands. Only five kinds exist: the RESP3 types are
// folded into them as they are read, so a RESP3 source and the local cache (asked for RESP2)
// give the same values.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik-text/bytes.hpp"

namespace tarvik::inline migrate {

using RedisBytes = std::string;                 // binary-safe
using RedisCommand = std::vector<RedisBytes>;   // the command name first

struct RedisReply {
  enum class Kind : std::uint8_t { Simple, Error, Int, Bulk, Array };
  Kind kind = Kind::Bulk;
  std::string text;                 // Simple and Error text, Bulk bytes
  std::int64_t integer = 0;
  bool nil = false;                 // a nil Bulk or Array
  std::vector<RedisReply> elements; // Array

  static RedisReply simple(std::string t) { return {Kind::Simple, std::move(t), 0, false, {}}; }
  static RedisReply error(std::string t) { return {Kind::Error, std::move(t), 0, false, {}}; }
  static RedisReply int_(std::int64_t v) { return {Kind::Int, {}, v, false, {}}; }
  static RedisReply bulk(std::string b) { return {Kind::Bulk, std::move(b), 0, false, {}}; }
  static RedisReply nil_bulk() { return {Kind::Bulk, {}, 0, true, {}}; }
  static RedisReply array(std::vector<RedisReply> e) { return {Kind::Array, {}, 0, false, std::move(e)}; }
  static RedisReply nil_array() { return {Kind::Array, {}, 0, true, {}}; }

  bool is_error() const { return kind == Kind::Error; }
  bool is_bulk() const { return kind == Kind::Bulk && !nil; }
  bool is_array() const { return kind == Kind::Array && !nil; }
  friend bool operator==(const RedisReply&, const RedisReply&) = default;
};

// The kind name and contents, for messages about replies of an unexpected shape.
std::string describe_reply(const RedisReply& r);
std::string describe_reply(const std::optional<RedisReply>& r);

// The bytes as text between double quotes, with backslash escapes for quotes, backslashes and
// characters that do not print.
std::string quoted_key(std::string_view bytes);

// "*<n>\r\n" and "$<len>\r\n<bytes>\r\n" for each argument.
void encode_command(const RedisCommand& command, std::string& out);

// A buffered byte source that replies are read from: a connection, or bytes in memory.
class ReplyReader {
 public:
  virtual ~ReplyReader() = default;
  std::expected<RedisReply, std::string> read_reply();

 protected:
  // Reads at most n bytes into `into`; 0 at the end of the stream; an error text otherwise.
  virtual std::expected<std::size_t, std::string> read_some(char* into, std::size_t n) = 0;
  std::string buffer_;
  std::size_t pos_ = 0;

 private:
  std::expected<bool, std::string> fill();
  std::expected<std::string, std::string> line();
  std::expected<std::string, std::string> exact(std::size_t n);
  std::expected<RedisReply, std::string> read_at_depth(int depth);
};

// Replies held in memory (the local cache's encoded answers).
class MemoryReplyReader final : public ReplyReader {
 public:
  explicit MemoryReplyReader(std::string bytes) { buffer_ = std::move(bytes); }

 private:
  std::expected<std::size_t, std::string> read_some(char*, std::size_t) override { return 0; }
};

// Conversions of replies into values.
std::optional<std::string> reply_to_bytes(const RedisReply& r);
std::optional<std::int64_t> reply_to_i64(const RedisReply& r);
std::optional<std::vector<std::string>> reply_to_byte_list(const RedisReply& r);
// Alternating names and values; later duplicates win, a trailing name is ignored.
using ReplyMap = std::map<std::string, RedisReply, std::less<>>;
std::optional<ReplyMap> reply_to_map(const RedisReply& r);
const RedisReply* map_find(const ReplyMap& m, std::string_view name);

// Decimal text with an optional leading sign, fitting 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view text);
// Decimal unsigned text with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view text, std::uint64_t max);

}  // namespace tarvik::migrate
