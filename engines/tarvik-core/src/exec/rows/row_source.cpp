// Row sources: the stored rows of a table that may satisfy a filter, read by key lookup when
// the filter fixes a key and by a full scan otherwise. Rows are padded with nulls (columns
// added after they were written) or cut to the table's column count.

#include <algorithm>

#include "exact_key_lookup.hpp"
#include "statement_access_plans.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-values/decode_row_into.hpp"
#include "tarvik-core/exec/spatial_index.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-storage/spread_overlay.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// Rows decoded by this thread, for tests that show where a read stops.
thread_local std::uint64_t rows_decoded = 0;

// Every stored row a statement reads passes here, through decode_rows or the visit of rows
// whose values no column needs (count(*)): a look at the statement's interrupt there stops a
// long scan at its client's cancel, its time limit or the server's stop, which would otherwise
// wait for the scan's end.
SqlResult<std::vector<Value>> decode_stored_row(std::string_view bytes, std::size_t columns) {
  TARVIK_TRY(check_interrupt());
  ++rows_decoded;
  auto row = decode_row(bytes, columns);
  if (!row) return std::unexpected(SqlError::make(sqlstate::internal_error, row.error().to_string()));
  row->resize(columns);
  return std::move(*row);
}

// A data visitor that decodes each row straight from its page into `out`.
StorageTx::DataVisitor keep_rows(const TableDef& def, std::vector<KeyedRow>& out) {
  return [&def, &out](std::string_view key, std::string_view value) -> SqlResult<bool> {
    out.push_back(KeyedRow{std::string(key), TARVIK_TRY(decode_stored_row(value, def.columns.size()))});
    return true;
  };
}

SqlResult<std::vector<KeyedRow>> lookup_one(StorageTx& tx, const TableDef& def, std::string key) {
  std::vector<KeyedRow> out;
  if (auto row = TARVIK_TRY(read_row(tx, def.columns.size(), key)))
    out.push_back(KeyedRow{std::move(key), std::move(*row)});
  return out;
}

// The keys under `prefix` (the fixed leading values) whose next key value lies within the
// bounds; none when the bounds hold nothing. Values are self-delimiting, so every key holding
// value v at that position lies inside prefix_range(prefix + v): an excluded bound skips that
// whole range, an included one takes it.
SqlResult<std::optional<KeyRange>> bounded_range(const std::string& prefix, const ColumnBounds& bounds) {
  KeyRange range = prefix_range(prefix);
  if (const auto& lower = bounds.lower) {
    std::string key = prefix;
    TARVIK_TRY(encode_key_values(std::span<const Value>(&*lower, 1), key));
    if (bounds.lower_inclusive) {
      range.start = Bound::included(std::move(key));
    } else {
      Bound past = prefix_range(key).end;
      if (past.kind == Bound::Kind::Unbounded) return std::optional<KeyRange>{};
      range.start = Bound::included(std::move(past.key));
    }
  }
  if (const auto& upper = bounds.upper) {
    std::string key = prefix;
    TARVIK_TRY(encode_key_values(std::span<const Value>(&*upper, 1), key));
    range.end = bounds.upper_inclusive ? prefix_range(key).end : Bound::excluded(std::move(key));
  }
  // Bounds that cross (id > 5 AND id < 3) hold nothing; the store is not asked for them.
  if (range.end.kind != Bound::Kind::Unbounded && range.start.key >= range.end.key) return std::optional<KeyRange>{};
  return std::optional<KeyRange>{std::move(range)};
}

// A visitor of stored rows that decodes each one and hands it to `fn`, which may stop. One
// row's key and values are assigned over from row to row; what `fn` moves away is made anew.
StorageTx::DataVisitor decode_rows(const TableDef& def, const RowVisitor& fn, const std::vector<bool>* columns = nullptr) {
  return [&def, &fn, columns, row = KeyedRow{}](std::string_view key, std::string_view value) mutable -> SqlResult<bool> {
    TARVIK_TRY(check_interrupt());
    ++rows_decoded;
    row.key.assign(key);
    if (auto decoded = decode_row_into(value, row.values, columns); !decoded)
      return std::unexpected(SqlError::make(sqlstate::internal_error, decoded.error().to_string()));
    row.values.resize(def.columns.size());
    return fn(row);
  };
}

