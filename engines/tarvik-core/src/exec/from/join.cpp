// Joining two row sets. The hash table only narrows the candidate pairs: the whole join
// condition is evaluated on every candidate, so the hash join and the nested loop keep the
// same rows in the same order (left rows in order, each followed by its matches in right order).

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "exec/from/join_terms.hpp"
#include "exec/word_table.hpp"
#include "tarvik-core/exec/from.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-sql/walk.hpp"

namespace tarvik::core {

namespace {

// Values that are equal under SQL = fall into one family and one key: ints, floats and
// numerics are compared as numbers.
enum class KeyFamily : std::uint8_t { None, Bool, Number, Text, Date, Timestamp };

struct JoinKey {
  enum class State : std::uint8_t { Key, Null, Unhashable } state = State::Key;
  KeyFamily family = KeyFamily::None;
};

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Whether `v` may be a key, and of which family.
JoinKey join_key_kind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return JoinKey{JoinKey::State::Null};
    case Value::Kind::Bool: return JoinKey{JoinKey::State::Key, KeyFamily::Bool};
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Numeric: return JoinKey{JoinKey::State::Key, KeyFamily::Number};
    case Value::Kind::Text: return JoinKey{JoinKey::State::Key, KeyFamily::Text};
    case Value::Kind::Date: return JoinKey{JoinKey::State::Key, KeyFamily::Date};
    case Value::Kind::Timestamp: return JoinKey{JoinKey::State::Key, KeyFamily::Timestamp};
    default: return JoinKey{JoinKey::State::Unhashable};
  }
}

// Whether every value at the key positions of `rows` allows hashing, each position's values of
// one family (`families`, shared by both sides); nulls are passed over.
bool hashable(const std::vector<std::vector<Value>>& rows, const std::vector<std::uint32_t>& positions,
              std::vector<KeyFamily>& families) {
  for (const auto& row : rows) {
    for (std::size_t p = 0; p < positions.size(); ++p) {
      JoinKey k = join_key_kind(row[positions[p]]);
      if (k.state == JoinKey::State::Null) continue;
      if (k.state == JoinKey::State::Unhashable || (families[p] != KeyFamily::None && families[p] != k.family))
        return false;
      families[p] = k.family;
    }
  }
  return true;
}

// The key word of a value of a family whose key is one word (not text), or none for null.
std::optional<std::uint64_t> key_word(const Value& v);

// One word for the values of a row at `positions`, equal for rows whose values are equal
// keys; none when a value is null. Rows of different keys may share it: it only finds the
// candidates, on which the condition is still evaluated.
std::optional<std::uint64_t> key_tuple_hash(std::span<const Value> row, const std::vector<std::uint32_t>& positions) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (auto pos : positions) {
    const Value& v = row[pos];
    std::uint64_t w = 0;
    if (v.kind() == Value::Kind::Text) {
      w = std::hash<std::string_view>{}(v.as_text());
    } else {
      auto word = key_word(v);
      if (!word) return std::nullopt;
      w = *word;
    }
    h ^= w + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  return h;
}

// The key word of a value of a family whose key is one word (not text), or none for null.
std::optional<std::uint64_t> key_word(const Value& v) {
  auto number = [](double d) {
    if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
    if (d == 0) d = 0;  // -0 and 0 are one key
    return std::bit_cast<std::uint64_t>(d);
  };
  switch (v.kind()) {
    case Value::Kind::Bool: return v.as_bool() ? '1' : '0';
    case Value::Kind::Int: return number(static_cast<double>(v.as_int()));
    case Value::Kind::Float: return number(v.as_float());
    case Value::Kind::Numeric: return number(v.as_numeric().to_f64());
    case Value::Kind::Date: return static_cast<std::uint64_t>(static_cast<std::int64_t>(v.as_date()));
    case Value::Kind::Timestamp: return static_cast<std::uint64_t>(v.as_timestamp());
    default: return std::nullopt;
  }
}

