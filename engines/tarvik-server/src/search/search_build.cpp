// Filling indexes: the build from a table's rows, and one pass over the change log.

#include <set>
#include <unordered_set>

#include "search/search_service.hpp"

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/session/statement_interrupt.hpp"
#include "tarvik-sql/parser.hpp"
#include "tarvik-sql/printer.hpp"

namespace tarvik::server {

namespace {

std::string double_quote(std::string_view name) { return sql::quote_ident_always(name); }

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += double_quote(n);
  }
  return out;
}

// The rows after the last one read, in key order: for keys k1..kn,
// (k1 > $1) OR (k1 = $1 AND k2 > $2) OR ... OR (k1 = $1 AND ... AND kn > $n).
std::string after_key_condition(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += " OR ";
    out += '(';
    for (std::size_t j = 0; j < i; ++j) out += double_quote(keys[j]) + " = $" + std::to_string(j + 1) + " AND ";
    out += double_quote(keys[i]) + " > $" + std::to_string(i + 1) + ')';
  }
  return out;
}

Principal build_identity() {
  Principal p;
  p.role = "admin";
  p.admin = true;
  p.label = "system:search";
  return p;
}

// How a build starts: from no documents (a new or rebuilt index), or over those there, each row
// indexed again in place and the documents of rows that are gone removed at the end, so that
// meanwhile a query still finds every row it found before.
enum class BuildStart { cleared, in_place };

std::expected<BuildResult, std::string> build_from_table(const DatabaseRef& db, search::SearchIndex& index,
                                                         const search::IndexConfig& config, BuildStart start,
                                                         std::optional<values::SqlError>* failed_statement = nullptr);

using Configs = std::map<std::string, search::IndexConfig, std::less<>>;

// A dropped table takes its index with it: the indexes whose table the database does not have
// now go, and leave `configs`.
std::expected<void, std::string> drop_indexes_without_table(const DatabaseRef& db, search::SearchIndex& index,
                                                            Configs& configs) {
  auto tables = db.table_stats();
  if (!tables) return std::unexpected(tables.error().message);
  std::set<std::string, std::less<>> names;
  for (const auto& [name, rows] : *tables) names.insert(name);
  for (auto it = configs.begin(); it != configs.end();) {
    if (names.contains(it->first)) {
      ++it;
      continue;
    }
    TARVIK_TRY(index.drop_index(it->first));
    it = configs.erase(it);
  }
  return {};
}

// An index built again from a table whose schema changes it did not follow (a file put back,
// a log trimmed past them) keeps the fields the table has: one it lacks is left out, as a
// dropped column's is. The problem with the index when the table lacks a key or tenant column
// or every field, which takes it away as a dropped table does; none when it fits.
std::optional<std::string> fit_to_table(const json::JsonValue& schema, search::IndexConfig& config,
                                        FollowPass& pass) {
  const json::JsonValue* table = schema_table(schema, config.table);
  if (!table) return "its table is not there";
  const auto columns = schema_columns(*table);
  std::vector<std::string> needed = config.key_columns;
  if (config.tenant_column) needed.push_back(*config.tenant_column);
  for (const auto& c : needed)
    if (!columns.contains(c)) return "its table has no column \"" + c + "\"";
  std::vector<std::string> left_out;
  std::erase_if(config.fields, [&](const std::string& f) {
    if (columns.contains(f)) return false;
    left_out.push_back(f);
    return true;
  });
  if (config.fields.empty()) return "its table has none of its fields";
  for (const auto& f : left_out)
    pass.problem = "the index of table \"" + config.table + "\" left out the field \"" + f +
                   "\", which its table no longer has";
  return std::nullopt;
}

