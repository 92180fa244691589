// The Kafka source's own pieces that need no broker: the URL, SCRAM, the read-committed
// filter of fetched batches, record digests; and the request exchange against a stub broker
// that answers with the bytes a test gives it.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "kafka/kafka_migration.hpp"
#include "kafka/kafka_scram.hpp"
#include "tarvik-migrate/kafka_client.hpp"
#include "tarvik-migrate/kafka_runner.hpp"
#include "tarvik-stream/log.hpp"
#include "tarvik-stream/kafka/codec.hpp"

using namespace tarvik;

namespace {

// Folds success into a fixed word, so one string comparison covers both a wrong message and a URL
// that should have been refused.
std::string url_error(std::string_view url) {
  auto u = parse_kafka_url(url);
  return u ? std::string("accepted") : u.error();
}

TEST(KafkaUrl, ErrorsNameWhatIsWrong) {
  struct Case {
    std::string_view url, error;
  } cases[] = {
      {"http://a:1", "a Kafka URL starts with kafka:// (or kafka+ssl://)"},
      {"Kafka://a:1", "a Kafka URL starts with kafka:// (or kafka+ssl://)"},
      {"kafka://a:1,b", "b: a broker is host:port"},
      {"kafka://a:99999", "bad port in a:99999"},
      {"kafka://a:", "bad port in a:"},
      {"kafka://a:-1", "bad port in a:-1"},
      {"kafka://,/", "the Kafka URL names no broker"},
      {"kafka://a:1?sasl=SCRAM-SHA-512", "SASL needs user:password@ in the URL"},
      {"kafka://u:p@a:1?sasl=gssapi", "unknown SASL mechanism gssapi"},
      {"kafka://a:1?color=red", "unknown Kafka URL option color"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_error(c.url), c.error) << c.url;
}

TEST(KafkaUrl, BrokersCredentialsAndOptions) {
  // The empty entry between the two commas is skipped, "+9093" reads as 9093 and the closing slash
  // ends the list, so two brokers remain.
  auto u = parse_kafka_url("kafka://a:9092,,b:+9093/");
  ASSERT_TRUE(u) << u.error();
  ASSERT_EQ(u->brokers.size(), 2u);
  EXPECT_EQ(u->brokers[1], (std::pair<std::string, std::uint16_t>{"b", 9093}));
  EXPECT_EQ(u->mechanism, SaslMechanism::None);
  EXPECT_FALSE(u->tls);

  // tls=0 wins over the +ssl scheme. Escapes are decoded after the split, so %40 can stand for an
  // "@" in the name or password, and the first colon ends the name while later ones belong to the
  // password. The brackets around the IPv6 address are removed. A repeated option replaces the
  // earlier one, so topics ends up as just c.
  u = parse_kafka_url("kafka+ssl://us%40er:p%40ss:w@[::1]:9092?tls=0&topics=a,,b&topics=c&groups=g1");
  ASSERT_TRUE(u) << u.error();
  EXPECT_FALSE(u->tls);
  // Credentials without a sasl option select PLAIN.
  EXPECT_EQ(u->mechanism, SaslMechanism::Plain);
  EXPECT_EQ(*u->user, "us@er");
  EXPECT_EQ(*u->password, "p@ss:w");
  EXPECT_EQ(u->brokers[0].first, "::1");
  EXPECT_EQ(u->topics, std::vector<std::string>{"c"});
  EXPECT_EQ(*u->groups, std::vector<std::string>{"g1"});

  // An explicit none switches SASL off although a user is given. A user without a colon gets an
  // empty password, not an absent one.
  u = parse_kafka_url("kafka://solo@h:1?sasl=none");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->mechanism, SaslMechanism::None);
  EXPECT_EQ(*u->password, "");
  // A broken escape is kept as written: "%4g" stays because g is not a hex digit, "%41" becomes A,
  // the plus is not turned into a space, and the lone "%" at the end stays.
  u = parse_kafka_url("kafka://%4g%41+%:x@h:1");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u->user, "%4gA+%");
}

