// Multipart uploads: part numbers and replacement, completion rules and ETag, tenants, and
// parts recorded in parallel.

#include <thread>

#include <openssl/evp.h>

#include "object_fixture.hpp"

namespace tarvik::objects {
namespace {

using testing::kOwn;
using testing::random_bytes;
using testing::StoreFixture;

// Starts with one open upload by kOwn. Parts go in sealed, so upload_part is the step that makes
// their bytes last, and the part number is passed on unchecked so that tests can reach the
// refusals.
struct UploadFixture : StoreFixture {
  Upload upload;
  UploadFixture() {
    make_bucket("bkt");
    // The content type and metadata are fixed here, at the start; CompletionRules expects them on
    // the finished object.
    upload = *store->create_upload(kOwn, "bkt", "big", "application/x-test", {{"m", "v"}});
  }
  ObjectResult<std::string> part(std::uint32_t n, std::string_view bytes, const ObjectCaller& caller = kOwn) {
    return store->upload_part(caller, upload.id, n, sealed(bytes));
  }
};

TEST(Multipart, PartNumbersAndReplacement) {
  UploadFixture f;
  EXPECT_EQ(f.part(0, "x").error().code, "InvalidArgument");
  EXPECT_EQ(f.part(10001, "x").error().message, "part numbers are 1–10000");
  EXPECT_TRUE(f.part(1, "one"));
  EXPECT_TRUE(f.part(10000, "last"));
  auto first = f.part(3, "first");
  ASSERT_TRUE(first);
  // The digest is taken before the replacement, because afterwards the record names only the new
  // part.
  const std::string first_sha = f.store->get_upload(kOwn, f.upload.id)->parts.at(3).sha256;
  ASSERT_TRUE(f.part(3, "second"));
  EXPECT_FALSE(f.blob_file_exists(first_sha));
  ASSERT_TRUE(f.part(3, "second"));  // the same content again: one reference still
  auto u = f.store->get_upload(kOwn, f.upload.id);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->parts.size(), 3u);
  // The count is eight bytes with the low one last. The same bytes were sent twice as part 3, and
  // a reference counted twice would end in 2.
  EXPECT_EQ(f.raw("blobs", u->parts.at(3).sha256)->back(), '\x01');
}

TEST(Multipart, CompletionRules) {
  UploadFixture f;
  const std::string big = random_bytes(kMinPartSize, 1);
  auto e1 = f.part(1, big);
  auto e2 = f.part(2, "unused part");
  auto e3 = f.part(3, "tail");
  ASSERT_TRUE(e1 && e2 && e3);
  using Parts = std::vector<std::pair<std::uint32_t, std::string>>;
  // Each list breaks a rule: no parts, a number never uploaded, a wrong ETag, falling and repeated
  // numbers, a small part before the last. Part 3 holds only 4 bytes, so the list 3, 1 also shows
  // that order is judged before size.
  struct Case {
    Parts parts;
    std::string code;
  } refused[] = {
      {{}, "InvalidPart"},
      {{{1, *e1}, {4, "x"}}, "InvalidPart"},
      {{{1, *e1}, {3, "wrong"}}, "InvalidPart"},
      {{{3, *e3}, {1, *e1}}, "InvalidPartOrder"},
      {{{1, *e1}, {1, *e1}}, "InvalidPartOrder"},
      {{{2, *e2}, {3, *e3}}, "EntityTooSmall"},
  };
  for (const auto& c : refused) EXPECT_EQ(f.store->complete_upload(kOwn, f.upload.id, c.parts).error().code, c.code);
  EXPECT_EQ(f.store->complete_upload(kOwn, f.upload.id, {{2, *e2}, {3, *e3}}).error().message,
            "part 2 is smaller than 5 MB; only the last part may be");
  EXPECT_EQ(f.store->get_upload(kOwn, f.upload.id)->parts.size(), 3u);  // refusals change nothing

  // Read now, since a completed upload has no record left to ask; part 2 is left out of the list
  // below.
  const std::string part2_sha = f.store->get_upload(kOwn, f.upload.id)->parts.at(2).sha256;
  // Part 1's ETag comes in quotes and part 3's without; both forms are accepted.
  auto done = f.store->complete_upload(kOwn, f.upload.id, {{1, "\"" + *e1 + "\""}, {3, *e3}});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->etag.ends_with("-2"));
  std::string digests;
  // The expected ETag is built by hand: each part's 32 hex digits become 16 raw bytes, the 32
  // bytes of both are hashed with MD5, and the number of parts, 2, follows the dash.
  for (const std::string* e : {&*e1, &*e3})
    for (std::size_t i = 0; i < e->size(); i += 2) digests += static_cast<char>(std::stoi(e->substr(i, 2), nullptr, 16));
  unsigned char md[16];
  EVP_Digest(digests.data(), digests.size(), md, nullptr, EVP_md5(), nullptr);
  char hexed[33];
  // Each call writes two digits and a null that the next call overwrites; the last null lands at
  // index 32, hence the 33 characters.
  for (int i = 0; i < 16; ++i) std::snprintf(hexed + 2 * i, 3, "%02x", md[i]);
  EXPECT_EQ(done->etag, std::string(hexed) + "-2");
  EXPECT_EQ(done->content_type, "application/x-test");
  EXPECT_EQ(done->metadata.at("m"), "v");
  auto read = f.store->read_object(kOwn, "bkt", "big");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->second, big + "tail");
  EXPECT_FALSE(f.blob_file_exists(part2_sha));
  EXPECT_EQ(f.store->get_upload(kOwn, f.upload.id).error().code, "NoSuchUpload");
  EXPECT_EQ(f.store->abort_upload(kOwn, f.upload.id).error().code, "NoSuchUpload");
}

