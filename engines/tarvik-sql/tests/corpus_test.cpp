// Every case of the corpus parses (or fails as it says), prints, and reads back as the same
// tree with the same text.

#include <gtest/gtest.h>

#include "corpus.hpp"
#include "tarvik-sql/sql.hpp"

using namespace tarvik::sql;

TEST(SqlCorpus, ParsesAndRoundTrips) {
  auto cases = load_corpus(std::string(TARVIK_SQL_TEST_DIR) + "/corpus.sql");
  // load_corpus returns an empty list when the file cannot be opened, so without this check the
  // loop would run zero times and the test would pass.
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    SCOPED_TRACE("corpus.sql line " + std::to_string(c.line) + ": " + c.sql);
    auto parsed = parse_statements(c.sql);
    if (!c.failure.empty()) {
      // The printed statement is evaluated only when the assertion fails, that is, when there is a
      // parsed result to show.
      ASSERT_FALSE(parsed.has_value()) << to_sql(parsed->front());
      EXPECT_NE(parsed.error().describe().find(c.failure), std::string::npos) << parsed.error().describe();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().describe();
    ASSERT_EQ(parsed->size(), 1u);
    const Statement& s = parsed->front();
    std::string printed = to_sql(s);
    if (!c.printed.empty()) EXPECT_EQ(printed, c.printed);
    // An unsupported statement is accepted only where the case states its printed text.
    if (const auto* u = s.as<UnsupportedStatement>(); u && c.printed.empty())
      ADD_FAILURE() << "unexpectedly unsupported: " << u->kind << ": " << u->sql;
    // The printed text is read back, not the source, so printing must preserve the tree and be
    // stable on its second pass.
    auto again = parse_statement(printed);
    ASSERT_TRUE(again.has_value()) << printed << "\n" << again.error().describe();
    EXPECT_TRUE(*again == s) << printed << "\nreprinted: " << to_sql(*again);
    EXPECT_EQ(to_sql(*again), printed);
  }
}