// Every index built again from its table in place, and the checkpoint put at `latest`, the end
// of the change log read before the builds (what is committed meanwhile the follower applies
// next). An index whose table the database does not have goes, and so does one that does not
// fit its table.
std::expected<void, std::string> index_again(const DatabaseRef& db, search::SearchIndex& index, Configs& configs,
                                             std::uint64_t latest, FollowPass& pass) {
  TARVIK_TRY(drop_indexes_without_table(db, index, configs));
  auto schema = db.describe_schema();
  if (!schema) return std::unexpected(schema.error().message);
  for (auto it = configs.begin(); it != configs.end();) {
    const std::string table = it->first;
    search::IndexConfig fitted = it->second;
    if (auto unfit = fit_to_table(*schema, fitted, pass)) {
      TARVIK_TRY(index.drop_index(table));
      pass.problem = "the index of table \"" + table + "\" was dropped, since " + *unfit;
      it = configs.erase(it);
      continue;
    }
    if (fitted != it->second) {
      TARVIK_TRY(index.create_index(fitted));
      it->second = fitted;
    }
    const auto& config = it->second;
    ++it;
    auto built = TARVIK_TRY(build_from_table(db, index, config, BuildStart::in_place));
    if (built.problem) pass.problem = std::move(built.problem);
    // The position the definition was made at belongs to the log it followed before.
    if (config.since && *config.since > latest) {
      search::IndexConfig again = config;
      again.since = latest;
      TARVIK_TRY(index.create_index(again));
    }
  }
  return index.set_checkpoint(latest);
}

void rename_in(std::vector<std::string>& names, const std::string& from, const std::string& to) {
  for (auto& n : names)
    if (n == from) n = to;
}

// Carries the indexes over one schema change of the log, at its place in the log: rows before
// it carry the columns' old names and rows after it the new ones. An index follows a renamed
// table or column, as the table's own indexes do; a dropped column leaves the fields that
// remain (their documents lose its text), and an index left without fields, or whose tenant
// column is dropped, goes with it, as one whose table is dropped. Every step can run again
// over what it already did, since the checkpoint passes the change only afterwards. True when
// the change may have dropped tables without naming them (DROP SCHEMA, or a text that does not
// read, such as one cut short in the log). A definition made after the change already has it.
std::expected<bool, std::string> follow_schema_change(search::SearchIndex& index, Configs& configs,
                                                      const values::Change& change, FollowPass& pass) {
  auto has_it = [&](const search::IndexConfig& c) { return c.since && change.seq <= *c.since; };
  auto statement = sql::parse_statement(*change.sql);
  if (!statement) return true;
  if (const auto* drop = statement->as<sql::Drop>()) {
    if (drop->kind != sql::Drop::Kind::Table) return drop->kind == sql::Drop::Kind::Schema;
    for (const auto& name : drop->names) {
      auto table = core::resolve_relation_name(name);
      if (!table) continue;
      if (auto it = configs.find(*table); it != configs.end() && !has_it(it->second)) {
        TARVIK_TRY(index.drop_index(*table));
        configs.erase(it);
      }
    }
    return false;
  }
  const auto* alter = statement->as<sql::AlterTable>();
  if (!alter) return false;
  auto table = core::resolve_relation_name(alter->name);
  if (!table) return false;
  auto found = configs.find(*table);
  if (found == configs.end() || has_it(found->second)) return false;
  const search::IndexConfig before = found->second;
  search::IndexConfig after = before;
  std::map<std::string, std::string, std::less<>> renamed;  // a column's name before -> now
  bool gone = false;
  using Kind = sql::AlterTableAction::Kind;
  for (const auto& a : alter->actions) {
    if (a.kind == Kind::RenameColumn) {
      const std::string from = core::ident_to_name(a.name), to = core::ident_to_name(a.new_name);
      rename_in(after.fields, from, to);
      rename_in(after.key_columns, from, to);
      if (after.tenant_column == from) after.tenant_column = to;
      bool carried = false;
      for (auto& [old, now] : renamed)
        if (now == from) now = to, carried = true;
      if (!carried) renamed.emplace(from, to);
    } else if (a.kind == Kind::DropColumn) {
      const std::string column = core::ident_to_name(a.name);
      std::erase(after.fields, column);
      gone = gone || after.tenant_column == column ||
             std::find(after.key_columns.begin(), after.key_columns.end(), column) != after.key_columns.end();
    } else if (a.kind == Kind::RenameTable) {
      auto to = core::resolve_relation_name(sql::ObjectName{{a.new_name}});
      if (to) after.table = *to;
    }
  }
  if (gone || after.fields.empty()) {
    TARVIK_TRY(index.drop_index(before.table));
    configs.erase(found);
    return false;
  }
  if (after == before) return false;
  if (after.table != before.table && configs.contains(after.table)) {
    // The name's earlier table was dropped before this change took its name.
    if (has_it(configs.find(after.table)->second)) {
      // An index made since on the table that took the name: the one followed here gives way.
      TARVIK_TRY(index.drop_index(before.table));
      configs.erase(found);
      return false;
    }
    TARVIK_TRY(index.drop_index(after.table));
    configs.erase(after.table);
  }
  auto moved = TARVIK_TRY(index.redefine_index(before, after, renamed));
  if (moved.problem) pass.problem = std::move(moved.problem);
  configs.erase(before.table);
  configs.emplace(after.table, std::move(after));
  return false;
}

}  // namespace

