// Keys of rows and index entries, filter facts, access plans and row sources, over tables
// whose records and rows the fixture writes directly.

#include <gtest/gtest.h>

#include <cmath>

#include "storage_test_util.hpp"
#include "tarvik-core/exec/dispatch.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "tarvik-sql/printer.hpp"

using namespace tarvik;
using namespace tarvik::core;
namespace sql = tarvik::sql;
using tarvik::core::testing::TempDir;
using tarvik::core::testing::fresh_store;

namespace {

// Checks how rows and index entries are keyed, how known column values select an access path, and
// how that path returns rows. Each test builds a table definition in memory, changes its own copy
// and passes it straight to the functions under test, so no SQL statement creates the table. Rows
// reach the store through one write transaction that the fixture opens and never commits, and the
// reads go through that same transaction. The definition used to write rows therefore has to agree
// with the one used to look them up.
class ExecRows : public ::testing::Test {
 protected:
  ExecRows()
      : store(fresh_store(dir)),
        tx(StorageTx::direct(store.begin_write().value(), nullptr)),
        ctx(tx, Principal{}, {}, 0) {}

  static ColumnDef col(std::string name, DataType type) {
    ColumnDef c;
    c.name = std::move(name);
    c.type = type;
    return c;
  }
  static IndexDef btree(std::uint32_t id, std::string name, std::vector<std::string> columns) {
    IndexDef i;
    i.id = id;
    i.name = std::move(name);
    i.columns = std::move(columns);
    return i;
  }
  static UniqueDef unique(std::uint32_t id, std::string name, std::vector<std::string> columns) {
    UniqueDef u;
    u.id = id;
    u.name = std::move(name);
    u.columns = std::move(columns);
    return u;
  }
  // t (id int primary key, a int, b text, c int)
  static TableDef table_t() {
    TableDef t;
    t.id = 7;
    t.name = "t";
    t.columns = {col("id", DataType::Int), col("a", DataType::Int), col("b", DataType::Text), col("c", DataType::Int)};
    t.primary_key = {"id"};
    return t;
  }

  // Writes the row with its unique and index entries, as the write path does.
  std::string put(const TableDef& def, std::vector<Value> row) {
    // The row key is both the key of the record and the value stored under each unique and index
    // entry, which is how a lookup gets from an entry to its row.
    std::string key = row_key(def, row).value();
    // EXPECT is needed here because the ASSERT macros only compile in functions that return void.
    EXPECT_TRUE(tx.put_data(key, encode_row(row)));
    // The outer value() unwraps the result and fails on an error. The optional inside is empty
    // when the row gets no entry, for example with a null in b, and then nothing is written.
    for (const auto& u : def.uniques)
      if (auto k = unique_index_key(ctx, def, u, row).value()) {
        EXPECT_TRUE(tx.put_data(*k, key));
      }
    for (const auto& i : def.indexes)
      if (auto k = index_entry_key(ctx, def, i, row, key).value()) {
        EXPECT_TRUE(tx.put_data(*k, key));
      }
    return key;
  }

  std::vector<std::int64_t> ids(const std::vector<KeyedRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.values[0].as_int());
    return out;
  }

  // Fills only the column values. Conjuncts and expression values stay empty, so a test that needs
  // a partial index or an expression key has to add them itself.
  static FilterFacts facts(std::map<std::string, Value> columns) {
    FilterFacts f;
    f.column_values = std::move(columns);
    return f;
  }

  // Declaration order matters: the store is opened in dir, tx is begun on the store, and ctx is
  // built on tx. Destruction runs the other way, so the transaction ends before the store closes
  // and the store before its directory goes.
  TempDir dir;
  vellistor::Store store;
  StorageTx tx;
  ExecContext ctx;
};

Value I(std::int64_t v) { return Value::integer(v); }
Value T(std::string s) { return Value::text(std::move(s)); }

