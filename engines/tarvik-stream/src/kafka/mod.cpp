// Request framing and the version and authentication gates in front of every API case.

#include <algorithm>

#include "tarvik-stream/kafka/codec.hpp"
#include "kafka/produce.hpp"
#include "tarvik-stream/kafka/session.hpp"
#include "tarvik-stream/log.hpp"

namespace tarvik::stream {

namespace {

// Takes one frame off a connection, parses its header, refuses versions outside the supported
// table and answers the handshake, version and login calls here; other calls are dispatched only
// once the session holds a stream log. Login takes two steps: an Authenticate outcome hands the
// credentials to the caller, whose result comes back through finish_authentication or
// finish_token_authentication, and these set the log that opens the gate. Produce frames can also
// be taken as a group, with joins_produce_group choosing them and handle_produce_together running
// them.
constexpr std::uint8_t kUnsupportedVersionBody[] = {0, 0, 0, 0, 0, 35};

// Both ends of a range are inclusive, and a key that is not in the table is refused in every
// version.
bool served(std::int16_t key, std::int16_t version) {
  return std::any_of(SUPPORTED_API_VERSIONS.begin(), SUPPORTED_API_VERSIONS.end(), [&](const ApiRange& r) {
    return r.api_key == key && r.min_version <= version && version <= r.max_version;
  });
}

outcome::Respond respond(std::int32_t correlation_id, ByteView body) { return {frame_response(correlation_id, body)}; }

// Handshake versions 0 and 1 share one layout; only the error code tells success from failure.
Bytes sasl_handshake_response(ByteView body) {
  KafkaReader r(body);
  auto mech = r.read_nullable_string();
  // An unreadable body, a null name and any other mechanism all count as a refusal; the comparison
  // is case-sensitive.
  bool plain = mech && *mech && **mech == "PLAIN";
  KafkaWriter w;
  w.write_i16(plain ? 0 : 33);
  w.write_i32(1);
  w.write_string("PLAIN");
  return std::move(w).finish();
}

// The pieces of a PLAIN token split at every zero byte; empty pieces count.
std::vector<ByteView> plain_pieces(ByteView b) {
  std::vector<ByteView> pieces;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is closed without a zero after it: the bytes
  // a 0 b 0 c give three pieces, and an empty input gives one empty piece.
  for (std::size_t i = 0; i <= b.size(); ++i) {
    if (i == b.size() || b[i] == 0) {
      // The pieces are views into the input, so the frame must outlive them.
      pieces.emplace_back(b.data() + start, i - start);
      start = i + 1;
    }
  }
  return pieces;
}

constexpr const char* kPlainShape = "PLAIN credentials are authzid\\0user\\0secret";

KafkaOutcome sasl_authenticate(const RequestHeader& h, ByteView body) {
  KafkaReader r(body);
  auto auth = r.read_nullable_bytes();
  // A token that is null or unreadable closes the connection, while one with too few pieces gets
  // an error answer below.
  if (!auth || !*auth) return outcome::Close{};
  auto pieces = plain_pieces(**auth);
  if (pieces.size() < 3)
    return respond(h.correlation_id,
                   sasl_authenticate_response(h.api_version, kPlainShape, 58));
  return outcome::Authenticate{utf8_lossy(pieces[1]), utf8_lossy(pieces[2]), h.correlation_id, h.api_version};
}

// The whole frame is the token; a malformed one closes, since this exchange has no error answer.
KafkaOutcome bare_plain_token(ByteView frame) {
  auto pieces = plain_pieces(frame);
  if (pieces.size() < 3) return outcome::Close{kPlainShape};
  // A bare token has no header, so there is no correlation id or version to pass on and both are
  // 0. The last field is set only here, which tells this outcome from the one sasl_authenticate
  // returns.
  return outcome::Authenticate{utf8_lossy(pieces[1]), utf8_lossy(pieces[2]), 0, 0, true};
}

}  // namespace

// Puts the length and the correlation id in front of the body, most significant byte first. The
// length counts the correlation id but not itself: a body of 6 bytes gives a length of 10 in a
// frame of 14 bytes.
Bytes frame_response(std::int32_t correlation_id, ByteView body) {
  Bytes out;
  out.reserve(body.size() + 8);
  auto put = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  put(static_cast<std::uint32_t>(body.size() + 4));
  put(static_cast<std::uint32_t>(correlation_id));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

StreamResult<RequestHeader> parse_request_header(ByteView frame) {
  // The fixed fields alone take 8 bytes: 2 for the key, 2 for the version and 4 for the
  // correlation id.
  if (frame.size() < 8) return std::unexpected(request_ends_early());
  KafkaReader r(frame);
  RequestHeader h;
  h.api_key = TARVIK_TRY(r.read_i16());
  h.api_version = TARVIK_TRY(r.read_i16());
  h.correlation_id = TARVIK_TRY(r.read_i32());
  h.client_id = TARVIK_TRY(r.read_nullable_string());
  // These headers end in tagged fields. They must be skipped before the position is taken, because
  // callers cut the body off at h.length.
  if (h.api_key == 18 && h.api_version >= 3) TARVIK_TRY(r.skip_tagged_fields(true));
  h.length = r.position();
  return h;
}

// The order of the gates matters. A bare token has no header, so it is taken before any parsing;
// the version is checked before a body is read, since the layout depends on it; and keys 17, 18
// and 36 are handled before the log is looked at, because a client needs them to log in.
KafkaOutcome handle_kafka_request(KafkaSession& session, ByteView frame, bool retry) {
  if (session.bare_token_next) {
    // Cleared first, so that exactly one frame is read as a token, whatever comes of it.
    session.bare_token_next = false;
    return bare_plain_token(frame);
  }
  auto parsed = parse_request_header(frame);
  if (!parsed) return outcome::Close{};
  const RequestHeader& h = *parsed;
  // A null client id keeps the one from an earlier request.
  if (h.client_id) session.client_id = *h.client_id;
  if (!served(h.api_key, h.api_version)) {
    if (h.api_key == 18) return respond(h.correlation_id, api_versions_error_response());
    return respond(h.correlation_id, kUnsupportedVersionBody);
  }
  ByteView body = frame.subspan(h.length);
  switch (h.api_key) {
    case 17: {
      Bytes answer = sasl_handshake_response(body);
      // Error code 0 chose PLAIN; in version 0 the token then follows without a header.
      session.bare_token_next = h.api_version == 0 && answer[0] == 0 && answer[1] == 0;
      return respond(h.correlation_id, answer);
    }
    case 18: return respond(h.correlation_id, api_versions_response(h.api_version));
    case 36: return sasl_authenticate(h, body);
    default: break;
  }
  if (session.stream_log) {
    auto log = session.stream_log;  // the case may rebind nothing, but keep the log alive throughout
    return dispatch_kafka_request(session, log, h, body, retry);
  }
  return respond(h.correlation_id, unauthenticated_response(h.api_key, h.api_version, body));
}

// Reads the key and version straight from the first four bytes, so 0 0 0 7 is key 0, version 7.
// The full header is parsed last, and only for a served produce request.
bool joins_produce_group(const KafkaSession& session, ByteView frame) {
  if (!session.stream_log || frame.size() < 8) return false;
  const auto key = static_cast<std::int16_t>(frame[0] << 8 | frame[1]);
  const auto version = static_cast<std::int16_t>(frame[2] << 8 | frame[3]);
  return key == 0 && served(key, version) && parse_request_header(frame).has_value();
}

// Expects frames that joins_produce_group accepted: the log is used without a null check and
// versions are not checked again.
std::vector<KafkaOutcome> handle_produce_together(KafkaSession& session, std::span<const ByteView> frames) {
  std::vector<kafka::ProduceFrame> parsed;
  parsed.reserve(frames.size());
  for (ByteView f : frames) {
    auto h = parse_request_header(f);
    if (!h) break;
    if (h->client_id) session.client_id = *h->client_id;
    parsed.push_back({*h, f.subspan(h->length)});
  }
  auto log = session.stream_log;
  auto out = kafka::produce_together(*log, parsed);
  // Fewer parsed headers than frames means that one could not be read, which closes the
  // connection. If produce_together already ended with a Close for an unreadable body, no second
  // one is added.
  if (parsed.size() < frames.size() && (out.empty() || !std::holds_alternative<outcome::Close>(out.back())))
    out.emplace_back(outcome::Close{});
  return out;
}

// Sets the log and the database only on success; after a failure the session keeps what it had.
Bytes KafkaSession::finish_authentication(StreamResult<std::pair<std::shared_ptr<StreamLog>, std::string>> result,
                                          std::int32_t correlation_id, std::int16_t api_version) {
  // A failure of the server's own (a stream log that cannot be opened) is named with its code;
  // a refusal that says why (a locked-out address) says so; any other gets the one text.
  if (!result && result.error().kind() != StreamError::Kind::SASL_AUTHENTICATION_FAILED)
    return frame_response(correlation_id, sasl_authenticate_response(api_version, result.error().text(),
                                                                     result.error().kafka_code()));
  // A refusal with the text "locked" is answered as "Authentication failed: locked"; one without
  // text gets KAFKA_LOGIN_REFUSED.
  if (!result)
    return frame_response(correlation_id,
                          sasl_authenticate_response(api_version,
                                                     result.error().text().empty()
                                                         ? std::string(KAFKA_LOGIN_REFUSED)
                                                         : "Authentication failed: " + result.error().text(),
                                                     58));
  stream_log = std::move(result->first);
  database = std::move(result->second);
  return frame_response(correlation_id, sasl_authenticate_response(api_version, std::nullopt, 0));
}

// This exchange has no layout for errors, so a failure gives no bytes at all. Success is a bare
// zero length, with no correlation id.
std::optional<Bytes> KafkaSession::finish_token_authentication(
    StreamResult<std::pair<std::shared_ptr<StreamLog>, std::string>> result) {
  if (!result) return std::nullopt;
  stream_log = std::move(result->first);
  database = std::move(result->second);
  return Bytes{0, 0, 0, 0};
}

Bytes sasl_authenticate_response(std::int16_t api_version, const std::optional<std::string>& message,
                                 std::int16_t error_code) {
  KafkaWriter w;
  w.write_i16(error_code);
  w.write_nullable_string(message);
  // Empty auth bytes, as PLAIN has no further server message; from version 1 a session lifetime of
  // 0 follows.
  w.write_i32(0);
  if (api_version >= 1) w.write_i64(0);
  return std::move(w).finish();
}

Bytes api_versions_response(std::int16_t api_version) {
  KafkaWriter w;
  w.write_i16(0);
  bool flexible = api_version >= 3;
  // The flexible layout stores array lengths as a varint of the count plus one, so 18 entries are
  // written as 19. A single byte holds this only up to 126 entries.
  if (flexible) w.write_i8(static_cast<std::int8_t>(SUPPORTED_API_VERSIONS.size() + 1));
  else w.write_i32(static_cast<std::int32_t>(SUPPORTED_API_VERSIONS.size()));
  for (const auto& e : SUPPORTED_API_VERSIONS) {
    w.write_i16(e.api_key);
    w.write_i16(e.min_version);
    w.write_i16(e.max_version);
    // An empty tagged-field section, which closes each entry and, further down, the whole answer.
    if (flexible) w.write_i8(0);
  }
  if (api_version >= 1) w.write_i32(0);
  if (flexible) w.write_i8(0);
  return std::move(w).finish();
}

// Uses the version 0 layout whatever version was asked for, so that a client that is too new can
// still read the ranges and try again with a lower version.
Bytes api_versions_error_response() {
  KafkaWriter w;
  w.write_i16(35);
  w.write_i32(static_cast<std::int32_t>(SUPPORTED_API_VERSIONS.size()));
  for (const auto& e : SUPPORTED_API_VERSIONS) {
    w.write_i16(e.api_key);
    w.write_i16(e.min_version);
    w.write_i16(e.max_version);
  }
  return std::move(w).finish();
}

// Metadata gets an answer in its own layout, with no brokers and an error code on each topic it
// named; every other key gets the same six bytes.
Bytes unauthenticated_response(std::int16_t api_key, std::int16_t api_version, ByteView body) {
  KafkaWriter w;
  if (api_key != 3) {
    w.write_i32(0);
    w.write_i16(58);
    return std::move(w).finish();
  }
  if (api_version >= 3) w.write_i32(0);
  w.write_i32(0);
  if (api_version >= 2) w.write_i16(-1);
  if (api_version >= 1) w.write_i32(-1);
  KafkaReader r(body);
  auto count = r.read_i32();
  // An unreadable, null or negative count is answered with no topics.
  std::int32_t n = count && *count > 0 ? *count : 0;
  // Each named topic takes at least two bytes of the request, which bounds a claimed count.
  n = static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(n), r.remaining() / 2));
  // With 10 bytes left, a claimed count of 1000 becomes 5.
  w.write_i32(n);
  for (std::int32_t i = 0; i < n; ++i) {
    auto name = r.read_nullable_string();
    w.write_i16(29);
    // A name that cannot be read becomes an empty string, so the number of entries still matches
    // the count already written.
    w.write_string(name && *name ? **name : std::string());
    if (api_version >= 1) w.write_i8(0);
    w.write_i32(0);
    if (api_version >= 8) w.write_i32(0);
  }
  if (api_version >= 8) w.write_i32(0);
  return std::move(w).finish();
}

}  // namespace tarvik::stream
