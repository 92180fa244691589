#include "spread/spread_move_in.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cluster/cluster_slot.hpp"
#include "cluster/cluster_view_json.hpp"
#include "replication/promotion.hpp"
#include "runtime/log.hpp"
#include "spread/blocking_proposal.hpp"
#include "spread/spread_lookup.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-storage/engine.hpp"
#include "tarvik-spread/spread_creation.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::server {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex making_mu;
std::multiset<std::string>& making() {
  static std::multiset<std::string> names;
  return names;
}

bool being_made(const std::string& name) {
  std::lock_guard lock(making_mu);
  return making().contains(name);
}

template <class Unit>
std::uint64_t since_epoch() {
  const auto n = std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}
std::uint64_t now_ms() { return since_epoch<std::chrono::milliseconds>(); }
std::uint64_t now_seconds() { return since_epoch<std::chrono::seconds>(); }

// The cluster can hold spread databases: a known leader, no membership change under way, and
// at least two members that are not draining online.
bool ready_for_spread(const mesh::ClusterStatus& status, const mesh::ClusterState& cluster) {
  if (!status.leader || status.change_pending) return false;
  std::size_t live = 0;
  for (auto id : spread::eligible_member_ids(cluster))
    for (const auto& m : status.members)
      if (m.member.id == id && m.online) ++live;
  return live >= 2;
}

// A file at `path` goes aside under "<name>.vell.old-<seconds>"; none is fine.
SqlResult<void> keep_aside(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  std::filesystem::rename(path, path.string() + ".old-" + std::to_string(now_seconds()), ec);
  if (ec) return std::unexpected(SqlError{std::string(sqlstate::io_error), ec.message()});
  return {};
}

std::filesystem::path id_file(const std::filesystem::path& copy) { return copy.string() + ".moving"; }
// A held drop's request id, beside the share of the database it drops.
std::filesystem::path drop_file(const std::filesystem::path& share) { return share.string() + ".dropping"; }

// The request id and the layout's creation time, on disk before the proposal leaves; a held
// creation, which has no copy, says so with a third word.
constexpr std::string_view kNoCopy = "made";
SqlResult<void> write_request_id(const std::filesystem::path& file, std::uint64_t rid, std::uint64_t created_ms,
                                 std::string_view word = {}) {
  std::string text = std::to_string(rid) + " " + std::to_string(created_ms);
  if (!word.empty()) text += " " + std::string(word);
  text += "\n";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            vellistor::sync_file(fd, file).has_value();
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  // A restart finds the request only by the file's name, which lasts once its folder is synced.
  ok = ok && vellistor::sync_folder_of(file).has_value();
  if (!ok) return std::unexpected(SqlError{std::string(sqlstate::io_error), "could not write " + file.string()});
  return {};
}
SqlResult<void> write_id_file(const std::filesystem::path& copy, std::uint64_t rid, std::uint64_t created_ms,
                              bool copied = true) {
  return write_request_id(id_file(copy), rid, created_ms, copied ? std::string_view() : kNoCopy);
}

struct IdFile {
  std::uint64_t rid = 0, created_ms = 0;
  bool copied = true;
};
std::optional<IdFile> read_request_id(const std::filesystem::path& file) {
  std::ifstream in(file);
  IdFile f;
  if (!(in >> f.rid >> f.created_ms)) return std::nullopt;
  std::string word;
  f.copied = !(in >> word) || word != kNoCopy;
  return f;
}
std::optional<IdFile> read_id_file(const std::filesystem::path& copy) { return read_request_id(id_file(copy)); }

// Applied, it changes nothing: no database has an empty name, so its removal is refused. Under
// a held drop's request id it closes that id, and the drop's own proposal can no longer apply.
mesh::Command drop_fence() { return mesh::Command{mesh::Command::Unspread{""}}; }

// A refusal known to be final: the local database serves again, and the copy goes aside so
// that nothing ever opens it as the database's share.
void give_back(Database& db, const std::filesystem::path& path, bool copied) {
  core::commit_queue(db).moved.store(false);
  // Without a copy of ours, a file there is not ours to move.
  if (copied) (void)keep_aside(path);
  std::error_code ec;
  std::filesystem::remove(id_file(path), ec);
}

mesh::Command spread_in_place(const std::string& name, mesh::MemberId me, std::uint64_t created_ms) {
  return mesh::Command{mesh::Command::Spread{name, spread::in_place_layout(me, created_ms)}};
}

