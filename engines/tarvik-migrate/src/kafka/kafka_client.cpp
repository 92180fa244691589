// Broker connections, request routing, and the requests that read the cluster's shape:
// Metadata, ListOffsets and DescribeConfigs.

#include "tarvik-migrate/kafka_client.hpp"

#include <algorithm>

#include "kafka/kafka_read.hpp"

namespace tarvik::inline migrate {

using stream::KafkaReader;
using stream::KafkaWriter;

namespace {

// Its 14 characters are built into the fixed sizes in KafkaConn::request; a name of another length
// needs both numbers there changed.
constexpr std::string_view kClientId = "tarvik-migrate";
// 256 MiB. The length comes from the peer and is checked against this before a buffer of that size
// is allocated.
constexpr std::int32_t kMaxResponse = 268435456;

// Kafka integers travel big-endian. The value becomes unsigned first so that the shifts work on
// its bit pattern: 34 is written as 0, 0, 0, 34 and -1 as four 0xFF bytes.
void put_i32(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<std::uint8_t>(u >> 24);
  p[1] = static_cast<std::uint8_t>(u >> 16);
  p[2] = static_cast<std::uint8_t>(u >> 8);
  p[3] = static_cast<std::uint8_t>(u);
}

// Each byte is widened to an unsigned 32-bit value before the shift, since shifting a promoted int
// by 24 could run into its sign bit.
std::int32_t get_i32(const std::uint8_t* p) {
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}

}  // namespace

// Callers put this text into their errors, and fetch_pass tells failures apart by such names, so
// changing one can change how a failure is handled. A code without a name keeps its number, as in
// "Kafka error 88".
std::string kafka_error_name(std::int16_t code) {
  switch (code) {
    case 1: return "OFFSET_OUT_OF_RANGE";
    case 3: return "UNKNOWN_TOPIC_OR_PARTITION";
    case 6: return "NOT_LEADER_OR_FOLLOWER";
    case 7: return "REQUEST_TIMED_OUT";
    case 14: return "COORDINATOR_LOAD_IN_PROGRESS";
    case 15: return "COORDINATOR_NOT_AVAILABLE";
    case 16: return "NOT_COORDINATOR";
    case 25: return "UNKNOWN_MEMBER_ID";
    case 29: return "TOPIC_AUTHORIZATION_FAILED";
    case 30: return "GROUP_AUTHORIZATION_FAILED";
    case 31: return "CLUSTER_AUTHORIZATION_FAILED";
    case 33: return "UNSUPPORTED_SASL_MECHANISM";
    case 35: return "UNSUPPORTED_VERSION";
    case 36: return "TOPIC_ALREADY_EXISTS";
    case 58: return "SASL_AUTHENTICATION_FAILED";
    default: return "Kafka error " + std::to_string(code);
  }
}

// Sends one request and blocks until its answer has been read whole, so at most one request is
// open on a connection. The returned bytes start after the correlation id. After a failure the
// stream may stand in the middle of a message; send_request then drops the connection.
KafkaResult<Bytes> KafkaConn::request(std::int16_t api_key, std::int16_t api_version, ByteView body) {
  ++correlation_;
  const auto id = static_cast<std::int32_t>(correlation_);
  std::uint8_t head[28];
  // The size field does not count its own 4 bytes. The other 24 header bytes are the API key (2),
  // the version (2), the correlation id (4), the client id's length (2) and its 14 characters, so
  // a 10-byte body is announced as 34.
  put_i32(head, static_cast<std::int32_t>(24 + body.size()));
  head[4] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(api_key) >> 8);
  head[5] = static_cast<std::uint8_t>(api_key);
  head[6] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(api_version) >> 8);
  head[7] = static_cast<std::uint8_t>(api_version);
  put_i32(head + 8, id);
  head[12] = 0;
  head[13] = static_cast<std::uint8_t>(kClientId.size());
  std::copy(kClientId.begin(), kClientId.end(), head + 14);
  auto io = [&](const std::string& e) { return std::unexpected(address_ + ": " + e); };
  if (auto w = stream_->write_all(ByteView(head, sizeof head)); !w) return io(w.error());
  if (auto w = stream_->write_all(body); !w) return io(w.error());
  std::uint8_t size_bytes[4];
  if (auto r = stream_->read_exact(size_bytes, 4); !r) return io(r.error());
  const std::int32_t size = get_i32(size_bytes);
  // The size includes the 4-byte correlation id, so anything smaller is malformed and would make
  // the subtraction below wrap around.
  if (size < 4 || size > kMaxResponse)
    return std::unexpected(address_ + ": a response of " + std::to_string(size) + " bytes");
  std::uint8_t id_bytes[4];
  if (auto r = stream_->read_exact(id_bytes, 4); !r) return io(r.error());
  Bytes answer(static_cast<std::size_t>(size) - 4);
  if (auto r = stream_->read_exact(answer.data(), answer.size()); !r) return io(r.error());
  if (get_i32(id_bytes) != id) return std::unexpected(address_ + ": a response for another request");
  return answer;
}

