// The store's file, counters, ids and the two records.

#include "search_fixture.hpp"

namespace tarvik::search {
namespace {

using std::string_literals::operator""s;

TEST_F(SearchStoreTest, FileIsCreatedOnceAndFoundAgain) {
  put(notes(), {R"({"id":1,"body":"hello"})"});
  // Closes the store before the same file is opened again. The index then stays null, which
  // TearDown accepts.
  index.reset();
  auto again = SearchIndex::open(path());
  ASSERT_TRUE(again) << again.error();
  auto statuses = (*again)->index_statuses();
  ASSERT_TRUE(statuses);
  ASSERT_EQ(statuses->size(), 1u);
  EXPECT_EQ((*statuses)[0].documents, 1u);
}

TEST_F(SearchStoreTest, CheckpointAndCounters) {
  EXPECT_EQ(*index->checkpoint(), 0u);
  ASSERT_TRUE(index->set_checkpoint(5));
  EXPECT_EQ(*index->checkpoint(), 5u);
  ASSERT_TRUE(index->set_checkpoint(3));  // callers compare; the store does not
  EXPECT_EQ(*index->checkpoint(), 3u);

  // The s suffix keeps the zero bytes; as a plain literal the value would end at the first one and
  // be empty.
  write_raw(meta_tree, "docs", "\x00\x00\x00\x09"s);  // four bytes: reads as 0
  EXPECT_EQ(counter("docs"), 0u);
  auto txn = index->store().begin_write();
  ASSERT_TRUE(txn);
  ASSERT_TRUE(SearchIndex::add_to_counter(*txn, "docs", 3));
  // 0 + 3 - 5 would be negative; the counter stops at 0 instead of wrapping round to a huge
  // unsigned number.
  ASSERT_TRUE(SearchIndex::add_to_counter(*txn, "docs", -5));
  ASSERT_TRUE(txn->commit());
  // Compares the raw bytes, so the four-byte value must have been replaced by a full eight-byte
  // one.
  EXPECT_EQ(get(meta_tree, "docs"), u64_be(0));
}

TEST_F(SearchStoreTest, DocumentIdsAndPrefixes) {
  // An id is the table name, a zero byte and the key values as a JSON array. Quotes inside a value
  // are escaped and a null is written out.
  EXPECT_EQ(document_id("notes", {json::JsonValue(7)}), "notes\0[7]"s);
  EXPECT_EQ(document_id("t", {json::JsonValue("a\"1"), json::JsonValue()}), "t\0[\"a\\\"1\",null]"s);

  // The zero byte ends the table name: documents of "ab" are not documents of "a".
  put(IndexConfig{"a", {"body"}, std::nullopt, {"id"}}, {R"({"id":1,"body":"x1"})"});
  // Matching on "a" without the zero byte would count 3 documents for "a" instead of 1.
  put(IndexConfig{"ab", {"body"}, std::nullopt, {"id"}}, {R"({"id":1,"body":"x1"})", R"({"id":2,"body":"x1"})"});
  // An index without rows must still be listed, with a count of 0.
  put(IndexConfig{"B", {"body"}, std::nullopt, {"id"}}, {});
  auto statuses = index->index_statuses();
  ASSERT_TRUE(statuses);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (auto& s : *statuses) got.emplace_back(s.config.table, s.documents);
  // The order is by byte, so the capital "B" comes before "a".
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"B", 0}, {"a", 1}, {"ab", 2}}));
}

TEST_F(SearchStoreTest, RecordsAreStrictAndCompact) {
  IndexConfig c{"notes", {"title", "body"}, std::nullopt, {"id"}};
  EXPECT_EQ(encode_index_config(c), R"({"table":"notes","fields":["title","body"],"tenantColumn":null,"keyColumns":["id"]})");
  // An unset since is left out of the record, whereas an unset tenant column is written as null.
  c.since = 7;
  EXPECT_EQ(encode_index_config(c),
            R"({"table":"notes","fields":["title","body"],"tenantColumn":null,"keyColumns":["id"],"since":7})");
  EXPECT_EQ(decode_index_config(encode_index_config(c)).value(), c);
  c.since.reset();
  Doc d{"notes", {json::JsonValue(1)}, "t1", {{"body", "a/\x01\xc3\xa9"}}, 2};
  EXPECT_EQ(encode_doc(d), "{\"table\":\"notes\",\"key\":[1],\"tenant\":\"t1\",\"fields\":{\"body\":\"a/\\u0001\xc3\xa9\"},\"length\":2}");

  // Fields may come in any order, unknown ones are ignored, and a missing tenantColumn reads like
  // null.
  auto no_tenant = decode_index_config(R"({"keyColumns":["id"],"fields":["b"],"table":"t","extra":1})");
  ASSERT_TRUE(no_tenant) << no_tenant.error();
  EXPECT_EQ(no_tenant->tenant_column, std::nullopt);
  auto doc = decode_doc(R"({"table":"t","key":[1],"fields":{},"length":0})");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->tenant, std::nullopt);

  struct Bad {
    std::string_view json;
    std::string_view message;
  };
  // The last record has the right values in the right order, but as an array, and is refused:
  // fields are read by name.
  const Bad bad[] = {
      {R"({"table":"t","fields":["b"]})", "missing field `keyColumns`"},
      {R"({"table":"t","table":"u","fields":["b"],"keyColumns":["id"]})", "duplicate field `table`"},
      {R"(["t",["b"],null,["id"]])", "invalid type"},
  };
  for (const auto& [json, message] : bad) {
    auto r = decode_index_config(json);
    // Must stop the test here, because the next line reads the error, which a successful result
    // does not have.
    ASSERT_FALSE(r) << json;
    // Compares the beginning only, leaving the rest of the message free.
    EXPECT_TRUE(r.error().starts_with("search index record: " + std::string(message))) << r.error();
  }
}

}  // namespace
}  // namespace tarvik::search