void finish(AppState& state, mesh::Node& node, SpreadMover& mover, const std::string& name, const MoveInStep& step) {
  switch (step.end) {
    case MoveInEnd::moved: {
      install_spread_layouts(state, node);
      log_info("tarvik::spread", "spread " + name + ": moved to the cluster; its slots spread from here");
      break;
    }
    case MoveInEnd::refused:
      log_warn("tarvik::spread", "spread " + name + ": could not move to the cluster: " + step.why);
      break;
    case MoveInEnd::not_known:
      log_warn("tarvik::spread", "spread " + name + ": whether it moved to the cluster is not known yet (" + step.why +
                                     "); its writes wait until the cluster tells");
      // The note stays while the outcome is open; the back-off does not apply to settling.
      return;
  }
  mover.set_note(name, "");
  mover.record_outcome(name, step.end == MoveInEnd::moved, Clock::now());
}

// A held drop: once the cluster tells that it was recorded, the local record goes the way the
// endpoint's drop takes it, so that the name is gone here as on every other member.
void settle_held_drop(AppState& state, MoveIns& move_ins, const MoveInCluster& cluster, const std::string& name,
                      bool may_propose) {
  const DropStep step = move_ins.settle_drop(name, cluster, may_propose);
  if (step.end == DropEnd::kept)
    log_info("tarvik::spread", "spread " + name + ": its drop was not recorded; it serves as before");
  if (step.end != DropEnd::dropped) return;
  state.cluster->spread_shares().remove(name);
  auto gone = state.cluster->drop_local()(state, name);
  move_ins.end_drop(name, gone.has_value());
  if (gone)
    log_info("tarvik::spread", "spread " + name + ": dropped, as the cluster recorded; kept at " + gone->string());
  else
    log_warn("tarvik::spread", "spread " + name + ": the cluster recorded its drop, but its local record could not " +
                                   "be dropped yet: " + gone.error().message);
}

}  // namespace

DatabaseBeingMade::DatabaseBeingMade(std::string name) : name_(std::move(name)) {
  std::lock_guard lock(making_mu);
  making().insert(name_);
}

DatabaseBeingMade::~DatabaseBeingMade() {
  std::lock_guard lock(making_mu);
  making().erase(making().find(name_));
}

MoveInCluster node_move_in_cluster(const std::shared_ptr<mesh::Node>& node) {
  MoveInCluster c;
  c.me = node->id();
  c.propose = [node](std::uint64_t rid, mesh::Command cmd) { return propose_blocking(*node, rid, std::move(cmd)); };
  c.layout = [node](const std::string& name) { return node->spread_db(name); };
  c.caught_up = [node] { return node->caught_up(); };
  c.recorded = [node](std::uint64_t rid) -> std::optional<mesh::Outcome> {
    const mesh::ClusterState st = node->cluster_state();
    for (const auto& r : st.recent)
      if (r.rid == rid) return r.outcome;
    return std::nullopt;
  };
  return c;
}

MoveInStep MoveIns::outcome_of(Database& db, const std::string& name, const Pending& p, const mesh::Outcome& proposed,
                               const MoveInCluster& cluster) {
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(name);
  };
  auto moved = [&]() -> MoveInStep {
    std::error_code ec;
    std::filesystem::remove(id_file(p.path), ec);
    return {MoveInEnd::moved, {}};
  };
  for (int i = 0; i < cluster.looks; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // A layout homed here is this server's own move-in: an earlier attempt's, applied first,
    // is served from this copy just as well, as nothing was written locally since.
    if (auto layout = cluster.layout(name)) {
      forget();
      if (layout->home == cluster.me) return moved();
      give_back(db, p.path, p.copied);
      return {MoveInEnd::refused, "a database of that name is spread from another server"};
    }
    if (auto known = cluster.recorded(p.rid); known && !*known) {
      forget();
      give_back(db, p.path, p.copied);
      return {MoveInEnd::refused, known->error()};
    }
  }
  // Recorded but not applied here yet counts as moved: the layout will come, and the copy is
  // what it stands for, so nothing is undone and requests wait for it.
  if (proposed) {
    forget();
    return moved();
  }
  std::lock_guard lock(mu_);
  pending_[name] = p;
  return {MoveInEnd::not_known, proposed.error()};
}

