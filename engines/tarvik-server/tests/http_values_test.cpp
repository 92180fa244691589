#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <unistd.h>

#include "runtime/app_state.hpp"
#include "api/tx_registry.hpp"
#include "http/error_note.hpp"
#include "access/credential_lockout.hpp"
#include "access/lockout.hpp"
#include "console/public_urls.hpp"
#include "serve/request_layer.hpp"
#include "serve/app_state_setup.hpp"
#include "replication/replication_state.hpp"
#include "serve/scheduled_tasks.hpp"
#include "http/request_stats.hpp"

namespace {

using namespace tarvik::server;

TEST(ErrorNoteResponse, StatusBodyAndLogText) {
  struct Case {
    std::string_view code;
    unsigned status;
  };
  const Case cases[] = {{"28000", 401}, {"53400", 429}, {"42501", 403}, {"3D000", 404}, {"404", 404},
                        {"23505", 409}, {"23", 409},    {"2", 400},     {"", 400},      {"42710", 409},
                        {"42P07", 409}, {"42P04", 409}, {"55006", 409}, {"XX000", 500}, {"58030", 500},
                        {"xx000", 400}, {"XX001", 400}, {"28P01", 400}, {"42P01", 400}, {"57014", 400},
                        {"57P01", 503}, {"57P03", 503}};
  for (const Case& c : cases) {
    Reply r = error_note_response({"m", std::string(c.code)});
    EXPECT_EQ(r.msg.result_int(), c.status) << c.code;
    EXPECT_EQ(r.msg.count(http::field::www_authenticate), c.code == "28000" ? 1u : 0u) << c.code;
    EXPECT_EQ(r.msg.count(http::field::retry_after), c.status == 503 ? 1u : 0u) << c.code;
  }
  Reply missing = error_note_response({"missing, invalid or revoked API key or token", "28000"});
  EXPECT_EQ(missing.msg[http::field::www_authenticate], "Bearer");

  Reply nf = error_note_response(no_such_endpoint_note());
  EXPECT_EQ(nf.msg.body(), R"({"error":{"code":"42704","message":"no such endpoint"}})");
  EXPECT_EQ(nf.error_log, "42704 no such endpoint");
  EXPECT_EQ(nf.msg[http::field::content_type], "application/json");

  Reply quoted = error_note_response({"say \"hi\"\n\x01", "22023"});
  EXPECT_EQ(quoted.msg.body(), R"({"error":{"code":"22023","message":"say \"hi\"\n\u0001"}})");

  std::string long_message(250, 'a');
  Reply cut = error_note_response({long_message, "22023"});
  EXPECT_NE(cut.msg.body().find(long_message), std::string::npos);
  EXPECT_EQ(cut.error_log, "22023 " + std::string(200, 'a'));

  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xF0\x9F\x98\x80";  // four bytes a character
  Reply cut_wide = error_note_response({wide, "22023"});
  EXPECT_EQ(cut_wide.error_log, "22023 " + wide.substr(0, 800));
}

TEST(RequestStatistics, CountsAndWindow) {
  RequestStats s(100);
  EXPECT_EQ(s.latency_summary(), R"({"max":0.0,"p50":0.0,"p95":0.0,"p99":0.0,"samples":0})");
  for (std::uint16_t status : {200, 399, 400, 499, 500, 503}) s.record_request(status, 1000);
  EXPECT_EQ(s.requests(), 6u);
  EXPECT_EQ(s.client_errors(), 2u);
  EXPECT_EQ(s.server_errors(), 2u);

  RequestStats three(100);
  for (std::uint64_t us : {100000u, 1500u, 2500u}) three.record_request(200, us);
  EXPECT_EQ(three.latency_summary(), R"({"max":100.0,"p50":2.5,"p95":100.0,"p99":100.0,"samples":3})");

  RequestStats full(100);
  for (std::uint64_t i = 0; i < 5001; ++i) full.record_request(200, i);
  SlowQuery slow;
  slow.sql = "select 1";
  for (int i = 0; i < 101; ++i) full.record_slow_query(slow);
  EXPECT_EQ(full.requests(), 5001u);
  EXPECT_NE(full.latency_summary().find("\"max\":5.0,"), std::string::npos);  // 5000 us; 0 fell out
  EXPECT_NE(full.latency_summary().find("\"samples\":5000}"), std::string::npos);
  auto json = full.request_stats_json();
  EXPECT_TRUE(json.starts_with("{\"latencyMs\":{")) << json;
  EXPECT_NE(json.find(",\"requests\":5001,\"serverErrors\":0,\"slowQueries\":100,\"uptimeSeconds\":"), std::string::npos)
      << json;
}

