// Listing a bucket: prefixes, delimiters, pages and tenant prefixes.

#include "object_fixture.hpp"

namespace tarvik::objects {
namespace {

using testing::kOwn;
using testing::StoreFixture;

std::string shown(const ObjectListing& l) {
  std::string out;
  for (const auto& o : l.objects) out += o.key + " ";
  for (const auto& p : l.common_prefixes) out += "[" + p + "] ";
  return out + (l.truncated ? "more" : "end");
}

TEST(ObjectListingTest, PrefixDelimiterAndPages) {
  StoreFixture f;
  f.make_bucket("bkt");
  f.make_bucket("bkt-b");
  for (const char* k : {"a/1", "a/2", "b", "p/a/1", "p/a/2", "p/b", "x", "y"}) ASSERT_TRUE(f.put("bkt", k, k));
  ASSERT_TRUE(f.put("bkt-b", "zzz", "other bucket"));
  struct Case {
    std::string prefix;
    std::optional<std::string> delimiter;
    std::string start_after;
    std::uint64_t max;
    std::string expect;
  } cases[] = {
      {"", "/", "", 1000, "b x y [a/] [p/] end"},
      {"p/", "/", "", 1000, "p/b [p/a/] end"},
      {"", std::nullopt, "", 0, "a/1 more"},          // 0 counts as a page of one
      {"", std::nullopt, "x", 1, "y end"},            // the start key itself is not listed
      {"x", std::nullopt, "", 1, "x end"},
      {"", "/", "", 1, "[a/] more"},                  // the page is full before a/2 is seen
      {"p/", "", "", 1000, "[p/] end"},               // an empty delimiter rolls up everything
      {"nothing", "/", "", 10, "end"},
      {"", std::nullopt, "zzz", 10, "end"},
      // Pages go on after their last entry, a common prefix or a key, and never repeat it.
      {"", "/", "", 2, "b [a/] more"},
      {"", "/", "b", 2, "x [p/] more"},
      {"", "/", "a/", 2, "b [p/] more"},
      {"", "/", "p/", 1000, "x y end"},
      {"p/a", "/", "", 1, "[p/a/] end"},              // the keys left all fold into the last prefix
  };
  for (const auto& c : cases) {
    auto l = f.store->list_objects(kOwn, "bkt", c.prefix, c.delimiter, c.start_after, c.max);
    ASSERT_TRUE(l);
    EXPECT_EQ(shown(*l), c.expect) << "prefix " << c.prefix << " after " << c.start_after;
  }
  EXPECT_EQ(f.store->list_objects(kOwn, "none", "", std::nullopt, "", 10).error().code, "NoSuchBucket");
}

TEST(ObjectListingTest, CapAtAThousand) {
  StoreFixture f;
  f.make_bucket("bkt");
  FinishedBlob b = f.blob("x");
  {
    auto txn = f.store->store().begin_write();
    ASSERT_TRUE(txn);
    ObjectInfo info;
    info.bucket = "bkt";
    info.sha256 = b.sha256;
    for (int i = 0; i < 1001; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "k%05d", i);
      info.key = key;
      ASSERT_TRUE(txn->insert("objects", "bkt/" + info.key, json::encode_json(info)));
    }
    ASSERT_TRUE(txn->commit());
  }
  auto l = f.store->list_objects(kOwn, "bkt", "", std::nullopt, "", 5000);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->objects.size(), 1000u);
  EXPECT_TRUE(l->truncated);
}

TEST(ObjectListingTest, TenantsSeeTheirOwnPrefix) {
  StoreFixture f;
  f.make_bucket("bkt");
  const ObjectCaller t1{"t1", false, true};
  ASSERT_TRUE(f.put("bkt", "tenants/t1/docs/a", "a", t1));
  ASSERT_TRUE(f.put("bkt", "tenants/t1/docs/b", "b"));  // no owner: listed, not readable
  ASSERT_TRUE(f.put("bkt", "tenants/t2/docs/c", "c"));
  for (const char* prefix : {"docs/", "tenants/t1/docs/"}) {
    auto l = f.store->list_objects(t1, "bkt", prefix, std::nullopt, "", 100);
    ASSERT_TRUE(l);
    EXPECT_EQ(shown(*l), "tenants/t1/docs/a tenants/t1/docs/b end");
  }
}

}  // namespace
}  // namespace tarvik::objects
