#pragma once

// What one API case sees and may end in. Each case lives in its own file under kafka/ and
// is listed in the dispatch table of dispatch.cpp.

#include <variant>

#include "tarvik-stream/kafka/codec.hpp"
#include "tarvik-stream/kafka/session.hpp"

namespace tarvik::stream::kafka {

struct ApiContext {
  KafkaSession& session;
  StreamLog& log;
  const RequestHeader& header;
  KafkaReader& in;
  bool retry;
  std::int16_t version() const { return header.api_version; }
};

using CaseResult = std::variant<Bytes, outcome::NoResponse, outcome::AwaitGroup, outcome::AwaitRecords>;
using ApiCase = StreamResult<CaseResult> (*)(ApiContext&);

// After a request that named `member` of `group`: every answer of the coordinator but
// UNKNOWN_MEMBER_ID means that the group holds the member, now kept up by this connection.
template <class T>
void note_group_member(KafkaSession& session, const std::string& group, const std::string& member,
                       const StreamResult<T>& answer) {
  if (answer || answer.error().kind() != StreamError::Kind::UNKNOWN_MEMBER_ID)
    session.group_members.emplace(group, member);
  else
    session.group_members.erase({group, member});
}

// The cases, one per API key (defined in the file named after the API).
StreamResult<CaseResult> produce(ApiContext&);
StreamResult<CaseResult> fetch(ApiContext&);
StreamResult<CaseResult> list_offsets(ApiContext&);
StreamResult<CaseResult> metadata(ApiContext&);
StreamResult<CaseResult> offset_commit(ApiContext&);
StreamResult<CaseResult> offset_fetch(ApiContext&);
StreamResult<CaseResult> find_coordinator(ApiContext&);
StreamResult<CaseResult> join_group(ApiContext&);
StreamResult<CaseResult> heartbeat(ApiContext&);
StreamResult<CaseResult> leave_group(ApiContext&);
StreamResult<CaseResult> sync_group(ApiContext&);
StreamResult<CaseResult> describe_groups(ApiContext&);
StreamResult<CaseResult> list_groups(ApiContext&);
StreamResult<CaseResult> create_topics(ApiContext&);
StreamResult<CaseResult> delete_topics(ApiContext&);
StreamResult<CaseResult> delete_records(ApiContext&);
StreamResult<CaseResult> init_producer_id(ApiContext&);
StreamResult<CaseResult> add_partitions_to_txn(ApiContext&);
StreamResult<CaseResult> add_offsets_to_txn(ApiContext&);
StreamResult<CaseResult> end_txn(ApiContext&);
StreamResult<CaseResult> txn_offset_commit(ApiContext&);
StreamResult<CaseResult> describe_configs(ApiContext&);
StreamResult<CaseResult> alter_configs(ApiContext&);
StreamResult<CaseResult> create_partitions(ApiContext&);
StreamResult<CaseResult> delete_groups(ApiContext&);
StreamResult<CaseResult> incremental_alter_configs(ApiContext&);
StreamResult<CaseResult> offset_delete(ApiContext&);

}  // namespace tarvik::stream::kafka
