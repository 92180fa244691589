// The runner of a SQL-source job, from inspection to the cut-over. The job's mutex is held only
// to read or change the record, never while the source or the local database works.

#include "tarvik-migrate/sql_runner.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "sql/carry_sequences.hpp"
#include "sql/equal_rows.hpp"
#include "sql/followed_position.hpp"
#include "sql/local_rows.hpp"
#include "sql/local_schema.hpp"
#include "sql/page_reader.hpp"
#include "sql/row_holder.hpp"
#include "sql/runner_support.hpp"
#include "sql/verify_tables.hpp"
#include "tarvik-core/exec/insert_rows.hpp"
#include "tarvik-storage/database.hpp"
#include "tarvik-migrate/source_io.hpp"
#include "tarvik-migrate/target_names.hpp"

namespace tarvik::inline migrate {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPage = 1000;
// How long the clean-up of a cancelled job waits on any one answer of its source to give back
// what the job holds there (a replication slot, the fence). A source that answers at all
// answers in far less; what could not be given back is told with the statement that does it.
constexpr std::chrono::seconds kCleanUpWait{2};
// The rows one transaction of the copy writes, at most, and about the memory they hold; the
// pages read ahead of the writes are bounded alike, so that a batch is read while the one
// before is written.
constexpr std::size_t kWriteRows = 10 * kPage;
constexpr std::size_t kWriteBytes = 16u << 20;
// The cut-over drains what the source still holds; a source that keeps being written (the
// operator did not stop the application) is left after this many batches, and the
// verification shows what differs.
constexpr int kDrainBatches = 1000;
constexpr auto kNap = 200ms;
// The pauses between tries to reach a source lost while following.
constexpr auto kFirstPause = std::chrono::milliseconds(1s);
constexpr auto kLongestPause = std::chrono::milliseconds(30s);

// Records what the job left at its source, as an issue of the job and a log line.
void note_left(SharedJob& shared, const SaveFn& save, const std::string& left) {
  update_job(shared, save, [&](Job& job) {
    const Issue issue{Level::Warning, "", left};
    if (std::ranges::find(job.issues, issue) == job.issues.end()) job.issues.push_back(issue);
    job.push_log(left);
  });
}

// "orders: 3 of 1200 rows differ; items: 1 of 3 rows differ (source 3, local 4)"
std::string differences_text(const Verification& v) {
  std::string out;
  for (const TableCheck& t : v.tables) {
    if (t.mismatched == 0 && t.sourceRows == t.targetRows) continue;
    if (!out.empty()) out += "; ";
    out += fill("{}: {} of {} rows differ", {t.name, std::to_string(t.mismatched), std::to_string(t.compared)});
    if (t.sourceRows != t.targetRows)
      out += fill(" (source {}, local {})", {std::to_string(t.sourceRows), std::to_string(t.targetRows)});
  }
  return out.empty() ? std::string("the verification did not pass") : out;
}

struct RunningFlag {
  std::atomic<bool>& flag;
  explicit RunningFlag(std::atomic<bool>& f) : flag(f) { flag = true; }
  ~RunningFlag() { flag = false; }
};

class SqlRun {
 public:
  SqlRun(SharedJob& shared, Database& target, const SaveFn& save, std::unique_ptr<SqlSource> source)
      : shared_(shared), target_(target), save_(save), source_(std::move(source)) {}

  void run() {
    Job j = snapshot_job(shared_);
    who_ = migration_principal(j.database);
    applier_ = who_;
    applier_.applies_source_changes = true;
    if (shared_.cancel) return cancelled();
    const bool resumed = !(j.phase == Phase::Inspecting || !j.schema);
    if (!resumed) {
      if (!inspect()) return;
      j = snapshot_job(shared_);
    }
    if (!take_tables(j)) return;
    if (resumed && j.position && (j.phase == Phase::Following || j.phase == Phase::CuttingOver)) take_followed_position(j);
    if (j.position) source_->resume_capture(*j.position);
    if (resumed && j.phase == Phase::Copying && j.position) {
      if (!copy_keyless_from_a_new_start(j)) return;
      j = snapshot_job(shared_);
    }
    if (j.phase == Phase::CuttingOver) {
      // The process stopped inside a cut-over: whether the source was fenced is not known,
      // so the operator asks again.
      const Phase back = j.position ? Phase::Following : Phase::Copied;
      change([&](Job& job) {
        job.phase = back;
        job.push_log("the cut-over was interrupted by a restart; ask for it again");
      });
      j.phase = back;
    }
    if (j.phase == Phase::Copying) {
      if (!create_tables()) return;
      if (!start_following(j)) return;
      if (!copy_tables()) return;
      add_foreign_keys();
      carry_sequences_over();
      j = snapshot_job(shared_);
      std::uint64_t rows = 0;
      for (const auto& t : j.tables) rows += static_cast<std::uint64_t>(t.rowsCopied);
      const Phase next = j.position ? Phase::Following : Phase::Copied;
      change([&](Job& job) {
        job.phase = next;
        job.push_log(fill("copied: {} rows in {} tables", {std::to_string(rows), std::to_string(job.tables.size())}));
      });
      if (next == Phase::Copied && !verify()) return;
      j.phase = next;
    }
    position_ = j.position;
    wait_loop();
  }

