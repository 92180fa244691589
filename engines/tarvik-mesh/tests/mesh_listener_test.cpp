// What the mesh listener refuses: frames longer than allowed, callers that never speak,
// callers over the cap of unbound connections, what a caller without a certificate may send,
// and what a caller whose certificate belongs to no member may do.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "mesh_node_support.hpp"
#include "node/node_detail.hpp"
#include "tarvik-mesh/node/certificates.hpp"

namespace tarvik::mesh::testing {
namespace {

using mesh::TlsStream;

struct ListenerFixture {
  MeshWorld w;
  std::shared_ptr<Node> a;
  std::shared_ptr<asio::ssl::context> anon;

  explicit ListenerFixture(MeshLimits limits) {
    auto made = create_cluster(w.settings("a", limits), w.runtime(), MeshWorld::sampler());
    if (!made) throw std::runtime_error(made.error());
    a = w.keep(*made);
    anon = *node_detail::pinned_client_tls(*cert_sha256(a->identity().caCertPem));
    eventually([&] { return a->cluster_state().members.size() == 1; });
  }

  std::shared_ptr<TlsStream> connect() {
    auto s = w.run(node_detail::connect_member(addr(*a), *anon));
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }

  // Whether the listener has closed the connection (a read ends) within the time given.
  bool closed_within(const std::shared_ptr<TlsStream>& s, std::chrono::milliseconds d) {
    auto task = [](std::shared_ptr<TlsStream> s) -> asio::awaitable<bool> {
      std::array<char, 64> buf{};
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), mesh::use_tuple);
      co_return static_cast<bool>(ec);
    };
    auto f = asio::co_spawn(w.io(), task(s), asio::use_future);
    if (f.wait_for(d) == std::future_status::ready) return f.get();
    boost::system::error_code ignored;
    s->lowest_layer().close(ignored);
    f.wait();
    return false;
  }

  void write_raw(const std::shared_ptr<TlsStream>& s, std::string bytes) {
    auto task = [](std::shared_ptr<TlsStream> s, std::string b) -> asio::awaitable<void> {
      co_await asio::async_write(*s, asio::buffer(b), mesh::use_tuple);
    };
    w.run(task(s, std::move(bytes)));
  }
};

std::string length_prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(MeshListener, RefusesOverLongFramesBeforeReadingThem) {
  MeshLimits limits;
  limits.unbound_frame_limit = 1024;
  ListenerFixture f(limits);
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"above 16 MiB", length_prefix(16'777'217)},
      {"above the limit before Hello", length_prefix(1025)},
      {"an empty body", length_prefix(0)},
      {"a body that is not a frame", length_prefix(2) + "{}"},
      {"Hello without a certificate", length_prefix(19) + R"({"Hello":{"from":7}})"},
  };
  for (const Case& c : cases) {
    auto s = f.connect();
    f.write_raw(s, c.bytes);
    EXPECT_TRUE(f.closed_within(s, 3s)) << c.what;
  }
  // A caller without a certificate may still ask to join; it is answered on its connection.
  auto s = f.connect();
  JoinRequest req{"no such token", "x", 1, std::nullopt, std::nullopt, "0.2.9"};
  const Frame join = frames::Join{req};
  ASSERT_TRUE(f.w.run(node_detail::write_frame(*s, join)));
  auto reply = f.w.run(node_detail::read_frame(*s, 1 << 20));
  ASSERT_TRUE(reply) << reply.error();
  auto* jr = std::get_if<frames::JoinReply>(&*reply);
  ASSERT_NE(jr, nullptr);
  EXPECT_EQ(jr->result.error(), "this invitation was used already, or has expired; make a new one in the Wardhall");
}

