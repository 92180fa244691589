// The dispatch table: API key -> case. A case that passes up a StreamError closes the
// connection; that is also how a body that cannot be decoded ends.

#include <array>

#include "kafka/apis.hpp"

namespace tarvik::stream {

namespace {

using kafka::ApiCase;

// Slots not assigned here stay null, which marks the key as unsupported. A key above 47 needs a
// larger array, here, in kCases and in the bound checked by dispatch_kafka_request.
constexpr std::array<ApiCase, 48> make_table() {
  std::array<ApiCase, 48> t{};
  t[0] = kafka::produce;
  t[1] = kafka::fetch;
  t[2] = kafka::list_offsets;
  t[3] = kafka::metadata;
  t[8] = kafka::offset_commit;
  t[9] = kafka::offset_fetch;
  t[10] = kafka::find_coordinator;
  t[11] = kafka::join_group;
  t[12] = kafka::heartbeat;
  t[13] = kafka::leave_group;
  t[14] = kafka::sync_group;
  t[15] = kafka::describe_groups;
  t[16] = kafka::list_groups;
  t[19] = kafka::create_topics;
  t[20] = kafka::delete_topics;
  t[21] = kafka::delete_records;
  t[22] = kafka::init_producer_id;
  t[24] = kafka::add_partitions_to_txn;
  t[25] = kafka::add_offsets_to_txn;
  t[26] = kafka::end_txn;
  t[28] = kafka::txn_offset_commit;
  t[32] = kafka::describe_configs;
  t[33] = kafka::alter_configs;
  t[37] = kafka::create_partitions;
  t[42] = kafka::delete_groups;
  t[44] = kafka::incremental_alter_configs;
  t[47] = kafka::offset_delete;
  return t;
}

constexpr std::array<ApiCase, 48> kCases = make_table();

}  // namespace

// Runs the case for one request and turns its result into what the connection should do next. The
// retry flag goes through to the case: fetch answers at once when it is set instead of asking to
// wait again.
KafkaOutcome dispatch_kafka_request(KafkaSession& session, const std::shared_ptr<StreamLog>& log,
                                    const RequestHeader& header, ByteView body, bool retry) {
  static constexpr std::uint8_t kUnsupported[] = {0, 0, 0, 0, 0, 35};
  // The key is signed, so both bounds are tested before it indexes the table.
  if (header.api_key < 0 || header.api_key >= 48 || !kCases[header.api_key])
    return outcome::Respond{frame_response(header.correlation_id, kUnsupported)};
  KafkaReader in(body);
  kafka::ApiContext ctx{session, *log, header, in, retry};
  auto result = kCases[header.api_key](ctx);
  if (!result) return outcome::Close{};
  return std::visit(
      [&](auto&& v) -> KafkaOutcome {
        using T = std::decay_t<decltype(v)>;
        // Encoded bytes get the correlation id and are sent. Another outcome, such as the
        // AwaitRecords from fetch, passes through unchanged.
        if constexpr (std::is_same_v<T, Bytes>) return outcome::Respond{frame_response(header.correlation_id, v)};
        else return std::move(v);
      },
      std::move(*result));
}

}  // namespace tarvik::stream
