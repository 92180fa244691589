/*
 * Compares copied tables with their source by digests of rows rather than by the rows themselves.
 * A first pass checks the columns, then loads the local digests into memory and crosses them off
 * while paging through the source; what is left over exists only here. Along the way it can note,
 * per table, the keys that differed or that the table must be compared whole. A second pass uses
 * those notes to read just those keys again, and falls back to the whole comparison where keys are
 * not enough. Tables, progress entries and notes are matched by their index.
 */
#include "sql/verify_tables.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>

#include "sql/local_rows.hpp"
#include "sql/local_schema.hpp"
#include "sql/row_holder.hpp"
#include "tarvik-migrate/row_digest.hpp"

namespace tarvik::inline migrate {
namespace {

// Rows asked for in one page on both sides. A page with fewer rows ends the reading, so the limit
// passed and the size tested must be the same.
constexpr std::size_t kPage = 1000;
// Keys read again from the source in one statement.
constexpr std::size_t kKeysPerRead = 500;

// The raw bytes become a string so that a digest can be a map key; the result is not meant to be
// printed.
std::string digest_key(const RowDigest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// "(4)", "(a, 1)": a row's key as the examples show it.
std::string key_text(const std::vector<Value>& key) {
  std::string out = "(";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i) out += ", ";
    // A value without a text form is shown as NULL, so a key (4, null) reads "(4, NULL)".
    const auto t = value_to_text(key[i]);
    out += t ? *t : "NULL";
  }
  return out + ")";
}

// The key's values are kept beside the digest because a digest cannot be turned back into the key
// that the examples and the recheck need.
struct LocalRow {
  RowDigest digest;
  std::vector<Value> key;
};

SourceResult<std::uint64_t> local_count(Database& target, const Principal& who, const std::string& local) {
  auto r = target.run_sql(who, "SELECT count(*) FROM " + quote_ident(local));
  if (!r) return std::unexpected("counting " + local + ": " + r.error().message);
  // The shape and kind of the result are checked before as_int(), so an unexpected answer becomes
  // an error instead of a bad read.
  if (r->rows.empty() || r->rows[0].empty() || r->rows[0][0].kind() != Value::Kind::Int)
    return std::unexpected("counting " + local + ": no count");
  return static_cast<std::uint64_t>(r->rows[0][0].as_int());
}

// Compares the rows of one table, used for a single run since run() moves the result out. It holds
// references to its arguments, which must outlive it. Memory grows with the local table: a digest
// and a key per keyed row, or a count per distinct row without a key.
class TableVerifier {
 public:
  TableVerifier(SqlSource& source, Database& target, const Principal& who, const SourceTable& table,
                const std::string& local, Recheck* recheck)
      : source_(source), target_(target), who_(who), table_(table), local_(local), recheck_(recheck) {
    check_.name = table.name;
    // Without a primary key a differing row cannot be looked up again, so the recheck has to cover
    // the whole table.
    if (recheck_ && table.primaryKey.empty()) recheck_->whole = true;
  }

  SourceResult<TableCheck> run() {
    auto counted = source_.count_rows(table_.name);
    if (!counted) return std::unexpected(counted.error());
    check_.sourceRows = static_cast<std::int64_t>(*counted);
    check_.targetRows = static_cast<std::int64_t>(TARVIK_TRY(local_count(target_, who_, local_)));
    // The local side must be loaded first, because compare_source() removes from it what it finds
    // at the source. The two loops after it then report the leftovers as rows the source lacks.
    TARVIK_TRY(read_local());
    TARVIK_TRY(compare_source());
    for (const auto& [k, row] : keyed_) difference(key_text(row.key) + ": not at the source", &row.key);
    for (const auto& [k, count] : unkeyed_)
      for (std::size_t n = 0; n < count; ++n) difference("a row that is not at the source");
    return std::move(check_);
  }

 private:
  void difference(std::string what, const std::vector<Value>* key = nullptr) {
    // The count covers all differences, while the examples stop at kVerifyExamples.
    ++check_.mismatched;
    if (check_.examples.size() < kVerifyExamples) check_.examples.push_back(std::move(what));
    if (recheck_) {
      if (key)
        add_recheck_key(*recheck_, *key);
      else
        recheck_->whole = true;
    }
  }

