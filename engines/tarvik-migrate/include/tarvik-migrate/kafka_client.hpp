#pragma once

// The Kafka source's own client: the source URL, one blocking connection per broker (plain or
// TLS, with SASL when the URL asks for it), and the requests a migration makes, encoded with
// the stream engine's codec in the classic (non-flexible) forms. One thread drives a client.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik-stream/kafka/records.hpp"
#include "tarvik-stream/record.hpp"

namespace tarvik::inline migrate {

using stream::Bytes;
using stream::ByteView;
using stream::StreamRecord;

template <class T>
using KafkaResult = std::expected<T, std::string>;

enum class SaslMechanism : std::uint8_t { None, Plain, ScramSha256, ScramSha512 };

struct KafkaUrl {
  std::vector<std::pair<std::string, std::uint16_t>> brokers;
  std::vector<std::string> topics;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> ca;
  bool tls = false;
  bool verify = true;
  std::optional<std::vector<std::string>> groups;
  SaslMechanism mechanism = SaslMechanism::None;
};

KafkaResult<KafkaUrl> parse_kafka_url(std::string_view url);

// The name of a Kafka error code, or "Kafka error {code}".
std::string kafka_error_name(std::int16_t code);

// A TCP or TLS client stream. Reads go through an 8192-byte buffer.
class WatchedSocket;

class SourceStream {
 public:
  struct Tls;
  SourceStream(int fd, std::unique_ptr<Tls> tls);
  ~SourceStream();
  SourceStream(const SourceStream&) = delete;
  SourceStream& operator=(const SourceStream&) = delete;

  // The system's (or the TLS layer's) error text on failure.
  KafkaResult<void> write_all(ByteView bytes);
  KafkaResult<void> read_exact(std::uint8_t* out, std::size_t n);

 private:
  int fd_;
  std::unique_ptr<Tls> tls_;
  std::unique_ptr<WatchedSocket> watch_;  // dropped before the socket closes
  std::uint8_t buf_[8192];
  std::size_t have_ = 0, at_ = 0;
};

struct StreamTls {
  bool on = false;
  bool verify = true;
  std::optional<std::string> ca;
};

// Resolves host:port, tries each address with a 10-second connect time-out, and with TLS on
// shakes hands naming the host, checking its certificate (and name) unless verify is off.
KafkaResult<std::unique_ptr<SourceStream>> connect_source_stream(const std::string& host, std::uint16_t port,
                                                                 const StreamTls& tls);

class KafkaConn {
 public:
  KafkaConn(std::string address, std::unique_ptr<SourceStream> stream)
      : address_(std::move(address)), stream_(std::move(stream)) {}
  // One request with header version 1; the response body after the correlation id.
  KafkaResult<Bytes> request(std::int16_t api_key, std::int16_t api_version, ByteView body);
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::unique_ptr<SourceStream> stream_;
  std::uint32_t correlation_ = 0;
};

KafkaResult<std::unique_ptr<KafkaConn>> open_broker_connection(const std::string& host, std::uint16_t port,
                                                               const KafkaUrl& url);
// The SASL exchange of a new connection (nothing for mechanism none).
KafkaResult<void> authenticate_connection(KafkaConn& conn, const KafkaUrl& url);

struct TopicMetadata {
  std::string name;
  std::vector<std::pair<std::int32_t, std::int32_t>> partitions;  // (partition, leader) by partition
  bool internal = false;
};

struct TopicPartition {
  std::string topic;
  std::int32_t partition = 0;
  auto operator<=>(const TopicPartition&) const = default;
};

struct PartitionOffset {
  std::string topic;
  std::int32_t partition = 0;
  std::int64_t offset = 0;
};

struct FetchPosition {
  std::string topic;
  std::int32_t partition = 0;
  std::int64_t offset = 0;
};

struct FetchedPartition {
  std::string topic;
  std::int32_t partition = 0;
  std::vector<StreamRecord> records;
  std::int64_t next_offset = 0;
  std::int64_t high_watermark = 0;
  std::int64_t last_stable_offset = 0;
  std::int64_t log_start_offset = 0;
};

struct GroupOffset {
  std::string topic;
  std::int32_t partition = 0;
  std::int64_t offset = 0;
  std::optional<std::string> metadata;
};

struct FilteredRecords {
  std::vector<StreamRecord> records;
  std::int64_t next_offset = 0;
};
// Drops batches before the fetch offset, control batches and batches of aborted transactions.
FilteredRecords filter_fetched_records(std::vector<stream::RecordBatch> batches,
                                       std::vector<std::pair<std::int64_t, std::int64_t>> aborted,
                                       std::int64_t fetch_offset);

class KafkaClient {
 public:
  KafkaClient(KafkaUrl url, std::unique_ptr<KafkaConn> bootstrap);

  const KafkaUrl& url() const { return url_; }

  KafkaResult<Bytes> send_request(std::int32_t node, std::int16_t api_key, std::int16_t api_version, ByteView body);
  KafkaResult<std::int32_t> leader_for(const std::string& topic, std::int32_t partition) const;

  KafkaResult<std::vector<TopicMetadata>> metadata(const std::optional<std::vector<std::string>>& topics);
  KafkaResult<std::vector<PartitionOffset>> list_offsets(const std::vector<TopicPartition>& partitions,
                                                         std::int64_t timestamp, std::int8_t isolation);
  KafkaResult<std::vector<std::pair<std::string, std::string>>> topic_config(const std::string& topic);

  KafkaResult<std::vector<FetchedPartition>> fetch(const std::vector<FetchPosition>& positions, std::int32_t max_wait_ms);
  KafkaResult<std::int64_t> produce(const std::string& topic, std::int32_t partition,
                                    const std::vector<StreamRecord>& records);

  KafkaResult<std::int32_t> find_coordinator(const std::string& group);
  // The group's committed offsets. A partition the coordinator answers with an error fails the
  // call when `wanted` (every topic when empty) holds its topic: it is not "no offset".
  KafkaResult<std::vector<GroupOffset>> offset_fetch(const std::string& group,
                                                     const std::function<bool(std::string_view)>& wanted = {});
  KafkaResult<void> offset_commit(const std::string& group, const std::vector<GroupOffset>& offsets);
  KafkaResult<std::vector<std::string>> list_groups();

  // Node -1 while the bootstrap connection lives, else some known broker.
  std::int32_t any_broker() const;

 private:
  KafkaUrl url_;
  std::map<std::int32_t, std::pair<std::string, std::uint16_t>> brokers_;
  std::map<std::int32_t, std::unique_ptr<KafkaConn>> conns_;
  std::map<std::pair<std::string, std::int32_t>, std::int32_t> leaders_;
};

KafkaResult<KafkaClient> connect_kafka(std::string_view url);

// The topics a migration copies: the URL's topics (or all), without internal ones and "__" names.
KafkaResult<std::vector<TopicMetadata>> kafka_source_topics(KafkaClient& client);

}  // namespace tarvik::migrate