TEST(KafkaUrl, OnlyAnExplicitYesTurnsCertificateChecksOff) {
  struct Case {
    std::string_view option;
    bool verify;
  } cases[] = {{"", true},           {"?insecure", false},    {"?insecure=1", false}, {"?insecure=true", false},
               {"?insecure=no", true}, {"?insecure=yes", true}, {"?insecure=0", true},  {"?insecure=TRUE", true}};
  // The bare option, 1 and true turn the checks off. Other values, yes and TRUE included, leave
  // them on, so a misspelt value fails towards checking.
  for (const auto& c : cases) {
    auto u = parse_kafka_url("kafka+ssl://h:1" + std::string(c.option));
    ASSERT_TRUE(u) << c.option;
    EXPECT_EQ(u->verify, c.verify) << c.option;
    EXPECT_TRUE(u->tls);
  }
}

TEST(KafkaUrl, ErrorNames) {
  EXPECT_EQ(kafka_error_name(6), "NOT_LEADER_OR_FOLLOWER");
  // A code without a known name still shows its number, negative ones included.
  EXPECT_EQ(kafka_error_name(99), "Kafka error 99");
  EXPECT_EQ(kafka_error_name(-1), "Kafka error -1");
}

// The example exchange of RFC 7677.
constexpr std::string_view kNonce = "rOprNGfwEbeRWgbNEkqO";
// The server's nonce starts with the client's and adds its own part; the client refuses an answer
// where it does not.
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";

