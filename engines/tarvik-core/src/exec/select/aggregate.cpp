// Aggregate values from the entries collected for one call. count, sum, avg, min and max
// run as a one-pass accumulator; the others need every entry and sort them first when the
// call has its own ORDER BY.

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "select_internal.hpp"
#include "tarvik-core/exec/spatial_aggregates.hpp"
#include "tarvik-core/expr/json_nesting.hpp"
#include "tarvik-values/conversion_notes.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core::select {

namespace {

SqlError need_numbers() { return SqlError::make(sqlstate::datatype_mismatch, "sum and avg need numbers"); }

bool is_sum_or_avg(AggregateKind k) { return k == AggregateKind::Sum || k == AggregateKind::Avg; }

// The average of ints whose sum (scale 0) passed 64 bits: a division at the full scale may not
// hold such a sum, so as many decimals are kept as fit.
SqlResult<Numeric> int_sum_average(const Numeric& sum, std::int64_t n) {
  // The sum is not zero decimals short by choice: result calls this only with at least one
  // non-null value, so n is not zero here.
  if (auto q = sum.div(Numeric::from_int(n))) return q;
  // Whole part and remainder are scaled apart, from the most decimals down, until the value fits.
  // With small numbers, 10 over 3 at two decimals is 3 * 100 + 1 * 100 / 3 = 333, read as 3.33.
  // The integer division cuts further digits off and does not round them.
  const int128 m = sum.mantissa(), whole = m / n, rest = m % n;
  for (int k = Numeric::kMaxScale; k >= 0; --k) {
    const auto p = static_cast<int128>(pow10_u128(k));
    int128 high;
    if (__builtin_mul_overflow(whole, p, &high)) continue;
    if (auto v = Numeric::make(high + rest * p / n, k)) return v;
  }
  return std::unexpected(SqlError::numeric_out_of_range());
}

}  // namespace

// Sorts the caller's vector in place. Each entry must carry one order value per key. The sort is
// stable, so entries equal on every key stay in the order they were collected, which string_agg
// and json_agg show in their results.
void aggregate_entry_order(const std::vector<SortKey>& keys, std::vector<AggregateEntry>& entries) {
  if (entries.size() < 2 || keys.empty()) return;
  std::stable_sort(entries.begin(), entries.end(), [&](const AggregateEntry& a, const AggregateEntry& b) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      int r = sort_key_order(a.order[i], b.order[i], keys[i].descending, keys[i].nulls_first);
      if (r != 0) return r < 0;
    }
    // Equal entries must compare false both ways, as std::stable_sort requires a strict ordering.
    return false;
  });
}

