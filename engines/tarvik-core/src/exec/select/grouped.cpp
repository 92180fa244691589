// The grouped projection: rows into groups by the GROUP BY keys, the aggregate values of
// every group, HAVING, then one output row per kept group.
//
// A group's slot values are its key values followed by its aggregate values; compiled
// grouped expressions read keys and aggregates from those slots, and grouped columns from
// the group's first row.

#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "exec/word_table.hpp"
#include "select_internal.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-sql/printer.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

void append_group_key(std::string& out, const Value& v) {
  // Each value's key text goes with its length: a text may hold any byte, so no separator
  // could tell where one value ends and the next begins.
  const std::string k = value_key_text(v);
  out += std::to_string(k.size());
  out.push_back(':');
  out += k;
}

std::string group_key_text(const std::vector<Value>& values) {
  std::string out;
  for (const auto& v : values) append_group_key(out, v);
  return out;
}

}  // namespace tarvik::core

namespace tarvik::core::select {

namespace {

SqlError not_grouped(const std::string& name) {
  return SqlError::make(sqlstate::grouping_error, "column \"" + name +
                                     "\" must appear in the GROUP BY clause or be used in an aggregate function");
}

// The argument lists a DISTINCT aggregate has seen: single ints in a flat table while only
// those come, by key text once any other list does.
class SeenArguments {
 public:
  // Whether the one value is seen for the first time.
  bool insert_one(const Value& v) {
    if (by_int_ && v.kind() == Value::Kind::Int) {
      bool fresh = false;
      std::uint32_t& at = ints_.at(static_cast<std::uint64_t>(v.as_int()), fresh);
      if (fresh) {
        at = 0;
        order_.push_back(v.as_int());
      }
      return fresh;
    }
    return insert({v});
  }
  // Whether the list is seen for the first time.
  bool insert(const std::vector<Value>& args) {
    if (by_int_ && args.size() == 1 && args[0].kind() == Value::Kind::Int) return insert_one(args[0]);
    if (by_int_) {
      by_int_ = false;
      for (std::int64_t i : order_) texts_.insert(group_key_text({Value::integer(i)}));
      ints_ = WordTable();
      order_.clear();
    }
    return texts_.insert(group_key_text(args)).second;
  }

