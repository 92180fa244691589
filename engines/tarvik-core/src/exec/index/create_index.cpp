// CREATE INDEX over columns and expressions: the catalog record built from the key list, the
// entries of the rows already stored, then the table's definition saved last, so that a
// failure part way leaves nothing behind once the statement is undone.

#include "exec/index/create_index.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "exec/not_built.hpp"
#include "tarvik-core/exec/ddl.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "vellistor/try.hpp"
#include "tarvik-base/sqlstate.hpp"

namespace tarvik::core {

namespace index {

namespace {

// The one answer for a finished build and for an IF NOT EXISTS that finds nothing to do, so a
// client cannot tell the two apart.
StatementResult created() { return StatementResult{"CREATE INDEX", {}, {}, 0, {}}; }

// The column type of an expression's result over the sample row; none when it is null or
// the evaluation fails (a division by zero says nothing about the type).
std::optional<DataType> infer_expr_type(const Expr& expr, const std::vector<ColumnDef>& columns) {
  // Only the one sample row is evaluated, so the answer is the kind that row's value has. A caller
  // must be ready for none, which is stored as it stands in expr_types.
  auto row = sample_row_for_types(columns);
  auto v = eval_expr(expr, std::span<const Value>(row));
  if (!v) return std::nullopt;
  using K = Value::Kind;
  switch (v->kind()) {
    case K::Null: return std::nullopt;
    case K::Bool: return DataType::Bool;
    case K::Int: return DataType::Int;
    case K::Float: return DataType::Float;
    case K::Numeric: return DataType::Numeric;
    case K::Text: return DataType::Text;
    case K::Date: return DataType::Date;
    case K::Timestamp: return DataType::Timestamp;
    case K::Json: return DataType::Json;
    case K::Vector: return DataType::Vector;
    // One value kind covers two column types, so the flag inside the value picks between them.
    case K::Geometry: return v->as_geometry().geography ? DataType::Geography : DataType::Geometry;
  }
  return std::nullopt;
}

// The column a key names when it is a plain identifier.
const sql::Ident* plain_column(const sql::Expr& e) {
  // Only a name of a single part counts. A qualified t.a has two parts, so build_keys handles it
  // as an expression.
  auto* ref = e.as<sql::ColumnRef>();
  if (!ref || ref->star || ref->parts.size() != 1) return nullptr;
  return &ref->parts[0];
}

SqlError missing_column(const std::string& column, const TableDef& def) {
  return SqlError::make(sqlstate::undefined_column, "column \"" + column + "\" of table \"" + def.name + "\" does not exist");
}

// Keeps the order of first mention. The search is linear, which suits the short lists of one
// index's columns.
void add_once(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// The record's key fields, built from the key list and the predicate.
struct BuiltKeys {
  // Two meanings: with exprs empty, the key columns in key order, repeats included; otherwise each
  // column that the keys or the predicate mention, once.
  std::vector<std::string> columns;
  // Empty when every key is a plain column. One expression among the keys is enough to put all of
  // them here, plain columns by name, so that the position in this list is the position in the
  // key.
  std::vector<std::string> exprs;
  // Runs parallel to exprs, with none for a plain column or where no type could be inferred.
  std::vector<std::optional<DataType>> expr_types;
  std::optional<std::string> predicate;
  std::vector<std::string> name_parts;
};

// Collects both forms of the key list side by side and picks one at the end, since an expression
// may come after several plain columns. Keys (lower(a), b) with WHERE c > 0 give columns a, b, c,
// two entries in exprs and name parts lower, b; keys (a, b) give just the columns a, b and no
// exprs.
SqlResult<BuiltKeys> build_keys(ExecContext& ctx, const TableDef& def, const sql::CreateIndex& ci) {
  std::vector<ScopeColumn> scope_columns;
  scope_columns.reserve(def.columns.size());
  for (const auto& c : def.columns) scope_columns.push_back(ScopeColumn{def.name, c.name});
  const CompileScope scope = statement_scope(ctx, scope_columns);

  BuiltKeys out;
  bool any_expr = false;
  std::vector<std::string> key_texts;
  std::vector<std::optional<DataType>> key_types;
  std::vector<std::string> mentioned;
  for (const auto& item : ci.items) {
    if (const sql::Ident* ident = plain_column(item.expr)) {
      std::string name = ident_to_name(*ident);
      if (!def.find_column(name)) return std::unexpected(missing_column(name, def));
      out.columns.push_back(name);
      add_once(mentioned, name);
      key_texts.push_back(name);
      // An empty type keeps key_types in step with key_texts.
      key_types.emplace_back();
      out.name_parts.push_back(name);
      continue;
    }
    any_expr = true;
    // An entry is computed when its row is indexed and then stored, so an expression that could
    // later give another value for the same row would leave entries no lookup finds.
    TARVIK_TRY(require_immutable(item.expr, "index expressions"));
    Expr compiled = TARVIK_TRY(compile_expr_ungrouped(scope, item.expr));
    TARVIK_TRY(require_readable_constants(compiled, def.columns));
    for (const auto& c : referenced_columns(def, item.expr)) add_once(mentioned, c);
    // The canonical text is what the record stores, and what create_btree_index compares to tell
    // whether an equal index exists.
    key_texts.push_back(canonical_expr_text(item.expr, def.name));
    key_types.push_back(infer_expr_type(compiled, def.columns));
    // The name part for a key that is not a function call, or whose function name does not
    // resolve; that failure only costs a nicer name and is not reported.
    std::string part = "expr";
    if (auto* call = item.expr.as<sql::FunctionCall>())
      if (auto fn = resolve_relation_name(call->name)) part = *fn;
    out.name_parts.push_back(std::move(part));
  }
  if (ci.where) {
    TARVIK_TRY(require_immutable(*ci.where, "index predicates"));
    const Expr predicate = TARVIK_TRY(compile_expr_ungrouped(scope, *ci.where));
    TARVIK_TRY(require_condition(predicate, def.columns, "WHERE"));
    out.predicate = canonical_expr_text(*ci.where, def.name);
    // Without an expression key, columns must stay exactly the key, so (a) WHERE b > 0 keeps just
    // a and the predicate's b is not added.
    if (any_expr)
      for (const auto& c : referenced_columns(def, *ci.where)) add_once(mentioned, c);
  }
  if (any_expr) {
    out.columns = std::move(mentioned);
    out.exprs = std::move(key_texts);
    out.expr_types = std::move(key_types);
  }
  return out;
}

// Table t with parts a, b and suffix idx gives t_a_b_idx.
std::string default_name(const TableDef& def, const std::vector<std::string>& parts, std::string_view suffix) {
  std::string name = def.name;
  for (const auto& p : parts) name += "_" + p;
  return name + "_" + std::string(suffix);
}

// The default name, numbered (t_a_idx1, t_a_idx2, ...) past names other objects hold.
SqlResult<std::string> free_default_name(StorageTx& tx, const TableDef& def, const std::string& base) {
  std::string candidate = base;
  for (std::uint64_t n = 1; !TARVIK_TRY(index_name_free(tx, def, candidate)); ++n) candidate = base + std::to_string(n);
  return candidate;
}

// Entries in ascending order of key, then value. Every key of one index begins with the same
// bytes, so that comparing whole keys would go over those first each time: each entry is
// sorted by the 8 bytes after them, and only entries that agree there are compared further.
void sort_entries(std::vector<std::pair<std::string, std::string>>& entries) {
  // Besides saving work, this keeps entries.front() below from being called on an empty list.
  if (entries.size() < 2) return;
  // Head numbers entries in 32 bits. A longer list is sorted as whole pairs, which gives the same
  // order more slowly.
  if (entries.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::sort(entries.begin(), entries.end());
    return;
  }
  // Starts as the whole first key and shrinks to what every key shares with it: for ab1, ab2x, ac
  // it goes 3, 2, 1. It is measured rather than assumed, so the sort does not depend on the key
  // layout.
  std::size_t common = entries.front().first.size();
  for (const auto& e : entries) {
    std::size_t i = 0;
    while (i < common && i < e.first.size() && e.first[i] == entries.front().first[i]) ++i;
    common = i;
  }
  struct Head {
    std::uint64_t bytes;  // big-endian, so that its order is the order of the bytes
    std::uint32_t index;
  };
  std::vector<Head> heads;
  heads.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& k = entries[i].first;
    std::uint64_t v = 0;
    // A key that ends early is padded with zero bytes: a lone A after the prefix becomes
    // 0x4100000000000000. Padding can make a short key equal to one with real zero bytes, but
    // never larger than a longer key it begins, so ties are all the comparison below has to
    // settle. The cast to unsigned keeps bytes from 0x80 up from sign-extending over the bytes
    // already packed.
    for (std::size_t b = 0; b < 8; ++b)
      v = (v << 8) | (common + b < k.size() ? static_cast<unsigned char>(k[common + b]) : 0);
    heads.push_back({v, static_cast<std::uint32_t>(i)});
  }
  // Ties read the full pairs through the index, so entries must stay unmoved until this sort is
  // done.
  std::sort(heads.begin(), heads.end(), [&](const Head& a, const Head& b) {
    if (a.bytes != b.bytes) return a.bytes < b.bytes;
    return entries[a.index] < entries[b.index];
  });
  // Strings are moved, not copied, and each index occurs once in heads, so no entry is taken
  // twice.
  std::vector<std::pair<std::string, std::string>> sorted;
  sorted.reserve(entries.size());
  for (const auto& h : heads) sorted.push_back(std::move(entries[h.index]));
  entries = std::move(sorted);
}

// The entries are gathered for every stored row and written in key order, so that the tree
// takes those sharing a leaf in one descent instead of one random descent per row.
using EntryKeyOf = std::function<SqlResult<std::optional<std::string>>(const KeyedRow&)>;
// Shared by both backfills, which differ only in key_of. A row for which it gives no key gets no
// entry, and its first error ends the scan. All entries are held in memory until they are written.
SqlResult<std::vector<std::pair<std::string, std::string>>> sorted_entries(ExecContext& ctx, const TableDef& def,
                                                                           const EntryKeyOf& key_of) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto& row : TARVIK_TRY(scan_table_rows(ctx.tx, def))) {
    auto key = TARVIK_TRY(key_of(row));
    // The entry's value is the key of its row. It is moved out only after key_of has read the row.
    if (key) entries.emplace_back(std::move(*key), std::move(row.key));
  }
  sort_entries(entries);
  return entries;
}

// A unique index refuses a key met twice; its id is new, so only the rows can compete.
SqlResult<void> backfill_unique(ExecContext& ctx, const TableDef& def, const UniqueDef& unique) {
  // The row's own key is not handed to unique_index_key, so two rows with equal indexed values
  // come out with the same entry key.
  auto entries = TARVIK_TRY(sorted_entries(ctx, def, [&](const KeyedRow& row) {
    return unique_index_key(ctx, def, unique, row.values);
  }));
  // Sorting has put equal keys side by side, so comparing neighbours finds every duplicate. This
  // runs before the write, so a refused index has put no entries.
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (entries[i].first == entries[i - 1].first)
      return std::unexpected(SqlError::make(
          sqlstate::unique_violation, "could not create unique index \"" + unique.name + "\": duplicate values exist"));
  return ctx.tx.put_data_sorted(entries);
}

SqlResult<void> backfill_index(ExecContext& ctx, const TableDef& def, const IndexDef& index) {
  // Here row.key goes into the making of the entry key, and repeated values are no error.
  auto entries = TARVIK_TRY(sorted_entries(ctx, def, [&](const KeyedRow& row) {
    return index_entry_key(ctx, def, index, row.values, row.key);
  }));
  return ctx.tx.put_data_sorted(entries);
}

// Works on its own copy of the table's definition: the id counter and the new index change only in
// def until save_table_def stores them together. Every path that builds something must therefore
// reach that call.
SqlResult<StatementResult> create_btree_index(ExecContext& ctx, const sql::CreateIndex& ci) {
  TableDef def = TARVIK_TRY(load_index_table(ctx, ci.table));
  BuiltKeys keys = TARVIK_TRY(build_keys(ctx, def, ci));
  std::vector<std::string> include;
  for (const auto& ident : ci.include) {
    std::string name = ident_to_name(ident);
    if (!def.find_column(name)) return std::unexpected(missing_column(name, def));
    include.push_back(std::move(name));
  }

  // Stays empty when the statement gives no name; a default one is then made further down, on the
  // path that needs it.
  std::optional<std::string> written;
  if (ci.name) {
    written = TARVIK_TRY(resolve_relation_name(sql::ObjectName{{*ci.name}}));
    if (!TARVIK_TRY(index_name_free(ctx.tx, def, *written))) {
      // A taken name is enough, whatever it belongs to. The table, keys and INCLUDE columns were
      // checked before, so a mistake there is still an error under IF NOT EXISTS.
      if (ci.if_not_exists) return created();
      return std::unexpected(SqlError::make(sqlstate::duplicate_table, "relation \"" + *written + "\" already exists"));
    }
  }

  if (ci.unique) {
    std::string base = default_name(def, keys.name_parts, "key");
    // Uniqueness over expressions or part of the rows is built here from its own record; a plain
    // column list goes through the same installer as table constraints.
    if (!keys.exprs.empty() || keys.predicate) {
      UniqueDef unique;
      unique.name = written ? *written : TARVIK_TRY(free_default_name(ctx.tx, def, base));
      unique.columns = std::move(keys.columns);
      unique.exprs = std::move(keys.exprs);
      unique.expr_types = std::move(keys.expr_types);
      unique.predicate = std::move(keys.predicate);
      // The id must be set before the backfill, which is handed this record to make the entry
      // keys. The record is moved into def only afterwards, as the backfill still reads it.
      unique.id = def.next_index_id++;
      TARVIK_TRY(backfill_unique(ctx, def, unique));
      def.uniques.push_back(std::move(unique));
    } else {
      // A default name the table itself holds is refused by the installer (42710); one only
      // another table holds is numbered past it.
      std::string name = written ? *written : base;
      // free_default_name counts the table's own names as taken and would number past them, so the
      // table's names are looked at first and the base is left as it is when one matches.
      auto own = def.constraint_names();
      if (!written && std::find(own.begin(), own.end(), base) == own.end())
        name = TARVIK_TRY(free_default_name(ctx.tx, def, base));
      PendingConstraints pending;
      pending.uniques.push_back(PendingConstraints::Unique{std::move(name), std::move(keys.columns)});
      TARVIK_TRY(install_constraints(ctx, def, std::move(pending), true));
    }
    TARVIK_TRY(save_table_def(ctx.tx, def));
    return created();
  }

  IndexDef index;
  index.columns = std::move(keys.columns);
  index.exprs = std::move(keys.exprs);
  index.expr_types = std::move(keys.expr_types);
  index.predicate = std::move(keys.predicate);
  // USING hash arrives here as well, and its record gets this same default method.
  index.method = IndexMethod{};
  if (ci.if_not_exists) {
    auto same = [&](const IndexDef& i) {
      return i.columns == index.columns && i.exprs == index.exprs && i.expr_types == index.expr_types &&
             i.predicate == index.predicate && i.method == index.method;
    };
    // Checked before a name is chosen: a repeated unnamed statement would otherwise find t_a_idx
    // taken and build a second index as t_a_idx1.
    if (std::any_of(def.indexes.begin(), def.indexes.end(), same)) return created();
  }
  index.name = written ? *written : TARVIK_TRY(free_default_name(ctx.tx, def, default_name(def, keys.name_parts, "idx")));
  index.include = std::move(include);
  // As for a unique index, the id comes before the backfill that makes keys from this record.
  index.id = def.next_index_id++;
  TARVIK_TRY(backfill_index(ctx, def, index));
  def.indexes.push_back(std::move(index));
  TARVIK_TRY(save_table_def(ctx.tx, def));
  return created();
}

}  // namespace