SqlResult<void> visit_key_range(StorageTx& tx, const TableDef& def, const AccessPlan& plan, const RowVisitor& fn) {
  std::string prefix = table_rows_prefix(def.id);
  TARVIK_TRY(encode_key_values(plan.values, prefix));
  auto range = TARVIK_TRY(bounded_range(prefix, plan.bounds));
  if (range) TARVIK_TRY(tx.visit_data_range(range->start, range->end, decode_rows(def, fn)));
  return {};
}

SqlResult<std::vector<KeyedRow>> scan_key_range(StorageTx& tx, const TableDef& def, const AccessPlan& plan) {
  std::vector<KeyedRow> out;
  TARVIK_TRY(visit_key_range(tx, def, plan, [&](KeyedRow& row) -> SqlResult<bool> {
    out.push_back(std::move(row));
    return true;
  }));
  return out;
}

// The rows an index's entries point at, in index-key order: the entries under the known
// leading values, narrowed by the bounds on the next key part. The entries are taken a batch
// at a time and their rows read after each batch, outside the visit of the index, so that a
// reader that stops early reads few entries and rows past its stop. A reader that takes every
// row (`whole`) gets larger batches, and on a spread database the rows of each are read in one
// exchange per member, not one call each.
SqlResult<void> visit_index(StorageTx& tx, const TableDef& def, const AccessPlan& plan, const RowVisitor& fn,
                            bool whole = false, bool backward = false) {
  const std::size_t kBatch = whole ? 4096 : 256;
  const IndexDef& index = def.indexes[plan.position];
  std::string prefix = index_prefix(def.id, index.id);
  TARVIK_TRY(encode_key_values(plan.values, prefix));
  auto range = TARVIK_TRY(bounded_range(prefix, plan.bounds));
  if (!range) return {};
  Bound start = range->start;
  Bound end = range->end;
  std::vector<std::string> targets;
  for (;;) {
    targets.clear();
    std::string last_entry;
    auto take = [&](std::string_view entry, std::string_view target) -> SqlResult<bool> {
      targets.emplace_back(target);
      if (targets.size() < kBatch) return true;
      last_entry = entry;
      return false;
    };
    if (backward)
      TARVIK_TRY(tx.visit_data_range_backward(start, end, take));
    else
      TARVIK_TRY(tx.visit_data_range(start, end, take));
    if (whole) TARVIK_TRY(prefetch_spread_data(tx, targets));
    for (auto& target : targets) {
      // An entry whose row is gone is passed over.
      auto row = TARVIK_TRY(read_row(tx, def.columns.size(), target));
      if (!row) continue;
      KeyedRow keyed{std::move(target), std::move(*row)};
      if (!TARVIK_TRY(fn(keyed))) return {};
    }
    if (last_entry.empty()) return {};
    (backward ? end : start) = Bound::excluded(std::move(last_entry));
  }
}

SqlResult<std::vector<KeyedRow>> scan_index(StorageTx& tx, const TableDef& def, const AccessPlan& plan) {
  std::vector<KeyedRow> out;
  TARVIK_TRY(visit_index(
      tx, def, plan,
      [&](KeyedRow& row) -> SqlResult<bool> {
        out.push_back(std::move(row));
        return true;
      },
      true));
  return out;
}

// Whether rows sorted by their stored key bytes in a column of this type are sorted as ORDER
// BY sorts its values: one kind of value per column, whose key encoding keeps its order.
bool key_order_is_value_order(DataType type) {
  switch (type) {
    case DataType::Bool:
    case DataType::Int:
    case DataType::Text:
    case DataType::Date:
    case DataType::Timestamp: return true;
    default: return false;
  }
}

