#include "tarvik-json/value.hpp"

#include <algorithm>
#include <cstdint>

#include "tarvik-json/writer.hpp"

namespace tarvik::inline json {

namespace {
struct KeyLess {
  bool operator()(const JsonMember& m, std::string_view k) const { return std::string_view(m.key) < k; }
};
}  // namespace

void JsonObject::set(std::string key, JsonValue value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->key == key) it->value = std::move(value);
  else members_.insert(it, JsonMember{std::move(key), std::move(value)});
}

JsonObject JsonObject::from_unsorted(std::vector<JsonMember> members) {
  JsonObject o;
  const std::size_t n = members.size();
  // Documents this system wrote, and many others, list their members in order already.
  std::size_t sorted_to = 1;
  while (sorted_to < n && members[sorted_to - 1].key < members[sorted_to].key) ++sorted_to;
  if (sorted_to >= n) {
    o.members_ = std::move(members);
    return o;
  }
  // Sort positions, not members, so that each member moves once, straight to its place. The
  // sort is stable: of repeated names the later one stays last in its run.
  constexpr std::size_t kSmall = 32;
  std::uint32_t small[kSmall];
  std::vector<std::uint32_t> large;
  std::uint32_t* order = small;
  if (n > kSmall) {
    large.resize(n);
    order = large.data();
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  // Names mostly differ in their first byte, which decides without a call to compare.
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    const std::string& x = members[a].key;
    const std::string& y = members[b].key;
    if (!x.empty() && !y.empty() && x[0] != y[0])
      return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    return x < y;
  };
  if (n <= kSmall) {
    for (std::size_t i = sorted_to; i < n; ++i) {
      std::uint32_t x = order[i];
      std::size_t j = i;
      for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = x;
    }
  } else {
    std::stable_sort(order, order + n, less);
  }
  bool unique = true;
  for (std::size_t i = 1; i < n && unique; ++i) unique = members[order[i]].key != members[order[i - 1]].key;
  if (!unique) {
    o.members_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      JsonMember& m = members[order[i]];
      if (!o.members_.empty() && o.members_.back().key == m.key) o.members_.back().value = std::move(m.value);
      else o.members_.push_back(std::move(m));
    }
    return o;
  }
  // Apply the permutation in place, one cycle at a time; a done position points at itself.
  for (std::size_t start = 0; start < n; ++start) {
    if (order[start] == start) continue;
    JsonMember held = std::move(members[start]);
    std::size_t at = start;
    for (;;) {
      std::size_t from = order[at];
      order[at] = static_cast<std::uint32_t>(at);
      if (from == start) {
        members[at] = std::move(held);
        break;
      }
      members[at] = std::move(members[from]);
      at = from;
    }
  }
  o.members_ = std::move(members);
  return o;
}

const JsonValue* JsonObject::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->key == key) return &it->value;
  return nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
  return const_cast<JsonValue*>(static_cast<const JsonObject*>(this)->find(key));
}

bool JsonObject::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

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

}  // namespace tarvik::json