TEST(RequestStatistics, WhatTheLayerCounts) {
  EXPECT_TRUE(counts_in_stats("/v1/query", false));
  EXPECT_FALSE(counts_in_stats("/v1/health", false));
  EXPECT_FALSE(counts_in_stats("/metrics", false));
  EXPECT_FALSE(counts_in_stats("/api/status", false));
  EXPECT_FALSE(counts_in_stats("/v1/db/shop/query", true));
  EXPECT_TRUE(is_long_poll("/v1/replication/records", ""));
  EXPECT_TRUE(is_long_poll("/v1/db/shop/groups/g/join", ""));
  EXPECT_TRUE(is_long_poll("/v1/db/shop/streams/s/groups/g/next", "max=3&wait=10"));
  EXPECT_FALSE(is_long_poll("/v1/db/shop/streams/s", "wait"));
  EXPECT_FALSE(is_long_poll("/v1/db/shop/streams/s", "nowait=1"));
}

TEST(Lockout, WindowAndLimits) {
  auto now = FailedAttempts::Clock::time_point{} + std::chrono::hours(1);
  FailedAttempts t([&] { return now; });
  auto key = email_lockout_key("  Ann@Example.COM ");
  EXPECT_EQ(key, "email:ann@example.com");
  // Spellings that the account lookup folds together share the key.
  EXPECT_EQ(email_lockout_key("\u00a0ann@example.com\u3000"), key);
  EXPECT_EQ(email_lockout_key("\u00c9MILE@example.com"), email_lockout_key("\u00e9mile@example.com"));
  for (int i = 0; i < 4; ++i) t.record_failure(key);
  EXPECT_FALSE(t.is_locked(key, 5));
  t.record_failure(key);
  EXPECT_TRUE(t.is_locked(key, 5));
  now += std::chrono::seconds(899);
  EXPECT_TRUE(t.is_locked(key, 5));
  now += std::chrono::seconds(1);  // 900 s after the first failure
  EXPECT_FALSE(t.is_locked(key, 5));
  EXPECT_EQ(t.size(), 0u);

  for (int i = 0; i < 4; ++i) t.record_failure(key);
  t.clear(key);
  t.record_failure(key);
  EXPECT_FALSE(t.is_locked(key, 2));

  // A failure after the window starts a new one at count 1.
  now += std::chrono::seconds(900);
  t.record_failure(key);
  EXPECT_FALSE(t.is_locked(key, 2));

  for (int i = 0; i < 19; ++i) t.record_failure("addr:203.0.113.9");
  EXPECT_TRUE(t.check_link_lockout("203.0.113.9").has_value());
  t.record_failure("addr:203.0.113.9");
  auto refused = t.check_link_lockout("203.0.113.9");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "53400");
  EXPECT_EQ(refused.error().message, "too many failed attempts; wait 15 minutes and try again");
  EXPECT_EQ(*t.check_link_lockout(std::nullopt), "links:shared");
  for (int i = 0; i < 100; ++i) t.record_failure("links:shared");
  EXPECT_FALSE(t.check_link_lockout(std::nullopt).has_value());
}

TEST(Lockout, ProtocolLoginsCountPerAddress) {
  FailedAttempts t;
  for (auto [peer, address] : {std::pair{"203.0.113.9:5000", "203.0.113.9"}, {"[::1]:6379", "::1"}, {"host", "host"}})
    EXPECT_EQ(peer_address(peer), address) << peer;
  auto key = t.check_link_lockout(peer_address("203.0.113.9:5000"));
  ASSERT_TRUE(key);
  for (int i = 1; i < 20; ++i) EXPECT_FALSE(t.record_link_failure(*key)) << i;
  EXPECT_TRUE(t.record_link_failure(*key));
  EXPECT_FALSE(t.check_link_lockout(peer_address("203.0.113.9:5001")).has_value());
  EXPECT_TRUE(t.check_link_lockout(peer_address("203.0.113.10:5001")).has_value());
}

