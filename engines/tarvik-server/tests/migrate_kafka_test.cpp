// Kafka migrations on the real executable, from a second Tarvik server serving Kafka with SASL
// PLAIN: partitioned and compacted topics, a committed and an aborted transaction and a
// group's committed offsets at the source; inspect, copy, follow, verify, cut-over, rollback
// (also one cut short half-way) and cancel. Both sides are read with the migration's own client.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "migrate_support.hpp"
#include "tarvik-migrate/kafka_client.hpp"
#include "tarvik-stream/kafka/codec.hpp"

namespace {

using namespace migrate_test;
namespace mg = tarvik::migrate;
namespace st = tarvik::stream;

std::string url_escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

st::Bytes bytes(std::string_view s) { return st::Bytes(s.begin(), s.end()); }
std::string text(const std::optional<st::Bytes>& b) { return b ? std::string(b->begin(), b->end()) : "<null>"; }

mg::StreamRecord record(std::string key, std::string value, std::vector<st::RecordHeader> headers = {}) {
  mg::StreamRecord r;
  r.key = bytes(key);
  r.value = bytes(value);
  // Now: retention by time on either side must find nothing to remove.
  r.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  r.headers = std::move(headers);
  return r;
}

// A self-signed certificate for the address 127.0.0.1 (and no name) and its key, as PEM files.
void write_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("source"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (const char* ext : {"IP:127.0.0.1"})
    if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, ext)) {
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
  if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE")) {
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x, pkey, EVP_sha256());
  FILE* c = std::fopen(cert.c_str(), "w");
  PEM_write_X509(c, x);
  std::fclose(c);
  FILE* k = std::fopen(key.c_str(), "w");
  PEM_write_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
  X509_free(x);
  EVP_PKEY_free(pkey);
}

// A served data directory with the Kafka listener on; database shop.
ServeOptions with_kafka(ServeOptions options) {
  if (std::ranges::find(options.args, "--kafka-listen") == options.args.end())
    options.args.insert(options.args.begin(), {"--kafka-listen", "127.0.0.1:0"});
  return options;
}

struct KafkaSide {
  explicit KafkaSide(std::vector<std::string> extra = {}) : KafkaSide(ServeOptions{.args = std::move(extra)}) {}
  explicit KafkaSide(ServeOptions options) : env(with_kafka(std::move(options))) {
    if (!env.server->started()) return;
    std::smatch m;
    const std::string out = env.server->wait_for_output("Kafka protocol").value_or(env.server->output());
    if (std::regex_search(out, m, std::regex(R"(Kafka protocol \(\w+\) listening addr=127\.0\.0\.1:(\d+))")))
      port = static_cast<unsigned short>(std::stoi(m[1]));
  }
  std::string url(const std::string& options = "", const std::string& scheme = "kafka",
                  const std::string& host = "127.0.0.1") const {
    return scheme + "://kafka:" + url_escaped(env.shop_key) + "@" + host + ":" + std::to_string(port) + options;
  }
  mg::KafkaClient client() const {
    auto c = mg::connect_kafka(url());
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  void topic(const std::string& body) const {
    const auto r = env.call("POST", "/v1/db/shop/streams", env.shop_key, body);
    EXPECT_EQ(r.status, 201) << r.body;
  }
  MigrationServer env;
  unsigned short port = 0;
};

// Every committed record of a partition, as a consumer reads it.
std::vector<mg::StreamRecord> read_all(mg::KafkaClient& c, const std::string& topic, std::int32_t partition) {
  std::vector<mg::StreamRecord> out;
  auto earliest = c.list_offsets({{topic, partition}}, -2, 0);
  if (!earliest || earliest->empty()) {
    ADD_FAILURE() << (earliest ? "no offsets" : earliest.error());
    return out;
  }
  std::int64_t at = earliest->front().offset;
  for (int i = 0; i < 100; ++i) {
    auto got = c.fetch({{topic, partition, at}}, 50);
    if (!got) {
      ADD_FAILURE() << got.error();
      break;
    }
    if (got->empty() || got->front().next_offset <= at) break;
    for (auto& r : got->front().records) out.push_back(std::move(r));
    at = got->front().next_offset;
  }
  return out;
}

std::string listing(const std::vector<mg::StreamRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    out += std::to_string(r.offset) + ":" + text(r.key) + "=" + text(r.value);
    for (const auto& h : r.headers) out += "[" + h.name + "=" + std::string(h.value.begin(), h.value.end()) + "]";
    out += " ";
  }
  return out;
}

