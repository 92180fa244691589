/*
 * Turns a stored object and the request's conditional headers into the reply that serves it, and
 * converts between the stored time text, the compact 16-byte form and the HTTP date. object_answer
 * decides in a fixed order: If-None-Match first, then Range as far as If-Range lets it apply, and
 * the blob is opened only after that. Both time_text_seconds and parse_http_date rewrite their
 * input to the compact form and leave the arithmetic to parse_amz_date, so their results compare
 * to the second. Nothing here keeps state between calls.
 */
#include "objects/object_answer.hpp"

#include <charconv>

#include "objects/object_access.hpp"
#include "runtime/text.hpp"

namespace tarvik::server {

namespace {

// Digits only, from the first character to the last: a sign, a space or a trailing letter gives
// none, and so does a number too large for 64 bits, which from_chars reports as an error.
std::optional<std::uint64_t> unsigned_of(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// from_chars takes a minus but no plus, so one leading plus is removed by hand.
std::optional<std::int64_t> signed_of(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // The year is counted from March, which puts the leap day at its end: January and February
  // belong to the year before. 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306 and doe 135080,
  // and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe then
  // stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // (153 * months + 2) / 5 gives the days before a month counted from March as 0: April is 155 / 5
  // = 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}


// Refuses control characters except tab, CR and LF among them: either would end the header line
// early and let stored metadata write headers of its own. Bytes above 127 pass.
bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// A client resuming a download names the version it holds with If-Range, an ETag or the
// Last-Modified date. Only while that is the object's does the range apply; otherwise the whole
// object is the answer, so that no bytes of this version are spliced onto a part of another.
bool if_range_holds(const http::fields& headers, const objects::ObjectInfo& object) {
  if (headers.find("if-range") == headers.end()) return true;
  auto value = visible_header(headers, "if-range");
  // An If-Range that cannot be read names no version, so the range is dropped and the whole object
  // is sent.
  if (!value) return false;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // The date form is tried first, since no quoted tag has its shape. Equality is exact to the
  // second, and a stored time that does not parse equals no date.
  if (auto date = parse_http_date(v)) return *date == time_text_seconds(object.last_modified);
  // A weak tag never matches: the bytes are what the client conditions on.
  if (v.starts_with("W/")) return false;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return !v.empty() && v == object.etag;
}

}  // namespace

bool etag_list_matches(std::string_view header, std::string_view etag) {
  // The bound includes header.size() so that a trailing comma leads to one last, empty tag, which
  // matches nothing.
  for (std::size_t at = 0; at <= header.size();) {
    auto comma = header.find(',', at);
    std::string_view tag = header.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag == "*") return true;
    // A weak tag never matches: the bytes are what the client conditions on.
    if (!tag.starts_with("W/")) {
      while (!tag.empty() && tag.front() == '"') tag.remove_prefix(1);
      while (!tag.empty() && tag.back() == '"') tag.remove_suffix(1);
      if (!tag.empty() && tag == etag) return true;
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return false;
}

// The fields sit at fixed offsets: year at 0, month 4, day 6, hour 9, minute 11, second 13.
// "20250304T050607Z" is day 20151 plus 18367 seconds, so 1741064767.
std::optional<std::int64_t> parse_amz_date(std::string_view t) {
  if (t.size() != 16) return std::nullopt;
  auto year = signed_of(t.substr(0, 4));
  auto field = [&](std::size_t at) { return unsigned_of(t.substr(at, 2)); };
  auto mo = field(4), d = field(6), h = field(9), mi = field(11), s = field(13);
  if (!year || !mo || !d || !h || !mi || !s) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, static_cast<std::int64_t>(*mo), static_cast<std::int64_t>(*d));
  return days * 86400 + static_cast<std::int64_t>(*h * 3600 + *mi * 60 + *s);
}

// Keeps digits and the "T" until 15 characters are gathered: "2025-03-04T05:06:07.123Z" becomes
// "20250304T050607" and the fraction is dropped. A text with fewer stays under the 16 that
// parse_amz_date demands and gives none.
std::optional<std::int64_t> time_text_seconds(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (compact.size() == 15) break;
    if ((c >= '0' && c <= '9') || c == 'T') compact += c;
  }
  compact += 'Z';
  return parse_amz_date(compact);
}

std::optional<std::int64_t> parse_http_date(std::string_view t) {
  static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // "Sun, 06 Nov 1994 08:49:37 GMT": every field at its place, digits where digits go.
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25) != " GMT")
    return std::nullopt;
  // This also keeps a signed year out, which signed_of would otherwise accept.
  for (std::size_t at : {5, 6, 12, 13, 14, 15, 17, 18, 20, 21, 23, 24})
    if (t[at] < '0' || t[at] > '9') return std::nullopt;
  const auto month = months.find(t.substr(8, 3));
  // A hit between two names, such as "anF" at index 1, is not a month. "Nov" is found at 30, and
  // 30 / 3 + 1 gives 11.
  if (month == std::string_view::npos || month % 3 != 0) return std::nullopt;
  const std::string mm = (month / 3 < 9 ? "0" : "") + std::to_string(month / 3 + 1);
  const std::string compact = std::string(t.substr(12, 4)) + mm + std::string(t.substr(5, 2)) + "T" +
                              std::string(t.substr(17, 2)) + std::string(t.substr(20, 2)) +
                              std::string(t.substr(23, 2)) + "Z";
  return parse_amz_date(compact);
}

