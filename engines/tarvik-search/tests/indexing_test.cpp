// Documents, postings and counters as rows and changes are indexed.

#include "search_fixture.hpp"

namespace tarvik::search {
namespace {

using std::string_literals::operator""s;

IndexChange change(std::string op, std::uint64_t seq, std::string_view row_json,
                   std::optional<std::string_view> old_json = std::nullopt) {
  IndexChange c{"notes", std::move(op), seq, SearchStoreTest::row(row_json), std::nullopt};
  if (old_json) c.old_row = SearchStoreTest::row(*old_json);
  return c;
}

std::map<std::string, IndexConfig, std::less<>> configs_of(const IndexConfig& c) { return {{c.table, c}}; }

TEST_F(SearchStoreTest, DefinitionsNeedFieldsAndKeys) {
  auto r = index->create_index(IndexConfig{"notes", {"body"}, std::nullopt, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "an index needs fields to search and the table's key columns");
  EXPECT_FALSE(index->create_index(IndexConfig{"notes", {}, std::nullopt, {"id"}}));
  EXPECT_TRUE(keys(configs_tree).empty());
}

TEST_F(SearchStoreTest, DocumentsOfRows) {
  const IndexConfig c{"notes", {"title", "body", "body"}, "org", {"id"}};
  struct Case {
    std::string_view row;
    std::string_view doc;
  };
  const Case cases[] = {
      // A repeated field is stored once and counted twice; a number is indexed as its text.
      {R"({"id":1,"title":42,"body":"cats run","org":"t1"})",
       R"({"table":"notes","key":[1],"tenant":"t1","fields":{"body":"cats run","title":"42"},"length":5})"},
      // Null and missing columns give no member; a tenant that is not text gives none.
      {R"({"id":"a","title":null,"org":5})", R"({"table":"notes","key":["a"],"tenant":null,"fields":{},"length":0})"},
      {R"({"body":[1,true]})", R"({"table":"notes","key":[null],"tenant":null,"fields":{"body":"[1,true]"},"length":2})"},
  };
  for (const auto& [r, doc] : cases) EXPECT_EQ(encode_doc(build_document(c, row(r))), doc) << r;
}

TEST_F(SearchStoreTest, PostingsCountWordsOverFields) {
  put(notes({"title", "body"}), {R"({"id":1,"title":"cat","body":"cat cat dog"})", R"({"id":2,"title":null})"});
  EXPECT_EQ(postings(), (std::map<std::string, std::uint32_t>{{"cat\0notes\0[1]"s, 3}, {"dog\0notes\0[1]"s, 1}}));
  // A row without any indexed text is still a document.
  EXPECT_TRUE(get(docs_tree, "notes\0[2]"s));
  EXPECT_EQ(counter("docs"), 2u);
  EXPECT_EQ(counter("length"), 4u);
}

TEST_F(SearchStoreTest, ChangesReplaceRemoveAndMoveTheCheckpoint) {
  const IndexConfig c = notes();
  put(c, {});
  auto cs = configs_of(c);
  auto r = index->apply_change(cs, {change("insert", 1, R"({"id":1,"body":"red fox"})"),
                                    change("insert", 2, R"({"id":1,"body":"red fox"})"),
                                    change("update", 3, R"({"id":1,"body":"blue fox"})"),
                                    change("delete", 4, R"({"id":9})"),
                                    change("truncate", 5, R"({"id":1})"),
                                    IndexChange{"other", "insert", 6, row(R"({"id":1,"body":"x"})"), std::nullopt},
                                    IndexChange{"notes", "insert", 7, std::nullopt, std::nullopt}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->count, 4u);
  EXPECT_EQ(*index->checkpoint(), 7u);
  EXPECT_EQ(counter("docs"), 1u);
  EXPECT_EQ(counter("length"), 2u);
  EXPECT_EQ(posting_keys(), (std::vector<std::string>{"blue\0notes\0[1]"s, "fox\0notes\0[1]"s}));

  // Nothing to apply writes nothing; a batch of unindexed tables still moves the checkpoint.
  EXPECT_EQ(index->apply_change(cs, {})->count, 0u);
  EXPECT_EQ(*index->checkpoint(), 7u);
  EXPECT_EQ(index->apply_change({}, {change("insert", 9, R"({"id":2,"body":"x"})")})->count, 0u);
  EXPECT_EQ(*index->checkpoint(), 9u);
}

// A batch's counter changes are written once, but come out as if each had been added in turn,
// stopping at 0: counters that fell behind the documents (a store written by hand, say) stay
// what each step would have left.
TEST_F(SearchStoreTest, ABatchMovesTheCountersAsStepByStep) {
  const IndexConfig c = notes();
  put(c, {R"({"id":1,"body":"red fox"})", R"({"id":2,"body":"red"})"});
  write_raw(meta_tree, docs_counter, u64_be(0));
  write_raw(meta_tree, length_counter, u64_be(2));
  auto r = index->apply_change(configs_of(c), {change("delete", 1, R"({"id":1})"), change("delete", 2, R"({"id":2})"),
                                               change("insert", 3, R"({"id":3,"body":"one two three"})")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(counter("docs"), 1u);    // 0, 0, 1
  EXPECT_EQ(counter("length"), 3u);  // 0, 0, 3
}

TEST_F(SearchStoreTest, AnUpdateOfTheKeyLeavesNothingUnderTheOldKey) {
  const IndexConfig c = notes();
  put(c, {R"({"id":1,"body":"red fox"})"});
  auto r = index->apply_change(configs_of(c), {change("update", 2, R"({"id":2,"body":"red fox"})",
                                                      R"({"id":1,"body":"red fox"})")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(keys(docs_tree), std::vector<std::string>{"notes\0[2]"s});
  EXPECT_EQ(counter("docs"), 1u);
  auto hits = index->search("fox", std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].key, std::vector<json::JsonValue>{json::JsonValue(2)});
}

TEST_F(SearchStoreTest, RowsThatCannotBeStoredAreSkippedAndReported) {
  const IndexConfig c = notes();
  put(c, {R"({"id":1,"body":"old words"})"});
  write_raw(docs_tree, "notes\0[1]"s, "{not json");
  const std::string hex(3000, 'a');
  const std::string long_key(2100, 'k');
  auto r = index->apply_change(
      configs_of(c), {change("insert", 1, R"({"id":2,"body":"word )" + hex + R"( more"})"),
                      change("insert", 2, R"({"id":")" + long_key + R"(","body":"lost"})"),
                      change("update", 3, R"({"id":1,"body":"new words"})"),
                      change("insert", 4, R"({"id":3,"body":"after"})")});
  ASSERT_TRUE(r) << r.error();
  // The long word is left out of the postings but counts in the length.
  EXPECT_EQ(encode_doc(*decode_doc(*get(docs_tree, "notes\0[2]"s))),
            R"({"table":"notes","key":[2],"tenant":null,"fields":{"body":"word )" + hex + R"( more"},"length":3})");
  EXPECT_TRUE(postings().contains("word\0notes\0[2]"s));
  EXPECT_TRUE(get(docs_tree, "notes\0[3]"s));
  EXPECT_EQ(*index->checkpoint(), 4u);
  EXPECT_EQ(r->count, 2u);
  ASSERT_TRUE(r->problem);
  EXPECT_TRUE(r->problem->starts_with("search index record: ")) << *r->problem;
  EXPECT_NE(r->problem->find("[1]"), std::string::npos) << *r->problem;
  // The unreadable document stays as it was rather than gaining postings it cannot lose.
  EXPECT_EQ(get(docs_tree, "notes\0[1]"s), "{not json");
  EXPECT_FALSE(postings().contains("new\0notes\0[1]"s));
}

TEST_F(SearchStoreTest, RedefiningCarriesDocumentsOverRenamesAndDrops) {
  const IndexConfig before{"notes", {"id", "title", "body"}, "org", {"id"}};
  std::vector<std::string_view> rows;
  std::vector<std::string> texts;
  for (int i = 0; i < 700; ++i)
    texts.push_back(R"({"id":)" + std::to_string(i) + R"(,"title":"red cat","body":"wool","org":"t1"})");
  for (const auto& t : texts) rows.push_back(t);
  put(before, rows);
  const auto postings_before = postings();

  // Renames alone leave every posting; the key keeps its type although it is also a field.
  IndexConfig renamed{"notes", {"id", "heading", "body"}, "tenant", {"id"}};
  auto r = index->redefine_index(before, renamed, {{"title", "heading"}, {"org", "tenant"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->count, 700u);
  EXPECT_EQ(postings(), postings_before);
  EXPECT_EQ(*get(docs_tree, "notes\0[5]"s),
            R"({"table":"notes","key":[5],"tenant":"t1","fields":{"body":"wool","heading":"red cat","id":"5"},"length":3})");
  EXPECT_EQ(index->index_config("notes")->value(), renamed);
  // Run again over what it did, nothing changes.
  ASSERT_TRUE(index->redefine_index(before, renamed, {{"title", "heading"}, {"org", "tenant"}}));
  EXPECT_EQ(postings(), postings_before);

  // A column no longer listed loses its words; a new table name moves every document.
  const IndexConfig moved{"memos", {"id", "body"}, "tenant", {"id"}};
  ASSERT_TRUE(index->redefine_index(renamed, moved, {}));
  EXPECT_EQ(*get(docs_tree, "memos\0[5]"s),
            R"({"table":"memos","key":[5],"tenant":"t1","fields":{"body":"wool","id":"5"},"length":1})");
  EXPECT_FALSE(get(docs_tree, "notes\0[5]"s));
  EXPECT_EQ(counter("docs"), 700u);
  EXPECT_EQ(counter("length"), 1390u);  // ids under 10 are one letter, too short to be a word
  const auto after = postings();
  EXPECT_FALSE(after.contains("red\0memos\0[5]"s));
  EXPECT_FALSE(after.contains("wool\0notes\0[5]"s));
  EXPECT_EQ(after.at("wool\0memos\0[5]"s), 1u);
  EXPECT_EQ(keys(configs_tree), std::vector<std::string>{"memos"});
  auto hits = index->search("wool", std::nullopt, "t1", 200);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 200u);
  EXPECT_TRUE(index->search("red", std::nullopt, std::nullopt, 20)->empty());
}

TEST_F(SearchStoreTest, ClearingRemovesInBatchesAndDropRemovesTheDefinition) {
  const IndexConfig c = notes();
  std::vector<std::string> rows;
  for (int i = 0; i < 1200; ++i) rows.push_back(R"({"id":)" + std::to_string(i) + R"(,"body":"word"})");
  put(c, std::vector<std::string_view>(rows.begin(), rows.end()));
  put(IndexConfig{"notesx", {"body"}, std::nullopt, {"id"}}, {R"({"id":1,"body":"word"})"});
  auto cleared = index->clear_documents("notes");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 1200u);
  EXPECT_EQ(counter("docs"), 1u);
  EXPECT_EQ(posting_keys(), std::vector<std::string>{"word\0notesx\0[1]"s});
  EXPECT_EQ(keys(postings_tree), std::vector<std::string>{"word\0notesx\0[1]"s});
  EXPECT_EQ(*index->drop_index("notes"), 0u);
  EXPECT_EQ(keys(configs_tree), std::vector<std::string>{"notesx"});
}

}  // namespace
}  // namespace tarvik::search