 private:
  bool by_int_ = true;
  WordTable ints_;
  std::vector<std::int64_t> order_;
  std::unordered_set<std::string> texts_;
};

struct GroupEntry {
  std::vector<Value> slots;  // key values, then aggregate values
  std::vector<std::size_t> rows;
  // Folded groups: the first row when it is not in a row set, and the one-pass aggregates
  // with the first error of each, held until the group is finished.
  std::optional<std::vector<Value>> first;
  std::vector<AggregateAccumulator> folding;
  std::vector<std::optional<SqlError>> held;
  // The values each folded count(DISTINCT ...) has seen (empty for the other calls).
  std::vector<SeenArguments> seen;
};

// The compiled keys, with the grouped columns and key texts recorded in `grouping`.
SqlResult<std::vector<Expr>> compile_keys(const CompileScope& scope, const std::vector<sql::Expr>& group_by,
                                          const std::vector<OutputItem>& outputs, GroupingScope& grouping) {
  std::vector<Expr> keys;
  for (std::size_t k = 0; k < group_by.size(); ++k) {
    const sql::Expr& g = group_by[k];
    bool names_one_column = false;
    if (const auto* c = g.as<sql::ColumnRef>(); c && !c->star && c->parts.size() == 1) {
      auto pos = TARVIK_TRY(lookup_column(scope.columns, std::nullopt, ident_to_name(c->parts[0])));
      names_one_column = pos.has_value();
    }
    auto out = TARVIK_TRY(resolve_order_by_output(g, outputs, scope.columns));
    Expr compiled;
    std::optional<std::string> text;
    if (!names_one_column && out && outputs[*out].column) {
      compiled = Expr::of(ExprKind::Column, *outputs[*out].column);
    } else {
      const sql::Expr& key = (!names_one_column && out) ? *outputs[*out].expr : g;
      compiled = TARVIK_TRY(compile_expr_ungrouped(scope, key));
      text = sql::to_sql(key);
    }
    if (compiled.kind == ExprKind::Column) grouping.group_columns.push_back(compiled.index);
    if (text) grouping.group_texts.emplace_back(std::move(*text), static_cast<std::uint32_t>(k));
    keys.push_back(std::move(compiled));
  }
  return keys;
}

// count, sum, avg, min and max without DISTINCT fold each row into the accumulator as it is
// evaluated, instead of keeping every row's arguments first. Evaluation errors of any row
// still come before the accumulator's own (a text given to sum), as when the entries were
// collected in full: the accumulator's first error is held until every row is evaluated.
SqlResult<Value> stream_aggregate(ExecContext& ctx, const RowSet& rows, const AggregateCall& call,
                                  const GroupEntry& group) {
  AggregateAccumulator acc;
  std::optional<SqlError> held;
  for (std::size_t r : group.rows) {
    EvalInput in{rows.rows[r], ctx.params, {}};
    if (call.filter && !TARVIK_TRY(eval_condition(*call.filter, in))) continue;
    Value first;
    for (std::size_t a = 0; a < call.args.size(); ++a) {
      Value v = TARVIK_TRY(eval_expr(call.args[a], in));
      if (a == 0) first = std::move(v);
    }
    for (const auto& k : call.order) TARVIK_TRY(eval_expr(k.expr, in));
    if (held) continue;
    if (auto added = acc.accumulate(call.kind, first); !added) held = std::move(added.error());
  }
  if (held) return std::unexpected(std::move(*held));
  return acc.result(call.kind);
}

bool streams(const AggregateCall& call) {
  return !call.distinct && static_cast<int>(call.kind) <= static_cast<int>(AggregateKind::Max);
}

// count(DISTINCT x) folds too: each value is counted the first time it comes, nulls never.
bool counts_distinct(const AggregateCall& call) {
  return call.distinct && call.kind == AggregateKind::CountExpr && call.args.size() == 1;
}

// The value of every aggregate call over the group's rows, appended to its slots.
SqlResult<void> compute_aggregates(ExecContext& ctx, const RowSet& rows, const std::vector<AggregateCall>& calls,
                                   GroupEntry& group, MemoryCharge& held) {
  for (const auto& call : calls) {
    if (streams(call)) {
      group.slots.push_back(TARVIK_TRY(stream_aggregate(ctx, rows, call, group)));
      continue;
    }
    std::vector<AggregateEntry> entries;
    SeenArguments seen;
    // The entries live while the call is evaluated; its value, a string_agg's text or an
    // array_agg's array, stays with the group.
    MemoryCharge entries_held;
    for (std::size_t r : group.rows) {
      EvalInput in{rows.rows[r], ctx.params, {}};
      if (call.filter && !TARVIK_TRY(eval_condition(*call.filter, in))) continue;
      AggregateEntry entry;
      entry.args.reserve(call.args.size());
      for (const auto& a : call.args) entry.args.push_back(TARVIK_TRY(eval_expr(a, in)));
      if (call.distinct) {
        if (!entry.args.empty() && entry.args[0].is_null()) continue;
        if (!seen.insert(entry.args)) continue;
      }
      entry.order.reserve(call.order.size());
      for (const auto& k : call.order) entry.order.push_back(TARVIK_TRY(eval_expr(k.expr, in)));
      // A distinct entry is held twice, in the entries and among the values seen.
      TARVIK_TRY(entries_held.add((call.distinct ? 2 : 1) * row_bytes(entry.args) + row_bytes(entry.order)));
      entries.push_back(std::move(entry));
    }
    group.slots.push_back(TARVIK_TRY(eval_aggregate(ctx, call, entries)));
    TARVIK_TRY(held.add_value(group.slots.back()));
  }
  return {};
}

// The identity of a key value as value_key_text tells key values apart, for the kinds whose
// identity is one word or a text: an int and a whole float of the same value are one key, any
// other float is its bits (each has its own shortest text, every NaN one). Numerics, JSON,
// vectors and geometries have none.
struct KeyAtom {
  char tag = 0;
  std::uint64_t word = 0;
  std::string_view text;
  friend bool operator==(const KeyAtom&, const KeyAtom&) = default;
};

std::optional<KeyAtom> key_atom(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return KeyAtom{'n'};
    case Value::Kind::Bool: return KeyAtom{'b', v.as_bool() ? 1u : 0u};
    case Value::Kind::Int: return KeyAtom{'i', static_cast<std::uint64_t>(v.as_int())};
    case Value::Kind::Float: {
      double d = v.as_float();
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e15)
        return KeyAtom{'i', static_cast<std::uint64_t>(static_cast<std::int64_t>(d))};
      if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
      return KeyAtom{'f', std::bit_cast<std::uint64_t>(d)};
    }
    case Value::Kind::Text: return KeyAtom{'s', 0, v.as_text()};
    case Value::Kind::Date: return KeyAtom{'d', static_cast<std::uint64_t>(static_cast<std::int64_t>(v.as_date()))};
    case Value::Kind::Timestamp: return KeyAtom{'t', static_cast<std::uint64_t>(v.as_timestamp())};
    default: return std::nullopt;
  }
}

