#include <gtest/gtest.h>

#include "tarvik-sql/literal_shape.hpp"
#include "tarvik-sql/parser.hpp"
#include "tarvik-sql/walk.hpp"

using namespace tarvik::sql;

namespace {

// The key with its zero bytes written as '#', for readable expectations.
std::string readable_key(const LiteralShape& s) {
  std::string k = s.key;
  for (char& c : k)
    if (c == '\0') c = '#';
  return k;
}

std::vector<int> locations(const Statement& tree) {
  std::vector<int> out;
  visit(tree, [&](const Expr& e) {
    out.push_back(e.location);
    return Walk::Continue;
  });
  return out;
}

TEST(LiteralShape, CutsPlainIntegersAndStringsOnly) {
  struct Case {
    const char* text;
    const char* key;  // nullptr: no shape
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"SELECT balance FROM accounts WHERE id = 42;", "SELECT balance FROM accounts WHERE id = #i;", {"42"}},
      {"UPDATE t SET a = a + 1, b = 'it''s' WHERE id=7", "UPDATE t SET a = a + #i, b = #s WHERE id=#i", {"1", "it's", "7"}},
      {"SELECT 0, 2147483647, 2147483648, 007, x1, t_2", "SELECT #i, #i, #I, 007, x1, t_2", {"0", "2147483647", "2147483648"}},
      // Past 32 bits is another class; past 64 bits a numeric, kept in the key.
      {"SELECT 9223372036854775807, 9223372036854775808", "SELECT #I, 9223372036854775808", {"9223372036854775807"}},
      {"SELECT '' , 'a;b'", "SELECT #s , #s", {"", "a;b"}},
      {"SELECT 'é' FROM t WHERE n = 3", "SELECT #s FROM t WHERE n = #i", {"é", "3"}},
      // Numbers of other kinds, and texts the cut could misjudge, have no shape.
      {"SELECT 1.5", nullptr, {}},
      {"SELECT .5", nullptr, {}},
      {"SELECT 1e3", nullptr, {}},
      {"SELECT 0x1F", nullptr, {}},
      {"SELECT 1_000", nullptr, {}},
      {"SELECT 12abc", nullptr, {}},
      {"SELECT E'a'", nullptr, {}},
      {"SELECT date'2024-01-01'", nullptr, {}},
      {"SELECT 'a\\b'", nullptr, {}},
      {"SELECT 'a'\n'b'", nullptr, {}},
      {"SELECT 'open", nullptr, {}},
      {"SELECT \"Q\" FROM t WHERE a = 1", nullptr, {}},
      {"SELECT $1 + 1", nullptr, {}},
      {"SELECT 1 -- one", nullptr, {}},
      {"SELECT /* c */ 1", nullptr, {}},
      {"SELECT ident", nullptr, {}},  // nothing to cut
      {"SELECT 1 + ö", nullptr, {}},
      {"SELECT '\xff'", nullptr, {}},
  };
  for (const auto& c : cases) {
    auto s = literal_shape(c.text);
    if (!c.key) {
      EXPECT_FALSE(s) << c.text;
      continue;
    }
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(readable_key(*s), c.key);
    std::vector<std::string> values;
    for (const auto& l : s->literals) {
      values.push_back(l.value);
      // The range is the token as written.
      const std::string_view token = std::string_view(c.text).substr(l.begin, l.end - l.begin);
      EXPECT_TRUE(l.kind == Literal::Kind::String ? token.front() == '\'' : token == l.value) << c.text;
    }
    EXPECT_EQ(values, c.values) << c.text;
  }
}

TEST(LiteralShape, OnlyLiteralsThatStayLiteralNodesAreGeneric) {
  struct Case {
    const char* text;
    bool generic;
  };
  const Case cases[] = {
      {"SELECT balance FROM accounts WHERE id = 42", true},
      {"UPDATE accounts SET balance = balance + 1 WHERE id = 99999", true},
      {"INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y') RETURNING a", true},
      {"DELETE FROM t WHERE a IN (1, 2, 3) AND b BETWEEN 4 AND 5", true},
      {"SELECT a FROM t ORDER BY 1 LIMIT 10 OFFSET 20", true},
      {"INSERT INTO t (id, n) VALUES (9000000000000000000, 2147483648)", true},
      {"SELECT - 3000000000", false},
      {"SELECT f(1, 'a') FROM (SELECT 2 AS x) s WHERE s.x = 3", true},
      {"SELECT 'x'::date", true},              // a cast of a literal node
      {"SELECT DATE '2024-01-01'", false},    // a typed string, not a literal node
      {"SELECT - 5", false},                   // folded into a negative literal
      {"SELECT CAST(a AS varchar(10)) FROM t", false},  // a type modifier
      {"SELECT INTERVAL '1' DAY", false},
      {"SELECT EXTRACT('year' FROM now())", false},
  };
  for (const auto& c : cases) {
    auto shape = literal_shape(c.text);
    ASSERT_TRUE(shape) << c.text;
    auto tree = parse_statement(std::string_view(c.text));
    ASSERT_TRUE(tree) << c.text;
    EXPECT_EQ(literals_are_generic(*tree, c.text, *shape), c.generic) << c.text;
  }
}

// The claim the cache rests on: another text of a generic shape parses to the kept tree with
// its own literals put in, locations included, whatever the lengths of the values.
TEST(LiteralShape, PuttingLiteralsGivesTheTreeTheGrammarWouldGive) {
  const std::pair<const char*, const char*> pairs[] = {
      {"SELECT balance FROM accounts WHERE id = 42", "SELECT balance FROM accounts WHERE id = 2147483647"},
      {"UPDATE t SET a = a + 1, b = 'it''s' WHERE id = 7 RETURNING b || 'x'",
       "UPDATE t SET a = a + 100, b = '' WHERE id = 0 RETURNING b || 'longer ''quoted'' text'"},
      {"INSERT INTO t VALUES (1, 'é'), (22, 'b')", "INSERT INTO t VALUES (333, 'a'), (4, 'ééé')"},
      {"SELECT a FROM t WHERE a IN (1, 2) ORDER BY 1 LIMIT 10", "SELECT a FROM t WHERE a IN (10, 20) ORDER BY 2 LIMIT 5"},
      {"INSERT INTO e VALUES (2147483648, 1, 'x')", "INSERT INTO e VALUES (9223372036854775807, 22, 'one new row')"},
  };
  for (const auto& [a, b] : pairs) {
    auto sa = literal_shape(a);
    auto sb = literal_shape(b);
    ASSERT_TRUE(sa && sb) << a;
    ASSERT_EQ(sa->key, sb->key) << a;
    auto ta = parse_statement(std::string_view(a));
    auto tb = parse_statement(std::string_view(b));
    ASSERT_TRUE(ta && tb) << a;
    ASSERT_TRUE(literals_are_generic(*ta, a, *sa)) << a;
    Statement put = *ta;
    EXPECT_EQ(put_literals(put, sa->literals, sb->literals), sb->literals.size()) << a;
    EXPECT_EQ(put, *tb) << b;
    EXPECT_EQ(locations(put), locations(*tb)) << b;
  }
}

}  // namespace