 private:
  void change(const std::function<void(Job&)>& fn) { update_job(shared_, save_, fn); }

  void fail(const std::string& message) {
    end_job_failed(shared_, save_, message);
    release_source();
  }

  void cancelled() {
    change([](Job& job) {
      job.phase = Phase::Cancelled;
      job.push_log("cancelled");
    });
    release_source();
  }

  // Gives back what the job holds at the source; what could not be given back is recorded
  // with the statement that does it there.
  void release_source() {
    std::optional<SourceWaitCap> cap;
    if (shared_.cancel) cap.emplace(kCleanUpWait);
    source_->release();
    if (keeps_position_) forget_followed_position(target_, who_, job_id_);
    if (auto left = source_->left_at_source()) note_left(shared_, save_, *left);
  }

  // The source was lost while following: waits a pause that grows with each try (waking for
  // a request) and gives true to try again, or false once it has been lost for too long.
  bool wait_for_source(const std::string& error) {
    return lost_.wait([&] { return shared_.cancel || shared_.cutover; }, [&] {
      change([&](Job& job) {
        job.push_log(fill("lost the source while following ({}); trying again from {}", {error, position_.value_or("")}));
      });
    });
  }

  // Adds issues that the job does not hold yet (a resumed run finds the same ones again).
  void add_issues(const std::vector<Issue>& found) {
    if (found.empty()) return;
    change([&](Job& job) {
      for (const auto& i : found)
        if (std::ranges::find(job.issues, i) == job.issues.end()) job.issues.push_back(i);
    });
  }

  bool inspect() {
    auto schema = source_->read_schema();
    if (!schema) {
      fail(schema.error());
      return false;
    }
    const Job j = snapshot_job(shared_);
    auto tables = target_tables(schema->tables, j.only, j.prefix);
    for (const auto& name : j.only)
      if (std::ranges::none_of(schema->tables, [&](const SourceTable& t) { return t.name == name; })) {
        // A table the source shows but that cannot be copied is named with the reason.
        const auto why = std::ranges::find_if(
            schema->issues, [&](const Issue& i) { return i.level == Level::Error && i.object == name; });
        fail(why != schema->issues.end() ? name + ": " + why->message : "the source has no table " + name);
        return false;
      }
    for (std::size_t a = 0; a < tables.size(); ++a)
      for (std::size_t b = a + 1; b < tables.size(); ++b)
        if (tables[a].target == tables[b].target) {
          fail(fill("the source tables {} and {} would both be the local table {}",
                    {tables[a].name, tables[b].name, tables[a].target}));
          return false;
        }
    // A table without a key that an earlier job left here (a failed or cancelled one) holds
    // rows no record of this job accounts for, and the copy counts what it has done by the
    // rows such a table holds: it starts empty.
    for (const auto& p : tables) {
      const auto t = std::ranges::find(schema->tables, p.name, &SourceTable::name);
      if (t == schema->tables.end() || !t->primaryKey.empty()) continue;
      auto counted = target_.run_sql(who_, "SELECT count(*) FROM " + quote_ident(p.target));
      if (!counted || counted->rows.empty() || counted->rows[0].empty() || counted->rows[0][0].kind() != Value::Kind::Int ||
          counted->rows[0][0].as_int() == 0)
        continue;
      if (auto emptied = target_.run_sql(who_, "DELETE FROM " + quote_ident(p.target)); !emptied) {
        fail(fill("emptying {}: {}", {p.target, emptied.error().message}));
        return false;
      }
      change([&](Job& job) {
        job.push_log(fill("{}: emptied {} rows an earlier migration left there (the table has no primary key)",
                          {p.target, std::to_string(counted->rows[0][0].as_int())}));
      });
    }
    std::vector<Issue> issues = schema->issues;
    if (j.follow && schema->changeCapture)
      for (const auto& t : schema->tables)
        if (t.primaryKey.empty() && std::ranges::any_of(tables, [&](const TableProgress& p) { return p.name == t.name; }))
          issues.push_back({Level::Warning, t.name,
                            "the table has no primary key: a row written while it is copied may be copied twice"});
    const std::size_t count = tables.size();
    change([&](Job& job) {
      job.schema = *schema;
      job.tables = std::move(tables);
      for (auto& i : issues) job.issues.push_back(std::move(i));
      job.phase = Phase::Copying;
      job.push_log(fill("inspected {} ({}): {} tables to copy", {schema->kind, schema->version, std::to_string(count)}));
    });
    return true;
  }