// Takes one value of the call into the running state; result reads that state at the end. An error
// leaves the state partly updated, since the counters move first, so the accumulator is not to be
// used after one.
SqlResult<void> AggregateAccumulator::accumulate(AggregateKind kind, const Value& v) {
  ++rows_;
  // Nulls count as rows but touch nothing else, so non_null_ is the divisor of avg and the answer
  // of count over an expression.
  if (kind == AggregateKind::CountStar || v.is_null()) return {};
  ++non_null_;
  if (kind == AggregateKind::Min || kind == AggregateKind::Max) {
    if (!best_) {
      best_ = v;
      return {};
    }
    // A comparison without an answer keeps the current best, and so does a tie: the first of equal
    // values is returned.
    auto o = TARVIK_TRY(v.compare(*best_));
    if (o && ((kind == AggregateKind::Min && *o < 0) || (kind == AggregateKind::Max && *o > 0))) best_ = v;
    return {};
  }
  // Count over an expression ends here: non_null_ already holds its answer and the value itself is
  // not looked at.
  if (!is_sum_or_avg(kind)) return {};
  if (v.kind() == Value::Kind::Vector || vector_sums_) {
    if (v.kind() != Value::Kind::Vector) {
      return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "cannot add a number to vectors"));
    }
    // A vector after numbers is refused as a number after vectors is: neither sum means anything.
    if (!vector_sums_ && non_null_ > 1) return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "cannot add a vector to numbers"));
    const auto& vec = v.as_vector();
    // The first vector fixes the dimension for the whole call. Sums are kept as doubles and
    // narrowed to float only in result, so rounding does not build up at float precision.
    if (!vector_sums_) vector_sums_.emplace(vec.size(), 0.0);
    if (vector_sums_->size() != vec.size()) {
      return std::unexpected(SqlError::make(sqlstate::data_exception, "different vector dimensions " +
                                                         std::to_string(vector_sums_->size()) + " and " +
                                                         std::to_string(vec.size())));
    }
    for (std::size_t i = 0; i < vec.size(); ++i) (*vector_sums_)[i] += static_cast<double>(vec[i]);
    return {};
  }
  // Once a float is seen the answer is the float sum: the int and exact sums are no longer read.
  if (v.kind() == Value::Kind::Float) {
    float_sum_ += v.as_float();
    // Remembers that an infinity or NaN came from the input, so that result does not report an
    // infinite sum as an overflow.
    if (!std::isfinite(v.as_float())) float_input_unbounded_ = true;
    saw_float_ = true;
    only_ints_ = false;
    int_valid_ = false;
    return {};
  }
  if (v.kind() == Value::Kind::Int) {
    const std::int64_t i = v.as_int();
    float_sum_ += static_cast<double>(i);
    // On overflow int_sum_ holds the wrapped value, so int_valid_ must go false and stay so: the
    // sum is not read again.
    if (int_valid_ && __builtin_add_overflow(int_sum_, i, &int_sum_)) int_valid_ = false;
    if (exact_lost_ || saw_float_) return {};
    if (saw_numeric_ || saw_float_) {
      // Once a numeric has been seen, ints go straight into exact_sum_, because result then reads
      // that field without the pending part.
      if (auto sum = exact_sum_.add(Numeric::from_int(i)))
        exact_sum_ = *sum;
      else
        exact_lost_ = true;
      return {};
    }
    std::int64_t next = 0;
    // Ints gather in a 64-bit batch, and the slower Numeric addition runs only when the batch
    // would overflow. After 9223372036854775807, a 1 moves the full batch to exact_sum_ and starts
    // a new batch at 1.
    if (__builtin_add_overflow(exact_pending_, i, &next)) {
      add_pending_to_exact();
      next = i;
    }
    exact_pending_ = next;
    return {};
  }
  // The batch must be moved before this value is added, as later ints may bypass it. For 1, 2, 0.5
  // the batch 3 goes to exact_sum_, which then becomes 3.5; a following 4 makes it 7.5 directly.
  add_pending_to_exact();
  only_ints_ = false;
  if (v.kind() == Value::Kind::Numeric) saw_numeric_ = true;
  if (v.kind() == Value::Kind::Float) saw_float_ = true;
  auto f = v.cast(DataType::Float);
  // A value that does not cast to a float fails the call with one common message in place of the
  // cast's own error.
  if (!f || f->kind() != Value::Kind::Float) return std::unexpected(need_numbers());
  float_sum_ += f->as_float();
  if (!std::isfinite(f->as_float())) float_input_unbounded_ = true;
  if (int_valid_) {
    std::int64_t sum = 0;
    if (v.kind() != Value::Kind::Int || __builtin_add_overflow(int_sum_, v.as_int(), &sum)) {
      int_valid_ = false;
    } else {
      int_sum_ = sum;
    }
  }
  // Failure here is no error yet: it only marks the exact sum as lost, and result decides whether
  // the answer needed it.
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
  // Cleared only after the batch was handed over, so that no int is counted twice.
  exact_pending_ = 0;
}