// The order of rows read along key parts `columns`, the first `fixed_count` fixed by the
// plan: the fixed columns, then the later ones up to the first whose key order is not its
// value order. Whether every part is in the order.
bool key_columns_order(const TableDef& def, const std::vector<std::string>& columns, std::size_t fixed_count,
                       TableRead& read) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    auto pos = def.column_index(columns[i]);
    if (!pos) return false;
    if (i < fixed_count) {
      read.fixed.push_back(*pos);
      continue;
    }
    if (!key_order_is_value_order(def.columns[*pos].type)) return false;
    read.order.push_back(*pos);
  }
  return true;
}

// Whether rows in the read's order come in the wanted order, the wanted columns the read
// fixes passed over; `moving` counts the wanted columns whose values change from row to row.
bool gives_order(const TableRead& read, const WantedOrder& wanted, std::size_t& moving) {
  std::size_t next = 0;
  for (std::size_t c : wanted.columns) {
    if (std::find(read.fixed.begin(), read.fixed.end(), c) != read.fixed.end()) continue;
    if (next == read.order.size() || read.order[next] != c) return false;
    ++next;
  }
  moving = next;
  return true;
}

// A read of every row along a plain index without a condition of its own, in the wanted
// order; none when no index gives it. A row whose first indexed column is null has no entry,
// so unless such rows are not wanted, only an index whose first column cannot be null holds
// every row, or one whose rows null there can follow its entries: those of an ascending
// order of that one column, in which they come last and tie.
std::optional<TableRead> index_order_read(const TableDef& def, const WantedOrder& wanted, bool nulls_unwanted) {
  for (std::size_t i = 0; i < def.indexes.size(); ++i) {
    const IndexDef& index = def.indexes[i];
    if (index.method.kind != IndexMethod::Kind::Btree || !index.exprs.empty() || index.predicate ||
        index.columns.empty())
      continue;
    auto first = def.column_index(index.columns.front());
    if (!first) continue;
    const bool never_null = def.columns[*first].not_null ||
                            std::find(def.primary_key.begin(), def.primary_key.end(), index.columns.front()) !=
                                def.primary_key.end();
    const bool nulls_follow = !wanted.descending && wanted.columns.size() == 1 && *first == wanted.columns.front();
    if (!never_null && !(nulls_unwanted && *first == wanted.columns.front()) && !nulls_follow) continue;
    TableRead read;
    read.plan = AccessPlan{AccessPlan::Kind::Index, i, {}, {}, {}};
    if (key_columns_order(def, index.columns, 0, read)) key_columns_order(def, def.primary_key, 0, read);
    std::size_t moving = 0;
    if (!gives_order(read, wanted, moving) || moving == 0) continue;
    if (!never_null && !nulls_unwanted) {
      read.nulls_after = *first;
      read.order.resize(1);
    }
    return read;
  }
  return std::nullopt;
}

// Whether the filter is nothing but `column IS NOT NULL` of the column, however qualified.
bool drops_only_nulls_of(const sql::Expr& where, std::string_view scope_name, const std::string& column) {
  for (const sql::Expr* conjunct : split_conjuncts(where)) {
    const auto* test = conjunct->as<sql::IsNull>();
    const auto* ref = test && test->negated ? test->operand->as<sql::ColumnRef>() : nullptr;
    if (!ref || ref->star || ref->parts.empty() || ref->parts.size() > 2) return false;
    if (ident_to_name(ref->parts.back()) != column) return false;
    if (ref->parts.size() == 2 && ident_to_name(ref->parts.front()) != scope_name) return false;
  }
  return true;
}