// Right rows by a one-word key in a flat table of slots, each a key beside its rows: the one
// row of a key that has one is in its slot, the rows of a key that has more are side by side
// in their order in one list, the slot telling where. A probe of a key of one row reads its
// slot alone, and a table larger than the caches costs it one miss.
class WordIndex {
 public:
  void build(const std::vector<std::optional<std::uint64_t>>& words) {
    std::size_t capacity = 16;
    while (capacity < words.size() * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    std::vector<std::uint32_t> slot_of_row(words.size(), kNone);
    // The slot of a row a few rows on is fetched while this one goes in.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i + kAhead < words.size() && words[i + kAhead]) prefetch(*words[i + kAhead]);
      if (!words[i]) continue;
      Slot& slot = slots_[slot_of(*words[i])];
      if (slot.count == 0) {
        slot.key = *words[i];
        slot.first = static_cast<std::uint32_t>(i);
      }
      ++slot.count;
      slot_of_row[i] = static_cast<std::uint32_t>(&slot - slots_.data());
    }
    // The keys of several rows take their places in the list, each slot pointing past its
    // place; the rows are then put there from the last back, which leaves it at its start.
    std::size_t listed = 0;
    for (Slot& slot : slots_) {
      if (slot.count < 2) continue;
      listed += slot.count;
      slot.first = static_cast<std::uint32_t>(listed);
    }
    rows_.resize(listed);
    for (std::size_t i = words.size(); i-- > 0;) {
      if (slot_of_row[i] == kNone) continue;
      Slot& slot = slots_[slot_of_row[i]];
      if (slot.count > 1) rows_[--slot.first] = static_cast<std::uint32_t>(i);
    }
  }
  // Starts fetching the slot where the key's probe begins.
  void prefetch(std::uint64_t key) const {
    const Slot* at = slots_.data() + (mix_word(key) & mask_);
#if defined(__x86_64__)
    // The compiler may drop a prefetch it sees no use for; this one it keeps.
    asm volatile("prefetcht0 %0" : : "m"(*at));
#else
    __builtin_prefetch(at);
#endif
  }
  // The rows of the key, in their order.
  std::span<const std::uint32_t> rows(std::uint64_t key) const {
    const Slot& slot = slots_[slot_of(key)];
    if (slot.count == 0) return {};
    if (slot.count == 1) return {&slot.first, 1};
    return {rows_.data() + slot.first, slot.count};
  }

 private:
  static constexpr std::uint32_t kNone = WordTable::kNone;
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t first = 0;  // the row, or the place of the rows in rows_
    std::uint32_t count = 0;  // 0 for an empty slot
  };
  std::size_t slot_of(std::uint64_t key) const {
    std::size_t slot = mix_word(key) & mask_;
    while (slots_[slot].count != 0 && slots_[slot].key != key) slot = (slot + 1) & mask_;
    return slot;
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<std::uint32_t> rows_;
};

// The right rows by key in a flat table: by the one word of a key pair of numbers, booleans,
// dates or timestamps, by a hash of the key values otherwise (several pairs, texts). Left keys
// are made as each left row is probed.
struct HashSide {
  std::vector<std::uint32_t> lpos, rpos;
  bool words = false;
  WordIndex index;

  // Calls `each(right row, whether it is the last candidate)` for the candidates of the left
  // row, in right order, while it gives true.
  template <class F>
  SqlResult<void> for_candidates(const std::vector<Value>& row, F&& each) {
    auto w = words ? key_word(row[lpos[0]]) : key_tuple_hash(row, lpos);
    if (!w) return {};
    const std::span<const std::uint32_t> rows = index.rows(*w);
    for (std::size_t k = 0; k < rows.size(); ++k)
      if (!TARVIK_TRY(each(rows[k], k + 1 == rows.size()))) break;
    return {};
  }
};

// Builds the hash table over the key values of the left and right rows (the rows themselves,
// or the keys computed for them), or gives none when the values do not allow hashing.
std::optional<HashSide> build_hash_side(const std::vector<std::vector<Value>>& left,
                                        const std::vector<std::vector<Value>>& right, const Pairs& pairs) {
  HashSide side;
  for (auto [l, r] : pairs) {
    side.lpos.push_back(l);
    side.rpos.push_back(r);
  }
  std::vector<KeyFamily> families(pairs.size(), KeyFamily::None);
  if (!hashable(left, side.lpos, families) || !hashable(right, side.rpos, families)) return std::nullopt;
  side.words = pairs.size() == 1 && families[0] != KeyFamily::Text;
  std::vector<std::optional<std::uint64_t>> words;
  words.reserve(right.size());
  for (const auto& row : right)
    words.push_back(side.words ? key_word(row[side.rpos[0]]) : key_tuple_hash(row, side.rpos));
  side.index.build(words);
  return side;
}