// One transaction of the source's own protocol: InitProducerId, AddPartitionsToTxn, a
// transactional Produce, EndTxn committing or aborting.
void transaction(mg::KafkaClient& c, const std::string& topic, std::int32_t partition,
                 std::vector<mg::StreamRecord> records, bool commit, const std::string& id) {
  st::KafkaWriter init;
  init.write_nullable_string(id);
  init.write_i32(60000);
  auto a = c.send_request(-1, 22, 1, std::move(init).finish());
  ASSERT_TRUE(a) << a.error();
  st::KafkaReader ar(*a);
  ar.read_i32();
  ASSERT_EQ(*ar.read_i16(), 0);
  const std::int64_t pid = *ar.read_i64();
  const std::int16_t epoch = *ar.read_i16();

  st::KafkaWriter add;
  add.write_string(id);
  add.write_i64(pid);
  add.write_i16(epoch);
  add.write_array_len(1);
  add.write_string(topic);
  add.write_array_len(1);
  add.write_i32(partition);
  auto b = c.send_request(-1, 24, 1, std::move(add).finish());
  ASSERT_TRUE(b) << b.error();

  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].offset = static_cast<std::int64_t>(i);
    records[i].producer_id = pid;
    records[i].producer_epoch = epoch;
    records[i].sequence = 0;
    records[i].transactional = true;
  }
  st::KafkaWriter produce;
  produce.write_nullable_string(id);
  produce.write_i16(-1);
  produce.write_i32(30000);
  produce.write_array_len(1);
  produce.write_string(topic);
  produce.write_array_len(1);
  produce.write_i32(partition);
  produce.write_bytes(st::encode_record_batch(records));
  auto p = c.send_request(-1, 0, 7, std::move(produce).finish());
  ASSERT_TRUE(p) << p.error();
  st::KafkaReader pr(*p);
  pr.read_array_len();
  pr.read_string();
  pr.read_array_len();
  pr.read_i32();
  ASSERT_EQ(*pr.read_i16(), 0) << "transactional produce";

  st::KafkaWriter end;
  end.write_string(id);
  end.write_i64(pid);
  end.write_i16(epoch);
  end.write_bool(commit);
  auto e = c.send_request(-1, 26, 1, std::move(end).finish());
  ASSERT_TRUE(e) << e.error();
  st::KafkaReader er(*e);
  er.read_i32();
  ASSERT_EQ(*er.read_i16(), 0) << "end transaction";
}

std::map<std::string, std::int64_t> offsets_of(mg::KafkaClient& c, const std::string& group) {
  std::map<std::string, std::int64_t> out;
  auto got = c.offset_fetch(group);
  EXPECT_TRUE(got) << got.error();
  if (got)
    for (const auto& o : *got) out[o.topic + "/" + std::to_string(o.partition)] = o.offset;
  return out;
}

class KafkaMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    source = std::make_unique<KafkaSide>();
    target = std::make_unique<KafkaSide>();
    ASSERT_NE(source->port, 0) << source->env.server->output();
    ASSERT_NE(target->port, 0) << target->env.server->output();
  }

  // orders: 3 partitions with keys and headers, a committed and an aborted transaction on
  // partition 0; users: compacted; group billing with committed offsets on orders.
  void fill_source() {
    source->topic(R"({"name":"orders","partitions":3})");
    source->topic(R"({"name":"users","partitions":1,"config":{"cleanup.policy":"compact"}})");
    auto c = source->client();
    for (int p = 0; p < 3; ++p) {
      std::vector<mg::StreamRecord> rs;
      for (int i = 0; i < 4 + p; ++i)
        rs.push_back(record("k" + std::to_string(i), "order " + std::to_string(p) + "." + std::to_string(i),
                            {{"trace", bytes("t" + std::to_string(i))}, {"", {}}}));
      ASSERT_TRUE(c.produce("orders", p, rs));
    }
    transaction(c, "orders", 0, {record("t1", "kept"), record("t2", "kept too")}, true, "txn-a");
    transaction(c, "orders", 0, {record("t3", "aborted"), record("t4", "aborted too")}, false, "txn-b");
    ASSERT_TRUE(c.produce("orders", 0, {record("after", "the transactions")}));
    // Keys all different: both sides' compaction, which runs when it likes, removes nothing.
    mg::StreamRecord tombstone = record("carol", "");
    tombstone.value.reset();
    ASSERT_TRUE(c.produce("users", 0, {record("alice", "v1"), record("bob", "v1"), tombstone}));
    ASSERT_TRUE(c.offset_commit("billing", {{"orders", 0, 3, "m"}, {"orders", 1, 2, std::nullopt}}));
  }

  std::string start(const std::string& options = "", bool follow = true) {
    return target->env.start(R"({"source":")" + source->url(options) + R"(","follow":)" +
                             (follow ? "true" : "false") + "}");
  }
  std::string path(const std::string& id, const std::string& tail = "") { return "/v1/db/shop/migrations/" + id + tail; }

  std::unique_ptr<KafkaSide> source, target;
};

