// The newcomer's side of joining: with the invitation's authority pinned and no certificate of
// its own, it asks the listed members for a grant, follows a follower to the leader, and keeps
// the identity only when the grant comes from the invitation's cluster and authority.

#include <deque>

#include "node/node_detail.hpp"
#include "tarvik-mesh/node/certificates.hpp"
#include "tarvik-mesh/state/invitation_text.hpp"

namespace tarvik::mesh {

using namespace node_detail;

namespace {

constexpr std::string_view kForeign = "the cluster answered with another authority; nothing was saved";

// kind decides which other field counts: granted is filled for a grant alone, and text for the
// other three. join_cluster goes on to another address after a failure or a redirect, while a
// refusal ends the join.
struct Attempt {
  enum Kind { failure, redirect, refusal, grant } kind;
  std::string text;  // failure or refusal text, or the leader's address
  JoinGrant granted;
};

// Makes one connection for one request and one reply. Trouble with connecting, sending or reading
// comes back as a failure, so the caller can still try another address.
asio::awaitable<Attempt> ask(const std::string& address, asio::ssl::context& tls, const JoinRequest& req) {
  auto stream = co_await connect_member(address, tls);
  if (!stream) { Attempt out{Attempt::failure, stream.error(), {}}; co_return out; }
  auto s = *stream;
  auto close = [&] {
    boost::system::error_code ignored;
    s->lowest_layer().close(ignored);
  };
  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
  const Frame join = frames::Join{req};
  if (auto w = co_await write_frame(*s, join); !w) {
    close();
    { Attempt out{Attempt::failure, w.error(), {}}; co_return out; }
  }
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::seconds(30));
  auto timed_out = std::make_shared<bool>(false);
  // The handler holds the timer and the stream, so both outlive this wait. Closing the socket is
  // what ends a read that is still pending; after cancel() the handler gets an error code and
  // leaves the flag alone.
  timer->async_wait([timer, s, timed_out](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    boost::system::error_code ignored;
    s->lowest_layer().close(ignored);
  });
  auto frame = co_await read_frame(*s, 16'777'216);
  timer->cancel();
  close();
  // Looked at before the frame, because a read cut off by the timer also ends in an error and
  // would otherwise be reported as a plain connection error.
  if (*timed_out) { Attempt out{Attempt::failure, address + " did not answer in time", {}}; co_return out; }
  if (!frame) { Attempt out{Attempt::failure, address + ": " + frame.error(), {}}; co_return out; }
  auto* reply = std::get_if<frames::JoinReply>(&*frame);
  if (!reply) { Attempt out{Attempt::failure, address + " answered something else", {}}; co_return out; }
  if (reply->result) { Attempt out{Attempt::grant, {}, std::move(*reply->result)}; co_return out; }
  // A follower's reply carries an error and, if it knows one, the leader's address. The address is
  // tested first, so only an error without one counts as a refusal.
  if (reply->leader) { Attempt out{Attempt::redirect, *reply->leader, {}}; co_return out; }
  { Attempt out{Attempt::refusal, reply->result.error(), {}}; co_return out; }
}

}  // namespace

asio::awaitable<std::expected<Identity, std::string>> join_cluster(std::string invitation_text, MeshSettings settings) {
  using R = std::expected<Identity, std::string>;
  if (read_identity(settings.data_dir)) co_return R(std::unexpected("this server is already in a cluster"));
  auto inv = decode_invitation(invitation_text);
  if (!inv) co_return R(std::unexpected(inv.error()));
  // An invitation that expires at this very millisecond is already refused, as on the leader,
  // which checks again by its own clock.
  if (inv->expiresMs <= now_ms())
    co_return R(std::unexpected("this invitation has expired; make a new one in the Wardhall"));
  auto tls = pinned_client_tls(inv->ca);
  if (!tls) co_return R(std::unexpected(tls.error()));
  // Without an advertised address, the leader joins the listen port given here to the address it
  // sees this connection come from.
  JoinRequest req{inv->token, settings.name, settings.listen.port(), settings.advertise, settings.api_url,
                  settings.version};

  std::deque<std::string> queue(inv->mesh.begin(), inv->mesh.end());
  std::vector<std::string> tried;
  std::string last_failure = "no member of the cluster answered";
  for (;;) {
    if (queue.empty()) co_return R(std::unexpected(last_failure));
    std::string address = std::move(queue.front());
    queue.pop_front();
    // Skipping known addresses ends a circle of redirects: if A names B and B names A, the second
    // A is dropped. Once eleven have been asked, the rest of the queue is emptied unasked.
    if (std::find(tried.begin(), tried.end(), address) != tried.end() || tried.size() > 10) continue;
    tried.push_back(address);
    Attempt a = co_await ask(address, **tls, req);
    switch (a.kind) {
      case Attempt::failure: last_failure = a.text; continue;
      // Put in front, so the named leader is asked before the invitation's remaining members.
      case Attempt::redirect: queue.push_front(a.text); continue;
      case Attempt::refusal: co_return R(std::unexpected(a.text));
      // Leaves only the switch, on to the checks below; the continue in the cases above goes on
      // with the loop.
      case Attempt::grant: break;
    }
    if (a.granted.clusterId != inv->cluster) co_return R(std::unexpected(std::string(kForeign)));
    auto digest = cert_sha256(a.granted.caCertPem);
    if (!digest) co_return R(std::unexpected(digest.error()));
    if (*digest != inv->ca) co_return R(std::unexpected(std::string(kForeign)));
    std::error_code ec;
    std::filesystem::create_directories(settings.data_dir, ec);
    if (ec) co_return R(std::unexpected(ec.message()));
    Identity identity = Identity::from_grant(a.granted);
    // Success is returned only after the identity has been written and synced to disk.
    if (auto w = write_identity(identity, settings.data_dir); !w) co_return R(std::unexpected(w.error()));
    co_return R(std::move(identity));
  }
}

}  // namespace tarvik::mesh