// The keys of a join on `=` of expressions (`a.k = b.k + 0`, `a.k::text = b.s`): each side's
// operands evaluated once for each of its rows, the values side by side as key rows.
struct ExpressionKeys {
  std::vector<std::vector<Value>> left, right;
  Pairs pairs;  // the key positions, the same on both sides
  MemoryCharge held;
};

// Evaluates the operands of every `=` of the condition whose one operand is over the left
// columns and the other over the right ones. Gives none when there is no such `=`, or when an
// operand fails for some row, or its keys would pass the statement's memory: the join is then
// made by the nested loop, which evaluates the condition on every pair and fails as it always
// did.
SqlResult<std::optional<ExpressionKeys>> expression_keys(ExecContext& ctx, const sql::Expr& condition,
                                                         const RowSet& left, const RowSet& right) {
  std::vector<Expr> lexprs, rexprs;
  for (const sql::Expr* term : sql::conjuncts(condition)) {
    auto* op = term->as<sql::BinaryOp>();
    if (!op || op->op != "=" || !op->schema.empty()) continue;
    const ColumnSide side_of = [&](const sql::ColumnRef& c) { return column_side(c, left.columns, right.columns); };
    const auto a = operand_side(*op->left, side_of);
    const auto b = operand_side(*op->right, side_of);
    if (!a || !b || *a == *b) continue;
    const sql::Expr& l = *a == 0 ? *op->left : *op->right;
    const sql::Expr& r = *a == 0 ? *op->right : *op->left;
    auto lc = compile_expr_ungrouped(statement_scope(ctx, left.columns), l);
    auto rc = compile_expr_ungrouped(statement_scope(ctx, right.columns), r);
    if (!lc || !rc) continue;
    lexprs.push_back(std::move(*lc));
    rexprs.push_back(std::move(*rc));
  }
  if (lexprs.empty()) return std::nullopt;
  ExpressionKeys keys;
  for (std::uint32_t p = 0; p < lexprs.size(); ++p) keys.pairs.emplace_back(p, p);
  auto evaluate = [&](const std::vector<Expr>& exprs, const std::vector<std::vector<Value>>& rows,
                      std::vector<std::vector<Value>>& out) -> SqlResult<bool> {
    out.reserve(rows.size());
    for (const auto& row : rows) {
      TARVIK_TRY(check_interrupt());
      std::vector<Value> key;
      key.reserve(exprs.size());
      for (const Expr& e : exprs) {
        auto v = eval_expr(e, EvalInput{row, ctx.params, {}});
        if (!v) return false;
        key.push_back(std::move(*v));
      }
      if (!keys.held.add(sizeof(std::vector<Value>)) || !keys.held.add_row(key)) return false;
      out.push_back(std::move(key));
    }
    return true;
  };
  if (!TARVIK_TRY(evaluate(lexprs, left.rows, keys.left)) || !TARVIK_TRY(evaluate(rexprs, right.rows, keys.right)))
    return std::nullopt;
  return std::optional<ExpressionKeys>(std::move(keys));
}

// The join condition when it is one `=` of a left and a right column: over two ints its
// value is their equality, with nothing to evaluate.
struct ColumnEquality {
  std::uint32_t left = 0, right = 0;  // positions in the left row and in the right row
};
std::optional<ColumnEquality> column_equality(const std::optional<Expr>& e, std::size_t left_width) {
  if (!e || e->kind != ExprKind::Binary || e->op != BinOp::Eq) return std::nullopt;
  const Expr& a = e->children[0];
  const Expr& b = e->children[1];
  if (a.kind != ExprKind::Column || b.kind != ExprKind::Column) return std::nullopt;
  auto lw = static_cast<std::uint32_t>(left_width);
  if (a.index < lw && b.index >= lw) return ColumnEquality{a.index, b.index - lw};
  if (b.index < lw && a.index >= lw) return ColumnEquality{b.index, a.index - lw};
  return std::nullopt;
}

}  // namespace