TEST(MeshListener, ClosesSilentCallersAtTheDeadline) {
  MeshLimits limits;
  limits.unbound_read_deadline = 300ms;
  ListenerFixture f(limits);
  auto s = f.connect();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.closed_within(s, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(MeshListener, CapsUnboundConnections) {
  MeshLimits limits;
  limits.max_unbound_connections = 2;
  limits.handshake_timeout = 60s;
  ListenerFixture f(limits);
  // Two callers that never start their handshake fill the cap.
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 2; ++i) {
    idle.emplace_back(f.w.io());
    idle.back().connect({asio::ip::make_address("127.0.0.1"), f.a->listen_port()});
  }
  std::this_thread::sleep_for(100ms);
  auto refused = f.w.run(node_detail::connect_member(addr(*f.a), *f.anon));
  EXPECT_FALSE(refused);
  for (auto& s : idle) s.close();
  EXPECT_TRUE(eventually([&] { return static_cast<bool>(f.w.run(node_detail::connect_member(addr(*f.a), *f.anon))); }, 5s));
}

// Idle callers from one address fill that address's share only: a member connecting from
// another address is served, and the next caller from the full address is closed at once.
TEST(MeshListener, CapsUnboundConnectionsPerAddress) {
  MeshLimits limits;
  limits.max_unbound_per_address = 2;
  limits.handshake_timeout = 60s;
  ListenerFixture f(limits);
  auto from_second = [&] {
    asio::ip::tcp::socket s(f.w.io());
    s.open(asio::ip::tcp::v4());
    s.bind({asio::ip::make_address("127.0.0.2"), 0});
    s.connect({asio::ip::make_address("127.0.0.1"), f.a->listen_port()});
    return s;
  };
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 2; ++i) idle.push_back(from_second());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(f.w.run(node_detail::connect_member(addr(*f.a), *f.anon)));
  auto extra = from_second();
  ::timeval wait{5, 0};
  ::setsockopt(extra.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte = 0;
  const ssize_t got = ::recv(extra.native_handle(), &byte, 1, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) << got;  // closed, not held
}

// A certificate the cluster's authority signed is not membership: a caller that holds one for
// an id no member has may say Hello (a newcomer does, before its Join is applied here), but its
// proposals are dropped; the same frames from a member are applied. Once a member has left, its
// certificate is answered with Removed, whatever it sends.
TEST(MeshListener, OnlyMembersProposeAndALeftMembersCertificateIsRemoved) {
  MeshWorld w;
  auto a = w.keep(*create_cluster(w.settings("a"), w.runtime(), MeshWorld::sampler()));
  ASSERT_TRUE(eventually([&] { return a->cluster_state().members.size() == 1 && a->view().leader == a->id(); }));
  auto b = w.join(w.invite(*a, {addr(*a)}), w.settings("b"));
  ASSERT_TRUE(eventually([&] { return a->cluster_state().members.size() == 2; }));

  const std::optional<Ca> ca = a->cluster_state().ca;
  ASSERT_TRUE(ca);
  const MemberId stranger = 0x51;
  auto stranger_cert = sign_node_cert(*ca, stranger);
  ASSERT_TRUE(stranger_cert);
  Identity as_stranger = b->identity();
  as_stranger.nodeId = stranger;
  as_stranger.cert = *stranger_cert;

  // Hello as `id` with `who`'s certificate, then one Propose of an invitation; whether the
  // invitation was applied.
  auto propose_as = [&](const Identity& who, MemberId id, const std::string& sha) {
    auto tls = node_detail::mesh_client_tls(who);
    if (!tls) throw std::runtime_error(tls.error());
    auto s = w.run(node_detail::connect_member(addr(*a), **tls));
    if (!s) throw std::runtime_error(s.error());
    const std::uint64_t now = now_ms();
    const Frame frames[] = {frames::Hello{id},
                            frames::Propose{id, 9, Proposal{random_u64(), Command{Command::Invite{sha, now, now + 60'000}}}}};
    for (const Frame& f : frames)
      if (!w.run(node_detail::write_frame(**s, f))) throw std::runtime_error("write failed");
    const bool applied = eventually([&] { return a->cluster_state().invites.contains(sha); }, 3s);
    boost::system::error_code ignored;
    (*s)->lowest_layer().close(ignored);
    return applied;
  };
  EXPECT_FALSE(propose_as(as_stranger, stranger, std::string(64, 'd')));
  EXPECT_TRUE(propose_as(b->identity(), b->id(), std::string(64, 'e')));

  const Identity left = b->identity();
  ASSERT_EQ(w.run(a->propose(Command{Command::Leave{left.nodeId}})), Outcome{});
  ASSERT_TRUE(eventually([&] { return a->view().state.revoked.contains(*cert_sha256(left.cert.cert_pem)); }));
  auto tls = node_detail::mesh_client_tls(left);
  ASSERT_TRUE(tls);
  auto s = w.run(node_detail::connect_member(addr(*a), **tls));
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(w.run(node_detail::write_frame(**s, frames::Hello{left.nodeId})));
  auto answer = w.run(node_detail::read_frame(**s, 1 << 20));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(std::holds_alternative<frames::Removed>(*answer));
}

// A member's dialed link sends nothing to a listener at the member's address whose certificate
// is not the one the cluster state holds for that member, even one the authority signed; the
// member's own certificate there is greeted with Hello.
TEST(MeshListener, DialedLinksGreetOnlyTheMembersOwnCertificate) {
  MeshWorld w;
  auto a = w.keep(*create_cluster(w.settings("a"), w.runtime(), MeshWorld::sampler()));
  ASSERT_TRUE(eventually([&] { return a->cluster_state().members.size() == 1 && a->view().leader == a->id(); }));
  auto b = w.join(w.invite(*a, {addr(*a)}), w.settings("b"));
  ASSERT_TRUE(eventually([&] { return a->cluster_state().members.size() == 2; }));
  const Identity real = b->identity();
  Identity other = real;
  other.cert = *sign_node_cert(*a->cluster_state().ca, 0x52);
  const auto at = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                          static_cast<std::uint16_t>(std::stoi(real.meshAddr.substr(10))));
  b->shutdown();
  w.forget(b);

  // Listens at b's address with the given certificate for a while; whether a frame came.
  auto greeted_with = [&](const Identity& as) -> bool {
    auto tls = node_detail::mesh_server_tls(as);
    if (!tls) throw std::runtime_error(tls.error());
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(w.io());
    acceptor->open(at.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(at);
    acceptor->listen();
    auto got = std::make_shared<std::atomic<bool>>(false);
    auto serve = [](std::shared_ptr<asio::ip::tcp::acceptor> acc, std::shared_ptr<asio::ssl::context> ctx,
                    std::shared_ptr<std::atomic<bool>> got) -> asio::awaitable<void> {
      for (;;) {
        auto [ec, socket] = co_await acc->async_accept(mesh::use_tuple);
        if (ec) co_return;
        auto stream = std::make_shared<TlsStream>(std::move(socket), *ctx);
        auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, mesh::use_tuple);
        if (hec) continue;
        auto frame = co_await node_detail::read_frame(*stream, 1 << 20);
        if (frame && std::holds_alternative<frames::Hello>(*frame)) *got = true;
      }
    };
    // The close runs on the loop's strand, never beside an accept the loop has in hand.
    auto strand = asio::make_strand(w.io());
    asio::co_spawn(strand, serve(acceptor, *tls, got), asio::detached);
    const bool came = eventually([&] { return got->load(); }, 5s);
    asio::post(strand, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
    std::this_thread::sleep_for(100ms);
    return came;
  };
  EXPECT_FALSE(greeted_with(other));
  EXPECT_TRUE(greeted_with(real));
}

// A name without an address is reported as such, whichever way the resolver says it; a lookup
// that could not be made keeps the resolver's own text.
TEST(MeshDial, NamesWithoutAnAddressAreToldApartFromFailedLookups) {
  EXPECT_TRUE(node_detail::names_no_address(asio::error::host_not_found));
  EXPECT_TRUE(node_detail::names_no_address(asio::error::no_data));
  EXPECT_FALSE(node_detail::names_no_address(asio::error::host_not_found_try_again));
  EXPECT_FALSE(node_detail::names_no_address(boost::system::error_code()));
  // A name that resolves is dialed as usual: here, to a port where nobody listens.
  MeshWorld w;
  auto tls = *node_detail::pinned_client_tls(std::string(64, '0'));
  auto refused = w.run(node_detail::connect_member("localhost:" + std::to_string(free_port()), *tls));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("could not resolve"), std::string::npos) << refused.error();
}

// A dialed link through a cut network would look open for minutes, and come back only at its
// next retransmission once the cut heals: the kernel gives it up after the bound instead, so
// the dialer connects afresh.
TEST(MeshDial, DialedLinksBoundUnacknowledgedBytes) {
  ListenerFixture f(MeshLimits{});
  auto s = f.connect();
  int ms = 0;
  socklen_t len = sizeof ms;
  ASSERT_EQ(::getsockopt(s->lowest_layer().native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, &len), 0);
  EXPECT_EQ(ms, node_detail::kUnackedLimit.count());
}

}  // namespace
}  // namespace tarvik::mesh::testing
