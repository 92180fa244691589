// Postings kept in blocks per term: the block's bytes, blocks split and rewritten as documents
// come and go, and stores of the earlier one-entry-per-posting form.

#include <map>

#include "search_fixture.hpp"
#include "tarvik-text/tokenizer.hpp"

namespace tarvik::search {
namespace {

using std::string_literals::operator""s;

TEST(PostingsBlock, BytesReadBackOrAreRefused) {
  const std::vector<BlockPosting> postings = {
      {"notes\0[10]"s, 1}, {"notes\0[1]"s, 300}, {"notes\0[2]"s, 4294967295u}, {"other\0[\"x\"]"s, 2}};
  const std::string bytes = encode_postings_block(postings);
  // Ids after the first keep only what differs from the one before.
  EXPECT_EQ(bytes.substr(0, 13), "\x00\x0anotes\0[10]\x01"s);
  EXPECT_EQ(bytes.substr(13, 5), "\x08\x01]\xac\x02"s);
  std::vector<BlockPosting> back = {{"kept", 7}};
  ASSERT_TRUE(decode_postings_block(bytes, back));
  EXPECT_EQ(std::vector<BlockPosting>(back.begin() + 1, back.end()), postings);

  struct Case {
    std::string_view why;
    std::string bytes;
  };
  const Case refused[] = {
      {"empty", ""},
      {"cut in a length", "\x00\x85"s},
      {"cut in the id", "\x00\x05notes"s},
      {"no count", "\x00\x01" "a"s},
      {"a count past 32 bits", "\x00\x01" "a\x80\x80\x80\x80\x10"s},
      {"sharing more than the id before", "\x00\x01" "a\x01\x02\x00"s},
      {"ids out of order", "\x00\x01" "b\x01\x00\x01" "a\x01"s},
      {"an id twice", "\x00\x01" "a\x01\x01\x00\x01"s},
  };
  for (const auto& c : refused) {
    std::vector<BlockPosting> out = {{"kept", 7}};
    EXPECT_FALSE(decode_postings_block(c.bytes, out)) << c.why;
    EXPECT_EQ(out.size(), 1u) << c.why;
  }
}

std::string note(int id, std::string_view body) {
  return R"({"id":)" + std::to_string(id) + R"(,"body":")" + std::string(body) + R"("})";
}

// The answers of a few queries as they come, scores and snippets with them.
std::vector<std::string> answers(SearchIndex& index) {
  std::vector<std::string> out;
  for (std::string_view q : {"word", "word odd", "ca*", "w*", "+cat -dog", "cat dog bird"}) {
    auto hits = index.search(q, std::nullopt, std::nullopt, 200);
    EXPECT_TRUE(hits) << q;
    if (!hits) continue;
    for (const auto& h : *hits) {
      json::JsonWriter w;
      for (const auto& v : h.key) w.value(v);
      out.push_back(std::string(q) + " " + std::move(w).take() + " " + std::to_string(h.score) + " " +
                    h.highlights.at("body"));
    }
  }
  return out;
}

class PostingBlocksTest : public SearchStoreTest {
 protected:
  std::vector<std::string> fresh_answers(const std::map<int, std::string>& rows) {
    auto other = *SearchIndex::open(path() + ".fresh");
    std::vector<json::JsonValue> values;
    for (const auto& [id, r] : rows) values.push_back(row(r));
    EXPECT_TRUE(other->index_rows(notes(), values));
    auto out = answers(*other);
    other.reset();
    std::filesystem::remove(path() + ".fresh");
    return out;
  }
};

// Batches whose ids interleave in byte order ("[1]", "[10]", "[100]", "[1000]", "[2]", ...) land
// inside blocks written before, which then split; deletes and updates rewrite blocks, taking
// the first posting of some and emptying others.
TEST_F(PostingBlocksTest, BlocksSplitAndRewriteAsDocumentsChange) {
  const IndexConfig c = notes();
  ASSERT_TRUE(index->create_index(c));
  std::map<int, std::string> rows;
  std::map<std::string, std::uint32_t> expected;
  auto body_of = [](int i) { return std::string(i % 2 ? "word odd" : "word word") + (i % 5 ? "" : " cat"); };
  auto expect_postings = [&](int i, const std::string& body) {
    std::map<std::string, std::uint32_t> n;
    for (auto& t : text::tokens_of(body)) ++n[t];
    for (auto& [t, k] : n) expected[join_key(t, "notes\0["s + std::to_string(i) + "]")] = k;
  };
  for (int from : {0, 1000, 2000}) {
    std::vector<json::JsonValue> batch;
    for (int i = from; i < from + 1000; ++i) {
      rows[i] = note(i, body_of(i));
      batch.push_back(row(rows[i]));
      expect_postings(i, body_of(i));
    }
    ASSERT_TRUE(index->index_rows(c, batch));
  }
  ASSERT_EQ(postings(), expected);
  std::vector<std::string> word_blocks;
  for (const auto& k : keys(postings_tree))
    if (k.starts_with("word\0"s)) word_blocks.push_back(k);
  ASSERT_GT(word_blocks.size(), 20u);
  for (const auto& k : word_blocks) EXPECT_LT(get(postings_tree, k)->size(), 1100u) << k;

  // Take off the first document of every other "word" block, and every seventh; change every
  // eleventh.
  std::vector<IndexChange> changes;
  std::uint64_t seq = 0;
  auto drop = [&](int i) {
    if (!rows.contains(i)) return;
    changes.push_back({"notes", "delete", ++seq, row(rows[i]), std::nullopt});
    for (auto it = expected.begin(); it != expected.end();)
      it = it->first.ends_with("\0notes\0["s + std::to_string(i) + "]") ? expected.erase(it) : std::next(it);
    rows.erase(i);
  };
  for (std::size_t b = 0; b < word_blocks.size(); b += 2) {
    const std::string id = word_blocks[b].substr(5);
    drop(std::stoi(id.substr(id.find('[') + 1)));
  }
  for (int i = 0; i < 3000; i += 7) drop(i);
  for (int i = 0; i < 3000; i += 11) {
    if (!rows.contains(i)) continue;
    drop(i);
    rows[i] = note(i, "cat dog bird");
    changes.push_back({"notes", "insert", ++seq, row(rows[i]), std::nullopt});
    expect_postings(i, "cat dog bird");
  }
  ASSERT_TRUE(index->apply_change({{"notes", c}}, changes));
  EXPECT_EQ(postings(), expected);
  EXPECT_EQ(answers(*index), fresh_answers(rows));
  // One document changed alone finds its block among many.
  changes = {};
  drop(1502);
  rows[1502] = note(1502, "word word odd cat");
  changes.push_back({"notes", "insert", ++seq, row(rows[1502]), std::nullopt});
  expect_postings(1502, "word word odd cat");
  ASSERT_TRUE(index->apply_change({{"notes", c}}, changes));
  EXPECT_EQ(postings(), expected);

  // Emptied blocks leave nothing behind.
  ASSERT_TRUE(index->clear_documents("notes"));
  EXPECT_TRUE(keys(postings_tree).empty());
}

// A store written before postings were kept in blocks: one "terms" entry per posting.
TEST_F(PostingBlocksTest, StoresOfTheEarlierFormStillAnswerAndChange) {
  const IndexConfig c = notes();
  ASSERT_TRUE(index->create_index(c));
  std::map<int, std::string> rows = {{1, note(1, "cat word")},   {2, note(2, "cat dog word word")},
                                     {3, note(3, "car odd")},    {10, note(10, "dog bird")},
                                     {4, note(4, "camel word")}};
  {
    auto txn = index->store().begin_write();
    ASSERT_TRUE(txn);
    std::uint64_t length = 0;
    for (const auto& [i, r] : rows) {
      const Doc doc = build_document(c, row(r));
      const std::string id = document_id("notes", doc.key);
      std::map<std::string, std::uint32_t> n;
      for (auto& t : text::tokens_of(doc.fields.at("body"))) ++n[t];
      for (const auto& [t, k] : n) ASSERT_TRUE(txn->insert(terms_tree, join_key(t, id), u32_be(k)));
      ASSERT_TRUE(txn->insert(docs_tree, id, encode_doc(doc)));
      length += doc.length;
    }
    ASSERT_TRUE(txn->insert(meta_tree, docs_counter, u64_be(rows.size())));
    ASSERT_TRUE(txn->insert(meta_tree, length_counter, u64_be(length)));
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_EQ(answers(*index), fresh_answers(rows));

  // Changed documents move to the blocks, the others stay where they are, and a query takes
  // the postings of a term (or of a prefix's terms) from both in key order.
  rows[2] = note(2, "cat word");
  rows[5] = note(5, "cat cab word odd");
  rows.erase(10);
  ASSERT_TRUE(index->apply_change({{"notes", c}}, {{"notes", "update", 1, row(rows[2]), std::nullopt},
                                                   {"notes", "insert", 2, row(rows[5]), std::nullopt},
                                                   {"notes", "delete", 3, row(note(10, "")), std::nullopt}}));
  EXPECT_EQ(answers(*index), fresh_answers(rows));
  EXPECT_EQ(keys(terms_tree), (std::vector<std::string>{"camel\0notes\0[4]"s, "car\0notes\0[3]"s, "cat\0notes\0[1]"s,
                                                        "odd\0notes\0[3]"s, "word\0notes\0[1]"s, "word\0notes\0[4]"s}));
  EXPECT_EQ(posting_keys(), (std::vector<std::string>{"cab\0notes\0[5]"s, "cat\0notes\0[2]"s, "cat\0notes\0[5]"s,
                                                      "odd\0notes\0[5]"s, "word\0notes\0[2]"s, "word\0notes\0[5]"s}));
  ASSERT_TRUE(index->clear_documents("notes"));
  EXPECT_TRUE(keys(terms_tree).empty());
  EXPECT_TRUE(keys(postings_tree).empty());
}

}  // namespace
}  // namespace tarvik::search
