// Joining two row sets. The hash table only narrows the candidate pairs: the whole join
// condition is evaluated on every candidate, so the hash join and the nested loop keep the
// same rows in the same order (left rows in order, each followed by its matches in right order).

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "tarvik-core/exec/from.hpp"
#include "tarvik-core/exec/statement_interrupt.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace {

// Values that are equal under SQL = fall into one family and one key: ints, floats and
// numerics are compared as numbers.
enum class KeyFamily : std::uint8_t { None, Bool, Number, Text, Date, Timestamp };

struct JoinKey {
  enum class State : std::uint8_t { Key, Null, Unhashable } state = State::Key;
  KeyFamily family = KeyFamily::None;
};

void append_u64(std::string& out, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

// Appends the key of `v` to `out`; the family tells what kind of key it was.
JoinKey join_key_of_value(const Value& v, std::string& out) {
  auto number = [&](double d) {
    if (std::isnan(d)) d = std::numeric_limits<double>::quiet_NaN();
    if (d == 0) d = 0;  // -0 and 0 are one key
    append_u64(out, std::bit_cast<std::uint64_t>(d));
    return JoinKey{JoinKey::State::Key, KeyFamily::Number};
  };
  switch (v.kind()) {
    case Value::Kind::Null:
      return JoinKey{JoinKey::State::Null};
    case Value::Kind::Bool:
      out.push_back(v.as_bool() ? '1' : '0');
      return JoinKey{JoinKey::State::Key, KeyFamily::Bool};
    case Value::Kind::Int:
      return number(static_cast<double>(v.as_int()));
    case Value::Kind::Float:
      return number(v.as_float());
    case Value::Kind::Numeric:
      return number(v.as_numeric().to_f64());
    case Value::Kind::Text:
      append_u64(out, v.as_text().size());
      out += v.as_text();
      return JoinKey{JoinKey::State::Key, KeyFamily::Text};
    case Value::Kind::Date:
      append_u64(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(v.as_date())));
      return JoinKey{JoinKey::State::Key, KeyFamily::Date};
    case Value::Kind::Timestamp:
      append_u64(out, static_cast<std::uint64_t>(v.as_timestamp()));
      return JoinKey{JoinKey::State::Key, KeyFamily::Timestamp};
    default:
      return JoinKey{JoinKey::State::Unhashable};
  }
}

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// What join_key_of_value tells of `v`, without making its key.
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

// The key of one row's values at `positions` into `key`; false when a value is null.
bool key_tuple(const std::vector<Value>& row, const std::vector<std::uint32_t>& positions, std::string& key) {
  key.clear();
  for (auto pos : positions)
    if (join_key_of_value(row[pos], key).state == JoinKey::State::Null) return false;
  return true;
}

// A key of one value is at most eight bytes: it is kept as a number.
std::uint64_t word_of(const std::string& key) {
  std::uint64_t w = 0;
  std::memcpy(&w, key.data(), std::min<std::size_t>(key.size(), 8));
  return w;
}

// The right rows by key: by one word when the join has one key pair of numbers, booleans,
// dates or timestamps, by key text otherwise. Left keys are made as each left row is probed.
struct HashSide {
  std::vector<std::uint32_t> lpos, rpos;
  bool words = false;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_word;
  std::unordered_map<std::string, std::vector<std::size_t>> by_text;
  std::string key;  // kept from row to row

  // The candidates of the left row, or null.
  const std::vector<std::size_t>* candidates(const std::vector<Value>& row) {
    if (!key_tuple(row, lpos, key)) return nullptr;
    if (words) {
      auto it = by_word.find(word_of(key));
      return it == by_word.end() ? nullptr : &it->second;
    }
    auto it = by_text.find(key);
    return it == by_text.end() ? nullptr : &it->second;
  }
};

// Builds the hash table, or gives none when the values do not allow hashing.
std::optional<HashSide> build_hash_side(const RowSet& left, const RowSet& right, const Pairs& pairs) {
  HashSide side;
  for (auto [l, r] : pairs) {
    side.lpos.push_back(l);
    side.rpos.push_back(r);
  }
  std::vector<KeyFamily> families(pairs.size(), KeyFamily::None);
  if (!hashable(left.rows, side.lpos, families) || !hashable(right.rows, side.rpos, families)) return std::nullopt;
  side.words = pairs.size() == 1 && families[0] != KeyFamily::Text;
  for (std::size_t i = 0; i < right.rows.size(); ++i) {
    if (!key_tuple(right.rows[i], side.rpos, side.key)) continue;
    if (side.words)
      side.by_word[word_of(side.key)].push_back(i);
    else
      side.by_text[side.key].push_back(i);
  }
  return side;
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
  if (!pairs.empty()) hash = build_hash_side(left, right, pairs);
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
    out.rows.push_back(std::move(joined));
    joined = {};
    return true;
  };

  for (std::size_t li = 0; li < left.rows.size(); ++li) {
    auto& l = left.rows[li];
    bool matched = false;
    if (hash) {
      if (const auto* candidates = hash->candidates(l)) {
        for (std::size_t c = 0; c < candidates->size() && !stopped; ++c)
          matched |= TARVIK_TRY(consider(l, (*candidates)[c], c + 1 == candidates->size()));
      }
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
        out.rows.push_back(std::move(padded));
      }
    }
    // Let the row go while it is still in the cache, not in a walk over them all at the end.
    std::vector<Value>().swap(l);
  }
  return out;
}

}  // namespace tarvik::core
