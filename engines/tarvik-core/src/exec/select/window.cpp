// The window pass: every call partitions the rows, orders each partition, groups peers,
// finds each row's frame and computes one value per row, appended to the row's computed
// values. Partitions are lists of input indexes: rows are never moved while ordering.

#include <algorithm>
#include <unordered_map>

#include "select_internal.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core::select {

namespace {

// Everything after ordering speaks in positions within `rows`, and only `rows[p]` leads back to an
// input row. Sorted keys 10, 10, 20 give group_of 0, 0, 1, first 0, 2 and last 1, 2. A partition
// is made only when a row falls into it, so it is never empty.
struct Partition {
  std::vector<std::size_t> rows;      // input indexes, in window order once sorted
  std::vector<std::size_t> group_of;  // peer group of each position
  std::vector<std::int64_t> first;    // first position of each peer group
  std::vector<std::int64_t> last;     // last position of each peer group
};

// Bounds are positions in the partition's window order, not input indexes.
struct Frame {
  std::int64_t start = 0;
  std::int64_t end = -1;  // inclusive; end < start is the empty frame
  bool empty() const { return end < start; }
};

// Evaluates one window call over all rows. Build one per call and run it once, since `run` appends
// to `keys_`. The rows are only read here; the caller appends the results.
class WindowPass {
 public:
  WindowPass(ExecContext& ctx, const WindowCall& call, std::vector<WindowRow>& rows)
      : ctx_(ctx), call_(call), rows_(rows) {}

