#pragma once

// The rows that foreign-key actions changed, moved or deleted while one DELETE or UPDATE runs,
// and those that statements run inside it (by a trigger or a function) wrote, which count alike.
// The statement chose all its rows before writing any, and an action of an earlier row may
// reach a later one first (a table that references itself): that row is then written from
// what it holds now, found where the action moved it, or passed by when it is gone.
// Rows no action touched are written from the values the statement chose them with, so the
// record costs nothing to a statement whose rows no action reaches.

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tarvik::core::write {

class ActionWrites {
 public:
  // Opens the record for the running statement on this thread, until it is closed. A
  // statement run inside it (by a trigger) has a record of its own: the keys it chose are
  // its own. A DELETE names its table: the rows of it that a cascade deletes before the
  // statement reaches them are still the statement's own (counted and returned), as every
  // chosen row goes before any action of the statement would.
  explicit ActionWrites(std::string deleting_from = {});
  ~ActionWrites();
  ActionWrites(const ActionWrites&) = delete;
  ActionWrites& operator=(const ActionWrites&) = delete;

  // An action wrote the row stored under `key`, now stored under `new_key`.
  static void changed(const std::string& key, const std::string& new_key);
  // The statement moved one of its own rows to another key.
  static void moved(const std::string& key, const std::string& new_key);

  // Where the row the statement chose under `key` is now, when an action wrote it since: its
  // key now. None when no action changed it.
  static std::optional<std::string> chosen_row(const std::string& key);
  // Whether an action may have written the row stored under `key` now, since a caller read it.
  static bool touched(const std::string& key);
  // A cascade deleted the row of `table` stored under `key`.
  static void taken(const std::string& table, const std::string& key);
  // The running statement wrote the row stored under `key` (now under `new_key`, or gone):
  // to every statement it runs inside (through a trigger or a function) that is the write
  // of an action, which they must see before they reach that row themselves.
  static void written_inside(const std::string& key, const std::string& new_key);
  // Whether a cascade of this DELETE took the row it chose under `key`.
  static bool taken_by_action(const std::string& key);

 private:
  const std::string& origin(const std::string& key) const;
  void relocate(const std::string& key, const std::string& new_key, bool by_action);

  ActionWrites* outer_ = nullptr;
  std::string deleting_from_;
  // The keys, as the statement chose them, of its table's rows that a cascade deleted.
  std::unordered_set<std::string> taken_;
  // Each row an action wrote, by the key the statement found it under: its key now.
  std::unordered_map<std::string, std::string> where_;
  // The key the statement found a row under, for each row moved since an action first wrote.
  std::unordered_map<std::string, std::string> origin_;
};

}  // namespace tarvik::core::write