TEST(Scram, ReproducesTheSha256Example) {
  // Passing the nonce in replaces the random one, which makes the proof below reproducible.
  ScramClient c(ScramHash::Sha256, "user", "pencil", std::string(kNonce));
  EXPECT_EQ(c.client_first(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  auto final_text = c.client_final(kServerFirst);
  ASSERT_TRUE(final_text) << final_text.error();
  EXPECT_EQ(*final_text,
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  // This has to come after client_final: the expected signature covers the messages exchanged so
  // far and uses the salt and iteration count from the server's first message.
  EXPECT_TRUE(c.verify_server_final("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
  // Everything after "v=" is taken as Base64, so an added attribute makes the decoding fail. Just
  // the prefix is compared, which leaves the decoder's own wording open.
  EXPECT_EQ(c.verify_server_final("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=,x=1").error().rfind("SCRAM signature: ", 0), 0u);
  // Valid Base64, but it decodes to three bytes, so it fails as a wrong signature and not as a bad
  // encoding.
  EXPECT_EQ(c.verify_server_final("v=AAAA").error(), "SCRAM: the server's signature is wrong");
  EXPECT_EQ(c.verify_server_final("e=invalid-proof").error(), "SCRAM: the server refused: invalid-proof");
  EXPECT_EQ(c.verify_server_final("v").error(), "SCRAM: no server signature");
}

// All rows run against the client nonce abc, so xbc1 is the one that does not begin with it. The
// minimum is inclusive: 4095 is refused and 4096 passes, with a plus sign too, while -1 counts as
// no number at all.
TEST(Scram, ServerFirstChecks) {
  struct Case {
    std::string_view server_first, result;
  } cases[] = {
      {"r=abc,s=QUJD,i=4095", "SCRAM: 4095 iterations is below the minimum of 4096"},
      {"r=abc,s=QUJD,i=+4096", "ok"},
      {"r=abc,s=QUJD,i=-1", "SCRAM: no iteration count"},
      {"r=abc,s=QUJD", "SCRAM: no iteration count"},
      {"r=abc,i=4096", "SCRAM: no salt"},
      {"s=QUJD,i=4096", "SCRAM: the server sent no nonce"},
      {"r=xbc1,s=QUJD,i=4096", "SCRAM: the server's nonce does not extend ours"},
      {"r=abc,s=QUJ,i=4096", "SCRAM salt: the length is not a multiple of 4"},
  };
  for (const auto& c : cases) {
    // A new client per row keeps one exchange from influencing the next.
    ScramClient s(ScramHash::Sha512, "u", "p", "abc");
    auto r = s.client_final(c.server_first);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.result) << c.server_first;
  }
  // Commas separate the attributes and "=" starts an escape, so both are replaced inside the user
  // name: "a=b,c" becomes "a=3Db=2Cc".
  EXPECT_EQ(ScramClient(ScramHash::Sha256, "a=b,c", "p", "N").client_first(), "n,,n=a=3Db=2Cc,r=N");
  // Without a nonce argument the client makes a random one, so its length of 44 characters is all
  // that can be checked.
  EXPECT_EQ(ScramClient(ScramHash::Sha256, "u", "p").client_first().size(), std::string("n,,n=u,r=").size() + 44);
}

// Builds a batch whose records run from base to base + count - 1: batch(5, 2, ...) holds offsets 5
// and 6 with a last delta of 1. Timestamps are 1000 plus the offset, and a data record's value is
// the offset as one byte.
stream::RecordBatch batch(std::int64_t base, int count, std::int64_t producer, bool transactional, bool control = false,
                          std::uint8_t control_type = 0) {
  stream::RecordBatch b;
  b.base_offset = base;
  b.last_offset_delta = count - 1;
  b.producer_id = producer;
  b.transactional = transactional;
  b.control = control;
  for (int i = 0; i < count; ++i) {
    stream::BatchRecord r;
    r.offset_delta = i;
    r.timestamp = 1000 + base + i;
    // A control record's key is two big-endian 16-bit numbers, a version and a type, so the last
    // byte tells an abort marker (0) from a commit marker (1).
    if (control) r.key = Bytes{0, 0, 0, control_type};
    else r.value = Bytes{static_cast<std::uint8_t>(base + i)};
    b.records.push_back(std::move(r));
  }
  return b;
}

std::vector<std::int64_t> offsets_of(const FilteredRecords& f) {
  std::vector<std::int64_t> out;
  for (const auto& r : f.records) out.push_back(r.offset);
  return out;
}

TEST(FetchFilter, AbortedTransactionsAndControlBatchesLeaveGaps) {
  const std::vector<stream::RecordBatch> batches = {
      batch(5, 2, -1, false),        // 5, 6: wholly before the fetch offset 7
      batch(7, 3, 9, false),         // 7..9, a plain batch straddling nothing
      batch(10, 3, 7, true),         // aborted: 10..12
      batch(13, 1, 7, true, true),   // abort marker
      batch(14, 1, 7, true),         // producer 7's next transaction: kept
      batch(15, 1, 8, false),        // non-transactional batch of a producer being aborted
      batch(16, 1, 8, true, true, 1),  // commit marker: leaves 8 in the set
      batch(17, 1, 8, true),
  };
  // The fetch starts at 8, so offset 7 is cut from its batch. The aborted list names a producer
  // and its first aborted offset, here not in offset order. Producer 7 loses 10 to 12, and its
  // abort marker at 13 ends that, so 14 is kept. Producer 8 keeps 15, which is not transactional,
  // but loses 17, because the commit marker at 16 does not take it off the aborted set.
  auto f = filter_fetched_records(batches, {{8, 15}, {7, 10}}, 8);
  EXPECT_EQ(offsets_of(f), (std::vector<std::int64_t>{8, 9, 14, 15}));
  // The next fetch starts after the last batch seen, not after the last record kept. Going by the
  // record at 15, it would return to 16 and read the same dropped batches again.
  EXPECT_EQ(f.next_offset, 18);
  // Offset 8 came from producer 9, yet the record carries -1: the source's producer ids are not
  // passed on.
  EXPECT_EQ(f.records.front().producer_id, -1);
  EXPECT_FALSE(f.records.front().control);

  auto none = filter_fetched_records({}, {}, 42);
  EXPECT_TRUE(none.records.empty());
  // With nothing fetched the position stays where it was.
  EXPECT_EQ(none.next_offset, 42);
}

// Timestamp and value are fixed, so two records made here differ only in their offset and headers.
StreamRecord rec(std::int64_t offset, std::vector<stream::RecordHeader> headers) {
  StreamRecord r;
  r.offset = offset;
  r.timestamp = 5;
  r.value = Bytes{1};
  r.headers = std::move(headers);
  return r;
}

TEST(RecordDigest, HeadersAreCountedAndLengthPrefixed) {
  const auto h = [](std::string name, std::string value) {
    return stream::RecordHeader{std::move(name), Bytes(value.begin(), value.end())};
  };
  const auto base = record_digest({rec(1, {h("ab", "c")})});
  EXPECT_EQ(base, record_digest({rec(1, {h("ab", "c")})}));
  // "ab" with "c" and "a" with "bc" join to the same bytes, so the digest must take in the lengths
  // to tell them apart.
  EXPECT_NE(base, record_digest({rec(1, {h("a", "bc")})}));
  // An empty header adds no name or value bytes; without its count or lengths the digest would
  // miss it.
  EXPECT_NE(base, record_digest({rec(1, {h("ab", "c"), h("", "")})}));
  EXPECT_NE(base, record_digest({rec(1, {h("ab", "d")})}));
  StreamRecord absent = rec(1, {});
  // An absent value marks a deletion in a compacted topic and is not the same as an empty one, so
  // the two must have different digests.
  absent.value.reset();
  StreamRecord empty = rec(1, {});
  empty.value = Bytes{};
  EXPECT_NE(record_digest({absent}), record_digest({empty}));
  EXPECT_EQ(record_digest({}).count, 0u);
}

// Accepts one connection and answers every request with the next canned frame.
class StubBroker {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns, even if accept has not been reached yet.
  explicit StubBroker(std::vector<Bytes> frames) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The thread uses this and fd_, so the object must stay in place until the destructor has
    // joined it.
    thread_ = std::thread([this, frames = std::move(frames)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      for (const auto& f : frames) {
        std::uint8_t size[4];
        // A client that closes its connection ends the loop here, even when canned frames are
        // left.
        if (::recv(c, size, 4, MSG_WAITALL) != 4) break;
        // The size is big-endian and does not count its own four bytes. The request is read whole
        // but not looked at, so answers depend only on the order of the requests.
        Bytes body((std::size_t{size[0]} << 24) | (size[1] << 16) | (size[2] << 8) | size[3]);
        if (::recv(c, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) break;
        ::send(c, f.data(), f.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  ~StubBroker() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above wakes a thread still waiting in accept, but not one reading from an
    // accepted connection. That one ends when the client closes, so a test must declare its client
    // after the stub, to have it destroyed first.
    thread_.join();
  }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST(KafkaConn, RefusesBadFramesAndNamesTheBroker) {
  // size 4 and correlation id 1: an empty body; then a frame of 3 bytes; then the wrong id.
  StubBroker stub({Bytes{0, 0, 0, 4, 0, 0, 0, 1}, Bytes{0, 0, 0, 5, 0, 0, 0, 7, 9}, Bytes{0, 0, 0, 3}});
  auto url = parse_kafka_url("kafka://127.0.0.1:" + std::to_string(stub.port));
  ASSERT_TRUE(url);
  auto conn = open_broker_connection("127.0.0.1", stub.port, *url);
  ASSERT_TRUE(conn) << conn.error();
  const std::string at = "127.0.0.1:" + std::to_string(stub.port);
  // Correlation ids count up from 1 on a connection, so this request expects id 1. The frame's
  // size of 4 covers the id alone, which leaves an empty body and is no error.
  auto empty = (*conn)->request(18, 0, {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  // This request carries id 2 but the canned frame answers with 7.
  auto wrong = (*conn)->request(18, 0, {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), at + ": a response for another request");
  // The id check read the whole frame, so the next size is read in step.
  auto tiny = (*conn)->request(18, 0, {});
  ASSERT_FALSE(tiny);
  // Three bytes cannot hold the four-byte correlation id, so the size alone is enough to refuse
  // the frame.
  EXPECT_EQ(tiny.error(), at + ": a response of 3 bytes");
}

TEST(KafkaConn, NoBrokerAnsweredNamesTheLastFailure) {
  // The socket is bound but never listens; once it is closed, its port number is one that should
  // refuse connections.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);  // a port nobody listens on
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const auto closed = ntohs(a.sin_port);
  ::close(probe);
  auto client = connect_kafka("kafka://127.0.0.1:" + std::to_string(closed) + ",127.0.0.1:" + std::to_string(closed));
  ASSERT_FALSE(client);
  // What follows the address is the system's own text, so the comparison stops at the prefix.
  EXPECT_EQ(client.error().rfind("no broker answered: 127.0.0.1:" + std::to_string(closed) + ": ", 0), 0u) << client.error();
}

// A frame as a broker sends it: size, correlation id, body.
Bytes frame(std::int32_t id, const Bytes& body) {
  stream::KafkaWriter w;
  // The size counts the four bytes of the id but not itself: an empty body gives 4.
  w.write_i32(static_cast<std::int32_t>(body.size() + 4));
  w.write_i32(id);
  Bytes out = std::move(w).finish();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// FindCoordinator naming node -1, whose connection is the one to the stub already open.
Bytes coordinator_here(std::int32_t id) {
  stream::KafkaWriter w;
  w.write_i32(0);
  w.write_i16(0);
  w.write_nullable_string(std::nullopt);
  w.write_i32(-1);
  w.write_string("127.0.0.1");
  // Port 1 is not the stub's port, so a client that dialled this address instead of reusing node
  // -1 would not reach the stub.
  w.write_i32(1);
  return frame(id, std::move(w).finish());
}

// One partition in an OffsetFetch answer; an offset of -1 means that the group has committed none.
struct FetchedOffset {
  std::int32_t partition;
  std::int64_t offset;
  std::int16_t error;
};

// Writes one topic, t, with the given partitions. The fields must stay in this order, as the
// format has no names: offset, leader epoch, metadata and error for a partition, then one error
// for the whole group at the end.
Bytes offsets_answer(std::int32_t id, const std::vector<FetchedOffset>& parts) {
  stream::KafkaWriter w;
  w.write_i32(0);
  w.write_array_len(1);
  w.write_string("t");
  w.write_array_len(parts.size());
  for (const auto& p : parts) {
    w.write_i32(p.partition);
    w.write_i64(p.offset);
    w.write_i32(-1);
    w.write_nullable_string(std::string("m"));
    w.write_i16(p.error);
  }
  w.write_i16(0);
  return frame(id, std::move(w).finish());
}

// Each round is a FindCoordinator and an OffsetFetch answered with the round's partitions.
KafkaResult<std::vector<GroupOffset>> fetch_group_offsets(const std::vector<std::vector<FetchedOffset>>& rounds,
                                                          const std::function<bool(std::string_view)>& wanted = {}) {
  std::vector<Bytes> frames;
  // Counts along with the client, whose ids start at 1 on a new connection: round one answers ids
  // 1 and 2, round two 3 and 4. An extra or missing request would break the match.
  std::int32_t id = 0;
  for (const auto& parts : rounds) {
    frames.push_back(coordinator_here(++id));
    frames.push_back(offsets_answer(++id, parts));
  }
  // Declared before the connection and the client, so they are closed first and the stub's thread
  // can end.
  StubBroker stub(std::move(frames));
  auto url = parse_kafka_url("kafka://127.0.0.1:" + std::to_string(stub.port));
  if (!url) return std::unexpected(url.error());
  auto conn = open_broker_connection("127.0.0.1", stub.port, *url);
  if (!conn) return std::unexpected(conn.error());
  KafkaClient client(*url, std::move(*conn));
  return client.offset_fetch("g", wanted);
}

TEST(KafkaGroups, APartitionErrorIsNoMissingOffset) {
  // Without an offset or with offset 0 the partition is plain; an error is not "no offset".
  auto plain = fetch_group_offsets({{{0, 0, 0}, {1, -1, 0}, {2, 7, 0}}});
  ASSERT_TRUE(plain) << plain.error();
  // Partition 1 has offset -1 and no error, so it is left out, while offset 0 on partition 0
  // counts as a real commit.
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[0].offset, 0);
  EXPECT_EQ((*plain)[1].partition, 2);

  // Partition 1 again has offset -1, but now with an error. Reading it as "nothing committed"
  // would silently lose the group's position, so the whole fetch fails.
  auto refused = fetch_group_offsets({{{0, 5, 0}, {1, -1, 29}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "group g t/1: TOPIC_AUTHORIZATION_FAILED");
  // The same error on a topic the job does not move stops nothing.
  auto elsewhere = fetch_group_offsets({{{0, 5, 0}, {1, -1, 29}}}, [](std::string_view topic) { return topic != "t"; });
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  // Partition 0 is still returned although the filter rejects its topic: the filter decides
  // whether an error stops the fetch, not which offsets come back.
  EXPECT_EQ(elsewhere->size(), 1u);

  // An open transaction's offsets are read again once it ends.
  auto unstable = fetch_group_offsets({{{0, 5, 0}, {1, -1, 88}}, {{0, 5, 0}, {1, 9, 0}}});
  ASSERT_TRUE(unstable) << unstable.error();
  // The result is the second round's answer alone. Adding it to the first round's would list
  // partition 0 twice and give three entries.
  ASSERT_EQ(unstable->size(), 2u);
  EXPECT_EQ((*unstable)[1].offset, 9);
}

// A Metadata answer from one broker (the stub, node -1) with topics that each carry an error
// code and no partitions.
Bytes metadata_answer(std::int32_t id, const std::vector<std::pair<std::string, std::int16_t>>& topics) {
  // The fields follow the Metadata layout by position: brokers, cluster id, controller, topics,
  // then the cluster's permitted operations. A topic here has its error before its name, no
  // partitions, and its own permitted operations last.
  stream::KafkaWriter w;
  w.write_i32(0);
  w.write_array_len(1);
  w.write_i32(-1);
  w.write_string("127.0.0.1");
  w.write_i32(1);
  w.write_nullable_string(std::nullopt);
  w.write_nullable_string(std::nullopt);
  w.write_i32(-1);
  w.write_array_len(topics.size());
  for (const auto& [name, error] : topics) {
    w.write_i16(error);
    w.write_string(name);
    w.write_bool(false);
    w.write_array_len(0);
    w.write_i32(0);
  }
  w.write_i32(0);
  return frame(id, std::move(w).finish());
}

// A listing of all topics leaves out one the user may not describe; the job that names it
// fails with the source's refusal, not with a topic the source does not have.
TEST(KafkaRunner, ANamedTopicTheUserMayNotDescribeFailsWithTheRefusal) {
  // Both rows start from the same empty listing, so only the error on the question by name
  // separates a refusal from a topic that does not exist.
  struct Case {
    std::int16_t named_error;
    std::string failure;
  } cases[] = {{29, "topic secret: TOPIC_AUTHORIZATION_FAILED"}, {3, "the source has no topic secret"}};
  for (const auto& c : cases) {
    // The first connection's listing, the inspection's listing, and the question by name.
    StubBroker stub({metadata_answer(1, {}), metadata_answer(2, {}), metadata_answer(3, {{"secret", c.named_error}})});
    const auto dir = std::filesystem::temp_directory_path() / ("tarvik-kafka-runner-" + std::to_string(::getpid()));
    // The name holds just the process id, so both rows share the directory; clearing it first
    // keeps old stream data out of this run.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
      // The log lives in the inner block, so it is closed before the directory is removed below.
      auto log = stream::StreamLog::open((dir / "streams.tarvik").string());
      ASSERT_TRUE(log) << log.error().fmt();
      const std::string url = "kafka://127.0.0.1:" + std::to_string(stub.port) + "?groups=g";
      SharedJob job(Job::create("k1", "app", url, false, "", {"secret"}));
      // Returns when the job has ended. The failure is not a return value but is stored in the
      // job, so the checks read a snapshot.
      run_kafka_migration(job, **log, url, [](const Job&) {});
      const Job j = snapshot_job(job);
      EXPECT_EQ(j.phase, Phase::Failed);
      EXPECT_EQ(j.error.value_or(""), c.failure);
    }
    std::filesystem::remove_all(dir);
  }
}
}  // namespace
