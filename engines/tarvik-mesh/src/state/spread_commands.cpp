// The commands on spread-database layouts. A slot move or copy runs in steps (start, freeze,
// complete or abandon) so that the members transferring the rows and every other member agree
// on each step; the rows themselves travel outside the cluster state.

#include <algorithm>
#include <limits>

#include "state/commands.hpp"

namespace tarvik::mesh::state {

namespace {

SpreadDb* look_up(ClusterState& s, const std::string& name) {
  auto it = s.spread.find(name);
  return it == s.spread.end() ? nullptr : &it->second;
}

// The version tells holders of an older layout that it changed; wrapping would make a new
// layout look like an old one, so a change that would pass the limit is refused instead.
bool version_full(const SpreadDb& db) {
  return db.version == std::numeric_limits<std::uint64_t>::max();
}

bool owns_all(const SpreadDb& db, const std::vector<std::uint64_t>& slots, std::uint64_t from) {
  return std::all_of(slots.begin(), slots.end(),
                     [&](std::uint64_t s) { return s < db.slots.size() && db.slots[s] == from; });
}

bool has_copy(const SpreadDb& db, std::uint64_t slot) {
  return slot < db.copies.size() && db.copies[slot] != 0;
}

// The destination of a move becomes the owner and keeps no separate copy. True when a copy
// holder was cleared.
bool clear_copies_on(SpreadDb& db, const std::vector<std::uint64_t>& slots, std::uint64_t to) {
  bool cleared = false;
  for (std::uint64_t s : slots)
    if (has_copy(db, s) && db.copies[s] == to) {
      db.copies[s] = 0;
      cleared = true;
    }
  return cleared;
}

// A running move or copy: `&SpreadDb::moving` or `&SpreadDb::copying`.
using Running = std::optional<SlotMove> SpreadDb::*;

// Holds the writes of the running transfer's slots for its final pass.
Outcome freeze(ClusterState& s, const std::string& name, Running running, std::string_view none) {
  SpreadDb* db = look_up(s, name);
  if (!db) return fail(text::no_such_spread_db);
  if (!(db->*running)) return fail(none);
  db->frozen = (db->*running)->slots;
  return {};
}

// Ends the running transfer, `settle` carrying out its change of the layout.
template <class Settle>
Outcome complete(ClusterState& s, const std::string& name, Running running, std::string_view none,
                 Settle settle) {
  SpreadDb* db = look_up(s, name);
  if (!db) return fail(text::no_such_spread_db);
  if (!(db->*running)) return fail(none);
  if (version_full(*db)) return fail(text::version_at_limit(name));
  SlotMove transfer = std::move(*(db->*running));
  (db->*running).reset();
  settle(*db, transfer);
  db->frozen.clear();
  ++db->version;
  return {};
}

// Nothing changes but the running step, whether or not one runs.
Outcome abandon(ClusterState& s, const std::string& name, Running running) {
  SpreadDb* db = look_up(s, name);
  if (!db) return fail(text::no_such_spread_db);
  (db->*running).reset();
  db->frozen.clear();
  return {};
}

}  // namespace

// The layout is installed as carried; its proposer built it, with its version and lists.
Outcome apply_command(ClusterState& s, const Command::Spread& c) {
  if (s.spread.contains(c.name)) return fail(text::already_spread(c.name));
  const SpreadDb& db = c.db;
  auto is_member = [&](std::uint64_t id) { return s.members.contains(id); };
  if (db.slots.empty() || !is_member(db.home) || !std::all_of(db.slots.begin(), db.slots.end(), is_member))
    return fail(text::every_slot_needs_member);
  s.spread.emplace(c.name, db);
  return {};
}

// A running move or copy does not hold the layout back: the database is gone either way.
Outcome apply_command(ClusterState& s, const Command::Unspread& c) {
  if (s.spread.erase(c.name) == 0) return fail(text::not_spread(c.name));
  return {};
}

// `from` need not be a member: the slots of a member that is gone can still be moved off it.
Outcome apply_command(ClusterState& s, const Command::MoveStart& c) {
  SpreadDb* db = look_up(s, c.name);
  if (!db) return fail(text::no_such_spread_db);
  if (db->moving || db->copying) return fail(text::move_running);
  if (!s.members.contains(c.to) || !owns_all(*db, c.slots, c.from))
    return fail(text::slots_not_on_member);
  bool copy_on_destination = std::any_of(c.slots.begin(), c.slots.end(), [&](std::uint64_t slot) {
    return has_copy(*db, slot) && db->copies[slot] == c.to;
  });
  if (copy_on_destination && version_full(*db)) return fail(text::version_at_limit(c.name));
  if (clear_copies_on(*db, c.slots, c.to)) ++db->version;
  db->moving = SlotMove{c.slots, c.from, c.to, c.now_ms};
  return {};
}

Outcome apply_command(ClusterState& s, const Command::MoveFreeze& c) {
  return freeze(s, c.name, &SpreadDb::moving, text::no_move);
}

// A slot number beyond the layout can only come from a carried layout (for a copy as well);
// it is skipped.
Outcome apply_command(ClusterState& s, const Command::MoveComplete& c) {
  return complete(s, c.name, &SpreadDb::moving, text::no_move, [](SpreadDb& db, const SlotMove& move) {
    for (std::uint64_t slot : move.slots)
      if (slot < db.slots.size()) db.slots[slot] = move.to;
    clear_copies_on(db, move.slots, move.to);
  });
}

Outcome apply_command(ClusterState& s, const Command::MoveAbandon& c) {
  return abandon(s, c.name, &SpreadDb::moving);
}

// A copy sits on a second member, never on the owner, and a slot has at most one copy.
Outcome apply_command(ClusterState& s, const Command::CopyStart& c) {
  SpreadDb* db = look_up(s, c.name);
  if (!db) return fail(text::no_such_spread_db);
  if (db->moving || db->copying) return fail(text::move_running);
  bool any_copied = std::any_of(c.slots.begin(), c.slots.end(),
                                [&](std::uint64_t slot) { return has_copy(*db, slot); });
  if (c.from == c.to || !s.members.contains(c.to) || !owns_all(*db, c.slots, c.from) || any_copied)
    return fail(text::slots_not_on_member_or_copied);
  db->copying = SlotMove{c.slots, c.from, c.to, c.now_ms};
  return {};
}

Outcome apply_command(ClusterState& s, const Command::CopyFreeze& c) {
  return freeze(s, c.name, &SpreadDb::copying, text::no_copy);
}

Outcome apply_command(ClusterState& s, const Command::CopyComplete& c) {
  return complete(s, c.name, &SpreadDb::copying, text::no_copy, [](SpreadDb& db, const SlotMove& copy) {
    // The copy list is all or nothing: the first copy gives every slot an entry.
    if (db.copies.size() != db.slots.size()) db.copies.assign(db.slots.size(), 0);
    for (std::uint64_t slot : copy.slots)
      if (slot < db.copies.size()) db.copies[slot] = copy.to;
  });
}

Outcome apply_command(ClusterState& s, const Command::CopyAbandon& c) {
  return abandon(s, c.name, &SpreadDb::copying);
}

// A draining member gives up its copies at once; the slots it owns stay with it until later
// moves take them off.
Outcome apply_command(ClusterState& s, const Command::Drain& c) {
  if (!s.members.contains(c.id)) return fail(text::no_such_member);
  for (const auto& [name, db] : s.spread)
    if (db.home == c.id) return fail(text::drains_home(name));
  // A member already draining counts on the draining side, so repeating a drain cannot take
  // the last server that keeps data.
  if (s.members.size() < s.draining.size() + 2) return fail(text::nobody_to_hand_to);
  auto holds_copy = [&](const SpreadDb& db) {
    return std::find(db.copies.begin(), db.copies.end(), c.id) != db.copies.end();
  };
  for (const auto& [name, db] : s.spread)
    if (holds_copy(db) && version_full(db)) return fail(text::version_at_limit(name));
  s.draining.insert(c.id);
  for (auto& [name, db] : s.spread) {
    if (!holds_copy(db)) continue;
    std::replace(db.copies.begin(), db.copies.end(), c.id, std::uint64_t{0});
    ++db.version;
  }
  return {};
}

}  // namespace tarvik::mesh::state
