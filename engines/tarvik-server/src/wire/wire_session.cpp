#include "wire/wire_session.hpp"

#include <chrono>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tarvik-base/sqlstate.hpp"
#include "tarvik-core/session/commit_queue.hpp"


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

}  // namespace

char WireSession::transaction_status() const {
  if (!tx) return 'I';
  return tx->failed() ? 'E' : 'T';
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
      auto tx = session.spread ? session.spread->begin_interactive(session.principal, kBeginWait)
                               : core::InteractiveTx::begin(session.database, session.principal, kBeginWait);
      if (!tx) return std::unexpected(tx.error());
      session.tx.emplace(std::move(*tx));
    }
    return plain("BEGIN");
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
  if (session.tx) return session.tx->execute(st, text, params);
  if (session.spread) return session.spread->run_sql(session.principal, text, params);
  return session.database->run_statement(session.principal, st, text, params);
}

values::SqlResult<StatementResult> run_wire_statement(WireSession& session, const std::string& text,
                                                          const std::vector<values::Value>& params) {
  auto st = session.database->statements().parse_one_statement_shared(text);
  if (!st) return std::unexpected(std::move(st.error()));
  return run_wire_statement(session, **st, text, params);
}

void run_simple_query(WireSession& session, const std::string& text, OutputBuffer& out) {
  if (is_blank(text)) {
    write_empty_query_response(out);
    return;
  }
  auto statements = session.database->statements().parse_statements_shared(text);
  if (!statements) {
    write_error_response(out, statements.error());
    return;
  }
  // Only semicolons or comments: the client still needs an answer before ReadyForQuery.
  if ((*statements)->empty()) write_empty_query_response(out);
  for (const ParsedStatement& st : **statements) {
    // A text of one statement is its own text; several are each written back by the parser.
    auto result = run_wire_statement(session, st, (*statements)->size() == 1 ? text : st.to_sql(), {});
    if (!result) {
      write_error_response(out, result.error());
      return;
    }
    write_rows_and_tag(out, *result, true);
  }
}

}  // namespace tarvik::server
