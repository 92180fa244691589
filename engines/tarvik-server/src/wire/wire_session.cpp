#include "wire/wire_session.hpp"

#include <chrono>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/exec/transaction_modes.hpp"
#include "tarvik-core/expr/compile.hpp"
#include "tarvik-core/session/commit_queue.hpp"
#include "tarvik-sql/tokens.hpp"

namespace tarvik::server {

namespace {

// A BEGIN waits this long for the database's writer slot before it gives up with 55P03.
constexpr std::chrono::seconds kBeginWait{10};

// The next white-space separated word from `at`, or nothing at the end of the text.
std::optional<std::string_view> next_word(std::string_view text, std::size_t& at) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(at);
  std::int32_t start = -1;
  while (i < n) {
    const std::int32_t here = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (start < 0 && !space) start = here;
    if (start >= 0 && space) {
      at = static_cast<std::size_t>(i);
      return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(here - start));
    }
  }
  at = text.size();
  if (start < 0) return std::nullopt;
  return text.substr(static_cast<std::size_t>(start));
}

StatementResult plain(std::string command) {
  StatementResult r;
  r.command = std::move(command);
  return r;
}

// 25001: a statement that cannot run inside a transaction block.
constexpr char kActiveSqlTransaction[] = "25001";

// DEALLOCATE and DISCARD, which drivers and pools send on their own: they act on what the
// session holds (its prepared statements, portals and settings), which the engine never sees.
struct SessionStatement {
  enum class Kind : std::uint8_t { Deallocate, DeallocateAll, Discard };
  Kind kind = Kind::Deallocate;
  std::string name;  // Deallocate: the statement; Discard: what is discarded, in upper case
};

// Read from the statement as the parser wrote it back, so the grammar has checked it already.
std::optional<SessionStatement> session_statement(const ParsedStatement& st) {
  if (st.kind != StatementKind::Other) return std::nullopt;
  const std::string& text = st.to_sql();
  auto starts = [&](std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return text.size() == word.size() || !std::isalnum(static_cast<unsigned char>(text[word.size()]));
  };
  if (!starts("DEALLOCATE") && !starts("DISCARD")) return std::nullopt;
  auto tokens = sql::tokenize(text);
  if (!tokens) return std::nullopt;
  std::vector<const sql::Token*> words;
  for (const auto& t : *tokens)
    if (!t.is_blank() && !t.is(";")) words.push_back(&t);
  if (words.size() < 2) return std::nullopt;
  SessionStatement out;
  if (words[0]->is_word("discard")) {
    if (words.size() != 2 || words[1]->quote) return std::nullopt;
    out.kind = SessionStatement::Kind::Discard;
    for (char c : sql::token_value(*words[1])) out.name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (out.name != "ALL" && out.name != "PLANS" && out.name != "SEQUENCES" && out.name != "TEMP" &&
        out.name != "TEMPORARY")
      return std::nullopt;
    if (out.name == "TEMPORARY") out.name = "TEMP";
    return out;
  }
  std::size_t at = words[1]->is_word("prepare") && !words[1]->quote && words.size() == 3 ? 2 : 1;
  if (words.size() != at + 1 || words[at]->kind != sql::TokenKind::Word) return std::nullopt;
  if (!words[at]->quote && words[at]->is_word("all")) {
    out.kind = SessionStatement::Kind::DeallocateAll;
  } else {
    out.name = sql::token_value(*words[at]);
  }
  return out;
}