Reply not_modified_answer(const objects::ObjectInfo& object) {
  Reply r;
  r.msg.result(http::status::not_modified);
  r.msg.version(11);
  r.msg.set(http::field::etag, "\"" + object.etag + "\"");
  r.msg.set(http::field::last_modified, http_date_of(object.last_modified));
  return r;
}

std::string http_date_of(std::string_view text) {
  auto secs = time_text_seconds(text);
  if (!secs) return std::string(text);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down for times before 1970 so that rem stays within 0 to 86399: -1 gives day -1 and rem
  // 86399, which is 23:59:59 on 31 December 1969.
  std::int64_t day = *secs >= 0 ? *secs / 86400 : (*secs - 86399) / 86400;
  std::int64_t rem = *secs - day * 86400;
  // civil from days
  std::int64_t z = day + 719468;
  // The inverse of days_from_civil, again with years that begin in March. Day 20151 gives z
  // 739619, era 5, doe 9134, yoe 25, doy 3 and mp 0, so 4 March 2025.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  // Day 0 was a Thursday, index 4. The second modulo keeps the index from going negative for
  // earlier days.
  const std::int64_t weekday = ((day + 4) % 7 + 7) % 7;
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02d %s %04lld %02d:%02d:%02d GMT", days[weekday], static_cast<int>(d),
                months[m - 1], static_cast<long long>(y), static_cast<int>(rem / 3600),
                static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return out;
}

// For 1000 bytes, "bytes=0-499" gives 0 to 499, "bytes=500-" gives 500 to 999, "bytes=-200" gives
// 800 to 999, and "bytes=1000-" is unsatisfiable.
RangeAsk requested_range(std::string_view header, std::uint64_t size) {
  const RangeAsk whole{RangeAsk::Kind::whole, {}};
  const RangeAsk outside{RangeAsk::Kind::unsatisfiable, {}};
  auto range = [](std::uint64_t first, std::uint64_t last) { return RangeAsk{RangeAsk::Kind::range, {first, last}}; };
  // An empty object has no byte to announce: any range gets the whole (empty) object.
  if (size == 0 || header.size() < 6 || !header.starts_with("bytes=")) return whole;
  std::string_view bounds = header.substr(6);
  auto dash = bounds.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = bounds.substr(0, dash);
  const auto first = unsigned_of(first_text);
  const auto last = unsigned_of(bounds.substr(dash + 1));
  // Only an empty first part asks for a suffix: one written but not a number (" 1-2", "x-2")
  // leaves the header ignored rather than read as the object's last bytes.
  if (!first_text.empty() && !first) return whole;
  // Cannot wrap, because size 0 has already returned.
  const std::uint64_t end = size - 1;
  if (!last) {
    if (!first) return whole;
    return *first <= end ? range(*first, end) : outside;
  }
  if (!first) {
    if (*last == 0) return outside;
    // A suffix longer than the object starts at 0 instead of wrapping below it.
    return range(*last > size ? 0 : size - *last, end);
  }
  // Tested before the size, so reversed bounds are ignored even where the first lies past the end.
  if (*last < *first) return whole;
  if (*first > end) return outside;
  return range(*first, std::min(*last, end));
}

