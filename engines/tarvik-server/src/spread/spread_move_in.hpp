#pragma once

// Bringing this server's local databases into the cluster. Once the cluster can hold spread
// databases, each local database that is not spread yet is copied into its share file and
// recorded in the cluster with every slot here, this server its home; the mover spreads the
// slots out afterwards. From the copy's start the local database refuses writes (40001), the
// flag asked under its writer slot, so nothing acknowledged stays behind in the old file;
// requests for it wait for the spread layout meanwhile.
//
// A proposal can end without a known outcome (a time-out, a lost leader) and still be applied
// later. Such a move-in stays as it is: the local database keeps refusing writes and the copy
// stays at the share path, which is what a late layout opens. Later passes ask again under the
// same request id; the cluster state keeps the outcome of every recent request id and applies
// one only once, so the answer is the first proposal's own. Only an outcome known to be a
// refusal lets the local database take writes again.
//
// A drop of a spread database homed here can end the same way: its layout may still be removed
// once a majority is back, and the local record of the name, which holds none of the rows,
// would then answer for it. Such a drop holds the database until the cluster state tells.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/app_state.hpp"
#include "spread/spread_mover.hpp"
#include "tarvik-mesh/node/node.hpp"
#include "tarvik-mesh/state/cluster_state.hpp"
#include "tarvik-storage/database.hpp"

namespace tarvik::server {

// One pass over the local databases, ascending by name, each attempt independent of the others.
// A failed attempt lets the database serve locally again and waits out the mover's back-off.
void move_databases_in(AppState& state, const std::shared_ptr<mesh::Node>& node, SpreadMover& mover);

// At start-up, before requests are served: a move-in whose outcome was not known when the
// server stopped left its request id beside its copy. Its database refuses writes again and the
// move-in is settled as if the server had never stopped, so that a layout arriving late never
// opens a copy older than what the local database acknowledged. A held drop is held again.
void hold_unsettled_move_ins(AppState& state, const mesh::Node& node);

// What a move-in needs of the cluster, as functions so that outcomes can be played out.
struct MoveInCluster {
  mesh::MemberId me = 0;
  // Blocks this plain thread until the proposal under `rid` has an outcome or fails.
  std::function<mesh::Outcome(std::uint64_t rid, mesh::Command)> propose;
  // The database's layout in this server's copy of the cluster state.
  std::function<std::optional<mesh::SpreadDb>(const std::string& name)> layout;
  // The outcome this server's copy of the cluster state keeps for a request id: none until it
  // has applied a proposal under it.
  std::function<std::optional<mesh::Outcome>(std::uint64_t rid)> recorded;
  // Whether this server's copy of the cluster state has caught up since it started: before
  // that, a layout it lacks may only not have reached it yet.
  std::function<bool()> caught_up = [] { return true; };
  // Looks per wait for the outcome, 25 ms apart.
  int looks = 200;
};
MoveInCluster node_move_in_cluster(const std::shared_ptr<mesh::Node>& node);

enum class MoveInEnd { moved, refused, not_known };
struct MoveInStep {
  MoveInEnd end;
  std::string why;  // the failure's text; empty when moved
};

// How a held drop ended: its layout removed (the caller drops the local record, then ends the
// hold with `end_drop`), never to be removed (the hold is over and the database serves as
// before), or not known yet (still held).
enum class DropEnd { dropped, kept, not_known };
struct DropStep {
  DropEnd end;
  std::string why;  // for not_known, what the cluster answered
};

// This server's move-ins whose outcome is not known yet. Each keeps its request id in a file
// beside its copy ("<name>.vell.moving") from before it is proposed until its outcome is known.
class MoveIns {
 public:
  // A new attempt: the database refuses writes from here on, its store is copied to `path` (a
  // file there is kept aside first, never overwritten) and proposed as spread in place.
  MoveInStep begin(Database& db, const std::string& name, const std::filesystem::path& path,
                   const MoveInCluster& cluster, std::uint64_t created_ms);
  // Asks again about an attempt whose outcome was not known: the cluster state first, then the
  // same proposal under the same request id when `may_propose`.
  MoveInStep settle(Database& db, const std::string& name, const MoveInCluster& cluster, bool may_propose);

  // A database made here whose spread proposal under `rid` (its layout made at `created_ms`)
  // ended without a known outcome: it may still be applied, and would then hide whatever the
  // local database took meanwhile. So it refuses writes from here on and is settled as a
  // move-in is; nothing was copied, and a refusal leaves the share path alone.
  SqlResult<void> hold(Database& db, const std::string& name, const std::filesystem::path& path, std::uint64_t rid,
                       std::uint64_t created_ms);

  bool unsettled(const std::string& name) const;

  // A drop of the spread database homed here whose Unspread under `rid` (of the layout made at
  // `created_ms`) ended without a known outcome. From here on the database is held: its
  // requests are answered 57P03 until the cluster state says whether the layout was removed.
  // The request id is kept for a restart in "<name>.vell.dropping" beside the share at `path`.
  SqlResult<void> hold_drop(const std::string& name, const std::filesystem::path& path, std::uint64_t rid,
                            std::uint64_t created_ms);
  // The request id of the name's held drop.
  std::optional<std::uint64_t> held_drop(const std::string& name) const;
  // What the cluster state says of a held drop; `asked` is the answer of a proposal just made
  // under its request id, if any. Only one caller is told `dropped` for a hold.
  DropStep drop_outcome(const std::string& name, const MoveInCluster& cluster,
                        const std::optional<mesh::Outcome>& asked = std::nullopt);
  // Asks about a held drop: the cluster state first; then, when `may_propose`, a command that
  // changes nothing, under the drop's request id. Once that is applied the drop under the same
  // id never can be, so the state tells for good whether it was.
  DropStep settle_drop(const std::string& name, const MoveInCluster& cluster, bool may_propose);
  // After `dropped`: the local record is gone (the hold ends) or could not be dropped (the
  // hold stays, and the next pass is told `dropped` again).
  void end_drop(const std::string& name, bool gone);
  // Takes up again a drop held by an earlier run of the server; false when there is none.
  bool resume_drop(const std::string& name, const std::filesystem::path& path);
  // Takes up again an attempt of an earlier run of the server from the request id kept beside
  // its copy at `path`; false when there is none.
  bool resume(const std::string& name, const std::filesystem::path& path);

 private:
  struct Pending {
    std::uint64_t rid = 0;
    std::uint64_t created_ms = 0;
    std::filesystem::path path;
    // A move-in's copy is at `path`; a held creation put nothing there.
    bool copied = true;
  };
  MoveInStep outcome_of(Database& db, const std::string& name, const Pending& p, const mesh::Outcome& proposed,
                        const MoveInCluster& cluster);

  struct HeldDrop {
    std::uint64_t rid = 0;
    std::uint64_t created_ms = 0;
    std::filesystem::path path;
    // Told `dropped`, its local record being dropped.
    bool ending = false;
  };

  mutable std::mutex mu_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, HeldDrop> drops_;
};

// A database being made and spread by the endpoint that creates databases is left to it: the
// move-in does not take it meanwhile. Held for the creation's duration.
class DatabaseBeingMade {
 public:
  explicit DatabaseBeingMade(std::string name);
  ~DatabaseBeingMade();
  DatabaseBeingMade(const DatabaseBeingMade&) = delete;
  DatabaseBeingMade& operator=(const DatabaseBeingMade&) = delete;

 private:
  std::string name_;
};

}  // namespace tarvik::server
