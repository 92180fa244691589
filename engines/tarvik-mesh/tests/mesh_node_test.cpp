// Members as in-process objects on loopback: forming a cluster by invitation, proposals from
// a follower, calls, removal, and the loss of the leader.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include <sys/stat.h>

#include "mesh_node_support.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::mesh::testing {
namespace {

bool leads(const Node& n) { return n.view().role == RaftRole::Leader; }

TEST(MeshNode, ClusterOfOneCreatesItselfAndSurvivesRestart) {
  MeshWorld w;
  MeshSettings s = w.settings("a");
  auto a = create_cluster(s, w.runtime(), MeshWorld::sampler());
  ASSERT_TRUE(a) << a.error();
  w.keep(*a);
  ASSERT_TRUE(eventually([&] { return leads(**a) && (*a)->cluster_state().members.size() == 1; }));
  EXPECT_EQ((*a)->cluster_state().cluster_id, (*a)->identity().clusterId);
  EXPECT_EQ(create_cluster(s, w.runtime(), MeshWorld::sampler()).error(), "this server is already in a cluster");
  EXPECT_TRUE(w.run((*a)->propose(Command{Command::Invite{std::string(64, 'a'), now_ms(), now_ms() + 1000}})));
  // A refusal of the cluster state comes back after one attempt, word for word.
  EXPECT_EQ(w.run((*a)->propose(Command{Command::Leave{12345}})).error(), "no such member");

  (*a)->shutdown();
  w.forget(*a);
  EXPECT_EQ(w.run((*a)->propose(Command{Command::Leave{1}})).error(), "the mesh has stopped");
  a->reset();
  auto again = Node::open(s, w.runtime(), MeshWorld::sampler());
  ASSERT_TRUE(again) << again.error();
  w.keep(*again);
  ASSERT_TRUE(eventually([&] { return leads(**again) && (*again)->cluster_state().invites.size() == 1; }))
      << "role " << int((*again)->view().role) << " commit " << (*again)->view().commit_index << " last "
      << (*again)->view().last_index << " invites " << (*again)->cluster_state().invites.size();
}

// Proposals that wait together are taken in one pass of the driver and saved together; each
// still gets its own outcome, refusals included, and every accepted one is applied.
TEST(MeshNode, ProposalsMadeTogetherEachGetTheirOwnOutcome) {
  MeshWorld w;
  MeshSettings s = w.settings("a");
  auto a = create_cluster(s, w.runtime(), MeshWorld::sampler());
  ASSERT_TRUE(a) << a.error();
  w.keep(*a);
  ASSERT_TRUE(eventually([&] { return leads(**a) && (*a)->cluster_state().members.size() == 1; }));
  constexpr int kProposals = 64;
  std::vector<std::future<Outcome>> answers;
  for (int i = 0; i < kProposals; ++i) {
    Command c = i % 3 == 0 ? Command{Command::Leave{100000 + static_cast<MemberId>(i)}}
                           : Command{Command::Invite{sha256_hex(std::to_string(i)), now_ms(), now_ms() + 60'000}};
    answers.push_back(asio::co_spawn(w.io(), (*a)->propose(std::move(c)), asio::use_future));
  }
  std::size_t invited = 0;
  for (int i = 0; i < kProposals; ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(40)), std::future_status::ready) << i;
    Outcome o = answers[i].get();
    if (i % 3 == 0) {
      EXPECT_FALSE(o) << i;
      if (!o) EXPECT_EQ(o.error(), "no such member") << i;
    } else {
      EXPECT_TRUE(o) << i << ": " << (o ? "" : o.error());
      ++invited;
    }
  }
  EXPECT_TRUE(eventually([&] { return (*a)->cluster_state().invites.size() == invited; }));
}

TEST(MeshNode, FailedFirstStartLeavesNothingBehind) {
  MeshWorld w;
  MeshSettings s = w.settings("a");
  asio::ip::tcp::acceptor taken(w.io(), s.listen);  // the mesh port is in use
  auto a = create_cluster(s, w.runtime(), MeshWorld::sampler());
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("the mesh listener could not bind 127.0.0.1:")) << a.error();
  EXPECT_FALSE(fs::exists(s.data_dir / kIdentityFile));
  EXPECT_FALSE(fs::exists(s.data_dir / kRaftStoreFile));
  EXPECT_FALSE(is_member(s.data_dir));

  taken.close();
  auto b = create_cluster(s, w.runtime(), MeshWorld::sampler());
  ASSERT_TRUE(b) << b.error();
  w.keep(*b);
  EXPECT_TRUE(eventually([&] { return (*b)->cluster_state().members.size() == 1; }));
}