// Connects, over TLS if the URL asks for it, and authenticates before the connection is handed
// out, so a caller does not get one whose login failed.
KafkaResult<std::unique_ptr<KafkaConn>> open_broker_connection(const std::string& host, std::uint16_t port,
                                                               const KafkaUrl& url) {
  auto stream = KAFKA_TRY(connect_source_stream(host, port, StreamTls{url.tls, url.verify, url.ca}));
  auto conn = std::make_unique<KafkaConn>(host + ":" + std::to_string(port), std::move(stream));
  if (auto auth = authenticate_connection(*conn, url); !auth) return std::unexpected(auth.error());
  return conn;
}

// The bootstrap connection is stored under -1 because its node id is not known yet. Real broker
// ids are not negative, so the key cannot clash with one from the metadata.
KafkaClient::KafkaClient(KafkaUrl url, std::unique_ptr<KafkaConn> bootstrap) : url_(std::move(url)) {
  conns_.emplace(-1, std::move(bootstrap));
}

// Picks a node for requests that any broker can answer. The bootstrap connection is preferred
// while it lives; once send_request has dropped it, the first broker learned from the metadata
// takes over. With neither, -1 is returned and send_request reports an unknown broker.
std::int32_t KafkaClient::any_broker() const {
  if (conns_.contains(-1)) return -1;
  if (!brokers_.empty()) return brokers_.begin()->first;
  return -1;
}

// Opens the connection to a node on first use and keeps it for later requests. The node must
// already be in brokers_, which metadata and find_coordinator fill. A failed request is not
// repeated here.
KafkaResult<Bytes> KafkaClient::send_request(std::int32_t node, std::int16_t api_key, std::int16_t api_version,
                                             ByteView body) {
  auto it = conns_.find(node);
  if (it == conns_.end()) {
    auto b = brokers_.find(node);
    if (b == brokers_.end()) return std::unexpected("unknown broker " + std::to_string(node));
    auto conn = KAFKA_TRY(open_broker_connection(b->second.first, b->second.second, url_));
    it = conns_.emplace(node, std::move(conn)).first;
  }
  // Only a transport failure counts as an error here. A Kafka error code inside the answer leaves
  // the connection open and is for the caller to decode.
  auto answer = it->second->request(api_key, api_version, body);
  // A failed exchange leaves the stream in an unknown state: the next request reconnects.
  if (!answer) conns_.erase(it);
  return answer;
}

KafkaResult<std::int32_t> KafkaClient::leader_for(const std::string& topic, std::int32_t partition) const {
  auto it = leaders_.find({topic, partition});
  if (it == leaders_.end()) return std::unexpected(topic + "/" + std::to_string(partition) + ": no leader known");
  return it->second;
}