TEST_F(KafkaMigration, CopiesFollowsCutsOverAndRollsBack) {
  fill_source();
  // Inspection: topics with their record counts, the groups and what is not carried over.
  const auto inspected =
      target->env.admin_call("POST", "/v1/db/shop/migrations/inspect", R"({"source":")" + source->url() + R"("})");
  ASSERT_EQ(inspected.status, 200) << inspected.body;
  const JsonValue report = parse(inspected.body);
  EXPECT_EQ(text_at(report, {"report", "kind"}), "kafka");
  EXPECT_EQ(text_at(report, {"report", "version"}), "Kafka at 127.0.0.1:" + std::to_string(source->port));
  EXPECT_NE(inspected.body.find(R"("name":"orders")"), std::string::npos) << inspected.body;
  EXPECT_NE(inspected.body.find("committed offsets of 1 consumer groups are copied"), std::string::npos) << inspected.body;
  EXPECT_NE(inspected.body.find("Kafka cannot refuse writes"), std::string::npos);

  const std::string id = start();
  ASSERT_FALSE(id.empty());
  JsonValue job = target->env.wait_phase(id, {"following", "failed"});
  ASSERT_EQ(text_at(job, {"migration", "phase"}), "following") << job.dump();

  auto src = source->client();
  auto dst = target->client();
  // Same offsets, keys, values and headers; the aborted transaction and the markers stay gaps.
  for (int p = 0; p < 3; ++p) EXPECT_EQ(listing(read_all(dst, "orders", p)), listing(read_all(src, "orders", p))) << p;
  const std::string p0 = listing(read_all(dst, "orders", 0));
  EXPECT_NE(p0.find("kept too"), std::string::npos) << p0;
  EXPECT_EQ(p0.find("aborted"), std::string::npos) << p0;
  EXPECT_NE(p0.find("10:after=the transactions"), std::string::npos) << p0;
  EXPECT_EQ(listing(read_all(dst, "users", 0)), listing(read_all(src, "users", 0)));
  const auto described = target->env.call("GET", "/v1/db/shop/streams", target->env.shop_key);
  EXPECT_NE(described.body.find("\"compact\""), std::string::npos) << described.body;
  EXPECT_EQ(offsets_of(dst, "billing"), offsets_of(src, "billing"));

  // Following: new records and a newer group offset come over.
  ASSERT_TRUE(src.produce("orders", 2, {record("n1", "late 1"), record("n2", "late 2")}));
  ASSERT_TRUE(src.offset_commit("billing", {{"orders", 2, 7, std::nullopt}}));
  for (int i = 0; i < 100 && read_all(dst, "orders", 2).size() < 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(listing(read_all(dst, "orders", 2)), listing(read_all(src, "orders", 2)));
  // A topic made at the source while the job follows is found and copied too.
  source->topic(R"({"name":"fresh","partitions":2})");
  ASSERT_TRUE(src.metadata(std::nullopt));
  ASSERT_TRUE(src.produce("fresh", 1, {record("f", "new topic")}));
  std::string fresh;
  for (int i = 0; i < 150 && fresh.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (dst.metadata(std::nullopt) && dst.leader_for("fresh", 1)) fresh = listing(read_all(dst, "fresh", 1));
  }
  EXPECT_EQ(fresh, "0:f=new topic ");
  // So is a group that first commits at the source while the job follows.
  ASSERT_TRUE(src.offset_commit("late-group", {{"orders", 1, 4, std::nullopt}}));

  // Kafka cannot refuse producers: a fenced cut-over is refused, and the job follows on.
  ASSERT_EQ(target->env.admin_call("POST", path(id, "/cutover")).status, 200);
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    refused = target->env.job(id).dump().find(
                  "cutover refused: Kafka cannot refuse writes; stop the producers and cut over without fencing") !=
              std::string::npos;
  }
  EXPECT_TRUE(refused) << target->env.job(id).dump();
  EXPECT_EQ(text_at(target->env.job(id), {"migration", "phase"}), "following");

  const auto cut = target->env.admin_call("POST", path(id, "/cutover"), R"({"fence":false})");
  ASSERT_EQ(cut.status, 200) << cut.body;
  job = target->env.wait_phase(id, {"cutOver", "failed"});
  ASSERT_EQ(text_at(job, {"migration", "phase"}), "cutOver") << job.dump();
  EXPECT_EQ(text_at(job, {"migration", "verification", "ok"}), "true") << job.dump();
  EXPECT_EQ(text_at(job, {"migration", "cutover", "fenced"}), "false");
  EXPECT_EQ(offsets_of(dst, "billing"), offsets_of(src, "billing"));
  EXPECT_EQ(offsets_of(dst, "late-group"), offsets_of(src, "late-group"));
  const JsonValue position = parse(text_at(job, {"migration", "cutover", "position"}));
  EXPECT_EQ(text_at(position, {"orders/2"}), "8") << position.dump();
  EXPECT_EQ(text_at(position, {"orders/0"}), "11") << position.dump();
  EXPECT_EQ(text_at(position, {"fresh/1"}), "1") << position.dump();

  // The application moved: it writes here; rollback takes that back to the source.
  ASSERT_TRUE(dst.produce("orders", 1, {record("x1", "made here 1"), record("x2", "made here 2")}));
  ASSERT_TRUE(dst.offset_commit("consumers-here", {{"orders", 1, 7, std::nullopt}}));
  const auto back = target->env.admin_call("POST", path(id, "/rollback"));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(text_at(parse(back.body), {"written"}), "2") << back.body;
  EXPECT_EQ(text_at(parse(back.body), {"migration", "phase"}), "rolledBack");
  EXPECT_NE(back.body.find("rolled back: 2 records produced to Kafka, offsets of 3 groups committed there"),
            std::string::npos)
      << back.body;
  EXPECT_EQ(listing(read_all(src, "orders", 1)), listing(read_all(dst, "orders", 1)));
  EXPECT_EQ(offsets_of(src, "consumers-here")["orders/1"], 7);
  EXPECT_EQ(target->env.admin_call("POST", path(id, "/rollback")).body,
            error_body("22023", "the migration is RolledBack, not cut over"));
}

