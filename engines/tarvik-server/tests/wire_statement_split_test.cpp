#include <gtest/gtest.h>

#include "tarvik-server/wire/statement_split.hpp"

namespace {

using tarvik::server::split_statements_text;
using V = std::vector<std::string>;

// Runs a table of SQL texts through split_statements_text and compares each result with the
// expected list of statements. The rows fix which semicolons cut: those inside quotes, comments or
// dollar-quoted bodies do not, and an unclosed quote takes the rest of the text into its
// statement. Pieces holding nothing but white space, a no-break space included, give no statement.
TEST(WireStatementSplit, CutsOnlyOutsideQuotesAndComments) {
  struct Case {
    const char* text;
    V statements;
  };
  // Statements are expected trimmed but otherwise verbatim: the comment in "select 1 -- a;b"
  // stays, the newline after it goes.
  const Case cases[] = {
      {"select 1; select 2", {"select 1", "select 2"}},
      {"select 1;", {"select 1"}},
      {"", {}},
      {" ;\n; ", {}},
      {"select 'a;b''c;'; select 2", {"select 'a;b''c;'", "select 2"}},
      {"select \"x;y\" from t; select 2", {"select \"x;y\" from t", "select 2"}},
      {"select E'a\\';b'; select 2", {"select E'a\\';b'", "select 2"}},
      // A plain string keeps its backslash literal: the quote after it ends the string.
      {"select 'a\\'; select 2", {"select 'a\\'", "select 2"}},
      {"select 1 -- a;b\n; select 2", {"select 1 -- a;b", "select 2"}},
      {"select /* a; /* b; */ c; */ 1; select 2", {"select /* a; /* b; */ c; */ 1", "select 2"}},
      {"create function f() as $$ begin; end $$; select 2", {"create function f() as $$ begin; end $$", "select 2"}},
      {"select $body$ ; $x$ ; $body$; select 2", {"select $body$ ; $x$ ; $body$", "select 2"}},
      // $1 is a parameter and a$b$ a name, not dollar quotes.
      {"select $1; select a$b$; select 3", {"select $1", "select a$b$", "select 3"}},
      {"select 'open; select 2", {"select 'open; select 2"}},
      {"select 1;\u00a0;select 2", {"select 1", "select 2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_statements_text(c.text), c.statements) << c.text;
}

}  // namespace
