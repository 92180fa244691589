/*
 * Moves a child context's changes, audit notes and pending work to the end of its parent's lists,
 * leaving the child's three empty.
 */
#include "tarvik-core/session/exec_context.hpp"

namespace tarvik::core {

void ExecContext::absorb_child(ExecContext& child) {
  for (auto& c : child.changes) changes.push_back(std::move(c));
  for (auto& n : child.audit_notes) audit_notes.push_back(std::move(n));
  for (auto& e : child.pending_after) pending_after.push_back(std::move(e));
  child.changes.clear();
  child.audit_notes.clear();
  child.pending_after.clear();
}

}  // namespace tarvik::core
