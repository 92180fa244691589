// The driver thread "tarvik-mesh": the only owner of the member's Raft state and of its
// applied copy of the cluster state, and the only writer of the published view. Nothing
// leaves the member before it is saved: each Ready's hard state, snapshot and entries are
// written in one transaction before its messages are sent and its committed entries applied.
//
// A member takes itself for removed only once it has seen itself among the applied members,
// or has applied its own Leave: a newcomer that installs a snapshot older than its Join does
// not find itself there, and must not take that for its removal.

#include <algorithm>
#include <cstdio>
#include <utility>

#include "node/node_detail.hpp"
#include "tarvik-mesh/raft/log_store.hpp"
#include "tarvik-mesh/state/cluster_state_json.hpp"
#include "tarvik-mesh/state/command_json.hpp"

namespace tarvik::mesh {

using namespace node_detail;

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr std::uint64_t kCompactEvery = 500;
// Messages handled in one pass at most, so that a flood still lets the pass tick and save.
constexpr std::size_t kMostPerPass = 512;

struct Waiter {
  std::uint64_t term = 0;
  std::shared_ptr<ProposeOneShot> reply;
};

// The length of bytes written as a JSON list of integers, the form a command takes in an
// Append, with room for the frame and entry around it.
std::size_t framed_command_size(std::string_view bytes) {
  std::size_t n = 2 + 256;
  for (unsigned char b : bytes) n += (b >= 100 ? 3 : b >= 10 ? 2 : 1) + 1;
  return n;
}

void say_stopping(const std::string& why) {
  std::fprintf(stderr, "mesh: could not save Raft state (%s); stopping\n", why.c_str());
}

// One configuration change towards 1, 3 or 5 voters that are all members. Voters are counted
// and chosen among the members that are not draining, so that a draining voter hands its vote
// to a member that stays before its Leave: once the Leave is applied the others refuse its
// frames, and voters that are all gone, or too few of the old configuration left, never
// elect a leader again.
std::optional<Config> next_config(const Raft& raft, const ClusterState& local) {
  const Config& c = raft.config();
  MemberSet members;
  for (const auto& [id, m] : local.members) members.insert(id);
  if (auto gone = c.first_not_in(members)) {
    Config n = c;
    n.voters.erase(*gone);
    n.learners.erase(*gone);
    return n;
  }
  for (MemberId id : members)
    if (!c.voters.contains(id) && !c.learners.contains(id)) {
      Config n = c;
      n.learners.insert(id);
      return n;
    }
  MemberSet staying;
  for (MemberId id : members)
    if (!local.draining.contains(id)) staying.insert(id);
  if (staying.empty()) staying = members;
  const std::size_t count = staying.size();
  const std::size_t target = count >= 5 ? 5 : count >= 3 ? 3 : 1;
  std::size_t staying_voters = 0;
  for (MemberId v : c.voters) staying_voters += staying.contains(v);
  if (staying_voters < target && c.voters.size() <= target) {
    const auto& matched = raft.match_index();
    for (MemberId l : c.learners) {
      if (!staying.contains(l)) continue;
      auto it = matched.find(l);
      const std::uint64_t m = it == matched.end() ? 0 : it->second;
      if (m + 2 >= raft.commit()) {
        Config n = c;
        n.learners.erase(l);
        n.voters.insert(l);
        return n;
      }
    }
  }
  if (c.voters.size() > target) {
    // A draining voter goes first, the leader too (it stands aside once the change commits);
    // a staying one only if it is not this leader.
    std::optional<MemberId> out;
    for (MemberId v : c.voters)
      if (!staying.contains(v)) {
        out = v;
        break;
      }
    if (!out)
      for (MemberId v : c.voters)
        if (v != raft.id()) {
          out = v;
          break;
        }
    if (out) {
      Config n = c;
      n.voters.erase(*out);
      n.learners.insert(*out);
      return n;
    }
  }
  return std::nullopt;
}

bool pending_config_entry(const Raft& raft) {
  for (const Entry& e : raft.log())
    if (e.index > raft.commit() && e.data.kind == Data::Kind::Config) return true;
  return false;
}

}  // namespace

