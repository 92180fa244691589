// Query syntax, ranking, filters, limits and snippets.

#include <map>

#include "search_fixture.hpp"

namespace tarvik::search {
namespace {

// Joins the table name, a colon and the key values as JSON, so a row of "notes" with key 1 becomes
// "notes:1". The order of the hits is kept, which lets a caller check the ranking through front().
std::vector<std::string> keys_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) {
    json::JsonWriter w;
    for (const auto& v : h.key) w.value(v);
    out.push_back(h.table + ":" + std::move(w).take());
  }
  return out;
}

// The five rows cover two tenants, and rows 3 to 5 have none. "cat" is in rows 1 and 2, "dog" in
// rows 2 and 3, and the forms of "run" in row 4 alone, so the expected keys below depend on
// exactly these texts.
class QueryTest : public SearchStoreTest {
 protected:
  void SetUp() override {
    SearchStoreTest::SetUp();
    put(notes({"body"}, "org"), {
                                    R"({"id":1,"body":"the cat sat","org":"t1"})",
                                    R"({"id":2,"body":"cat and dog","org":"t2"})",
                                    R"({"id":3,"body":"a dog barks"})",
                                    R"({"id":4,"body":"Running runs ran runner"})",
                                    R"({"id":5,"body":"New York"})",
                                });
  }
  // Sorts the keys, so callers compare which rows were found and not their rank. A failed search
  // is recorded as a test failure before the empty result is returned, so it can't pass as "no
  // hits".
  std::vector<std::string> found(std::string_view q, std::optional<std::string> table = std::nullopt,
                                 std::optional<std::string> tenant = std::nullopt, std::uint64_t limit = 20) {
    auto hits = index->search(q, table, tenant, limit);
    EXPECT_TRUE(hits) << hits.error();
    if (!hits) return {};
    auto k = keys_of(*hits);
    std::sort(k.begin(), k.end());
    return k;
  }
};

TEST_F(QueryTest, Syntax) {
  using K = std::vector<std::string>;
  struct Case {
    std::string_view query;
    K keys;
  };
  // Keys are listed in sorted order, as found() returns them. Row 2 holds both words, so "dog
  // -cat" drops it and leaves row 3, while "+cat dog" drops row 3, which lacks the required word.
  // "RUNNE*" shows that case is folded for prefixes too.
  const Case cases[] = {
      {"", {}},
      {" \t\u3000 ", {}},
      {"the", {}},        // a stop word gives no term
      {"-cat -dog", {}},  // nothing left to score
      {"cat", {"notes:1", "notes:2"}},
      {"dog -cat", {"notes:3"}},
      {"+cat dog", {"notes:1", "notes:2"}},
      {"running", {"notes:4"}},
      {"run", {"notes:4"}},
      {"run*", {"notes:4"}},
      {"runn*", {"notes:4"}},  // finds "runner", stored whole; "running" is stored as run
      {"RUNNE*", {"notes:4"}},
      {"new-jersey", {"notes:5"}},  // only the first token of a word counts
      {"+runne*", {}},             // a required prefix word must equal a token
  };
  for (const auto& [q, k] : cases) EXPECT_EQ(found(q), k) << q;
}

TEST_F(QueryTest, RunnPrefixDoesNotMatchStemmedForm) {
  // A table of its own is needed here: row 4 of "notes" also holds "runner", which "runn*" would
  // find.
  put(IndexConfig{"only", {"body"}, std::nullopt, {"id"}}, {R"({"id":1,"body":"running"})"});
  EXPECT_EQ(found("runn*", std::string("only")), std::vector<std::string>{});
  EXPECT_EQ(found("run*", std::string("only")), std::vector<std::string>{"only:1"});
}

TEST_F(QueryTest, TableTenantAndLimit) {
  // This name starts with "notes", so a table filter that compared only the beginning would let
  // its row into the results for "notes".
  put(IndexConfig{"notesx", {"body"}, std::nullopt, {"id"}}, {R"({"id":1,"body":"cat"})"});
  EXPECT_EQ(found("cat", std::string("notes")), (std::vector<std::string>{"notes:1", "notes:2"}));
  EXPECT_EQ(found("cat", std::string("notesx")), std::vector<std::string>{"notesx:1"});
  EXPECT_EQ(found("cat", std::nullopt, std::string("t2")), std::vector<std::string>{"notes:2"});
  // A tenant with no rows gives an empty result and not an error, since found() would report an
  // error as a failure.
  EXPECT_EQ(found("dog", std::nullopt, std::string("t9")), std::vector<std::string>{});
  // Two rows match, yet a limit of 0 returns one hit: it is raised to 1, and means neither "none"
  // nor "no limit".
  EXPECT_EQ(found("cat", std::nullopt, std::nullopt, 0).size(), 1u);
  EXPECT_EQ(found("cat", std::nullopt, std::nullopt, 2).size(), 2u);
}