// An empty method is a statement without USING. Names are matched exactly, in lower case, and one
// kind may stand for several methods.
SqlResult<IndexKind> index_kind_of_method(std::string_view method) {
  if (method.empty() || method == "btree" || method == "hash") return IndexKind::Btree;
  if (method == "gist" || method == "spgist") return IndexKind::Spatial;
  if (method == "hnsw" || method == "ivfflat") return IndexKind::Vector;
  // Only the three names tested below are put in capitals. The arithmetic holds for the letters a
  // to z alone, which is all they contain; any other method is shown as written.
  std::string shown(method);
  if (method == "gin" || method == "brin" || method == "bloom")
    for (char& c : shown) c = static_cast<char>(c - 'a' + 'A');
  return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "index method " + shown + " is not supported"));
}

SqlResult<TableDef> load_index_table(ExecContext& ctx, const sql::ObjectName& name) {
  std::string table = TARVIK_TRY(resolve_relation_name(name));
  // Views are looked for first, so that naming one gets an error that says what to index instead.
  if (TARVIK_TRY(ctx.tx.get_meta("view/" + table)))
    return std::unexpected(SqlError::make(sqlstate::wrong_object_type, "\"" + table + "\" is a view; index the tables it reads"));
  TARVIK_TRY(refuse_if_being_written(table, "CREATE INDEX on"));
  return require_table(ctx, table);
}