TEST_F(ExecRows, RowKeyIsTagTableAndEncodedPrimaryKey) {
  TableDef t = table_t();
  // The key follows the order of primary_key, not of the columns: for the row (5, 1, 'x', null)
  // the encoded values are 'x' and then 5.
  t.primary_key = {"b", "id"};
  std::vector<Value> row = {I(5), I(1), T("x"), Value::null()};
  std::string expected = table_rows_prefix(7);
  std::vector<Value> key_values = {T("x"), I(5)};
  ASSERT_TRUE(encode_key_values(key_values, expected));
  EXPECT_EQ(row_key(t, row).value(), expected);
  // The table id 7 takes four bytes, high byte first. The explicit length 5 is needed because the
  // literal holds zero bytes, which would otherwise end the string after "r".
  EXPECT_EQ(expected.substr(0, 5), std::string("r\0\0\0\x07", 5));

  row[2] = Value::null();
  EXPECT_EQ(row_key(t, row).error().code, "23502");
  t.primary_key = {"nope"};
  auto missing = row_key(t, row).error();
  EXPECT_EQ(missing.code, "42703");
  EXPECT_EQ(missing.message, "column \"nope\" of table \"t\" does not exist");
}

TEST_F(ExecRows, NullAndPartialKeyPartsGiveNoEntry) {
  TableDef t = table_t();
  t.uniques = {unique(1, "t_b_key", {"b"})};
  UniqueDef partial = unique(2, "t_a_live", {"a"});
  partial.predicate = "c = 0";
  t.uniques.push_back(partial);

  EXPECT_FALSE(unique_index_key(ctx, t, t.uniques[0], std::vector<Value>{I(1), I(1), Value::null(), I(0)}).value());
  auto live = unique_index_key(ctx, t, t.uniques[1], std::vector<Value>{I(1), I(4), T("x"), I(0)}).value();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->substr(0, 9), unique_index_prefix(7, 2));
  EXPECT_FALSE(unique_index_key(ctx, t, t.uniques[1], std::vector<Value>{I(1), I(4), T("x"), I(1)}).value());
  // With c null the condition c = 0 is neither true nor false, and only a true condition gives an
  // entry.
  EXPECT_FALSE(unique_index_key(ctx, t, t.uniques[1], std::vector<Value>{I(1), I(4), T("x"), Value::null()}).value());
}

TEST_F(ExecRows, IndexEntriesOfEqualValuesAreOrderedByRowKey) {
  TableDef t = table_t();
  IndexDef i = btree(3, "t_a", {"a"});
  // Both rows have a = 9, so only the row key at the end of the entry tells them apart. Ids 2 and
  // 10 show that the encoding sorts by number: as decimal text, 10 would come first.
  std::vector<Value> r1 = {I(2), I(9), T("x"), I(0)}, r2 = {I(10), I(9), T("y"), I(0)};
  auto k1 = index_entry_key(ctx, t, i, r1, row_key(t, r1).value()).value();
  auto k2 = index_entry_key(ctx, t, i, r2, row_key(t, r2).value()).value();
  ASSERT_TRUE(k1 && k2);
  EXPECT_NE(*k1, *k2);
  EXPECT_LT(*k1, *k2);
  EXPECT_TRUE(k1->ends_with(row_key(t, r1).value()));
}