MoveInStep MoveIns::begin(Database& db, const std::string& name, const std::filesystem::path& path,
                          const MoveInCluster& cluster, std::uint64_t created_ms) {
  // A leftover of an earlier attempt is kept aside, never overwritten.
  if (auto aside = keep_aside(path); !aside) return {MoveInEnd::refused, aside.error().message};
  // From here on the database refuses writes; the copy is taken under its writer slot.
  if (auto copied = db.freeze_and_copy(path.string()); !copied) {
    give_back(db, path, true);
    return {MoveInEnd::refused, copied.error().message};
  }
  const Pending p{mesh::random_u64(), created_ms, path};
  if (auto kept = write_id_file(path, p.rid, created_ms); !kept) {
    give_back(db, path, true);
    return {MoveInEnd::refused, kept.error().message};
  }
  const auto proposed = cluster.propose(p.rid, spread_in_place(name, cluster.me, created_ms));
  return outcome_of(db, name, p, proposed, cluster);
}

MoveInStep MoveIns::settle(Database& db, const std::string& name, const MoveInCluster& cluster, bool may_propose) {
  Pending p;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(name);
    if (it == pending_.end()) return {MoveInEnd::refused, "no move-in of it is under way"};
    p = it->second;
  }
  // What this server already knows needs no proposal; one look only.
  MoveInCluster looking = cluster;
  looking.looks = 1;
  const mesh::Outcome unknown = std::unexpected(std::string("the cluster has not answered"));
  if (auto step = outcome_of(db, name, p, unknown, looking); step.end != MoveInEnd::not_known || !may_propose)
    return step;
  // The same proposal under the same request id: applied at most once, its answer the first's.
  const auto proposed = cluster.propose(p.rid, spread_in_place(name, cluster.me, p.created_ms));
  return outcome_of(db, name, p, proposed, cluster);
}

SqlResult<void> MoveIns::hold(Database& db, const std::string& name, const std::filesystem::path& path,
                              std::uint64_t rid, std::uint64_t created_ms) {
  core::commit_queue(db).refuse_writes();
  {
    std::lock_guard lock(mu_);
    pending_[name] = Pending{rid, created_ms, path, false};
  }
  // Kept for a restart; without it this run still holds the writes until the cluster tells.
  return write_id_file(path, rid, created_ms, false);
}

bool MoveIns::unsettled(const std::string& name) const {
  std::lock_guard lock(mu_);
  return pending_.contains(name);
}

bool MoveIns::resume(const std::string& name, const std::filesystem::path& path) {
  const auto kept = read_id_file(path);
  if (!kept) return false;
  std::lock_guard lock(mu_);
  pending_[name] = Pending{kept->rid, kept->created_ms, path, kept->copied};
  return true;
}

SqlResult<void> MoveIns::hold_drop(const std::string& name, const std::filesystem::path& path, std::uint64_t rid,
                                   std::uint64_t created_ms) {
  {
    std::lock_guard lock(mu_);
    drops_[name] = HeldDrop{rid, created_ms, path};
  }
  // Kept for a restart; without it this run still holds the database until the cluster tells.
  return write_request_id(drop_file(path), rid, created_ms);
}

std::optional<std::uint64_t> MoveIns::held_drop(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = drops_.find(name);
  if (it == drops_.end()) return std::nullopt;
  return it->second.rid;
}

DropStep MoveIns::drop_outcome(const std::string& name, const MoveInCluster& cluster,
                               const std::optional<mesh::Outcome>& asked) {
  const DropStep elsewhere{DropEnd::not_known, "its drop is being settled"};
  HeldDrop d;
  {
    std::lock_guard lock(mu_);
    auto it = drops_.find(name);
    if (it == drops_.end() || it->second.ending) return elsewhere;
    d = it->second;
  }
  // The answer goes to the first caller that finds it: a drop's local record is dropped once.
  auto claim = [&](DropEnd end) -> DropStep {
    std::lock_guard lock(mu_);
    auto it = drops_.find(name);
    if (it == drops_.end() || it->second.rid != d.rid || it->second.ending) return elsewhere;
    if (end == DropEnd::dropped) {
      it->second.ending = true;
    } else {
      std::error_code ec;
      std::filesystem::remove(drop_file(d.path), ec);
      drops_.erase(it);
    }
    return {end, {}};
  };
  // Before this server has caught up, a layout missing from its copy may only be late.
  for (int i = 0; cluster.caught_up() && i < cluster.looks; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The request id before the layout: once the id is applied, a layout still there was not
    // removed under it, and never will be.
    const bool applied = cluster.recorded(d.rid).has_value();
    const auto layout = cluster.layout(name);
    if (!layout || layout->created_ms != d.created_ms) return claim(DropEnd::dropped);
    if (applied) return claim(DropEnd::kept);
  }
  // Recorded with success under the drop's id, only the drop itself can be; the layout goes
  // here once this server applies it.
  if (asked && *asked) return claim(DropEnd::dropped);
  return {DropEnd::not_known, asked && !*asked ? asked->error() : std::string("the cluster has not told yet")};
}

