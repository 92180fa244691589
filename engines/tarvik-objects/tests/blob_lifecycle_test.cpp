// Blob files: written once per content, counted by records, swept when nothing names them,
// kept while a finished blob waits for its record, cleaned up at start-up.

#include <unistd.h>

#include "object_fixture.hpp"
#include "vellistor/folder_sync.hpp"

namespace tarvik::objects {
namespace {

using testing::kOwn;
using testing::StoreFixture;

TEST(BlobWriterTest, DigestsDedupAndDroppedWriters) {
  StoreFixture f;
  FinishedBlob a = f.blob("hello");
  FinishedBlob b = f.blob("hello");
  EXPECT_EQ(a.sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(a.etag, "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(a.sha256, b.sha256);
  EXPECT_EQ(f.tmp_files(), 0u);
  FinishedBlob empty = f.blob("");
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.etag, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_TRUE(f.blob_file_exists(empty.sha256));
  {
    auto w = BlobWriter::create(*f.store);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("unfinished"));
    EXPECT_EQ(f.tmp_files(), 1u);
  }
  EXPECT_EQ(f.tmp_files(), 0u);
}

TEST(BlobCounts, ReleaseAndSweep) {
  StoreFixture f;
  const std::string sha = f.blob("counted").sha256;
  auto change = [&](std::int64_t by) {
    auto txn = f.store->store().begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(ObjectStore::release_blob(*txn, sha, by));
    ASSERT_TRUE(txn->commit());
  };
  change(+1);
  EXPECT_EQ(f.raw("blobs", sha)->size(), 8u);
  change(-1);
  EXPECT_FALSE(f.raw("blobs", sha));
  EXPECT_EQ(f.raw("unreferenced", sha), "1");
  change(+1);  // named again before the sweep: the listing goes, the file stays
  EXPECT_FALSE(f.raw("unreferenced", sha));
  ASSERT_TRUE(f.store->sweep_unreferenced());
  EXPECT_TRUE(f.blob_file_exists(sha));
  {
    // A count of the wrong length reads as 0.
    auto txn = f.store->store().begin_write();
    ASSERT_TRUE(txn->insert("blobs", sha, "123"));
    ASSERT_TRUE(ObjectStore::release_blob(*txn, sha, -1));
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_EQ(f.raw("unreferenced", sha), "1");
  ASSERT_TRUE(f.store->sweep_unreferenced());
  EXPECT_FALSE(f.blob_file_exists(sha));
  EXPECT_FALSE(f.raw("unreferenced", sha));
}

// A delete lists the blob and its sweep starts; meanwhile a writer finishes the same bytes and
// keeps the file it found in place. The sweep must leave that file to the put that follows.
TEST(BlobSweep, LeavesAFinishedBlobToItsRecord) {
  StoreFixture f;
  f.make_bucket("bkt");
  ASSERT_TRUE(f.put("bkt", "old", "shared bytes"));
  std::optional<FinishedBlob> racing;
  f.store->set_sweep_hook([&] {
    if (!racing) racing = f.blob("shared bytes");
  });
  ASSERT_TRUE(f.store->delete_object(kOwn, "bkt", "old"));
  f.store->set_sweep_hook(nullptr);
  ASSERT_TRUE(racing);
  ASSERT_TRUE(f.blob_file_exists(racing->sha256));
  ASSERT_TRUE(f.store->put_object(kOwn, "bkt", "new", std::move(*racing), "t", {}));
  auto read = f.store->read_object(kOwn, "bkt", "new");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->second, "shared bytes");
}

TEST(BlobSweep, RefusedRecordHandsItsBlobToTheSweep) {
  StoreFixture f;
  f.make_bucket("bkt");
  FinishedBlob blob = f.blob("refused");
  const std::string sha = blob.sha256;
  EXPECT_EQ(f.store->put_object(kOwn, "missing", "k", std::move(blob), "t", {}).error().code, "NoSuchBucket");
  EXPECT_FALSE(f.blob_file_exists(sha));
  FinishedBlob part = f.blob("a part");
  const std::string part_sha = part.sha256;
  EXPECT_EQ(f.store->upload_part(kOwn, "nosuchid", 1, std::move(part)).error().code, "NoSuchUpload");
  EXPECT_FALSE(f.blob_file_exists(part_sha));
}

// The first open makes the blob folder, and the folders it lies in when they are missing: each
// must last in its parent, or a power loss could take every blob away from its records.
TEST(BlobStartUp, TheBlobFolderMadeLastsInItsParents) {
  StoreFixture f;
  std::vector<std::filesystem::path> synced;
  vellistor::watch_syncs([&](const std::filesystem::path& p) { synced.push_back(p.lexically_normal()); });
  const auto blobs = f.dir / "objects" / "shop";
  auto opened = ObjectStore::open(f.dir / "shop-objects.tarvik", blobs, 5);
  vellistor::watch_syncs({});
  ASSERT_TRUE(opened) << opened.error().message;
  for (const auto& folder : {f.dir, f.dir / "objects"})
    EXPECT_NE(std::find(synced.begin(), synced.end(), folder.lexically_normal()), synced.end()) << folder;
}

TEST(BlobStartUp, EmptiesTmpAndSweepsUnnamedBlobs) {
  StoreFixture f;
  f.make_bucket("bkt");
  auto kept = f.put("bkt", "k", "kept");
  ASSERT_TRUE(kept);
  std::string orphan;
  {
    FinishedBlob b = f.blob("never recorded");
    orphan = b.sha256;
  }
  {
    // A writer of a process that stopped: its file stays behind.
    auto w = BlobWriter::create(*f.store);
    ASSERT_TRUE(w->write("half"));
    for (auto& e : std::filesystem::directory_iterator(f.dir / "blobs" / "tmp"))
      std::filesystem::copy_file(e.path(), f.dir / "blobs" / "tmp" / "left-behind");
  }
  ASSERT_TRUE(f.blob_file_exists(orphan));
  f.reopen();
  EXPECT_FALSE(f.blob_file_exists(orphan));
  EXPECT_TRUE(f.blob_file_exists(kept->sha256));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "blobs" / "tmp" / "left-behind"));
}

TEST(BlobRead, RangesAndMissingFiles) {
  StoreFixture f;
  f.make_bucket("bkt");
  auto ten = f.put("bkt", "ten", "0123456789");
  auto empty = f.put("bkt", "empty", "");
  ASSERT_TRUE(ten && empty);
  auto whole = f.store->read_blob(*ten, ByteRange{0, 99});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->length, 10u);
  auto tail = f.store->read_blob(*ten, ByteRange{7, 50});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->length, 3u);
  char c = 0;
  ASSERT_EQ(::read(tail->fd, &c, 1), 1);
  EXPECT_EQ(c, '7');
  EXPECT_EQ(f.store->read_blob(*empty, ByteRange{0, 0})->length, 0u);
  std::filesystem::remove(blob_path(f.dir / "blobs", ten->sha256));
  EXPECT_EQ(f.store->read_blob(*ten, std::nullopt).error().message,
            "the object's bytes are missing; run the integrity check");
}

}  // namespace
}  // namespace tarvik::objects