// The joined rows one join may hold at once. Past it the statement fails rather than taking the
// server's memory: a cross join of two modest tables reaches billions of rows. A join whose
// rows go straight to a sink (a count, an aggregate, a filter) holds none; the sink keeps the
// same bound on the rows it holds.
SqlError too_many_joined_rows() {
  return SqlError::make(sqlstate::program_limit_exceeded,
                        "a join would hold more than " + std::to_string(kMaxJoinedRows) + " rows in memory");
}

namespace {
thread_local std::uint64_t pairs_considered = 0;
}  // namespace

std::uint64_t join_pairs_considered() { return pairs_considered; }

SqlResult<RowSet> execute_join(ExecContext& ctx, RowSet left, RowSet right, const sql::Expr* condition,
                               JoinKind kind, JoinedRows* sink, ConditionFailure failure) {
  if (!left.columns.empty() && !right.columns.empty()) {
    for (const auto& r : right.columns)
      for (const auto& l : left.columns)
        if (r.relation == l.relation)
          return std::unexpected(SqlError::make(sqlstate::duplicate_alias, "table name \"" + r.relation + "\" specified more than once"));
  }

  RowSet out;
  out.columns = left.columns;
  out.columns.insert(out.columns.end(), right.columns.begin(), right.columns.end());
  out.types = left.types;
  out.types.insert(out.types.end(), right.types.begin(), right.types.end());

  std::optional<Expr> compiled;
  if (condition) {
    auto c = compile_expr_ungrouped(statement_scope(ctx, out.columns), *condition);
    if (c)
      compiled = std::move(*c);
    else if (failure == ConditionFailure::Fails)
      return std::unexpected(std::move(c.error()));
  }
  Pairs pairs;
  if (compiled) join_equality_keys(*condition, left.columns, right.columns, pairs);

  std::optional<HashSide> hash;
  std::optional<ExpressionKeys> keys;
  if (!pairs.empty()) {
    hash = build_hash_side(left.rows, right.rows, pairs);
  } else if (compiled) {
    keys = TARVIK_TRY(expression_keys(ctx, *condition, left, right));
    if (keys) hash = build_hash_side(keys->left, keys->right, keys->pairs);
    if (!hash) keys.reset();
  }
  // The hash table: a word and a place per right row.
  MemoryCharge hash_held;
  if (hash) TARVIK_TRY(hash_held.add(right.rows.size() * 16));
  const std::optional<ColumnEquality> equality = column_equality(compiled, left.columns.size());

  const std::size_t width = left.columns.size() + right.columns.size();
  RowFeedShape shape{out.columns, out.types, left.columns.size()};
  shape.kept_bound = kMaxJoinedRows;
  shape.past_bound = too_many_joined_rows();
  const bool streaming = sink && sink->open(shape);
  // Set when the sink wants no more rows: the join ends there.
  bool stopped = false;
  if (hash && !streaming) out.rows.reserve(left.rows.size());
  std::vector<Value> joined;
  // Whether the pair meets the condition; `joined` is made (when `make`) or already holds it
  // when the condition has to be evaluated.
  auto holds = [&](const std::vector<Value>& l, const std::vector<Value>& r, bool make) -> SqlResult<bool> {
    if (equality && equality->left < l.size() && equality->right < r.size()) {
      const Value& a = l[equality->left];
      const Value& b = r[equality->right];
      if (a.kind() == Value::Kind::Int && b.kind() == Value::Kind::Int) return a.as_int() == b.as_int();
    }
    if (make) {
      joined.resize(l.size() + r.size());
      std::copy(l.begin(), l.end(), joined.begin());
      std::copy(r.begin(), r.end(), joined.begin() + static_cast<std::ptrdiff_t>(l.size()));
    }
    auto kept = eval_condition(*compiled, EvalInput{joined, ctx.params, {}});
    if (!kept && failure == ConditionFailure::KeepsRow) return true;
    return kept;
  };
  // The left row's values are moved into its last candidate pair instead of copied (the left
  // set is this join's own); a pair that fails the condition gives them back, for the padded
  // row of a LEFT join. A sink is given the two rows as they are; a condition that has to be
  // evaluated sees them joined in one list kept from pair to pair, whose values are assigned
  // over.
  auto consider = [&](std::vector<Value>& l, std::size_t ri, bool last) -> SqlResult<bool> {
    TARVIK_TRY(check_interrupt());
    ++pairs_considered;
    const std::vector<Value>& r = right.rows[ri];
    if (streaming) {
      if (compiled && !TARVIK_TRY(holds(l, r, true))) return false;
      stopped = !TARVIK_TRY(sink->row(l, r, ri));
      return true;
    }
    joined.clear();
    joined.reserve(width);
    if (last)
      joined.insert(joined.end(), std::make_move_iterator(l.begin()), std::make_move_iterator(l.end()));
    else
      joined.insert(joined.end(), l.begin(), l.end());
    joined.insert(joined.end(), r.begin(), r.end());
    if (compiled && !TARVIK_TRY(holds(joined, r, false))) {
      if (last) std::move(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(l.size()), l.begin());
      return false;
    }
    if (out.rows.size() == kMaxJoinedRows) [[unlikely]]
      return std::unexpected(too_many_joined_rows());
    TARVIK_TRY(out.held.add_row(joined));
    out.rows.push_back(std::move(joined));
    joined = {};
    return true;
  };

  for (std::size_t li = 0; li < left.rows.size(); ++li) {
    auto& l = left.rows[li];
    bool matched = false;
    if (hash) {
      TARVIK_TRY(hash->for_candidates(keys ? keys->left[li] : l, [&](std::size_t ri, bool last) -> SqlResult<bool> {
        matched |= TARVIK_TRY(consider(l, ri, last));
        return !stopped;
      }));
    } else {
      for (std::size_t ri = 0; ri < right.rows.size() && !stopped; ++ri)
        matched |= TARVIK_TRY(consider(l, ri, ri + 1 == right.rows.size()));
    }
    if (stopped) break;
    if (kind == JoinKind::Left && !matched) {
      std::vector<Value> padded = std::move(l);
      padded.resize(width);
      if (streaming) {
        if (!TARVIK_TRY(sink->row(padded, {}, std::nullopt))) break;
      } else {
        TARVIK_TRY(out.held.add_row(padded));
        out.rows.push_back(std::move(padded));
      }
    }
    // Let the row go while it is still in the cache, not in a walk over them all at the end.
    std::vector<Value>().swap(l);
  }
  return out;
}

