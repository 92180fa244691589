// "/s3": the S3 REST protocol over a database's object store, path style. Every request is
// signed with Signature Version 4 (Authorization header or presigned URL) by a database API
// key: its id is the access key id, its secret derived from the server's token secret.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include <openssl/evp.h>
#include <zlib.h>

#include "access/credential_lockout.hpp"
#include "access/crypto.hpp"
#include "access/lockout.hpp"
#include "objects/object_access.hpp"
#include "objects/object_answer.hpp"
#include "objects/object_endpoints.hpp"
#include "objects/object_operations.hpp"
#include "objects/s3_signature.hpp"
#include "objects/s3_xml.hpp"
#include "objects/url_text.hpp"
#include "runtime/runtime.hpp"
#include "tarvik-storage/engine.hpp"
#include "runtime/text.hpp"
#include "vellistor/page.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::server {

namespace {

using json::JsonObject;
using json::JsonValue;
using objects::ObjectResult;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Reply s3_error_response(std::string_view code, std::string_view message, unsigned status) {
  Reply r;
  r.msg.result(static_cast<http::status>(status));
  r.msg.version(11);
  r.msg.set(http::field::content_type, "application/xml");
  r.msg.body() = std::string(xml_declaration) + s3_error_xml(code, message);
  r.error_log = std::string(code) + ": " + std::string(message);
  return r;
}

Reply s3_refusal(const S3Refusal& r) { return s3_error_response(r.code, r.message, r.status); }

Reply s3_store_error(const objects::ObjectError& e) { return s3_error_response(e.code, e.message, e.status()); }

// A failure of the HTTP side (the store would not open, the upload could not be read).
Reply s3_note_error(const ErrorNote& note) {
  if (note.code == "404") return s3_error_response("NoSuchKey", note.message, 404);
  if (note.code == sqlstate::io_error || note.code == sqlstate::internal_error) return s3_error_response("InternalError", note.message, 500);
  if (note.code == sqlstate::program_limit_exceeded) return s3_error_response("EntityTooLarge", note.message, 400);
  if (note.code == sqlstate::insufficient_privilege) return s3_error_response("AccessDenied", note.message, 403);
  return s3_error_response("InvalidRequest", note.message, 400);
}

Reply xml_ok(const std::string& document) {
  Reply r;
  r.msg.result(http::status::ok);
  r.msg.version(11);
  r.msg.set(http::field::content_type, "application/xml");
  r.msg.body() = std::string(xml_declaration) + document;
  return r;
}

Reply empty_reply(http::status status) {
  Reply r;
  r.msg.result(status);
  r.msg.version(11);
  return r;
}


std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The current time as an HTTP date (IMF-fixdate), e.g. "Fri, 01 Jan 2027 18:30:50 GMT".
std::string http_date_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return out;
}


struct S3Call {
  std::string bucket, key;
  Pairs pairs;
  std::map<std::string, std::string> query;
  SignedRequest signed_request;
  std::string signing_key;
  std::string database;
  objects::ObjectCaller caller;
  std::shared_ptr<objects::ObjectStore> store;
  std::optional<std::string> body;  // the body of a row that collects it; none when over 1 MiB

  bool has(std::string_view name) const { return query.contains(std::string(name)); }
  std::string value(std::string_view name) const {
    auto it = query.find(std::string(name));
    return it == query.end() ? std::string() : it->second;
  }
};