  // A job that follows and stopped inside its copy lost the snapshot its copy read in. A
  // keyed table goes on after its last key, since the changes replayed onto it are upserts;
  // but the rows of a table without a key that is still to copy cannot be told apart from the
  // replayed inserts of the same rows. Every table is then copied again from a new capture,
  // whose snapshot the rows and the changes after it agree on.
  bool copy_keyless_from_a_new_start(const Job& j) {
    std::string keyless;
    for (std::size_t i = 0; i < tables_.size(); ++i)
      if (tables_[i].primaryKey.empty() && !j.tables[i].done) keyless = tables_[i].name;
    if (keyless.empty()) return true;
    change([&](Job& job) {
      job.push_log(fill("the copy stopped before {} (no primary key) was copied whole: every table is copied again "
                        "from a new start, so that no row arrives twice",
                        {keyless}));
    });
    release_source();
    // Tables that others refer to empty once those others have: passes until all are.
    std::vector<std::string> left;
    for (auto it = progress_.rbegin(); it != progress_.rend(); ++it) left.push_back(it->target);
    while (!left.empty()) {
      std::vector<std::string> again;
      std::string why;
      for (const auto& name : left)
        if (auto emptied = target_.run_sql(who_, "DELETE FROM " + quote_ident(name));
            !emptied && emptied.error().code != "42P01") {
          again.push_back(name);
          why = fill("emptying {}: {}", {name, emptied.error().message});
        }
      if (again.size() == left.size()) {
        fail(why);
        return false;
      }
      left = std::move(again);
    }
    change([](Job& job) {
      job.position.reset();
      for (auto& t : job.tables) {
        t.rowsCopied = 0;
        t.lastKey.reset();
        t.done = false;
        t.error.reset();
      }
    });
    return true;
  }

  // The process ended after a batch was committed here but before the job file was saved
  // with its position: the position committed with the rows is the one to go on from.
  void take_followed_position(Job& j) {
    if (!keeps_position_) return;
    auto local = read_followed_position(target_, who_, j.id);
    if (!local || *local == *j.position) return;
    change([&](Job& job) {
      job.push_log(fill("following on from {}, where the changes applied here end (the job file said {})",
                        {*local, *job.position}));
      job.position = *local;
    });
    j.position = *local;
  }

  // The source tables of the job's progress records, in their order.
  bool take_tables(const Job& j) {
    progress_ = j.tables;
    prefix_ = j.prefix;
    follows_all_ = j.only.empty();
    for (const auto& p : progress_) {
      auto it = std::ranges::find_if(j.schema->tables, [&](const SourceTable& t) { return t.name == p.name; });
      if (it == j.schema->tables.end()) {
        fail("the job's table " + p.name + " is not in its schema");
        return false;
      }
      tables_.push_back(*it);
    }
    job_id_ = j.id;
    keeps_position_ = j.follow && std::ranges::any_of(tables_, [](const SourceTable& t) { return t.primaryKey.empty(); });
    return true;
  }

  bool create_tables() {
    std::vector<Issue> issues;
    for (std::size_t i = 0; i < tables_.size(); ++i) {
      const std::string& local = progress_[i].target;
      auto ddl = local_table_ddl(tables_[i], local);
      if (auto r = target_.run_sql(who_, ddl.create); !r) {
        fail(fill("creating {}: {}", {local, r.error().message}));
        return false;
      }
      for (const auto& st : ddl.indexes)
        if (auto r = target_.run_sql(who_, st); !r)
          issues.push_back({Level::Warning, tables_[i].name, "an index could not be made: " + r.error().message});
      issues.insert(issues.end(), ddl.issues.begin(), ddl.issues.end());
    }
    add_issues(issues);
    return true;
  }

  bool start_following(const Job& j) {
    if (!j.follow || j.position) return true;
    if (!j.schema->changeCapture) {
      change([&](Job& job) { job.push_log("changes cannot be followed: " + j.schema->changeCaptureNote); });
      return true;
    }
    auto start = source_->start_capture();
    if (!start) {
      fail("starting to follow changes: " + start.error());
      return false;
    }
    change([&](Job& job) {
      job.position = *start;
      job.push_log("following changes from " + *start);
    });
    return true;
  }

  bool copy_tables() {
    for (std::size_t i = 0; i < tables_.size(); ++i) {
      const Job j = snapshot_job(shared_);
      if (j.tables[i].done) continue;
      if (!copy_table(i, j.tables[i])) return false;
    }
    return true;
  }