std::uint64_t hash_atoms(const std::vector<KeyAtom>& atoms) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (const auto& a : atoms) {
    std::uint64_t w = a.tag == 's' ? std::hash<std::string_view>{}(a.text) : a.word;
    h ^= w + 0x9e3779b97f4a7c15ULL + static_cast<std::uint64_t>(a.tag) + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  return h;
}

}  // namespace


struct GroupedProjection::State {
  State(ExecContext& c, const std::vector<OutputItem>& o, const GroupedInput& i) : ctx(c), outputs(o), in(i) {}

  ExecContext& ctx;
  const std::vector<OutputItem>& outputs;
  GroupedInput in;
  WindowRegistry windows;
  GroupingScope grouping;
  std::vector<Expr> keys;
  std::vector<AggregateCall> aggregates;
  std::vector<Expr> compiled;
  std::optional<Expr> having;
  std::vector<OrderValue> order;
  std::size_t width = 0;
  bool folds = false;
  bool any_distinct = false;  // a folded count(DISTINCT ...) among the aggregates
  // Every key is a column of the join's right side or a constant; then the group of each
  // right row, once found, is kept (by_right, npos while unknown).
  bool keyed_by_right = false;
  std::vector<std::size_t> by_right;

  std::vector<GroupEntry> groups;
  // How the group of a row's key values is found: by the one int key in a flat table (the
  // null group apart) while only ints and nulls have come; by the hash of the key values in a
  // flat table while each of them is of a kind whose identity is a word or a text; by key
  // text once any other value comes. Each step to the next puts every group found so far
  // into the next one's table.
  enum class Finder : std::uint8_t { Int, Hash, Text } finder = Finder::Int;
  std::unordered_map<std::string, std::size_t> by_key;
  // The groups, their rows' places and the values made for them.
  MemoryCharge held;
  // One list of key values and one key text serve every row; only a row that opens a group
  // gives its values away.
  std::vector<Value> key_values;
  std::string key_text;
  WordTable int_groups;
  std::size_t null_group = SIZE_MAX;
  // By hash: the first group of each hash, and each group's next of the same hash.
  WordTable hash_groups;
  std::vector<std::uint32_t> next_of_hash;
  std::vector<KeyAtom> atoms;

  void start(std::size_t key_count) { finder = key_count == 1 ? Finder::Int : Finder::Hash; }