TEST_F(KafkaMigration, ARollbackCutShortGoesOnWhereItStopped) {
  source->topic(R"({"name":"alpha","partitions":1})");
  source->topic(R"({"name":"zeta","partitions":1})");
  {
    auto c = source->client();
    ASSERT_TRUE(c.produce("alpha", 0, {record("a", "1")}));
    ASSERT_TRUE(c.produce("zeta", 0, {record("z", "1")}));
  }
  const std::string id = start("", false);
  ASSERT_FALSE(id.empty());
  target->env.wait_phase(id, {"copied"});
  ASSERT_EQ(target->env.admin_call("POST", path(id, "/cutover"), R"({"fence":false})").status, 200);
  target->env.wait_phase(id, {"cutOver"});
  auto dst = target->client();
  ASSERT_TRUE(dst.produce("alpha", 0, {record("a2", "here")}));
  ASSERT_TRUE(dst.produce("zeta", 0, {record("z2", "here")}));

  // zeta is gone at the source: alpha is written back, then the rollback stops.
  ASSERT_EQ(source->env.call("DELETE", "/v1/db/shop/streams/zeta", source->env.shop_key).status, 200);
  const auto cut_short = target->env.admin_call("POST", path(id, "/rollback"));
  EXPECT_EQ(cut_short.body, error_body("22023", "zeta/0: no leader known"));
  EXPECT_EQ(text_at(target->env.job(id), {"migration", "phase"}), "cutOver");

  source->topic(R"({"name":"zeta","partitions":1})");
  const auto again = target->env.admin_call("POST", path(id, "/rollback"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(text_at(parse(again.body), {"written"}), "1") << again.body;
  auto src = source->client();
  EXPECT_EQ(listing(read_all(src, "alpha", 0)), "0:a=1 1:a2=here ");
  EXPECT_EQ(listing(read_all(src, "zeta", 0)), "0:z2=here ");
  // The recreated topic began at 0 where the local copy had 1: the job says so.
  EXPECT_NE(again.body.find("zeta/0: Kafka gave offset 0 where Tarvik has 1; the source took writes after the cutover"),
            std::string::npos)
      << again.body;
}

TEST_F(KafkaMigration, CancelAndRefusals) {
  source->topic(R"({"name":"events","partitions":2})");
  // Only the named topics, and a source that refuses the login.
  const auto refused = target->env.admin_call(
      "POST", "/v1/db/shop/migrations/inspect",
      R"({"source":"kafka://kafka:wrong@127.0.0.1:)" + std::to_string(source->port) + R"("})");
  // The refusal says what failed: the login, in the broker's own words.
  EXPECT_EQ(refused.body, error_body("08006", "no broker answered: SASL PLAIN: SASL_AUTHENTICATION_FAILED: Authentication "
                                             "failed: use a database's connection secret as the password"));
  // A source that wants a login the URL does not give refuses everything it is asked: it is
  // not a source without topics, and a job on it fails rather than copying nothing.
  const std::string anonymous = "kafka://127.0.0.1:" + std::to_string(source->port);
  const std::string no_login =
      "metadata: the source lists no brokers: it refused this client; it may want a SASL login: give "
      "user:password@ in the URL";
  const auto unnamed =
      target->env.admin_call("POST", "/v1/db/shop/migrations/inspect", R"({"source":")" + anonymous + R"("})");
  EXPECT_NE(unnamed.status, 200) << unnamed.body;
  EXPECT_NE(unnamed.body.find(no_login), std::string::npos) << unnamed.body;
  for (const std::string& follow : {"true", "false"}) {
    const std::string job = target->env.start(R"({"source":")" + anonymous + R"(","follow":)" + follow + "}");
    EXPECT_EQ(text_at(target->env.wait_phase(job, {"failed", "copied", "following"}), {"migration", "error"}),
              no_login);
  }
  const auto bad = target->env.admin_call("POST", "/v1/db/shop/migrations/inspect", R"({"source":"kafka://nowhere"})");
  EXPECT_EQ(bad.body, error_body("22023", "nowhere: a broker is host:port"));

  const std::string prefixed = target->env.start(R"({"source":")" + source->url() + R"(","prefix":"old_"})");
  EXPECT_EQ(text_at(target->env.wait_phase(prefixed, {"failed"}), {"migration", "error"}),
            "a Kafka migration keeps the topics' names: start it without a prefix");
  for (int i = 0; i < 50 && target->env.admin_call("DELETE", path(prefixed)).status != 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const std::string id = start("?topics=events");
  ASSERT_FALSE(id.empty());
  target->env.wait_phase(id, {"following"});
  const auto cancel = target->env.admin_call("POST", path(id, "/cancel"));
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  const JsonValue job = target->env.wait_phase(id, {"cancelled"});
  EXPECT_NE(job.dump().find("cancelled"), std::string::npos);
  EXPECT_EQ(target->env.admin_call("POST", path(id, "/rollback")).body,
            error_body("22023", "only a cut-over migration can be rolled back"));
}

// Records deleted at the source before the copy: a new local partition starts where the
// source does; one that already ends earlier gets the gap as a warning and goes on.
TEST_F(KafkaMigration, StartsWhereTheSourceStarts) {
  source->topic(R"({"name":"logs","partitions":1})");
  auto src = source->client();
  ASSERT_TRUE(src.metadata(std::nullopt));
  auto five = [&](int from) {
    std::vector<mg::StreamRecord> rs;
    for (int i = from; i < from + 5; ++i) rs.push_back(record("k", "v" + std::to_string(i)));
    ASSERT_TRUE(src.produce("logs", 0, rs));
  };
  const auto trim = [&](int offset) {
    const auto r = source->env.call("POST", "/v1/db/shop/streams/logs/trim", source->env.shop_key,
                                    R"({"offset":)" + std::to_string(offset) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  five(0);
  trim(3);
  std::string id = start("?topics=logs", false);
  JsonValue job = target->env.wait_verified(id);
  EXPECT_EQ(text_at(job, {"migration", "verification", "ok"}), "true") << job.dump();
  EXPECT_EQ(job.dump().find("were deleted at the source"), std::string::npos);
  auto dst = target->client();
  EXPECT_EQ(listing(read_all(dst, "logs", 0)), "3:k=v3 4:k=v4 ");
  auto earliest = dst.list_offsets({{"logs", 0}}, -2, 0);
  ASSERT_TRUE(earliest);
  EXPECT_EQ(earliest->front().offset, 3);

  ASSERT_EQ(target->env.admin_call("POST", path(id, "/cancel")).status, 200);
  target->env.wait_phase(id, {"cancelled"});
  for (int i = 0; i < 50 && target->env.admin_call("DELETE", path(id)).status != 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  five(5);
  trim(8);
  id = start("?topics=logs", false);
  job = target->env.wait_verified(id);
  EXPECT_EQ(text_at(job, {"migration", "verification", "ok"}), "true") << job.dump();
  EXPECT_NE(job.dump().find(R"("message":"offsets 5..8 were deleted at the source before they were copied","object":"logs/0")"),
            std::string::npos)
      << job.dump();
  EXPECT_EQ(listing(read_all(dst, "logs", 0)), "3:k=v3 4:k=v4 8:k=v8 9:k=v9 ");
}

TEST_F(KafkaMigration, ARestartedServerFollowsOnWithoutCopyingAgain) {
  source->topic(R"({"name":"t","partitions":2})");
  auto src = source->client();
  ASSERT_TRUE(src.metadata(std::nullopt));
  for (int p = 0; p < 2; ++p) ASSERT_TRUE(src.produce("t", p, {record("a", "1"), record("b", "2"), record("c", "3")}));
  const std::string id = start();
  target->env.wait_phase(id, {"following"});
  // Killed, not stopped: the job file and the local log are all the next start has.
  target->env.server->stop(SIGKILL);
  TempDir keep;
  copy_data_dir(target->env.server->data_dir(), keep.path());
  const std::string admin = target->env.admin, shop_key = target->env.shop_key;
  target = std::make_unique<KafkaSide>(ServeOptions{.data_dir = keep.path(), .init = false});
  ASSERT_NE(target->port, 0) << target->env.server->output();
  target->env.admin = admin;
  target->env.shop_key = shop_key;
  ASSERT_TRUE(src.produce("t", 1, {record("d", "4"), record("e", "5")}));
  target->env.wait_phase(id, {"following", "failed"});
  auto dst = target->client();
  for (int i = 0; i < 100 && read_all(dst, "t", 1).size() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(listing(read_all(dst, "t", 1)), listing(read_all(src, "t", 1)));
  EXPECT_EQ(listing(read_all(dst, "t", 0)), listing(read_all(src, "t", 0)));
  const JsonValue job = target->env.job(id);
  EXPECT_EQ(text_at(job, {"migration", "phase"}), "following") << job.dump();
  EXPECT_NE(job.dump().find(R"("lastKey":[3,5],"name":"t","rowsCopied":8)"), std::string::npos) << job.dump();
}

TEST_F(KafkaMigration, AFollowingJobWaitsForASourceThatRestarts) {
  source->topic(R"({"name":"t","partitions":1})");
  auto src = source->client();
  ASSERT_TRUE(src.metadata(std::nullopt));
  ASSERT_TRUE(src.produce("t", 0, {record("a", "1"), record("b", "2")}));
  const std::string id = start();
  ASSERT_EQ(text_at(target->env.wait_phase(id, {"following", "failed"}), {"migration", "phase"}), "following");

  // The broker goes away and comes back on its port, as in a rolling restart.
  source->env.server->stop(SIGKILL);
  TempDir keep;
  copy_data_dir(source->env.server->data_dir(), keep.path());
  const std::string admin = source->env.admin, shop_key = source->env.shop_key;
  const unsigned short port = source->port;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  source = std::make_unique<KafkaSide>(ServeOptions{
      .args = {"--kafka-listen", "127.0.0.1:" + std::to_string(port)}, .data_dir = keep.path(), .init = false});
  ASSERT_EQ(source->port, port) << source->env.server->output();
  source->env.admin = admin;
  source->env.shop_key = shop_key;
  auto again = source->client();
  ASSERT_TRUE(again.metadata(std::nullopt));
  ASSERT_TRUE(again.produce("t", 0, {record("c", "3")}));

  auto dst = target->client();
  for (int i = 0; i < 200 && read_all(dst, "t", 0).size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(listing(read_all(dst, "t", 0)), listing(read_all(again, "t", 0)));
  const JsonValue job = target->env.job(id);
  EXPECT_EQ(text_at(job, {"migration", "phase"}), "following") << job.dump();
  EXPECT_NE(job.dump().find("lost the source while following"), std::string::npos) << job.dump();
}

// kafka+ssl: the certificate is checked, against the host asked for too, unless the URL says
// insecure outright.
TEST(KafkaMigrationTls, CertificateChecksStayOnUnlessTurnedOff) {
  TempDir dir;
  const auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  write_certificate(cert, key);
  KafkaSide source({"--protocol-tls-cert", cert.string(), "--protocol-tls-key", key.string()});
  ASSERT_NE(source.port, 0) << source.env.server->output();
  struct Case {
    std::string options, host;
    bool connects;
  } cases[] = {
      {"", "127.0.0.1", false},
      {"?insecure=no", "127.0.0.1", false},
      {"?insecure=yes", "127.0.0.1", false},
      {"?insecure", "127.0.0.1", true},
      {"?insecure=true", "127.0.0.1", true},
      {"?ca=" + cert.string(), "127.0.0.1", true},
      // Signed by the given authority, but not for this name.
      {"?ca=" + cert.string(), "localhost", false},
  };
  for (const auto& c : cases) {
    auto client = mg::connect_kafka(source.url(c.options, "kafka+ssl", c.host));
    EXPECT_EQ(client.has_value(), c.connects) << c.options << " " << c.host << ": "
                                              << (client ? std::string("connected") : client.error());
    if (!c.connects && !client)
      EXPECT_NE(client.error().find(": TLS: "), std::string::npos) << client.error();
    if (client) EXPECT_TRUE(client->list_groups()) << c.options;
  }
  // The plain scheme against a TLS listener gets no Kafka answer.
  EXPECT_FALSE(mg::connect_kafka(source.url("", "kafka")));
}

}  // namespace
