// Clusters of real servers formed by invitation: what the invitation endpoint answers, the
// join command's answers and refusals, a follower sending the newcomer to the leader, removal,
// liveness after a stop, a restart that keeps the cluster, first invitations that arrive
// together, the mesh address kept across starts, and a removed member's prompt stop.

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "cluster/mesh_options.hpp"
#include "cluster_support.hpp"
#include "tarvik-values/datetime.hpp"
#include "tarvik-mesh/node/certificates.hpp"

namespace tarvik_test::cluster {
namespace {

namespace fs = std::filesystem;

const std::string kUsed = "this invitation was used already, or has expired; make a new one in the Wardhall";

JsonValue member_named(const JsonValue& cluster, std::uint64_t id) {
  for (auto& m : members_of(cluster))
    if (u64_at(m, "id") == id) return m;
  return JsonValue();
}

bool online(const JsonValue& member) {
  const JsonValue* o = at(member, "online");
  return o && o->is_bool() && o->as_bool();
}

TEST(ClusterMembership, OutsideAClusterTheEndpointsSaySo) {
  Member a;
  ASSERT_TRUE(a.start());
  auto r = a.get("/v1/cluster");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"available\":true,\"cluster\":null,\"name\":\"" + tarvik::server::server_name() +
                        "\",\"reason\":null}");
  EXPECT_EQ(a.get("/v1/cluster/databases").body, "{\"databases\":[]}");
  // The id is checked before the credential; a good id without one is 401.
  EXPECT_EQ(http_request(a.http_port(), "DELETE", "/v1/cluster/members/abc").status, 400);
  EXPECT_EQ(http_request(a.http_port(), "DELETE", "/v1/cluster/members/-5").status, 400);
  EXPECT_EQ(http_request(a.http_port(), "DELETE", "/v1/cluster/members/18446744073709551616").status, 400);
  EXPECT_EQ(http_request(a.http_port(), "DELETE", "/v1/cluster/members/5").status, 401);
  r = a.request("DELETE", "/v1/cluster/members/+5");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error_body("22023", "this server is not in a cluster"));
  r = http_request(a.http_port(), "GET", "/v1/cluster/binary?token=abc");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("no such endpoint"), std::string::npos);
  EXPECT_EQ(http_request(a.http_port(), "GET", "/v1/cluster").status, 401);
}

