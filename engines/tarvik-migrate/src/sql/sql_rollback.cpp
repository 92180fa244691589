// Rollback of a cut-over SQL job: the changes made in the local tables after the cut-over are
// written back to the source, which then takes writes again if the cut-over had fenced it.
//
// Where the copy met source values a local column could not hold, the local rows hold NULL, a
// rounded JSON or a text with U+FFFD in their place. Such a column is not written over the
// source's value by an update that left it as it was: the row at the source keeps its own.

#include <algorithm>

#include "sql/local_rows.hpp"
#include "sql/row_holder.hpp"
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

// A table written back, with the columns in which the local rows may hold a stand-in for the
// source's value, and what became of those columns in the rows written back.
struct BackTable {
  SourceTable table;
  std::vector<bool> stand_ins;
  std::vector<std::uint64_t> kept;   // rows whose source value stayed, by column
  std::vector<std::uint64_t> moved;  // rows moved to another key here, whose stand-in went back
  std::uint64_t unsure = 0;  // without a key: changes whose old row may not be found at the source
};

BackTable back_table(const Job& j, SourceTable table) {
  BackTable b{std::move(table), {}, {}, {}};
  for (const auto& c : b.table.columns) b.stand_ins.push_back(stands_in(j, b.table.name + "." + c.name));
  b.kept.assign(b.stand_ins.size(), 0);
  b.moved.assign(b.stand_ins.size(), 0);
  return b;
}

const JsonValue* member_of(const std::optional<JsonValue>& row, const std::string& name) {
  return row && row->is_object() ? row->find(name) : nullptr;
}

bool is_null_member(const JsonValue* v) { return !v || v->is_null(); }

// Whether a local value may be what the copy wrote in place of one it could not hold: NULL, a
// JSON (its numbers rounded), a text with U+FFFD.
bool may_stand_in(const Value& v, Target target) {
  if (v.is_null() || target == Target::Json) return true;
  return target == Target::Text && v.kind() == Value::Kind::Text && v.as_text().find("\xEF\xBF\xBD") != std::string::npos;
}

SourceResult<void> add_source_changes(BackTable& b, const Change& c, std::vector<SourceChange>& out) {
  const SourceTable& table = b.table;
  std::optional<std::vector<Value>> old_row, new_row;
  if (c.old_row && c.old_row->is_object()) old_row = TARVIK_TRY(source_row(table, *c.old_row));
  if (c.new_row && c.new_row->is_object()) new_row = TARVIK_TRY(source_row(table, *c.new_row));
  // An update that left a row without a key as it was changes nothing there: written back,
  // its upsert would add a twin of the row.
  if (table.primaryKey.empty() && c.op == "update" && old_row && new_row && *old_row == *new_row) return {};
  // Without a key a row is named by all its values; one holding a stand-in names a row the
  // source may not have (its own value is another).
  if (table.primaryKey.empty() && old_row)
    for (std::size_t i = 0; i < table.columns.size(); ++i)
      if (b.stand_ins[i] && may_stand_in((*old_row)[i], table.columns[i].target)) {
        ++b.unsure;
        break;
      }
  if (c.op == "delete") {
    if (!old_row) return std::unexpected("a delete of " + c.table + " without its row");
    out.push_back({SourceChange::Kind::Delete, table.name, row_identity(table, *old_row)});
    return {};
  }
  if (!new_row) return std::unexpected("a change of " + c.table + " without its new row");
  // An update that moved the row to another key, or changed a row of a table without one,
  // removes the old row first.
  const bool moved = c.op == "update" && old_row && row_identity(table, *old_row) != row_identity(table, *new_row);
  if (moved) out.push_back({SourceChange::Kind::Delete, table.name, row_identity(table, *old_row)});
  SourceChange up{SourceChange::Kind::Upsert, table.name, std::move(*new_row)};
  // A stand-in the update left as it was is no value of the user's: the source's stays. A row
  // moved to another key leaves none behind to keep, so what Tarvik holds goes there.
  if (c.op == "update" && !table.primaryKey.empty()) {
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      if (!b.stand_ins[i] || !may_stand_in(up.values[i], table.columns[i].target)) continue;
      const JsonValue* before = member_of(c.old_row, table.columns[i].name);
      const JsonValue* after = member_of(c.new_row, table.columns[i].name);
      const bool unchanged = old_row ? (is_null_member(before) ? is_null_member(after) : after && *before == *after)
                                     : is_null_member(after);
      if (!unchanged) continue;
      if (moved) {
        ++b.moved[i];
        continue;
      }
      if (up.kept.empty()) up.kept.assign(table.columns.size(), false);
      up.kept[i] = true;
      ++b.kept[i];
    }
  }
  out.push_back(std::move(up));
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
  std::vector<BackTable> backs;
  std::vector<std::string> locals;
  for (const auto& p : j.tables) {
    auto it = std::ranges::find_if(schema->tables, [&](const SourceTable& t) { return t.name == p.name; });
    if (it == schema->tables.end()) return std::unexpected("the source no longer has the table " + p.name);
    tables.push_back(*it);
    backs.push_back(back_table(j, *it));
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
      if (auto r = add_source_changes(backs[static_cast<std::size_t>(at - locals.begin())], c, back); !r)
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
    for (const BackTable& b : backs)
      for (std::size_t i = 0; i < b.stand_ins.size(); ++i) {
        const std::string object = b.table.name + "." + b.table.columns[i].name;
        if (b.kept[i] > 0)
          jb.push_log(fill("{}: in {} rows written back the source keeps its own value, where Tarvik holds NULL or "
                           "a stand-in for a value it could not hold and the changes here left it as it was",
                           {object, std::to_string(b.kept[i])}));
        if (b.moved[i] > 0)
          jb.issues.push_back({Level::Warning, object,
                               fill("{} rows moved to another key in Tarvik went back with what Tarvik holds in place of "
                                    "source values it could not hold: the source's values there are lost",
                                    {std::to_string(b.moved[i])})});
      }
    for (const BackTable& b : backs)
      if (b.unsure > 0)
        jb.issues.push_back({Level::Warning, b.table.name,
                             fill("{} changes written back may not have found their row at the source: a table without "
                                  "a primary key names its rows by all their values, and these rows hold what Tarvik "
                                  "holds in place of source values it could not hold; such a row stays at the source "
                                  "as it was, beside what the change wrote",
                                  {std::to_string(b.unsure)})});
    jb.push_log(fill("rolled back: {} changes made in Tarvik after the cutover written back to the source",
                     {std::to_string(written)}));
    if (still_fenced) jb.issues.push_back({Level::Warning, "source", "the source still refuses writes: " + *still_fenced});
  });
  if (still_fenced)
    return std::unexpected("changes were written back, but the source still refuses writes: " + *still_fenced);
  return written;
}

}  // namespace tarvik::migrate