// Picks the answer from the sums that accumulate kept side by side. The order of the tests
// matters: vectors first, then exact numerics without a float, then ints within 64 bits, then
// larger int sums, and the float sum for what remains. It changes no state, so the pending batch
// is added to a local copy.
SqlResult<Value> AggregateAccumulator::result(AggregateKind kind) const {
  switch (kind) {
    case AggregateKind::CountExpr: return Value::integer(non_null_);
    case AggregateKind::CountStar: return Value::integer(rows_);
    case AggregateKind::Min:
    case AggregateKind::Max: return best_ ? *best_ : Value::null();
    default: break;
  }
  // With no non-null value, sum and avg are null rather than 0, and the divisions below are never
  // by zero. The counts returned above give 0 instead.
  if (non_null_ == 0) return Value::null();
  bool avg = kind == AggregateKind::Avg;
  if (vector_sums_) {
    std::vector<float> out;
    out.reserve(vector_sums_->size());
    for (double s : *vector_sums_) out.push_back(static_cast<float>(avg ? s / static_cast<double>(non_null_) : s));
    return Value::vector(std::move(out));
  }
  if (saw_numeric_ && !saw_float_) {
    // Every numeric and int casts to a numeric: the exact sum was lost only by passing 38 digits.
    if (exact_lost_) return std::unexpected(SqlError::numeric_out_of_range());
    if (!avg) return Value::numeric(exact_sum_);
    return Value::numeric(TARVIK_TRY(div_noting(exact_sum_, Numeric::from_int(non_null_))));
  }
  if (int_valid_) {
    if (!avg) return Value::integer(int_sum_);
    // The average of ints is a numeric, not an int: 1 and 2 give 1.5.
    return Value::numeric(TARVIK_TRY(div_noting(Numeric::from_int(int_sum_), Numeric::from_int(non_null_))));
  }
  if (only_ints_ && !exact_lost_) {
    // Ints whose sum passed 64 bits: the exact sum, as a numeric, not a rounded float.
    Numeric exact = TARVIK_TRY(exact_sum_.add(Numeric::from_int(exact_pending_)));
    if (!avg) return Value::numeric(exact);
    return Value::numeric(TARVIK_TRY(int_sum_average(exact, non_null_)));
  }
  // Finite inputs can still add up to infinity, as 1e308 taken twice does. The average divides
  // that infinite sum and stays infinite, so the note covers both calls.
  if (std::isinf(float_sum_) && !float_input_unbounded_ && ConversionNotes::wanted())
    ConversionNotes::add(std::string("the float sum of ") + (avg ? "avg" : "sum") + "'s values is beyond a float's "
                         "range: " + (avg ? "the average" : "it") + " is taken as " +
                         (float_sum_ < 0 ? "-Infinity" : "Infinity"));
  return Value::real(avg ? float_sum_ / static_cast<double>(non_null_) : float_sum_);
}

