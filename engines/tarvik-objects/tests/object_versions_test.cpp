// Put, get and delete of one key: versions kept and pruned, tenant and owner rules.

#include "object_fixture.hpp"

namespace tarvik::objects {
namespace {

using testing::kOwn;
using testing::StoreFixture;

// Reads the blob's record as a big-endian number, so eight bytes ending in 02 give 2. A missing
// record and one of another size both read as 0, so 0 alone does not tell whether the record is
// gone.
std::int64_t count_of(StoreFixture& f, const std::string& sha) {
  auto v = f.raw("blobs", sha);
  if (!v || v->size() != 8) return 0;
  std::int64_t n = 0;
  // The unsigned type keeps a byte of 0x80 or more from being sign-extended over the bits already
  // gathered.
  for (unsigned char c : *v) n = (n << 8) | c;
  return n;
}

TEST(ObjectVersions, KeepsTheNewestAndReleasesTheRest) {
  // The limit counts the current version too: after six puts v5 is current, v4 to v1 are kept and
  // v0 is dropped.
  StoreFixture f(5);
  f.make_bucket("bkt");
  std::vector<ObjectInfo> puts;
  for (int i = 0; i < 6; ++i) {
    // Each body differs, so no two versions share a blob and dropping v0 releases its blob.
    auto p = f.put("bkt", "k", "v" + std::to_string(i));
    ASSERT_TRUE(p) << p.error().message;
    puts.push_back(*p);
  }
  const ObjectInfo& last = puts.back();
  ASSERT_EQ(last.previous.size(), 4u);
  EXPECT_EQ(last.previous.front(), puts[4].version);  // newest first
  EXPECT_EQ(last.previous.back(), puts[1].version);
  EXPECT_EQ(f.store->get_object(kOwn, "bkt", "k", puts[0].version).error().code, "NoSuchVersion");
  EXPECT_EQ(f.store->get_object(kOwn, "bkt", "k", puts[2].version)->sha256, puts[2].sha256);
  // The current version also answers to its own id, though it is not listed in `previous`.
  EXPECT_EQ(f.store->get_object(kOwn, "bkt", "k", last.version)->version, last.version);
  EXPECT_EQ(count_of(f, puts[0].sha256), 0);
  EXPECT_FALSE(f.blob_file_exists(puts[0].sha256));

  // A delete takes every version with it.
  ASSERT_EQ(f.store->delete_object(kOwn, "bkt", "k"), true);
  // With a version id the miss is NoSuchVersion, without one it is NoSuchKey, even though the
  // whole key is gone.
  EXPECT_EQ(f.store->get_object(kOwn, "bkt", "k", puts[3].version).error().code, "NoSuchVersion");
  EXPECT_EQ(f.store->get_object(kOwn, "bkt", "k", std::nullopt).error().code, "NoSuchKey");
  for (const auto& p : puts) EXPECT_FALSE(f.blob_file_exists(p.sha256));
  // Deleting an absent key succeeds with false; it becomes an error only once the bucket is
  // missing.
  EXPECT_EQ(f.store->delete_object(kOwn, "bkt", "k"), false);
  ASSERT_TRUE(f.store->delete_bucket(kOwn, "bkt"));
  EXPECT_EQ(f.store->get_object(kOwn, "bkt", "k", std::nullopt).error().code, "NoSuchBucket");
  EXPECT_EQ(f.store->delete_object(kOwn, "bkt", "k").error().code, "NoSuchBucket");
}

// A version id names a version of the key asked for: one that reaches into the versions of a
// longer key ("x/" + its id under "k") is no version of "k".
TEST(ObjectVersions, AVersionIdReachesNoOtherKey) {
  StoreFixture f;
  f.make_bucket("bkt");
  auto old = f.put("bkt", "k/x", "old of k/x");
  ASSERT_TRUE(old);
  // Moves the first version off the current place, so its id has to be found among the kept ones.
  ASSERT_TRUE(f.put("bkt", "k/x", "new of k/x"));
  ASSERT_TRUE(f.put("bkt", "k", "k itself"));
  // The id does work under its own key, so the refusals below come from asking under "k".
  ASSERT_TRUE(f.store->get_object(kOwn, "bkt", "k/x", old->version));
  for (const std::string& id : {"x/" + old->version, "/x/" + old->version, std::string("x")}) {
    auto got = f.store->get_object(kOwn, "bkt", "k", id);
    ASSERT_FALSE(got) << id << " gave " << got->key;
    EXPECT_EQ(got.error().code, "NoSuchVersion") << id;
  }
}

TEST(ObjectVersions, KeepOneAndASmallerKeepOnReopen) {
  StoreFixture f(0);  // 0 keeps the current version only
  f.make_bucket("bkt");
  ASSERT_TRUE(f.put("bkt", "k", "a"));
  auto second = f.put("bkt", "k", "b");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->previous.empty());

  // Before the four puts only "b" is left, so they end with "3" current and "b", "0", "1" and "2"
  // behind it: five versions, exactly the limit.
  f.reopen(5);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.put("bkt", "k", std::to_string(i)));
  f.reopen(2);
  auto cut = f.put("bkt", "k", "last");
  ASSERT_TRUE(cut);
  // A limit of 2 leaves "last" and one version before it, although five were stored under the
  // larger limit.
  EXPECT_EQ(cut->previous.size(), 1u);
}