  // Splits the rows, evaluates the sort keys, then orders and computes one partition at a time.
  // Results are written back by input index, so the answer lines up with `rows_` whatever order
  // the partitions were sorted into.
  SqlResult<std::vector<Value>> run() {
    std::vector<Partition> parts;
    std::unordered_map<std::string, std::size_t> by_key;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      std::vector<Value> key;
      for (const auto& e : call_.partition_by) key.push_back(TARVIK_TRY(eval_expr(e, input(r))));
      // The map holds an index into `parts`, not a pointer, because growing `parts` may move its
      // elements. Without PARTITION BY each key is the same empty list, so all rows share one
      // partition.
      auto [it, fresh] = by_key.try_emplace(group_key_text(key), parts.size());
      if (fresh) parts.emplace_back();
      parts[it->second].rows.push_back(r);
    }
    // Sort keys are evaluated once per row, before any partition is sorted, since the comparisons
    // below cannot report an evaluation error.
    keys_.resize(rows_.size());
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      for (const auto& k : call_.order_by) keys_[r].push_back(TARVIK_TRY(eval_expr(k.expr, input(r))));
    }
    std::vector<Value> results(rows_.size());
    for (auto& part : parts) {
      order_partition(part);
      auto values = TARVIK_TRY(partition_values(part));
      for (std::size_t p = 0; p < part.rows.size(); ++p) results[part.rows[p]] = std::move(values[p]);
    }
    return results;
  }

 private:
  // `computed` includes the values of window calls that ran earlier, so those can be read by this
  // call's expressions.
  EvalInput input(std::size_t r) const { return EvalInput{*rows_[r].scope, ctx_.params, *rows_[r].computed}; }

  // Takes input indexes, not positions. Zero means that no ORDER BY item tells the rows apart; the
  // stable sort then leaves them in input order.
  int key_order(std::size_t a, std::size_t b) const {
    for (std::size_t i = 0; i < call_.order_by.size(); ++i) {
      const auto& k = call_.order_by[i];
      int c = sort_key_order(keys_[a][i], keys_[b][i], k.descending, k.nulls_first);
      if (c != 0) return c;
    }
    return 0;
  }

  // Peers are equal on each sort key, with null equal to null. Direction and null placement don't
  // matter for equality, so they are not consulted. Without ORDER BY all rows of a partition are
  // peers.
  bool peers(std::size_t a, std::size_t b) const {
    for (std::size_t i = 0; i < call_.order_by.size(); ++i) {
      const Value& x = keys_[a][i];
      const Value& y = keys_[b][i];
      if (x.is_null() != y.is_null()) return false;
      if (!x.is_null() && x.sort_cmp(y) != 0) return false;
    }
    return true;
  }

  void order_partition(Partition& part) const {
    if (part.rows.size() > 1 && !call_.order_by.empty()) {
      std::stable_sort(part.rows.begin(), part.rows.end(),
                       [&](std::size_t a, std::size_t b) { return key_order(a, b) < 0; });
    }
    part.group_of.assign(part.rows.size(), 0);
    for (std::size_t p = 0; p < part.rows.size(); ++p) {
      // Comparing with the row just before is enough, because sorting has put equal keys side by
      // side.
      if (p > 0) part.group_of[p] = part.group_of[p - 1] + (peers(part.rows[p - 1], part.rows[p]) ? 0 : 1);
      std::size_t g = part.group_of[p];
      if (g >= part.first.size()) {
        part.first.push_back(static_cast<std::int64_t>(p));
        part.last.push_back(static_cast<std::int64_t>(p));
      }
      part.last[g] = static_cast<std::int64_t>(p);
    }
  }

  // The offset is evaluated against an empty row, so it may use parameters but no columns, and is
  // the same for each row of the pass.
  SqlResult<Value> offset_value(const FrameBoundC& bound) const {
    Value v = TARVIK_TRY(eval_expr(*bound.offset, std::span<const Value>{}, ctx_.params));
    auto bad = [] { return SqlError::make(sqlstate::invalid_parameter_value, "frame offset must not be null or negative"); };
    if (v.is_null()) return std::unexpected(bad());
    auto o = TARVIK_TRY(v.compare(Value::integer(0)));
    if (o && *o < 0) return std::unexpected(bad());
    return v;
  }

  // Gives the raw position of one frame edge for the row at position p. It may fall outside the
  // partition, and `frame_of` clamps it. Call it only when the call has a frame clause, as `units`
  // is read without a check.
  SqlResult<std::int64_t> resolve_bound(const FrameBoundC& bound, bool start, std::int64_t p,
                                        const Partition& part) const {
    using K = sql::FrameBound::Kind;
    using U = sql::WindowFrame::Units;
    const auto n = static_cast<std::int64_t>(part.rows.size());
    const U units = call_.frame->units;
    const std::size_t g = part.group_of[static_cast<std::size_t>(p)];
    switch (bound.kind) {
      case K::UnboundedPreceding: return 0;
      case K::UnboundedFollowing: return n - 1;
      case K::CurrentRow:
        if (units == U::Rows) return p;
        // Under RANGE and GROUPS the current row stands for its whole peer group, so the frame
        // opens at the first peer and closes at the last.
        return start ? part.first[g] : part.last[g];
      default: break;
    }
    bool preceding = bound.kind == K::Preceding;
    if (units == U::Range) return range_bound(bound, start, preceding, p, part);
    Value off = TARVIK_TRY(offset_value(bound));
    std::int64_t k = TARVIK_TRY(off.cast(DataType::Int)).as_int();
    if (units == U::Rows) return preceding ? p - k : p + k;
    auto groups = static_cast<std::int64_t>(part.first.size());
    std::int64_t target = preceding ? static_cast<std::int64_t>(g) - k : static_cast<std::int64_t>(g) + k;
    // A target group beyond either end must still yield an edge. From group 1, 2 PRECEDING aims at
    // group -1: as a start that means position 0, as an end it means -1, which makes the frame
    // empty. Past the last group the roles swap, and a start of n empties the frame.
    if (target < 0) return start ? 0 : -1;
    if (target >= groups) return start ? n : n - 1;
    return start ? part.first[static_cast<std::size_t>(target)] : part.last[static_cast<std::size_t>(target)];
  }

  // Finds the edge by key value rather than by counting rows. With ascending keys 1, 3, 4, 8 and
  // current key 4, 2 PRECEDING gives target 2 and start position 1, while 2 FOLLOWING gives target
  // 6 and end position 2. Each call scans the partition linearly, so the cost grows with the
  // square of its size.
  SqlResult<std::int64_t> range_bound(const FrameBoundC& bound, bool start, bool preceding, std::int64_t p,
                                      const Partition& part) const {
    if (call_.order_by.size() != 1) {
      return std::unexpected(
          SqlError::make(sqlstate::windowing_error, "RANGE with offset PRECEDING/FOLLOWING requires exactly one ORDER BY column"));
    }
    Value off = TARVIK_TRY(offset_value(bound));
    const auto n = static_cast<std::int64_t>(part.rows.size());
    const bool desc = call_.order_by[0].descending;
    auto key = [&](std::int64_t q) -> const Value& { return keys_[part.rows[static_cast<std::size_t>(q)]][0]; };
    const Value& cur = key(p);
    // No offset can be applied to a null key, so the edge is that of the run of null keys: its
    // first position for a start, its last for an end.
    if (cur.is_null()) {
      std::int64_t found = start ? n : -1;
      for (std::int64_t q = 0; q < n; ++q) {
        if (!key(q).is_null()) continue;
        if (start) return q;
        found = q;
      }
      return found;
    }
    // In descending order larger keys come first, so PRECEDING has to add. With current key 10, 3
    // PRECEDING aims at 13.
    bool subtract = preceding != desc;
    Value target = TARVIK_TRY(eval_binary_op(cur, subtract ? BinOp::Sub : BinOp::Add, off));
    // Window order position of a value relative to the target: negative when before it.
    auto versus = [&](const Value& v) {
      auto o = v.sort_cmp(target);
      int c = o < 0 ? -1 : (o > 0 ? 1 : 0);
      return desc ? -c : c;
    };
    if (start) {
      for (std::int64_t q = 0; q < n; ++q) {
        // Null keys lie at no distance from the target, so they never set an edge for a row with a
        // key.
        if (!key(q).is_null() && versus(key(q)) >= 0) return q;
      }
      return n;
    }
    std::int64_t found = -1;
    for (std::int64_t q = 0; q < n; ++q) {
      if (!key(q).is_null() && versus(key(q)) <= 0) found = q;
    }
    return found;
  }

  // Without a frame clause the frame runs from the partition's start through the current row's
  // last peer, or over the whole partition when there is no ORDER BY.
  SqlResult<Frame> frame_of(std::int64_t p, const Partition& part) const {
    const auto n = static_cast<std::int64_t>(part.rows.size());
    if (!call_.frame) {
      if (call_.order_by.empty()) return Frame{0, n - 1};
      return Frame{0, part.last[part.group_of[static_cast<std::size_t>(p)]]};
    }
    std::int64_t s = TARVIK_TRY(resolve_bound(call_.frame->start, true, p, part));
    std::int64_t e = TARVIK_TRY(resolve_bound(call_.frame->end, false, p, part));
    // Only the outer side of each edge is clamped, so a start of n or an end of -1 survives and
    // leaves the frame empty. With 5 rows, 2 PRECEDING to 2 FOLLOWING at position 4 gives 2 to 6,
    // clamped to 2 to 4.
    return Frame{std::max<std::int64_t>(s, 0), std::min<std::int64_t>(e, n - 1)};
  }

  // When this holds, two rows with the same bounds may still see different rows, so shortcuts
  // based on bounds alone must be off.
  bool excludes() const { return call_.frame && call_.frame->exclusion != sql::WindowFrame::Exclusion::None; }

  // Whether the frame of the row at position p leaves out the row at position q.
  bool excluded(std::int64_t q, std::int64_t p, const Partition& part) const {
    if (!call_.frame) return false;
    const bool peer = part.group_of[static_cast<std::size_t>(q)] == part.group_of[static_cast<std::size_t>(p)];
    switch (call_.frame->exclusion) {
      case sql::WindowFrame::Exclusion::CurrentRow: return q == p;
      case sql::WindowFrame::Exclusion::Group: return peer;
      // TIES drops the other peers but keeps the current row, while GROUP drops both.
      case sql::WindowFrame::Exclusion::Ties: return peer && q != p;
      case sql::WindowFrame::Exclusion::None: break;
    }
    return false;
  }

  // Null comes back as an empty optional and negatives are refused. Zero is let through, so
  // callers that need a positive number must test for it.
  SqlResult<std::optional<std::int64_t>> int_argument(const Expr& e, std::size_t row, std::string_view name) const {
    Value v = TARVIK_TRY(eval_expr(e, input(row)));
    if (v.is_null()) return std::optional<std::int64_t>{};
    std::int64_t i = TARVIK_TRY(v.cast(DataType::Int)).as_int();
    if (i < 0) return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, std::string(name) + " must not be negative"));
    return std::optional<std::int64_t>{i};
  }

  // Returns one value per position in window order, which `run` maps back to input rows. The
  // ranking functions and lag and lead ignore the frame. For keys 10, 10, 20 row_number is 1, 2,
  // 3, rank 1, 1, 3, dense_rank 1, 1, 2, percent_rank 0, 0, 1 and cume_dist 2/3, 2/3, 1.
  SqlResult<std::vector<Value>> partition_values(const Partition& part) {
    using AK = AggregateKind;
    const std::size_t n = part.rows.size();
    const auto& fn = call_.function;
    std::vector<Value> out(n);
    auto nn = static_cast<std::int64_t>(n);
    switch (fn.kind) {
      case AK::RowNumber:
        for (std::size_t p = 0; p < n; ++p) out[p] = Value::integer(static_cast<std::int64_t>(p) + 1);
        return out;
      case AK::Rank:
        for (std::size_t p = 0; p < n; ++p) out[p] = Value::integer(part.first[part.group_of[p]] + 1);
        return out;
      case AK::DenseRank:
        for (std::size_t p = 0; p < n; ++p) out[p] = Value::integer(static_cast<std::int64_t>(part.group_of[p]) + 1);
        return out;
      case AK::PercentRank:
        for (std::size_t p = 0; p < n; ++p) {
          // A single row would otherwise divide by zero.
          out[p] = Value::real(n < 2 ? 0.0 : static_cast<double>(part.first[part.group_of[p]]) / static_cast<double>(n - 1));
        }
        return out;
      case AK::CumeDist:
        for (std::size_t p = 0; p < n; ++p) {
          out[p] = Value::real(static_cast<double>(part.last[part.group_of[p]] + 1) / static_cast<double>(n));
        }
        return out;
      case AK::Ntile:
        for (std::size_t p = 0; p < n; ++p) {
          auto buckets = TARVIK_TRY(int_argument(fn.args[0], part.rows[p], "argument of ntile"));
          if (!buckets) continue;
          if (*buckets == 0) return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "argument of ntile must be greater than zero"));
          std::int64_t q = nn / *buckets, r = nn % *buckets, pp = static_cast<std::int64_t>(p);
          // The first r buckets hold q + 1 rows and the others q. Ten rows in 3 buckets give q = 3
          // and r = 1: positions 0 to 3 go to bucket 1, 4 to 6 to bucket 2, 7 to 9 to bucket 3.
          // With fewer rows than buckets q is 0 and r is n, so the first branch numbers the rows 1
          // to n.
          std::int64_t bucket = pp < r * (q + 1) ? pp / (q + 1) + 1 : r + (pp - r * (q + 1)) / std::max<std::int64_t>(q, 1) + 1;
          out[p] = Value::integer(bucket);
        }
        return out;
      case AK::Lag:
      case AK::Lead:
        for (std::size_t p = 0; p < n; ++p) {
          std::int64_t offset = 1;
          if (fn.args.size() > 1) {
            Value o = TARVIK_TRY(eval_expr(fn.args[1], input(part.rows[p])));
            // A null offset skips the row before the default argument is looked at.
            if (o.is_null()) continue;
            offset = TARVIK_TRY(o.cast(DataType::Int)).as_int();
          }
          std::int64_t pp = static_cast<std::int64_t>(p);
          std::int64_t target = 0;
          // A negative offset reverses the direction: lag by -1 from position 2 reads position 3.
          // The overflow flag must be kept, since a wrapped target could look like a valid
          // position.
          bool outside = fn.kind == AK::Lag ? __builtin_sub_overflow(pp, offset, &target)
                                            : __builtin_add_overflow(pp, offset, &target);
          outside = outside || target < 0 || target >= nn;
          if (outside) {
            // The default is evaluated on the current row, as there is no target row to read.
            if (fn.args.size() > 2) out[p] = TARVIK_TRY(eval_expr(fn.args[2], input(part.rows[p])));
            continue;
          }
          out[p] = TARVIK_TRY(eval_expr(fn.args[0], input(part.rows[static_cast<std::size_t>(target)])));
        }
        return out;
      case AK::FirstValue:
      case AK::LastValue:
      case AK::NthValue:
        for (std::size_t p = 0; p < n; ++p) {
          const auto pp = static_cast<std::int64_t>(p);
          Frame f = TARVIK_TRY(frame_of(pp, part));
          std::int64_t target = fn.kind == AK::LastValue ? f.end : f.start;
          std::int64_t nth = 1;
          if (fn.kind == AK::NthValue) {
            auto k = TARVIK_TRY(int_argument(fn.args[1], part.rows[p], "argument of nth_value"));
            if (!k) continue;
            if (*k == 0) {
              return std::unexpected(SqlError::make(sqlstate::invalid_parameter_value, "argument of nth_value must be greater than zero"));
            }
            nth = *k;
            // An nth too large to add to the start lies beyond any frame, so the row gets no
            // value.
            if (__builtin_add_overflow(f.start, *k - 1, &target)) continue;
          }
          if (excludes() && !f.empty()) {
            // The frame less its excluded rows: count along it from the end the function reads.
            const bool backward = fn.kind == AK::LastValue;
            // One past the end means not found. If the walk runs out of rows first, the test after
            // it leaves this row without a value. For first_value and last_value `nth` is still 1,
            // so the first row not excluded is taken.
            target = f.end + 1;
            for (std::int64_t q = backward ? f.end : f.start; q >= f.start && q <= f.end; q += backward ? -1 : 1) {
              if (excluded(q, pp, part)) continue;
              if (--nth == 0) {
                target = q;
                break;
              }
            }
          }
          if (f.empty() || target > f.end) continue;
          out[p] = TARVIK_TRY(eval_expr(fn.args[0], input(part.rows[static_cast<std::size_t>(target)])));
        }
        return out;
      default: break;
    }
    return aggregate_values(part);
  }

  // Uses one running accumulator where the frame starts at the partition's beginning, and
  // otherwise collects each frame's rows afresh.
  SqlResult<std::vector<Value>> aggregate_values(const Partition& part) {
    const auto& agg = call_.function;
    const std::size_t n = part.rows.size();
    std::vector<Value> out(n);
    // The kind test relies on the declaration order of `AggregateKind`: only kinds up to `Max` may
    // go to the accumulator, so adding or moving enumerators changes which path is taken. FILTER
    // and exclusion need the per-frame path, as the running loop checks neither.
    bool running = static_cast<int>(agg.kind) <= static_cast<int>(AggregateKind::Max) && !agg.filter && !excludes() &&
                   (!call_.frame || call_.frame->start.kind == sql::FrameBound::Kind::UnboundedPreceding);
    if (running) {
      AggregateAccumulator acc;
      std::int64_t fed = 0;
      for (std::size_t p = 0; p < n; ++p) {
        Frame f = TARVIK_TRY(frame_of(static_cast<std::int64_t>(p), part));
        std::int64_t upto = f.empty() ? 0 : f.end + 1;
        // `fed` only moves forward, so a row enters the accumulator at most once. Under ROWS
        // UNBOUNDED PRECEDING to CURRENT ROW each step feeds one row; under the default frame the
        // first of several peers feeds them all, and the others just read the result again.
        for (; fed < upto; ++fed) {
          std::size_t r = part.rows[static_cast<std::size_t>(fed)];
          Value v = agg.args.empty() ? Value::null() : TARVIK_TRY(eval_expr(agg.args[0], input(r)));
          TARVIK_TRY(acc.accumulate(agg.kind, v));
        }
        out[p] = TARVIK_TRY(acc.result(agg.kind));
      }
      return out;
    }
    std::optional<Frame> previous;
    for (std::size_t p = 0; p < n; ++p) {
      Frame f = TARVIK_TRY(frame_of(static_cast<std::int64_t>(p), part));
      // Equal bounds select the same rows, so the last value is reused. This spares a frame
      // covering the whole partition from being aggregated again for each row.
      if (!excludes() && previous && previous->start == f.start && previous->end == f.end) {
        out[p] = out[p - 1];
        continue;
      }
      std::vector<AggregateEntry> entries;
      for (std::int64_t q = f.start; q <= f.end; ++q) {
        if (excluded(q, static_cast<std::int64_t>(p), part)) continue;
        EvalInput in = input(part.rows[static_cast<std::size_t>(q)]);
        if (agg.filter && !TARVIK_TRY(eval_condition(*agg.filter, in))) continue;
        AggregateEntry e;
        for (const auto& a : agg.args) e.args.push_back(TARVIK_TRY(eval_expr(a, in)));
        for (const auto& k : agg.order) e.order.push_back(TARVIK_TRY(eval_expr(k.expr, in)));
        entries.push_back(std::move(e));
      }
      out[p] = TARVIK_TRY(eval_aggregate(ctx_, agg, entries));
      previous = f;
    }
    return out;
  }

  ExecContext& ctx_;
  const WindowCall& call_;
  std::vector<WindowRow>& rows_;
  // Indexed by input row, then by ORDER BY item, so sorting a partition's indexes leaves it
  // untouched.
  std::vector<std::vector<Value>> keys_;
};

}  // namespace

// Runs the calls in order and appends one value per call to each row's `computed`. A call's values
// are appended only once its pass is complete, so no expression sees some rows extended and others
// not. If a later call fails, the values of earlier calls stay appended.
SqlResult<void> apply_window_functions(ExecContext& ctx, const std::vector<WindowCall>& calls,
                                       std::vector<WindowRow>& rows) {
  for (const auto& call : calls) {
    auto values = TARVIK_TRY(WindowPass(ctx, call, rows).run());
    for (std::size_t r = 0; r < rows.size(); ++r) rows[r].computed->push_back(std::move(values[r]));
  }
  return {};
}

// Turns provisional window slots into real positions in `computed`. With base 5, slot
// WINDOW_SLOT_BASE + 2 becomes 7, and lower slots are left alone. For base equal to the number of
// computed values before the pass, the first call's result is at base and the next at base + 1.
void rebase_window_slots(Expr& e, std::uint32_t base) {
  visit_expr_nodes(e, [base](Expr& node) {
    if (node.kind == ExprKind::Slot && node.index >= WINDOW_SLOT_BASE) node.index = node.index - WINDOW_SLOT_BASE + base;
  });
}

}  // namespace tarvik::core::select