// Whether the read can be taken from its last row to its first.
bool reads_backward(const TableRead& read) {
  if (read.exact || read.single_row) return false;
  if (!read.plan) return true;
  return read.plan->kind == AccessPlan::Kind::PrimaryKeyRange || read.plan->kind == AccessPlan::Kind::Index;
}

// Rows read backwards, handed on with each run of rows equal in the order's columns turned
// back to its forward order. A run is held, and charged to the statement, until a row that
// differs ends it.
class ForwardTies {
 public:
  ForwardTies(const std::vector<std::size_t>& order, const RowVisitor& fn) : order_(order), fn_(fn) {}

  SqlResult<bool> add(KeyedRow& row) {
    if (!run_.empty() && !same_order_values(run_.front().values, row.values) && !TARVIK_TRY(flush())) return false;
    TARVIK_TRY(held_.add_row(row.values));
    run_.push_back(std::move(row));
    return true;
  }
  SqlResult<bool> flush() {
    for (auto it = run_.rbegin(); it != run_.rend(); ++it)
      if (!TARVIK_TRY(fn_(*it))) return false;
    run_.clear();
    held_.release();
    return true;
  }

 private:
  bool same_order_values(const std::vector<Value>& a, const std::vector<Value>& b) const {
    for (std::size_t c : order_) {
      if (a[c].is_null() != b[c].is_null()) return false;
      if (!a[c].is_null() && a[c].sort_cmp(b[c]) != 0) return false;
    }
    return true;
  }

  const std::vector<std::size_t>& order_;
  const RowVisitor& fn_;
  std::vector<KeyedRow> run_;
  MemoryCharge held_;
};

SqlResult<void> visit_backward(ExecContext& ctx, const TableDef& def, const TableRead& read, const RowVisitor& fn,
                               const std::vector<bool>* columns) {
  // Rows that differ in the order's columns whenever their keys differ make runs of one, and
  // go straight on.
  const auto in_order = [&](const std::string& name) {
    auto pos = def.column_index(name);
    return pos && (std::find(read.order.begin(), read.order.end(), *pos) != read.order.end() ||
                   std::find(read.fixed.begin(), read.fixed.end(), *pos) != read.fixed.end());
  };
  const bool runs_of_one =
      !def.primary_key.empty() && std::all_of(def.primary_key.begin(), def.primary_key.end(), in_order);
  ForwardTies ties(read.order, fn);
  bool stopped = false;
  RowVisitor add = [&](KeyedRow& row) -> SqlResult<bool> {
    stopped = !TARVIK_TRY(runs_of_one ? fn(row) : ties.add(row));
    return !stopped;
  };
  if (read.plan && read.plan->kind == AccessPlan::Kind::Index) {
    TARVIK_TRY(visit_index(ctx.tx, def, *read.plan, add, false, true));
  } else {
    std::string prefix = table_rows_prefix(def.id);
    std::optional<KeyRange> range;
    if (read.plan) {
      TARVIK_TRY(encode_key_values(read.plan->values, prefix));
      range = TARVIK_TRY(bounded_range(prefix, read.plan->bounds));
    } else {
      range = prefix_range(prefix);
    }
    if (range) TARVIK_TRY(ctx.tx.visit_data_range_backward(range->start, range->end, decode_rows(def, add, columns)));
  }
  if (!stopped) TARVIK_TRY(ties.flush());
  return {};
}