// CRC-64/NVME (reflected polynomial 0x9a6c9329ac4bc9b5, all bits set before and after), the
// default digest of newer AWS SDKs. Like zlib's crc32, `crc` is the value of the bytes before
// and 0 at the start, so a body can be fed in pieces.
std::uint64_t crc64_nvme(std::string_view bytes, std::uint64_t crc) {
  static const auto table = [] {
    std::array<std::uint64_t, 256> t{};
    for (std::uint64_t i = 0; i < 256; ++i) {
      std::uint64_t v = i;
      for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ 0x9a6c9329ac4bc9b5ull : v >> 1;
      t[i] = v;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char c : bytes) crc = table[(crc ^ c) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// The digest names a client may send as x-amz-checksum-{name}, header or trailer. A name
// outside this list is refused: accepted unread, it would look checked and not be.
constexpr std::string_view kChecksumNames[] = {"crc32", "crc32c", "crc64nvme", "sha1", "sha256"};
// Headers of the same family that carry no digest of the body.
constexpr std::string_view kChecksumSettings[] = {"x-amz-checksum-algorithm", "x-amz-checksum-type",
                                                  "x-amz-checksum-mode"};

std::optional<std::string> unknown_checksum(std::string_view name) {
  if (!name.starts_with("x-amz-checksum-")) return std::nullopt;
  if (std::find(std::begin(kChecksumSettings), std::end(kChecksumSettings), name) != std::end(kChecksumSettings))
    return std::nullopt;
  const std::string_view alg = name.substr(15);
  if (std::find(std::begin(kChecksumNames), std::end(kChecksumNames), alg) != std::end(kChecksumNames)) return std::nullopt;
  return std::string(name);
}

std::string be32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

std::string be64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

// One digest of the x-amz-checksum family, fed a chunk at a time.
class RunningChecksum {
 public:
  explicit RunningChecksum(std::string_view name) : name_(name) {
    if (name_ == "sha1" || name_ == "sha256") {
      md_ = std::shared_ptr<EVP_MD_CTX>(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      EVP_DigestInit_ex(md_.get(), name_ == "sha1" ? EVP_sha1() : EVP_sha256(), nullptr);
    }
  }
  void feed(std::string_view bytes) {
    if (md_) {
      EVP_DigestUpdate(md_.get(), bytes.data(), bytes.size());
    } else if (name_ == "crc32") {
      crc32_ = ::crc32(crc32_, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    } else if (name_ == "crc32c") {
      crc32c_ = vellistor::crc32c(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), crc32c_);
    } else {
      crc64_ = crc64_nvme(bytes, crc64_);
    }
  }
  const std::string& name() const { return name_; }
  // Ends the digest at its first call; later calls give the same bytes.
  const std::string& value() {
    if (value_) return *value_;
    if (md_) {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_DigestFinal_ex(md_.get(), out, &n);
      value_.emplace(reinterpret_cast<const char*>(out), n);
    } else if (name_ == "crc32") {
      value_ = be32(static_cast<std::uint32_t>(crc32_));
    } else if (name_ == "crc32c") {
      value_ = be32(crc32c_);
    } else {
      value_ = be64(crc64_);
    }
    return *value_;
  }

 private:
  std::string name_;
  std::shared_ptr<EVP_MD_CTX> md_;
  uLong crc32_ = ::crc32(0, nullptr, 0);
  std::uint32_t crc32c_ = 0;
  std::uint64_t crc64_ = 0;
  std::optional<std::string> value_;
};

// The digests of the x-amz-checksum family a request states, in its headers or, presigned,
// as query parameters signed with the URL, as (digest name, value as sent). A name of the family
// that is no digest this store computes is refused: accepted unread, it would look checked.
std::expected<std::vector<std::pair<std::string, std::string>>, Reply> stated_digests(const Request& req,
                                                                                       const Pairs& pairs) {
  std::vector<std::string> named;
  for (const auto& field : req.headers)
    named.push_back(lower(std::string_view(field.name_string().data(), field.name_string().size())));
  for (const auto& [name, value] : pairs) named.push_back(lower(name));
  for (const std::string& name : named)
    if (auto unknown = unknown_checksum(name))
      return std::unexpected(
          s3_error_response("InvalidRequest", *unknown + " names a checksum this store does not compute", 400));
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view alg : kChecksumNames) {
    const std::string name = "x-amz-checksum-" + std::string(alg);
    if (auto v = visible_header(req.headers, name)) out.emplace_back(alg, std::string(*v));
    for (const auto& [param, value] : pairs)
      if (lower(param) == name) out.emplace_back(alg, value);
  }
  return out;
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The payload forms of the request: plain, or aws-chunked with or without signatures and
// trailers. Forms the front does not decode are refused rather than stored with their framing.
struct PayloadForm {
  bool chunked = false, signed_chunks = false, trailer = false;
};
std::expected<PayloadForm, S3Refusal> payload_form(std::string_view hash) {
  if (!hash.starts_with("STREAMING-")) return PayloadForm{};
  if (hash == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD") return PayloadForm{true, true, false};
  if (hash == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER") return PayloadForm{true, true, true};
  if (hash == "STREAMING-UNSIGNED-PAYLOAD-TRAILER") return PayloadForm{true, false, true};
  return std::unexpected(S3Refusal{"NotImplemented", "the payload form " + std::string(hash) + " is not supported", 501});
}

// The x-amz-content-sha256 of a request whose body is read: absent, UNSIGNED-PAYLOAD, a form
// of aws-chunked (payload_form) or the body's SHA-256 in hex. Anything else is refused: taken
// as unsigned, a digest cut short or mangled on the way would let a body through unchecked
// that its client signed as checked.
std::optional<Reply> malformed_payload_hash(std::string_view hash) {
  if (hash.empty() || hash == "UNSIGNED-PAYLOAD" || hash.starts_with("STREAMING-") || is_hex64(hash)) return std::nullopt;
  return s3_error_response("InvalidArgument",
                           "x-amz-content-sha256 must be UNSIGNED-PAYLOAD, a STREAMING- form or the body's SHA-256 in hex",
                           400);
}

// Streams the request body into a blob, decoding aws-chunked framing and checking every digest
// the client sent; a blob that fails a check is handed back to the sweep.
asio::awaitable<std::expected<objects::FinishedBlob, Reply>> receive_body(AppState& state, S3Call& call, Request& req) {
  const std::string payload_hash(visible_header(req.headers, "x-amz-content-sha256").value_or(""));
  if (auto refused = malformed_payload_hash(payload_hash)) co_return std::unexpected(std::move(*refused));
  auto form = payload_form(payload_hash);
  if (!form) co_return std::unexpected(s3_refusal(form.error()));
  // A presigned URL names its digests as query parameters: they are signed with it, so whoever
  // holds the URL may upload only the bytes its issuer meant.
  auto stated = stated_digests(req, call.pairs);
  if (!stated) co_return std::unexpected(std::move(stated.error()));
  std::vector<std::pair<std::string, std::string>> sent = std::move(*stated);  // digest name -> base64
  // SHA-256 comes from the blob writer; the others stated or announced as trailers are
  // computed on the way.
  const std::string announced_trailers = lower(visible_header(req.headers, "x-amz-trailer").value_or(""));
  std::vector<RunningChecksum> checks;
  for (std::string_view alg : kChecksumNames) {
    if (alg == "sha256") continue;
    const bool wanted = std::any_of(sent.begin(), sent.end(), [&](const auto& d) { return d.first == alg; }) ||
                        announced_trailers.find("x-amz-checksum-" + std::string(alg)) != std::string::npos;
    if (wanted) checks.emplace_back(alg);
  }

  BodyPieces raw = request_body_pieces(req);
  std::shared_ptr<ChunkedDecoder> decoder;
  if (form->chunked)
    decoder = std::make_shared<ChunkedDecoder>(form->signed_chunks, form->trailer, call.signing_key, call.signed_request);
  auto refused = std::make_shared<std::optional<S3Refusal>>();
  auto decoded = std::make_shared<std::string>();
  std::vector<RunningChecksum>* ck = &checks;
  BodyPieces pieces = [raw, decoder, refused, decoded, ck]()
      -> asio::awaitable<std::expected<std::optional<std::string_view>, ErrorNote>> {
    for (;;) {
      auto piece = co_await raw();
      if (!piece) co_return std::unexpected(piece.error());
      if (!*piece) {
        if (decoder) {
          if (auto done = decoder->finish(); !done) {
            *refused = done.error();
            co_return std::unexpected(ErrorNote{done.error().message, "S3"});
          }
        }
        co_return std::nullopt;
      }
      std::string_view bytes = **piece;
      if (decoder) {
        decoded->clear();
        if (auto fed = decoder->feed(bytes, *decoded); !fed) {
          *refused = fed.error();
          co_return std::unexpected(ErrorNote{fed.error().message, "S3"});
        }
        if (decoded->empty()) continue;
        bytes = *decoded;
      }
      for (auto& c : *ck) c.feed(bytes);
      co_return bytes;
    }
  };
  auto blob = co_await upload_object_body(state, *call.store, std::move(pieces), state.object_max_bytes);
  if (!blob) {
    if (*refused) co_return std::unexpected(s3_refusal(**refused));
    co_return std::unexpected(s3_note_error(blob.error()));
  }
  auto refuse = [&](std::string code, std::string message) -> std::expected<objects::FinishedBlob, Reply> {
    objects::ObjectStore* store = call.store.get();
    store->discard_blob(std::move(*blob));
    return std::unexpected(s3_error_response(code, message, 400));
  };
  if (decoder) {
    for (const auto& t : decoder->trailers()) {
      if (!t.first.starts_with("x-amz-checksum-")) continue;
      if (auto unknown = unknown_checksum(t.first))
        co_return refuse("InvalidRequest", *unknown + " names a checksum this store does not compute");
      sent.emplace_back(t.first.substr(15), t.second);
    }
    if (auto n = visible_header(req.headers, "x-amz-decoded-content-length"); n && decimal_value(*n).value_or(~0ull) != blob->size)
      co_return refuse("IncompleteBody", "the body's length differs from x-amz-decoded-content-length");
  }
  if (is_hex64(payload_hash) && lower(payload_hash) != blob->sha256)
    co_return refuse("XAmzContentSHA256Mismatch", "the x-amz-content-sha256 header does not match the body");
  if (auto md5 = visible_header(req.headers, "content-md5")) {
    auto raw_md5 = base64_decode_standard(trim_ascii_space(*md5));
    if (!raw_md5 || hex_string(*raw_md5) != blob->etag) co_return refuse("BadDigest", "the body does not match its Content-MD5");
  }
  for (const auto& [alg, value] : sent) {
    const std::string name = "x-amz-checksum-" + alg;
    std::string digest;
    if (alg == "sha256") {
      digest = unhex(blob->sha256);
    } else {
      auto c = std::find_if(checks.begin(), checks.end(), [&](const RunningChecksum& r) { return r.name() == alg; });
      // A trailer the request did not announce in x-amz-trailer was not computed on the way.
      if (c == checks.end()) co_return refuse("InvalidRequest", name + " comes as a trailer that x-amz-trailer does not name");
      digest = c->value();
    }
    auto given = base64_decode_standard(trim_ascii_space(value));
    if (!given || *given != digest) co_return refuse("BadDigest", "the body does not match its " + name);
  }
  // A digest announced as a trailer must come (a plain body carries none): stored without it,
  // the body would pass for checked by the digest its client asked for.
  static const std::vector<std::pair<std::string, std::string>> no_trailers;
  const auto& got = decoder ? decoder->trailers() : no_trailers;
  std::string_view announced = visible_header(req.headers, "x-amz-trailer").value_or("");
  for (std::size_t at = 0; at < announced.size();) {
    auto comma = announced.find(',', at);
    const std::string name = lower(trim_ascii_space(
        announced.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
    at = comma == std::string_view::npos ? announced.size() : comma + 1;
    if (!name.starts_with("x-amz-checksum-")) continue;
    if (std::none_of(got.begin(), got.end(), [&](const auto& t) { return t.first == name; }))
      co_return refuse("IncompleteBody", "the trailer " + name + " that x-amz-trailer announces did not come");
  }
  co_return std::move(*blob);
}


// The digests a CompleteMultipartUpload states: of the joined object (x-amz-checksum-{name}
// headers) and of its parts (Checksum... elements of the part list). The store keeps none of
// them, so they are computed from the listed parts' bytes before the object is made.
struct StatedChecksums {
  std::vector<std::pair<std::string, std::string>> whole;  // digest name, value as sent
  PartChecksums parts;                                     // elements as named in the list
  std::vector<std::string> names;                          // every digest name to compute
  bool empty() const { return whole.empty() && parts.empty(); }
};

// "ChecksumCRC32" -> "crc32"; none for an element this store does not compute.
std::optional<std::string> part_checksum_name(std::string_view element) {
  if (!element.starts_with("Checksum")) return std::nullopt;
  const std::string name = lower(element.substr(8));
  if (std::find(std::begin(kChecksumNames), std::end(kChecksumNames), name) == std::end(kChecksumNames))
    return std::nullopt;
  return name;
}

// A presigned URL may name the digests as query parameters, signed with it.
std::expected<StatedChecksums, Reply> stated_checksums(const Request& req, const Pairs& pairs, std::string_view body) {
  StatedChecksums out;
  auto wants = [&](const std::string& name) {
    if (std::find(out.names.begin(), out.names.end(), name) == out.names.end()) out.names.push_back(name);
  };
  out.whole = TARVIK_TRY(stated_digests(req, pairs));
  for (const auto& [alg, value] : out.whole) wants(alg);
  out.parts = parse_complete_part_checksums(lossy_utf8(body));
  for (const auto& [number, named] : out.parts)
    for (const auto& [element, value] : named) {
      auto name = part_checksum_name(element);
      if (!name)
        return std::unexpected(s3_error_response(
            "InvalidRequest", "the part list names " + element + ", a checksum this store does not compute", 400));
      wants(*name);
    }
  return out;
}

// What the listed parts' bytes give for one digest: the whole object's, each part's, and the
// composite one (the digest of the parts' digests one after another).
struct JoinedChecksum {
  std::string whole, composite;
  std::vector<std::string> parts;
};

ObjectResult<std::map<std::string, JoinedChecksum>> joined_checksums(
    const objects::ObjectStore& store, const objects::Upload& upload,
    const std::vector<std::pair<std::uint32_t, std::string>>& listed, const std::vector<std::string>& names) {
  std::vector<RunningChecksum> whole;
  for (const auto& n : names) whole.emplace_back(n);
  std::vector<std::vector<std::string>> parts(names.size());
  std::string chunk(1024 * 1024, '\0');
  for (const auto& [number, etag] : listed) {
    const objects::UploadPart& part = upload.parts.at(number);
    objects::ObjectInfo info;
    info.sha256 = part.sha256;
    info.size = part.size;
    objects::BlobFile file = TARVIK_TRY(store.read_blob(info, std::nullopt));
    std::vector<RunningChecksum> own;
    for (const auto& n : names) own.emplace_back(n);
    for (std::uint64_t left = file.length; left > 0;) {
      const ssize_t got = ::read(file.fd, chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size())));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(objects::ObjectError::storage(std::strerror(errno)));
      if (got == 0) return std::unexpected(objects::ObjectError::internal("the object's bytes are missing; run the integrity check"));
      const std::string_view bytes(chunk.data(), static_cast<std::size_t>(got));
      for (auto& w : whole) w.feed(bytes);
      for (auto& o : own) o.feed(bytes);
      left -= static_cast<std::uint64_t>(got);
    }
    for (std::size_t i = 0; i < names.size(); ++i) parts[i].push_back(own[i].value());
  }
  std::map<std::string, JoinedChecksum> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    JoinedChecksum& j = out[names[i]];
    j.whole = whole[i].value();
    RunningChecksum composite(names[i]);
    for (const auto& p : parts[i]) composite.feed(p);
    j.composite = composite.value();
    j.parts = std::move(parts[i]);
  }
  return out;
}

// A stated digest that the listed parts do not give refuses the completion; the upload stays
// open. The whole object's value may be its digest or, written with "-{parts}" after it or
// named COMPOSITE by x-amz-checksum-type, the composite one.
std::optional<Reply> checksum_refusal(const Request& req, const StatedChecksums& stated,
                                      const std::map<std::string, JoinedChecksum>& sums,
                                      const std::vector<std::pair<std::uint32_t, std::string>>& listed) {
  const std::string type(visible_header(req.headers, "x-amz-checksum-type").value_or(""));
  for (const auto& [name, sent] : stated.whole) {
    const JoinedChecksum& j = sums.at(name);
    std::string_view value = trim_ascii_space(sent);
    bool matches = false;
    if (auto dash = value.rfind('-'); dash != std::string_view::npos) {
      auto given = base64_decode_standard(value.substr(0, dash));
      matches = type != "FULL_OBJECT" && value.substr(dash + 1) == std::to_string(listed.size()) && given &&
                *given == j.composite;
    } else if (auto given = base64_decode_standard(value)) {
      matches = (type != "COMPOSITE" && *given == j.whole) || (type != "FULL_OBJECT" && *given == j.composite);
    }
    if (!matches)
      return s3_error_response("BadDigest", "the joined object does not match its x-amz-checksum-" + name, 400);
  }
  for (const auto& [number, named] : stated.parts) {
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < listed.size(); ++i)
      if (listed[i].first == number) index = i;
    if (!index) continue;  // not joined: its digest describes nothing stored
    for (const auto& [element, value] : named) {
      auto given = base64_decode_standard(trim_ascii_space(value));
      if (!given || *given != sums.at(*part_checksum_name(element)).parts[*index])
        return s3_error_response("InvalidPart", "part " + std::to_string(number) + "'s " + element + " does not match", 400);
    }
  }
  return std::nullopt;
}

// The digests are worth computing only for a list the store will join: every part recorded
// under the ETag given, in ascending order. Any other list the store refuses for what it is.
bool joinable(const objects::Upload& upload, const std::vector<std::pair<std::uint32_t, std::string>>& listed) {
  if (listed.empty()) return false;
  std::optional<std::uint32_t> before;
  for (const auto& [n, etag] : listed) {
    auto part = upload.parts.find(n);
    std::string_view given = etag;
    while (given.starts_with('"')) given.remove_prefix(1);
    while (given.ends_with('"')) given.remove_suffix(1);
    if (part == upload.parts.end() || given != part->second.etag || (before && n <= *before)) return false;
    before = n;
  }
  return true;
}

// Runs a store call of the request on the blocking pool.
#define S3_STORE(result, ...)                                              \
  auto result##_job = [&] { return __VA_ARGS__; };                         \
  auto result = co_await on_blocking_pool(*state.blocking, std::move(result##_job))

Reply s3_failure(ObjectFailure failure) {
  if (auto* e = std::get_if<objects::ObjectError>(&failure)) return s3_store_error(*e);
  return std::move(std::get<Reply>(failure));
}

ObjectTarget target_of(const S3Call& call) {
  return ObjectTarget{call.database, *call.store, call.caller, call.bucket, call.key};
}

BlobReceiver body_receiver(AppState& state, S3Call& call, Request& req) {
  AppState* s = &state;
  S3Call* c = &call;
  Request* r = &req;
  return [s, c, r]() { return receive_body(*s, *c, *r); };
}

// x-amz-copy-source: "bucket/key", percent-encoded, optionally with "?versionId=".
struct CopySource {
  std::string bucket, key;
  std::optional<std::string> version;
};
std::expected<CopySource, Reply> copy_source_of(const http::fields& headers) {
  std::string_view raw = visible_header(headers, "x-amz-copy-source").value_or("");
  std::optional<std::string> version;
  if (auto q = raw.find('?'); q != std::string_view::npos) {
    std::string_view query = raw.substr(q + 1);
    raw = raw.substr(0, q);
    if (!query.starts_with("versionId="))
      return std::unexpected(s3_error_response("InvalidArgument", "x-amz-copy-source takes only ?versionId=", 400));
    version = url_decode_component(query.substr(10));
  }
  std::string source = url_decode_bytes(raw);
  if (!valid_utf8(source))
    return std::unexpected(s3_error_response("InvalidArgument", "x-amz-copy-source is not UTF-8 text", 400));
  std::string_view s = source;
  while (s.starts_with('/')) s.remove_prefix(1);
  auto slash = s.find('/');
  if (slash == std::string_view::npos)
    return std::unexpected(s3_error_response("InvalidArgument", "x-amz-copy-source must be bucket/key", 400));
  return CopySource{std::string(s.substr(0, slash)), std::string(s.substr(slash + 1)), std::move(version)};
}

// x-amz-copy-source-if-match and -if-none-match against the source's ETag.
std::optional<Reply> copy_preconditions(const http::fields& headers, const objects::ObjectInfo& source) {
  if (auto m = visible_header(headers, "x-amz-copy-source-if-match"); m && !etag_list_matches(*m, source.etag))
    return s3_error_response("PreconditionFailed", "the source's ETag does not match x-amz-copy-source-if-match", 412);
  if (auto m = visible_header(headers, "x-amz-copy-source-if-none-match"); m && etag_list_matches(*m, source.etag))
    return s3_error_response("PreconditionFailed", "the source's ETag matches x-amz-copy-source-if-none-match", 412);
  return std::nullopt;
}

// A write that asks for a protection this store does not give: an object lock, encryption
// under a customer's key or a managed key, tags. Stored as a plain object it would look
// protected and not be (a locked object that deletes at once, an encrypted one served without
// its key), so it is refused before anything is stored. The ask may come as a header or, in a
// presigned URL, as a query parameter of the same name. Encryption under the store's own keys
// (AES256) asks for nothing a client could miss.
std::optional<std::string> unkept_protection(std::string_view name, std::string_view value) {
  const std::string n = lower(name);
  if (n.starts_with("x-amz-object-lock-")) return n;
  if (n.starts_with("x-amz-server-side-encryption-")) return n;
  if (n == "x-amz-server-side-encryption" && value != "AES256") return n + ": " + std::string(value);
  if (n == "x-amz-tagging" && !value.empty()) return n;
  return std::nullopt;
}

std::optional<Reply> refuse_unkept_protection(const Request& req, const S3Call& call, std::string_view operation) {
  auto refusal = [&](const std::string& what) {
    return s3_error_response("NotImplemented", what + " is not supported on " + std::string(operation) +
                                                   ": this store keeps no object locks, tags or encryption keys",
                             501);
  };
  for (const auto& field : req.headers) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    if (auto what = unkept_protection(name, std::string_view(field.value().data(), field.value().size())))
      return refusal(*what);
  }
  for (const auto& [name, value] : call.pairs)
    if (auto what = unkept_protection(name, value)) return refusal(*what);
  return std::nullopt;
}

// Headers that S3 keeps with an object and serves back on every read. This store keeps only the
// content type and the x-amz-meta-* metadata, so a write that sets one of these is refused:
// stored without it, a gzip body would come back without its Content-Encoding and be read as
// plain bytes, a download would lose the file name its Content-Disposition gave. aws-chunked
// is the framing of the request itself, decoded on arrival, and not kept in any case.
constexpr std::string_view kServedHeaders[] = {"cache-control", "content-disposition", "content-encoding",
                                               "content-language", "expires"};

std::optional<Reply> refuse_unkept_headers(const Request& req, std::string_view operation) {
  for (std::string_view name : kServedHeaders) {
    auto it = req.headers.find(name);
    if (it == req.headers.end()) continue;
    std::string_view value(it->value().data(), it->value().size());
    if (name == "content-encoding") {
      bool coded = false;
      for (std::size_t at = 0; at <= value.size();) {
        auto comma = value.find(',', at);
        const std::string coding =
            lower(trim_ascii_space(value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
        if (!coding.empty() && coding != "aws-chunked" && coding != "identity") coded = true;
        if (comma == std::string_view::npos) break;
        at = comma + 1;
      }
      if (!coded) continue;
    } else if (trim_ascii_space(value).empty()) {
      continue;
    }
    return s3_error_response("NotImplemented", "the " + std::string(name) + " header is not kept by " + std::string(operation) +
                                                   ": this store keeps an object's content type and x-amz-meta-* metadata only",
                             501);
  }
  return std::nullopt;
}

// ---- the served operations ---------------------------------------------------------------------

// A bucket change's outcome, once its event is passed on.
template <class T>
T bucket_passed(AppState& state, const S3Call& call, T outcome) {
  if (outcome) pass_object_events(state, call.database);
  return outcome;
}

asio::awaitable<Reply> create_multipart_upload(AppState& state, S3Call& call, Request& req) {
  if (auto refused = refuse_unkept_protection(req, call, "CreateMultipartUpload")) co_return std::move(*refused);
  if (auto refused = refuse_unkept_headers(req, "CreateMultipartUpload")) co_return std::move(*refused);
  const std::string type = request_content_type(req.headers);
  const auto meta = request_user_metadata(req.headers);
  S3_STORE(made, call.store->create_upload(call.caller, call.bucket, call.key, type, meta));
  if (!made) co_return s3_store_error(made.error());
  co_return xml_ok(initiate_upload_xml(call.bucket, call.key, made->id));
}

// The upload the request names. An upload id belongs to the bucket and key it was made for: a
// request that names it under another key finds no upload, so its parts never land elsewhere.
ObjectResult<objects::Upload> upload_of(const S3Call& call) {
  objects::Upload u = TARVIK_TRY(call.store->get_upload(call.caller, call.value("uploadId")));
  if (u.bucket != call.bucket || u.key != call.key)
    return std::unexpected(objects::ObjectError{"NoSuchUpload", "no such multipart upload"});
  return u;
}

// The part list of a CompleteMultipartUpload, collected whole: 10,000 parts, each with its ETag
// and every checksum a client may add, come to some 4 MiB.
constexpr std::size_t kCompleteBodyLimit = 8 * 1024 * 1024;

asio::awaitable<Reply> complete_multipart_upload(AppState& state, S3Call& call, Request& req) {
  // A list too long to read is refused as such: taken as empty, it was answered "no parts given".
  if (!call.body)
    co_return s3_error_response("MaxMessageLengthExceeded",
                                "the part list is over " + std::to_string(kCompleteBodyLimit / 1048576) +
                                    " MiB, or could not be read",
                                400);
  const auto parts = parse_complete_parts(lossy_utf8(*call.body));
  const std::string id = call.value("uploadId");
  S3_STORE(named, upload_of(call));
  if (!named) co_return s3_store_error(named.error());
  // The joined object answers to the same limit as one uploaded whole.
  std::uint64_t total = 0;
  for (const auto& [n, etag] : parts)
    if (auto part = named->parts.find(n); part != named->parts.end()) total += part->second.size;
  if (total > state.object_max_bytes)
    co_return s3_error_response(
        "EntityTooLarge", "the object is over the " + std::to_string(state.object_max_bytes / 1048576) + " MB limit", 400);
  auto stated = stated_checksums(req, call.pairs, *call.body);
  if (!stated) co_return std::move(stated.error());
  if (!stated->empty() && joinable(*named, parts)) {
    S3_STORE(sums, joined_checksums(*call.store, *named, parts, stated->names));
    if (!sums) co_return s3_store_error(sums.error());
    if (auto refused = checksum_refusal(req, *stated, *sums, parts)) co_return std::move(*refused);
  }
  S3_STORE(done, call.store->complete_upload(call.caller, id, parts));
  if (!done) co_return s3_store_error(done.error());
  // The object's path-style URL, absolute when the request named its host.
  std::string location = "/s3/" + call.bucket + "/" + uri_encode(call.key, true);
  if (auto h = visible_header(req.headers, "host"); h && !h->empty())
    location = (state.http_tls ? "https://" : "http://") + std::string(*h) + location;
  Reply r = xml_ok(complete_upload_xml(location, call.bucket, call.key, done->etag));
  r.msg.set("x-amz-version-id", done->version);
  co_return r;
}

std::uint32_t part_number_of(const S3Call& call) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(decimal_value(call.value("partNumber")).value_or(0), 0xffffffffu));
}

// The upload, the number and the write right, checked before any byte of the part is read.
ObjectResult<void> check_part(const S3Call& call, std::uint32_t number) {
  if (number < 1 || number > objects::kMaxPartNumber)
    return std::unexpected(objects::ObjectError{"InvalidArgument", "part numbers are 1–10000"});
  if (!call.caller.can_write) return std::unexpected(objects::ObjectError::read_only());
  TARVIK_TRY(upload_of(call));
  return {};
}

asio::awaitable<Reply> upload_part(AppState& state, S3Call& call, Request& req) {
  const std::uint32_t number = part_number_of(call);
  S3_STORE(ok, check_part(call, number));
  if (!ok) co_return s3_store_error(ok.error());
  auto blob = co_await receive_body(state, call, req);
  if (!blob) co_return std::move(blob.error());
  S3_STORE(etag, call.store->upload_part(call.caller, call.value("uploadId"), number, std::move(*blob)));
  if (!etag) co_return s3_store_error(etag.error());
  Reply r = empty_reply(http::status::ok);
  r.msg.set(http::field::etag, "\"" + *etag + "\"");
  co_return r;
}

// x-amz-copy-source-range: "bytes=first-last", both given, inside the source.
std::expected<std::optional<objects::ByteRange>, Reply> copy_range_of(const http::fields& headers,
                                                                       const objects::ObjectInfo& source) {
  if (headers.find("x-amz-copy-source-range") == headers.end()) return std::nullopt;
  std::string_view text = visible_header(headers, "x-amz-copy-source-range").value_or("");
  auto dash = text.find('-');
  std::optional<std::uint64_t> first, last;
  if (text.starts_with("bytes=") && dash != std::string_view::npos) {
    first = decimal_value(text.substr(6, dash - 6));
    last = decimal_value(text.substr(dash + 1));
  }
  if (!first || !last || *last < *first || text.substr(6).starts_with('+') || text.substr(dash + 1).starts_with('+'))
    return std::unexpected(s3_error_response("InvalidArgument", "x-amz-copy-source-range must be bytes=first-last", 400));
  if (*last >= source.size)
    return std::unexpected(s3_error_response("InvalidRange", "the copy range lies outside the source object", 416));
  return objects::ByteRange{*first, *last};
}

// A part made of the source's bytes, or a range of them, copied file to file.
asio::awaitable<Reply> upload_part_copy(AppState& state, S3Call& call, Request& req) {
  auto source = copy_source_of(req.headers);
  if (!source) co_return std::move(source.error());
  const std::uint32_t number = part_number_of(call);
  S3_STORE(ok, check_part(call, number));
  if (!ok) co_return s3_store_error(ok.error());
  S3_STORE(found, call.store->get_object(call.caller, source->bucket, source->key, source->version));
  if (!found) co_return s3_store_error(found.error());
  if (auto refused = copy_preconditions(req.headers, *found)) co_return std::move(*refused);
  auto range = copy_range_of(req.headers, *found);
  if (!range) co_return std::move(range.error());
  S3_STORE(blob, call.store->copy_blob(*found, *range));
  if (!blob) co_return s3_store_error(blob.error());
  S3_STORE(etag, call.store->upload_part(call.caller, call.value("uploadId"), number, std::move(*blob)));
  if (!etag) co_return s3_store_error(etag.error());
  co_return xml_ok(copy_part_xml(objects::now_time_text(), *etag));
}

asio::awaitable<Reply> copy_object(AppState& state, S3Call& call, Request& req) {
  if (auto refused = refuse_unkept_protection(req, call, "CopyObject")) co_return std::move(*refused);
  auto source = copy_source_of(req.headers);
  if (!source) co_return std::move(source.error());
  S3_STORE(found, call.store->get_object(call.caller, source->bucket, source->key, source->version));
  if (!found) co_return s3_store_error(found.error());
  if (auto refused = copy_preconditions(req.headers, *found)) co_return std::move(*refused);
  // COPY (the default) keeps the source's content type and metadata; REPLACE takes the request's.
  const std::string directive(visible_header(req.headers, "x-amz-metadata-directive").value_or("COPY"));
  if (directive != "COPY" && directive != "REPLACE")
    co_return s3_error_response("InvalidArgument", "x-amz-metadata-directive must be COPY or REPLACE", 400);
  if (directive == "REPLACE")
    if (auto refused = refuse_unkept_headers(req, "CopyObject")) co_return std::move(*refused);
  auto copied = co_await copy_object_operation(state, target_of(call), source->bucket, source->key, found->version,
                                               directive == "REPLACE" ? &req.headers : nullptr);
  if (!copied) co_return s3_store_error(copied.error());
  // As a PutObject does, the answer names the version made, and the one copied from.
  Reply r = xml_ok(copy_object_xml(*copied));
  r.msg.set("x-amz-version-id", copied->version);
  r.msg.set("x-amz-copy-source-version-id", found->version);
  co_return r;
}

asio::awaitable<Reply> put_object(AppState& state, S3Call& call, Request& req) {
  if (auto refused = refuse_unkept_protection(req, call, "PutObject")) co_return std::move(*refused);
  if (auto refused = refuse_unkept_headers(req, "PutObject")) co_return std::move(*refused);
  auto stored = co_await put_object_operation(state, target_of(call), req.headers, body_receiver(state, call, req));
  if (!stored) co_return s3_failure(std::move(stored.error()));
  Reply r = empty_reply(http::status::ok);
  r.msg.set(http::field::etag, "\"" + stored->etag + "\"");
  r.msg.set("x-amz-version-id", stored->version);
  co_return r;
}

asio::awaitable<Reply> abort_multipart_upload(AppState& state, S3Call& call, Request&) {
  S3_STORE(named, upload_of(call));
  if (!named) co_return s3_store_error(named.error());
  S3_STORE(aborted, call.store->abort_upload(call.caller, call.value("uploadId")));
  if (!aborted) co_return s3_store_error(aborted.error());
  co_return empty_reply(http::status::no_content);
}

asio::awaitable<Reply> delete_object(AppState& state, S3Call& call, Request&) {
  auto gone = co_await delete_object_operation(state, target_of(call));
  if (!gone) co_return s3_store_error(gone.error());
  co_return empty_reply(http::status::no_content);
}

asio::awaitable<Reply> list_parts(AppState& state, S3Call& call, Request&) {
  const std::string id = call.value("uploadId");
  S3_STORE(upload, upload_of(call));
  if (!upload) co_return s3_store_error(upload.error());
  co_return xml_ok(list_parts_xml(call.bucket, call.key, id, *upload));
}

// The answer headers a signed GET may set for itself (presigned download links name the file
// name and type this way): each query value replaces that header of the object's answer.
constexpr std::pair<std::string_view, http::field> kResponseOverrides[] = {
    {"response-content-type", http::field::content_type},
    {"response-content-disposition", http::field::content_disposition},
    {"response-cache-control", http::field::cache_control},
    {"response-content-language", http::field::content_language},
    {"response-content-encoding", http::field::content_encoding},
    {"response-expires", http::field::expires},
};

bool header_value_safe(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

std::optional<std::string> version_asked(const S3Call& call) {
  if (!call.has("versionId")) return std::nullopt;
  return call.value("versionId");
}

asio::awaitable<Reply> get_object(AppState& state, S3Call& call, Request& req) {
  // A decoded value could end the header line early and start another one of its own.
  for (const auto& [name, field] : kResponseOverrides)
    if (call.has(name) && !header_value_safe(call.value(name)))
      co_return s3_error_response("InvalidArgument", std::string(name) + " holds a control character", 400);
  const std::optional<std::string> version = version_asked(call);
  S3_STORE(found, call.store->get_object(call.caller, call.bucket, call.key, version));
  if (!found) co_return s3_store_error(found.error());
  if (auto m = visible_header(req.headers, "if-match"); m && !etag_list_matches(*m, found->etag))
    co_return s3_error_response("PreconditionFailed", "the object's ETag does not match If-Match", 412);
  auto answer = object_answer(*call.store, *found, req.headers, req.method == http::verb::head);
  if (!answer) co_return s3_error_response("InternalError", answer.error().message, 500);
  if (answer->msg.result() == http::status::range_not_satisfiable) {
    Reply r = s3_error_response("InvalidRange", "the requested range is outside the object", 416);
    r.msg.set(http::field::content_range, answer->msg[http::field::content_range]);
    co_return r;
  }
  if (answer->msg.result() != http::status::not_modified)
    for (const auto& [name, field] : kResponseOverrides)
      if (call.has(name)) answer->msg.set(field, call.value(name));
  co_return std::move(*answer);
}

// No tags are ever kept, so an object's tag set is empty; clients read it before they copy an
// object (the aws CLI, before a multipart copy) and then have nothing to carry over.
asio::awaitable<Reply> get_object_tagging(AppState& state, S3Call& call, Request&) {
  const std::optional<std::string> version = version_asked(call);
  S3_STORE(found, call.store->get_object(call.caller, call.bucket, call.key, version));
  if (!found) co_return s3_store_error(found.error());
  Reply r = xml_ok(empty_tagging_xml());
  r.msg.set("x-amz-version-id", found->version);
  co_return r;
}

asio::awaitable<Reply> get_bucket_location(AppState&, S3Call&, Request&) { co_return xml_ok(location_xml()); }

asio::awaitable<Reply> list_multipart_uploads(AppState& state, S3Call& call, Request&) {
  S3_STORE(uploads, call.store->list_uploads(call.caller, call.bucket));
  if (!uploads) co_return s3_store_error(uploads.error());
  // Clients find the upload of one key by naming the key as the prefix (the minio client does
  // so before every multipart upload, to resume one left open). As in a listing of objects, an
  // empty delimiter is none and a restricted caller's prefix lies under its tenant's keys.
  std::string prefix = call.value("prefix");
  if (call.caller.restricted() && !prefix.starts_with(call.caller.tenant_prefix())) prefix = call.caller.tenant_prefix() + prefix;
  const std::string delimiter = call.value("delimiter");
  std::vector<objects::Upload> shown;
  std::vector<std::string> common;
  for (auto& u : *uploads) {
    if (!u.key.starts_with(prefix)) continue;
    if (!delimiter.empty())
      if (auto at = u.key.find(delimiter, prefix.size()); at != std::string::npos) {
        std::string rolled = u.key.substr(0, at + delimiter.size());
        if (std::find(common.begin(), common.end(), rolled) == common.end()) common.push_back(std::move(rolled));
        continue;
      }
    shown.push_back(std::move(u));
  }
  std::sort(common.begin(), common.end());
  co_return xml_ok(list_uploads_xml(call.bucket, shown, common));
}

asio::awaitable<Reply> list_objects(AppState& state, S3Call& call, Request&) {
  const std::string prefix = call.value("prefix");
  // An empty delimiter is none (clients send "delimiter=" for a listing of every key).
  std::optional<std::string> delimiter;
  if (!call.value("delimiter").empty()) delimiter = call.value("delimiter");
  const std::uint64_t max_keys = call.has("max-keys") ? decimal_value(call.value("max-keys")).value_or(1000) : 1000;
  const std::string encoding = call.value("encoding-type");
  if (!encoding.empty() && encoding != "url")
    co_return s3_error_response("InvalidArgument", "encoding-type must be url", 400);
  const bool url_encoded = encoding == "url";
  const bool version2 = call.value("list-type") == "2";
  std::string start;
  for (const char* name : {"continuation-token", "start-after", "marker"})
    if (call.has(name)) {
      start = call.value(name);
      // A version 2 page names its successor encoded when the listing is (clients hand the
      // token back as given); start-after and marker are the caller's own keys.
      if (url_encoded && version2 && std::string_view(name) == "continuation-token") start = url_decode_component(start);
      break;
    }
  S3_STORE(listed, call.store->list_objects(call.caller, call.bucket, prefix, delimiter, start, max_keys));
  if (!listed) co_return s3_store_error(listed.error());
  co_return xml_ok(list_objects_xml(call.bucket, prefix, std::to_string(max_keys), *listed, version2, url_encoded));
}

asio::awaitable<Reply> create_bucket(AppState& state, S3Call& call, Request&) {
  S3_STORE(made, bucket_passed(state, call, call.store->create_bucket(call.caller, call.bucket, false)));
  if (!made && made.error().code == "BucketAlreadyExists") co_return empty_reply(http::status::ok);
  if (!made) co_return s3_store_error(made.error());
  Reply r = empty_reply(http::status::ok);
  r.msg.set(http::field::location, "/" + call.bucket);
  co_return r;
}

asio::awaitable<Reply> delete_bucket(AppState& state, S3Call& call, Request&) {
  S3_STORE(gone, bucket_passed(state, call, call.store->delete_bucket(call.caller, call.bucket)));
  if (!gone) co_return s3_store_error(gone.error());
  co_return empty_reply(http::status::no_content);
}

asio::awaitable<Reply> head_bucket(AppState& state, S3Call& call, Request&) {
  S3_STORE(found, call.store->bucket(call.bucket));
  if (!found) co_return s3_store_error(found.error());
  co_return empty_reply(http::status::ok);
}

asio::awaitable<Reply> list_buckets(AppState& state, S3Call& call, Request&) {
  S3_STORE(buckets, call.store->list_buckets());
  if (!buckets) co_return s3_note_error(object_error_note(buckets.error()));
  co_return xml_ok(list_buckets_xml(call.database, *buckets));
}

// A body read whole answers to the digests sent with it, as a streamed one does: the signature
// covers x-amz-content-sha256, not the bytes, so a part list changed on the way (a part left
// out) would otherwise join another object under a valid signature.
std::optional<Reply> collected_body_refusal(const Request& req, std::string_view body) {
  const std::string_view payload_hash = visible_header(req.headers, "x-amz-content-sha256").value_or("");
  if (auto refused = malformed_payload_hash(payload_hash)) return refused;
  // A body read whole is not decoded from aws-chunked: its chunk signatures would go unchecked.
  if (payload_hash.starts_with("STREAMING-"))
    return s3_error_response("NotImplemented", "the payload form " + std::string(payload_hash) + " is not supported here", 501);
  if (is_hex64(payload_hash) && lower(payload_hash) != sha256_hex(body))
    return s3_error_response("XAmzContentSHA256Mismatch", "the x-amz-content-sha256 header does not match the body", 400);
  if (auto md5 = visible_header(req.headers, "content-md5")) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(body.data(), body.size(), digest, &n, EVP_md5(), nullptr);
    auto given = base64_decode_standard(trim_ascii_space(*md5));
    if (!given || *given != std::string(reinterpret_cast<const char*>(digest), n))
      return s3_error_response("BadDigest", "the body does not match its Content-MD5", 400);
  }
  return std::nullopt;
}

// ---- the table ---------------------------------------------------------------------------------

enum class S3Level : std::uint8_t { service, bucket, object };

// What a row does with the request body.
enum class S3Body : std::uint8_t { none, streamed, collected };

// One served operation. A request takes the first row of its level and verb whose `selects`
// are all in its query, whose other query names are all among `params`, and whose
// `copies` says whether x-amz-copy-source is sent. Query names no row knows (acl, tagging,
// policy, versioning, ...) are answered 501 and reach no handler, so nothing is changed.
// The guarded headers (conditions and ranges of copies) must be among the row's `honours`.
struct S3Operation {
  std::string_view name;
  S3Level level;
  http::verb verb;
  std::array<std::string_view, 2> selects;
  bool copies;
  std::string_view params;   // space-separated query names besides the selecting ones
  std::string_view honours;  // space-separated guarded headers it evaluates
  S3Body body;
  asio::awaitable<Reply> (*handler)(AppState&, S3Call&, Request&);
};

using V = http::verb;
using L = S3Level;
constexpr std::string_view kListParams = "prefix delimiter max-keys marker start-after continuation-token list-type "
                                         "fetch-owner encoding-type";
constexpr std::string_view kGetParams = "versionId response-content-type response-content-disposition "
                                        "response-cache-control response-content-language "
                                        "response-content-encoding response-expires";
constexpr std::string_view kGetConditions = "if-match if-none-match";
constexpr std::string_view kCopyConditions = "x-amz-copy-source-if-match x-amz-copy-source-if-none-match";
constexpr std::string_view kPartCopyHeaders =
    "x-amz-copy-source-if-match x-amz-copy-source-if-none-match x-amz-copy-source-range";

constexpr S3Operation kS3Operations[] = {
    {"CreateMultipartUpload", L::object, V::post, {"uploads"}, false, "", "", S3Body::none, create_multipart_upload},
    {"CompleteMultipartUpload", L::object, V::post, {"uploadId"}, false, "", "", S3Body::collected, complete_multipart_upload},
    {"UploadPartCopy", L::object, V::put, {"partNumber", "uploadId"}, true, "", kPartCopyHeaders, S3Body::none, upload_part_copy},
    {"UploadPart", L::object, V::put, {"partNumber", "uploadId"}, false, "", "", S3Body::streamed, upload_part},
    {"CopyObject", L::object, V::put, {}, true, "", kCopyConditions, S3Body::none, copy_object},
    {"PutObject", L::object, V::put, {}, false, "", "", S3Body::streamed, put_object},
    {"AbortMultipartUpload", L::object, V::delete_, {"uploadId"}, false, "", "", S3Body::none, abort_multipart_upload},
    {"DeleteObject", L::object, V::delete_, {}, false, "", "", S3Body::none, delete_object},
    {"ListParts", L::object, V::get, {"uploadId"}, false, "max-parts", "", S3Body::none, list_parts},
    {"GetObjectTagging", L::object, V::get, {"tagging"}, false, "versionId", "", S3Body::none, get_object_tagging},
    {"GetObject", L::object, V::get, {}, false, kGetParams, kGetConditions, S3Body::none, get_object},
    {"HeadObject", L::object, V::head, {}, false, kGetParams, kGetConditions, S3Body::none, get_object},
    {"GetBucketLocation", L::bucket, V::get, {"location"}, false, "", "", S3Body::none, get_bucket_location},
    {"ListMultipartUploads", L::bucket, V::get, {"uploads"}, false, "max-uploads prefix delimiter", "", S3Body::none, list_multipart_uploads},
    {"ListObjects", L::bucket, V::get, {}, false, kListParams, "", S3Body::none, list_objects},
    {"CreateBucket", L::bucket, V::put, {}, false, "", "", S3Body::none, create_bucket},
    {"DeleteBucket", L::bucket, V::delete_, {}, false, "", "", S3Body::none, delete_bucket},
    {"HeadBucket", L::bucket, V::head, {}, false, "", "", S3Body::none, head_bucket},
    {"ListBuckets", L::service, V::get, {}, false, "", "", S3Body::none, list_buckets},
};

// Headers that change what an operation means; one the row does not evaluate is refused
// rather than ignored.
constexpr std::string_view kGuardedHeaders[] = {
    "if-match", "if-none-match", "if-modified-since", "if-unmodified-since",
    "x-amz-copy-source-if-match", "x-amz-copy-source-if-none-match",
    "x-amz-copy-source-if-modified-since", "x-amz-copy-source-if-unmodified-since",
    "x-amz-copy-source-range",
};

bool listed_in(std::string_view words, std::string_view word) {
  for (std::size_t at = 0; at < words.size();) {
    auto space = words.find(' ', at);
    if (words.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at) == word) return true;
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return false;
}

bool selects_name(const S3Operation& op, std::string_view name) {
  return std::find(op.selects.begin(), op.selects.end(), name) != op.selects.end() && !name.empty();
}

// Query names that take part in choosing the operation: not the presigned-URL parameters, not
// the operation hint some SDKs add.
std::vector<std::string> operation_names(const S3Call& call) {
  std::vector<std::string> out;
  for (const auto& [name, value] : call.query) {
    if (name.empty() || name == "x-id" || lower(name).starts_with("x-amz-")) continue;
    out.push_back(name);
  }
  return out;
}

std::string_view level_text(S3Level level) {
  return level == L::object ? "an object" : level == L::bucket ? "a bucket" : "the service";
}

asio::awaitable<Reply> dispatch(AppState& state, S3Call& call, Request& req) {
  const S3Level level = !call.key.empty() ? L::object : !call.bucket.empty() ? L::bucket : L::service;
  const bool copies = req.headers.find("x-amz-copy-source") != req.headers.end();
  const std::vector<std::string> names = operation_names(call);
  for (const S3Operation& op : kS3Operations) {
    if (op.level != level || op.verb != req.method || op.copies != copies) continue;
    bool fits = true;
    for (std::string_view s : op.selects)
      if (!s.empty() && !call.has(s)) fits = false;
    for (const auto& n : names)
      if (!selects_name(op, n) && !listed_in(op.params, n)) fits = false;
    if (!fits) continue;
    for (std::string_view h : kGuardedHeaders)
      if (req.headers.find(h) != req.headers.end() && !listed_in(op.honours, h))
        co_return s3_error_response("NotImplemented", "the " + std::string(h) + " header is not supported on " +
                                                          std::string(op.name), 501);
    if (op.body == S3Body::collected) {
      call.body = co_await collect_body_limited(req, kCompleteBodyLimit);
      if (call.body)
        if (auto refused = collected_body_refusal(req, *call.body)) co_return std::move(*refused);
    }
    co_return co_await op.handler(state, call, req);
  }
  // A name that no row of the level knows is a subresource this front does not serve.
  for (const auto& n : names) {
    bool known = false;
    for (const S3Operation& op : kS3Operations)
      if (op.level == level && (selects_name(op, n) || listed_in(op.params, n))) known = true;
    if (!known)
      co_return s3_error_response("NotImplemented", "?" + n + " is not supported on " + std::string(level_text(level)), 501);
  }
  if (!names.empty() || copies)
    co_return s3_error_response("NotImplemented", "this operation is not supported on " + std::string(level_text(level)), 501);
  co_return s3_error_response("MethodNotAllowed", "not supported on " + std::string(level_text(level)), 405);
}

struct KeyFound {
  std::optional<ResolvedKey> key;
};

asio::awaitable<Reply> s3_request(std::shared_ptr<AppState> state, Request& req) {
  S3Call call;
  std::string_view rest = req.path;
  if (rest.starts_with("/s3")) rest.remove_prefix(3);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  auto slash = rest.find('/');
  call.bucket = std::string(rest.substr(0, slash));
  // A key whose bytes are not UTF-8 is refused once the caller is known: folded into
  // replacement characters it would name another key.
  if (slash != std::string_view::npos) call.key = url_decode_bytes(rest.substr(slash + 1));
  const bool key_is_text = valid_utf8(call.key);
  if (req.target.find('?') != std::string::npos) call.pairs = parse_query_pairs(req.query);
  for (const auto& [k, v] : call.pairs) call.query[k] = v;

  const std::string payload_hash(visible_header(req.headers, "x-amz-content-sha256").value_or("UNSIGNED-PAYLOAD"));
  auto signed_request = read_signed_request(req.headers, call.pairs, payload_hash, now_seconds());
  if (!signed_request) co_return s3_refusal(signed_request.error());
  call.signed_request = std::move(*signed_request);

  if (!state->engine) co_return s3_error_response("SignatureDoesNotMatch", "unknown access key id", 403);
  const std::string key_id = call.signed_request.access_key_id;
  // Wrong signatures count per client address and access key id; a locked-out address is
  // refused for that key before anything is looked up, and only for that key.
  const std::string lock_key = login_lockout_key("s3", lockout_address(req), key_id);
  if (!state->failed_attempts->begin_login(lock_key))
    co_return s3_error_response("AccessDenied", too_many_attempts_note().message, 403);
  auto lookup = [state, key_id] { return KeyFound{state->engine->find_key_by_id(key_id)}; };
  KeyFound found = co_await on_blocking_pool(*state->blocking, std::move(lookup));
  if (!found.key || found.key->key.revoked_at) {
    // Not counted: a key id no key has holds no secret to guess, and counted, every id a
    // client makes up (as long as the header allows) would be kept for the whole window.
    state->failed_attempts->login_accepted(lock_key);
    co_return s3_error_response("SignatureDoesNotMatch", "unknown access key id", 403);
  }

  // The canonical URI is the path as the client sent it: clients sign the path they encoded
  // once, and encoding it again would refuse keys with a space, "+", "%" or UTF-8.
  const std::string secret = derive_s3_secret(state->token_secret, found.key->key.id);
  call.signing_key = signing_key(secret, call.signed_request);
  auto signature_for = [&](std::string_view uri, std::optional<std::string_view> host) {
    return hex_hmac(call.signing_key,
                    string_to_sign(call.signed_request, canonical_request(req.method_text, uri, call.pairs, req.headers,
                                                                          call.signed_request, host)));
  };
  bool matches = constant_time_eq(signature_for(req.path, std::nullopt), call.signed_request.signature);
  // s3cmd, given an endpoint with a path, signs the path without it and names the endpoint's
  // path as part of the host ("host:port/s3"). Only that exact form is tried besides the
  // standard one; every other part of the canonical request is checked the same way.
  if (!matches && req.path.starts_with("/s3/")) {
    if (auto h = visible_header(req.headers, "host")) {
      const std::string host = std::string(*h) + "/s3";
      matches = constant_time_eq(signature_for(std::string_view(req.path).substr(3), host),
                                 call.signed_request.signature);
    }
  }
  if (!matches) {
    state->failed_attempts->login_refused(lock_key);
    co_return s3_error_response("SignatureDoesNotMatch", "the request signature does not match", 403);
  }
  state->failed_attempts->login_accepted(lock_key);
  if (!key_is_text) co_return s3_error_response("InvalidURI", "object keys are UTF-8 text; this key is not", 400);
  if (auto name = unsigned_amz_header(req.headers, call.signed_request))
    co_return s3_error_response("AccessDenied", "the header " + *name + " is not signed", 403);

  if (!found.key->database)
    co_return s3_error_response("AccessDenied", "server keys are not S3 credentials; use a database's", 403);
  call.database = *found.key->database;
  call.caller = objects::ObjectCaller{found.key->key.tenant, found.key->key.admin, true, true};
  AppState* s = state.get();
  const std::string* db = &call.database;
  auto open = [s, db] { return object_store_for(*s, *db); };
  auto store = co_await on_blocking_pool(*state->blocking, std::move(open));
  if (!store) co_return s3_note_error(store.error());
  call.store = std::move(*store);

  co_return co_await dispatch(*state, call, req);
}

}  // namespace

Handler s3_route_handler(std::shared_ptr<AppState> state) {
  return [state](Request& req) -> asio::awaitable<Reply> {
    Reply r = co_await s3_request(state, req);
    // S3 clients read the server's clock from Date: a refusal for a skewed request time is
    // how an SDK learns its offset for the requests that follow; without it every one is refused.
    if (r.msg.find(http::field::date) == r.msg.end()) r.msg.set(http::field::date, http_date_now());
    co_return r;
  };
}

}  // namespace tarvik::server