TEST_F(QueryTest, LimitKeepsTheBestOfMany) {
  std::vector<std::string> rows;
  // Row 250 reads "word word word" and the other 299 read "word filler", so all rows have two or
  // three words and one has the highest count of the term.
  for (int i = 0; i < 300; ++i)
    rows.push_back(R"({"id":)" + std::to_string(i) + R"(,"body":"word )" + (i == 250 ? "word word" : "filler") + R"("})");
  // The views point into the strings of rows, which must stay unchanged until put() returns.
  put(IndexConfig{"many", {"body"}, std::nullopt, {"id"}}, std::vector<std::string_view>(rows.begin(), rows.end()));
  auto hits = index->search("word", std::string("many"), std::nullopt, 1000);
  ASSERT_TRUE(hits);
  // 300 rows match and 1000 are asked for, so 200 is the cap of the search itself.
  EXPECT_EQ(hits->size(), 200u);
  // Row 250 lies beyond the first 200 rows written, so cutting the matches before ranking them
  // could lose it.
  EXPECT_EQ(keys_of(*hits).front(), "many:250");
  for (std::size_t i = 1; i < hits->size(); ++i) EXPECT_GE((*hits)[i - 1].score, (*hits)[i].score);
}

TEST_F(QueryTest, ScoreIsBm25OverTheStoreTotals) {
  // One document matching one word once, of average length, in a store of one document.
  SearchStoreTest::TearDown();
  // Calling the base class directly leaves out the five rows of QueryTest::SetUp, which would
  // change the totals. The old store is torn down first, because SetUp replaces the folder's path
  // and the index.
  SearchStoreTest::SetUp();
  put(notes(), {R"({"id":1,"body":"hello world"})"});
  auto hits = index->search("hello", std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  // With one document that holds the term, the inverse document frequency is ln(1 + 0.5 / 1.5) =
  // 0.2877. A count of one at average length multiplies it by 1, and the score comes back with
  // three decimals.
  EXPECT_EQ((*hits)[0].score, 0.288);
  EXPECT_EQ((*hits)[0].highlights.at("body"), "<mark>hello</mark> world");
  EXPECT_EQ((*hits)[0].fields.at("body"), "hello world");
}

// Scores weigh each document's length, and queries keep the lengths they read for the next
// ones: after every kind of write, the scores must be those of a store freshly filled with the
// same rows.
TEST_F(QueryTest, ScoresFollowEveryWriteOfALength) {
  const IndexConfig config = notes({"body"}, "org");
  // A model of the stored rows, equal at first to those of SetUp. It is updated after each write
  // and is what the fresh store is filled from.
  std::map<int, std::string> rows = {{1, R"({"id":1,"body":"the cat sat","org":"t1"})"},
                                     {2, R"({"id":2,"body":"cat and dog","org":"t2"})"},
                                     {3, R"({"id":3,"body":"a dog barks"})"},
                                     {4, R"({"id":4,"body":"Running runs ran runner"})"},
                                     {5, R"({"id":5,"body":"New York"})"}};
  auto scores = [](SearchIndex& idx) {
    std::vector<std::pair<std::string, double>> out;
    // No case below writes row 4, the only match of "run*", so its score moves through the store's
    // totals alone.
    for (std::string_view q : {"dog", "cat dog", "run*"}) {
      auto hits = idx.search(q, std::nullopt, std::nullopt, 20);
      EXPECT_TRUE(hits) << q;
      if (hits)
        for (const auto& h : *hits) out.emplace_back(std::string(q), h.score);
    }
    return out;
  };
  // Builds a second store beside the first from the model. The file is removed at the end so that
  // the next call starts from an empty store again, and the store is released before that.
  auto fresh_scores = [&] {
    auto other = *SearchIndex::open(path() + ".fresh");
    std::vector<json::JsonValue> values;
    for (const auto& [id, r] : rows) values.push_back(row(r));
    EXPECT_TRUE(other->index_rows(config, values));
    auto out = scores(*other);
    other.reset();
    std::filesystem::remove(path() + ".fresh");
    return out;
  };
  struct Case {
    std::string_view how;
    int id;
    std::string_view row;
  };
  // The cases run in order on one store and build on each other: row 3 is lengthened and later
  // deleted, and row 2 grows and then shrinks to one word.
  const Case cases[] = {
      {"index_rows", 3, R"({"id":3,"body":"a dog barks at the moon all night long"})"},
      {"apply_change", 2, R"({"id":2,"body":"cat and dog and dog"})"},
      {"apply_change", 3, ""},  // a delete
      {"a transaction of the caller's", 2, R"({"id":2,"body":"dog"})"},
  };
  scores(*index);  // the lengths of the first state are kept now
  for (const auto& c : cases) {
    if (c.how == "index_rows") {
      ASSERT_TRUE(index->index_rows(config, {row(c.row)}));
    } else if (c.how == "apply_change") {
      // A delete carries the row as it was, taken from the model, because the change still needs
      // the key values. The view stays valid, since the entry is erased only after the change is
      // applied.
      const std::string_view r = c.row.empty() ? std::string_view(rows.at(c.id)) : c.row;
      IndexChange change{"notes", c.row.empty() ? "delete" : "update", 10, row(r), std::nullopt};
      ASSERT_TRUE(index->apply_change({{"notes", config}}, {change}));
    } else {
      // Writes through the store's own transaction instead of index_rows or apply_change, so
      // lengths kept by earlier queries must be noticed as outdated on this path too. The old
      // document is removed before the new one is added under the same id.
      auto txn = index->store().begin_write();
      ASSERT_TRUE(txn);
      const Doc doc = build_document(config, row(c.row));
      const std::string id = document_id("notes", doc.key);
      ASSERT_TRUE(SearchIndex::remove_document(*txn, id));
      ASSERT_TRUE(SearchIndex::add_document(*txn, id, doc));
      ASSERT_TRUE(txn->commit());
    }
    // The model must follow the write before fresh_scores() reads it.
    if (c.row.empty()) rows.erase(c.id);
    else rows[c.id] = std::string(c.row);
    EXPECT_EQ(scores(*index), fresh_scores()) << c.how << " of " << c.id;
  }
}

TEST_F(QueryTest, HighlightsOfAHit) {
  auto hits = index->search("running", std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  // Marking is wider than matching: "runner" is stored as a term of its own, yet it is marked
  // because it begins with "run". "ran" does not and stays plain.
  EXPECT_EQ((*hits)[0].highlights.at("body"), "<mark>Running</mark> <mark>runs</mark> ran <mark>runner</mark>");
}

TEST(Highlight, SnippetWindowsAndEscaping) {
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += (i ? " " : "") + (i == 19 ? std::string("hit") : "w" + std::to_string(i));
  std::string window = "\xe2\x80\xa6 ";
  // The window is 28 words, w11 to w38, with eight before the hit at 19 and nineteen after it.
  // Words are cut on both sides, so an ellipsis stands at each end.
  for (int i = 11; i <= 38; ++i) window += (i == 19 ? std::string("<mark>hit</mark>") : "w" + std::to_string(i)) + " ";
  window += "\xe2\x80\xa6";  // after the last word's space
  struct Case {
    std::string text;
    std::string snippet;
  };
  // A text that fits is returned without an ellipsis, and one without a match is still returned,
  // escaped. Quotes are not escaped, punctuation attached to a word falls inside the mark, and
  // inner spacing is kept while a trailing space is dropped.
  const Case cases[] = {
      {forty, window},
      {"w0 w1 w2 w3 w4 hit w6", "w0 w1 w2 w3 w4 <mark>hit</mark> w6"},
      {"a<b & c \"q\"", "a&lt;b &amp; c \"q\""},
      {"Cats, and dogs", "<mark>Cats,</mark> and dogs"},
      {"two  spaces\tcat ", "two  spaces\tcat"},
  };
  for (const auto& [text, snippet] : cases) EXPECT_EQ(highlight_terms(text, {"hit", "cat"}), snippet) << text;
}

}  // namespace
}  // namespace tarvik::search