// A login's failures hold its (protocol, address, target) alone; a right credential's attempt
// is taken back, so only refusals lead to the lock.
TEST(Lockout, LoginsCountPerProtocolAddressAndTarget) {
  FailedAttempts t;
  const std::string key = login_lockout_key("pg", "203.0.113.9", "shop");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(t.begin_login(key));
    t.login_accepted(key);
  }
  // Fifty logins begun at once with the right key, as a client pool opens them, all go ahead:
  // attempts in flight are not failures.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(t.begin_login(key)) << i;
  for (int i = 0; i < 50; ++i) t.login_accepted(key);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(t.begin_login(key)) << i;
    t.login_refused(key);
  }
  EXPECT_FALSE(t.begin_login(key));
  EXPECT_TRUE(t.login_locked(key));
  for (const auto& other : {login_lockout_key("pg", "203.0.113.10", "shop"), login_lockout_key("pg", "203.0.113.9", "depot"),
                            login_lockout_key("resp", "203.0.113.9", "shop"), login_lockout_key("pg", "203.0.113.9", "shop ")})
    EXPECT_TRUE(t.begin_login(other)) << other;
}

TEST(Lockout, HttpTargetsAreThePathsDatabase) {
  for (auto [path, target] : {std::pair{"/v1/db/shop/query", "shop"}, {"/v1/databases/depot/url", "depot"},
                              {"/v1/databases/depot", "depot"}, {"/v1/query", ""}, {"/v1/databases", ""}, {"/", ""}})
    EXPECT_EQ(lockout_target(path), target) << path;
}

TEST(Lockout, PrunesOnlyWhenLarge) {
  auto now = FailedAttempts::Clock::time_point{} + std::chrono::hours(1);
  FailedAttempts t([&] { return now; });
  for (int i = 0; i <= 100000; ++i) t.record_failure("k" + std::to_string(i));
  now += std::chrono::seconds(900);
  t.record_failure("fresh");  // 100001 entries: every finished window goes
  EXPECT_EQ(t.size(), 1u);
}

struct UrlFixture {
  UrlFixture() : state("/tmp/none", "secret", 100) {
    request.peer = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 5000);  // a proxy on this host
  }
  AppState state;
  Request request;
};

TEST(PublicUrls, BaseUrl) {
  UrlFixture f;
  EXPECT_EQ(public_base_url(f.state, f.request), "http://localhost");
  f.state.http_tls = true;
  EXPECT_EQ(public_base_url(f.state, f.request), "https://localhost");
  f.state.http_tls = false;
  f.request.headers.set("host", "db.example:7900");
  EXPECT_EQ(public_base_url(f.state, f.request), "http://db.example:7900");
  f.request.headers.set("x-forwarded-proto", "https");
  f.request.headers.set("x-forwarded-host", "192.0.2.20");
  EXPECT_EQ(public_base_url(f.state, f.request), "https://192.0.2.20");
  // Forwarded headers count only from a loopback peer.
  f.request.peer = tcp::endpoint(boost::asio::ip::make_address("203.0.113.9"), 5000);
  EXPECT_EQ(public_base_url(f.state, f.request), "http://db.example:7900");
  f.request.peer = tcp::endpoint(boost::asio::ip::make_address("::1"), 5000);
  f.request.headers.set("x-forwarded-host", "bad\x01host");  // not visible text: no fall back to Host
  EXPECT_EQ(public_base_url(f.state, f.request), "https://localhost");
  f.state.public_url = "https://tarvik.example/";
  EXPECT_EQ(public_base_url(f.state, f.request), "https://tarvik.example");
  f.state.public_url = "//";
  EXPECT_EQ(public_base_url(f.state, f.request), "");
}