TEST(Multipart, TenantsAndAbort) {
  UploadFixture f;
  const ObjectCaller t1{"t1", false, true};
  EXPECT_EQ(f.store->get_upload(t1, f.upload.id).error().message, "this upload belongs to another tenant");
  EXPECT_EQ(f.store->abort_upload(t1, f.upload.id).error().code, "AccessDenied");
  // No part has been uploaded yet, so AccessDenied rather than InvalidPart shows that the tenant
  // is checked before the parts.
  EXPECT_EQ(f.store->complete_upload(t1, f.upload.id, {{1, "x"}}).error().code, "AccessDenied");
  EXPECT_TRUE(f.store->list_uploads(t1, "bkt")->empty());
  auto theirs = f.store->create_upload(t1, "bkt", "tenants/t1/f", "t", {});
  ASSERT_TRUE(theirs);
  EXPECT_EQ(f.store->list_uploads(t1, "bkt")->size(), 1u);
  EXPECT_EQ(f.store->list_uploads(kOwn, "bkt")->size(), 2u);
  ASSERT_TRUE(f.part(1, "p"));
  const std::string sha = f.store->get_upload(kOwn, f.upload.id)->parts.at(1).sha256;
  ASSERT_TRUE(f.store->abort_upload(kOwn, f.upload.id));
  EXPECT_FALSE(f.blob_file_exists(sha));
}

// An abort that releases the parts while a completion joins them leaves the completion
// finding no upload, not failing on a missing file. Bounded trials; the race is not forced.
TEST(Multipart, CompletionRacingAnAbortFindsNoUpload) {
  const std::string big = random_bytes(kMinPartSize, 7);
  for (int trial = 0; trial < 12; ++trial) {
    // A new upload for each trial, since either thread may end it.
    UploadFixture f;
    ASSERT_TRUE(f.part(1, big));
    auto last = f.part(2, "tail");
    ASSERT_TRUE(last);
    const std::string first_etag = f.store->get_upload(kOwn, f.upload.id)->parts.at(1).etag;
    // A placeholder until the thread assigns its result; its empty code matches neither accepted
    // outcome.
    ObjectResult<ObjectInfo> done = std::unexpected(ObjectError{"", ""});
    std::thread completing([&] { done = f.store->complete_upload(kOwn, f.upload.id, {{1, first_etag}, {2, *last}}); });
    // Whether the abort succeeds depends on which thread wins, so its answer is dropped.
    std::thread aborting([&] { (void)f.store->abort_upload(kOwn, f.upload.id); });
    completing.join();
    aborting.join();
    if (done) {
      EXPECT_EQ(done->size, big.size() + 4) << trial;
    } else {
      EXPECT_EQ(done.error().code, "NoSuchUpload") << trial << ": " << done.error().message;
    }
  }
}

// Parts recorded at once each read the record inside their own write: none is lost.
TEST(Multipart, ParallelPartsAreAllRecorded) {
  UploadFixture f;
  constexpr int kParts = 32;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 1; i <= kParts; ++i)
    threads.emplace_back([&, i] {
      // The part number is also the seed, so the parts differ and each has its own blob file.
      if (!f.part(static_cast<std::uint32_t>(i), random_bytes(4096, static_cast<unsigned>(i)))) ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto u = f.store->get_upload(kOwn, f.upload.id);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->parts.size(), static_cast<std::size_t>(kParts));
  for (const auto& [n, p] : u->parts) EXPECT_TRUE(f.blob_file_exists(p.sha256)) << n;
}

}  // namespace
}  // namespace tarvik::objects