  bool copy_table(std::size_t i, const TableProgress& progress) {
    const SourceTable& table = tables_[i];
    const std::string& local = progress.target;
    std::optional<std::vector<Value>> last;
    if (progress.lastKey && !table.primaryKey.empty()) {
      auto key = key_from_json(table, *progress.lastKey);
      if (!key) {
        fail(key.error());
        return false;
      }
      last = std::move(*key);
    }
    std::optional<std::vector<JsonValue>> last_json = last ? progress.lastKey : std::nullopt;
    auto copied = static_cast<std::uint64_t>(progress.rowsCopied);
    if (table.primaryKey.empty()) {
      // Without a key the rows committed here are the truth of how far the copy came: one page
      // is one transaction, but the job file may not have been saved after the last one.
      auto counted = target_.run_sql(who_, "SELECT count(*) FROM " + quote_ident(local));
      if (counted && !counted->rows.empty() && counted->rows[0][0].kind() == Value::Kind::Int)
        copied = static_cast<std::uint64_t>(counted->rows[0][0].as_int());
    }
    // Pages are read on a thread of their own while those before are written here, and
    // several pages go into one transaction: with a commit for every page, the copy waited on
    // the disk about as long as it took to write the page.
    const std::string insert_text = insert_row_text(table, local);
    std::vector<std::vector<Value>> batch;
    std::size_t batch_bytes = 0;
    std::optional<std::vector<JsonValue>> batch_last;
    // Writes the batch and records how far the copy came; the error when the write failed.
    const auto write = [&](bool done) -> std::optional<std::string> {
      if (!batch.empty()) {
        const std::size_t rows = batch.size();
        auto r = core::insert_rows(target_, who_, insert_text, std::exchange(batch, {}));
        batch_bytes = 0;
        if (!r) return fill("copying {} into {}: {}", {table.name, local, r.error().message});
        copied += rows;
        last_json = batch_last;
      }
      change([&](Job& job) {
        auto& t = job.tables[i];
        t.rowsCopied = static_cast<std::int64_t>(copied);
        t.lastKey = last_json;
        t.done = done;
        t.error.reset();
        if (done) job.push_log(fill("{}: {} rows copied", {table.name, std::to_string(copied)}));
      });
      return std::nullopt;
    };
    std::optional<std::string> failure;
    bool stopped = false;
    {
      PageReader reader(*source_, table, std::move(last), copied, kPage, kWriteRows / kPage, kWriteBytes);
      for (;;) {
        if (shared_.cancel) {
          stopped = true;
          break;
        }
        PageReader::Page page = reader.next();
        if (!page) {
          failure = "copying " + table.name + ": " + page.error();
          break;
        }
        for (const auto& row : *page)
          if (row.size() != table.columns.size()) {
            failure = fill("copying {}: a row of {} values for {} columns",
                           {table.name, std::to_string(row.size()), std::to_string(table.columns.size())});
            break;
          }
        if (failure) break;
        const bool done = page->size() < kPage;
        if (!page->empty() && !table.primaryKey.empty()) batch_last = key_json(table, page->back());
        if (auto held = hold_rows(i, *page)) {
          failure = std::move(*held);
          break;
        }
        for (auto& row : *page) {
          batch_bytes += row_bytes(row);
          batch.push_back(std::move(row));
        }
        if (done || batch.size() >= kWriteRows || batch_bytes >= kWriteBytes) {
          failure = write(done);
          if (failure || done) break;
        }
      }
    }  // the reader is done with the source from here on
    if (stopped) {
      cancelled();
      return false;
    }
    if (!failure) return true;
    // The rows read before a failed page are written, as far as they go.
    if (!batch.empty())
      if (auto written = write(false)) failure = std::move(written);
    return table_failed(i, *failure);
  }

  bool table_failed(std::size_t i, const std::string& message) {
    change([&](Job& job) { job.tables[i].error = message; });
    fail(message);
    return false;
  }

  void add_foreign_keys() {
    const TargetNames names = target_name_of(progress_, prefix_);
    std::vector<Issue> issues;
    for (std::size_t i = 0; i < tables_.size(); ++i) {
      auto ddl = foreign_key_ddl(tables_[i], progress_[i].target, names);
      issues.insert(issues.end(), ddl.issues.begin(), ddl.issues.end());
      for (const auto& st : ddl.statements)
        if (auto r = target_.run_sql(who_, st); !r)
          issues.push_back({Level::Warning, tables_[i].name, "a foreign key could not be added: " + r.error().message});
    }
    add_issues(issues);
  }