TEST_F(ExecRows, ExpressionPartsHoldNumbersAsNumerics) {
  TableDef t = table_t();
  t.columns.push_back(col("f", DataType::Float));
  std::vector<std::string> cols;
  std::vector<std::string> exprs = {"a + 0", "f * 1"};
  std::vector<std::optional<DataType>> types = {DataType::Numeric, DataType::Numeric};
  std::optional<std::string> none;
  KeyParts parts{cols, exprs, types, none};

  auto ints = index_key_values(ctx, t, parts, std::vector<Value>{I(1), I(3), T("x"), I(0), Value::real(3.0)}).value();
  ASSERT_TRUE(ints);
  EXPECT_EQ((*ints)[0].kind(), Value::Kind::Numeric);
  EXPECT_EQ((*ints)[0], (*ints)[1]);  // int 3 and float 3.0 give one key value

  // An infinity is left as a float instead of being turned into a numeric, and the row still gets
  // its key values.
  auto inf = index_key_values(ctx, t, parts, std::vector<Value>{I(1), I(3), T("x"), I(0), Value::real(INFINITY)}).value();
  ASSERT_TRUE(inf);
  EXPECT_EQ((*inf)[1].kind(), Value::Kind::Float);

  std::vector<std::string> bad = {"a +"};
  KeyParts broken{cols, bad, types, none};
  EXPECT_EQ(index_key_values(ctx, t, broken, std::vector<Value>{I(1), I(3), T("x"), I(0), Value::real(1)}).error().code,
            "42601");
  // Plain column parts keep the column's own kind.
  IndexDef plain = btree(4, "t_a", {"a"});
  auto kept = index_key_values(ctx, t, KeyParts::of(plain), std::vector<Value>{I(1), I(3), T("x"), I(0), Value::real(1)});
  EXPECT_EQ((*kept.value())[0].kind(), Value::Kind::Int);
}

TEST_F(ExecRows, IndexedVectorOfRow) {
  TableDef t = table_t();
  // The text in b is parsed as a vector. A null there gives an empty optional, while an unknown
  // column is an error.
  auto v = indexed_vector_of_row(t, {"b"}, std::vector<Value>{I(1), I(2), T("[1,2,3]"), I(0)}).value();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<float>{1, 2, 3}));
  EXPECT_FALSE(indexed_vector_of_row(t, {"b"}, std::vector<Value>{I(1), I(2), Value::null(), I(0)}).value());
  EXPECT_EQ(indexed_vector_of_row(t, {"zz"}, std::vector<Value>{I(1), I(2), Value::null(), I(0)}).error().code, "42703");
}

TEST_F(ExecRows, CanonicalTextsMeetAcrossSpellings) {
  auto canon = [](std::string_view text, std::string_view ref) {
    return canonical_expr_text(parse_expr_text(text).value(), ref);
  };
  // The outer parentheses go, the unquoted names fold to lower case, and the qualifier is dropped
  // because it matches the given table name.
  EXPECT_EQ(canon("(T.Price)", "t"), canon("price", ""));
  EXPECT_EQ(canon("LOWER(t.code)", "t"), "lower(code)");
  EXPECT_EQ(canon("\"lower\"(\"code\")", ""), "lower(code)");
  EXPECT_EQ(canon("x.code", "t"), "x.code");               // another qualifier stays
  EXPECT_NE(canon("\"Code\"", ""), canon("code", ""));      // a quoted capital is another name
  EXPECT_EQ(canon("active = true", ""), canon("(active = true)", "t"));

  sql::Expr where = parse_expr_text("a = 1 AND (b = 2 AND c) AND (d OR e)").value();
  auto parts = split_conjuncts(where);
  // The nested AND is flattened through its parentheses, giving a = 1, b = 2, c and d OR e. An OR
  // cannot be split, since neither side has to hold alone.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(sql::to_sql(*parts[3]), "d OR e");
}