void NodeInternals::publish(Node& n, const Raft& raft, const ClusterState& local, StatePass& pass, bool synced,
                            bool& changed) {
  std::unique_lock lock(n.view_mu_);
  ClusterView& v = n.view_;
  // A leader knows the whole commit once an entry of its own term is committed.
  if (raft.role() == RaftRole::Leader && raft.term_at(raft.commit()) == raft.term()) synced = true;
  if (synced) {
    v.caught_up = true;
    ++v.synced;
  }
  v.role = raft.role();
  v.term = raft.term();
  v.leader = raft.leader();
  v.voters = raft.config().voters;
  v.learners = raft.config().learners;
  if (raft.role() == RaftRole::Leader) v.matched = raft.match_index();
  else v.matched.clear();
  v.commit_index = raft.commit();
  v.last_index = raft.last_index();
  v.change_pending = pending_config_entry(raft);
  changed = false;
  if (pass.replace) {
    changed = !(v.state == local);
    if (changed) v.state = local;
  } else {
    // A proposal whose rid the state recorded already changes nothing; any other one is
    // recorded, so the state changes with it.
    for (const Proposal& p : pass.applied) {
      const bool repeat = std::any_of(v.state.recent.begin(), v.state.recent.end(),
                                      [&](const RecentOutcome& r) { return r.rid == p.rid; });
      (void)v.state.apply_proposal(p);
      changed = changed || !repeat;
    }
  }
  pass.replace = false;
  pass.applied.clear();
}