namespace {

// The family of a column type whose values all hash as keys, or none.
std::optional<KeyFamily> word_family(const std::optional<DataType>& type) {
  if (!type) return std::nullopt;
  switch (*type) {
    case DataType::Bool: return KeyFamily::Bool;
    case DataType::Int:
    case DataType::Float:
    case DataType::Numeric: return KeyFamily::Number;
    case DataType::Date: return KeyFamily::Date;
    case DataType::Timestamp: return KeyFamily::Timestamp;
    case DataType::Text: return KeyFamily::Text;
    default: return std::nullopt;
  }
}

// A hash join that takes its left rows one at a time from the left item as it reads them, so
// that they are never all kept: each is probed against the right rows by its key word and
// paired with its matches in right order (then, in a LEFT join, padded when it has none), as
// execute_join pairs a kept left row. It takes the rows only when the join has equalities of
// left and right columns whose left column types hash as keys and whose right values are all
// of those families; otherwise it declines, and the left rows are kept and joined as usual,
// which also reports the errors the join finds.
class ProbedJoin final : public JoinedRows {
 public:
  ProbedJoin(ExecContext& ctx, RowSet& right, const sql::Expr& condition, JoinKind kind, JoinedRows* sink,
             bool filtered)
      : ctx_(ctx), right_(right), condition_(condition), kind_(kind), sink_(sink), filtered_(filtered) {}

