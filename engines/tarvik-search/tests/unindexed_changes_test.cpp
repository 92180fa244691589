// Batches of changes to tables without an index: they leave the store file alone (no write, no
// flush of the device), and a restart passes over them again from the stored checkpoint.

#include <atomic>

#include "search_fixture.hpp"
#include "vellistor/disk.hpp"

namespace tarvik::search {
namespace {

// The store's own file, with its syncs counted.
class CountingDisk final : public vellistor::Disk {
 public:
  CountingDisk(std::unique_ptr<vellistor::Disk> inner, std::shared_ptr<std::atomic<int>> syncs)
      : inner_(std::move(inner)), syncs_(std::move(syncs)) {}
  vellistor::Result<void> read_at(std::uint64_t page, std::span<std::uint8_t> buf) override {
    return inner_->read_at(page, buf);
  }
  vellistor::Result<void> write_at(std::uint64_t page, std::span<const std::uint8_t> bytes) override {
    return inner_->write_at(page, bytes);
  }
  vellistor::Result<void> sync() override {
    ++*syncs_;
    return inner_->sync();
  }
  vellistor::Result<std::uint64_t> len_pages() override { return inner_->len_pages(); }
  vellistor::Result<void> set_len_pages(std::uint64_t pages) override { return inner_->set_len_pages(pages); }
  std::optional<Mapped> mapped_page(std::uint64_t page) override { return inner_->mapped_page(page); }
  void start_writeback() override { inner_->start_writeback(); }
  vellistor::Result<void> write_pages(std::uint64_t first, std::span<const std::uint8_t* const> pages) override {
    return inner_->write_pages(first, pages);
  }

 private:
  std::unique_ptr<vellistor::Disk> inner_;
  std::shared_ptr<std::atomic<int>> syncs_;
};

class UnindexedChangesTest : public SearchStoreTest {
 protected:
  // Closes the index and opens its file again, as a restart does, counting syncs from then on.
  void reopen() {
    index.reset();
    auto disk = vellistor::FileDisk::open(path());
    ASSERT_TRUE(disk) << disk.error().message;
    *syncs = 0;
    auto store = vellistor::Store::open(std::make_unique<CountingDisk>(std::move(*disk), syncs));
    ASSERT_TRUE(store) << store.error().message;
    index = std::make_shared<SearchIndex>(std::move(*store));
  }
  std::uint64_t stored_checkpoint() { return counter(checkpoint_counter); }

  std::shared_ptr<std::atomic<int>> syncs = std::make_shared<std::atomic<int>>(0);
};

IndexChange insert(std::string table, std::uint64_t seq, std::string_view row_json) {
  return IndexChange{std::move(table), "insert", seq, SearchStoreTest::row(row_json), std::nullopt};
}

std::map<std::string, IndexConfig, std::less<>> configs_of(const IndexConfig& c) { return {{c.table, c}}; }

TEST_F(UnindexedChangesTest, OnlyBatchesThatTouchAnIndexSyncTheFile) {
  const IndexConfig c = notes();
  put(c, {});
  ASSERT_TRUE(index->set_checkpoint(3));
  reopen();
  const auto cs = configs_of(c);

  // Changes to an unindexed table, a truncate of it among them: nothing written, nothing synced,
  // yet the position moves so that the next pass reads on from it.
  auto r = index->apply_change(cs, {insert("orders", 4, R"({"id":1})"),
                                    IndexChange{"orders", "truncate", 5, std::nullopt, std::nullopt}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->count, 0u);
  EXPECT_EQ(syncs->load(), 0);
  EXPECT_EQ(*index->checkpoint(), 5u);
  EXPECT_EQ(stored_checkpoint(), 3u);

  // A change to the indexed table is durable once applied, with the checkpoint past both batches.
  r = index->apply_change(cs, {insert("orders", 6, R"({"id":2})"), insert("notes", 7, R"({"id":1,"body":"red fox"})")});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->count, 1u);
  EXPECT_GE(syncs->load(), 1);
  EXPECT_EQ(stored_checkpoint(), 7u);
  EXPECT_EQ(*index->checkpoint(), 7u);

  reopen();
  EXPECT_EQ(*index->checkpoint(), 7u);
  EXPECT_EQ(index->search("fox", std::nullopt, std::nullopt, 10)->size(), 1u);
}

TEST_F(UnindexedChangesTest, ARestartPassesOverTheUnstoredChangesAgain) {
  const IndexConfig c = notes();
  put(c, {R"({"id":1,"body":"red fox"})"});
  ASSERT_TRUE(index->set_checkpoint(10));
  reopen();
  ASSERT_TRUE(index->apply_change(configs_of(c), {insert("orders", 11, R"({"id":1})")}));
  EXPECT_EQ(*index->checkpoint(), 11u);
  reopen();
  EXPECT_EQ(*index->checkpoint(), 10u);
  EXPECT_EQ(counter("docs"), 1u);
}

// A table whose index was created after the caller read the definitions is indexed all the
// same: the batch is applied (as the definitions given say) and its checkpoint stored.
TEST_F(UnindexedChangesTest, AnIndexCreatedMeanwhileIsSeenInTheStore) {
  put(notes(), {});
  const auto stale = configs_of(notes());
  ASSERT_TRUE(index->create_index(IndexConfig{"orders", {"body"}, std::nullopt, {"id"}}));
  reopen();
  ASSERT_TRUE(index->apply_change(stale, {insert("orders", 4, R"({"id":1})")}));
  EXPECT_GE(syncs->load(), 1);
  EXPECT_EQ(stored_checkpoint(), 4u);
}

// Creating an index stores a position passed over before it, so that a restart does not
// apply to the new index changes made while its table had none.
TEST_F(UnindexedChangesTest, CreatingAnIndexStoresThePassedPosition) {
  const IndexConfig c = notes();
  put(c, {});
  ASSERT_TRUE(index->apply_change(configs_of(c), {insert("orders", 8, R"({"id":1,"body":"old"})")}));
  EXPECT_EQ(stored_checkpoint(), 0u);
  ASSERT_TRUE(index->create_index(IndexConfig{"orders", {"body"}, std::nullopt, {"id"}}));
  reopen();
  EXPECT_EQ(*index->checkpoint(), 8u);
}

TEST_F(UnindexedChangesTest, TheCheckpointIsStoredAfterSoManyPassedChanges) {
  const IndexConfig c = notes();
  put(c, {});
  reopen();
  const auto cs = configs_of(c);
  std::vector<IndexChange> batch;
  const std::uint64_t half = max_changes_passed_unstored / 2;
  for (std::uint64_t seq = 1; seq <= half; ++seq) batch.push_back(insert("orders", seq, R"({"id":1})"));
  ASSERT_TRUE(index->apply_change(cs, batch));
  EXPECT_EQ(syncs->load(), 0);
  // The second half reaches the bound: this batch is written.
  for (auto& ch : batch) ch.seq += half;
  ASSERT_TRUE(index->apply_change(cs, batch));
  EXPECT_GE(syncs->load(), 1);
  EXPECT_EQ(stored_checkpoint(), 2 * half);
  // And the count starts again from there.
  *syncs = 0;
  ASSERT_TRUE(index->apply_change(cs, {insert("orders", 2 * half + 1, R"({"id":1})")}));
  EXPECT_EQ(syncs->load(), 0);
}

}  // namespace
}  // namespace tarvik::search
