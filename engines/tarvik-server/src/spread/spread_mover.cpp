#include "spread/spread_mover.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "cluster/cluster_slot.hpp"
#include "runtime/log.hpp"
#include "spread/blocking_proposal.hpp"
#include "spread/spread_lookup.hpp"
#include "spread/spread_move_in.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-spread/distributed_commit.hpp"
#include "tarvik-spread/member_link.hpp"
#include "tarvik-spread/mover_plans.hpp"
#include "tarvik-spread/participant.hpp"
#include "tarvik-spread/remote_member.hpp"
#include "tarvik-spread/shard_reader.hpp"
#include "tarvik-spread/slot_transfer_driver.hpp"
#include "tarvik-spread/spread_creation.hpp"

namespace tarvik::server {

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kNotHeard[] = "the change was recorded, but this server has not heard yet";
// How long a move or copy step waits for the database's gate. Transactions that arrive while
// it waits queue behind it, so the wait is short: a step that does not get the gate in time is
// tried again a few seconds later (kGateRetry), and transactions go on meanwhile.
constexpr auto kFreezeGateWait = std::chrono::seconds(1);
constexpr auto kGateRetry = std::chrono::seconds(5);

std::uint64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

SqlError busy(std::string message) { return SqlError{std::string(sqlstate::lock_not_available), std::move(message)}; }

// Up to 400 looks at this server's cluster state, 25 ms apart.
bool seen_soon(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

std::string duration_text(Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  char buf[32];
  if (s < 1.0)
    std::snprintf(buf, sizeof buf, "%.0fms", s * 1000.0);
  else
    std::snprintf(buf, sizeof buf, "%.1fs", s);
  return buf;
}

SqlResult<std::shared_ptr<spread::SlotTransfer>> slot_transfer_for(AppState& state,
                                                                   const std::shared_ptr<mesh::Node>& node,
                                                                   const std::string& name, mesh::MemberId id,
                                                                   std::uint64_t version) {
  if (id == node->id()) {
    auto store = TARVIK_TRY(state.cluster->spread_shares().open(name));
    return std::make_shared<spread::LocalParticipant>(std::move(store), version);
  }
  return std::make_shared<spread::RemoteMember>(std::nullopt, name, spread::node_link(node), id);
}

// The layout steps of one move or copy, with the hold on the database's gate from the freeze to
// the end of the transfer.
class MoveStepContext final : public spread::TransferSteps {
 public:
  MoveStepContext(std::string name, AppState& state, std::shared_ptr<mesh::Node> node, bool is_copy,
                  spread::SlotPlan plan)
      : name_(std::move(name)), state_(state), node_(std::move(node)), is_copy_(is_copy), plan_(std::move(plan)) {}

  SqlResult<void> freeze(const std::vector<std::uint64_t>&) override {
    // On the home the database's transactions run under its gate: taking it alone lets the
    // running ones finish and keeps new ones out until the slots have changed hands.
    auto db = lookup_spread_database(state_, name_);
    if (db && *db) {
      auto hold = (*db)->gate()->acquire_exclusive(kFreezeGateWait);
      if (!hold) {
        gate_busy_ = true;
        return std::unexpected(hold.error());
      }
      // A transaction that let the next one in before its decision may still be writing it.
      spread::wait_for_sent_outcomes();
      std::lock_guard lock(mu_);
      hold_ = std::move(*hold);
    }
    mesh::Command cmd;
    if (is_copy_) cmd.value = mesh::Command::CopyFreeze{{name_}};
    else cmd.value = mesh::Command::MoveFreeze{{name_}};
    auto outcome = propose_blocking(*node_, std::move(cmd));
    if (!outcome) {
      let_go();
      return std::unexpected(busy(outcome.error()));
    }
    if (!seen_soon([&] {
          auto l = node_->spread_db(name_);
          return l && !l->frozen.empty();
        })) {
      let_go();
      return std::unexpected(busy(kNotHeard));
    }
    // This server's share learns of the freeze now: when it is the source, its hand-over of
    // the written keys waits for it, and the change hook may come later.
    install();
    return {};
  }

  SqlResult<void> complete() override {
    mesh::Command cmd;
    if (is_copy_) cmd.value = mesh::Command::CopyComplete{{name_}};
    else cmd.value = mesh::Command::MoveComplete{{name_}};
    TARVIK_TRY(propose_and_wait(std::move(cmd)));
    install();
    let_go();
    return {};
  }

  SqlResult<void> abandon(const std::vector<std::uint64_t>&) override {
    mesh::Command cmd;
    if (is_copy_) cmd.value = mesh::Command::CopyAbandon{{name_}};
    else cmd.value = mesh::Command::MoveAbandon{{name_}};
    auto done = propose_and_wait(std::move(cmd));
    install();
    let_go();
    return done;
  }

  // The layout shows the transfer done: no transfer running and the slots (or their copies)
  // with the destination.
  SqlResult<bool> recorded() override {
    auto l = node_->spread_db(name_);
    if (!l) return false;
    if (is_copy_ ? l->copying.has_value() : l->moving.has_value()) return false;
    for (auto s : plan_.slots) {
      if (is_copy_ ? (s >= l->copies.size() || l->copies[s] != plan_.to) : (s >= l->slots.size() || l->slots[s] != plan_.to))
        return false;
    }
    return true;
  }

  // Whether the freeze gave up waiting for the database's gate.
  bool gate_busy() const { return gate_busy_; }

 private:
  SqlResult<void> propose_and_wait(mesh::Command cmd) {
    auto outcome = propose_blocking(*node_, std::move(cmd));
    if (!outcome) return std::unexpected(busy(outcome.error()));
    if (!seen_soon([&] {
          auto l = node_->spread_db(name_);
          return !l || !(is_copy_ ? l->copying.has_value() : l->moving.has_value());
        }))
      return std::unexpected(busy(kNotHeard));
    return {};
  }

  void install() { install_spread_layouts(state_, *node_); }

  void let_go() {
    GateHold hold;
    {
      std::lock_guard lock(mu_);
      hold = std::move(hold_);
    }
    hold.release();
  }

  std::string name_;
  AppState& state_;
  std::shared_ptr<mesh::Node> node_;
  bool is_copy_;
  spread::SlotPlan plan_;
  std::mutex mu_;
  GateHold hold_;
  bool gate_busy_ = false;
};

std::string ids_text(const spread::SlotPlan& p) {
  return std::to_string(p.slots.size()) + " slots from " + std::to_string(p.from) + " to " + std::to_string(p.to);
}

}  // namespace

std::map<std::string, std::string> SpreadMover::notes() const {
  std::lock_guard lock(notes_mu_);
  return notes_;
}

void SpreadMover::set_note(const std::string& name, std::string note) {
  std::lock_guard lock(notes_mu_);
  if (note.empty()) notes_.erase(name);
  else notes_[name] = std::move(note);
}

void SpreadMover::retry_soon(const std::string& name, Clock::time_point now) {
  std::lock_guard lock(backoff_mu_);
  auto& entry = backoff_[name];
  entry.first = now + kGateRetry;
}

void SpreadMover::record_outcome(const std::string& name, bool ok, Clock::time_point now) {
  std::lock_guard lock(backoff_mu_);
  if (ok) {
    backoff_.erase(name);
    return;
  }
  const std::uint32_t n = backoff_.contains(name) ? backoff_[name].second + 1 : 1;
  const auto wait = std::min<std::int64_t>(30LL << (std::min<std::uint32_t>(n, 6) - 1), 900);
  backoff_[name] = {now + std::chrono::seconds(wait), n};
}

bool SpreadMover::backing_off(const std::string& name, Clock::time_point now) const {
  std::lock_guard lock(backoff_mu_);
  auto it = backoff_.find(name);
  return it != backoff_.end() && now < it->second.first;
}

void SpreadMover::pass(AppState& state, const std::shared_ptr<mesh::Node>& node) {
  if (!state.cluster) return;
  move_databases_in(state, node, *this);
  const auto status = node->status();
  if (!status.leader || status.change_pending) return;
  std::set<mesh::MemberId> online;
  for (const auto& m : status.members)
    if (m.online) online.insert(m.member.id);
  const mesh::ClusterState cluster = node->cluster_state();
  const auto eligible = spread::eligible_member_ids(cluster);
  std::vector<mesh::MemberId> live;
  for (auto id : eligible)
    if (online.contains(id)) live.push_back(id);
  const mesh::MemberId me = node->id();

  for (const auto& [name, layout] : cluster.spread) {
    if (layout.home != me) continue;
    // A transfer recorded at the start of a pass was left by an earlier one: give it up, and
    // let its destination drop what it received (it refuses while it serves the slots).
    if (layout.moving || layout.copying) {
      const bool is_copy = !layout.moving;
      const mesh::SlotMove& m = is_copy ? *layout.copying : *layout.moving;
      MoveStepContext steps(name, state, node, is_copy, spread::SlotPlan{m.slots, m.from, m.to});
      if (!steps.abandon(m.slots)) continue;
      if (auto to = slot_transfer_for(state, node, name, m.to, layout.version)) (void)(*to)->drop_slots(m.slots);
      continue;
    }
    const auto now = Clock::now();
    if (backing_off(name, now)) continue;

    bool is_copy = true;
    auto plan = spread::plan_copy(layout, live, online);
    if (!plan) {
      is_copy = false;
      plan = spread::plan_balance(layout, eligible);
      if (!plan) {
        set_note(name, "");
        continue;
      }
      for (auto id : {plan->from, plan->to})
        if (!online.contains(id)) {
          set_note(name, "waiting for " + std::to_string(id) + " to answer");
          plan.reset();
          break;
        }
      if (!plan) continue;
    }
    set_note(name, std::string(is_copy ? "copying " : "moving ") + ids_text(*plan));
    const auto started = Clock::now();
    bool gate_busy = false;
    auto ran = [&]() -> SqlResult<std::uint64_t> {
      auto from = TARVIK_TRY(slot_transfer_for(state, node, name, plan->from, layout.version));
      auto to = TARVIK_TRY(slot_transfer_for(state, node, name, plan->to, layout.version));
      mesh::Command start;
      if (is_copy) start.value = mesh::Command::CopyStart{{name, plan->slots, plan->from, plan->to, now_ms()}};
      else start.value = mesh::Command::MoveStart{{name, plan->slots, plan->from, plan->to, now_ms()}};
      if (auto proposed = propose_blocking(*node, std::move(start)); !proposed)
        return std::unexpected(busy(proposed.error()));
      MoveStepContext steps(name, state, node, is_copy, *plan);
      auto moved = spread::transfer_slots(*from, *to, plan->slots, steps, is_copy);
      gate_busy = steps.gate_busy();
      return moved;
    }();
    if (!ran && gate_busy) retry_soon(name, Clock::now());
    else record_outcome(name, ran.has_value(), Clock::now());
    const std::string from = std::to_string(plan->from), to = std::to_string(plan->to);
    if (ran) {
      log_info("tarvik::spread", "spread " + name + ": " + (is_copy ? "copied " : "moved ") +
                                     std::to_string(plan->slots.size()) + " slots (" + std::to_string(*ran) +
                                     " keys) from " + from + " to " + to + " in " + duration_text(Clock::now() - started));
    } else {
      log_warn("tarvik::spread", "spread " + name + ": " + (is_copy ? "copying" : "moving") + " slots from " + from +
                                     " to " + to + " failed: " + ran.error().message);
      set_note(name, std::string(is_copy ? "a copy failed: " : "a move failed: ") + ran.error().message +
                         "; trying again later");
    }
  }

  // The leader lets a drained member go once no spread database involves it and it has handed
  // its vote on: a Leave applied while it still votes takes the vote with it.
  if (*status.leader == me) {
    const auto voters = node->view().voters;
    for (auto id : cluster.draining) {
      bool involved = false;
      for (const auto& [name, layout] : cluster.spread) involved = involved || spread::involves(layout, id);
      if (!involved && !voters.contains(id)) (void)propose_blocking(*node, mesh::Command{mesh::Command::Leave{id}});
    }
  }
}

}  // namespace tarvik::server