// The read the filter chooses, before any wanted order is looked at.
SqlResult<TableRead> plan_filter_read(ExecContext& ctx, const std::shared_ptr<const TableDef>& shared,
                                      std::string_view scope_name, const sql::Expr* where) {
  const TableDef& def = *shared;
  TableRead read;
  if (where) {
    if (auto exact = TARVIK_TRY(exact_primary_key_row(ctx, def, scope_name, *where))) {
      read.exact = true;
      read.satisfied = true;
      read.single_row = true;
      if (exact->values) read.row = KeyedRow{std::move(exact->key), std::move(*exact->values)};
      return read;
    }
    TableAccess access = table_access(ctx, shared, scope_name, *where);
    read.satisfied = key_lookup_satisfies_filter(def, access.facts);
    read.plan = std::move(access.plan);
  }
  if (!read.plan) {
    key_columns_order(def, def.primary_key, 0, read);
    return read;
  }
  switch (read.plan->kind) {
    case AccessPlan::Kind::PrimaryKey:
    case AccessPlan::Kind::Unique: read.single_row = true; break;
    case AccessPlan::Kind::PrimaryKeyRange: key_columns_order(def, def.primary_key, read.plan->values.size(), read); break;
    case AccessPlan::Kind::PrimaryKeyList:
    case AccessPlan::Kind::IndexList: key_columns_order(def, def.primary_key, 0, read); break;
    case AccessPlan::Kind::Index: {
      const IndexDef& index = def.indexes[read.plan->position];
      // An entry holds its values up to the first null, then the row key: a null part sorts
      // after every value, and entries equal in their values sort by primary key.
      if (index.exprs.empty() && key_columns_order(def, index.columns, read.plan->values.size(), read))
        key_columns_order(def, def.primary_key, 0, read);
      break;
    }
    case AccessPlan::Kind::Spatial: break;
  }
  return read;
}

}  // namespace

std::uint64_t table_rows_read() { return rows_decoded; }

SqlResult<TableRead> plan_table_read(ExecContext& ctx, const std::shared_ptr<const TableDef>& shared,
                                     std::string_view scope_name, const sql::Expr* where, const WantedOrder* wanted) {
  TableRead read = TARVIK_TRY(plan_filter_read(ctx, shared, scope_name, where));
  if (!wanted || wanted->columns.empty() || read.exact || read.single_row) return read;
  std::size_t moving = 0;
  if (!gives_order(read, *wanted, moving)) {
    // Only a read of every row without a filter is traded for one along an index, which then
    // stops after the rows the reader takes. Under a filter that few rows pass, the index
    // would lead to a lookup for nearly every row, costing several times the scan it saves.
    // A filter that drops only the rows the index has no entry for is no such filter.
    if (read.plan) return read;
    const std::size_t first = wanted->columns.front();
    if (where && (first >= shared->columns.size() || !drops_only_nulls_of(*where, scope_name, shared->columns[first].name)))
      return read;
    auto along = index_order_read(*shared, *wanted, wanted->nulls_unwanted || where);
    if (!along) return read;
    read.plan = std::move(along->plan);
    read.order = std::move(along->order);
    read.fixed = std::move(along->fixed);
    read.nulls_after = along->nulls_after;
    gives_order(read, *wanted, moving);
  }
  if (wanted->descending && moving > 0 && reads_backward(read)) {
    read.backward = true;
    read.order.resize(moving);
  }
  return read;
}

SqlResult<void> visit_table_read(ExecContext& ctx, const TableDef& def, TableRead& read, const RowVisitor& fn,
                                 const std::vector<bool>* columns) {
  if (read.exact) {
    if (read.row) TARVIK_TRY(fn(*read.row));
    return {};
  }
  if (read.backward) return visit_backward(ctx, def, read, fn, columns);
  if (read.nulls_after) {
    bool stopped = false;
    TARVIK_TRY(visit_index(ctx.tx, def, *read.plan, [&](KeyedRow& row) -> SqlResult<bool> {
      stopped = !TARVIK_TRY(fn(row));
      return !stopped;
    }));
    if (stopped) return {};
    const std::size_t c = *read.nulls_after;
    RowVisitor nulls = [&](KeyedRow& row) -> SqlResult<bool> { return c < row.values.size() && !row.values[c].is_null() ? true : fn(row); };
    return ctx.tx.visit_data_prefix(table_rows_prefix(def.id), decode_rows(def, nulls, columns));
  }
  if (!read.plan && columns && std::find(columns->begin(), columns->end(), true) == columns->end()) {
    KeyedRow row;
    return ctx.tx.visit_data_prefix(table_rows_prefix(def.id),
                                    [&](std::string_view key, std::string_view) -> SqlResult<bool> {
                                      TARVIK_TRY(check_interrupt());
                                      ++rows_decoded;
                                      row.key.assign(key);
                                      row.values.assign(def.columns.size(), Value());
                                      return fn(row);
                                    });
  }
  if (!read.plan) return ctx.tx.visit_data_prefix(table_rows_prefix(def.id), decode_rows(def, fn, columns));
  switch (read.plan->kind) {
    case AccessPlan::Kind::PrimaryKeyRange: return visit_key_range(ctx.tx, def, *read.plan, fn);
    case AccessPlan::Kind::Index: return visit_index(ctx.tx, def, *read.plan, fn);
    default: break;
  }
  for (auto& row : TARVIK_TRY(run_access_plan(ctx, def, *read.plan)))
    if (!TARVIK_TRY(fn(row))) break;
  return {};
}