// Reads the cluster's shape and, on the way, refreshes brokers_ and leaders_, which send_request
// and leader_for depend on. Fields must be read in exactly the order of the protocol version,
// including the unused ones, because the reader has no other way to find the next field.
KafkaResult<std::vector<TopicMetadata>> KafkaClient::metadata(const std::optional<std::vector<std::string>>& topics) {
  constexpr const char* P = "metadata: ";
  KafkaWriter w;
  if (topics) {
    w.write_array_len(topics->size());
    for (const auto& t : *topics) w.write_string(t);
  } else {
    // A null array asks for every topic, whereas an array of length 0 would ask for none.
    w.write_i32(-1);
  }
  // The first flag forbids creating a missing topic, so asking about a name never changes the
  // source. The other two leave out the authorized-operations details.
  w.write_bool(false);
  w.write_bool(false);
  w.write_bool(false);
  const Bytes body = std::move(w).finish();
  const Bytes answer = KAFKA_TRY(send_request(any_broker(), 3, 8, body));
  KafkaReader r(answer);
  KAFKA_SKIP(P, r.read_i32());
  const std::size_t nb = KAFKA_READ(P, r.read_array_len());
  // A broker always lists itself; an answer without brokers is a refusal (a broker that
  // wants a SASL login first answers so), never an empty cluster to copy.
  if (nb == 0)
    return std::unexpected(std::string(P) + "the source lists no brokers: it refused this client" +
                           (url_.mechanism == SaslMechanism::None
                                ? "; it may want a SASL login: give user:password@ in the URL"
                                : ""));
  for (std::size_t i = 0; i < nb; ++i) {
    const std::int32_t node = KAFKA_READ(P, r.read_i32());
    std::string host = KAFKA_READ(P, r.read_string());
    const std::int32_t port = KAFKA_READ(P, r.read_i32());
    KAFKA_SKIP(P, r.read_nullable_string());
    brokers_[node] = {std::move(host), static_cast<std::uint16_t>(port & 0xFFFF)};
  }
  KAFKA_SKIP(P, r.read_nullable_string());
  KAFKA_SKIP(P, r.read_i32());
  const std::size_t nt = KAFKA_READ(P, r.read_array_len());
  std::vector<TopicMetadata> out;
  for (std::size_t i = 0; i < nt; ++i) {
    TopicMetadata t;
    const std::int16_t error = KAFKA_READ(P, r.read_i16());
    t.name = KAFKA_READ(P, r.read_string());
    t.internal = KAFKA_READ(P, r.read_bool());
    const std::size_t np = KAFKA_READ(P, r.read_array_len());
    for (std::size_t j = 0; j < np; ++j) {
      KAFKA_SKIP(P, r.read_i16());
      const std::int32_t index = KAFKA_READ(P, r.read_i32());
      const std::int32_t leader = KAFKA_READ(P, r.read_i32());
      KAFKA_SKIP(P, r.read_i32());
      // The three lists are the replicas, the in-sync replicas and the offline replicas. Their
      // lengths vary, so each has to be walked to reach the next partition.
      for (int list = 0; list < 3; ++list) {
        const std::size_t n = KAFKA_READ(P, r.read_array_len());
        for (std::size_t k = 0; k < n; ++k) KAFKA_SKIP(P, r.read_i32());
      }
      leaders_[{t.name, index}] = leader;
      t.partitions.emplace_back(index, leader);
    }
    KAFKA_SKIP(P, r.read_i32());
    // One topic with an error fails the whole call rather than leaving that topic out of the copy
    // unnoticed.
    if (error != 0) return std::unexpected("topic " + t.name + ": " + kafka_error_name(error));
    // ensure_local_topic takes the last entry as the highest partition number, so this order must
    // hold.
    std::ranges::stable_sort(t.partitions, {}, [](const auto& p) { return p.first; });
    out.push_back(std::move(t));
  }
  std::ranges::stable_sort(out, {}, &TopicMetadata::name);
  return out;
}


// Sends one request to each leader, because only a partition's leader answers for its offsets.
// Timestamp -2 asks for the earliest offset and -1 for the latest; isolation 1 limits the latest
// to the last stable offset. Results come in the order of the answers, not of the input, and the
// first partition error discards them all.
KafkaResult<std::vector<PartitionOffset>> KafkaClient::list_offsets(const std::vector<TopicPartition>& partitions,
                                                                    std::int64_t timestamp, std::int8_t isolation) {
  constexpr const char* P = "list offsets: ";
  auto grouped = KAFKA_TRY(by_leader(*this, partitions));
  std::vector<PartitionOffset> out;
  for (const auto& [leader, topics] : grouped) {
    KafkaWriter w;
    // Replica id -1 marks the request as coming from a consumer, not from a follower broker.
    w.write_i32(-1);
    w.write_i8(isolation);
    w.write_array_len(topics.size());
    for (const auto& [topic, parts] : topics) {
      w.write_string(topic);
      w.write_array_len(parts.size());
      for (const TopicPartition* p : parts) {
        w.write_i32(p->partition);
        // Leader epoch -1 tells the broker to skip its check for a stale leader epoch.
        w.write_i32(-1);
        w.write_i64(timestamp);
      }
    }
    const Bytes body = std::move(w).finish();
    const Bytes answer = KAFKA_TRY(send_request(leader, 2, 5, body));
    KafkaReader r(answer);
    KAFKA_SKIP(P, r.read_i32());
    const std::size_t nt = KAFKA_READ(P, r.read_array_len());
    for (std::size_t i = 0; i < nt; ++i) {
      const std::string name = KAFKA_READ(P, r.read_string());
      const std::size_t np = KAFKA_READ(P, r.read_array_len());
      for (std::size_t j = 0; j < np; ++j) {
        const std::int32_t index = KAFKA_READ(P, r.read_i32());
        const std::int16_t error = KAFKA_READ(P, r.read_i16());
        KAFKA_SKIP(P, r.read_i64());
        const std::int64_t offset = KAFKA_READ(P, r.read_i64());
        KAFKA_SKIP(P, r.read_i32());
        if (error != 0)
          return std::unexpected(name + "/" + std::to_string(index) + ": " + kafka_error_name(error));
        out.push_back({name, index, offset});
      }
    }
  }
  return out;
}