  // The source's sequences against the local serials: once after the copy, and again at the
  // cut-over, when the source has handed out the values of the rows it followed.
  void carry_sequences_over() {
    const CarriedSequences carried = carry_sequences(*source_, target_, who_, tables_, progress_);
    if (!carried.carried && carried.issues.empty()) return;
    change([&](Job& job) {
      // What the last reading found replaces what an earlier one said of the same column.
      for (const auto& i : carried.issues)
        std::erase_if(job.issues, [&](const Issue& old) {
          return old.object == i.object && old.message.starts_with(i.message.substr(0, 30));
        });
      for (const auto& i : carried.issues) job.issues.push_back(i);
      if (carried.carried) job.push_log(fill("sequences: {} read from the source", {std::to_string(carried.carried)}));
    });
  }

  // Values the local columns cannot hold are replaced and named (a row whose key holds one is
  // left out); gives the error text when the local table could not be made to take them.
  std::optional<std::string> hold_rows(std::size_t i, std::vector<std::vector<Value>>& rows, bool record = true) {
    std::vector<Unheld> found;
    if (auto failed = holder_.hold(tables_[i], progress_[i].target, rows, found)) return failed;
    if (record && !found.empty()) change([&](Job& job) { record_unheld(job, found); });
    return std::nullopt;
  }

  // Gives the number of changes applied, or none when the job failed.
  std::optional<std::size_t> follow_once() {
    auto batch = source_->read_changes(tables_, *position_);
    if (!batch) {
      if (source_->lost_source() && wait_for_source(batch.error())) return 0;
      if (lost_.lost()) {
        const auto lost_for = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - lost_.since());
        fail(fill("reading changes: the source was lost for {} s: {}", {std::to_string(lost_for.count()), batch.error()}));
      } else {
        fail("reading changes: " + batch.error());
      }
      return std::nullopt;
    }
    if (lost_.lost()) {
      lost_.answered();
      change([&](Job& job) { job.push_log("the source answers again: following from " + position_.value_or("")); });
    }
    // The batch is one local transaction: should the process end before the job file says
    // how far it came, its changes are either all here or none are.
    std::vector<StatementInput> statements;
    EqualRows equal;
    std::size_t applied = 0;
    std::map<std::size_t, std::pair<std::uint64_t, std::string>> unfollowed;  // by table: count, first reason
    std::vector<std::pair<std::string, std::string>> schema_changes;  // (table, what changed)
    for (auto& c : batch->changes) {
      auto it = std::ranges::find_if(tables_, [&](const SourceTable& t) { return t.name == c.table; });
      if (c.kind == SourceChange::Kind::SchemaChanged) {
        // A table the job leaves out by its list is no news.
        if (it != tables_.end() || follows_all_)
          schema_changes.emplace_back(c.table, c.values.empty() ? std::string() : c.values[0].to_text());
        if (it != tables_.end()) stopped_.insert(c.table);
        if (it != tables_.end() && tracking_) touched_[static_cast<std::size_t>(it - tables_.begin())].whole = true;
        continue;
      }
      if (it == tables_.end()) continue;
      const auto i = static_cast<std::size_t>(it - tables_.begin());
      if (stopped_.contains(c.table)) continue;
      const std::string& local = progress_[i].target;
      if (c.kind == SourceChange::Kind::Unfollowed) {
        auto& [n, why] = unfollowed[i];
        if (n++ == 0) why = c.values.empty() ? std::string("the source could not say which row changed") : c.values[0].to_text();
        if (tracking_) touched_[i].whole = true;
        continue;
      }
      if (!held_change(i, c)) continue;
      if (tracking_) touch(i, c);
      if (it->primaryKey.empty() && c.kind == SourceChange::Kind::Upsert) equal.inserted(i, c.values);
      if (it->primaryKey.empty() && c.kind == SourceChange::Kind::Truncate) equal.truncated(i);
      if (c.kind == SourceChange::Kind::Delete && it->primaryKey.empty()) {
        // One of the equal rows goes: how many there are after the changes before it.
        if (c.values.size() != it->columns.size()) {
          fail(fill("applying changes: a delete of {} has {} values for {} columns",
                    {it->name, std::to_string(c.values.size()), std::to_string(it->columns.size())}));
          return std::nullopt;
        }
        auto rows = equal.deleting(i, c.values, [&](const std::vector<Value>& row) -> SourceResult<std::uint64_t> {
          const StatementInput count = count_equal_rows(*it, local, row);
          auto counted = target_.run_sql(who_, count.sql, count.params);
          if (!counted) return std::unexpected(counted.error().message);
          if (counted->rows.empty() || counted->rows[0].empty() || counted->rows[0][0].kind() != Value::Kind::Int) return 0;
          return static_cast<std::uint64_t>(counted->rows[0][0].as_int());
        });
        if (!rows) {
          fail("applying changes: " + rows.error());
          return std::nullopt;
        }
        for (auto& st : delete_one_row(*it, local, c.values, *rows)) statements.push_back(std::move(st));
        ++applied;
        continue;
      }
      auto st = change_statements(*it, local, c);
      if (!st) {
        fail("applying changes: " + st.error());
        return std::nullopt;
      }
      for (auto& s : *st) statements.push_back(std::move(s));
      ++applied;
    }
    if (!statements.empty()) {
      if (keeps_position_) {
        if (!positions_made_) {
          if (auto failed = make_followed_positions(target_, who_)) {
            fail(fill("making {}: {}", {std::string(kFollowedPositions), *failed}));
            return std::nullopt;
          }
          positions_made_ = true;
        }
        statements.push_back(followed_position_statement(job_id_, batch->next));
      }
      if (auto r = target_.apply_statements(applier_, statements); !r) {
        fail("applying changes: " + r.error().message);
        return std::nullopt;
      }
    }
    if (applied == 0 && unfollowed.empty() && schema_changes.empty() && batch->next == *position_) return 0;
    position_ = batch->next;
    change([&](Job& job) {
      job.position = batch->next;
      job.changesApplied += applied;
      if (applied) job.lastChangeAt = now_rfc3339();
      for (const auto& [i, seen] : unfollowed) note_unfollowed(job, i, seen.first, seen.second);
      for (const auto& [table, what] : schema_changes) note_schema_change(job, table, what);
    });
    source_->acknowledge(batch->next);
    return applied;
  }

