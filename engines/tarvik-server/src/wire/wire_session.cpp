#include "wire/wire_session.hpp"

#include <chrono>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>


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

std::string upper(std::string_view word) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

core::StatementResult plain(std::string command) {
  core::StatementResult r;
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

namespace {

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The leading words of a text whose words and the space before them are ASCII, as almost every
// statement is: only ASCII white space can part such words, and upper-casing them is exact
// byte by byte. Nothing when a byte outside ASCII comes first, for the Unicode-aware reading.
std::optional<LeadingWords> ascii_leading_words(std::string_view text) {
  LeadingWords w;
  std::size_t i = 0;
  for (std::string* word : {&w.first, &w.second}) {
    while (i < text.size() && ascii_space(text[i])) ++i;
    while (i < text.size() && !ascii_space(text[i])) {
      const char c = text[i++];
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      word->push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
  }
  while (!w.first.empty() && w.first.back() == ';') w.first.pop_back();
  return w;
}

}  // namespace

LeadingWords leading_words(std::string_view text) {
  if (auto fast = ascii_leading_words(text)) return std::move(*fast);
  LeadingWords w;
  std::size_t at = 0;
  if (auto first = next_word(text, at)) {
    w.first = upper(*first);
    while (!w.first.empty() && w.first.back() == ';') w.first.pop_back();
  }
  if (auto second = next_word(text, at)) w.second = upper(*second);
  return w;
}

bool is_blank(std::string_view text) {
  std::size_t at = 0;
  return !next_word(text, at);
}

core::SqlResult<core::StatementResult> run_wire_statement(WireSession& session, const core::ParsedStatement& st,
                                                          const std::string& text,
                                                          const std::vector<core::Value>& params) {
  using K = core::StatementKind;
  if (st.kind == K::Begin) {
    // A second BEGIN keeps the transaction that is open; options such as an isolation level
    // change nothing, since an open transaction already holds the only writer slot.
    if (!session.tx) {
      auto tx = core::InteractiveTx::begin(session.database, session.principal, kBeginWait);
      if (!tx) return std::unexpected(tx.error());
      session.tx.emplace(std::move(*tx));
    }
    return plain("BEGIN");
  }
  if (st.kind == K::Commit) {
    if (session.tx) {
      auto tx = std::move(*session.tx);
      session.tx.reset();
      if (auto done = std::move(tx).commit(); !done) return std::unexpected(done.error());
    }
    return plain("COMMIT");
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
  return session.database->run_statement(session.principal, st, text, params);
}

core::SqlResult<core::StatementResult> run_wire_statement(WireSession& session, const std::string& text,
                                                          const std::vector<core::Value>& params) {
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
  for (const core::ParsedStatement& st : **statements) {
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