SqlResult<std::optional<std::vector<Value>>> read_row(StorageTx& tx, std::size_t columns, const std::string& key) {
  auto bytes = TARVIK_TRY(tx.get_data(key));
  if (!bytes) return std::optional<std::vector<Value>>{};
  return std::optional<std::vector<Value>>{TARVIK_TRY(decode_stored_row(*bytes, columns))};
}

SqlResult<std::vector<KeyedRow>> scan_table_rows(StorageTx& tx, const TableDef& def) {
  std::vector<KeyedRow> out;
  TARVIK_TRY(tx.visit_data_prefix(table_rows_prefix(def.id), keep_rows(def, out)));
  return out;
}

SqlResult<void> scan_table_values(StorageTx& tx, const TableDef& def, std::vector<std::vector<Value>>& out,
                                  MemoryCharge& held) {
  return tx.visit_data_prefix(table_rows_prefix(def.id), [&](std::string_view, std::string_view value) -> SqlResult<bool> {
    out.push_back(TARVIK_TRY(decode_stored_row(value, def.columns.size())));
    TARVIK_TRY(held.add_row(out.back()));
    return true;
  });
}

SqlResult<std::optional<std::vector<KeyedRow>>> choose_key_lookup(ExecContext& ctx, const TableDef& def,
                                                                  const FilterFacts& facts) {
  using Rows = std::optional<std::vector<KeyedRow>>;
  auto plan = plan_access(def, facts);
  if (!plan) return Rows{};
  return Rows{TARVIK_TRY(run_access_plan(ctx, def, *plan))};
}

namespace {

// The key encodings of a list's values, each once, sorted, with the position of a value that
// has it: a long list costs its sort rather than a comparison of every value with every other.
SqlResult<std::vector<std::pair<std::string, std::size_t>>> distinct_encodings(const std::vector<Value>& values) {
  std::vector<std::pair<std::string, std::size_t>> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string encoded;
    TARVIK_TRY(encode_key_values(std::span<const Value>(&values[i], 1), encoded));
    out.emplace_back(std::move(encoded), i);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            out.end());
  return out;
}

}  // namespace