TEST(ObjectVersions, SameBytesShareOneBlob) {
  StoreFixture f;
  f.make_bucket("bkt");
  auto a = f.put("bkt", "a", "same");
  auto b = f.put("bkt", "b", "same");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->sha256, b->sha256);
  // One count for each key that holds the bytes. Deleting "a" takes away one of the two, so the
  // file must stay for "b".
  EXPECT_EQ(count_of(f, a->sha256), 2);
  ASSERT_TRUE(f.store->delete_object(kOwn, "bkt", "a"));
  EXPECT_TRUE(f.blob_file_exists(a->sha256));
  auto bytes = f.store->read_object(kOwn, "bkt", "b");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->second, "same");
}

TEST(ObjectTenants, PrefixOwnerAndReadOnly) {
  StoreFixture f;
  f.make_bucket("bkt");
  // `reader` has no tenant, so the prefix rule does not bind it and it reads t1's key, but its put
  // and delete are refused.
  const ObjectCaller t1{"t1", false, true}, t2{"t2", false, true}, reader{std::nullopt, false, false};
  auto mine = f.put("bkt", "tenants/t1/x", "x", t1);
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ(mine->owner, "t1");
  EXPECT_TRUE(f.store->get_object(kOwn, "bkt", "tenants/t1/x", std::nullopt));
  EXPECT_TRUE(f.store->get_object(reader, "bkt", "tenants/t1/x", std::nullopt));
  EXPECT_EQ(f.store->get_object(t2, "bkt", "tenants/t1/x", std::nullopt).error().message,
            "this credential may only use keys under tenants/t2/");
  EXPECT_EQ(f.put("bkt", "y", "y", reader).error().message, "this credential may only read");
  EXPECT_EQ(f.store->delete_object(reader, "bkt", "tenants/t1/x").error().message, "this credential may only read");

  // The database's own credential replaces it: the current version has no owner any more, while
  // the kept one is still t1's.
  auto replaced = f.put("bkt", "tenants/t1/x", "own", kOwn);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(replaced->owner);
  const std::string denied = "this object belongs to another tenant";
  // The key is under t1's own prefix, so the prefix rule passes and the refusal comes from the
  // owner of the current version.
  EXPECT_EQ(f.store->get_object(t1, "bkt", "tenants/t1/x", std::nullopt).error().message, denied);
  EXPECT_EQ(f.put("bkt", "tenants/t1/x", "again", t1).error().message, denied);
  EXPECT_EQ(f.store->delete_object(t1, "bkt", "tenants/t1/x").error().message, denied);
  // Ownership is checked on the version asked for, so t1 still reads its own older one by id.
  EXPECT_TRUE(f.store->get_object(t1, "bkt", "tenants/t1/x", mine->version));
}

TEST(Buckets, OwnCredentialOnlyAndNameOrder) {
  StoreFixture f;
  const ObjectCaller tenant{"t", false, true};
  EXPECT_EQ(f.store->create_bucket(tenant, "abc", false).error().code, "AccessDenied");
  for (const char* n : {"ab", "a.b", "a-b"}) {
    auto made = f.store->create_bucket(kOwn, n, true);
    // The two-letter name is refused and "abb" is made in its place, so three buckets exist after
    // the loop.
    if (std::string(n) == "ab") {
      EXPECT_EQ(made.error().code, "InvalidBucketName");
      ASSERT_TRUE(f.store->create_bucket(kOwn, "abb", false));
    } else {
      ASSERT_TRUE(made);
    }
  }
  auto again = f.store->create_bucket(kOwn, "a.b", false);
  EXPECT_EQ(again.error().message, "bucket \"a.b\" already exists");
  EXPECT_TRUE(f.store->bucket("a.b")->is_public);  // the first record stays as it was
  auto all = f.store->list_buckets();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // Byte order of the names, '-' (0x2D) before '.' (0x2E) before 'b' (0x62), which is the reverse
  // of the order they were made in.
  EXPECT_EQ((*all)[0].name, "a-b");
  EXPECT_EQ((*all)[1].name, "a.b");
  EXPECT_EQ((*all)[2].name, "abb");
  EXPECT_EQ(f.store->set_bucket_public(tenant, "abb", true).error().code, "AccessDenied");
  // "abb" is still empty here, so only the credential can be the reason for the refusal.
  EXPECT_EQ(f.store->delete_bucket(tenant, "abb").error().code, "AccessDenied");
  EXPECT_EQ(f.store->set_bucket_public(kOwn, "nope", true).error().message, "bucket \"nope\" does not exist");

  ASSERT_TRUE(f.put("abb", "k", "1"));
  ASSERT_TRUE(f.put("abb", "k", "2"));
  EXPECT_EQ(f.store->delete_bucket(kOwn, "abb").error().code, "BucketNotEmpty");
  EXPECT_EQ(f.put("nope", "k", "1").error().code, "NoSuchBucket");
  // Both the bucket and the key are bad, and the key's error is the one returned: the arguments
  // are checked before the bucket is looked up.
  EXPECT_EQ(f.store->put_object(kOwn, "nope", "/bad", f.blob("x"), "t", {}).error().code, "InvalidArgument");
}

}  // namespace
}  // namespace tarvik::objects
