// Aggregate values from the entries collected for one call. count, sum, avg, min and max
// run as a one-pass accumulator; the others need every entry and sort them first when the
// call has its own ORDER BY.

#include <algorithm>
#include <cmath>
#include <map>

#include "select_internal.hpp"

namespace tarvik::core::select {

namespace {

SqlError need_numbers() { return SqlError::make("42804", "sum and avg need numbers"); }

bool is_sum_or_avg(AggregateKind k) { return k == AggregateKind::Sum || k == AggregateKind::Avg; }

}  // namespace

void aggregate_entry_order(const std::vector<SortKey>& keys, std::vector<AggregateEntry>& entries) {
  if (entries.size() < 2 || keys.empty()) return;
  std::stable_sort(entries.begin(), entries.end(), [&](const AggregateEntry& a, const AggregateEntry& b) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      int r = sort_key_order(a.order[i], b.order[i], keys[i].descending, keys[i].nulls_first);
      if (r != 0) return r < 0;
    }
    return false;
  });
}

SqlResult<void> AggregateAccumulator::accumulate(AggregateKind kind, const Value& v) {
  ++rows_;
  if (kind == AggregateKind::CountStar || v.is_null()) return {};
  ++non_null_;
  if (kind == AggregateKind::Min || kind == AggregateKind::Max) {
    if (!best_) {
      best_ = v;
      return {};
    }
    auto o = TARVIK_TRY(v.compare(*best_));
    if (o && ((kind == AggregateKind::Min && *o < 0) || (kind == AggregateKind::Max && *o > 0))) best_ = v;
    return {};
  }
  if (!is_sum_or_avg(kind)) return {};
  if (v.kind() == Value::Kind::Vector || vector_sums_) {
    if (v.kind() != Value::Kind::Vector) {
      return std::unexpected(SqlError::make("42804", "cannot add a number to vectors"));
    }
    const auto& vec = v.as_vector();
    if (!vector_sums_) vector_sums_.emplace(vec.size(), 0.0);
    if (vector_sums_->size() != vec.size()) {
      return std::unexpected(SqlError::make("22000", "different vector dimensions " +
                                                         std::to_string(vector_sums_->size()) + " and " +
                                                         std::to_string(vec.size())));
    }
    for (std::size_t i = 0; i < vec.size(); ++i) (*vector_sums_)[i] += static_cast<double>(vec[i]);
    return {};
  }
  if (v.kind() == Value::Kind::Int) {
    const std::int64_t i = v.as_int();
    float_sum_ += static_cast<double>(i);
    if (int_valid_ && __builtin_add_overflow(int_sum_, i, &int_sum_)) int_valid_ = false;
    if (exact_lost_) return {};
    if (saw_numeric_ || saw_float_) {
      if (auto sum = exact_sum_.add(Numeric::from_int(i)))
        exact_sum_ = *sum;
      else
        exact_lost_ = true;
      return {};
    }
    std::int64_t next = 0;
    if (__builtin_add_overflow(exact_pending_, i, &next)) {
      add_pending_to_exact();
      next = i;
    }
    exact_pending_ = next;
    return {};
  }
  add_pending_to_exact();
  if (v.kind() == Value::Kind::Numeric) saw_numeric_ = true;
  if (v.kind() == Value::Kind::Float) saw_float_ = true;
  auto f = v.cast(DataType::Float);
  if (!f || f->kind() != Value::Kind::Float) return std::unexpected(need_numbers());
  float_sum_ += f->as_float();
  if (int_valid_) {
    std::int64_t sum = 0;
    if (v.kind() != Value::Kind::Int || __builtin_add_overflow(int_sum_, v.as_int(), &sum)) {
      int_valid_ = false;
    } else {
      int_sum_ = sum;
    }
  }
  if (!exact_lost_) {
    auto n = v.cast(DataType::Numeric);
    if (!n || n->kind() != Value::Kind::Numeric) {
      exact_lost_ = true;
    } else if (auto s = exact_sum_.add(n->as_numeric())) {
      exact_sum_ = *s;
    } else {
      exact_lost_ = true;
    }
  }
  return {};
}

void AggregateAccumulator::add_pending_to_exact() {
  if (exact_pending_ == 0 || exact_lost_) return;
  if (auto s = exact_sum_.add(Numeric::from_int(exact_pending_)))
    exact_sum_ = *s;
  else
    exact_lost_ = true;
  exact_pending_ = 0;
}