SqlResult<std::vector<KeyedRow>> run_access_plan(ExecContext& ctx, const TableDef& def, const AccessPlan& plan) {
  using Rows = std::vector<KeyedRow>;
  switch (plan.kind) {
    case AccessPlan::Kind::PrimaryKey: {
      std::string key = table_rows_prefix(def.id);
      TARVIK_TRY(encode_key_values(plan.values, key));
      return lookup_one(ctx.tx, def, std::move(key));
    }
    case AccessPlan::Kind::Unique: {
      const UniqueDef& u = def.uniques[plan.position];
      std::string key = unique_index_prefix(def.id, u.id);
      TARVIK_TRY(encode_key_values(plan.values, key));
      auto target = TARVIK_TRY(ctx.tx.get_data(key));
      if (!target) return Rows{};
      return lookup_one(ctx.tx, def, std::move(*target));
    }
    case AccessPlan::Kind::Index: return scan_index(ctx.tx, def, plan);
    case AccessPlan::Kind::PrimaryKeyRange: return scan_key_range(ctx.tx, def, plan);
    case AccessPlan::Kind::PrimaryKeyList: {
      // In key order, each key once, as a full scan would give them.
      const auto keys = TARVIK_TRY(distinct_encodings(plan.values));
      Rows out;
      for (const auto& key : keys) {
        TARVIK_TRY(check_interrupt());
        for (auto& row : TARVIK_TRY(lookup_one(ctx.tx, def, table_rows_prefix(def.id) + key.first)))
          out.push_back(std::move(row));
      }
      return out;
    }
    case AccessPlan::Kind::IndexList: {
      // Each value's entries once; the rows then in key order, as a full scan gives them. A
      // row has one entry, so values that differ find different rows.
      const auto distinct = TARVIK_TRY(distinct_encodings(plan.values));
      Rows out;
      for (const auto& d : distinct) {
        TARVIK_TRY(check_interrupt());
        AccessPlan one{AccessPlan::Kind::Index, plan.position, {plan.values[d.second]}, {}, {}};
        for (auto& row : TARVIK_TRY(scan_index(ctx.tx, def, one))) out.push_back(std::move(row));
      }
      std::sort(out.begin(), out.end(), [](const KeyedRow& a, const KeyedRow& b) { return a.key < b.key; });
      return out;
    }
    case AccessPlan::Kind::Spatial: {
      const SpatialBox& b = plan.box;
      BoxArray query{std::min(b.min_x, b.max_x), std::min(b.min_y, b.max_y), std::max(b.min_x, b.max_x),
                     std::max(b.min_y, b.max_y)};
      return spatial_index_scan(ctx.tx, def.columns.size(), def.id, def.indexes[plan.position], query);
    }
  }
  return Rows{};
}

SqlResult<std::vector<KeyedRow>> rows_for_facts(ExecContext& ctx, const TableDef& def, const FilterFacts& facts) {
  if (auto rows = TARVIK_TRY(choose_key_lookup(ctx, def, facts))) return std::move(*rows);
  return scan_table_rows(ctx.tx, def);
}

bool key_lookup_satisfies_filter(const TableDef& def, const FilterFacts& facts) {
  if (!facts.only_exact_equalities || def.primary_key.empty() ||
      facts.column_values.size() != def.primary_key.size())
    return false;
  for (const auto& name : def.primary_key)
    if (!facts.column_values.contains(name)) return false;
  return true;
}

SqlResult<std::vector<KeyedRow>> open_row_source(ExecContext& ctx, const std::shared_ptr<const TableDef>& shared,
                                                 std::string_view scope_name, const sql::Expr* where, bool* satisfied) {
  const TableDef& def = *shared;
  if (satisfied) *satisfied = false;
  if (!where) return scan_table_rows(ctx.tx, def);
  TableRead read = TARVIK_TRY(plan_table_read(ctx, shared, scope_name, where));
  if (satisfied) *satisfied = read.satisfied;
  if (read.exact) {
    std::vector<KeyedRow> out;
    if (read.row) out.push_back(std::move(*read.row));
    return out;
  }
  if (!read.plan) return scan_table_rows(ctx.tx, def);
  return run_access_plan(ctx, def, *read.plan);
}

SqlResult<std::optional<std::string>> describe_table_access(ExecContext& ctx, const std::shared_ptr<const TableDef>& def,
                                                            std::string_view label, const sql::Expr* where) {
  if (!where) return std::optional<std::string>{};
  auto plan = table_access(ctx, def, label, *where).plan;
  if (!plan) return std::optional<std::string>{};
  return std::optional<std::string>{describe_access_plan(*def, *plan)};
}

}  // namespace tarvik::core