using CountedBuild = search::SearchIndex::CountedBuild;

// The mark stands from before the first document is taken off until every row is indexed again.
// A build that fails or that the server's stop cut short leaves it, as one the process did not
// live to end does: the documents it took off are gone, and the follower makes the index again
// in place once it can (a rebuild by a definition that a rename later in the log has not yet
// reached fails until it has).
std::expected<BuildResult, std::string> build_search_index(const DatabaseRef& db, search::SearchIndex& index,
                                                           const search::IndexConfig& config,
                                                           std::optional<values::SqlError>* failed_statement) {
  index.build_started(config.table);
  CountedBuild counted(index, config.table);
  TARVIK_TRY(index.mark_building(config.table));
  auto built = build_from_table(db, index, config, BuildStart::cleared, failed_statement);
  auto ended = counted.end(built.has_value());
  if (built && !ended) return std::unexpected(std::move(ended.error()));
  return built;
}

namespace {

ErrorNote store_note(std::string message) { return {std::move(message), sqlstate::io_error}; }

// Whether the table's statement that ended a build failed because the table, or a column the
// definition names, is not there: the schema changed after the definition was checked or last
// carried over a change.
bool table_changed(const std::optional<values::SqlError>& failed) {
  return failed && (failed->code == sqlstate::undefined_table || failed->code == sqlstate::undefined_column);
}

// Why the definition does not fit its table as the schema stands now; none when it does or the
// schema does not read.
std::optional<ErrorNote> outdated_by_schema(const DatabaseRef& db, const search::IndexConfig& config) {
  auto schema = db.describe_schema();
  if (!schema) return std::nullopt;
  auto now = index_definition(*schema, config);
  if (now) return std::nullopt;
  return std::move(now.error());
}

}  // namespace

