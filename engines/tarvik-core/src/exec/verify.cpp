// Database verification: re-derives from the stored rows what each table definition promises
// and compares it with what is stored. Findings are issues, never errors; only a catalog that
// cannot be listed, a failed scan or an unreadable referenced definition ends the run.

#include "tarvik-core/exec/verify.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "exec/context_callbacks.hpp"
#include "tarvik-core/exec/dml.hpp"
#include "tarvik-core/exec/hnsw.hpp"
#include "tarvik-core/exec/rows.hpp"
#include "tarvik-core/exec/spatial_index.hpp"
#include "tarvik-core/exec/table.hpp"
#include "tarvik-core/expr/eval.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-base/sqlstate.hpp"
#include "tarvik-storage/data_keys.hpp"
#include "vellistor/try.hpp"

namespace tarvik::core {

namespace {

// A badly damaged database must still answer in bounded memory: later findings are dropped
// while counting goes on.
constexpr std::size_t kMaxIssues = 1000;

struct Accumulator {
  VerifyReport report;
  void add(const std::string& table, std::string kind, std::string detail) {
    if (report.issues.size() >= kMaxIssues) return;
    report.issues.push_back(Issue{table, std::move(kind), std::move(detail)});
  }
};

std::uint32_t read_be32(std::string_view b) {
  return (std::uint32_t(std::uint8_t(b[0])) << 24) | (std::uint32_t(std::uint8_t(b[1])) << 16) |
         (std::uint32_t(std::uint8_t(b[2])) << 8) | std::uint32_t(std::uint8_t(b[3]));
}

// The first index id under `prefix` (a table's 'i' or 'u' prefix) that no live definition has.
SqlResult<std::optional<std::uint32_t>> dropped_index_left(ExecContext& ctx, const std::string& prefix,
                                                           const std::set<std::uint32_t>& live) {
  std::optional<std::uint32_t> found;
  TARVIK_TRY(ctx.tx.visit_data_prefix(prefix, [&](std::string_view key, std::string_view) -> SqlResult<bool> {
    if (key.size() < prefix.size() + 4) return true;
    const std::uint32_t id = read_be32(key.substr(prefix.size(), 4));
    if (live.contains(id)) return true;
    found = id;
    return false;
  }));
  return found;
}

std::string joined_texts(std::span<const Value> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += values[i].to_text();
  }
  return out;
}

}  // namespace

