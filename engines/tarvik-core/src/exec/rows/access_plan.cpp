// The choice of how a table is read for a filter, made from the catalog record and the
// filter's facts alone, so that EXPLAIN describes exactly what execution does.

#include <charconv>

#include "access_choice.hpp"
#include "tarvik-core/exec/rows.hpp"

namespace tarvik::core {

namespace {

std::string key_text(const KeyParts& parts, const std::vector<Value>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size() && i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts.part(i);
    out += " = ";
    out += values[i].to_text();
  }
  return out;
}

// The shortest decimal that reads back to the same double, never with an exponent.
std::string coordinate_text(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The leading primary-key columns fixed by equalities and the bounds on the next one. Taken
// only when no equality lookup applies, and only when it narrows the read at all.
std::optional<AccessPlan> primary_key_range(const TableDef& def, const FilterFacts& facts) {
  AccessPlan plan{AccessPlan::Kind::PrimaryKeyRange, 0, {}, {}, {}};
  for (const auto& name : def.primary_key) {
    auto it = facts.column_values.find(name);
    if (it == facts.column_values.end()) break;
    plan.values.push_back(it->second);
  }
  if (plan.values.size() < def.primary_key.size()) {
    auto it = facts.column_bounds.find(def.primary_key[plan.values.size()]);
    if (it != facts.column_bounds.end()) plan.bounds = it->second;
  }
  if (plan.values.empty() && !plan.bounds.lower && !plan.bounds.upper) return std::nullopt;
  return plan;
}

std::string bounds_text(const std::string& column, const ColumnBounds& b) {
  std::string out;
  if (b.lower) out += column + (b.lower_inclusive ? " >= " : " > ") + b.lower->to_text();
  if (b.upper) {
    if (!out.empty()) out += ", ";
    out += column + (b.upper_inclusive ? " <= " : " < ") + b.upper->to_text();
  }
  return out;
}

// The bounds the facts put on key part `i` when it is a plain column: the column's own values
// are what the entries hold, in their key order. Expression parts hold promoted numbers and
// take no bounds.
std::optional<ColumnBounds> part_bounds(const TableDef& def, const KeyParts& parts, std::size_t i,
                                        const FilterFacts& facts) {
  if (i >= parts.size()) return std::nullopt;
  const std::string& part = parts.part(i);
  if (!parts.exprs.empty() && !def.find_column(part)) return std::nullopt;
  auto it = facts.column_bounds.find(part);
  if (it == facts.column_bounds.end() || (!it->second.lower && !it->second.upper)) return std::nullopt;
  return it->second;
}

std::optional<std::vector<Value>> primary_key_values(const TableDef& def, const FilterFacts& facts) {
  if (def.primary_key.empty()) return std::nullopt;
  std::vector<Value> values;
  values.reserve(def.primary_key.size());
  for (const auto& name : def.primary_key) {
    auto it = facts.column_values.find(name);
    if (it == facts.column_values.end()) return std::nullopt;
    values.push_back(it->second);
  }
  return values;
}

// The values a list gives the one primary-key column: lookups of a few keys read less than
// any index could.
std::optional<AccessPlan> primary_key_list(const TableDef& def, const FilterFacts& facts) {
  if (def.primary_key.size() != 1) return std::nullopt;
  auto it = facts.column_lists.find(def.primary_key[0]);
  if (it == facts.column_lists.end()) return std::nullopt;
  return AccessPlan{AccessPlan::Kind::PrimaryKeyList, 0, it->second, {}, {}};
}

// The values a list gives the plain column that leads btree index `i`.
std::optional<AccessPlan> index_list_plan(const TableDef& def, const FilterFacts& facts, std::size_t i) {
  const IndexDef& index = def.indexes[i];
  if (index.method.kind != IndexMethod::Kind::Btree || !index.exprs.empty() || index.columns.empty())
    return std::nullopt;
  auto it = facts.column_lists.find(index.columns.front());
  if (it == facts.column_lists.end()) return std::nullopt;
  return AccessPlan{AccessPlan::Kind::IndexList, i, it->second, {}, {}};
}

// Index `i` read with its first `known` parts fixed and the next one bounded, if it is.
std::optional<AccessPlan> index_plan(const TableDef& def, const FilterFacts& facts, std::size_t i, std::size_t known) {
  KeyParts parts = KeyParts::of(def.indexes[i]);
  auto values = known_key_values(def, parts, facts, known);
  if (!values) return std::nullopt;
  AccessPlan plan{AccessPlan::Kind::Index, i, std::move(*values), {}, {}};
  if (auto bounds = part_bounds(def, parts, known, facts)) plan.bounds = *bounds;
  return plan;
}

std::optional<AccessPlan> unique_plan(const TableDef& def, const FilterFacts& facts, std::size_t i) {
  KeyParts parts = KeyParts::of(def.uniques[i]);
  if (parts.size() == 0) return std::nullopt;
  auto values = known_key_values(def, parts, facts, parts.size());
  if (!values) return std::nullopt;
  return AccessPlan{AccessPlan::Kind::Unique, i, std::move(*values), {}, {}};
}

// The first box on a column that spatial index `i` covers.
std::optional<AccessPlan> spatial_plan(const TableDef& def, const FilterFacts& facts, std::size_t i) {
  const IndexDef& index = def.indexes[i];
  for (const auto& box : facts.boxes)
    if (!index.columns.empty() && index.columns.front() == box.column)
      return AccessPlan{AccessPlan::Kind::Spatial, i, {}, box, {}};
  return std::nullopt;
}

}  // namespace

ImpliedPredicates implied_predicates(const TableDef& def, const std::set<std::string>& conjunct_texts) {
  ImpliedPredicates out;
  out.uniques.reserve(def.uniques.size());
  for (const auto& u : def.uniques) out.uniques.push_back(predicate_implied(conjunct_texts, u.predicate));
  out.indexes.reserve(def.indexes.size());
  for (const auto& i : def.indexes)
    out.indexes.push_back(i.method.kind == IndexMethod::Kind::Btree && predicate_implied(conjunct_texts, i.predicate));
  return out;
}

bool choice_depends_on_values(const TableDef& def) {
  for (const auto& u : def.uniques)
    if (!u.exprs.empty()) return true;
  for (const auto& i : def.indexes)
    if (i.method.kind == IndexMethod::Kind::Btree && !i.exprs.empty()) return true;
  return false;
}

std::optional<AccessPlan> plan_access(const TableDef& def, const FilterFacts& facts) {
  return plan_access(def, facts, implied_predicates(def, facts.conjuncts));
}

std::optional<AccessPlan> plan_access(const TableDef& def, const FilterFacts& facts, const ImpliedPredicates& implied) {
  if (auto values = primary_key_values(def, facts))
    return AccessPlan{AccessPlan::Kind::PrimaryKey, 0, std::move(*values), {}, {}};
  for (std::size_t i = 0; i < def.uniques.size(); ++i) {
    if (!implied.uniques[i]) continue;
    if (auto plan = unique_plan(def, facts, i)) return plan;
  }
  if (auto list = primary_key_list(def, facts)) return list;
  std::optional<std::size_t> best;
  std::size_t best_len = 0;
  bool best_bounded = false;
  for (std::size_t i = 0; i < def.indexes.size(); ++i) {
    if (!implied.indexes[i]) continue;
    KeyParts parts = KeyParts::of(def.indexes[i]);
    std::size_t len = known_prefix_len(def, parts, facts);
    if (len == 0) continue;
    // Of two equally long known prefixes, one whose next part is bounded reads less; ties
    // beyond that go to the index defined later.
    bool bounded = part_bounds(def, parts, len, facts).has_value();
    if (len > best_len || (len == best_len && (bounded || !best_bounded))) {
      best = i;
      best_len = len;
      best_bounded = bounded;
    }
  }
  if (best) return index_plan(def, facts, *best, best_len);
  // A list on the column an index leads with: a few entry ranges, the later index winning.
  for (std::size_t i = def.indexes.size(); i-- > 0;)
    if (implied.indexes[i])
      if (auto list = index_list_plan(def, facts, i)) return list;
  if (auto range = primary_key_range(def, facts)) return range;
  // No equality fixes a key: an index whose first part is bounded reads just that range, the
  // later index winning ties as above.
  std::optional<std::size_t> ranged;
  for (std::size_t i = 0; i < def.indexes.size(); ++i)
    if (implied.indexes[i] && part_bounds(def, KeyParts::of(def.indexes[i]), 0, facts)) ranged = i;
  if (ranged) return index_plan(def, facts, *ranged, 0);
  for (const auto& box : facts.boxes) {
    for (std::size_t i = 0; i < def.indexes.size(); ++i) {
      const IndexDef& index = def.indexes[i];
      if (index.method.kind == IndexMethod::Kind::Spatial && !index.columns.empty() &&
          index.columns.front() == box.column)
        return AccessPlan{AccessPlan::Kind::Spatial, i, {}, box, {}};
    }
  }
  return std::nullopt;
}

std::optional<AccessPlan> refill_access(const TableDef& def, const FilterFacts& facts, const AccessPlan& kept) {
  switch (kept.kind) {
    case AccessPlan::Kind::PrimaryKey: {
      auto values = primary_key_values(def, facts);
      if (!values) return std::nullopt;
      return AccessPlan{AccessPlan::Kind::PrimaryKey, 0, std::move(*values), {}, {}};
    }
    case AccessPlan::Kind::Unique:
      if (kept.position >= def.uniques.size()) return std::nullopt;
      return unique_plan(def, facts, kept.position);
    case AccessPlan::Kind::Index:
      if (kept.position >= def.indexes.size()) return std::nullopt;
      return index_plan(def, facts, kept.position, kept.values.size());
    case AccessPlan::Kind::PrimaryKeyRange: return primary_key_range(def, facts);
    case AccessPlan::Kind::PrimaryKeyList: return primary_key_list(def, facts);
    case AccessPlan::Kind::IndexList:
      if (kept.position >= def.indexes.size()) return std::nullopt;
      return index_list_plan(def, facts, kept.position);
    case AccessPlan::Kind::Spatial:
      if (kept.position >= def.indexes.size()) return std::nullopt;
      return spatial_plan(def, facts, kept.position);
  }
  return std::nullopt;
}

std::string describe_access_plan(const TableDef& def, const AccessPlan& plan) {
  switch (plan.kind) {
    case AccessPlan::Kind::PrimaryKey: {
      static const std::vector<std::string> none;
      static const std::vector<std::optional<DataType>> no_types;
      static const std::optional<std::string> no_predicate;
      KeyParts parts{def.primary_key, none, no_types, no_predicate};
      return "Primary key lookup on " + def.name + " (" + key_text(parts, plan.values) + ")";
    }
    case AccessPlan::Kind::PrimaryKeyRange: {
      static const std::vector<std::string> none;
      static const std::vector<std::optional<DataType>> no_types;
      static const std::optional<std::string> no_predicate;
      KeyParts parts{def.primary_key, none, no_types, no_predicate};
      std::string list = key_text(parts, plan.values);
      if (plan.values.size() < def.primary_key.size()) {
        std::string b = bounds_text(def.primary_key[plan.values.size()], plan.bounds);
        if (!list.empty() && !b.empty()) list += ", ";
        list += b;
      }
      return "Primary key range scan on " + def.name + " (" + list + ")";
    }
    case AccessPlan::Kind::PrimaryKeyList: {
      std::string list;
      for (const auto& v : plan.values) list += (list.empty() ? "" : ", ") + v.to_text();
      return "Primary key lookups on " + def.name + " (" + def.primary_key[0] + " IN (" + list + "))";
    }
    case AccessPlan::Kind::IndexList: {
      const IndexDef& i = def.indexes[plan.position];
      std::string list;
      for (const auto& v : plan.values) list += (list.empty() ? "" : ", ") + v.to_text();
      return "Index scan on " + def.name + " using " + i.name + " (" + i.columns.front() + " IN (" + list + "))";
    }
    case AccessPlan::Kind::Unique: {
      const UniqueDef& u = def.uniques[plan.position];
      return "Unique index lookup on " + def.name + " using " + u.name + " (" +
             key_text(KeyParts::of(u), plan.values) + ")";
    }
    case AccessPlan::Kind::Index: {
      const IndexDef& i = def.indexes[plan.position];
      KeyParts parts = KeyParts::of(i);
      std::string list = key_text(parts, plan.values);
      if (plan.bounds.lower || plan.bounds.upper) {
        if (!list.empty()) list += ", ";
        list += bounds_text(parts.part(plan.values.size()), plan.bounds);
      }
      return "Index scan on " + def.name + " using " + i.name + " (" + list + ")";
    }
    case AccessPlan::Kind::Spatial: {
      const IndexDef& i = def.indexes[plan.position];
      return "Spatial index scan on " + def.name + " using " + i.name + " (box " + coordinate_text(plan.box.min_x) +
             " " + coordinate_text(plan.box.min_y) + ", " + coordinate_text(plan.box.max_x) + " " +
             coordinate_text(plan.box.max_y) + ")";
    }
  }
  return {};
}

}  // namespace tarvik::core