DropStep MoveIns::settle_drop(const std::string& name, const MoveInCluster& cluster, bool may_propose) {
  const auto rid = held_drop(name);
  if (!rid) return {DropEnd::not_known, "no drop of it is held"};
  // What this server already knows needs no proposal; one look only.
  MoveInCluster looking = cluster;
  looking.looks = 1;
  if (auto step = drop_outcome(name, looking); step.end != DropEnd::not_known || !may_propose) return step;
  return drop_outcome(name, cluster, cluster.propose(*rid, drop_fence()));
}

void MoveIns::end_drop(const std::string& name, bool gone) {
  std::lock_guard lock(mu_);
  auto it = drops_.find(name);
  if (it == drops_.end()) return;
  if (!gone) {
    it->second.ending = false;
    return;
  }
  std::error_code ec;
  std::filesystem::remove(drop_file(it->second.path), ec);
  drops_.erase(it);
}

bool MoveIns::resume_drop(const std::string& name, const std::filesystem::path& path) {
  const auto kept = read_request_id(drop_file(path));
  if (!kept) return false;
  std::lock_guard lock(mu_);
  drops_[name] = HeldDrop{kept->rid, kept->created_ms, path};
  return true;
}

void hold_unsettled_move_ins(AppState& state, const mesh::Node& node) {
  if (!state.cluster || !state.engine) return;
  auto& shares = state.cluster->spread_shares();
  const auto names = state.engine->database_names();
  // A drop whose local record went before its request id did left the id behind: a database
  // made later under the name must never take it up as its own.
  if (auto dir = shares.directory()) {
    constexpr std::string_view kHeld = ".vell.dropping";
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(*dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string file = it->path().filename().string();
      if (!file.ends_with(kHeld)) continue;
      const std::string name = file.substr(0, file.size() - kHeld.size());
      std::error_code gone;
      if (std::find(names.begin(), names.end(), name) == names.end()) std::filesystem::remove(it->path(), gone);
    }
  }
  for (const auto& name : names) {
    auto path = shares.store_path(name);
    if (path && state.cluster->move_ins().resume_drop(name, *path))
      log_warn("tarvik::spread", "spread " + name + ": whether its drop was recorded was not known when the server " +
                                     "stopped; it is held until the cluster tells");
    auto db = state.engine->database(name);
    if (!path || !db || !state.cluster->move_ins().resume(name, *path)) continue;
    core::commit_queue(**db).refuse_writes();
    if (!node.spread_db(name))
      log_warn("tarvik::spread", "spread " + name +
                                     ": whether it moved to the cluster was not known when the server stopped; its "
                                     "writes wait until the cluster tells");
  }
}

void move_databases_in(AppState& state, const std::shared_ptr<mesh::Node>& node, SpreadMover& mover) {
  if (!state.cluster || !state.engine || following_primary(state)) return;
  const mesh::ClusterStatus status = node->status();
  const bool ready = ready_for_spread(status, node->cluster_state());
  auto& shares = state.cluster->spread_shares();
  auto& move_ins = state.cluster->move_ins();
  const MoveInCluster cluster = node_move_in_cluster(node);
  for (const auto& name : state.engine->database_names()) {
    if (move_ins.held_drop(name)) {
      settle_held_drop(state, move_ins, cluster, name, status.leader.has_value());
      continue;
    }
    // Asked before the cluster state: a creation that ends meanwhile has its layout applied
    // here by the time it lets go of the name.
    if (being_made(name)) continue;
    // An attempt without a known outcome is settled before anything else is tried for the
    // name, whether or not the cluster could take new ones; a proposal needs a leader to go to.
    if (move_ins.unsettled(name)) {
      if (auto db = state.engine->database(name))
        finish(state, *node, mover, name, move_ins.settle(**db, name, cluster, status.leader.has_value()));
      continue;
    }
    if (!ready || node->spread_db(name)) continue;
    auto db = state.engine->database(name);
    if (!db || core::commit_queue(**db).moved.load()) continue;
    if (mover.backing_off(name, Clock::now())) continue;

    auto path = shares.store_path(name);
    if (!path) {
      finish(state, *node, mover, name, {MoveInEnd::refused, path.error().message});
      continue;
    }
    mover.set_note(name, std::string(kMovingToTheCluster));
    // The open share of a leftover file, if any, is let go so that the next open reads the
    // new file.
    shares.remove(name);
    finish(state, *node, mover, name, move_ins.begin(**db, name, *path, cluster, now_ms()));
  }
}

}  // namespace tarvik::server