TEST(ClusterMembership, ThreeServersFormByInvitation) {
  Member a, b, c;
  ASSERT_TRUE(a.start());

  // The first invitation starts the cluster; a lifetime below 5 minutes becomes 5.
  JsonValue first = a.invite("{\"ttlMinutes\":0}");
  const std::string link = Member::link_of(first);
  ASSERT_FALSE(link.empty()) << first.dump();
  EXPECT_TRUE(a.server().wait_for_output("cluster: started a new cluster with this server", 5s));
  auto inv = tarvik::mesh::decode_invitation(link);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->mesh, std::vector<std::string>{a.mesh_addr()});
  EXPECT_EQ(inv->api, a.api_url());
  EXPECT_EQ(inv->token.size(), 48u);
  const auto now = static_cast<std::int64_t>(tarvik::mesh::now_ms());
  EXPECT_NEAR(static_cast<double>(static_cast<std::int64_t>(inv->expiresMs) - now), 300'000.0, 10'000.0);
  EXPECT_EQ(text_at(first, "expiresAt"), tarvik::values::format_timestamp(static_cast<std::int64_t>(inv->expiresMs) * 1000));
  EXPECT_EQ(text_at(first, "joinCommand"), "sudo tarvik join '" + link + "'");
  const auto script = http_request(a.http_port(), "GET", "/install.sh");
  EXPECT_EQ(text_at(first, "command"),
            "curl -fsSLko tarvik-install.sh " + a.api_url() + "/install.sh && echo '" +
                tarvik::mesh::sha256_hex(script.body) +
                "  tarvik-install.sh' | sha256sum -c - && sudo bash tarvik-install.sh --join '" + link + "'");
  const JsonValue* addresses = at(first, "meshAddresses");
  ASSERT_TRUE(addresses && addresses->is_array());
  EXPECT_EQ(addresses->as_array().size(), 1u);
  // The invitation names the build the newcomer must run.
  ASSERT_TRUE(inv->bin);
  EXPECT_EQ(inv->bin->size(), 64u);

  // Join refusals, word for word; none of them leaves an identity behind.
  auto usage = run_tarvik({"join", "--data", b.dir().string()});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "tarvik: usage: tarvik join '<invitation from the Wardhall>'\n");
  EXPECT_EQ(run_tarvik({"join", link}).err, "tarvik: --data is required\n");
  EXPECT_EQ(run_tarvik({"join", link, "--data", b.dir().string(), "--mesh-listen", "localhost:7960"}).err,
            "tarvik: --mesh-listen must be address:port\n");
  EXPECT_EQ(b.join("tarvik-join:!!").err, "tarvik: the invitation is damaged; copy it again\n");
  auto pinned = *inv;
  pinned.ca = std::string(64, '0');
  auto wrong_pin = b.join(tarvik::mesh::encode_invitation(pinned));
  EXPECT_EQ(wrong_pin.status, 2);
  EXPECT_EQ(wrong_pin.err, "tarvik: " + a.mesh_addr() + ": this server is not part of the cluster the invitation names\n");
  auto expired = *inv;
  expired.expiresMs = 1;
  EXPECT_EQ(b.join(tarvik::mesh::encode_invitation(expired)).err,
            "tarvik: this invitation has expired; make a new one in the Wardhall\n");
  auto nobody = *inv;
  nobody.mesh.clear();
  EXPECT_EQ(b.join(tarvik::mesh::encode_invitation(nobody)).err, "tarvik: no member of the cluster answered\n");
  EXPECT_FALSE(b.identity());

  auto joined = b.join(link);
  ASSERT_EQ(joined.status, 0) << joined.err;
  ASSERT_TRUE(b.identity());
  EXPECT_EQ(joined.out, "This server joined cluster " + inv->cluster + " as member " +
                            std::to_string(b.id()) + " (reached at " + b.mesh_addr() +
                            "). Start or restart it to take part: sudo systemctl restart tarvik\n");
  EXPECT_EQ(b.join(link).err, "tarvik: this server is already in a cluster\n");
  auto used = c.join(link);
  EXPECT_EQ(used.status, 2);
  EXPECT_EQ(used.err, "tarvik: " + kUsed + "\n");
  EXPECT_FALSE(c.identity());

  ASSERT_TRUE(b.start());
  EXPECT_TRUE(b.server().wait_for_output("cluster: this server is a member", 5s));
  ASSERT_TRUE(eventually([&] { return settled({&a, &b}, 2, 1); }));

  // Invited by the follower: it is listed first, names the leader, and the newcomer goes there.
  JsonValue from_b = b.invite();
  auto inv_b = tarvik::mesh::decode_invitation(Member::link_of(from_b));
  ASSERT_TRUE(inv_b) << from_b.dump();
  EXPECT_EQ(inv_b->mesh, (std::vector<std::string>{b.mesh_addr(), a.mesh_addr()}));
  auto joined_c = c.join(Member::link_of(from_b));
  ASSERT_EQ(joined_c.status, 0) << joined_c.err;
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(eventually([&] { return settled({&a, &b, &c}, 3, 3); }, 30s));

  // Only the leader knows how far each member's log matches.
  const JsonValue on_a = a.cluster(), on_b = b.cluster();
  EXPECT_EQ(u64_at(on_a, "leader"), a.id());
  for (auto& m : members_of(on_a)) EXPECT_TRUE(at(m, "matched")->is_number()) << m.dump();
  for (auto& m : members_of(on_b)) EXPECT_TRUE(at(m, "matched")->is_null()) << m.dump();
  EXPECT_TRUE(at(member_named(on_b, c.id()), "health")->is_object());
  EXPECT_EQ(u64_at(member_named(on_a, a.id()), "slots"), 0u);

  // An open invitation's token may fetch the build, with its digest as the invitation has it.
  JsonValue for_binary = c.invite();
  auto inv_c = *tarvik::mesh::decode_invitation(Member::link_of(for_binary));
  EXPECT_EQ(http_request(c.http_port(), "GET", "/v1/cluster/binary").status, 401);
  EXPECT_EQ(http_request(c.http_port(), "GET", "/v1/cluster/binary?token=" + std::string(48, 'a')).body,
            error_body("28000", "this invitation was used already, or has expired"));
  auto [fetched, curl_status] =
      shell("curl -s -o /dev/null -D - -w 'size=%{size_download}\\n' '" + c.api_url() +
            "/v1/cluster/binary?token=" + inv_c.token + "'");
  EXPECT_EQ(curl_status, 0);
  EXPECT_NE(fetched.find("x-tarvik-sha256: " + *inv_c.bin), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("x-tarvik-arch: x86_64"), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("size=" + std::to_string(fs::file_size(tarvik_binary()))), std::string::npos) << fetched;

  // Removal: the leader answers, the removed member retires its identity and stands outside.
  const std::uint64_t c_id = c.id();
  auto removed = a.request("DELETE", "/v1/cluster/members/" + std::to_string(c_id));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"removed\":" + std::to_string(c_id) + "}");
  EXPECT_TRUE(eventually([&] { return c.get("/v1/cluster").body.starts_with("{\"available\":true,\"cluster\":null"); }));
  EXPECT_FALSE(c.identity());
  EXPECT_TRUE(eventually([&] { return members_of(b.cluster()).size() == 2; }));

  // A stopped member turns offline at the others; started again, it is back in the cluster.
  EXPECT_EQ(b.stop(SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !online(member_named(a.cluster(), b.id())); }, 15s));
  ASSERT_TRUE(b.start());
  EXPECT_TRUE(eventually([&] { return settled({&a, &b}, 2, 1); }));
  EXPECT_EQ(text_at(b.cluster(), "clusterId"), inv->cluster);

  // The last member cannot leave: the cluster would have no one to hold its state.
  auto last = a.request("DELETE", "/v1/cluster/members/" + std::to_string(b.id()));
  EXPECT_EQ(last.status, 200) << last.body;
  auto self = a.request("DELETE", "/v1/cluster/members/" + std::to_string(a.id()));
  EXPECT_EQ(self.status, 400) << self.body;
}

