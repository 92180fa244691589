#pragma once

// Key bounds and ranges of the SQL core's trees. Keys compare bytewise; a key that is a prefix
// of another sorts first.

#include <optional>
#include <string>
#include <utility>

namespace tarvik::inline storage {

struct Bound {
  enum class Kind : unsigned char { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::string key;

  static Bound unbounded() { return {}; }
  static Bound included(std::string k) { return {Kind::Included, std::move(k)}; }
  static Bound excluded(std::string k) { return {Kind::Excluded, std::move(k)}; }
  friend bool operator==(const Bound&, const Bound&) = default;
};

struct KeyRange {
  Bound start;
  Bound end;
  friend bool operator==(const KeyRange&, const KeyRange&) = default;
};

// Whether `key` lies at or after `start` and at or before `end`.
inline bool after_start(const std::string& key, const Bound& start) {
  switch (start.kind) {
    case Bound::Kind::Unbounded: return true;
    case Bound::Kind::Included: return key >= start.key;
    case Bound::Kind::Excluded: return key > start.key;
  }
  return true;
}
inline bool before_end(const std::string& key, const Bound& end) {
  switch (end.kind) {
    case Bound::Kind::Unbounded: return true;
    case Bound::Kind::Included: return key <= end.key;
    case Bound::Kind::Excluded: return key < end.key;
  }
  return true;
}
inline bool in_range(const std::string& key, const Bound& start, const Bound& end) {
  return after_start(key, start) && before_end(key, end);
}

}  // namespace tarvik::storage
