#include "tarvik-core/storage/statements.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace tarvik::core {

namespace {

// Every engine ever installed is kept until the process ends, so that the one read for a
// statement stays valid while another is installed meanwhile; a statement reads the current
// one without a lock or a reference count.
std::mutex engine_mutex;
std::vector<std::shared_ptr<StatementEngine>>& installed_engines() {
  static std::vector<std::shared_ptr<StatementEngine>> kept;
  return kept;
}
std::shared_ptr<StatementEngine>& engine_slot() {
  static std::shared_ptr<StatementEngine> e;
  return e;
}
std::atomic<StatementEngine*> current_engine{nullptr};

SqlError no_engine() { return SqlError{"XX000", "no statement engine is installed"}; }

StatementEngine* engine_now() { return current_engine.load(std::memory_order_acquire); }

}  // namespace

void set_statement_engine(std::shared_ptr<StatementEngine> engine) {
  std::lock_guard lock(engine_mutex);
  auto& kept = installed_engines();
  if (engine && std::find(kept.begin(), kept.end(), engine) == kept.end()) kept.push_back(engine);
  current_engine.store(engine.get(), std::memory_order_release);
  engine_slot() = std::move(engine);
}

std::shared_ptr<StatementEngine> statement_engine() {
  std::lock_guard lock(engine_mutex);
  return engine_slot();
}

StatementResult StatementResult::single_text_column(std::string command, std::string column,
                                                    const std::vector<std::string>& lines) {
  StatementResult r;
  r.command = std::move(command);
  r.columns.push_back({std::move(column), "text"});
  for (const auto& l : lines) r.rows.push_back({Value::text(l)});
  r.row_count = lines.size();
  return r;
}

std::expected<std::vector<ParsedStatement>, SqlError> parse_statements(const std::string& sql) {
  StatementEngine* e = engine_now();
  if (!e) return std::unexpected(no_engine());
  return e->parse_statements(sql);
}

std::expected<StatementResult, SqlError> execute_statement(ExecContext& ctx, const ParsedStatement& st) {
  StatementEngine* e = engine_now();
  if (!e) return std::unexpected(no_engine());
  return e->execute_statement(ctx, st);
}

std::expected<StatementResult, SqlError> execute_sql_statement(ExecContext& ctx, const ParsedStatement& st) {
  StatementEngine* e = engine_now();
  if (!e) return std::unexpected(no_engine());
  return e->execute_sql_statement(ctx, st);
}

std::expected<std::vector<std::string>, SqlError> explain_statement(ExecContext& ctx,
                                                                    const ParsedStatement& st) {
  StatementEngine* e = engine_now();
  if (!e) return std::unexpected(no_engine());
  return e->explain_statement(ctx, st);
}

std::expected<VerifyReport, SqlError> verify_database(ExecContext& ctx) {
  StatementEngine* e = engine_now();
  if (!e) return std::unexpected(no_engine());
  return e->verify_database(ctx);
}

std::expected<ParsedStatement, SqlError> parse_one_statement(const std::string& sql) {
  auto one = parse_one_statement_shared(sql);
  if (!one) return std::unexpected(std::move(one.error()));
  return **one;
}

std::expected<std::shared_ptr<const ParsedStatement>, SqlError> parse_one_statement_shared(const std::string& sql) {
  StatementEngine* e = engine_now();
  if (!e) return std::unexpected(no_engine());
  auto list = e->parse_statements_shared(sql);
  if (!list) return std::unexpected(std::move(list.error()));
  if ((*list)->empty()) return std::unexpected(SqlError{"42601", "empty statement"});
  if ((*list)->size() > 1)
    return std::unexpected(
        SqlError{"42601", "send one statement per query; use a transaction to run several"});
  // Shares the list's ownership: the statement lives as long as the list does.
  const ParsedStatement* first = &(*list)->front();
  return std::shared_ptr<const ParsedStatement>(std::move(*list), first);
}

std::expected<std::vector<std::string>, SqlError> split_statements(const std::string& sql) {
  auto list = parse_statements(sql);
  if (!list) return std::unexpected(list.error());
  std::vector<std::string> out;
  for (const auto& s : *list) out.push_back(s.to_sql());
  return out;
}

}  // namespace tarvik::core

namespace tarvik::core {

void ExecContext::absorb_child(ExecContext& child) {
  for (auto& c : child.changes) changes.push_back(std::move(c));
  for (auto& n : child.audit_notes) audit_notes.push_back(std::move(n));
  for (auto& e : child.pending_after) pending_after.push_back(std::move(e));
  child.changes.clear();
  child.audit_notes.clear();
  child.pending_after.clear();
}

}  // namespace tarvik::core
