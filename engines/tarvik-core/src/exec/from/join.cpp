// Joining two row sets. The hash table only narrows the candidate pairs: the whole join
// condition is evaluated on every candidate, so the hash join and the nested loop keep the
// same rows in the same order (left rows in order, each followed by its matches in right order).

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "tarvik-core/exec/from.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "vellistor/try.hpp"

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

// The key tuple of one row's values at `positions`; none when a value is null. `families`
// records the family seen per pair: a value of another family, or an unhashable one, makes
// the whole join fall back to the nested loop (`ok` cleared).
std::optional<std::string> key_tuple(const std::vector<Value>& row, const std::vector<std::uint32_t>& positions,
                                     std::vector<KeyFamily>& families, bool& ok) {
  std::string key;
  bool null = false;
  for (std::size_t p = 0; p < positions.size(); ++p) {
    JoinKey k = join_key_of_value(row[positions[p]], key);
    if (k.state == JoinKey::State::Null) {
      null = true;
      continue;
    }
    if (k.state == JoinKey::State::Unhashable || (families[p] != KeyFamily::None && families[p] != k.family)) {
      ok = false;
      return std::nullopt;
    }
    families[p] = k.family;
  }
  if (null) return std::nullopt;
  return key;
}

struct HashSide {
  std::unordered_map<std::string, std::vector<std::size_t>> table;
  std::vector<std::optional<std::string>> left_keys;  // per left row
};

// Builds the hash table, or gives none when the values do not allow hashing.
std::optional<HashSide> build_hash_side(const RowSet& left, const RowSet& right, const Pairs& pairs) {
  std::vector<std::uint32_t> lpos, rpos;
  for (auto [l, r] : pairs) {
    lpos.push_back(l);
    rpos.push_back(r);
  }
  std::vector<KeyFamily> families(pairs.size(), KeyFamily::None);
  bool ok = true;
  HashSide side;
  side.left_keys.reserve(left.rows.size());
  for (const auto& row : left.rows) {
    side.left_keys.push_back(key_tuple(row, lpos, families, ok));
    if (!ok) return std::nullopt;
  }
  for (std::size_t i = 0; i < right.rows.size(); ++i) {
    auto key = key_tuple(right.rows[i], rpos, families, ok);
    if (!ok) return std::nullopt;
    if (key) side.table[std::move(*key)].push_back(i);
  }
  return side;
}

}  // namespace

SqlResult<RowSet> execute_join(ExecContext& ctx, RowSet left, RowSet right, const sql::Expr* condition,
                               JoinKind kind, JoinedRows* sink) {
  if (!left.columns.empty() && !right.columns.empty()) {
    for (const auto& r : right.columns)
      for (const auto& l : left.columns)
        if (r.relation == l.relation)
          return std::unexpected(SqlError::make("42712", "table name \"" + r.relation + "\" specified more than once"));
  }
  Pairs pairs;
  if (condition) join_equality_keys(*condition, left.columns, right.columns, pairs);

  RowSet out;
  out.columns = left.columns;
  out.columns.insert(out.columns.end(), right.columns.begin(), right.columns.end());
  out.types = left.types;
  out.types.insert(out.types.end(), right.types.begin(), right.types.end());

  std::optional<Expr> compiled;
  if (condition) compiled = TARVIK_TRY(compile_expr_ungrouped(statement_scope(ctx, out.columns), *condition));

  std::optional<HashSide> hash;
  if (!pairs.empty()) hash = build_hash_side(left, right, pairs);

  const std::size_t width = left.columns.size() + right.columns.size();
  const bool streaming = sink && sink->open(out.columns, out.types);
  if (hash && !streaming) out.rows.reserve(left.rows.size());
  std::vector<Value> joined;
  // The left row's values are moved into its last candidate pair instead of copied (the left
  // set is this join's own); a pair that fails the condition gives them back, for the padded
  // row of a LEFT join. Rows given to a sink are made in one list kept from pair to pair,
  // whose values are assigned over.
  auto consider = [&](std::vector<Value>& l, const std::vector<Value>& r, bool last) -> SqlResult<bool> {
    if (streaming) {
      joined.resize(l.size() + r.size());
      std::copy(l.begin(), l.end(), joined.begin());
      std::copy(r.begin(), r.end(), joined.begin() + static_cast<std::ptrdiff_t>(l.size()));
      if (compiled && !TARVIK_TRY(eval_condition(*compiled, EvalInput{joined, ctx.params, {}}))) return false;
      sink->row(joined);
      return true;
    }
    joined.clear();
    joined.reserve(width);
    if (last)
      joined.insert(joined.end(), std::make_move_iterator(l.begin()), std::make_move_iterator(l.end()));
    else
      joined.insert(joined.end(), l.begin(), l.end());
    joined.insert(joined.end(), r.begin(), r.end());
    if (compiled && !TARVIK_TRY(eval_condition(*compiled, EvalInput{joined, ctx.params, {}}))) {
      if (last) std::move(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(l.size()), l.begin());
      return false;
    }
    out.rows.push_back(std::move(joined));
    joined = {};
    return true;
  };

  for (std::size_t li = 0; li < left.rows.size(); ++li) {
    auto& l = left.rows[li];
    bool matched = false;
    if (hash) {
      const auto& key = hash->left_keys[li];
      if (key) {
        if (auto it = hash->table.find(*key); it != hash->table.end()) {
          const auto& candidates = it->second;
          for (std::size_t c = 0; c < candidates.size(); ++c)
            matched |= TARVIK_TRY(consider(l, right.rows[candidates[c]], c + 1 == candidates.size()));
        }
      }
    } else {
      for (std::size_t ri = 0; ri < right.rows.size(); ++ri)
        matched |= TARVIK_TRY(consider(l, right.rows[ri], ri + 1 == right.rows.size()));
    }
    if (kind == JoinKind::Left && !matched) {
      std::vector<Value> padded = std::move(l);
      padded.resize(width);
      if (streaming)
        sink->row(padded);
      else
        out.rows.push_back(std::move(padded));
    }
    // Let the row go while it is still in the cache, not in a walk over them all at the end.
    std::vector<Value>().swap(l);
  }
  return out;
}

}  // namespace tarvik::core
