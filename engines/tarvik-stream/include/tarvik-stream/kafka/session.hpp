#pragma once

// One Kafka connection's session: request framing, version checks, ApiVersions, SASL PLAIN
// and the answers given before authentication. The connection task owns the session and hands
// it one whole frame (without its size prefix) at a time; the outcome says what to do next.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tarvik-stream/error.hpp"
#include "tarvik-stream/record.hpp"
#include "tarvik-stream/wakeup.hpp"

namespace tarvik::stream {

class StreamLog;

struct ApiRange {
  std::int16_t api_key, min_version, max_version;
};

// The served APIs, in the order of the ApiVersions answer.
inline constexpr std::array<ApiRange, 30> SUPPORTED_API_VERSIONS = {{
    {0, 0, 7},  {1, 0, 11}, {2, 0, 5},  {3, 0, 8},  {8, 0, 7},  {9, 0, 5},  {10, 0, 2}, {11, 0, 5},
    {12, 0, 3}, {13, 0, 3}, {14, 0, 3}, {15, 0, 4}, {16, 0, 2}, {17, 0, 1}, {18, 0, 3}, {19, 0, 4},
    {20, 0, 3}, {21, 0, 1}, {22, 0, 1}, {24, 0, 1}, {25, 0, 1}, {26, 0, 1}, {28, 0, 2}, {32, 0, 2},
    {33, 0, 1}, {36, 0, 1}, {37, 0, 1}, {42, 0, 1}, {44, 0, 0}, {47, 0, 0},
}};

// Said when a secret is refused: in the SaslAuthenticate answer, or in the log where the
// exchange has no answer to carry it.
inline constexpr const char* KAFKA_LOGIN_REFUSED = "Authentication failed: use a database's connection secret as the password";

struct RequestHeader {
  std::int16_t api_key = 0;
  std::int16_t api_version = 0;
  std::int32_t correlation_id = 0;
  std::optional<std::string> client_id;
  std::size_t length = 0;  // bytes the header took; the body starts here
};

namespace outcome {
struct Respond {
  Bytes frame;  // size prefix included
};
struct NoResponse {};
struct Authenticate {
  std::string user;
  std::string secret;
  std::int32_t correlation_id;
  std::int16_t api_version;
  // The token came as a bare frame after a version 0 handshake: it is answered with an empty
  // token, and a refused one closes the connection, as such clients expect.
  bool bare_token = false;
};
struct AwaitGroup {
  std::shared_ptr<Wakeup> wake;
  std::uint64_t seen;  // the handle's generation when the wait was decided
};
struct AwaitRecords {
  std::chrono::nanoseconds wait;
};
struct Close {
  std::string reason;  // for the log, when the close refuses a login; never sent
};
}  // namespace outcome

using KafkaOutcome = std::variant<outcome::Respond, outcome::NoResponse, outcome::Authenticate, outcome::AwaitGroup,
                                  outcome::AwaitRecords, outcome::Close>;

class KafkaSession {
 public:
  KafkaSession(std::string client_host, std::string advertised_host, std::int32_t advertised_port,
               std::string cluster_id)
      : client_host(std::move(client_host)),
        advertised_host(std::move(advertised_host)),
        advertised_port(advertised_port),
        cluster_id(std::move(cluster_id)) {}

  // Ends a SaslAuthenticate exchange once the secret was judged; returns the answer frame.
  Bytes finish_authentication(StreamResult<std::pair<std::shared_ptr<StreamLog>, std::string>> result,
                              std::int32_t correlation_id, std::int16_t api_version);
  // Ends the exchange of a bare token: the size-prefixed empty token on success, nothing on
  // failure, where the connection is closed.
  std::optional<Bytes> finish_token_authentication(
      StreamResult<std::pair<std::shared_ptr<StreamLog>, std::string>> result);

  std::string client_id;
  std::string client_host;
  std::string advertised_host;
  std::int32_t advertised_port;
  std::string cluster_id;
  std::optional<std::string> database;
  std::shared_ptr<StreamLog> stream_log;  // present once authenticated
  // A JoinGroup without member id (versions 0-3) that is waiting: the group, the member the
  // coordinator made for it and the generation it waits in, so that handling the same request
  // again completes that member's join instead of adding another member.
  struct PendingJoin {
    std::string group_id;
    std::string member_id;
    std::int32_t generation = 0;
  };
  std::optional<PendingJoin> pending_join;
  // The group members (group id, member id) this connection joined or kept up with a sync or a
  // heartbeat, and has not seen leave or lapse. A connection closed because its login no
  // longer holds takes them out of their groups, so that the others rebalance then rather than
  // once the sessions lapse; a connection that merely ends leaves them to their sessions, as a
  // client's may come back over another connection.
  std::set<std::pair<std::string, std::string>> group_members;
  // A version 0 handshake chose PLAIN: the next frame is the token itself, with no request
  // header around it.
  bool bare_token_next = false;
};

// `retry` is set only when a Fetch is handled again after its wait ran out.
KafkaOutcome handle_kafka_request(KafkaSession& session, ByteView frame, bool retry);
KafkaOutcome dispatch_kafka_request(KafkaSession& session, const std::shared_ptr<StreamLog>& log,
                                    const RequestHeader& header, ByteView body, bool retry);

// True when the frame is a Produce request of an authenticated session at a served version:
// such requests, when several arrived together, may be handled together.
bool joins_produce_group(const KafkaSession& session, ByteView frame);
// Requests that each passed joins_produce_group, handled as one so that their appends share
// commits: one outcome per request, in order, followed by Close when one could not be read
// (those after it are not handled, as they would not have been one at a time).
std::vector<KafkaOutcome> handle_produce_together(KafkaSession& session, std::span<const ByteView> frames);

StreamResult<RequestHeader> parse_request_header(ByteView frame);
Bytes frame_response(std::int32_t correlation_id, ByteView body);

Bytes api_versions_response(std::int16_t api_version);
Bytes api_versions_error_response();
Bytes unauthenticated_response(std::int16_t api_key, std::int16_t api_version, ByteView body);
Bytes sasl_authenticate_response(std::int16_t api_version, const std::optional<std::string>& message,
                                 std::int16_t error_code);

}  // namespace tarvik::stream