  // A row changed since the verification made before the fence: compared again under it.
  void touch(std::size_t i, const SourceChange& c) {
    if (c.kind == SourceChange::Kind::Truncate || tables_[i].primaryKey.empty()) {
      touched_[i].whole = true;
      return;
    }
    add_recheck_key(touched_[i], c.kind == SourceChange::Kind::Upsert ? key_of_row(tables_[i], c.values) : c.values);
  }

  // A followed row as the copy would have written it; false when no local row can be the
  // change's row (its key holds a value the local columns cannot hold).
  bool held_change(std::size_t i, SourceChange& c) {
    if (c.kind == SourceChange::Kind::Upsert) {
      std::vector<std::vector<Value>> one{std::move(c.values)};
      // Should the local column refuse to take NULL, applying the row says so in its own words.
      (void)hold_rows(i, one);
      if (one.empty()) return false;
      c.values = std::move(one[0]);
    } else if (c.kind == SourceChange::Kind::Delete) {
      if (!tables_[i].primaryKey.empty()) return !key_unheld(tables_[i], c.values);
      // A row without a key is found by all its values, as they were stored.
      std::vector<std::vector<Value>> one{std::move(c.values)};
      (void)hold_rows(i, one, false);
      c.values = std::move(one[0]);
    }
    return true;
  }

  // A column added, dropped or retyped at the source, or a table created there: the table is
  // followed no more (its rows would lose values or fail), and the job says how to bring it
  // over. Said once a table; a resumed run finds the change again at its next row.
  void note_schema_change(Job& job, const std::string& table, const std::string& what) {
    auto at = std::ranges::find(tables_, table, &SourceTable::name);
    std::string message;
    if (at == tables_.end()) {
      message = what + "; it is not copied: migrate it with a job of its own (only: " + table + ")";
    } else {
      const std::size_t i = static_cast<std::size_t>(at - tables_.begin());
      const std::string& local = progress_[i].target;
      message = what + "; its changes are no longer followed. To bring it over again, run DROP TABLE " +
                quote_ident(local) + " here and migrate it with a job of its own (only: " + table + ")";
      job.tables[i].error = message;
    }
    const Issue issue{Level::Error, table, message};
    if (std::ranges::find(job.issues, issue) != job.issues.end()) return;
    job.issues.push_back(issue);
    job.push_log(table + ": " + message);
  }

  // A table whose changes could not all be applied no longer mirrors its source: the table's
  // record, the job's issues and its log say so, with how many were missed.
  void note_unfollowed(Job& job, std::size_t i, std::uint64_t n, const std::string& why) {
    const std::string& name = tables_[i].name;
    auto& missed = unfollowed_[i];
    const bool first = missed == 0;
    missed += n;
    job.tables[i].error = fill("{} changes at the source could not be followed: {}", {std::to_string(missed), why});
    if (!first) return;
    const Issue issue{Level::Error, name, "changes at the source could not be followed: " + why};
    if (std::ranges::find(job.issues, issue) == job.issues.end()) job.issues.push_back(issue);
    job.push_log(fill("{}: a change could not be followed, so the table no longer mirrors the source: {}", {name, why}));
  }

