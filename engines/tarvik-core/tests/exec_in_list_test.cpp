// IN over long lists: of integer or text constants, with nulls and duplicates, negated, of
// mixed kinds and from an uncorrelated subquery, each over many rows. The rows that match are
// counted against what the list says.

#include <gtest/gtest.h>

#include <string>

#include "sql_fixture.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

using InLists = SqlTest;

std::string list_of(int from, int to, int step, const std::string& quote = "") {
  std::string out;
  for (int i = from; i <= to; i += step) out += (out.empty() ? "" : ", ") + quote + (quote.empty() ? "" : "k") + std::to_string(i) + quote;
  return out;
}

TEST_F(InLists, LongListsMatchWhatAWalkWould) {
  constexpr int kRows = 20000;
  run("CREATE TABLE n (id int PRIMARY KEY, x int, t text)");
  for (int from = 1; from <= kRows; from += 2000) {
    std::string values;
    for (int i = from; i < from + 2000; ++i)
      values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " +
                (i % 1000 == 0 ? std::string("NULL") : std::to_string(i)) + ", 'k" + std::to_string(i) + "')";
    run("INSERT INTO n VALUES " + values);
  }
  const std::string evens = list_of(2, 8000, 2);  // 4000 items; x is NULL where id % 1000 = 0
  struct Case {
    std::string where;
    std::string count;
  };
  const Case cases[] = {
      {"x IN (" + evens + ")", "3992"},
      {"x NOT IN (" + evens + ")", "15988"},
      {"x IN (" + evens + ", " + evens + ")", "3992"},  // duplicates
      {"x IN (" + evens + ", NULL)", "3992"},            // the others are unknown, not false
      {"x NOT IN (" + evens + ", NULL)", "0"},
      {"x IN (" + list_of(100001, 100100, 1) + ")", "0"},
      {"t IN (" + list_of(2, 8000, 2, "'") + ")", "4000"},
      {"t NOT IN (" + list_of(2, 8000, 2, "'") + ", NULL)", "0"},
      {"t IN (" + list_of(2, 8000, 2, "'") + ", 'k')", "4000"},
      // Kinds that need a cast to compare are compared item by item.
      {"x IN (" + evens + ", '9999')", "3993"},
      {"CAST(x AS float) IN (" + evens + ")", "3992"},
      {"x IN (SELECT id FROM n WHERE id % 4 = 0)", "4980"},
      {"x NOT IN (SELECT id FROM n WHERE id % 4 = 0)", "15000"},
  };
  for (const Case& c : cases) {
    auto r = run("SELECT count(*) FROM n WHERE " + c.where);
    ASSERT_EQ(r.rows.size(), 1u) << c.where.substr(0, 60);
    EXPECT_EQ(r.rows[0][0].to_text(), c.count) << c.where.substr(0, 60);
  }
}

}  // namespace