  std::size_t open_group(bool& fresh) {
    fresh = true;
    groups.emplace_back();
    return groups.size() - 1;
  }
  std::size_t group_of_text(bool& fresh) {
    auto it = by_key.find(key_text);
    fresh = it == by_key.end();
    if (!fresh) return it->second;
    by_key.emplace(key_text, groups.size());
    return open_group(fresh);
  }
  // The group of one key value while the groups are found by int; none once a value that is
  // no int has moved them on.
  std::optional<std::size_t> group_of_int(const Value& key, bool& fresh) {
    if (key.kind() == Value::Kind::Int) {
      std::uint32_t& at = int_groups.at(static_cast<std::uint64_t>(key.as_int()), fresh);
      if (fresh) at = static_cast<std::uint32_t>(open_group(fresh));
      return at;
    }
    if (key.is_null()) {
      fresh = null_group == SIZE_MAX;
      if (fresh) null_group = open_group(fresh);
      return null_group;
    }
    int_groups = WordTable();
    to_hash();
    return std::nullopt;
  }
  // Puts the groups found so far into the table by hash, or by key text when a key value of
  // theirs has no word or text identity.
  void to_hash() {
    finder = Finder::Hash;
    hash_groups = WordTable(groups.size());
    next_of_hash.clear();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      std::optional<std::uint64_t> h = key_hash(groups[g].slots, key_count());
      if (!h) {
        to_text();
        return;
      }
      link_hash(*h, g);
    }
  }
  void to_text() {
    finder = Finder::Text;
    hash_groups = WordTable();
    next_of_hash.clear();
    std::string text;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      text.clear();
      for (std::size_t k = 0; k < key_count(); ++k) append_group_key(text, groups[g].slots.at(k));
      by_key.emplace(text, g);
    }
  }
  std::size_t key_count() const { return keys.size(); }
  // The hash of the first `count` values, or none when one has no word or text identity.
  std::optional<std::uint64_t> key_hash(const std::vector<Value>& values, std::size_t count) {
    atoms.clear();
    for (std::size_t k = 0; k < count; ++k) {
      auto a = key_atom(values[k]);
      if (!a) return std::nullopt;
      atoms.push_back(*a);
    }
    return hash_atoms(atoms);
  }
  void link_hash(std::uint64_t h, std::size_t g) {
    bool fresh = false;
    std::uint32_t& first = hash_groups.at(h, fresh);
    if (next_of_hash.size() <= g) next_of_hash.resize(g + 1, WordTable::kNone);
    next_of_hash[g] = fresh ? WordTable::kNone : first;
    first = static_cast<std::uint32_t>(g);
  }
  // The group of the key values `value_of(k)` while the groups are found by hash; none once a
  // value without word or text identity has moved them on to key texts.
  template <class F>
  std::optional<std::size_t> group_of_hash(F&& value_of, bool& fresh) {
    atoms.clear();
    for (std::size_t k = 0; k < key_count(); ++k) {
      auto a = key_atom(value_of(k));
      if (!a) {
        to_text();
        return std::nullopt;
      }
      atoms.push_back(*a);
    }
    const std::uint64_t h = hash_atoms(atoms);
    for (std::uint32_t g = hash_groups.find(h); g != WordTable::kNone; g = next_of_hash[g]) {
      const auto& slots = groups[g].slots;
      bool same = true;
      for (std::size_t k = 0; k < atoms.size() && same; ++k) same = key_atom(slots[k]) == atoms[k];
      if (same) {
        fresh = false;
        return g;
      }
    }
    const std::size_t g = open_group(fresh);
    link_hash(h, g);
    return g;
  }
  // The group of the key values `value_of(k)`, opened when `fresh`.
  template <class F>
  std::size_t group_of(F&& value_of, bool& fresh) {
    if (finder == Finder::Int)
      if (auto g = group_of_int(value_of(0), fresh)) return *g;
    if (finder == Finder::Hash)
      if (auto g = group_of_hash(value_of, fresh)) return *g;
    key_text.clear();
    for (std::size_t k = 0; k < key_count(); ++k) append_group_key(key_text, value_of(k));
    return group_of_text(fresh);
  }
};