void NodeInternals::run_driver(std::shared_ptr<Node> node, Raft raft, std::shared_ptr<vellistor::Store> store,
                               std::optional<Command> first) {
  const MemberId self = node->identity_.nodeId;
  std::shared_ptr<Inbox> inbox = NodeInternals::inbox(*node);
  ClusterState local;
  std::map<std::uint64_t, Waiter> waiters;
  std::uint64_t snapshot_mark = 0;
  bool seen_self = false;
  bool left_self = false;
  std::optional<MemberId> leader_seen = raft.leader();
  auto deadline = std::chrono::steady_clock::now() + kTick;

  auto take_proposal = [&](ProposeMsg m) {
    std::string bytes;
    m.prop.serialize(bytes);
    // An entry that no Append can carry would stop replication for good: it is refused here.
    if (const std::size_t framed = framed_command_size(bytes); framed > node->settings_.limits.frame_limit) {
      m.reply->send(std::unexpected(over_frame_limit_text("the proposal", framed, node->settings_.limits.frame_limit)));
      return;
    }
    if (raft.role() != RaftRole::Leader) {
      const std::optional<MemberId> leader = raft.leader();
      bool known = false;
      if (leader && *leader != self) {
        std::shared_lock lock(node->view_mu_);
        known = node->view_.state.members.contains(*leader);
      }
      if (!known) {
        m.reply->send(std::unexpected(std::string(kNoLeader)));
        return;
      }
      const std::uint64_t id = next_request_id(*node);
      register_forwarded(*node, id, m.reply);
      if (auto sent = node->send(*leader, frames::Propose{self, id, std::move(m.prop)}); !sent) {
        node->forget_forwarded(id);
        m.reply->send(std::unexpected(sent.error()));
      }
      return;
    }
    auto index = raft.propose(Data::make_command(std::move(bytes)));
    if (!index) {
      m.reply->send(std::unexpected(index.error().to_string()));
      return;
    }
    // An entry that took this index from an earlier term's waiter: that proposal may go on.
    if (auto it = waiters.find(*index); it != waiters.end()) it->second.reply->send(std::unexpected(std::string(kLeaderChanged)));
    waiters[*index] = Waiter{raft.term(), std::move(m.reply)};
  };

  bool failed = false;
  StatePass pass;
  bool synced = false;
  for (;;) {
    bool stop = false;
    // Everything that waits is stepped before one Ready is saved: one sync covers all the
    // proposals and messages of the pass, and nothing they produce leaves before it.
    std::deque<DriverMessage> batch = inbox->pop_until(deadline, kMostPerPass);
    for (DriverMessage& msg : batch) {
      if (stop) {
        if (auto* p = std::get_if<ProposeMsg>(&msg)) p->reply->close();
        continue;
      }
      std::visit(
          [&]<class M>(M& m) {
            if constexpr (std::is_same_v<M, Envelope>) {
              raft.step(m);
              // Level with the leader: its commit is held here, and that commit is of the
              // leader's term, so the leader knew the whole of it when it sent it.
              if (const auto* append = std::get_if<Append>(&m.msg))
                if (raft.role() == RaftRole::Follower && raft.leader() == m.from && append->term == raft.term() &&
                    raft.commit() >= append->commit && raft.term_at(append->commit) == append->term)
                  synced = true;
            }
            else if constexpr (std::is_same_v<M, ProposeMsg>) take_proposal(std::move(m));
            else stop = true;
          },
          msg);
    }
    if (stop) break;

    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      deadline += kTick;
      if (deadline < now) deadline = now + kTick;
      raft.tick();
      if (raft.role() == RaftRole::Leader) {
        if (first) {
          Proposal p{random_u64(), std::move(*first)};
          first.reset();
          std::string bytes;
          p.serialize(bytes);
          (void)raft.propose(Data::make_command(std::move(bytes)));
        }
        if (!pending_config_entry(raft) && !local.cluster_id.empty())
          if (auto next = next_config(raft, local)) (void)raft.change_config(*next);
      }
    }

    for (;;) {
      Ready ready = raft.ready();
      if (ready.empty()) break;
      if (auto saved = save_raft_state(*store, ready); !saved) {
        say_stopping(saved.error());
        failed = true;
        break;
      }
      for (Envelope& env : ready.messages) {
        const MemberId to = env.to;
        node->send(to, frames::Raft{std::move(env)});
      }
      if (ready.apply_snapshot) {
        const Snapshot& snap = *ready.apply_snapshot;
        if (snap.data.empty()) {
          local = ClusterState{};
        } else {
          auto state = decode_cluster_state(snap.data);
          if (!state) {
            say_stopping(json_error_text(state.error()));
            failed = true;
            break;
          }
          local = std::move(*state);
        }
        pass.replace = true;
        pass.applied.clear();
        // Proposals inside the snapshot were applied somewhere; their waiters try again and
        // learn the recorded outcome.
        for (auto it = waiters.begin(); it != waiters.end() && it->first <= snap.index;) {
          it->second.reply->send(std::unexpected(std::string(kLeaderChanged)));
          it = waiters.erase(it);
        }
      }
      for (const Entry& e : ready.committed) {
        std::optional<Outcome> outcome;
        if (e.data.kind == Data::Kind::Command) {
          auto prop = decode_proposal(e.data.command);
          if (!prop) {
            outcome = std::unexpected(json_error_text(prop.error()));
          } else {
            outcome = local.apply_proposal(*prop);
            if (auto* leave = std::get_if<Command::Leave>(&prop->cmd.value); leave && leave->id == self && *outcome)
              left_self = true;
            if (!pass.replace) pass.applied.push_back(std::move(*prop));
          }
        }
        if (auto it = waiters.find(e.index); it != waiters.end()) {
          if (it->second.term == e.term) it->second.reply->send(outcome ? *outcome : Outcome{});
          else it->second.reply->send(std::unexpected(std::string(kLeaderChanged)));
          waiters.erase(it);
        }
      }
    }
    if (failed) break;
    if (local.members.contains(self)) seen_self = true;
    // Proposals forwarded to a leader that is gone would wait out their attempt for an answer
    // that cannot come; the new leader, or the no-leader answer, is what they need.
    if (raft.leader() != leader_seen) {
      leader_seen = raft.leader();
      release_forwarded(*node);
    }

    if (raft.applied() >= snapshot_mark + kCompactEvery) {
      std::string bytes;
      local.serialize(bytes);
      raft.compact(raft.applied(), std::move(bytes));
      snapshot_mark = raft.applied();
    }

    // The published state follows by the pass's own proposals: a pass of ticks and heartbeats
    // costs nothing, and one of a few proposals little, however large the state has grown.
    bool changed = false;
    publish(*node, raft, local, pass, std::exchange(synced, false), changed);
    if (changed) {
      std::shared_ptr<const std::function<void()>> hook;
      {
        std::shared_lock lock(node->on_change_mu_);
        hook = node->on_change_;
      }
      if (hook && *hook) {
        try {
          std::thread([hook] { (*hook)(); }).detach();
        } catch (const std::system_error&) {
          // No thread for the hook this time; the next change runs it again.
        }
      }
    }

    const Config& c = raft.config();
    if (!local.cluster_id.empty() && !local.members.contains(self) && !c.voters.contains(self) &&
        !c.learners.contains(self) && (seen_self || left_self)) {
      inbox->close();
      for (auto& [i, w] : waiters) w.reply->close();
      node->handle_removed();
      return;
    }
    if (node->stopped_.load()) break;
  }
  node->stopped_ = true;
  for (DriverMessage& m : inbox->close())
    if (auto* p = std::get_if<ProposeMsg>(&m)) p->reply->close();
  for (auto& [i, w] : waiters) w.reply->close();
}

}  // namespace tarvik::mesh