SqlResult<Value> AggregateAccumulator::result(AggregateKind kind) const {
  switch (kind) {
    case AggregateKind::CountExpr: return Value::integer(non_null_);
    case AggregateKind::CountStar: return Value::integer(rows_);
    case AggregateKind::Min:
    case AggregateKind::Max: return best_ ? *best_ : Value::null();
    default: break;
  }
  if (non_null_ == 0) return Value::null();
  bool avg = kind == AggregateKind::Avg;
  if (vector_sums_) {
    std::vector<float> out;
    out.reserve(vector_sums_->size());
    for (double s : *vector_sums_) out.push_back(static_cast<float>(avg ? s / static_cast<double>(non_null_) : s));
    return Value::vector(std::move(out));
  }
  if (saw_numeric_ && !saw_float_) {
    if (exact_lost_) return std::unexpected(need_numbers());
    if (!avg) return Value::numeric(exact_sum_);
    return Value::numeric(TARVIK_TRY(exact_sum_.div(Numeric::from_int(non_null_))));
  }
  if (int_valid_) {
    if (!avg) return Value::integer(int_sum_);
    return Value::numeric(TARVIK_TRY(Numeric::from_int(int_sum_).div(Numeric::from_int(non_null_))));
  }
  return Value::real(avg ? float_sum_ / static_cast<double>(non_null_) : float_sum_);
}

namespace {

SqlResult<Value> bool_aggregate(const std::vector<AggregateEntry>& entries, bool is_and) {
  std::optional<bool> acc;
  for (const auto& e : entries) {
    if (e.args[0].is_null()) continue;
    bool b = TARVIK_TRY(value_truth(e.args[0])) == Truth::True;
    acc = acc ? (is_and ? (*acc && b) : (*acc || b)) : b;
  }
  return acc ? Value::boolean(*acc) : Value::null();
}

// The moments of the non-null numbers: variance and standard deviation, sample or population.
SqlResult<Value> spread(const std::vector<AggregateEntry>& entries, AggregateKind kind) {
  std::vector<double> xs;
  for (const auto& e : entries) {
    if (e.args[0].is_null()) continue;
    auto f = e.args[0].cast(DataType::Float);
    if (!f || f->kind() != Value::Kind::Float) return std::unexpected(need_numbers());
    xs.push_back(f->as_float());
  }
  bool sample = kind == AggregateKind::StddevSamp || kind == AggregateKind::VarSamp;
  if (xs.empty() || (sample && xs.size() < 2)) return Value::null();
  double mean = 0;
  for (double x : xs) mean += x;
  mean /= static_cast<double>(xs.size());
  double sq = 0;
  for (double x : xs) sq += (x - mean) * (x - mean);
  double var = sq / static_cast<double>(sample ? xs.size() - 1 : xs.size());
  bool root = kind == AggregateKind::StddevSamp || kind == AggregateKind::StddevPop;
  return Value::real(root ? std::sqrt(var) : var);
}

}  // namespace

SqlResult<Value> eval_aggregate(ExecContext&, const AggregateCall& call, std::vector<AggregateEntry>& entries) {
  auto kind = call.kind;
  if (static_cast<int>(kind) <= static_cast<int>(AggregateKind::Max)) {
    AggregateAccumulator acc;
    for (const auto& e : entries) TARVIK_TRY(acc.accumulate(kind, e.args.empty() ? Value::null() : e.args[0]));
    return acc.result(kind);
  }
  aggregate_entry_order(call.order, entries);
  switch (kind) {
    case AggregateKind::StringAgg: {
      std::optional<std::string> out;
      for (const auto& e : entries) {
        if (e.args[0].is_null()) continue;
        if (out) {
          if (!e.args[1].is_null()) *out += e.args[1].to_text();
          *out += e.args[0].to_text();
        } else {
          out = e.args[0].to_text();
        }
      }
      return out ? Value::text(std::move(*out)) : Value::null();
    }
    case AggregateKind::JsonAgg: {
      if (entries.empty()) return Value::null();
      JsonValue::Array items;
      items.reserve(entries.size());
      for (const auto& e : entries) items.push_back(e.args[0].is_null() ? JsonValue(nullptr) : e.args[0].to_json());
      return Value::json(JsonValue(std::move(items)));
    }
    case AggregateKind::JsonObjectAgg: {
      if (entries.empty()) return Value::null();
      JsonObject obj;
      for (const auto& e : entries) {
        if (e.args[0].is_null()) return std::unexpected(SqlError::make("22023", "field name must not be null"));
        obj.set(e.args[0].to_text(), e.args[1].is_null() ? JsonValue(nullptr) : e.args[1].to_json());
      }
      return Value::json(JsonValue(std::move(obj)));
    }
    case AggregateKind::BoolAnd: return bool_aggregate(entries, true);
    case AggregateKind::BoolOr: return bool_aggregate(entries, false);
    case AggregateKind::StddevSamp:
    case AggregateKind::StddevPop:
    case AggregateKind::VarSamp:
    case AggregateKind::VarPop: return spread(entries, kind);
    default: break;
  }
  return std::unexpected(SqlError::make("0A000", "this aggregate function is not supported yet"));
}

}  // namespace tarvik::core::select