namespace {

// Columns and constants: the expressions whose value is read, never computed.
bool read_only(const Expr& e) { return e.kind == ExprKind::Column || e.kind == ExprKind::Const; }

// A row in two parts, as a join gives it: column i is in the left part or after it in the
// right one; past both it is null.
struct RowParts {
  std::span<const Value> left, right;
  const Value& operator[](std::size_t i) const {
    static const Value null_value;
    if (i < left.size()) return left[i];
    i -= left.size();
    return i < right.size() ? right[i] : null_value;
  }
};

const Value& read_value(const Expr& e, const RowParts& row) {
  return e.kind == ExprKind::Column ? row[e.index] : e.value;
}

// What a new group costs: its entry, its key values and first row, its accumulators and
// its place in the table of groups.
std::size_t group_bytes(const GroupedProjection::State& s, const GroupEntry& group) {
  std::size_t n = sizeof(GroupEntry) + row_bytes(group.slots) + 64;
  if (group.first) n += row_bytes(*group.first);
  n += s.aggregates.size() * (sizeof(AggregateAccumulator) + sizeof(std::optional<SqlError>));
  if (s.finder == GroupedProjection::State::Finder::Text) n += s.key_text.capacity() + 48;
  if (s.finder == GroupedProjection::State::Finder::Hash) n += 24;
  return n;
}

// Adds the row to the group of its key values; the row's own copy goes into a group it opens
// only when `row_index` is none.
SqlResult<void> fold_row(GroupedProjection::State& s, const RowParts& row, std::optional<std::size_t> row_index,
                         std::optional<std::size_t> right) {
  constexpr auto npos = static_cast<std::size_t>(-1);
  std::size_t* known = nullptr;
  if (right && s.keyed_by_right) {
    if (*right >= s.by_right.size()) s.by_right.resize(*right + 1, npos);
    known = &s.by_right[*right];
  }
  bool fresh = false;
  std::size_t at = known ? *known : npos;
  if (at == npos && s.keys.empty()) {
    // Without keys every row is of the one group.
    at = s.groups.empty() ? s.open_group(fresh) : 0;
  } else if (at == npos) {
    at = s.group_of([&](std::size_t k) -> const Value& { return read_value(s.keys[k], row); }, fresh);
    if (known) *known = at;
  }
  GroupEntry& group = s.groups[at];
  if (fresh) {
    group.slots.reserve(s.keys.size() + s.aggregates.size());
    for (const auto& k : s.keys) group.slots.push_back(read_value(k, row));
    if (row_index) {
      group.rows.push_back(*row_index);
    } else {
      group.first.emplace(row.left.begin(), row.left.end());
      group.first->insert(group.first->end(), row.right.begin(), row.right.end());
    }
    group.folding.resize(s.aggregates.size());
    group.held.resize(s.aggregates.size());
    if (s.any_distinct) group.seen.resize(s.aggregates.size());
    TARVIK_TRY(s.held.add(group_bytes(s, group)));
  }
  static const Value null_value;
  for (std::size_t c = 0; c < s.aggregates.size(); ++c) {
    if (group.held[c]) continue;
    const AggregateCall& call = s.aggregates[c];
    const Value& v = call.args.empty() ? null_value : read_value(call.args[0], row);
    if (call.distinct) {
      if (v.is_null() || !group.seen[c].insert_one(v)) continue;
      TARVIK_TRY(s.held.add(value_bytes(v) + 32));
    }
    if (auto added = group.folding[c].accumulate(call.kind, v); !added) group.held[c] = std::move(added.error());
  }
  return {};
}

}  // namespace

GroupedProjection::GroupedProjection(ExecContext& ctx, const std::vector<OutputItem>& outputs,
                                     const GroupedInput& in)
    : state_(std::make_unique<State>(ctx, outputs, in)) {}

GroupedProjection::~GroupedProjection() = default;

bool GroupedProjection::folds() const { return state_->folds; }