namespace {

SqlResult<Value> bool_aggregate(const std::vector<AggregateEntry>& entries, bool is_and) {
  std::optional<bool> acc;
  for (const auto& e : entries) {
    if (e.args[0].is_null()) continue;
    // A truth value that is neither true nor false counts as false. Each value is evaluated even
    // once the answer is settled, so a later value that cannot be read as a truth still fails the
    // call.
    bool b = TARVIK_TRY(value_truth(e.args[0])) == Truth::True;
    acc = acc ? (is_and ? (*acc && b) : (*acc || b)) : b;
  }
  return acc ? Value::boolean(*acc) : Value::null();
}

// The non-null first arguments, in the entries' order.
std::vector<const Value*> present_values(const std::vector<AggregateEntry>& entries) {
  // The pointers lead into the entries, so the vector must not be sorted, resized or freed while
  // they are in use.
  std::vector<const Value*> out;
  out.reserve(entries.size());
  for (const auto& e : entries)
    if (!e.args[0].is_null()) out.push_back(&e.args[0]);
  return out;
}

SqlResult<double> float_of(const Value& v) {
  Value f = TARVIK_TRY(v.cast(DataType::Float));
  // Also catches a cast that succeeds but yields something other than a float, which as_float
  // could not read.
  if (f.kind() != Value::Kind::Float) return std::unexpected(need_numbers());
  return f.as_float();
}

// Two passes: the mean, then the squared distances from it. For 1, 2, 3, 4 the mean is 2.5 and the
// squares add up to 5, so divisor 4 gives 1.25 and divisor 3 about 1.67. The caller ensures that
// xs is not empty and the divisor is not zero.
double float_variance(const std::vector<double>& xs, std::size_t divisor) {
  double mean = 0;
  for (double x : xs) mean += x;
  mean /= static_cast<double>(xs.size());
  double sq = 0;
  for (double x : xs) sq += (x - mean) * (x - mean);
  return sq / static_cast<double>(divisor);
}

// (n Q - S S) / (n d) over exact decimals; an overflow on the way gives no value.
SqlResult<Numeric> exact_variance(const std::vector<Numeric>& xs, std::size_t divisor) {
  // Dividing just once, at the end, keeps rounding out of the steps before. For 1, 2, 3, 4, S is
  // 10 and Q is 30: 4 * 30 - 10 * 10 = 20, over 4 * 4 gives 1.25 for a population.
  Numeric sum = Numeric::from_int(0), squares = Numeric::from_int(0);
  for (const Numeric& x : xs) {
    sum = TARVIK_TRY(sum.add(x));
    squares = TARVIK_TRY(squares.add(TARVIK_TRY(x.mul(x))));
  }
  const Numeric n = Numeric::from_int(static_cast<std::int64_t>(xs.size()));
  Numeric top = TARVIK_TRY(TARVIK_TRY(n.mul(squares)).sub(TARVIK_TRY(sum.mul(sum))));
  return top.div(TARVIK_TRY(n.mul(Numeric::from_int(static_cast<std::int64_t>(divisor)))));
}

// Variance and standard deviation, sample or population: exact decimals over exact inputs
// (as clients reading them as numeric expect), floats once any input is a float.
SqlResult<Value> spread(const std::vector<AggregateEntry>& entries, AggregateKind kind) {
  const auto values = present_values(entries);
  const bool sample = kind == AggregateKind::StddevSamp || kind == AggregateKind::VarSamp;
  const bool root = kind == AggregateKind::StddevSamp || kind == AggregateKind::StddevPop;
  // A sample divides by one less than the count, so a single value has no sample variance and
  // gives null; for a population it gives 0.
  if (values.empty() || (sample && values.size() < 2)) return Value::null();
  const std::size_t divisor = sample ? values.size() - 1 : values.size();
  const bool floats = std::any_of(values.begin(), values.end(), [](const Value* v) { return v->kind() == Value::Kind::Float; });
  std::vector<double> fs;
  fs.reserve(values.size());
  if (floats) {
    for (const Value* v : values) fs.push_back(TARVIK_TRY(float_of(*v)));
    double var = float_variance(fs, divisor);
    return Value::real(root ? std::sqrt(var) : var);
  }
  std::vector<Numeric> ns;
  ns.reserve(values.size());
  for (const Value* v : values) {
    Value n = TARVIK_TRY(v->cast(DataType::Numeric));
    if (n.kind() != Value::Kind::Numeric) return std::unexpected(SqlError::make(sqlstate::datatype_mismatch, "variance and stddev need numbers"));
    ns.push_back(n.as_numeric());
    // The float copies serve only if the exact variance overflows below.
    fs.push_back(n.as_numeric().to_f64());
  }
  auto exact = exact_variance(ns, divisor);
  Numeric var = exact ? *exact : TARVIK_TRY(Numeric::from_f64(float_variance(fs, divisor)));
  if (!root) return Value::numeric(var);
  // The root is taken in floating point, so a standard deviation of exact inputs is a numeric with
  // no more than a double's precision.
  return Value::numeric(TARVIK_TRY(Numeric::from_f64(std::sqrt(var.to_f64()))));
}

// The fraction of percentile_cont and percentile_disc, evaluated once without a row; none when null.
SqlResult<std::optional<double>> percentile_fraction(ExecContext& ctx, const AggregateCall& call) {
  if (!call.direct_arg) return std::optional<double>();
  Value v = TARVIK_TRY(eval_expr(*call.direct_arg, EvalInput{{}, ctx.params, {}}));
  if (v.is_null()) return std::optional<double>();
  Value f = TARVIK_TRY(v.cast(DataType::Float));
  if (f.is_null()) return std::optional<double>();
  double p = f.as_float();
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(p >= 0 && p <= 1))
    return std::unexpected(SqlError::make(sqlstate::numeric_value_out_of_range, "percentile value " + v.to_text() + " is not between 0 and 1"));
  return std::optional<double>(p);
}

// Needs the entries already sorted by the call's ORDER BY, which eval_aggregate does first. Nulls
// are dropped before positions are counted, so they do not shift the result. A bad fraction fails
// the call even when there are no values.
SqlResult<Value> percentile(ExecContext& ctx, const AggregateCall& call, const std::vector<AggregateEntry>& entries) {
  auto p = TARVIK_TRY(percentile_fraction(ctx, call));
  if (!p) return Value::null();
  const auto values = present_values(entries);
  if (values.empty()) return Value::null();
  const std::size_t n = values.size();
  if (call.kind == AggregateKind::PercentileDisc) {
    // The first value whose share of the rows reaches the fraction: 0.5 of 4 values gives ceil(2)
    // - 1 = 1, the second one. Fraction 0 gives -1, which the clamp turns into the first.
    double at = std::ceil(*p * static_cast<double>(n)) - 1;
    return *values[static_cast<std::size_t>(std::clamp(at, 0.0, static_cast<double>(n - 1)))];
  }
  // Interpolates between the two neighbours: 0.25 over 10, 20, 30, 40 gives position 0.75, so 10 +
  // 0.75 * (20 - 10) = 17.5. As the fraction is at most 1, hi stays within the values.
  const double pos = *p * static_cast<double>(n - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos)), hi = static_cast<std::size_t>(std::ceil(pos));
  const double low = TARVIK_TRY(float_of(*values[lo])), high = TARVIK_TRY(float_of(*values[hi]));
  return Value::real(low + (pos - static_cast<double>(lo)) * (high - low));
}