std::expected<BuildResult, ErrorNote> create_search_index(const DatabaseRef& db, search::SearchIndex& index,
                                                          const search::IndexConfig& config) {
  const auto held = index.hold_definitions();
  auto before = index.index_config(config.table);
  if (!before) return std::unexpected(store_note(std::move(before.error())));
  search::IndexConfig marked = config;
  // Stored marked as being built, so that a process killed before the build ends leaves it
  // known as unfinished.
  marked.building = true;
  if (auto stored = index.create_index(marked); !stored) return std::unexpected(store_note(std::move(stored.error())));
  std::optional<values::SqlError> failed;
  auto built = build_search_index(db, index, marked, &failed);
  if (built) return std::move(*built);
  if (!table_changed(failed)) return std::unexpected(store_note(std::move(built.error())));
  // The creation gives way to the change, as it would have been refused had it come after it.
  // The table's earlier index comes back marked, to be carried over the change and built again
  // by the follower (this build took its documents off).
  if (*before) {
    search::IndexConfig again = **before;
    again.building = true;
    if (auto put = index.create_index(again); !put) return std::unexpected(store_note(std::move(put.error())));
  } else if (auto dropped = index.drop_index(config.table); !dropped) {
    return std::unexpected(store_note(std::move(dropped.error())));
  }
  if (auto outdated = outdated_by_schema(db, config)) return std::unexpected(std::move(*outdated));
  // Changed back since (a column renamed and renamed again): the same request may succeed now.
  return std::unexpected(ErrorNote{"table \"" + config.table + "\" changed while its index was built (" +
                                       failed->message + "); try again",
                                   sqlstate::serialization_failure});
}

std::expected<std::optional<BuildResult>, ErrorNote> rebuild_search_index(const DatabaseRef& db,
                                                                          search::SearchIndex& index,
                                                                          const std::string& table) {
  const auto held = index.hold_definitions();
  // A drop that ran while this waited for the hold would otherwise see its documents put back
  // under no definition, where no change ever reaches them again.
  auto config = index.index_config(table);
  if (!config) return std::unexpected(store_note(std::move(config.error())));
  if (!*config) return std::nullopt;
  std::optional<values::SqlError> failed;
  auto built = build_search_index(db, index, **config, &failed);
  if (built) return std::move(*built);
  if (!table_changed(failed)) return std::unexpected(store_note(std::move(built.error())));
  // A definition behind the change log has yet to be carried over a change of its table; the
  // follower does so and builds it again, and a rebuild after that reads the table as it is.
  // One that has followed every change names what its table lacks.
  auto outdated = outdated_by_schema(db, **config);
  auto checkpoint = index.checkpoint();
  auto latest = db.latest_change_seq();
  if (outdated && checkpoint && latest && *checkpoint >= *latest) return std::unexpected(std::move(*outdated));
  return std::unexpected(ErrorNote{"the index of table \"" + table + "\" has yet to follow a change of its table (" +
                                       failed->message + "); try again",
                                   sqlstate::serialization_failure});
}

