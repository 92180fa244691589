/*
 * Keeps a per-thread stack of records linked through outer_; the static calls work on the
 * innermost one and do nothing when none is open. Two maps follow a row through its moves: origin_
 * leads from its present key back to the key the statement chose, and where_ from that chosen key
 * to the present one. Writers report through changed, moved, taken and written_inside, and the
 * queries answer from what was recorded.
 */
#include "action_writes.hpp"

namespace tarvik::core::write {

namespace {
thread_local ActionWrites* current = nullptr;
}

ActionWrites::ActionWrites(std::string deleting_from) : outer_(current), deleting_from_(std::move(deleting_from)) {
  current = this;
}

// Records must close in the reverse of the order they opened, on the same thread, or current would
// be left pointing at a closed one.
ActionWrites::~ActionWrites() { current = outer_; }

const std::string& ActionWrites::origin(const std::string& key) const {
  auto it = origin_.find(key);
  return it == origin_.end() ? key : it->second;
}

void ActionWrites::relocate(const std::string& key, const std::string& new_key, bool by_action) {
  // A copy, since origin may return a reference into origin_ that the erase below would leave
  // dangling. A row chosen under A that moves to B, then C, has B->A replaced by C->A here, and
  // where_[A] becomes C.
  std::string from = origin(key);
  if (new_key != key) {
    origin_.erase(key);
    origin_.insert_or_assign(new_key, from);
  }
  if (by_action) {
    where_.insert_or_assign(std::move(from), new_key);
  } else if (auto it = where_.find(from); it != where_.end()) {
    // The statement's own move only updates a row that an action has already written; it does not
    // by itself make the row count as touched.
    it->second = new_key;
  }
}

void ActionWrites::changed(const std::string& key, const std::string& new_key) {
  if (current) current->relocate(key, new_key, true);
}

void ActionWrites::moved(const std::string& key, const std::string& new_key) {
  // Before any action wrote, no row left a key that another could then move to, so the
  // statement's own moves need no record yet.
  if (current && !current->where_.empty()) current->relocate(key, new_key, false);
}

std::optional<std::string> ActionWrites::chosen_row(const std::string& key) {
  if (!current || current->where_.empty()) return std::nullopt;
  auto it = current->where_.find(key);
  if (it == current->where_.end()) return std::nullopt;
  return it->second;
}

bool ActionWrites::touched(const std::string& key) {
  if (!current || current->where_.empty()) return false;
  return current->where_.contains(current->origin(key));
}

void ActionWrites::taken(const std::string& table, const std::string& key) {
  if (current && !current->deleting_from_.empty() && table == current->deleting_from_)
    current->taken_.insert(current->origin(key));
}

void ActionWrites::written_inside(const std::string& key, const std::string& new_key) {
  // Starts one record out: the writing statement's own record is left as it is.
  for (ActionWrites* outer = current ? current->outer_ : nullptr; outer; outer = outer->outer_)
    outer->relocate(key, new_key, true);
}

bool ActionWrites::taken_by_action(const std::string& key) { return current && current->taken_.contains(key); }

}  // namespace tarvik::core::write