TEST(ClusterMembership, FirstInvitationsArrivingTogetherMakeOneCluster) {
  Server s({"--mesh-listen", "127.0.0.1:" + std::to_string(free_port())});
  ASSERT_TRUE(s.started());
  std::vector<std::future<HttpResponse>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      // A forwarded host that a shell would read as more than a host gives no install command.
      return bearer_request(s.port(), "POST", "/v1/cluster/invites", s.admin_key(), "",
                            {{"x-forwarded-host", "db'$(id)"}});
    }));
  std::set<std::string> clusters, tokens;
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_EQ(r.status, 200) << r.body;
    JsonValue answer = json_of(r.body);
    EXPECT_TRUE(at(answer, "command")->is_null());
    auto inv = tarvik::mesh::decode_invitation(Member::link_of(answer));
    ASSERT_TRUE(inv);
    clusters.insert(inv->cluster);
    tokens.insert(inv->token);
  }
  EXPECT_EQ(clusters.size(), 1u);
  EXPECT_EQ(tokens.size(), 4u);
  const std::string out = s.output();
  EXPECT_EQ(out.find("started a new cluster"), out.rfind("started a new cluster"));
  JsonValue c = json_of(bearer_request(s.port(), "GET", "/v1/cluster", s.admin_key()).body);
  EXPECT_EQ(members_of(*at(c, "cluster")).size(), 1u);
  EXPECT_EQ(u64_at(*at(c, "cluster"), "invitations"), 4u);
  // Not an admin: refused before anything starts.
  auto r = http_request(s.port(), "POST", "/v1/cluster/invites", "{}");
  EXPECT_EQ(r.status, 401);
}