  bool open(const RowFeedShape& left) override {
    for (const auto& r : right_.columns)
      for (const auto& l : left.columns)
        if (r.relation == l.relation) return false;
    out_.columns = left.columns;
    out_.columns.insert(out_.columns.end(), right_.columns.begin(), right_.columns.end());
    out_.types = left.types;
    out_.types.resize(left.columns.size());
    out_.types.insert(out_.types.end(), right_.types.begin(), right_.types.end());
    auto c = compile_expr_ungrouped(statement_scope(ctx_, out_.columns), condition_);
    if (!c) return false;
    compiled_ = std::move(*c);
    Pairs pairs;
    join_equality_keys(condition_, left.columns, right_.columns, pairs);
    if (pairs.empty()) return false;
    std::vector<std::uint32_t> rpos;
    for (auto [l, r] : pairs) {
      if (l >= left.types.size()) return false;
      const auto family = word_family(left.types[l]);
      if (!family) return false;
      families_.push_back(*family);
      lpos_.push_back(l);
      rpos.push_back(r);
    }
    std::vector<KeyFamily> families = families_;
    if (!hashable(right_.rows, rpos, families)) return false;
    words_ = pairs.size() == 1 && families_[0] != KeyFamily::Text;
    equality_ = column_equality(compiled_, left.columns.size());
    // The condition is one `=` of an int column and right values that are all ints: the ints
    // themselves are the keys, so that a row found under a left int is a match, with nothing
    // of the right row to check.
    ints_ = equality_ && pairs.size() == 1 && equality_->left == lpos_[0] && equality_->right == rpos[0] &&
            left.types[lpos_[0]] == DataType::Int &&
            std::all_of(right_.rows.begin(), right_.rows.end(), [&](const std::vector<Value>& row) {
              const Value::Kind k = row[rpos[0]].kind();
              return k == Value::Kind::Int || k == Value::Kind::Null;
            });
    std::vector<std::optional<std::uint64_t>> words;
    words.reserve(right_.rows.size());
    for (const auto& row : right_.rows) {
      if (ints_) {
        const Value& v = row[rpos[0]];
        words.push_back(v.kind() == Value::Kind::Int ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v.as_int()))
                                                     : std::nullopt);
      } else {
        words.push_back(words_ ? key_word(row[rpos[0]]) : key_tuple_hash(row, rpos));
      }
    }
    index_.build(words);
    if (equality_ && !ints_) {
      // The right ints of the equality side by side, so that a candidate is checked without
      // reaching into its row.
      right_ints_.resize(right_.rows.size());
      right_is_int_.resize(right_.rows.size());
      for (std::size_t i = 0; i < right_.rows.size(); ++i) {
        const Value& v = right_.rows[i][equality_->right];
        right_is_int_[i] = v.kind() == Value::Kind::Int;
        if (right_is_int_[i]) right_ints_[i] = v.as_int();
      }
    }
    left_width_ = left.columns.size();
    RowFeedShape shape{out_.columns, out_.types, left_width_};
    shape.kept_bound = kMaxJoinedRows;
    shape.past_bound = too_many_joined_rows();
    shape.filtered = filtered_;
    streaming_ = sink_ && sink_->open(shape);
    taken_ = true;
    return true;
  }

  SqlResult<bool> row(std::span<const Value> left, std::span<const Value>, std::optional<std::size_t>) override {
    if (!(ints_ && streaming_)) return join_row(left, nullptr);
    // Over int keys each row waits behind the next few, so that the slot of its key, and then
    // the place of its first right row, are fetched while the rows after it are read.
    if (held_count_ == kHeld) {
      if (!TARVIK_TRY(release_oldest())) return false;
    }
    Held& h = held_[(held_head_ + held_count_) % kHeld];
    ++held_count_;
    if (copied_.empty()) {
      for (std::size_t i = 0; i < left.size(); ++i)
        if (read_.size() != left.size() || read_[i]) copied_.push_back(i);
      for (auto& held : held_) held.row.resize(left.size());
    }
    for (const std::size_t i : copied_) h.row[i] = left[i];
    h.probed = left[lpos_[0]].kind() == Value::Kind::Int;
    h.looked_up = false;
    if (h.probed) {
      h.key = static_cast<std::uint64_t>(left[lpos_[0]].as_int());
      index_.prefetch(h.key);
    }
    if (held_count_ > kLookedUpAfter) {
      Held& before = held_[(held_head_ + held_count_ - 1 - kLookedUpAfter) % kHeld];
      if (before.probed && !before.looked_up) {
        before.found = index_.rows(before.key);
        before.looked_up = true;
        if (!before.found.empty()) __builtin_prefetch(&right_.rows[before.found[0]]);
      }
    }
    return true;
  }

  // Joins the rows still held back (see row), unless the join stopped or failed.
  SqlResult<void> finish() {
    while (held_count_ > 0 && !stopped_ && !failed_) {
      if (!TARVIK_TRY(release_oldest())) break;
    }
    return {};
  }

 private:
  // A left row held back, with the columns read copied, and its key's rows once looked up.
  struct Held {
    std::vector<Value> row;
    bool probed = false;
    bool looked_up = false;
    std::uint64_t key = 0;
    std::span<const std::uint32_t> found;
  };
  // How many rows wait, and how many come after a row before its slot is read: a row's read
  // takes about as long as one fetch from memory, and a few fetches go on at once.
  static constexpr std::size_t kHeld = 8;
  static constexpr std::size_t kLookedUpAfter = 4;

  SqlResult<bool> release_oldest() {
    Held& h = held_[held_head_];
    held_head_ = (held_head_ + 1) % kHeld;
    --held_count_;
    if (h.probed && !h.looked_up) {
      h.found = index_.rows(h.key);
      h.looked_up = true;
    }
    auto joined = join_row(h.row, h.probed ? &h.found : nullptr);
    if (!joined) failed_ = true;
    return joined;
  }

  // Joins one left row; `found` (or null) holds the rows of its int key, already looked up.
  SqlResult<bool> join_row(std::span<const Value> left, const std::span<const std::uint32_t>* found) {
    bool matched = false;
    bool null = false, foreign = false;
    for (std::size_t p = 0; p < lpos_.size(); ++p) {
      const JoinKey kind = join_key_kind(left[lpos_[p]]);
      null = null || kind.state == JoinKey::State::Null;
      foreign = foreign || (kind.state == JoinKey::State::Key && kind.family != families_[p]) ||
                kind.state == JoinKey::State::Unhashable;
    }
    if (ints_ && left[lpos_[0]].kind() == Value::Kind::Int) {
      const auto w = static_cast<std::uint64_t>(left[lpos_[0]].as_int());
      for (const std::uint32_t r : found ? *found : index_.rows(w)) {
        if (stopped_) break;
        TARVIK_TRY(check_interrupt());
        TARVIK_TRY(pass(left, right_.rows[r], r, false));
        matched = true;
      }
    } else if (!null && !foreign && !ints_) {
      const std::uint64_t w = words_ ? *key_word(left[lpos_[0]]) : *key_tuple_hash(left, lpos_);
      for (const std::uint32_t r : index_.rows(w)) {
        if (stopped_) break;
        matched |= TARVIK_TRY(consider(left, r));
      }
    } else if (!null) {
      // A value outside its column's family (or, over int keys, any value that is not an int):
      // every right row is a candidate.
      for (std::size_t r = 0; r < right_.rows.size() && !stopped_; ++r) matched |= TARVIK_TRY(consider(left, r));
    }
    if (stopped_) return false;
    if (kind_ == JoinKind::Left && !matched) {
      if (streaming_) return sink_->row(left, {}, std::nullopt);
      std::vector<Value> padded(left.begin(), left.end());
      padded.resize(out_.columns.size());
      TARVIK_TRY(keep(std::move(padded)));
    }
    return true;
  }

 public:
  // The left columns read: the key, the condition's, and those the sink reads of its rows.
  const std::vector<bool>* columns_read() const override {
    if (!streaming_) return nullptr;
    const std::vector<bool>* after = sink_->columns_read();
    if (!after) return nullptr;
    read_.assign(left_width_, false);
    for (std::size_t i = 0; i < left_width_ && i < after->size(); ++i) read_[i] = (*after)[i];
    for (auto p : lpos_) read_[p] = true;
    if (!mark_left_columns(compiled_)) return nullptr;
    return &read_;
  }

  bool taken() const { return taken_; }
  RowSet& joined() { return out_; }

 private:
  SqlResult<bool> consider(std::span<const Value> left, std::size_t ri) {
    TARVIK_TRY(check_interrupt());
    const std::vector<Value>& right = right_.rows[ri];
    bool made = false;
    if (ints_ || !(equality_ && right_is_int_[ri] && left[equality_->left].kind() == Value::Kind::Int)) {
      make(left, right);
      made = true;
      if (!TARVIK_TRY(eval_condition(compiled_, EvalInput{joined_, ctx_.params, {}}))) return false;
    } else if (left[equality_->left].as_int() != right_ints_[ri]) {
      return false;
    }
    TARVIK_TRY(pass(left, right, ri, made));
    return true;
  }
  // A pair that meets the condition, to the sink or kept; `made` when joined_ holds it.
  SqlResult<void> pass(std::span<const Value> left, const std::vector<Value>& right, std::size_t ri, bool made) {
    if (streaming_) {
      stopped_ = !TARVIK_TRY(sink_->row(left, right, ri));
      return {};
    }
    if (!made) make(left, right);
    TARVIK_TRY(keep(std::move(joined_)));
    joined_ = {};
    return {};
  }
  bool mark_left_columns(const Expr& e) const {
    if (e.kind == ExprKind::Subquery) return false;
    if (e.kind == ExprKind::Column && e.index < left_width_) read_[e.index] = true;
    for (const auto& c : e.children)
      if (!mark_left_columns(c)) return false;
    return true;
  }
  void make(std::span<const Value> left, const std::vector<Value>& right) {
    joined_.resize(left.size() + right.size());
    std::copy(left.begin(), left.end(), joined_.begin());
    std::copy(right.begin(), right.end(), joined_.begin() + static_cast<std::ptrdiff_t>(left.size()));
  }
  SqlResult<void> keep(std::vector<Value> row) {
    if (out_.rows.size() == kMaxJoinedRows) [[unlikely]]
      return std::unexpected(too_many_joined_rows());
    TARVIK_TRY(out_.held.add_row(row));
    out_.rows.push_back(std::move(row));
    return {};
  }

  ExecContext& ctx_;
  RowSet& right_;
  const sql::Expr& condition_;
  JoinKind kind_;
  JoinedRows* sink_;
  bool filtered_;
  RowSet out_;
  Expr compiled_;
  std::optional<ColumnEquality> equality_;
  std::vector<KeyFamily> families_;
  std::vector<std::uint32_t> lpos_;
  bool words_ = false;
  bool ints_ = false;  // keyed on the right ints themselves (see open)
  std::size_t left_width_ = 0;
  WordIndex index_;
  std::vector<std::int64_t> right_ints_;
  std::vector<std::uint8_t> right_is_int_;
  std::vector<Value> joined_;
  bool taken_ = false;
  bool streaming_ = false;
  bool stopped_ = false;
  bool failed_ = false;
  mutable std::vector<bool> read_;
  std::array<Held, kHeld> held_;
  std::size_t held_head_ = 0, held_count_ = 0;
  std::vector<std::size_t> copied_;  // the left columns a held row copies
};

}  // namespace

SqlResult<RowSet> probe_join(ExecContext& ctx, const sql::TableRef& left_item, const PushedFilters& pushed,
                             RowSet right, const sql::Expr& condition, JoinKind kind, JoinedRows* sink,
                             bool filtered) {
  ProbedJoin probe(ctx, right, condition, kind, sink, filtered);
  auto left = open_pushed_item(ctx, left_item, pushed, &probe);
  // The rows held back came before whatever ended the read; their errors come first.
  if (probe.taken()) TARVIK_TRY(probe.finish());
  if (!left) return std::unexpected(std::move(left.error()));
  if (probe.taken()) return std::move(probe.joined());
  return execute_join(ctx, std::move(*left), std::move(right), &condition, kind, sink);
}

}  // namespace tarvik::core
