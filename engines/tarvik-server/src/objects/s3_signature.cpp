/*
 * Reads the AWS Signature Version 4 fields of an S3 request and rebuilds the texts and HMACs they
 * are checked with. A SignedRequest is filled first from the query or the Authorization header,
 * then passed to canonical_request, string_to_sign and signing_key; its signature is only carried
 * here, not compared. ChunkedDecoder takes over for aws-chunked bodies: it starts from that
 * request's signature and links each signed chunk to the one before it. Its state lives between
 * calls, so a body can arrive in pieces of any size, and finish() has to follow the last feed().
 */
#include "objects/s3_signature.hpp"

#include <algorithm>
#include <charconv>

#include "access/crypto.hpp"
#include "objects/object_access.hpp"
#include "objects/object_answer.hpp"
#include "objects/url_text.hpp"
#include "runtime/text.hpp"

namespace tarvik::server {

namespace {

S3Refusal mismatch(std::string message) { return {"SignatureDoesNotMatch", std::move(message), 403}; }
S3Refusal query_error(std::string message) { return {"AuthorizationQueryParametersError", std::move(message), 400}; }

// The view points into headers, so it must not outlive them. A header that is present but empty
// gives an empty view, while an absent one gives nullopt.
std::optional<std::string_view> header_of(const http::fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string hex_of(const Digest& d) { return hex_string(std::span<const std::uint8_t>(d.data(), d.size())); }

// Fills the four fields from the left: "AK/20250102/eu/s3/aws4_request" gives AK, 20250102, eu and
// s3. The rest is not read, since scope_of writes the ending itself. When slashes run out, the
// remaining fields become empty instead of raising an error.
void split_credential(std::string_view credential, SignedRequest& s) {
  std::string* parts[] = {&s.access_key_id, &s.scope_date, &s.region, &s.service};
  for (std::string* p : parts) {
    auto slash = credential.find('/');
    *p = std::string(credential.substr(0, slash));
    if (slash == std::string_view::npos) {
      credential = {};
    } else {
      credential.remove_prefix(slash + 1);
    }
  }
}


std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can hold for bytes above
  // 127, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A space is written only once a later character proves the run was inside the value, so both ends
// are trimmed as well: "  a \t b " becomes "a b".
std::string collapse_spaces(std::string_view v) {
  std::string out;
  bool gap = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

}  // namespace

std::expected<SignedRequest, S3Refusal> read_signed_request(
    const http::fields& headers, const std::vector<std::pair<std::string, std::string>>& query,
    std::string_view payload_hash, std::int64_t now) {
  SignedRequest s;
  // When a parameter is repeated, the last one wins, because the loop does not stop at the first
  // match.
  auto param = [&](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> found;
    for (const auto& [k, v] : query)
      if (k == name) found = v;
    return found;
  };
  // The presence of X-Amz-Signature alone selects the presigned form; an Authorization header is
  // then not looked at.
  if (param("X-Amz-Signature")) {
    s.presigned = true;
    // A missing parameter is an empty optional, which also compares unequal, so absence is refused
    // here too.
    if (param("X-Amz-Algorithm") != "AWS4-HMAC-SHA256") return std::unexpected(mismatch("unsupported algorithm"));
    s.time_text = param("X-Amz-Date").value_or("");
    const auto date = parse_amz_date(s.time_text);
    if (!date) return std::unexpected(query_error("X-Amz-Date must be a time such as 20250102T030405Z"));
    // Without X-Amz-Expires the lifetime stays 0, which leaves only the 60 seconds of grace added
    // below.
    std::uint64_t expires = 0;
    if (auto e = param("X-Amz-Expires")) {
      auto n = decimal_value(*e);
      if (!n || *n > s3_presign_max_seconds)
        return std::unexpected(query_error("X-Amz-Expires must be a number of seconds up to 604800"));
      expires = *n;
    }
    // With a date of 1000 and 300 seconds of life, the URL is accepted up to 1360 and refused from
    // 1361. The upper bound checked on expires keeps the cast to a signed type from changing its
    // value.
    if (now > *date + static_cast<std::int64_t>(expires) + 60)
      return std::unexpected(mismatch("the presigned URL has expired"));
    // A URL dated ahead of the clock would outlive the longest expiry, by as much as it is ahead;
    // a signer's clock may run ahead by the skew a header-signed request is allowed.
    if (*date > now + s3_clock_skew_seconds)
      return std::unexpected(S3Refusal{"AccessDenied", "the presigned URL is not valid yet: X-Amz-Date is ahead of the server's clock", 403});
    split_credential(param("X-Amz-Credential").value_or(""), s);
    s.signed_headers = param("X-Amz-SignedHeaders").value_or("");
    s.signature = param("X-Amz-Signature").value_or("");
    // The payload_hash argument is ignored for a presigned URL; this literal takes its place in
    // the canonical request.
    s.payload_hash = "UNSIGNED-PAYLOAD";
    return s;
  }
  auto auth = header_of(headers, "authorization");
  if (!auth || !visible_ascii(*auth)) return std::unexpected(mismatch("missing Authorization"));
  // The algorithm name has 16 characters, so the size test must come first for index 16 to exist.
  // It also keeps substr(17) in range: with exactly 17 characters the items are just empty.
  if (auth->size() <= 16 || !auth->starts_with("AWS4-HMAC-SHA256") || (*auth)[16] != ' ')
    return std::unexpected(mismatch("expected AWS4-HMAC-SHA256"));
  std::string_view items = auth->substr(17);
  std::string credential;
  // Items may come in any order and with spaces around them. One without "=" or with an unknown
  // name is skipped, and a repeated name keeps its last value.
  for (;;) {
    auto comma = items.find(',');
    std::string_view item = trim_ascii_space(items.substr(0, comma));
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      std::string_view name = trim_ascii_space(item.substr(0, eq)), value = trim_ascii_space(item.substr(eq + 1));
      if (name == "Credential") credential = value;
      else if (name == "SignedHeaders") s.signed_headers = value;
      else if (name == "Signature") s.signature = value;
    }
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  split_credential(credential, s);
  auto when = header_of(headers, "x-amz-date");
  s.time_text = when && visible_ascii(*when) ? std::string(*when) : std::string();
  // A signed request is good for a quarter of an hour around its time, so that one seen on the
  // way cannot be sent again later.
  const auto time = parse_amz_date(s.time_text);
  // A missing or unreadable x-amz-date ends in this same refusal; testing it first keeps the empty
  // optional from being dereferenced.
  if (!time || *time > now + s3_clock_skew_seconds || *time < now - s3_clock_skew_seconds)
    return std::unexpected(S3Refusal{"RequestTimeTooSkewed",
                                     "the request time is more than 15 minutes from the server's clock", 403});
  s.payload_hash = std::string(payload_hash);
  return s;
}

namespace {

// The names of SignedHeaders, as the request wrote them, in their order.
std::vector<std::string_view> signed_header_names(const SignedRequest& s) {
  // The views point into s.signed_headers, so s must stay alive and unchanged while they are used.
  // An empty list yields one empty name, not zero names.
  std::vector<std::string_view> out;
  for (std::string_view names = s.signed_headers;;) {
    auto semi = names.find(';');
    out.push_back(names.substr(0, semi));
    if (semi == std::string_view::npos) break;
    names.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace

// Joins method, URI, query, header lines, signed names and payload hash with newlines. The result
// is hashed, so a single differing byte changes the signature. If host is given, it stands in for
// the Host header the request carried.
std::string canonical_request(std::string_view method, std::string_view canonical_uri,
                              const std::vector<std::pair<std::string, std::string>>& query,
                              const http::fields& headers, const SignedRequest& s,
                              std::optional<std::string_view> host) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [k, v] : query) {
    // The signature cannot be part of the text it signs. The other query parameters stay in,
    // repeated ones included.
    if (s.presigned && k == "X-Amz-Signature") continue;
    encoded.emplace_back(uri_encode(k, false), uri_encode(v, false));
  }
  // Sorting follows encoding because escapes change the byte order. Equal names are then ordered
  // by value: b=2, a=3, a=1 becomes a=1&a=3&b=2.
  std::sort(encoded.begin(), encoded.end());
  std::string q;
  for (const auto& [k, v] : encoded) q += (q.empty() ? "" : "&") + k + "=" + v;
  std::string lines;
  // An absent value and one that visible_ascii rejects both end up as an empty string.
  auto canonical_value = [](std::optional<std::string_view> v) {
    return v && visible_ascii(*v) ? collapse_spaces(*v) : std::string();
  };
  for (std::string_view name : signed_header_names(s)) {
    std::string value;
    if (host && lower_ascii(name) == "host") {
      value = canonical_value(host);
    } else {
      // A header sent more than once is signed with every value, joined by commas: signed with
      // its first alone, a second one added on the way would pass, and be the one kept.
      auto [first, last] = headers.equal_range(name);
      for (auto it = first; it != last; ++it)
        value += (it == first ? "" : ",") +
                 canonical_value(std::string_view(it->value().data(), it->value().size()));
    }
    // A signed name with no matching header still gets its line, with nothing after the colon. The
    // name keeps the case the client wrote.
    lines += std::string(name) + ":" + value + "\n";
  }
  std::string out;
  out.append(method).append("\n");
  out.append(canonical_uri.empty() ? std::string_view("/") : canonical_uri).append("\n");
  // Each header line already ends in a newline, so the one added after them makes the blank line
  // the format requires. Nothing follows the payload hash.
  out.append(q).append("\n").append(lines).append("\n").append(s.signed_headers).append("\n").append(s.payload_hash);
  return out;
}

// Returns the lower-cased name of the first x-amz- header that is neither signed nor exempt, or
// nullopt if there is none. With "host;x-amz-date" signed, a request that also carries x-amz-acl
// gives "x-amz-acl".
std::optional<std::string> unsigned_amz_header(const http::fields& headers, const SignedRequest& s) {
  std::vector<std::string> signed_names;
  for (std::string_view name : signed_header_names(s)) signed_names.push_back(lower_ascii(name));
  for (const auto& field : headers) {
    const std::string name = lower_ascii(std::string_view(field.name_string().data(), field.name_string().size()));
    if (!name.starts_with("x-amz-")) continue;
    // These names may go unsigned. For a header-signed request, x-amz-date is still covered, as
    // time_text puts it in the string to sign.
    if (name == "x-amz-content-sha256" || name == "x-amz-date" || name.starts_with("x-amz-checksum-") ||
        name == "x-amz-sdk-checksum-algorithm" || name == "x-amz-trailer")
      continue;
    if (std::find(signed_names.begin(), signed_names.end(), name) == signed_names.end()) return name;
  }
  return std::nullopt;
}

std::string scope_of(const SignedRequest& s) {
  return s.scope_date + "/" + s.region + "/" + s.service + "/aws4_request";
}

std::string string_to_sign(const SignedRequest& s, std::string_view canonical) {
  return "AWS4-HMAC-SHA256\n" + s.time_text + "\n" + scope_of(s) + "\n" + sha256_hex(canonical);
}

// Each HMAC result is the key of the next, so the order date, region, service is fixed and the key
// fits that one scope only.
std::string signing_key(std::string_view secret, const SignedRequest& s) {
  auto step = [](std::string_view key, std::string_view msg) {
    Digest d = hmac_sha256(key, msg);
    // The raw digest bytes go on, not their hex form. Passing the size keeps any zero bytes among
    // them.
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  };
  std::string k = step("AWS4" + std::string(secret), s.scope_date);
  k = step(k, s.region);
  k = step(k, s.service);
  return step(k, "aws4_request");
}

std::string hex_hmac(std::string_view key, std::string_view message) { return hex_of(hmac_sha256(key, message)); }

// ---- aws-chunked ---------------------------------------------------------------------------

namespace {
// Bounds what line_ can gather while no newline arrives.
constexpr std::size_t kMaxLine = 8192;
// The trailer holds a few digests. It adds nothing to the object's size, which the upload limit
// bounds, so it has a bound of its own.
constexpr std::size_t kMaxTrailer = 16384;
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

S3Refusal bad_framing(std::string message) { return {"IncompleteBody", std::move(message), 400}; }
}  // namespace

ChunkedDecoder::ChunkedDecoder(bool signed_chunks, bool trailer, std::string key, SignedRequest request)
    : signed_(signed_chunks), trailer_(trailer), key_(std::move(key)), request_(std::move(request)) {
  // The first chunk has no chunk before it, so its signature is linked to that of the request
  // itself.
  previous_signature_ = request_.signature;
}

// Closes the current chunk's hash and, for signed bodies, compares its signature. Nothing else
// here restarts sha_, so one digest per chunk depends on calling finish() for unsigned chunks as
// well.
std::expected<void, S3Refusal> ChunkedDecoder::end_chunk() {
  const auto md = sha_.finish();
  if (!signed_) return {};
  const std::string data_hash = hex_string(std::span<const std::uint8_t>(md.data(), md.size()));
  const std::string to_sign = "AWS4-HMAC-SHA256-PAYLOAD\n" + request_.time_text + "\n" + scope_of(request_) + "\n" +
                              previous_signature_ + "\n" + kEmptyHash + "\n" + data_hash;
  const std::string expected = hex_hmac(key_, to_sign);
  if (!constant_time_eq(expected, chunk_signature_))
    return std::unexpected(mismatch("a chunk signature does not match"));
  // Moves on only after a match. The next chunk signs over this value, so reordered or dropped
  // chunks fail the comparison.
  previous_signature_ = expected;
  return {};
}

// Runs a state machine over the input until it is used up. "5\r\nhello\r\n0\r\n\r\n" without a
// trailer goes through size_line, data, data_end, size_line, data_end and done, leaving "hello" in
// out. Data is appended before its chunk's signature is compared, so after an error the caller
// must not use what out has received.
std::expected<void, S3Refusal> ChunkedDecoder::feed(std::string_view raw, std::string& out) {
  while (!raw.empty()) {
    switch (phase_) {
      case Phase::size_line:
      case Phase::trailer: {
        auto nl = raw.find('\n');
        line_.append(raw.substr(0, nl));
        if (line_.size() > kMaxLine) return std::unexpected(bad_framing("an aws-chunked line is too long"));
        // The line is incomplete; line_ keeps its start until the next call brings the rest.
        if (nl == std::string_view::npos) return {};
        raw.remove_prefix(nl + 1);
        std::string line = std::move(line_);
        // A moved-from string has unspecified content, and data_end counts on line_ being empty
        // when it begins.
        line_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (phase_ == Phase::trailer) {
          if (line.empty()) {
            // In the trailer, signed_ means a signature is still owed; it is cleared once one has
            // matched, and only then may the empty line close the body.
            if (signed_) return std::unexpected(mismatch("the trailer signature is missing"));
            phase_ = Phase::done;
            continue;
          }
          auto colon = line.find(':');
          if (colon == std::string::npos) return std::unexpected(bad_framing("a trailer line has no \":\""));
          std::string name = line.substr(0, colon);
          std::string value(trim_ascii_space(std::string_view(line).substr(colon + 1)));
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (name == "x-amz-trailer-signature") {
            // The signature covers the trailer lines gathered before it, and continues the chain
            // from the last chunk, the one of size zero.
            const std::string to_sign = "AWS4-HMAC-SHA256-TRAILER\n" + request_.time_text + "\n" + scope_of(request_) +
                                        "\n" + previous_signature_ + "\n" + sha256_hex(trailer_text_);
            if (!constant_time_eq(hex_hmac(key_, to_sign), value))
              return std::unexpected(mismatch("the trailer signature does not match"));
            signed_ = false;  // what follows is the closing empty line
            continue;
          }
          trailer_text_ += name + ":" + value + "\n";
          if (trailer_text_.size() > kMaxTrailer) return std::unexpected(bad_framing("the aws-chunked trailer is too long"));
          trailers_.emplace_back(std::move(name), std::move(value));
          continue;
        }
        auto semi = line.find(';');
        std::string_view size_text = std::string_view(line).substr(0, semi);
        std::uint64_t size = 0;
        // The whole text must be hexadecimal digits: "1F4" gives 500, while "1G" stops early and
        // fails the end test. A size beyond 64 bits is reported through ec.
        auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size())
          return std::unexpected(bad_framing("an aws-chunked size is not hexadecimal"));
        // Cleared so that a chunk without a signature cannot be compared using the one left from
        // the chunk before.
        chunk_signature_.clear();
        if (semi != std::string::npos) {
          std::string_view ext = std::string_view(line).substr(semi + 1);
          if (ext.starts_with("chunk-signature=")) chunk_signature_ = std::string(ext.substr(16));
        }
        if (signed_ && chunk_signature_.empty())
          return std::unexpected(mismatch("a chunk of a signed body has no signature"));
        left_ = size;
        // A zero-size chunk has no data to wait for, so its signature is compared at once. Trailer
        // lines follow its size line directly; without a trailer, data_end still has to read the
        // closing CRLF.
        if (size == 0) {
          TARVIK_TRY(end_chunk());
          last_chunk_ = true;
          phase_ = trailer_ ? Phase::trailer : Phase::data_end;
        } else {
          phase_ = Phase::data;
        }
        continue;
      }
      case Phase::data: {
        // The minimum is taken in 64 bits before narrowing, so a large left_ is not cut short
        // where size_t is smaller.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, raw.size()));
        out.append(raw.substr(0, take));
        sha_.update(raw.substr(0, take));
        raw.remove_prefix(take);
        left_ -= take;
        if (left_ == 0) phase_ = Phase::data_end;
        continue;
      }
      case Phase::data_end: {
        // line_ collects the two closing bytes, as CR and LF may arrive in different calls.
        const std::size_t take = std::min<std::size_t>(2 - line_.size(), raw.size());
        line_.append(raw.substr(0, take));
        raw.remove_prefix(take);
        if (line_.size() < 2) return {};
        if (line_ != "\r\n") return std::unexpected(bad_framing("an aws-chunked chunk does not end in CRLF"));
        line_.clear();
        if (last_chunk_) {
          phase_ = Phase::done;
          continue;
        }
        // Must run before the next size line is read, which overwrites chunk_signature_.
        TARVIK_TRY(end_chunk());
        phase_ = Phase::size_line;
        continue;
      }
      case Phase::done:
        // Reached only with bytes left over; an empty feed() after the end is accepted.
        return std::unexpected(bad_framing("bytes follow the end of the aws-chunked body"));
    }
  }
  return {};
}

// feed() also succeeds when input stops in the middle of a chunk, so a cut-off body is noticed
// only here.
std::expected<void, S3Refusal> ChunkedDecoder::finish() const {
  if (phase_ != Phase::done) return std::unexpected(bad_framing("the aws-chunked body ended early"));
  return {};
}

}  // namespace tarvik::server