std::expected<Reply, ErrorNote> object_answer(const objects::ObjectStore& store, const objects::ObjectInfo& object,
                                              const http::fields& headers, bool head) {
  // Comes before the range: a client that already holds this version gets 304 even when it also
  // asks for a part.
  if (auto tags = visible_header(headers, "if-none-match")) {
    if (etag_list_matches(*tags, object.etag)) return not_modified_answer(object);
  }
  std::optional<objects::ByteRange> range;
  if (auto h = visible_header(headers, "range"); h && if_range_holds(headers, object)) {
    const RangeAsk ask = requested_range(*h, object.size);
    if (ask.kind == RangeAsk::Kind::unsatisfiable) {
      Reply r;
      r.msg.result(http::status::range_not_satisfiable);
      r.msg.version(11);
      r.msg.set(http::field::content_range, "bytes */" + std::to_string(object.size));
      r.msg.set(http::field::accept_ranges, "bytes");
      r.msg.set(http::field::etag, "\"" + object.etag + "\"");
      return r;
    }
    if (ask.kind == RangeAsk::Kind::range) range = ask.range;
  }
  std::uint64_t length = object.size;
  std::shared_ptr<FileBody> file;
  // Both ends are inclusive, hence the 1. For HEAD this is the final length, as no blob is opened
  // to report one.
  if (range) length = range->last - range->first + 1;
  if (!head) {
    auto blob = store.read_blob(object, range);
    if (!blob) return std::unexpected(object_error_note(blob.error()));
    // Read before release() hands the blob over to the FileBody that will stream it.
    length = blob->length;
    file = std::make_shared<FileBody>(blob->release(), length);
  }
  Reply r;
  r.msg.result(range ? http::status::partial_content : http::status::ok);
  r.msg.version(11);
  r.msg.set(http::field::content_type, object.content_type);
  // Objects come from the console's own origin. A stored page opened there would run its scripts
  // with the operator's session cookie and so with the operator's rights; sandboxed, it runs in
  // an origin of its own that the session is never sent from.
  r.msg.set("content-security-policy", "sandbox allow-scripts");
  r.msg.set(http::field::content_length, std::to_string(length));
  r.msg.set(http::field::etag, "\"" + object.etag + "\"");
  r.msg.set(http::field::last_modified, http_date_of(object.last_modified));
  r.msg.set(http::field::accept_ranges, "bytes");
  // Describes the whole object, also when only a range of it is sent.
  r.msg.set("x-tarvik-sha256", object.sha256);
  r.msg.set("x-amz-version-id", object.version);
  if (range)
    r.msg.set(http::field::content_range, "bytes " + std::to_string(range->first) + "-" +
                                              std::to_string(range->last) + "/" + std::to_string(object.size));
  // An entry that cannot stand in a header is left out, and the object is still served.
  for (const auto& [name, value] : object.metadata)
    if (header_safe(value) && header_safe(name)) r.msg.insert("x-amz-meta-" + name, value);
  r.file = std::move(file);
  return r;
}

}  // namespace tarvik::server