  // Sleeps a little, waking early for a request.
  void nap() {
    const auto until = std::chrono::steady_clock::now() + kNap;
    while (std::chrono::steady_clock::now() < until && !shared_.cancel && !shared_.cutover) {
      shared_.stay_if_held();
      std::this_thread::sleep_for(10ms);
    }
  }

  void wait_loop() {
    for (;;) {
      if (shared_.cancel) return cancelled();
      if (shared_.cutover) {
        if (cut_over()) return;
        continue;
      }
      if (position_) {
        auto n = follow_once();
        if (!n) return;
        if (*n == 0) nap();
      } else {
        nap();
      }
    }
  }

  bool verify() {
    auto v = verify_tables(*source_, target_, who_, tables_, progress_);
    if (!v) {
      fail(v.error());
      return false;
    }
    change([&](Job& job) {
      job.push_log(std::string("verified: ") + (v->ok ? "every row matches" : "differences found"));
      job.verification = std::move(*v);
    });
    return true;
  }

  // True when the job ended (cut over or failed); false when the cut-over was refused and
  // the job goes on as it was.
  bool cut_over() {
    shared_.cutover = false;
    const bool fence = shared_.fence;
    const bool force = shared_.force;
    const Phase before = position_ ? Phase::Following : Phase::Copied;
    change([](Job& job) {
      job.phase = Phase::CuttingOver;
      job.push_log("cutting over");
    });
    bool fenced = false;
    std::string fence_text(kNotFenced);
    // The job goes on as it was; the log line's "cutover refused" ends the command's wait.
    const auto refuse = [&](const std::string& why) {
      change([&](Job& job) {
        job.phase = before;
        job.push_log("cutover refused: " + why);
      });
      return false;
    };
    // While changes are followed, the rows are compared before the fence, the source still
    // taking writes; fenced, only the rows that differed or changed since are compared again,
    // so that the source refuses writes for the last catch-up only.
    std::optional<Verification> first;
    std::vector<Recheck> recheck;
    if (fence && position_) {
      change([](Job& job) { job.push_log("verifying while the source still takes writes"); });
      for (int n = 0; n < kDrainBatches; ++n) {
        auto applied = follow_once();
        if (!applied) return true;
        if (*applied == 0) break;
      }
      touched_.assign(tables_.size(), Recheck{});
      tracking_ = true;
      auto v = verify_tables(*source_, target_, who_, tables_, progress_, &recheck);
      if (!v) {
        tracking_ = false;
        fail(v.error());
        return true;
      }
      first = std::move(*v);
      change([&](Job& job) {
        job.push_log(fill("compared while following in {} ms", {std::to_string(first->ms)}));
      });
    }
    if (fence) {
      auto r = source_->set_read_only(true);
      if (!r) {
        tracking_ = false;
        return refuse(fill("could not fence the source ({}); stop the application's writes and cut over without fencing",
                           {r.error()}));
      }
      fenced = true;
      fence_text = *r;
      change([&](Job& job) { job.push_log("fence: " + fence_text); });
    } else {
      change([](Job& job) { job.push_log(std::string(kNotFenced)); });
    }
    // A write that passed the fence (a session there set it off for itself) would be lost
    // with the application's switch: the cut-over waits for a fence that holds.
    const auto passed_fence = [&] {
      unfence_after_failure(fenced);
      return refuse(
          "a change was written at the source after the fence: some session there can still write (for one, after "
          "SET default_transaction_read_only = off); stop the application's writes and ask again");
    };
    if (position_)
      for (int n = 0; n < kDrainBatches; ++n) {
        auto applied = follow_once();
        if (!applied) return unfence_after_failure(fenced);
        if (lost_.lost()) {
          unfence_after_failure(fenced);
          return refuse("the source was lost while its last changes were taken; ask again once it answers");
        }
        if (fenced && source_->written_after_fence()) return passed_fence();
        if (*applied == 0) break;
      }
    carry_sequences_over();
    tracking_ = false;
    if (first)
      for (std::size_t i = 0; i < recheck.size() && i < touched_.size(); ++i) {
        if (touched_[i].whole) recheck[i].whole = true;
        for (const auto& [digest, key] : touched_[i].keys) add_recheck_key(recheck[i], key);
      }
    auto v = first ? recheck_tables(*source_, target_, who_, tables_, progress_, *first, recheck)
                   : verify_tables(*source_, target_, who_, tables_, progress_);
    if (v && first) change([&](Job& job) { job.push_log(fill("compared again under the fence in {} ms", {std::to_string(v->ms)})); });
    if (!v) {
      fail(v.error());
      return unfence_after_failure(fenced);
    }
    if (fenced && position_) {
      // What was written while the verification read the source shows in one more look.
      auto applied = follow_once();
      if (!applied) return unfence_after_failure(fenced);
      if (source_->written_after_fence()) return passed_fence();
    }
    if (!v->ok && !force) {
      // The application would move to data that differs: the verification is kept for the
      // operator to read, the source takes its writes again, and the job follows on.
      const std::string differences = differences_text(*v);
      change([&](Job& job) {
        job.push_log("verified: differences found");
        job.verification = std::move(*v);
      });
      unfence_after_failure(fenced);
      return refuse("the verification found differences (" + differences +
                    "); mend them, or cut over anyway with --force (\"force\": true)");
    }
    // The followed position is no longer needed: it goes before the change feed's end is
    // read, so that a rollback finds there only what was written after the cut-over.
    if (keeps_position_) {
      forget_followed_position(target_, who_, job_id_);
      keeps_position_ = false;
    }
    auto seq = target_.latest_change_seq();
    if (!seq) {
      fail("reading the local change feed: " + seq.error().message);
      return unfence_after_failure(fenced);
    }
    Cutover record{now_rfc3339(), position_.value_or(""), *seq, fenced, fence_text};
    const bool ok = v->ok;
    change([&](Job& job) {
      job.push_log(std::string("verified: ") + (ok ? "every row matches" : "differences found"));
      job.verification = std::move(*v);
      job.cutover = std::move(record);
      job.phase = Phase::CutOver;
      job.push_log(ok ? "cut over: every row matches; point the application at Tarvik"
                      : "cut over with differences, as asked: see the verification before switching the application");
    });
    release_source();
    return true;
  }