namespace {

// Pages are read by key rather than by offset: a row deleted or added before the place a build
// has reached would otherwise shift unchanged rows past it, and they would never be indexed.
// Each page is a statement of its own; what changes meanwhile lies after the sequence read
// first, and the follower applies it afterwards.
std::expected<BuildResult, std::string> build_from_table(const DatabaseRef& db, search::SearchIndex& index,
                                                         const search::IndexConfig& config, BuildStart start,
                                                         std::optional<values::SqlError>* failed_statement) {
  auto latest = db.latest_change_seq();
  if (!latest) return std::unexpected(latest.error().message);
  if (start == BuildStart::cleared) TARVIK_TRY(index.clear_documents(config.table));
  std::unordered_set<std::string> indexed_ids;

  std::vector<std::string> columns = config.key_columns;
  columns.insert(columns.end(), config.fields.begin(), config.fields.end());
  if (config.tenant_column) columns.push_back(*config.tenant_column);
  const std::string head = "SELECT " + quoted_list(columns) + " FROM " + double_quote(config.table);
  const std::string tail = " ORDER BY " + quoted_list(config.key_columns) + " LIMIT " + std::to_string(build_page_rows);
  const std::string after = " WHERE " + after_key_condition(config.key_columns);
  const Principal identity = build_identity();

  BuildResult out;
  std::vector<values::Value> last_key;
  std::vector<json::JsonValue> rows;
  // The server's stop ends the build between two rows, as it ends the page statements.
  const auto stopped = [] { return core::every_statement_stopped(); };
  auto index_gathered = [&]() -> std::expected<void, std::string> {
    if (rows.empty()) return {};
    auto done = index.index_rows(config, rows, stopped);
    if (!done && stopped()) return std::unexpected(core::stopped_by_server().message);
    if (!done) return std::unexpected(std::move(done.error()));
    out.indexed += done->count;
    if (done->problem) out.problem = std::move(done->problem);
    rows.clear();
    return {};
  };
  for (;;) {
    auto page = db.run_sql(identity, last_key.empty() ? head + tail : head + after + tail, last_key);
    if (!page) {
      if (failed_statement) *failed_statement = page.error();
      return std::unexpected(page.error().message);
    }
    if (page->rows.empty()) break;
    for (const auto& values : page->rows) {
      json::JsonObject row;
      for (std::size_t i = 0; i < values.size() && i < columns.size(); ++i) row.set(columns[i], values[i].to_json());
      rows.emplace_back(std::move(row));
      if (start == BuildStart::in_place)
        indexed_ids.insert(search::document_id(config.table, search::key_values(config, rows.back())));
    }
    if (rows.size() >= build_commit_rows) TARVIK_TRY(index_gathered());
    if (page->rows.size() < build_page_rows) break;
    const auto& last = page->rows.back();
    last_key.assign(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(config.key_columns.size()));
  }
  TARVIK_TRY(index_gathered());
  // A row written after the page that would hold it was read is not among those indexed and may
  // lose its document here; its change lies after `latest`, and the follower applies it next.
  if (start == BuildStart::in_place) TARVIK_TRY(index.remove_documents_except(config.table, indexed_ids));

  // The checkpoint is shared by every index of the database: raising it past changes that the
  // other indexes have not taken in yet would lose them. With other indexes it stays, and the
  // follower replays those changes for this table too, which leaves the same documents.
  auto configs = TARVIK_TRY(index.indexes());
  const bool only_index = configs.size() == 1 && configs.front().table == config.table;
  if (only_index) {
    const std::uint64_t stored = TARVIK_TRY(index.checkpoint());
    if (stored < *latest) TARVIK_TRY(index.set_checkpoint(*latest));
  }
  return out;
}

// A build or drop that the process did not live to end left its index with only part of the
// table's rows, and nothing in the change log brings the others: the table is indexed again in
// place, so that meanwhile a query finds what it found. One that fails keeps its mark, is
// named, and is tried again at the next pass; the pass goes on, since the change that would
// let it succeed (a table renamed meanwhile) may be in the log it follows. True when one failed.
std::expected<bool, std::string> finish_cut_builds(const DatabaseRef& db, search::SearchIndex& index, Configs& configs,
                                                   FollowPass& pass) {
  bool failed = false;
  for (auto& [table, config] : configs) {
    if (!config.building || !index.build_started_if_none(table)) continue;
    CountedBuild counted(index, table);
    auto built = build_from_table(db, index, config, BuildStart::in_place);
    if (!built) {
      pass.problem = "the index of table \"" + table + "\" was left unfinished by a build or drop cut short, " +
                     "and building it again failed: " + built.error();
      failed = true;
      continue;
    }
    TARVIK_TRY(counted.end(true));
    if (built->problem) pass.problem = std::move(built->problem);
    config.building.reset();
  }
  return failed;
}

}  // namespace