values::SqlResult<StatementResult> run_session_statement(WireSession& session, const SessionStatement& st) {
  using K = SessionStatement::Kind;
  // The session's own prepared statements; the unnamed one is no SQL-level statement and
  // stays, as it may be the one running this.
  auto drop_named = [&] { std::erase_if(session.statements, [](const auto& e) { return !e.first.empty(); }); };
  switch (st.kind) {
    case K::Deallocate:
      if (st.name.empty() || !session.statements.erase(st.name))
        return std::unexpected(values::SqlError::make(sqlstate::invalid_sql_statement_name,
                                                      "prepared statement \"" + st.name + "\" does not exist"));
      return plain("DEALLOCATE");
    case K::DeallocateAll:
      drop_named();
      return plain("DEALLOCATE ALL");
    case K::Discard:
      if (st.name != "ALL") return plain("DISCARD " + st.name);  // no plans, sequences or temporary tables are held
      if (session.tx)
        return std::unexpected(
            values::SqlError::make(kActiveSqlTransaction, "DISCARD ALL cannot run inside a transaction block"));
      // As a new session: no prepared statements, no portals, every setting at its default.
      drop_named();
      std::erase_if(session.portals, [](const auto& e) { return !e.first.empty(); });
      if (session.principal.session) {
        std::lock_guard lock(session.principal.session->mutex);
        session.principal.session->values.clear();
      }
      return plain("DISCARD ALL");
  }
  return plain("DISCARD ALL");
}

values::SqlResult<core::InteractiveTx> begin_transaction(WireSession& session) {
  return session.spread ? session.spread->begin_interactive(session.principal, kBeginWait)
                        : core::InteractiveTx::begin(session.database, session.principal, kBeginWait);
}

// A statement that may write, outside BEGIN ... COMMIT in a session whose transactions are
// read-only by default: a read-only transaction of its own. A write is refused before it waits
// for the writer slot; a query calling a stored function, CALL and DO run, their writes refused.
values::SqlResult<StatementResult> run_read_only_alone(WireSession& session, const ParsedStatement& st,
                                                       const std::string& text,
                                                       const std::vector<values::Value>& params) {
  if (auto refused = core::read_only_refusal(st)) return std::unexpected(std::move(*refused));
  auto tx = begin_transaction(session);
  if (!tx) return std::unexpected(std::move(tx.error()));
  tx->set_read_only();
  auto result = tx->execute(st, text, params);
  if (!result) {
    (void)std::move(*tx).rollback();
    return result;
  }
  auto done = std::move(*tx).commit();
  if (!done) return std::unexpected(std::move(done.error()));
  for (auto& w : done->warnings) result->warnings.push_back(std::move(w));
  return result;
}

}  // namespace

char WireSession::transaction_status() const {
  if (!tx) return 'I';
  return tx->failed() ? 'E' : 'T';
}

void WireSession::report_settings(OutputBuffer& out) {
  auto now = core::setting_value(principal, std::nullopt, "application_name");
  std::string value = now ? now->to_text() : std::string();
  if (value == reported_application_name) return;
  write_parameter_status(out, "application_name", value);
  reported_application_name = std::move(value);
}

void WireSession::end_transaction() {
  if (!tx) return;
  auto open = std::move(*tx);
  tx.reset();
  (void)std::move(open).rollback();
}

bool is_blank(std::string_view text) {
  std::size_t at = 0;
  return !next_word(text, at);
}

values::SqlResult<void> follow_moved_database(WireSession& session) {
  if (session.spread || !session.follow || !session.database || !core::commit_queue(*session.database).moved.load())
    return {};
  // While the move is under way this waits for its end, as requests of other sessions do.
  auto spread = session.follow();
  if (!spread) return std::unexpected(std::move(spread.error()));
  if (!*spread) return {};
  session.end_transaction();
  session.spread = std::move(*spread);
  return std::unexpected(values::SqlError{std::string(sqlstate::serialization_failure),
                                          "the database moved into the cluster; run the statement again"});
}