  // A cut-over that failed after fencing gives the source its writes back: the application
  // still runs on it.
  bool unfence_after_failure(bool& fenced) {
    if (!fenced) return true;
    fenced = false;
    std::optional<SourceWaitCap> cap;
    if (shared_.cancel) cap.emplace(kCleanUpWait);
    auto r = source_->set_read_only(false);
    change([&](Job& job) {
      job.push_log(r ? "the source takes writes again"
                     : "the source still refuses writes: " + r.error());
    });
    return true;
  }

  SharedJob& shared_;
  Database& target_;
  const SaveFn& save_;
  std::unique_ptr<SqlSource> source_;
  Principal who_;
  // Applies the source's changes: their rows come in the source's order, its foreign keys
  // held only at the end of its statements and transactions.
  Principal applier_;
  std::vector<SourceTable> tables_;
  std::vector<TableProgress> progress_;  // names and targets as the run began
  std::string prefix_;
  std::optional<std::string> position_;
  std::map<std::size_t, std::uint64_t> unfollowed_;  // changes missed per table in this run
  RowHolder holder_{target_, who_};
  std::set<std::string> stopped_;  // source tables no longer followed: their columns changed
  bool follows_all_ = false;       // the job copies every table of the source
  std::string job_id_;
  bool keeps_position_ = false;  // the job follows a table without a key: see followed_position.hpp
  bool positions_made_ = false;
  // From the verification before a fenced cut-over on: the rows each table's changes touched.
  bool tracking_ = false;
  std::vector<Recheck> touched_;
  LostSource lost_;
};

}  // namespace

void run_sql_migration(SharedJob& job, Database& target, const SqlSourceOpener& open, const SaveFn& save) {
  RunningFlag running(job.running);
  const Job before = snapshot_job(job);
  if (!phase_is_running(before.phase)) return;
  auto source = open();
  // A following job resumed while its source is down tries again for a while.
  std::optional<std::chrono::steady_clock::time_point> since;
  auto pause = kFirstPause;
  while (!source && before.phase == Phase::Following && !job.cancel) {
    const auto now = std::chrono::steady_clock::now();
    if (!since) {
      since = now;
      update_job(job, save, [&](Job& j) { j.push_log(fill("cannot reach the source ({}); trying again", {source.error()})); });
    } else if (now - *since >= source_retry_limit()) {
      break;
    }
    for (const auto until = now + pause; std::chrono::steady_clock::now() < until && !job.cancel;) {
      job.stay_if_held();
      std::this_thread::sleep_for(20ms);
    }
    pause = std::min(pause * 2, kLongestPause);
    source = open();
  }
  if (!source) {
    end_job_failed(job, save, source.error());
    // What the job holds at the source cannot be given back now: the record says how.
    if (before.position)
      if (auto left = capture_left_text(before.kind, *before.position)) note_left(job, save, *left);
    return;
  }
  SqlRun(job, target, save, std::move(*source)).run();
}

void run_sql_migration(SharedJob& job, Database& target, const std::string& source_url, const SaveFn& save) {
  run_sql_migration(job, target, SqlSourceOpener([&] { return open_sql_source(source_url); }), save);
}

}  // namespace tarvik::migrate