  SourceResult<void> read_local() {
    std::optional<std::vector<Value>> after;
    for (;;) {
      const auto st = select_page(table_, local_, after, kPage);
      auto r = target_.run_sql(who_, st.sql, st.params);
      if (!r) return std::unexpected("reading " + local_ + ": " + r.error().message);
      for (const auto& row : r->rows) {
        const RowDigest d = row_digest(row);
        if (table_.primaryKey.empty()) {
          // Equal rows share a digest, so a table without a key is held as counts: three identical
          // rows are one entry with the value 3.
          ++unkeyed_[digest_key(d)];
        } else {
          const auto key = key_of_row(table_, row);
          // Digesting the key turns a key of several columns into one string to look up by.
          keyed_[digest_key(row_digest(key))] = LocalRow{d, key};
        }
      }
      // Paging needs a key to continue after, so a table without one is read by a single
      // statement. With a key, a full last page costs one more read, which comes back empty and
      // ends the loop.
      if (table_.primaryKey.empty() || r->rows.size() < kPage) return {};
      after = key_of_row(table_, r->rows.back());
    }
  }

  SourceResult<void> compare_source() {
    std::optional<std::vector<Value>> after;
    std::uint64_t read = 0;
    for (;;) {
      // Both positions are passed: the last key, and the number of rows read so far. For a table
      // without a key `after` stays empty and only `read` moves forward.
      auto page = source_.read_rows(table_, after, read, kPage);
      if (!page) return std::unexpected(page.error());
      for (const auto& row : *page) {
        ++check_.compared;
        const RowDigest d = row_digest(row);
        if (table_.primaryKey.empty()) {
          auto it = unkeyed_.find(digest_key(d));
          if (it == unkeyed_.end()) {
            difference("a row that is missing here");
          } else if (--it->second == 0) {
            // An entry leaves at zero, so duplicates are matched one for one. With two equal rows
            // here and three at the source, the second removes the entry and the third is reported
            // as missing.
            unkeyed_.erase(it);
          }
          continue;
        }
        const auto key = key_of_row(table_, row);
        auto it = keyed_.find(digest_key(row_digest(key)));
        if (it == keyed_.end()) {
          difference(key_text(key) + ": missing here", &key);
          continue;
        }
        if (it->second.digest != d) difference(key_text(key) + ": the rows differ", &key);
        // A row found on both sides is removed even if its contents differ; otherwise it would be
        // reported a second time as not at the source.
        keyed_.erase(it);
      }
      read += page->size();
      if (page->size() < kPage) return {};
      if (!table_.primaryKey.empty()) after = key_of_row(table_, page->back());
    }
  }

  SqlSource& source_;
  Database& target_;
  const Principal& who_;
  const SourceTable& table_;
  const std::string& local_;
  Recheck* recheck_;
  TableCheck check_;
  std::unordered_map<std::string, LocalRow> keyed_;       // by the key's digest
  std::unordered_map<std::string, std::size_t> unkeyed_;  // row digest: how many
};

}  // namespace

// Compares the columns as they were copied with those at the source now. `compared` keeps the
// copied table but only the columns present on both sides with the same type, in their copied
// order, and the row comparison then works on these alone.
ColumnDifferences column_differences(const SourceTable& copied, const SourceTable& now) {
  ColumnDifferences out;
  out.compared = copied;
  out.compared.columns.clear();
  for (const auto& c : now.columns)
    if (std::ranges::find(copied.columns, c.name, &SourceColumn::name) == copied.columns.end())
      out.found.push_back("column " + c.name + " is at the source but not here");
  for (const auto& c : copied.columns) {
    const auto at = std::ranges::find(now.columns, c.name, &SourceColumn::name);
    if (at == now.columns.end()) {
      out.found.push_back("column " + c.name + " is no longer at the source");
    } else if (at->sourceType != c.sourceType) {
      out.found.push_back("column " + c.name + " changed its type at the source from " + c.sourceType + " to " +
                          at->sourceType);
    } else {
      out.compared.columns.push_back(c);
    }
  }
  // Rows are paired by their key, so each key column must have survived. With the key (a, b), a
  // new type for b alone is enough to rule out the comparison.
  for (const auto& k : copied.primaryKey)
    if (std::ranges::find(out.compared.columns, k, &SourceColumn::name) == out.compared.columns.end())
      out.comparable = false;
  // A table without a key is compared by whole rows, which a missing column changes.
  if (copied.primaryKey.empty() && out.compared.columns.size() != copied.columns.size()) out.comparable = false;
  if (!out.comparable) out.found.push_back("the rows are not compared, since their columns differ");
  return out;
}