TEST_F(ExecRows, PlanPrefersPrimaryKeyThenUniqueThenLongestLaterIndex) {
  TableDef t = table_t();
  t.primary_key = {"id", "a"};
  t.uniques = {unique(1, "t_b_key", {"b"})};
  // t_a_b covers a and id, whatever its name suggests. With only a known, it and t_a_c each match
  // one leading part; with a and c known, t_a_c matches two and wins.
  t.indexes = {btree(2, "t_a_c", {"a", "c"}), btree(3, "t_a_b", {"a", "id"}), btree(4, "t_c", {"c"})};

  // The text lists values in the key's order, not the map's: a = 2 and id = 3 print as (id = 3, a
  // = 2).
  struct Case {
    std::map<std::string, Value> known;
    std::string text;  // empty: no plan
  } cases[] = {
      {{{"id", I(1)}, {"a", I(2)}, {"b", T("x")}}, "Primary key lookup on t (id = 1, a = 2)"},
      {{{"a", I(2)}, {"b", T("it's")}, {"c", I(3)}}, "Unique index lookup on t using t_b_key (b = it's)"},
      {{{"a", I(2)}, {"c", I(3)}}, "Index scan on t using t_a_c (a = 2, c = 3)"},
      {{{"a", I(2)}, {"id", I(3)}, {"b", Value::null()}}, "Primary key lookup on t (id = 3, a = 2)"},
      {{{"a", I(2)}}, "Index scan on t using t_a_b (a = 2)"},  // tie: the later index
      {{{"id", I(2)}}, "Primary key range scan on t (id = 2)"},  // no index part known; the key's first
      {{{"c", I(5)}}, "Index scan on t using t_c (c = 5)"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto plan = plan_access(t, facts(c.known));
    EXPECT_EQ(plan ? describe_access_plan(t, *plan) : "", c.text);
  }
  // indexes[2] is t_c, the only path for c = 5. As an hnsw index it no longer serves an equality,
  // so no plan is left.
  t.indexes[2].method.kind = IndexMethod::Kind::Hnsw;
  EXPECT_FALSE(plan_access(t, facts({{"c", I(5)}})));
}

TEST_F(ExecRows, PartialDefinitionsNeedTheirConditionAmongTheConjuncts) {
  TableDef t = table_t();
  // Without a primary key the partial index is the only candidate, so whether a plan exists
  // depends on its condition alone.
  t.primary_key.clear();
  IndexDef live = btree(2, "t_a_live", {"a"});
  live.predicate = "c = 0";
  t.indexes = {live};
  FilterFacts f = facts({{"a", I(1)}});
  // The index has no entries for rows where c is not 0, so using it without c = 0 in the filter
  // would lose rows.
  EXPECT_FALSE(plan_access(t, f));
  f.conjuncts = {"a = 1", "c = 0"};
  ASSERT_TRUE(plan_access(t, f));
  EXPECT_TRUE(predicate_implied(f, std::nullopt));
  // Every conjunct of the condition must be found: c = 0 is there, b = 'x' is not. The next check
  // shows that a condition that does not parse counts as not implied instead of raising an error.
  EXPECT_FALSE(predicate_implied(f, std::string("c = 0 AND b = 'x'")));
  EXPECT_FALSE(predicate_implied(f, std::string("c = (")));
}

TEST_F(ExecRows, ExpressionKeysAreCastToTheirTypeAndPromoted) {
  TableDef t = table_t();
  IndexDef e = btree(2, "t_lower_b", {});
  e.exprs = {"lower(b)", "a"};
  e.expr_types = {DataType::Text, std::nullopt};
  t.indexes = {e};
  FilterFacts f;
  f.expr_values["lower(b)"] = T("ab");
  KeyParts parts = KeyParts::of(t.indexes[0]);
  // Counting stops at the first part without a value. Here lower(b) is known and a is not, so the
  // length is 1; once a is given as a column value, the bare expression a is known too.
  EXPECT_EQ(known_prefix_len(t, parts, f), 1u);
  f.column_values["a"] = I(4);
  EXPECT_EQ(known_prefix_len(t, parts, f), 2u);
  auto values = known_key_values(t, parts, f, 2).value();
  EXPECT_EQ(values[0], T("ab"));
  EXPECT_EQ(values[1], I(4));
  EXPECT_FALSE(known_key_values(t, parts, FilterFacts{}, 1));

  t.indexes[0].expr_types[0] = DataType::Int;  // 'ab' does not cast: no value
  EXPECT_EQ(known_prefix_len(t, KeyParts::of(t.indexes[0]), f), 0u);
  // '12' casts to the integer 12 and is then promoted to numeric, the kind that stored expression
  // keys use for numbers, so the lookup key can equal the stored one.
  f.expr_values["lower(b)"] = T("12");
  auto promoted = known_key_values(t, KeyParts::of(t.indexes[0]), f, 1).value();
  EXPECT_EQ(promoted[0].kind(), Value::Kind::Numeric);
}

TEST_F(ExecRows, KeyLookupsReadOnlyTheRowsTheKeyAllows) {
  TableDef t = table_t();
  t.uniques = {unique(1, "t_b_key", {"b"})};
  t.indexes = {btree(2, "t_a", {"a"})};
  // The rows go in out of id order, so the sorted results below come from the keys and not from
  // the order of writing.
  put(t, {I(3), I(1), T("c"), I(0)});
  put(t, {I(1), I(1), T("a"), I(0)});
  put(t, {I(2), I(2), T("b"), I(0)});
  put(t, {I(4), I(1), Value::null(), I(0)});

  auto pk = choose_key_lookup(ctx, t, facts({{"id", I(2)}})).value();
  ASSERT_TRUE(pk);
  EXPECT_EQ(ids(*pk), (std::vector<std::int64_t>{2}));
  // A usable key that matches no row gives an empty list. An empty optional, as for c below, means
  // that no key applies and the caller must find the rows another way.
  EXPECT_TRUE(choose_key_lookup(ctx, t, facts({{"id", I(99)}})).value()->empty());
  EXPECT_EQ(ids(*choose_key_lookup(ctx, t, facts({{"b", T("c")}})).value()), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(choose_key_lookup(ctx, t, facts({{"b", T("zz")}})).value()->empty());
  // Index order: by value, then by row key.
  EXPECT_EQ(ids(*choose_key_lookup(ctx, t, facts({{"a", I(1)}})).value()), (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_FALSE(choose_key_lookup(ctx, t, facts({{"c", I(0)}})).value());
  // No key covers c, so the rows come from the whole table in key order. All four have c = 0, so
  // this does not show whether other rows would be filtered out.
  EXPECT_EQ(ids(rows_for_facts(ctx, t, facts({{"c", I(0)}})).value()), (std::vector<std::int64_t>{1, 2, 3, 4}));

  // A dangling index entry is passed over; a dangling unique entry finds nothing.
  ASSERT_TRUE(tx.delete_data(row_key(t, std::vector<Value>{I(3)}).value()));
  // Only the record of id 3 was deleted; its entries under a = 1 and b = 'c' are still there.
  EXPECT_EQ(ids(*choose_key_lookup(ctx, t, facts({{"a", I(1)}})).value()), (std::vector<std::int64_t>{1, 4}));
  EXPECT_TRUE(choose_key_lookup(ctx, t, facts({{"b", T("c")}})).value()->empty());
}

TEST_F(ExecRows, StoredRowsArePaddedOrCutToTheColumns) {
  TableDef t = table_t();
  // The key needs only id, so a row of two values can be stored. Reading it fills b and c with
  // nulls, and the five-value row loses its last value, so callers can index by column position.
  std::vector<Value> short_row = {I(1), I(5)};
  ASSERT_TRUE(tx.put_data(row_key(t, short_row).value(), encode_row(short_row)));
  std::vector<Value> long_row = {I(2), I(5), T("x"), I(0), I(9)};
  ASSERT_TRUE(tx.put_data(row_key(t, long_row).value(), encode_row(long_row)));
  auto rows = scan_table_rows(tx, t).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].values, (std::vector<Value>{I(1), I(5), Value::null(), Value::null()}));
  EXPECT_EQ(rows[1].values.size(), 4u);
  EXPECT_EQ(rows[0].key, row_key(t, short_row).value());

  // One record that cannot be decoded fails the whole scan instead of being skipped.
  ASSERT_TRUE(tx.put_data(row_key(t, std::vector<Value>{I(3)}).value(), "not a row"));
  EXPECT_EQ(scan_table_rows(tx, t).error().code, "XX000");
  // A key without a record is not an error: the result succeeds and holds an empty optional.
  EXPECT_FALSE(read_row(tx, 4, row_key(t, std::vector<Value>{I(9)}).value()).value());
}

}  // namespace