std::expected<FollowPass, std::string> follow_changes_into_indexes(const DatabaseRef& db,
                                                                   search::SearchIndex& index) {
  const auto held = index.hold_definitions();
  Configs configs;
  for (auto& c : TARVIK_TRY(index.indexes())) configs.emplace(c.table, std::move(c));
  FollowPass pass;
  const bool unfinished = TARVIK_TRY(finish_cut_builds(db, index, configs, pass));
  const std::uint64_t checkpoint = TARVIK_TRY(index.checkpoint());
  auto records = db.read_changes(checkpoint, follow_batch);
  if (!records) return std::unexpected(records.error().message);
  if (records->empty()) {
    // A log that ends before the checkpoint is not the one the indexes followed: the database's
    // file was put back from a backup, or a replica took a new copy of it from its primary.
    // Their documents may name rows it does not hold, so they are built again from its tables.
    auto latest = db.latest_change_seq();
    if (latest && *latest < checkpoint) TARVIK_TRY(index_again(db, index, configs, *latest, pass));
    return pass;
  }
  // Sequences have no holes and the trim of the log takes the oldest, so a first record past
  // the one after the checkpoint means the trim took changes the indexes had not taken in. They
  // are built again from their tables, and the pass after goes on from the end read here.
  if (records->front().seq > checkpoint + 1) {
    auto latest = db.latest_change_seq();
    if (!latest) return std::unexpected(latest.error().message);
    TARVIK_TRY(index_again(db, index, configs, *latest, pass));
    if (!pass.problem && !configs.empty())
      pass.problem = "the change log was trimmed past changes " + std::to_string(checkpoint + 1) + " to " +
                     std::to_string(records->front().seq - 1) +
                     " before the indexes took them in; they were built again from their tables";
    pass.full = true;
    return pass;
  }

  std::vector<search::IndexChange> changes;
  changes.reserve(records->size());
  auto object_or_none = [](std::optional<json::JsonValue>& v) -> std::optional<json::JsonValue> {
    if (v && v->is_object()) return std::move(*v);
    return std::nullopt;
  };
  for (auto& r : *records) {
    search::IndexChange c;
    c.table = r.table;
    c.op = r.op;
    c.seq = r.seq;
    if (r.op == "delete") {
      c.row = object_or_none(r.old_row);
    } else {
      c.row = object_or_none(r.new_row);
      if (r.op == "update") c.old_row = object_or_none(r.old_row);
    }
    changes.push_back(std::move(c));
  }

  // The changes go in runs that end before each schema change, and the indexes follow the
  // change before the run after it: the checkpoint never passes a change that is not carried.
  std::optional<std::string> problem = pass.problem;
  std::size_t from = 0;
  bool tables_unaccounted = false;
  bool schema_followed = false;
  auto apply_run = [&](std::size_t to) -> std::expected<void, std::string> {
    if (to == from) return {};
    std::vector<search::IndexChange> run(std::make_move_iterator(changes.begin() + static_cast<std::ptrdiff_t>(from)),
                                         std::make_move_iterator(changes.begin() + static_cast<std::ptrdiff_t>(to)));
    auto applied = TARVIK_TRY(index.apply_change(configs, run));
    if (applied.problem) problem = std::move(applied.problem);
    from = to;
    return {};
  };
  for (std::size_t i = 0; i < records->size(); ++i) {
    const auto& r = (*records)[i];
    if (r.op != "ddl") continue;
    TARVIK_TRY(apply_run(i));
    schema_followed = true;
    if (!r.sql || TARVIK_TRY(follow_schema_change(index, configs, r, pass))) tables_unaccounted = true;
    if (pass.problem) problem = pass.problem;
  }

  // A dropped table takes its index with it. Tables that the changes above did not name are
  // looked for only after a change that may have dropped them unnamed: the look sees the tables
  // as they are now, where a table that a later change in the log renames is already missing
  // under the name its index still has.
  if (tables_unaccounted) TARVIK_TRY(drop_indexes_without_table(db, index, configs));

  TARVIK_TRY(apply_run(changes.size()));
  // A build that failed at the start of the pass may succeed now that its index has followed a
  // change of its table: the next pass comes at once, not at the next commit, which may be long
  // in coming while the index lacks the rows the build took off.
  pass.full = records->size() == follow_batch || (unfinished && schema_followed);
  pass.applied = AppliedRange{records->front().seq, records->back().seq, records->size()};
  pass.problem = std::move(problem);
  return pass;
}

}  // namespace tarvik::server