bool GroupedProjection::columns_read(std::vector<bool>& read) const {
  const State& s = *state_;
  read.assign(s.width, false);
  if (!s.folds || !s.windows.calls.empty()) return false;
  bool known = true;
  for (const auto& k : s.keys) known = known && mark_columns_read(k, read);
  for (const auto& call : s.aggregates) {
    for (const auto& a : call.args) known = known && mark_columns_read(a, read);
    if (call.filter) known = known && mark_columns_read(*call.filter, read);
    if (call.direct_arg) known = known && mark_columns_read(*call.direct_arg, read);
    for (const auto& k : call.order) known = known && mark_columns_read(k.expr, read);
  }
  for (const auto& e : s.compiled) known = known && mark_columns_read(e, read);
  if (s.having) known = known && mark_columns_read(*s.having, read);
  for (const auto& o : s.order) known = known && (o.output || mark_columns_read(o.expr, read));
  return known;
}

SqlResult<void> GroupedProjection::prepare(const std::vector<ScopeColumn>& columns, std::size_t left_width) {
  State& s = *state_;
  s.width = columns.size();
  if (s.in.named_windows) s.windows.definitions = *s.in.named_windows;
  CompileScope scope = statement_scope(s.ctx, columns);
  s.keys = TARVIK_TRY(compile_keys(scope, *s.in.group_by, s.outputs, s.grouping));
  s.start(s.keys.size());

  s.grouping.aggregates = &s.aggregates;
  s.grouping.aggregate_slot_base = static_cast<std::uint32_t>(s.keys.size());
  CompileScope windowed = scope;
  windowed.windows = &s.windows;

  s.compiled.reserve(s.outputs.size());
  for (const auto& o : s.outputs) {
    if (o.column) {
      bool grouped = false;
      for (auto g : s.grouping.group_columns) grouped = grouped || g == *o.column;
      if (!grouped) return std::unexpected(not_grouped(columns[*o.column].name));
      s.compiled.push_back(Expr::of(ExprKind::Column, *o.column));
      continue;
    }
    s.compiled.push_back(TARVIK_TRY(compile_expr(windowed, s.grouping, *o.expr)));
  }
  if (s.in.having) s.having = TARVIK_TRY(compile_expr(scope, s.grouping, *s.in.having));
  for (const auto& item : *s.in.order_by) {
    OrderValue v;
    v.output = TARVIK_TRY(resolve_order_by_output(*item.expr, s.outputs, columns));
    if (!v.output) v.expr = TARVIK_TRY(compile_expr(windowed, s.grouping, *item.expr));
    s.order.push_back(std::move(v));
  }
  s.grouping.aggregates = nullptr;
  s.folds = true;
  for (const auto& k : s.keys) s.folds = s.folds && read_only(k);
  for (const auto& call : s.aggregates) {
    s.folds = s.folds && (streams(call) || counts_distinct(call)) && !call.filter && call.order.empty();
    for (const auto& a : call.args) s.folds = s.folds && read_only(a);
  }
  for (const auto& call : s.aggregates) s.any_distinct = s.any_distinct || call.distinct;
  s.keyed_by_right = left_width > 0 && !s.keys.empty();
  for (const auto& k : s.keys)
    s.keyed_by_right =
        s.keyed_by_right && (k.kind == ExprKind::Const || (k.kind == ExprKind::Column && k.index >= left_width));
  return {};
}

SqlResult<void> GroupedProjection::fold(std::span<const Value> left, std::span<const Value> right,
                                        std::optional<std::size_t> right_row) {
  return fold_row(*state_, RowParts{left, right}, std::nullopt, right_row);
}

SqlResult<void> GroupedProjection::add_rows(const RowSet& rows) {
  State& s = *state_;
  // The rows were read before they are grouped; the keys and aggregate arguments evaluated
  // for each may cost far more than the read, so the loops look at the interrupt too.
  if (s.folds) {
    for (std::size_t r = 0; r < rows.rows.size(); ++r) {
      TARVIK_TRY(check_interrupt());
      TARVIK_TRY(fold_row(s, RowParts{rows.rows[r], {}}, r, std::nullopt));
    }
    return {};
  }
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    TARVIK_TRY(check_interrupt());
    EvalInput row_in{rows.rows[r], s.ctx.params, {}};
    s.key_values.clear();
    s.key_values.reserve(s.keys.size());
    for (std::size_t k = 0; k < s.keys.size(); ++k) s.key_values.push_back(TARVIK_TRY(eval_expr(s.keys[k], row_in)));
    bool fresh = false;
    std::optional<std::size_t> at;
    if (s.keys.empty())
      at = s.groups.empty() ? s.open_group(fresh) : 0;
    else
      at = s.group_of([&](std::size_t k) -> const Value& { return s.key_values[k]; }, fresh);
    GroupEntry& group = s.groups[*at];
    if (fresh) {
      group.slots = std::exchange(s.key_values, {});
      TARVIK_TRY(s.held.add(group_bytes(s, group)));
    }
    // Each row's place among its group's rows.
    if ((r & 1023) == 0) TARVIK_TRY(s.held.add(1024 * sizeof(std::size_t)));
    group.rows.push_back(r);
  }
  return {};
}