// A multimap, because two tables may hold the same name and both must be listed.
SqlResult<std::multimap<std::string, std::string>> index_names_by_table(StorageTx& tx) {
  std::multimap<std::string, std::string> out;
  for (const auto& def : TARVIK_TRY(load_all_table_defs(tx))) {
    for (const auto& i : def.indexes) out.emplace(i.name, def.name);
    for (const auto& u : def.uniques) out.emplace(u.name, def.name);
  }
  return out;
}

// The table's own names come from def, as the caller holds it, and include its constraints; other
// tables are read through the transaction. An error in reading is passed on and never taken for a
// free name.
SqlResult<bool> index_name_free(StorageTx& tx, const TableDef& def, const std::string& name) {
  auto own = def.constraint_names();
  if (std::find(own.begin(), own.end(), name) != own.end()) return false;
  // Only a definition whose record holds the name can have an index or constraint of it.
  for (const auto& other : TARVIK_TRY(load_table_defs_naming(tx, name))) {
    // A record may contain the name for another reason, such as a column called that, so the
    // indexes and uniques are compared exactly.
    if (std::any_of(other.indexes.begin(), other.indexes.end(), [&](const IndexDef& i) { return i.name == name; }) ||
        std::any_of(other.uniques.begin(), other.uniques.end(), [&](const UniqueDef& u) { return u.name == name; }))
      return false;
  }
  return true;
}

}  // namespace index

SqlResult<StatementResult> execute_create_index(ExecContext& ctx, const sql::CreateIndex& create) {
  // Refused before any table is loaded, whatever the method.
  if (create.nulls_not_distinct) return std::unexpected(SqlError::make(sqlstate::feature_not_supported, "NULLS NOT DISTINCT is not supported"));
  switch (TARVIK_TRY(index::index_kind_of_method(create.method))) {
    case index::IndexKind::Btree: return index::create_btree_index(ctx, create);
    case index::IndexKind::Spatial: return index::create_spatial_index(ctx, create);
    case index::IndexKind::Vector: return index::create_hnsw_index(ctx, create);
  }
  // Reached only by a kind without a case above; a new IndexKind needs its own.
  return std::unexpected(SqlError::make(sqlstate::internal_error, "unknown index kind"));
}

}  // namespace tarvik::core