// The lifetime asked for is clamped to 5..1440 minutes; anything but a non-negative integer,
// and no body at all, gives an hour.
TEST(ClusterMembership, InvitationLifetimesAreClampedOrDefaulted) {
  Member a;
  ASSERT_TRUE(a.start());
  const struct {
    std::string body;
    std::int64_t minutes;
  } cases[] = {
      {R"({"ttlMinutes":0})", 5},      {R"({"ttlMinutes":4})", 5},     {R"({"ttlMinutes":1440})", 1440},
      {R"({"ttlMinutes":100000})", 1440}, {R"({"ttlMinutes":-3})", 60}, {R"({"ttlMinutes":2.5})", 60},
      {R"({"ttlMinutes":"30"})", 60},  {R"({"ttlMinutes":null})", 60}, {"", 60},
      {"{}", 60},                      {"[7]", 60},                    {R"({"other":7,"ttlMinutes":7})", 7},
  };
  std::set<std::string> tokens;
  for (const auto& c : cases) {
    const auto before = static_cast<std::int64_t>(tarvik::mesh::now_ms());
    JsonValue answer = a.invite(c.body);
    auto inv = tarvik::mesh::decode_invitation(Member::link_of(answer));
    ASSERT_TRUE(inv) << c.body << ": " << answer.dump();
    tokens.insert(inv->token);
    const std::int64_t lifetime = static_cast<std::int64_t>(inv->expiresMs) - before;
    EXPECT_GE(lifetime, c.minutes * 60'000) << c.body;
    EXPECT_LT(lifetime, c.minutes * 60'000 + 10'000) << c.body;
  }
  EXPECT_EQ(tokens.size(), std::size(cases));
}

TEST(ClusterMembership, AReadReplicaNeitherStartsNorGrowsACluster) {
  TempDir secret_dir;
  const fs::path secret = secret_dir.path() / "secret";
  std::ofstream(secret) << "cluster test secret\n";
  Server primary({"--replication-secret-file", secret.string(), "--mesh-listen",
                  "127.0.0.1:" + std::to_string(free_port())});
  ASSERT_TRUE(primary.started());
  ServeOptions o;
  o.init = false;
  o.args = {"--replication-secret-file", secret.string(), "--replica-of",
            "http://127.0.0.1:" + std::to_string(primary.port()), "--mesh-listen",
            "127.0.0.1:" + std::to_string(free_port())};
  o.start_limit = 60s;
  Server replica(o);
  ASSERT_TRUE(replica.started());
  // The replica holds a copy of the primary's accounts: the primary's admin key signs in.
  auto r = bearer_request(replica.port(), "GET", "/v1/cluster", primary.admin_key());
  EXPECT_EQ(r.body, "{\"available\":false,\"cluster\":null,\"name\":\"" + tarvik::server::server_name() +
                        "\",\"reason\":\"this server is a read replica; clusters are formed from primaries\"}");
  r = bearer_request(replica.port(), "POST", "/v1/cluster/invites", primary.admin_key(), "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error_body("25006", "a read replica cannot start or grow a cluster"));
  EXPECT_FALSE(tarvik::mesh::read_identity(replica.data_dir()));
}

TEST(ClusterMembership, ALeaderKilledIsReplacedAndTheClusterCommits) {
  Member a, b, c;
  form_cluster({&a, &b, &c});
  if (HasFatalFailure()) return;
  const std::uint64_t old_leader = u64_at(a.cluster(), "leader");
  Member* leader = nullptr;
  std::vector<Member*> rest;
  for (Member* m : {&a, &b, &c}) {
    if (m->id() == old_leader)
      leader = m;
    else
      rest.push_back(m);
  }
  ASSERT_TRUE(leader);
  // The survivor's first invitation hashes its executable; done now, it stays out of the timing.
  ASSERT_FALSE(Member::link_of(rest[0]->invite()).empty());

  const auto killed = std::chrono::steady_clock::now();
  leader->stop(SIGKILL);
  // A proposal through a survivor commits once a new leader is elected.
  bool committed = false;
  while (!committed && std::chrono::steady_clock::now() - killed < 20s) {
    committed = !Member::link_of(rest[0]->invite()).empty();
    if (!committed) std::this_thread::sleep_for(50ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  ASSERT_TRUE(committed);
  std::printf("leader loss to a committed invitation: %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, 10s);
  const std::uint64_t new_leader = u64_at(rest[1]->cluster(), "leader");
  EXPECT_NE(new_leader, old_leader);
  EXPECT_NE(new_leader, 0u);
  EXPECT_EQ(u64_at(rest[0]->cluster(), "leader"), new_leader);

  // The killed member comes back as a follower of the new leader.
  ASSERT_TRUE(leader->start());
  EXPECT_TRUE(eventually([&] { return settled({&a, &b, &c}, 3, 3); }, 30s));
  EXPECT_EQ(u64_at(leader->cluster(), "leader"), new_leader);
}

// A member left without a majority cannot commit an invitation: the cluster is not ready, the
// request is not at fault, so the answer is the retryable one (503, 57P03, Retry-After).
TEST(ClusterMembership, ProposalsWithoutAMajorityAreRetryable) {
  Member a, b, c;
  form_cluster({&a, &b, &c});
  if (HasFatalFailure()) return;
  // The first invitation hashes the executable; done now, only the proposal is left to fail.
  ASSERT_FALSE(Member::link_of(a.invite()).empty());
  b.stop(SIGKILL);
  c.stop(SIGKILL);
  const auto asked = std::chrono::steady_clock::now();
  auto r = a.request("POST", "/v1/cluster/invites", "{}");
  // The proposal gives up after 20 s; the bound only tells that from a request that hangs, and
  // leaves room for a machine so loaded that the answer is slow to reach the client.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 120s);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(string_member(r.body, "code"), "57P03") << r.body;
  EXPECT_EQ(r.headers["retry-after"], "1");
  // A body that is not JSON is still the request's fault.
  EXPECT_EQ(a.request("POST", "/v1/cluster/invites", "{").status, 400);
  // So is a removal that cannot commit now.
  auto removal = a.request("DELETE", "/v1/cluster/members/" + std::to_string(c.id()), "");
  EXPECT_EQ(removal.status, 503) << removal.body;
  EXPECT_EQ(string_member(removal.body, "code"), "57P03") << removal.body;
  EXPECT_EQ(removal.headers["retry-after"], "1");
}

// The address a member is reached at. The one join was given holds at every start of serve
// without the option; one given to serve replaces it, in the cluster's record and in the
// identity file, and then holds in its turn across a start without the option.
TEST(ClusterMembership, ServeKeepsTheRecordedMeshAddressUnlessGivenAnother) {
  Member a, b;
  ASSERT_TRUE(a.start());
  const std::string link = Member::link_of(a.invite());
  ASSERT_FALSE(link.empty());
  const std::string by_name = "localhost" + b.mesh_addr().substr(b.mesh_addr().rfind(':'));
  auto joined = b.join(link, {"--mesh-public", by_name});
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_NE(joined.out.find("(reached at " + by_name + ")"), std::string::npos) << joined.out;
  // Where the leader holds the member, where the member says it is, and a link that works.
  auto reached_at = [&](const std::string& addr) {
    return text_at(member_named(a.cluster(), b.id()), "meshAddr") == addr &&
           text_at(json_of(b.get("/v1/cluster").body), "meshAddress") == addr && settled({&a, &b}, 2, 1);
  };
  ASSERT_TRUE(b.start());
  EXPECT_TRUE(eventually([&] { return reached_at(by_name); }, 30s));
  // The API address serve was given, which the join did not have, is the cluster's too: it is
  // where a member names a database's home.
  EXPECT_TRUE(eventually([&] { return text_at(member_named(a.cluster(), b.id()), "apiUrl") == b.api_url(); }, 30s))
      << a.cluster().dump();

  EXPECT_EQ(b.stop(SIGTERM), 0);
  ASSERT_TRUE(b.start({"--mesh-public", b.mesh_addr()}));
  EXPECT_TRUE(eventually([&] { return reached_at(b.mesh_addr()); }, 30s));
  EXPECT_TRUE(eventually([&] { return b.identity() && b.identity()->meshAddr == b.mesh_addr(); }));

  EXPECT_EQ(b.stop(SIGTERM), 0);
  ASSERT_TRUE(b.start());
  EXPECT_TRUE(eventually([&] { return reached_at(b.mesh_addr()); }, 30s));
  auto inv = tarvik::mesh::decode_invitation(Member::link_of(b.invite()));
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->mesh, (std::vector<std::string>{b.mesh_addr(), a.mesh_addr()}));
}

// A removed member stands outside the cluster but still serves; asked to stop, it stops at
// once, with nothing of its old membership holding it.
TEST(ClusterMembership, ARemovedMemberStopsPromptly) {
  Member a, b, c;
  form_cluster({&a, &b, &c});
  if (HasFatalFailure()) return;
  auto removed = a.request("DELETE", "/v1/cluster/members/" + std::to_string(c.id()));
  ASSERT_EQ(removed.status, 200) << removed.body;
  ASSERT_TRUE(eventually([&] { return c.get("/v1/cluster").body.starts_with("{\"available\":true,\"cluster\":null"); }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(c.stop(SIGTERM, 20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

// Removing the one voter of two members, which holds no data: it drains first and hands its
// vote to the member that stays, which then leads alone and can still take proposals.
TEST(ClusterMembership, RemovingTheOnlyVoterHandsItsVoteToTheMemberThatStays) {
  Member a, b;
  form_cluster({&a, &b});
  if (HasFatalFailure()) return;
  ASSERT_EQ(u64_at(a.cluster(), "leader"), a.id());
  auto removed = a.request("DELETE", "/v1/cluster/members/" + std::to_string(a.id()));
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "{\"draining\":" + std::to_string(a.id()) + "}");
  EXPECT_TRUE(eventually([&] { return a.get("/v1/cluster").body.starts_with("{\"available\":true,\"cluster\":null"); }, 60s));
  EXPECT_TRUE(eventually([&] { return settled({&b}, 1, 1) && u64_at(b.cluster(), "leader") == b.id(); }, 60s))
      << b.cluster().dump();
  auto invited = b.request("POST", "/v1/cluster/invites", "{}");
  EXPECT_EQ(invited.status, 200) << invited.body;
}

}  // namespace
}  // namespace tarvik_test::cluster