SqlResult<std::vector<ProjectedRow>> GroupedProjection::finish(const RowSet& rows) {
  State& s = *state_;
  ExecContext& ctx = s.ctx;
  auto& groups = s.groups;
  // Without GROUP BY there is always exactly one group, even over no rows.
  if (s.keys.empty() && groups.empty()) {
    groups.emplace_back();
    if (s.folds) {
      groups.back().folding.resize(s.aggregates.size());
      groups.back().held.resize(s.aggregates.size());
    }
  }

  const std::vector<Value> null_row(s.width);
  auto representative = [&](const GroupEntry& g) -> const std::vector<Value>& {
    if (g.first) return *g.first;
    return g.rows.empty() ? null_row : rows.rows[g.rows.front()];
  };
  std::vector<GroupEntry> kept;
  for (auto& group : groups) {
    if (s.folds) {
      for (std::size_t c = 0; c < s.aggregates.size(); ++c) {
        if (group.held[c]) return std::unexpected(std::move(*group.held[c]));
        group.slots.push_back(TARVIK_TRY(group.folding[c].result(s.aggregates[c].kind)));
      }
    } else {
      TARVIK_TRY(compute_aggregates(ctx, rows, s.aggregates, group, s.held));
    }
    if (s.having &&
        !TARVIK_TRY(eval_condition(*s.having, EvalInput{representative(group), ctx.params, group.slots}))) {
      continue;
    }
    kept.push_back(std::move(group));
  }
  // Window calls see the kept groups, each one row, and read slots after keys and aggregates.
  if (!s.windows.calls.empty()) {
    auto base = static_cast<std::uint32_t>(s.keys.size() + s.aggregates.size());
    for (auto& e : s.compiled) rebase_window_slots(e, base);
    for (auto& o : s.order) {
      if (!o.output) rebase_window_slots(o.expr, base);
    }
    std::vector<WindowRow> wrows;
    wrows.reserve(kept.size());
    for (auto& g : kept) wrows.push_back(WindowRow{&representative(g), &g.slots});
    TARVIK_TRY(apply_window_functions(ctx, s.windows.calls, wrows));
  }
  std::vector<ProjectedRow> out;
  out.reserve(kept.size());
  for (const auto& group : kept) {
    EvalInput gin{representative(group), ctx.params, group.slots};
    ProjectedRow p;
    p.outputs.reserve(s.compiled.size());
    for (const auto& e : s.compiled) p.outputs.push_back(TARVIK_TRY(eval_expr(e, gin)));
    p.keys = TARVIK_TRY(eval_order_values(s.order, gin, p.outputs));
    TARVIK_TRY(s.held.add(projected_bytes(p)));
    out.push_back(std::move(p));
  }
  return out;
}

SqlResult<std::vector<ProjectedRow>> project_grouped(ExecContext& ctx, const RowSet& rows,
                                                     const std::vector<OutputItem>& outputs,
                                                     const GroupedInput& in,
                                                     std::vector<std::optional<DataType>>&) {
  GroupedProjection grouped(ctx, outputs, in);
  TARVIK_TRY(grouped.prepare(rows.columns));
  TARVIK_TRY(grouped.add_rows(rows));
  return grouped.finish(rows);
}

}  // namespace tarvik::core::select
