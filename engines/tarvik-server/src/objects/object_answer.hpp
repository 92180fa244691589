#pragma once

// An object's bytes as an HTTP answer: 304 for a matching If-None-Match, 206 for a range that
// applies, 416 for one the object cannot satisfy, else 200; the object headers in a fixed
// order; the body streamed from its blob file. HEAD, 304 and 416 never open the blob.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/error_note.hpp"
#include "http/http.hpp"
#include "tarvik-objects/object_store.hpp"

namespace tarvik::server {

std::expected<Reply, ErrorNote> object_answer(const objects::ObjectStore& store, const objects::ObjectInfo& object,
                                              const http::fields& headers, bool head);

// An If-Match / If-None-Match value against an ETag: "*", or one of its comma-separated
// strong tags with or without their quotes.
bool etag_list_matches(std::string_view header, std::string_view etag);

// What a "range" header asks of an object of `size` bytes: the whole object when it does not
// apply (it is then ignored), a range, or nothing it holds (416, "bytes */size").
struct RangeAsk {
  enum class Kind : std::uint8_t { whole, range, unsatisfiable };
  Kind kind = Kind::whole;
  objects::ByteRange range;
};
RangeAsk requested_range(std::string_view header, std::uint64_t size);

// "20250304T050607Z" (exactly 16 bytes) as seconds since 1970.
std::optional<std::int64_t> parse_amz_date(std::string_view text);
// IMF-fixdate of a stored time text, or the text itself when it does not read as a time.
std::string http_date_of(std::string_view time_text);
// A stored time text in whole seconds since 1970 (what an HTTP date can say of it).
std::optional<std::int64_t> time_text_seconds(std::string_view time_text);
// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since 1970; none for other text.
std::optional<std::int64_t> parse_http_date(std::string_view text);
// 304 with the object's ETag and Last-Modified.
Reply not_modified_answer(const objects::ObjectInfo& object);

}  // namespace tarvik::server