namespace {

// One table compared whole: its columns against the source's now, then its rows.
SourceResult<TableCheck> verify_table(SqlSource& source, Database& target, const Principal& who,
                                      const SourceTable& copied, const SourceSchema& now, const std::string& local,
                                      Recheck* recheck) {
  const auto current = std::ranges::find(now.tables, copied.name, &SourceTable::name);
  // The rows here are counted even where they cannot be compared: the check says how many
  // there are on each side, never none for rows it did not look at.
  if (current == now.tables.end()) {
    // With no table at the source there are no keys to read again, so the recheck must look at the
    // table as a whole.
    if (recheck) recheck->whole = true;
    const auto here = static_cast<std::int64_t>(TARVIK_TRY(local_count(target, who, local)));
    return TableCheck{copied.name, 0, here, 0, 1, {"the table is no longer at the source"}};
  }
  const ColumnDifferences columns = column_differences(copied, *current);
  // Reading single keys again would not notice a column difference, so the recheck repeats the
  // whole comparison, columns included.
  if (recheck && !columns.found.empty()) recheck->whole = true;
  TableCheck check{copied.name};
  if (columns.comparable) {
    auto rows = TableVerifier(source, target, who, columns.compared, local, recheck).run();
    if (!rows) return std::unexpected("verifying " + copied.name + ": " + rows.error());
    check = std::move(*rows);
  } else {
    auto counted = source.count_rows(copied.name);
    if (!counted) return std::unexpected("verifying " + copied.name + ": " + counted.error());
    check.sourceRows = static_cast<std::int64_t>(*counted);
    check.targetRows = static_cast<std::int64_t>(TARVIK_TRY(local_count(target, who, local)));
  }
  if (!columns.found.empty()) {
    check.mismatched += static_cast<std::int64_t>(columns.found.size());
    // Column differences go in front, so that trimming to kVerifyExamples drops row examples
    // first. They also count as mismatches, so the table fails even when the remaining columns are
    // equal in all rows.
    check.examples.insert(check.examples.begin(), columns.found.begin(), columns.found.end());
    if (check.examples.size() > kVerifyExamples) check.examples.resize(kVerifyExamples);
  }
  return check;
}

// The rows of `keys` read again on both sides and compared; none when the source cannot
// read rows by their key.
SourceResult<std::optional<TableCheck>> recheck_keys(SqlSource& source, Database& target, const Principal& who,
                                                     const SourceTable& table, const std::string& local,
                                                     const std::map<std::string, std::vector<Value>>& keys) {
  TableCheck check{table.name};
  auto counted = source.count_rows(table.name);
  if (!counted) return std::unexpected("verifying " + table.name + ": " + counted.error());
  check.sourceRows = static_cast<std::int64_t>(*counted);
  check.targetRows = static_cast<std::int64_t>(TARVIK_TRY(local_count(target, who, local)));
  std::vector<std::vector<Value>> all;
  for (const auto& [digest, key] : keys) all.push_back(key);
  std::unordered_map<std::string, RowDigest> at_source;  // by the key's digest
  // Splits the keys into runs of at most kKeysPerRead: 1200 keys are read as 500, 500 and 200.
  // With no keys the loop does not run and only the two counts are compared.
  for (std::size_t from = 0; from < all.size(); from += kKeysPerRead) {
    const std::vector<std::vector<Value>> some(all.begin() + static_cast<std::ptrdiff_t>(from),
                                               all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + kKeysPerRead)));
    auto rows = source.read_keys(table, some);
    if (!rows) return std::unexpected("verifying " + table.name + ": " + rows.error());
    // An empty optional tells recheck_tables() to compare the table whole instead.
    if (!*rows) return std::optional<TableCheck>{};
    for (const auto& row : **rows) at_source[digest_key(row_digest(key_of_row(table, row)))] = row_digest(row);
  }
  std::vector<std::string> names;
  for (const auto& c : table.columns) names.push_back(c.name);
  const auto record = [&](std::string what) {
    ++check.mismatched;
    if (check.examples.size() < kVerifyExamples) check.examples.push_back(std::move(what));
  };
  for (const auto& [digest, key] : keys) {
    std::optional<RowDigest> here;
    // A key the local columns cannot hold has no row here.
    if (!key_unheld(table, key)) {
      // The columns are named in the table's order because the digest is compared with that of a
      // source row read for the same table.
      std::string sql = "SELECT " + quoted_list(names) + " FROM " + quote_ident(local) + " WHERE ";
      // Builds one condition per key column, such as "a" = $1 AND "b" = $2, with the key's values
      // bound in the same order.
      for (std::size_t k = 0; k < table.primaryKey.size() && k < key.size(); ++k)
        sql += (k ? " AND " : "") + quote_ident(table.primaryKey[k]) + " = $" + std::to_string(k + 1);
      auto r = target.run_sql(who, sql, key);
      if (!r) return std::unexpected("reading " + local + ": " + r.error().message);
      if (!r->rows.empty()) here = row_digest(r->rows[0]);
    }
    const auto there = at_source.find(digest);
    // A key now absent on both sides matches none of these branches and is no longer a difference.
    // The last branch may read `here`, since the one before it has taken the case where it is
    // empty.
    if (there == at_source.end() && here) record(key_text(key) + ": not at the source");
    else if (there != at_source.end() && !here) record(key_text(key) + ": missing here");
    else if (there != at_source.end() && *here != there->second) record(key_text(key) + ": the rows differ");
  }
  return std::optional<TableCheck>(std::move(check));
}

