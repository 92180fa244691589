/*
 * Gives each test an open search index on its own file, and removes the folder afterwards. Tests
 * fill it with put(), which stores the definition and then indexes rows parsed from JSON text. The
 * reading helpers go past the search API to the underlying store, each in a new read transaction,
 * so they see what has been committed. All of them work through the shared index pointer, which a
 * test may reset or replace but must have set when it calls them.
 */
#pragma once

// A search store in a fresh temporary file, and rows written as JSON text.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "tarvik-json/reader.hpp"
#include "tarvik-search/search_index.hpp"

namespace tarvik::search {

class SearchStoreTest : public ::testing::Test {
 public:
  // Text that does not parse is recorded as a failure and yields a default value, so the calling
  // test goes on. It is static and public so that free functions can build rows as well.
  static json::JsonValue row(std::string_view json) {
    auto v = json::parse_json_value(json);
    EXPECT_TRUE(v) << json;
    return v ? std::move(*v) : json::JsonValue();
  }

 protected:
  void SetUp() override {
    // The random number and the process id keep test processes that run at the same time out of
    // each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvik-search-" + std::to_string(std::random_device{}()) + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto opened = SearchIndex::open(path());
    ASSERT_TRUE(opened) << opened.error();
    index = std::move(*opened);
  }
  void TearDown() override {
    // Lets go of the store before its file is deleted.
    index.reset();
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return (dir_ / "shop-search.tarvik").string(); }

  static IndexConfig notes(std::vector<std::string> fields = {"body"},
                           std::optional<std::string> tenant = std::nullopt) {
    return IndexConfig{"notes", std::move(fields), std::move(tenant), {"id"}};
  }
  // Indexes the rows under the definition, which is stored first.
  void put(const IndexConfig& config, std::vector<std::string_view> rows) {
    // A failed assertion leaves put() only; the test that called it continues.
    ASSERT_TRUE(index->create_index(config));
    std::vector<json::JsonValue> values;
    for (auto r : rows) values.push_back(row(r));
    auto done = index->index_rows(config, values);
    ASSERT_TRUE(done) << done.error();
  }
  std::uint64_t counter(std::string_view name) {
    auto rd = index->store().begin_read();
    auto v = rd.get(meta_tree, name);
    // A missing counter and a failed read both give 0. Use get() where absent and zero must be
    // told apart.
    return v && *v ? read_u64_be(**v) : 0;
  }
  std::optional<std::string> get(std::string_view tree, std::string_view key) {
    auto rd = index->store().begin_read();
    auto v = rd.get(tree, key);
    return v ? *v : std::nullopt;
  }
  std::vector<std::string> keys(std::string_view tree) {
    std::vector<std::string> out;
    auto rd = index->store().begin_read();
    (void)rd.scan(tree, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                  [&](vellistor::BytesView k, const vellistor::ValueRef&) -> vellistor::Result<bool> {
                    out.emplace_back(k);
                    // Returning false lets the scan go on to the next key.
                    return false;
                  });
    return out;
  }
  // Every posting in the blocks, "term\0id" -> the term's count in the document.
  std::map<std::string, std::uint32_t> postings() {
    std::map<std::string, std::uint32_t> out;
    auto rd = index->store().begin_read();
    (void)rd.scan(postings_tree, vellistor::KeyBound::unbounded(), vellistor::KeyBound::unbounded(),
                  [&](vellistor::BytesView k, const vellistor::ValueRef& v) -> vellistor::Result<bool> {
                    std::vector<BlockPosting> block;
                    EXPECT_TRUE(decode_postings_block(TARVIK_TRY(rd.read_value(v)), block)) << k;
                    // Cuts at the first zero byte, since the document id after it contains
                    // another: "cat\0notes\0[1]" gives "cat".
                    const std::string term(k.substr(0, k.find('\0')));
                    // A block is keyed by its first posting.
                    EXPECT_EQ(k, join_key(term, block.empty() ? "" : block.front().id));
                    // A false second means that the same term and document were already seen, in
                    // this block or an earlier one.
                    for (const auto& p : block) EXPECT_TRUE(out.emplace(join_key(term, p.id), p.frequency).second);
                    return false;
                  });
    return out;
  }
  std::vector<std::string> posting_keys() {
    std::vector<std::string> out;
    for (const auto& [k, n] : postings()) out.push_back(k);
    return out;
  }
  // Bypasses the index's own encoding, so a test can plant a malformed value.
  void write_raw(std::string_view tree, std::string_view key, std::string_view value) {
    auto txn = index->store().begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(txn->insert(tree, key, value));
    ASSERT_TRUE(txn->commit());
  }

  std::shared_ptr<SearchIndex> index;

 private:
  std::filesystem::path dir_;
};

}  // namespace tarvik::search
