// Rollback of a cut-over SQL job: the changes made in the local tables after the cut-over are
// written back to the source, which then takes writes again if the cut-over had fenced it.

#include <algorithm>

#include "sql/local_rows.hpp"
#include "sql/runner_support.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-migrate/sql_runner.hpp"

namespace tarvik::inline migrate {
namespace {

constexpr std::size_t kBatch = 1000;

// A local row (column name to value) in the source table's column order.
SourceResult<std::vector<Value>> source_row(const SourceTable& table, const JsonValue& row) {
  std::vector<Value> out;
  out.reserve(table.columns.size());
  for (const auto& c : table.columns) {
    const JsonValue* member = row.find(c.name);
    auto v = member ? value_from_json(*member, c.target) : SourceResult<Value>(Value::null());
    if (!v) return std::unexpected(table.name + "." + c.name + ": " + v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// What identifies a row at the source: its key, or the whole row without one.
std::vector<Value> row_identity(const SourceTable& table, const std::vector<Value>& row) {
  return table.primaryKey.empty() ? row : key_of_row(table, row);
}

SourceResult<void> add_source_changes(const SourceTable& table, const Change& c, std::vector<SourceChange>& out) {
  std::optional<std::vector<Value>> old_row, new_row;
  if (c.old_row && c.old_row->is_object()) old_row = TARVIK_TRY(source_row(table, *c.old_row));
  if (c.new_row && c.new_row->is_object()) new_row = TARVIK_TRY(source_row(table, *c.new_row));
  if (c.op == "delete") {
    if (!old_row) return std::unexpected("a delete of " + c.table + " without its row");
    out.push_back({SourceChange::Kind::Delete, table.name, row_identity(table, *old_row)});
    return {};
  }
  if (!new_row) return std::unexpected("a change of " + c.table + " without its new row");
  // An update that moved the row to another key, or changed a row of a table without one,
  // removes the old row first.
  if (c.op == "update" && old_row && row_identity(table, *old_row) != row_identity(table, *new_row))
    out.push_back({SourceChange::Kind::Delete, table.name, row_identity(table, *old_row)});
  out.push_back({SourceChange::Kind::Upsert, table.name, std::move(*new_row)});
  return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> rollback_sql_migration(SharedJob& job, Database& target,
                                                                 const std::string& source_url, const SaveFn& save) {
  return rollback_sql_migration(job, target, SqlSourceOpener([&] { return open_sql_source(source_url); }), save);
}

std::expected<std::uint64_t, std::string> rollback_sql_migration(SharedJob& job, Database& target,
                                                                 const SqlSourceOpener& open, const SaveFn& save) {
  const Job j = snapshot_job(job);
  if (!j.cutover) return std::unexpected("only a cut-over migration can be rolled back");
  if (j.phase != Phase::CutOver)
    return std::unexpected(fill("the migration is {}, not cut over", {std::string(phase_display_name(j.phase))}));

  auto opened = open();
  if (!opened) return std::unexpected(opened.error());
  SqlSource& source = **opened;
  auto schema = source.read_schema();
  if (!schema) return std::unexpected(schema.error());

  // The job's tables as the source has them now, by local name.
  std::vector<SourceTable> tables;
  std::vector<std::string> locals;
  for (const auto& p : j.tables) {
    auto it = std::ranges::find_if(schema->tables, [&](const SourceTable& t) { return t.name == p.name; });
    if (it == schema->tables.end()) return std::unexpected("the source no longer has the table " + p.name);
    tables.push_back(*it);
    locals.push_back(p.target);
  }

  std::uint64_t written = 0;
  std::uint64_t after = j.cutover->feedSeq;
  for (;;) {
    auto changes = target.read_changes(after, kBatch);
    if (!changes) return std::unexpected("reading the local change feed: " + changes.error().message);
    if (changes->empty()) break;
    // Sequences have no holes: a first record past the one after `after` means the trim of the
    // change log took changes made here since the cut-over, which the source would then lack
    // without a word.
    if (changes->front().seq > after + 1)
      return std::unexpected(fill("the change log no longer holds changes {} to {} made after the cut-over (trimmed), "
                                  "so the source cannot get them back; {} changes were written back before that",
                                  {std::to_string(after + 1), std::to_string(changes->front().seq - 1),
                                   std::to_string(written)}));
    std::vector<SourceChange> back;
    for (const auto& c : *changes) {
      after = std::max(after, c.seq);
      auto at = std::ranges::find(locals, c.table);
      if (at == locals.end()) continue;
      if (auto r = add_source_changes(tables[static_cast<std::size_t>(at - locals.begin())], c, back); !r)
        return std::unexpected(r.error());
    }
    if (!back.empty()) {
      auto n = source.write_back(tables, back);
      if (!n) return std::unexpected(n.error());
      written += *n;
    }
  }

  std::optional<std::string> still_fenced;
  if (j.cutover->fenced)
    if (auto r = source.set_read_only(false); !r) still_fenced = r.error();
  source.release();

  update_job(job, save, [&](Job& jb) {
    jb.phase = Phase::RolledBack;
    jb.push_log(fill("rolled back: {} changes made in Tarvik after the cutover written back to the source",
                     {std::to_string(written)}));
    if (still_fenced) jb.issues.push_back({Level::Warning, "source", "the source still refuses writes: " + *still_fenced});
  });
  if (still_fenced)
    return std::unexpected("changes were written back, but the source still refuses writes: " + *still_fenced);
  return written;
}

}  // namespace tarvik::migrate