TEST(MeshNode, IdentityFileIsOwnerOnly) {
  MeshWorld w;
  MeshSettings s = w.settings("a");
  Identity id;
  id.nodeId = 7;
  id.clusterId = "00ff00ff00ff00ff";
  id.caCertPem = "CA";
  id.cert = {"C", "K"};
  id.meshAddr = "127.0.0.1:1";
  // A temporary file left behind with a wider mode does not keep it.
  { std::ofstream(s.data_dir / "mesh-identity.json.tmp") << "old"; }
  fs::permissions(s.data_dir / "mesh-identity.json.tmp", fs::perms(0644));
  std::vector<fs::path> synced;
  vellistor::watch_syncs([&](const fs::path& p) { synced.push_back(p.lexically_normal()); });
  ASSERT_TRUE(write_identity(id, s.data_dir));
  vellistor::watch_syncs({});
  // Its name lasts in the data directory.
  EXPECT_NE(std::find(synced.begin(), synced.end(), s.data_dir.lexically_normal()), synced.end());
  struct stat st{};
  ASSERT_EQ(::stat((s.data_dir / kIdentityFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_identity(s.data_dir), id);

  // A damaged file is no identity.
  { std::ofstream(s.data_dir / kIdentityFile) << "{\"nodeId\":"; }
  EXPECT_FALSE(read_identity(s.data_dir));
}

// Three members by invitation, the third sent through a follower to the leader; a proposal
// through a follower; a call; a Leave that removes a member; then the leader is lost.
TEST(MeshNode, ThreeMembersFormByJoiningAndOutliveTheirLeader) {
  MeshWorld w;
  auto a = w.keep(*create_cluster(w.settings("a"), w.runtime(), MeshWorld::sampler()));
  ASSERT_TRUE(eventually([&] { return a->cluster_state().members.size() == 1 && leads(*a); }));

  auto b = w.join(w.invite(*a, {addr(*a)}), w.settings("b"));
  // The invitation lists the follower first: it names the leader, and the newcomer goes there.
  ASSERT_TRUE(eventually([&] { return b->cluster_state().members.size() == 2; }));
  auto c = w.join(w.invite(*a, {addr(*b), addr(*a)}), w.settings("c"));
  std::vector<std::shared_ptr<Node>> all{a, b, c};
  ASSERT_TRUE(eventually([&] {
    for (auto& n : all)
      if (n->cluster_state().members.size() != 3 || n->view().voters.size() != 3) return false;
    return true;
  })) << "voters on a: " << a->view().voters.size();

  // Forwarded through a follower to the leader, and applied everywhere.
  const std::string sha(64, 'b');
  ASSERT_EQ(w.run(b->propose(Command{Command::Invite{sha, now_ms(), now_ms() + 60'000}})), Outcome{});
  EXPECT_TRUE(eventually([&] { return a->cluster_state().invites.contains(sha) && c->cluster_state().invites.contains(sha); }));

  // Calls, once health reports have come round.
  c->set_call_handler([](MemberId from, std::string_view req) -> CallOutcome {
    return "from " + member_text(from) + ": " + std::string(req);
  });
  auto called = w.run([&]() -> asio::awaitable<CallOutcome> { co_return b->call(c->id(), "ping", 5s); }());
  EXPECT_EQ(called, CallOutcome("from " + member_text(b->id()) + ": ping"));
  EXPECT_EQ(a->call(255, "x", 1s), CallOutcome(std::unexpected("server 255 is not in the cluster")));
  EXPECT_EQ(a->call(a->id(), "x", 1s), CallOutcome(std::unexpected("this server does not take calls yet")));
  EXPECT_TRUE(eventually([&] { return a->is_online(b->id()) && a->is_online(c->id()); }));

  // The leader is lost: the two others elect one and commit. A proposal made at once goes to
  // the lost leader first; it tries the new one as soon as this member knows of it, well before
  // its attempt's 3 seconds have run out.
  a->shutdown();
  w.forget(a);
  const auto lost = std::chrono::steady_clock::now();
  const std::string sha2(64, 'c');
  ASSERT_EQ(w.run(c->propose(Command{Command::Invite{sha2, now_ms(), now_ms() + 60'000}})), Outcome{});
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer an election alone can take that long on a busy machine.
  constexpr auto within = 10s;
#else
  constexpr auto within = 3s;
#endif
  EXPECT_LT(std::chrono::steady_clock::now() - lost, within);
  EXPECT_TRUE((leads(*b) || leads(*c)) && b->view().leader != a->id());
  EXPECT_TRUE(eventually([&] { return b->cluster_state().invites.contains(sha2); }));
}

TEST(MeshNode, LeaveRemovesTheMemberAndRevokesItsCertificate) {
  MeshWorld w;
  auto a = w.keep(*create_cluster(w.settings("a"), w.runtime(), MeshWorld::sampler()));
  ASSERT_TRUE(eventually([&] { return a->cluster_state().members.size() == 1 && leads(*a); }));
  MeshSettings bs = w.settings("b");
  auto b = w.join(w.invite(*a, {addr(*a)}), bs);
  ASSERT_TRUE(eventually([&] { return b->cluster_state().members.size() == 2; }));
  const std::string fingerprint = *cert_sha256(b->identity().cert.cert_pem);

  // The identity's move aside reaches the device before the member says it stands outside.
  std::mutex synced_mu;
  std::vector<fs::path> synced;
  vellistor::watch_syncs([&](const fs::path& p) {
    std::lock_guard lock(synced_mu);
    synced.push_back(p.lexically_normal());
  });
  ASSERT_EQ(w.run(a->propose(Command{Command::Leave{b->id()}})), Outcome{});
  // Done means applied by the leader; its published view follows within a pass.
  EXPECT_TRUE(eventually([&] { return a->cluster_state().revoked.contains(fingerprint); }));
  ASSERT_TRUE(eventually([&] { return b->is_removed(); }));
  vellistor::watch_syncs({});
  EXPECT_NE(std::find(synced.begin(), synced.end(), bs.data_dir.lexically_normal()), synced.end());
  EXPECT_FALSE(is_member(bs.data_dir));
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(bs.data_dir))
      if (e.path().filename().string().starts_with("mesh.vell.removed-")) return true;
    return false;
  }));
  EXPECT_EQ(w.run(b->propose(Command{Command::Leave{1}})).error(), "the mesh has stopped");
}

// Removing the one voter of two members: while it drains, the member that stays takes the
// vote, so the cluster still elects a leader once the Leave has cut the removed one off.
TEST(MeshNode, ADrainingVoterHandsItsVoteToAMemberThatStays) {
  MeshWorld w;
  auto a = w.keep(*create_cluster(w.settings("a"), w.runtime(), MeshWorld::sampler()));
  ASSERT_TRUE(eventually([&] { return a->cluster_state().members.size() == 1 && leads(*a); }));
  auto b = w.join(w.invite(*a, {addr(*a)}), w.settings("b"));
  ASSERT_TRUE(eventually([&] { return a->view().learners.contains(b->id()) && !a->view().change_pending; }));
  ASSERT_EQ(a->view().voters, MemberSet{a->id()});

  ASSERT_EQ(w.run(b->propose(Command{Command::Drain{a->id()}})), Outcome{});
  ASSERT_TRUE(eventually([&] { return b->view().voters == MemberSet{b->id()} && leads(*b); }))
      << "voters on b: " << b->view().voters.size() << ", learners: " << b->view().learners.size();

  ASSERT_EQ(w.run(b->propose(Command{Command::Leave{a->id()}})), Outcome{});
  ASSERT_TRUE(eventually([&] { return a->is_removed(); }));
  w.forget(a);
  const std::string sha(64, 'd');
  EXPECT_EQ(w.run(b->propose(Command{Command::Invite{sha, now_ms(), now_ms() + 60'000}})), Outcome{});
  EXPECT_TRUE(leads(*b));
  EXPECT_TRUE(eventually([&] { return b->view().learners.empty(); }));
}

TEST(MeshNode, AJoinWithAnotherClustersPinIsRefused) {
  MeshWorld w;
  auto a = w.keep(*create_cluster(w.settings("a"), w.runtime(), MeshWorld::sampler()));
  ASSERT_TRUE(eventually([&] { return leads(*a) && a->cluster_state().members.size() == 1; }));
  std::string text = w.invite(*a, {addr(*a)});
  auto inv = *decode_invitation(text);
  inv.ca = std::string(64, '0');
  MeshSettings bs = w.settings("b");
  auto joined = w.run(join_cluster(encode_invitation(inv), bs));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), addr(*a) + ": this server is not part of the cluster the invitation names");
  EXPECT_FALSE(fs::exists(bs.data_dir / kIdentityFile));

  // A used invitation is refused by the leader.
  inv = *decode_invitation(text);
  ASSERT_TRUE(w.run(join_cluster(text, bs)));
  std::error_code ec;
  fs::remove(bs.data_dir / kIdentityFile, ec);
  EXPECT_EQ(w.run(join_cluster(text, bs)).error(),
            "this invitation was used already, or has expired; make a new one in the Wardhall");
}

}  // namespace
}  // namespace tarvik::mesh::testing
