// A scan decodes only the columns its query reads, passing over the stored form of the others:
// the columns after a passed-over one must read as stored whatever that one holds (texts with
// quotes, brackets and escapes, JSON with nesting, vectors, nulls), and every clause that
// reads a column (WHERE, the keys, the aggregates, HAVING, ORDER BY, a join's condition)
// still sees its values.

#include "exec_dml_fixture.hpp"

using namespace tarvik;
using namespace tarvik::core;
using namespace tarvik::core::testing;

namespace {

class ColumnsReadTest : public DmlTest {
 protected:
  void SetUp() override {
    DmlTest::SetUp();
    script({"CREATE TABLE t (id int PRIMARY KEY, s text, j jsonb, v vector(2), n numeric, g int)",
            "INSERT INTO t VALUES (1, 'plain', '{\"a\": 1}', '[1,2]', 1.5, 10),"
            " (2, 'quote \" and ] and } and , and \\ end', '{\"a\": \"x]}\\\"\", \"b\": [1, {\"c\": \"}\"}]}', NULL, NULL, 20),"
            " (3, NULL, '[[], {}, \"[\"]', '[3,4]', -2, 10),"
            " (4, '', 'null', '[0.5,0.25]', 0, NULL)",
            "CREATE TABLE k (g int, label text)", "INSERT INTO k VALUES (10, 'ten'), (20, 'twenty')"});
  }
};

TEST_F(ColumnsReadTest, ColumnsAfterPassedOverOnesReadAsStored) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT count(*) FROM t", "4"},
      {"SELECT count(*) FROM t WHERE g = 10", "2"},
      {"SELECT g, count(*) FROM t GROUP BY g", "10,2;20,1;NULL,1"},
      {"SELECT g, sum(n), max(id) FROM t GROUP BY g HAVING max(s) IS NOT NULL ORDER BY g", "10,-0.5,3;20,NULL,2;NULL,0,4"},
      {"SELECT sum(g) FROM t WHERE s LIKE 'quote%'", "20"},
      {"SELECT id, g FROM t ORDER BY g DESC, id LIMIT 2", "4,NULL;2,20"},
      {"SELECT id FROM t WHERE j->>'a' = 'x]}\"'", "2"},
      {"SELECT id, v FROM t WHERE g = 10 ORDER BY id", "1,[1,2];3,[3,4]"},
      {"SELECT k.label, count(*) FROM t JOIN k ON t.g = k.g GROUP BY k.label ORDER BY 1", "ten,2;twenty,1"},
      {"SELECT count(*) FROM t JOIN k ON t.g = k.g WHERE t.n IS NULL", "1"},
      {"SELECT t.id, k.label FROM t JOIN k ON t.g = k.g AND t.s IS NOT NULL ORDER BY 1", "1,ten;2,twenty"},
      {"SELECT count(*), max((SELECT max(k.g) FROM k WHERE k.g = t.g)) FROM t", "4,20"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(rows(sql), want) << sql;
}

}  // namespace
