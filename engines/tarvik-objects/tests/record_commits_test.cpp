// Record writes of concurrent callers sharing commits: each caller gets its own outcome, a
// refused write leaves nothing behind, and callers that queue behind a commit share the next.

#include <chrono>
#include <thread>
#include <vector>

#include "object_fixture.hpp"

namespace tarvik::objects {
namespace {

using testing::kOwn;

// Runs `put(i)` for callers 0..n-1 on threads of their own while the store's writer slot is held,
// so that they all meet in the commit queue; each answer in its caller's place.
template <class Put>
std::vector<ObjectResult<ObjectInfo>> puts_queued_together(testing::StoreFixture& f, int n, Put put,
                                                           std::chrono::milliseconds queue_time) {
  std::vector<ObjectResult<ObjectInfo>> results(n, std::unexpected(ObjectError::internal("not run")));
  auto held = f.store->store().begin_write();
  EXPECT_TRUE(held);
  if (!held) return results;
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i) callers.emplace_back([&, i] { results[i] = put(i); });
  std::this_thread::sleep_for(queue_time);
  held->abort();
  for (auto& t : callers) t.join();
  return results;
}

TEST(RecordCommits, QueuedWritesShareACommitAndFailAlone) {
  testing::StoreFixture f;
  f.make_bucket("bench");
  // Objects of no tenant: a tenant's credential may not replace them.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.put("bench", "tenants/t1/taken" + std::to_string(i), "old"));
  const ObjectCaller tenant{"t1", false, true};
  constexpr int kCallers = 16;
  std::vector<FinishedBlob> blobs;
  std::vector<std::string> digests;
  for (int i = 0; i < kCallers; ++i) {
    blobs.push_back(f.blob("body " + std::to_string(i % 5)));
    digests.push_back(blobs.back().sha256);
  }
  const std::uint64_t before = f.store->store().begin_read().generation();

  const auto results = puts_queued_together(
      f, kCallers,
      [&](int i) {
        const bool refused = i % 4 == 3;  // a replacement of another owner's object
        const std::string key = refused ? "tenants/t1/taken" + std::to_string(i / 4) : "tenants/t1/new" + std::to_string(i);
        return f.store->put_object(tenant, "bench", key, std::move(blobs[i]), "text/plain", {});
      },
      std::chrono::milliseconds(300));
  for (int i = 0; i < kCallers; ++i) {
    if (i % 4 == 3) {
      ASSERT_FALSE(results[i]) << i;
      EXPECT_EQ(results[i].error().code, "AccessDenied");
      continue;
    }
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message;
    auto stored = f.store->read_object(kOwn, "bench", "tenants/t1/new" + std::to_string(i));
    ASSERT_TRUE(stored) << i;
    EXPECT_EQ(stored->second, "body " + std::to_string(i % 5));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.store->read_object(kOwn, "bench", "tenants/t1/taken" + std::to_string(i))->second, "old");
  // The first caller commits alone, the ones queued behind it together.
  EXPECT_LE(f.store->store().begin_read().generation() - before, 3u);

  // Each accepted put counted its blob once: deleting them all leaves only "old" on disk.
  for (int i = 0; i < kCallers; ++i)
    if (i % 4 != 3) ASSERT_TRUE(f.store->delete_object(kOwn, "bench", "tenants/t1/new" + std::to_string(i)));
  for (const auto& d : digests) EXPECT_FALSE(f.blob_file_exists(d)) << d;
}

// Sealed blobs are flushed and moved by their puts while the writes wait together; one whose
// file cannot be moved fails its put alone, and no record names it.
TEST(RecordCommits, SealedBlobsSettleWithTheirCommit) {
  testing::StoreFixture f;
  f.make_bucket("bkt");
  constexpr int kCallers = 8;
  std::vector<FinishedBlob> blobs;
  for (int i = 0; i < kCallers; ++i) {
    auto w = BlobWriter::create(*f.store);
    ASSERT_TRUE(w && w->write("sealed " + std::to_string(i)));
    auto sealed = std::move(*w).seal();
    ASSERT_TRUE(sealed);
    EXPECT_FALSE(f.blob_file_exists(sealed->sha256));
    blobs.push_back(std::move(*sealed));
  }
  EXPECT_EQ(f.tmp_files(), static_cast<std::size_t>(kCallers));
  // The file of one of them goes missing before its put moves it.
  for (auto& e : std::filesystem::directory_iterator(f.dir / "blobs" / "tmp")) {
    std::filesystem::remove(e.path());
    break;
  }
  const auto results = puts_queued_together(
      f, kCallers,
      [&](int i) { return f.store->put_object(kOwn, "bkt", "k" + std::to_string(i), std::move(blobs[i]), "t", {}); },
      std::chrono::milliseconds(200));
  int failed = 0;
  for (int i = 0; i < kCallers; ++i) {
    auto read = f.store->read_object(kOwn, "bkt", "k" + std::to_string(i));
    if (!results[i]) {
      ++failed;
      EXPECT_EQ(results[i].error().message, "storage: No such file or directory");
      EXPECT_EQ(read.error().code, "NoSuchKey");
      continue;
    }
    ASSERT_TRUE(read) << i;
    EXPECT_EQ(read->second, "sealed " + std::to_string(i));
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(f.tmp_files(), 0u);
}

}  // namespace
}  // namespace tarvik::objects