TEST(PublicUrls, ConnectionUrls) {
  UrlFixture f;
  f.request.headers.set("host", "10.0.0.5:7900");
  f.state.pg_listen = parse_socket_address("0.0.0.0:5432");
  EXPECT_EQ(connection_urls(f.state, f.request, "shop", "tk_s"),
            R"({"kafka":null,"postgres":"postgres://shop:tk_s@10.0.0.5:5432/shop","redis":null,)"
            R"("tarvik":"tarvik+http://shop:tk_s@10.0.0.5:7900/shop"})");
  f.state.public_url = "https://db.example/";
  f.state.pg_public = "192.0.2.31:6432";
  f.state.cache_listen = parse_socket_address("127.0.0.1:6379");
  f.state.kafka_listen = parse_socket_address("127.0.0.1:9092");
  f.state.any_tls = true;
  EXPECT_EQ(connection_urls(f.state, f.request, "shop", "<secret>"),
            R"({"kafka":"kafka+ssl://shop:<secret>@db.example:9092?sasl=plain",)"
            R"("postgres":"postgres://shop:<secret>@192.0.2.31:6432/shop",)"
            R"("redis":"rediss://:<secret>@db.example:6379","tarvik":"tarvik://shop:<secret>@db.example/shop"})");
}

TEST(PublicUrls, ClientAddress) {
  const TrustedProxies none = *TrustedProxies::parse("");
  const TrustedProxies proxies = *TrustedProxies::parse(" 127.0.0.1, 10.1.0.0/16 ,::1");
  struct Case {
    const char* peer;
    std::optional<std::string> forwarded;
    const TrustedProxies* trusted;
    const char* client;
  };
  const Case cases[] = {
      {"203.0.113.9", "198.51.100.7", &proxies, "203.0.113.9"},  // not a proxy: its own address
      {"127.0.0.1", "198.51.100.7", &none, "127.0.0.1"},         // loopback is no proxy by default
      {"127.0.0.1", " 198.51.100.7 , 10.0.0.1", &proxies, "10.0.0.1"},  // the proxy's hop, not the left
      {"127.0.0.1", "198.51.100.7, 10.1.2.3", &proxies, "198.51.100.7"},  // past every trusted hop
      {"127.0.0.1", "10.1.2.3", &proxies, "10.1.2.3"},
      {"127.0.0.1", "garbage, 10.1.2.3", &proxies, "10.1.2.3"},
      {"127.0.0.1", " , ", &proxies, "127.0.0.1"},
      {"127.0.0.1", std::nullopt, &proxies, "127.0.0.1"},
      {"::ffff:127.0.0.1", "198.51.100.7", &proxies, "198.51.100.7"},
      {"::ffff:10.1.9.9", std::nullopt, &none, "10.1.9.9"},
      {"::1", "[2001:db8::1]", &proxies, "2001:db8::1"},
  };
  for (const Case& c : cases) {
    Request r;
    r.peer = tcp::endpoint(boost::asio::ip::make_address(c.peer), 5000);
    if (c.forwarded) r.headers.set("x-forwarded-for", *c.forwarded);
    EXPECT_EQ(client_address(r, *c.trusted), c.client) << c.peer << " " << c.forwarded.value_or("-");
  }
  EXPECT_EQ(client_address(Request{}, proxies), std::nullopt);
  for (const char* bad : {"10.0.0.0/33", "::/129", "proxy.local", "10.0.0.1,,10.0.0.2", "10.0.0.1/", "::ffff:0:0/95"})
    EXPECT_FALSE(TrustedProxies::parse(bad)) << bad;
  const TrustedProxies mapped = *TrustedProxies::parse("::ffff:192.0.2.0/120");
  EXPECT_TRUE(mapped.contains(boost::asio::ip::make_address("192.0.2.77")));
  EXPECT_FALSE(mapped.contains(boost::asio::ip::make_address("192.0.3.1")));
  EXPECT_FALSE(is_loopback(boost::asio::ip::make_address("::ffff:127.0.0.1")));
  EXPECT_TRUE(is_loopback(boost::asio::ip::make_address("127.0.0.2")));
  EXPECT_FALSE(is_loopback(boost::asio::ip::make_address("0.0.0.0")));
}

TEST(ServeSettings, SocketAddresses) {
  for (std::string_view ok : {"127.0.0.1:7900", "0.0.0.0:0", "[::1]:80", "[::]:65535"})
    EXPECT_TRUE(parse_socket_address(ok)) << ok;
  for (std::string_view bad : {"localhost:7900", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80",
                               "1.2.3:4", "01.2.3.4:5", "127.0.0.1:+5", "[::1]80", "1.2.3.4:5 "})
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
}

// An idle limit of many digits (an operator's "never") must not wrap into one that every
// transaction has passed.
TEST(ServeSettings, AHugeIdleLimitKeepsTransactionsOpen) {
  for (std::uint64_t seconds : {std::uint64_t{10000000000}, UINT64_MAX}) {
    AppState s("/tmp/none", "", 100);
    ServeConfig c;
    c.tx_idle_seconds = seconds;
    c.no_console = true;
    ASSERT_TRUE(apply_settings(s, c, true));
    OpenTx tx("shop", "key:k", std::nullopt);
    const auto now = OpenTx::Clock::now();
    tx.touch(now);
    EXPECT_FALSE(tx.is_idle(s.tx_idle, now + std::chrono::hours(24 * 365))) << seconds;
  }
}

// Intervals of backups too long for the timer's clock stay long; a negative one is refused.
TEST(ServeSettings, BackupIntervalsAtTheEnds) {
  const auto century = std::chrono::hours(100 * 8765);
  for (double hours : {1e7, 1e9, 1e12}) EXPECT_GE(backup_period(hours), century) << hours;
  EXPECT_EQ(backup_period(-5), std::chrono::minutes(1));
  AppState s("/tmp/none", "", 100);
  ServeConfig c;
  c.no_console = true;
  c.backup_dir = "/tmp/b";
  c.backup_every = -1;
  auto refused = apply_settings(s, c, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "--backup-every needs a number of hours");
}

// Replication waits too long for the clock stay long instead of wrapping below zero, which
// would have a synchronous commit not wait for its replicas at all.
TEST(ServeSettings, ReplicationWaitsBeyondTheClock) {
  const auto century = std::chrono::hours(100 * 8765);
  ReplicationSettings r;
  r.synchronous_timeout_seconds = 1e11;
  r.replica = ReplicaSettings{};
  r.replica->failover_after_seconds = 1e11;
  ReplicationState state(r);
  EXPECT_GE(state.synchronous_timeout, century);
  ASSERT_TRUE(state.replica && state.replica->failover_after);
  EXPECT_GE(*state.replica->failover_after, century);
}

TEST(ServeSettings, FloorsOfTheStateFields) {
  AppState s("/tmp/none", "", 100);
  ServeConfig c;
  c.tx_idle_seconds = 0;
  c.changes_keep = 10;
  c.audit_keep = 3;
  c.audit_keep_days = 0;
  c.cache_mb = 0;
  c.object_max_mb = 0;
  c.object_versions = 0;
  c.no_console = true;
  ASSERT_TRUE(apply_settings(s, c, true));
  EXPECT_EQ(s.tx_idle, std::chrono::seconds(1));
  EXPECT_EQ(s.changes_keep, 1000u);
  EXPECT_EQ(s.audit_keep, 1000u);
  EXPECT_EQ(s.audit_keep_days, std::chrono::days(1));
  EXPECT_EQ(s.cache_bytes, 1048576u);
  EXPECT_EQ(s.object_max_bytes, 1048576u);
  EXPECT_EQ(s.object_versions, 1u);
  EXPECT_FALSE(s.console);
  c.backup_dir = "/tmp/b";
  c.backup_every = HUGE_VAL;
  EXPECT_EQ(apply_settings(s, c, true).error(), "--backup-every needs a number of hours");

  // Self-reference: empty until filled, and filled once only.
  auto shared = std::make_shared<AppState>("/tmp/none", "", 100);
  EXPECT_FALSE(shared->self());
  EXPECT_TRUE(shared->set_self(shared));
  auto other = std::make_shared<AppState>("/tmp/other", "", 100);
  EXPECT_FALSE(shared->set_self(other));
  EXPECT_EQ(shared->self()->lock(), shared);
}

TEST(ServeSettings, ReplicationRecord) {
  auto path = std::filesystem::temp_directory_path() / ("tarvik-secret-" + std::to_string(::getpid()));
  std::ofstream(path) << "  0123456789abcdef  \n";
  ServeConfig c;
  c.replication_secret_file = path;
  c.synchronous_timeout = 0;
  c.synchronous_replicas = 2;
  auto primary = replication_settings(c);
  ASSERT_TRUE(primary) << primary.error();
  EXPECT_TRUE(primary->secret_set);
  EXPECT_EQ(primary->synchronous_timeout_seconds, 0.1);
  EXPECT_EQ(primary->synchronous_replicas, 2u);
  EXPECT_FALSE(primary->replica);

  c.synchronous_replicas = 0;
  c.replica_of = "http://primary:7900//";
  c.failover_after = 0.2;
  auto replica = replication_settings(c);
  ASSERT_TRUE(replica) << replica.error();
  ASSERT_TRUE(replica->replica);
  EXPECT_EQ(replica->replica->primary_url, "http://primary:7900");
  EXPECT_EQ(replica->replica->secret, "0123456789abcdef");
  EXPECT_EQ(replica->replica->failover_after_seconds, 1.0);
  EXPECT_EQ(replica->replica->replica_id.size(), 12 + std::to_string(::getpid()).size());
  std::filesystem::remove(path);
}

}  // namespace
