#include "wire/wire_session.hpp"

#include <chrono>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "tarvik-server/wire/statement_split.hpp"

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

// A text that is plainly one statement runs as it is: the engine parses it anyway, so
// splitting it by the parser first would parse every such query twice. Texts that start with
// anything but a letter (comments, parentheses) take the parser's split.
bool is_one_plain_statement(const std::string& text) {
  auto pieces = split_statements_text(text);
  if (pieces.size() != 1 || pieces[0].empty()) return false;
  const char c = pieces[0][0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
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

core::SqlResult<core::StatementResult> run_wire_statement(WireSession& session, const std::string& text,
                                                          const std::vector<core::Value>& params) {
  const LeadingWords w = leading_words(text);
  if (w.first == "BEGIN" || w.first == "START") {
    // A second BEGIN keeps the transaction that is open; options such as an isolation level
    // change nothing, since an open transaction already holds the only writer slot.
    if (!session.tx) {
      auto tx = core::InteractiveTx::begin(session.database, session.principal, kBeginWait);
      if (!tx) return std::unexpected(tx.error());
      session.tx.emplace(std::move(*tx));
    }
    return plain("BEGIN");
  }
  if (w.first == "COMMIT" || w.first == "END") {
    if (session.tx) {
      auto tx = std::move(*session.tx);
      session.tx.reset();
      if (auto done = std::move(tx).commit(); !done) return std::unexpected(done.error());
    }
    return plain("COMMIT");
  }
  if ((w.first == "ROLLBACK" || w.first == "ABORT") && w.second != "TO") {
    if (session.tx) {
      auto tx = std::move(*session.tx);
      session.tx.reset();
      if (auto done = std::move(tx).rollback(); !done) return std::unexpected(done.error());
    }
    return plain("ROLLBACK");
  }
  if (session.tx) return session.tx->execute(text, params);
  return session.database->run_sql(session.principal, text, params);
}

void run_simple_query(WireSession& session, const std::string& text, OutputBuffer& out) {
  if (is_blank(text)) {
    write_empty_query_response(out);
    return;
  }
  // The answers of one statement; false when it failed, which stops the rest.
  auto answer = [&](const std::string& statement) {
    auto result = run_wire_statement(session, statement, {});
    if (!result) {
      write_error_response(out, result.error());
      return false;
    }
    write_rows_and_tag(out, *result, true);
    return true;
  };
  if (is_one_plain_statement(text)) {
    answer(text);
    return;
  }
  auto statements = core::split_statements(text);
  if (!statements) {
    write_error_response(out, statements.error());
    return;
  }
  // Only semicolons or comments: the client still needs an answer before ReadyForQuery.
  if (statements->empty()) write_empty_query_response(out);
  for (const std::string& statement : *statements)
    if (!answer(statement)) return;
}

}  // namespace tarvik::server