// Returns only the settings made on the topic itself. Broker defaults are left out, so they are
// not pinned onto the copy as if they had been chosen for this topic.
KafkaResult<std::vector<std::pair<std::string, std::string>>> KafkaClient::topic_config(const std::string& topic) {
  constexpr const char* P = "describe configs: ";
  KafkaWriter w;
  w.write_array_len(1);
  // Resource type 2 is a topic.
  w.write_i8(2);
  w.write_string(topic);
  // A null list of names asks for all settings.
  w.write_i32(-1);
  w.write_bool(false);
  const Bytes body = std::move(w).finish();
  const Bytes answer = KAFKA_TRY(send_request(any_broker(), 32, 1, body));
  KafkaReader r(answer);
  KAFKA_SKIP(P, r.read_i32());
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t nr = KAFKA_READ(P, r.read_array_len());
  for (std::size_t i = 0; i < nr; ++i) {
    const std::int16_t error = KAFKA_READ(P, r.read_i16());
    const auto message = KAFKA_READ(P, r.read_nullable_string());
    KAFKA_SKIP(P, r.read_i8());
    KAFKA_SKIP(P, r.read_string());
    if (error != 0)
      return std::unexpected(topic + ": " + kafka_error_name(error) + (message ? ": " + *message : std::string()));
    const std::size_t nc = KAFKA_READ(P, r.read_array_len());
    for (std::size_t j = 0; j < nc; ++j) {
      std::string name = KAFKA_READ(P, r.read_string());
      auto value = KAFKA_READ(P, r.read_nullable_string());
      KAFKA_SKIP(P, r.read_bool());
      const std::int8_t source = KAFKA_READ(P, r.read_i8());
      KAFKA_SKIP(P, r.read_bool());
      // The synonyms were not asked for, but their array is still part of the format and has to be
      // consumed.
      const std::size_t ns = KAFKA_READ(P, r.read_array_len());
      for (std::size_t k = 0; k < ns; ++k) {
        KAFKA_SKIP(P, r.read_string());
        KAFKA_SKIP(P, r.read_nullable_string());
        KAFKA_SKIP(P, r.read_i8());
      }
      // Source 1 is a setting made on the topic. A null value, which the broker sends for
      // sensitive settings, has nothing to copy.
      if (value && source == 1) out.emplace_back(std::move(name), std::move(*value));
    }
  }
  return out;
}

// Tries the URL's brokers in order and keeps the first that both connects and accepts the login.
// If none does, only the last broker's error is reported.
KafkaResult<KafkaClient> connect_kafka(std::string_view text) {
  KafkaUrl url = KAFKA_TRY(parse_kafka_url(text));
  std::string last;
  std::unique_ptr<KafkaConn> conn;
  for (const auto& [host, port] : url.brokers) {
    auto made = open_broker_connection(host, port, url);
    if (made) {
      conn = std::move(*made);
      break;
    }
    last = made.error();
  }
  if (!conn) return std::unexpected("no broker answered: " + last);
  KafkaClient client(std::move(url), std::move(conn));
  // Fills the broker and leader tables; without it the client could reach nothing but the
  // bootstrap connection. It also turns a refusal by the source into an error at connect time.
  KAFKA_TRY(client.metadata(std::nullopt));
  return client;
}

KafkaResult<std::vector<TopicMetadata>> kafka_source_topics(KafkaClient& client) {
  std::optional<std::vector<std::string>> names;
  // An empty topic list in the URL means all topics, so it must become nullopt and not an empty
  // request.
  if (!client.url().topics.empty()) names = client.url().topics;
  auto topics = KAFKA_TRY(client.metadata(names));
  // Applies to topics named in the URL as well: an internal one is dropped even if it was asked
  // for.
  std::erase_if(topics, [](const TopicMetadata& t) { return t.internal || t.name.starts_with("__"); });
  return topics;
}

}  // namespace tarvik::migrate
