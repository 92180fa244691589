/*
 * Turns topic settings given as text into checked fields, and lists them back as name and value
 * pairs. Setting a known name parses and checks the whole value before it assigns anything, so a
 * refused value leaves the configuration as it was. Names without a field of their own are kept as
 * plain text, and the listing adds them after the typed and fixed settings.
 */
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "tarvik-stream/log.hpp"

namespace tarvik::stream {

namespace {

// Takes an optional sign and then decimal digits only. White space, an empty text or a lone sign
// gives nothing.
std::optional<std::int64_t> parse_signed(const std::string& v) {
  std::size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  if (i == v.size()) return std::nullopt;
  std::uint64_t mag = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    // Checked before the multiplication, since mag * 10 + 9 could otherwise wrap around and pass
    // the range check below.
    if (mag > (UINT64_MAX - 9) / 10) return std::nullopt;
    mag = mag * 10 + static_cast<std::uint64_t>(v[i] - '0');
    // One more than INT64_MAX is let through here because it is the magnitude of INT64_MIN;
    // without a minus sign it is refused after the loop.
    if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!neg && mag > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  // Negating while unsigned keeps INT64_MIN free of signed overflow.
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

std::optional<std::uint64_t> parse_unsigned(const std::string& v) {
  std::size_t i = 0;
  // std::from_chars takes no plus sign, so it is skipped by hand. A minus sign is still refused
  // for an unsigned type.
  if (i < v.size() && v[i] == '+') ++i;
  if (i == v.size()) return std::nullopt;
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data() + i, v.data() + v.size(), out);
  // The pointer must reach the end, or "12x" would pass as 12.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// Unicode White_Space at either end of a UTF-8 piece.
std::size_t white_at(std::string_view s, std::size_t i, bool forward) {
  static const char* kWhite[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                                 "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                 "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                 "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                 "\xE3\x80\x80"};
  for (const char* w : kWhite) {
    std::string_view ws(w);
    // Forward looks at the bytes from i on, backward at those that end just before i. The result
    // is a length in bytes, such as 3 for U+3000, and 0 means no white space.
    if (forward ? s.substr(i).starts_with(ws) : s.substr(0, i).ends_with(ws)) return ws.size();
  }
  return 0;
}

std::string_view trim_white(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t n = white_at(s.substr(0, e), b, true);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = white_at(s, e, false);
    if (!n || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

}  // namespace

StreamResult<void> TopicConfig::set(const std::string& name, const std::string& value) {
  auto bad = [&] { return std::unexpected(StreamError(StreamError::Kind::INVALID_CONFIG, fmt::format("{}: '{}'", name, value))); };
  if (name == "retention.ms" || name == "retention.bytes" || name == "delete.retention.ms") {
    auto v = parse_signed(value);
    if (!v) return bad();
    (name == "retention.ms" ? retention_ms : name == "retention.bytes" ? retention_bytes : delete_retention_ms) = *v;
  } else if (name == "max.message.bytes") {
    auto v = parse_unsigned(value);
    if (!v) return bad();
    max_message_bytes = *v;
  } else if (name == "cleanup.policy") {
    // Each piece between commas must be a known policy, so an empty value or a trailing comma is
    // refused.
    std::string_view rest(value);
    for (;;) {
      auto comma = rest.find(',');
      auto piece = trim_white(rest.substr(0, comma));
      if (piece != "delete" && piece != "compact") return bad();
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    // Plain spaces are dropped from the stored text: "compact, delete" becomes "compact,delete".
    std::string stored;
    for (char c : value)
      if (c != ' ') stored.push_back(c);
    cleanup_policy = std::move(stored);
  } else if (name == "message.timestamp.type") {
    if (value != "CreateTime" && value != "LogAppendTime") return bad();
    message_timestamp_type = value;
  } else {
    other[name] = value;
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> TopicConfig::describe() const {
  std::vector<std::pair<std::string, std::string>> out = {
      {"retention.ms", std::to_string(retention_ms)},
      {"retention.bytes", std::to_string(retention_bytes)},
      {"cleanup.policy", cleanup_policy},
      {"max.message.bytes", std::to_string(max_message_bytes)},
      {"delete.retention.ms", std::to_string(delete_retention_ms)},
      {"message.timestamp.type", message_timestamp_type},
      {"compression.type", "producer"},
      {"min.insync.replicas", "1"},
      {"segment.bytes", "1073741824"},
      {"segment.ms", "604800000"},
      {"min.cleanable.dirty.ratio", "0.5"},
      {"unclean.leader.election.enable", "false"},
  };
  // A name already listed above wins over one in `other`, so no name from the fixed list appears
  // twice.
  for (const auto& [k, v] : other) {
    bool listed = std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == k; });
    if (!listed) out.emplace_back(k, v);
  }
  return out;
}

}  // namespace tarvik::stream