// The steady clock keeps the duration right when the system time is changed during a run.
std::uint64_t ms_since(std::chrono::steady_clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace

// Notes one differing key for a recheck. Once kRecheckKeys are held, the next call gives up on
// single keys, drops them and marks the table whole, which then stays set.
void add_recheck_key(Recheck& recheck, const std::vector<Value>& key) {
  if (recheck.whole) return;
  if (recheck.keys.size() >= kRecheckKeys) {
    recheck.whole = true;
    recheck.keys.clear();
    return;
  }
  recheck.keys.emplace(digest_key(row_digest(key)), key);
}

SourceResult<Verification> verify_tables(SqlSource& source, Database& target, const Principal& who,
                                         const std::vector<SourceTable>& tables,
                                         const std::vector<TableProgress>& progress, std::vector<Recheck>* recheck) {
  const auto started = std::chrono::steady_clock::now();
  Verification v;
  v.ok = true;
  // The source's tables as they are now: a column it has that the local table lacks is a
  // difference, however equal the rest of the rows.
  auto now = source.read_schema();
  if (!now) return std::unexpected("reading the source's tables: " + now.error());
  // Sized once before the loop, so the pointers into it handed to verify_table() stay valid.
  if (recheck) recheck->assign(tables.size(), Recheck{});
  for (std::size_t i = 0; i < tables.size() && i < progress.size(); ++i) {
    auto check = verify_table(source, target, who, tables[i], *now, progress[i].target, recheck ? &(*recheck)[i] : nullptr);
    if (!check) return std::unexpected(check.error());
    // The counts must agree as well: they come from statements of their own, so they can differ
    // even where the row comparison found nothing.
    if (check->mismatched != 0 || check->sourceRows != check->targetRows) v.ok = false;
    v.tables.push_back(std::move(*check));
  }
  v.ms = ms_since(started);
  v.at = now_rfc3339();
  return v;
}

// Repeats the check for what the first pass noted. `recheck` and `first` must come from a run over
// the same tables in the same order, as they are read by index.
SourceResult<Verification> recheck_tables(SqlSource& source, Database& target, const Principal& who,
                                          const std::vector<SourceTable>& tables,
                                          const std::vector<TableProgress>& progress, const Verification& first,
                                          const std::vector<Recheck>& recheck) {
  const auto started = std::chrono::steady_clock::now();
  Verification v;
  v.ok = true;
  std::optional<SourceSchema> now;  // read when a table is compared whole again
  for (std::size_t i = 0; i < tables.size() && i < progress.size(); ++i) {
    std::optional<TableCheck> check;
    // Keys are enough only if the table is not marked whole; a table lacking a note or a first
    // result is compared whole too.
    if (i < recheck.size() && !recheck[i].whole && i < first.tables.size()) {
      auto again = recheck_keys(source, target, who, tables[i], progress[i].target, recheck[i].keys);
      if (!again) return std::unexpected(again.error());
      check = std::move(*again);
      // Only a few keys were read again, so the number of rows compared is carried over from the
      // first pass.
      if (check) check->compared = first.tables[i].compared;
    }
    if (!check) {
      // The schema is read at most once, and not at all if each table can be settled by its keys.
      if (!now) {
        auto schema = source.read_schema();
        if (!schema) return std::unexpected("reading the source's tables: " + schema.error());
        now = std::move(*schema);
      }
      // No recheck is passed, so differences found here are final and not noted for another pass.
      auto whole = verify_table(source, target, who, tables[i], *now, progress[i].target, nullptr);
      if (!whole) return std::unexpected(whole.error());
      check = std::move(*whole);
    }
    if (check->mismatched != 0 || check->sourceRows != check->targetRows) v.ok = false;
    v.tables.push_back(std::move(*check));
  }
  v.ms = ms_since(started);
  v.at = now_rfc3339();
  return v;
}

}  // namespace tarvik::migrate