values::SqlResult<StatementResult> run_wire_statement(WireSession& session, const ParsedStatement& st,
                                                          const std::string& text,
                                                          const std::vector<values::Value>& params) {
  using K = StatementKind;
  if (auto followed = follow_moved_database(session); !followed) return std::unexpected(std::move(followed.error()));
  if (st.kind == K::Begin) {
    // A second BEGIN keeps the transaction that is open; options such as an isolation level
    // change nothing, since an open transaction already holds the only writer slot.
    if (!session.tx) {
      auto tx = begin_transaction(session);
      if (!tx) return std::unexpected(tx.error());
      session.tx.emplace(std::move(*tx));
      if (st.read_only.value_or(core::read_only_by_default(session.principal))) session.tx->set_read_only();
    }
    return plain("BEGIN");
  }
  // The chained transaction would have to take the writer slot again after the end let it go,
  // and could lose it to another writer; ended without it, the statements the client sends
  // next would each commit alone. Refused before anything ends, failing the transaction as
  // any error in it does.
  if ((st.kind == K::Commit || (st.kind == K::Rollback && !st.savepoint)) && st.chain) {
    if (session.tx) session.tx->fail();
    return std::unexpected(values::SqlError::make(
        sqlstate::feature_not_supported,
        std::string(st.kind == K::Commit ? "COMMIT" : "ROLLBACK") +
            " AND CHAIN is not supported; end the transaction, then BEGIN another"));
  }
  if (st.kind == K::Commit) {
    auto answer = plain("COMMIT");
    if (session.tx) {
      auto tx = std::move(*session.tx);
      session.tx.reset();
      auto done = std::move(tx).commit();
      if (!done) return std::unexpected(done.error());
      answer.warnings = std::move(done->warnings);
    }
    return answer;
  }
  if (st.kind == K::Rollback && !st.savepoint) {
    if (session.tx) {
      auto tx = std::move(*session.tx);
      session.tx.reset();
      if (auto done = std::move(tx).rollback(); !done) return std::unexpected(done.error());
    }
    return plain("ROLLBACK");
  }
  if (auto own = session_statement(st)) {
    // A failed transaction refuses them as it refuses everything but its end.
    if (session.tx && session.tx->failed()) return session.tx->execute(st, text, params);
    return run_session_statement(session, *own);
  }
  if (session.tx) return session.tx->execute(st, text, params);
  // A replica's stores refuse every write already, and its queries run on snapshots there.
  if (st.writes && core::read_only_by_default(session.principal) &&
      (session.spread || !session.database->store().is_replica()))
    return run_read_only_alone(session, st, text, params);
  if (session.spread) return session.spread->run_sql(session.principal, text, params);
  return session.database->run_statement(session.principal, st, text, params);
}

values::SqlResult<StatementResult> run_wire_statement(WireSession& session, const std::string& text,
                                                          const std::vector<values::Value>& params) {
  auto st = session.database->statements().parse_one_statement_shared(text);
  if (!st) return std::unexpected(std::move(st.error()));
  return run_wire_statement(session, **st, text, params);
}

SimpleQuery::SimpleQuery(WireSession& session, std::string text, OutputBuffer& out) : text_(std::move(text)) {
  if (is_blank(text_)) {
    write_empty_query_response(out);
    return;
  }
  auto statements = session.database->statements().parse_statements_shared(text_);
  if (!statements) {
    refuse(session, statements.error(), out);
    return;
  }
  // Only semicolons or comments: the client still needs an answer before ReadyForQuery.
  if ((*statements)->empty()) write_empty_query_response(out);
  statements_ = std::move(*statements);
}

// Whatever fails inside a transaction fails it, a text the parser refused included: the
// client's COMMIT must not keep the statements before the error.
void SimpleQuery::refuse(WireSession& session, const values::SqlError& error, OutputBuffer& out) {
  if (session.tx) session.tx->fail();
  write_error_response(out, error);
  statements_.reset();
}

void SimpleQuery::run_next(WireSession& session, OutputBuffer& out) {
  if (done()) return;
  const ParsedStatement& st = (*statements_)[next_++];
  // A text of one statement is its own text; several are each written back by the parser.
  auto result = run_wire_statement(session, st, statements_->size() == 1 ? text_ : st.to_sql(), {});
  if (!result) return refuse(session, result.error(), out);
  if (auto wide = too_many_columns(result->columns.size())) return refuse(session, *wide, out);
  write_rows_and_tag(out, *result, true);
}

}  // namespace tarvik::server
