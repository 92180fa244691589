// The cluster's side of joining. Only the leader admits a newcomer: it checks the invitation,
// draws the new member id, signs its certificate with the cluster's authority and has the
// cluster agree on the member through a Join command before it grants anything.

#include "node/node_detail.hpp"
#include "tarvik-mesh/node/certificates.hpp"

namespace tarvik::mesh {

using namespace node_detail;

namespace {

// The first n Unicode scalar values of a UTF-8 text, never splitting one.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

asio::awaitable<void> Node::handle_join(JoinRequest req, asio::ip::tcp::endpoint remote,
                                        std::shared_ptr<FrameQueue> replies) {
  const std::string token_sha = sha256_hex(req.token);
  std::optional<std::string> hint;
  bool open = false;
  std::optional<Ca> ca;
  RaftRole role;
  {
    std::shared_lock lock(view_mu_);
    const ClusterState& s = view_.state;
    if (view_.leader)
      if (auto it = s.members.find(*view_.leader); it != s.members.end()) hint = it->second.mesh_addr;
    if (auto it = s.invites.find(token_sha); it != s.invites.end()) open = it->second.expires_ms > now_ms();
    ca = s.ca;
    role = view_.role;
  }
  auto answer = [&](JoinResult result, std::optional<std::string> leader) {
    replies->push(frames::JoinReply{std::move(result), std::move(leader)});
  };
  if (role != RaftRole::Leader) {
    answer(std::unexpected("not the leader"), hint);
    co_return;
  }
  if (!open) {
    answer(std::unexpected("this invitation was used already, or has expired; make a new one in the Wardhall"),
           std::nullopt);
    co_return;
  }
  if (!ca) {
    answer(std::unexpected("the cluster has no authority yet"), std::nullopt);
    co_return;
  }
  const MemberId id = new_member_id();
  auto cert = sign_node_cert(*ca, id);
  if (!cert) {
    answer(std::unexpected(cert.error()), std::nullopt);
    co_return;
  }
  auto fingerprint = cert_sha256(cert->cert_pem);
  if (!fingerprint) {
    answer(std::unexpected(fingerprint.error()), std::nullopt);
    co_return;
  }
  Member member{id,
                first_chars(req.name, 100),
                req.advertise ? *req.advertise : endpoint_text(remote.address(), req.meshPort),
                req.apiUrl,
                first_chars(req.version, 40),
                now_ms(),
                *fingerprint};
  const std::string mesh_addr = member.mesh_addr;
  Command join{Command::Join{token_sha, std::move(member), now_ms()}};
  Outcome done = co_await propose_with_rid(random_u64(), std::move(join));
  if (!done) {
    answer(std::unexpected(done.error()), std::nullopt);
    co_return;
  }
  JoinGrant grant;
  grant.nodeId = id;
  grant.cert = std::move(*cert);
  grant.meshAddr = mesh_addr;
  {
    std::shared_lock lock(view_mu_);
    grant.clusterId = view_.state.cluster_id;
    grant.caCertPem = view_.state.ca ? view_.state.ca->cert_pem : ca->cert_pem;
    for (const auto& [mid, m] : view_.state.members) grant.members[mid] = m.mesh_addr;
  }
  answer(std::move(grant), std::nullopt);
}

}  // namespace tarvik::mesh