// The most frequent value; of values seen equally often, the one that got there first.
Value mode_of(const std::vector<AggregateEntry>& entries) {
  std::unordered_map<std::string, std::size_t> counts;
  const Value* best = nullptr;
  std::size_t best_count = 0;
  for (const Value* v : present_values(entries)) {
    // Values are the same when their key texts are equal.
    std::size_t c = ++counts[value_key_text(*v)];
    // Strictly greater, so a later value that only draws level does not take over: a, b, b, a
    // gives b.
    if (c > best_count) {
      best = v;
      best_count = c;
    }
  }
  return best ? *best : Value::null();
}

}  // namespace

SqlResult<Value> eval_aggregate(ExecContext& ctx, const AggregateCall& call, std::vector<AggregateEntry>& entries) {
  auto kind = call.kind;
  // Relies on the order of the enumerators: each kind up to Max must be one that
  // AggregateAccumulator handles, and a kind that needs all its entries must come after it.
  if (static_cast<int>(kind) <= static_cast<int>(AggregateKind::Max)) {
    AggregateAccumulator acc;
    // A call without arguments passes null, which still counts as a row; count(*) needs no more
    // than that.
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
          // The separator comes from the entry being added, so the first one's is not used: ('a',
          // ',') then ('b', ';') gives a;b. A null separator joins with nothing between.
          if (!e.args[1].is_null()) *out += e.args[1].to_text();
          *out += e.args[0].to_text();
        } else {
          out = e.args[0].to_text();
        }
      }
      return out ? Value::text(std::move(*out)) : Value::null();
    }
    case AggregateKind::JsonAgg: {
      // Null is returned only when there are no entries; null values themselves are kept as JSON
      // nulls, unlike in string_agg.
      if (entries.empty()) return Value::null();
      JsonValue::Array items;
      items.reserve(entries.size());
      for (const auto& e : entries) {
        TARVIK_TRY(check_json_wrappable(e.args[0]));
        items.push_back(e.args[0].is_null() ? JsonValue(nullptr) : json_noting(e.args[0]));
      }
      return Value::json(JsonValue(std::move(items)));
    }
    case AggregateKind::JsonObjectAgg: {
      if (entries.empty()) return Value::null();
      JsonObject obj;
      for (const auto& e : entries) {
        // A null key fails the whole call, while a null value is stored as a JSON null.
        if (e.args[0].is_null()) return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "field name must not be null"));
        TARVIK_TRY(check_json_wrappable(e.args[1]));
        obj.set(e.args[0].to_text(), e.args[1].is_null() ? JsonValue(nullptr) : json_noting(e.args[1]));
      }
      return Value::json(JsonValue(std::move(obj)));
    }
    case AggregateKind::BoolAnd: return bool_aggregate(entries, true);
    case AggregateKind::BoolOr: return bool_aggregate(entries, false);
    case AggregateKind::StddevSamp:
    case AggregateKind::StddevPop:
    case AggregateKind::VarSamp:
    case AggregateKind::VarPop: return spread(entries, kind);
    case AggregateKind::PercentileCont:
    case AggregateKind::PercentileDisc: return percentile(ctx, call, entries);
    case AggregateKind::Mode: return mode_of(entries);
    case AggregateKind::StUnion:
    case AggregateKind::StCollect:
    case AggregateKind::StExtent: {
      std::vector<Value> values;
      values.reserve(entries.size());
      // Nulls are passed on as they are; spatial_aggregate receives one value per entry, in sorted
      // order.
      for (const auto& e : entries) values.push_back(e.args[0]);
      return spatial_aggregate(kind == AggregateKind::StUnion     ? "st_union"
                               : kind == AggregateKind::StCollect ? "st_collect"
                                                                  : "st_extent",
                               values);
    }
    default: break;
  }
  return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "this aggregate function is not supported yet"));
}

}  // namespace tarvik::core::select
