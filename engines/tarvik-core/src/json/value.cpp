/*
 * Keeps an object's members sorted by key with each key held once, which is what lets lookups,
 * updates and removals use binary search. from_unsorted establishes that order for a whole list at
 * once, and set and erase preserve it one member at a time.
 */
#include "tarvik-core/json/value.hpp"

#include <algorithm>

#include "tarvik-core/json/writer.hpp"

namespace tarvik::core {

namespace {
struct KeyLess {
  bool operator()(const JsonMember& m, std::string_view k) const { return std::string_view(m.key) < k; }
};
}  // namespace

void JsonObject::set(std::string key, JsonValue value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  // lower_bound gives the first key not less than this one, so it is either the match or the place
  // where inserting keeps the order.
  if (it != members_.end() && it->key == key) it->value = std::move(value);
  else members_.insert(it, JsonMember{std::move(key), std::move(value)});
}

JsonObject JsonObject::from_unsorted(std::vector<JsonMember> members) {
  JsonObject o;
  // A stable sort keeps repeated names in input order, so the last of each run is the later
  // one. Objects are mostly small: insertion sort there, without the merge sort's buffer.
  auto less = [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; };
  if (members.size() <= 24) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (!less(members[i], members[i - 1])) continue;
      // Lifting the member out leaves a gap that larger keys shift into: for b, c, a, the a is
      // held while c and b each move up one, then lands at 0.
      JsonMember m = std::move(members[i]);
      std::size_t j = i;
      while (j > 0 && less(m, members[j - 1])) {
        members[j] = std::move(members[j - 1]);
        --j;
      }
      members[j] = std::move(m);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
  // Without repeated keys the sorted vector is taken over whole, and no second one is built.
  bool unique = true;
  for (std::size_t i = 1; i < members.size() && unique; ++i) unique = members[i].key != members[i - 1].key;
  if (unique) {
    o.members_ = std::move(members);
    return o;
  }
  o.members_.reserve(members.size());
  for (auto& m : members) {
    // Equal keys are adjacent by now, so comparing with the last kept one is enough: a:1, b:2, a:3
    // sorts to a:1, a:3, b:2 and ends as a:3, b:2.
    if (!o.members_.empty() && o.members_.back().key == m.key) o.members_.back().value = std::move(m.value);
    else o.members_.push_back(std::move(m));
  }
  return o;
}

const JsonValue* JsonObject::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->key == key) return &it->value;
  return nullptr;
}

// The pointer leads into members_, so a set that inserts or an erase may invalidate it.
JsonValue* JsonObject::find(std::string_view key) {
  return const_cast<JsonValue*>(static_cast<const JsonObject*>(this)->find(key));
}

bool JsonObject::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

// Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992. A value that is no
// number gives 0.0, the same as a real zero, so callers that care must check kind() first.
double JsonValue::number_as_double() const {
  switch (kind()) {
    case Kind::U64: return static_cast<double>(as_u64());
    case Kind::I64: return static_cast<double>(as_i64());
    case Kind::F64: return as_f64();
    default: return 0.0;
  }
}

std::string JsonValue::dump() const {
  JsonWriter w;
  w.value(*this);
  return std::move(w).take();
}

}  // namespace tarvik::core