SqlResult<void> verify_table(ExecContext& ctx, const TableDef& def, VerifyReport& report) {
  Accumulator acc{std::move(report)};
  auto finish = [&] { report = std::move(acc.report); };
  auto compiled = compile_table(ctx, def, def.name);
  if (!compiled) {
    acc.add(def.name, "definition", "stored expressions do not compile: " + compiled.error().message);
    finish();
    return {};
  }

  // Rows, read once and reused by every check below.
  std::vector<KeyedRow> rows;
  // Rows are sealed in an encrypted database: they are read opened, as statements read them.
  auto stored = ctx.tx.collect_data_prefix(table_rows_prefix(def.id));
  if (!stored) {
    finish();
    return std::unexpected(stored.error());
  }
  for (auto& [key, value] : *stored) {
    // A check of a large database (a backup's among them) stops as a statement's read does.
    if (auto go = check_interrupt(); !go) {
      finish();
      return std::unexpected(go.error());
    }
    auto decoded = decode_row(value, def.columns.size());
    if (!decoded) {
      acc.add(def.name, "row", "row cannot be decoded: " + decoded.error().message);
      continue;
    }
    if (decoded->size() != def.columns.size()) {
      acc.add(def.name, "row",
              "row has " + std::to_string(decoded->size()) + " values for " + std::to_string(def.columns.size()) +
                  " columns");
      decoded->resize(def.columns.size());
    }
    rows.push_back(KeyedRow{std::move(key), std::move(*decoded)});
  }
  acc.report.rows += rows.size();

  for (const KeyedRow& row : rows) {
    for (std::size_t i = 0; i < def.columns.size(); ++i) {
      const ColumnDef& col = def.columns[i];
      const Value& v = row.values[i];
      if (v.is_null()) {
        if (col.not_null) acc.add(def.name, "not null", "column " + col.name + " is null");
        continue;
      }
      if (v.kind_name() != type_name(col.type))
        acc.add(def.name, "type",
                "column " + col.name + " holds " + std::string(v.kind_name()) + " instead of " +
                    std::string(type_name(col.type)));
    }
    for (const auto& [name, expr] : compiled->checks) {
      // Only a definite false is a finding: null passes and an evaluation error says nothing.
      // A stopped evaluation is no evaluation: the check ends there, rather than passing the
      // rows it never looked at.
      auto v = eval_expr(expr, std::span<const Value>(row.values), ctx.params);
      if (!v && (v.error().code == sqlstate::query_canceled || v.error().code == sqlstate::admin_shutdown)) {
        finish();
        return std::unexpected(std::move(v.error()));
      }
      if (!v) continue;
      auto truth = value_truth(*v);
      if (truth && *truth == Truth::False) acc.add(def.name, "check", "a row violates " + name);
    }
    if (!def.primary_key.empty()) {
      auto key = row_key(def, row.values);
      if (!key)
        acc.add(def.name, "primary key", key.error().message);
      else if (*key != row.key)
        acc.add(def.name, "primary key", "a row is stored under a key that does not match its primary key");
    }
    for (const auto& fk : def.foreign_keys) {
      auto positions = column_positions(def, fk.columns);
      if (!positions) {
        acc.add(def.name, "foreign key", positions.error().message);
        continue;
      }
      std::vector<Value> values;
      bool has_null = false;
      for (std::size_t p : *positions) {
        has_null = has_null || row.values[p].is_null();
        values.push_back(row.values[p]);
      }
      if (has_null) continue;
      std::optional<TableDef> ref;
      if (fk.ref_table == def.name) {
        ref = def;
      } else {
        auto loaded = load_table_def(ctx.tx, fk.ref_table);
        if (!loaded) {
          finish();
          return std::unexpected(loaded.error());
        }
        ref = std::move(*loaded);
      }
      if (!ref) {
        acc.add(def.name, "foreign key", fk.name + " points at missing table " + fk.ref_table);
        continue;
      }
      auto exists = referenced_row_exists(ctx, *ref, fk.ref_columns, values);
      if (!exists)
        acc.add(def.name, "foreign key", exists.error().message);
      else if (!*exists)
        acc.add(def.name, "foreign key", fk.name + ": no " + fk.ref_table + " row has (" + joined_texts(values) + ")");
    }
  }

  std::set<std::uint32_t> unique_ids;
  for (const auto& u : def.uniques) {
    unique_ids.insert(u.id);
    std::map<std::string, std::string> expected;  // entry key -> row key
    for (const KeyedRow& row : rows) {
      auto key = unique_index_key(ctx, def, u, row.values);
      if (!key) {
        acc.add(def.name, "unique", key.error().message);
        continue;
      }
      if (!*key) continue;
      if (!expected.emplace(**key, row.key).second) acc.add(def.name, "unique", "duplicate values under " + u.name);
    }
    auto entries = ctx.tx.scan_data_prefix(unique_index_prefix(def.id, u.id));
    if (!entries) {
      finish();
      return std::unexpected(entries.error());
    }
    acc.report.index_entries += entries->size();
    std::map<std::string, std::string> present(std::make_move_iterator(entries->begin()),
                                               std::make_move_iterator(entries->end()));
    for (const auto& [key, row_key_text] : expected) {
      auto it = present.find(key);
      if (it == present.end())
        acc.add(def.name, "index", u.name + " is missing an entry");
      else if (it->second != row_key_text)
        acc.add(def.name, "index", u.name + " has an entry pointing at the wrong row");
    }
    std::size_t orphans = 0;
    for (const auto& [key, _] : present) orphans += expected.contains(key) ? 0 : 1;
    if (orphans) acc.add(def.name, "index", u.name + " has " + std::to_string(orphans) + " entries with no row");
  }

  // An HNSW index must hold one node for each row with a vector, and its meta must count
  // them: a node lost, left behind or counted twice is a row a search misses or invents.
  for (const auto& index : def.indexes) {
    if (index.method.kind != IndexMethod::Kind::Hnsw) continue;
    auto checked = [&]() -> SqlResult<void> {
      std::set<std::string> with_vector;
      for (const KeyedRow& row : rows)
        if (TARVIK_TRY(indexed_vector_of_row(def, index.columns, row.values))) with_vector.insert(row.key);
      const std::string prefix = vector_index_prefix(def.id, index.id);
      auto nodes = TARVIK_TRY(ctx.tx.collect_data_prefix(hnsw_key(prefix, 'n', {})));
      acc.report.index_entries += nodes.size();
      std::multiset<std::string> stored;
      for (const auto& [key, bytes] : nodes) stored.insert(TARVIK_TRY(decode_hnsw_node(bytes)).row_key);
      HnswMeta meta = TARVIK_TRY(HnswIndex::open(ctx.tx, def.id, index)->read_meta());
      if (!std::ranges::equal(stored, with_vector) || meta.count != with_vector.size())
        acc.add(def.name, "index",
                index.name + " holds " + std::to_string(nodes.size()) + " vectors for " +
                    std::to_string(with_vector.size()) + " rows with one");
      return {};
    }();
    if (!checked) {
      finish();
      return std::unexpected(checked.error());
    }
  }

  std::set<std::uint32_t> index_ids;
  for (const auto& index : def.indexes) {
    index_ids.insert(index.id);
    if (index.method.kind == IndexMethod::Kind::Spatial) {
      // One entry for each row whose geometry has a box: a row without one is never found
      // by a box or nearest-neighbour query, an entry without a row is read for nothing.
      std::set<std::string> expected;
      for (const KeyedRow& row : rows) {
        auto box = indexed_geometry_bbox(def, index.columns, row.values);
        if (!box) {
          finish();
          return std::unexpected(box.error());
        }
        if (*box) expected.insert(row.key);
      }
      auto stored = SpatialIndex::open(ctx.tx, def.id, index)->row_keys();
      if (!stored) {
        finish();
        return std::unexpected(stored.error());
      }
      acc.report.index_entries += stored->size();
      if (stored->size() != expected.size() || std::set<std::string>(stored->begin(), stored->end()) != expected)
        acc.add(def.name, "index",
                index.name + " holds " + std::to_string(stored->size()) + " entries for " +
                    std::to_string(expected.size()) + " rows with a geometry");
      continue;
    }
    // Vector indexes keep their own records under 'v'; only btree entries are re-derived
    // below.
    if (index.method.kind != IndexMethod::Kind::Btree) continue;
    std::map<std::string, std::string> expected;  // entry key -> row key
    for (const KeyedRow& row : rows) {
      auto key = index_entry_key(ctx, def, index, row.values, row.key);
      if (!key) {
        acc.add(def.name, "index", key.error().message);
        continue;
      }
      if (*key) expected.emplace(std::move(**key), row.key);
    }
    auto entries = ctx.tx.scan_data_prefix(index_prefix(def.id, index.id));
    if (!entries) {
      finish();
      return std::unexpected(entries.error());
    }
    acc.report.index_entries += entries->size();
    std::map<std::string, std::string> present(std::make_move_iterator(entries->begin()),
                                               std::make_move_iterator(entries->end()));
    std::size_t missing = 0, orphans = 0, misdirected = 0;
    for (const auto& [k, row_key_text] : expected) {
      auto it = present.find(k);
      if (it == present.end()) ++missing;
      else if (it->second != row_key_text) ++misdirected;
    }
    for (const auto& [k, _] : present) orphans += expected.contains(k) ? 0 : 1;
    if (missing)
      acc.add(def.name, "index", index.name + " is missing " + std::to_string(missing) + " entries");
    // A lookup reads the row an entry's value names, so an entry whose key is right but whose
    // value is not leads to the wrong row.
    if (misdirected)
      acc.add(def.name, "index", index.name + " has " + std::to_string(misdirected) + " entries pointing at the wrong row");
    if (orphans)
      acc.add(def.name, "index", index.name + " has " + std::to_string(orphans) + " entries with no row");
  }

  for (auto [prefix, live] : {std::pair{table_index_prefix(def.id), &index_ids},
                              std::pair{table_unique_prefix(def.id), &unique_ids}}) {
    auto left = dropped_index_left(ctx, prefix, *live);
    if (!left) {
      finish();
      return std::unexpected(left.error());
    }
    if (*left) acc.add(def.name, "index", "entries remain for dropped index " + std::to_string(**left));
  }
  finish();
  return {};
}

SqlResult<VerifyReport> verify_sql_database(ExecContext& ctx) {
  // Stored expressions are compiled and run as a statement would: a CHECK or an index that
  // calls a stored function finds it.
  CurrentContextScope current(ctx);
  auto defs = TARVIK_TRY(load_all_table_defs(ctx.tx));
  VerifyReport report;
  report.tables = defs.size();
  for (const TableDef& def : defs) TARVIK_TRY(verify_table(ctx, def, report));
  return report;
}

}  // namespace tarvik::core
