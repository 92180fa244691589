#include "sql/verify_tables.hpp"

#include <chrono>
#include <map>
#include <unordered_map>

#include "sql/local_rows.hpp"
#include "sql/local_schema.hpp"
#include "tarvik-migrate/row_digest.hpp"

namespace tarvik::inline migrate {
namespace {

constexpr std::size_t kPage = 1000;

std::string digest_key(const RowDigest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

// "(4)", "(a, 1)": a row's key as the examples show it.
std::string key_text(const std::vector<Value>& key) {
  std::string out = "(";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i) out += ", ";
    const auto t = value_to_text(key[i]);
    out += t ? *t : "NULL";
  }
  return out + ")";
}

struct LocalRow {
  RowDigest digest;
  std::string key;  // key_text
};

SourceResult<std::uint64_t> local_count(Database& target, const Principal& who, const std::string& local) {
  auto r = target.run_sql(who, "SELECT count(*) FROM " + quote_ident(local));
  if (!r) return std::unexpected("counting " + local + ": " + r.error().message);
  if (r->rows.empty() || r->rows[0].empty() || r->rows[0][0].kind() != Value::Kind::Int)
    return std::unexpected("counting " + local + ": no count");
  return static_cast<std::uint64_t>(r->rows[0][0].as_int());
}

class TableVerifier {
 public:
  TableVerifier(SqlSource& source, Database& target, const Principal& who, const SourceTable& table,
                const std::string& local)
      : source_(source), target_(target), who_(who), table_(table), local_(local) {
    check_.name = table.name;
  }

  SourceResult<TableCheck> run() {
    auto counted = source_.count_rows(table_.name);
    if (!counted) return std::unexpected(counted.error());
    check_.sourceRows = static_cast<std::int64_t>(*counted);
    check_.targetRows = static_cast<std::int64_t>(TARVIK_TRY(local_count(target_, who_, local_)));
    TARVIK_TRY(read_local());
    TARVIK_TRY(compare_source());
    for (const auto& [k, row] : keyed_) difference(row.key + ": not at the source");
    for (const auto& [k, count] : unkeyed_)
      for (std::size_t n = 0; n < count; ++n) difference("a row that is not at the source");
    return std::move(check_);
  }

 private:
  void difference(std::string what) {
    ++check_.mismatched;
    if (check_.examples.size() < kVerifyExamples) check_.examples.push_back(std::move(what));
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
          ++unkeyed_[digest_key(d)];
        } else {
          const auto key = key_of_row(table_, row);
          keyed_[digest_key(row_digest(key))] = LocalRow{d, key_text(key)};
        }
      }
      if (table_.primaryKey.empty() || r->rows.size() < kPage) return {};
      after = key_of_row(table_, r->rows.back());
    }
  }

  SourceResult<void> compare_source() {
    std::optional<std::vector<Value>> after;
    std::uint64_t read = 0;
    for (;;) {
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
            unkeyed_.erase(it);
          }
          continue;
        }
        const auto key = key_of_row(table_, row);
        auto it = keyed_.find(digest_key(row_digest(key)));
        if (it == keyed_.end()) {
          difference(key_text(key) + ": missing here");
          continue;
        }
        if (it->second.digest != d) difference(key_text(key) + ": the rows differ");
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
  TableCheck check_;
  std::unordered_map<std::string, LocalRow> keyed_;       // by the key's digest
  std::unordered_map<std::string, std::size_t> unkeyed_;  // row digest: how many
};

}  // namespace

SourceResult<Verification> verify_tables(SqlSource& source, Database& target, const Principal& who,
                                         const std::vector<SourceTable>& tables,
                                         const std::vector<TableProgress>& progress) {
  const auto started = std::chrono::steady_clock::now();
  Verification v;
  v.ok = true;
  for (std::size_t i = 0; i < tables.size() && i < progress.size(); ++i) {
    auto check = TableVerifier(source, target, who, tables[i], progress[i].target).run();
    if (!check) return std::unexpected("verifying " + tables[i].name + ": " + check.error());
    if (check->mismatched != 0 || check->sourceRows != check->targetRows) v.ok = false;
    v.tables.push_back(std::move(*check));
  }
  v.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  v.at = now_rfc3339();
  return v;
}

}  // namespace tarvik::migrate
