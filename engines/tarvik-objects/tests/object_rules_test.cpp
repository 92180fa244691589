// The name rules, the stored record forms and the error statuses.

#include "object_fixture.hpp"

namespace tarvik::objects {
namespace {

using testing::kOwn;

TEST(ObjectKeyRule, AcceptsAndRefuses) {
  const std::string k1024(1024, 'k');
  // Each é is two bytes in UTF-8, so the loop stops at 1024 bytes; with the x that substr keeps
  // below, the key is 1025 bytes but only 513 characters, and it is refused because bytes are
  // counted.
  std::string short_but_long;  // 1025 bytes in fewer characters
  while (short_but_long.size() < 1023) short_but_long += "é";
  short_but_long += "xyz";
  // Two dots are refused only as a whole segment between slashes: a..b passes, a/../b does not. An
  // empty key is refused under KeyTooLong, the same code as one of 1025 bytes.
  struct Case {
    std::string key;
    const char* refusal;  // none: accepted
  } cases[] = {
      {"a/./b", nullptr},   {"a...b/c", nullptr},          {"a..b", nullptr},
      {k1024, nullptr},     {"a//b", nullptr},             {"a/", nullptr},
      {"..", "InvalidArgument"}, {"a/..", "InvalidArgument"}, {"../a", "InvalidArgument"},
      {"a/../b", "InvalidArgument"}, {"a//../b", "InvalidArgument"}, {"/a", "InvalidArgument"},
      {"", "KeyTooLong"},   {k1024 + "k", "KeyTooLong"},   {short_but_long.substr(0, 1025), "KeyTooLong"},
  };
  for (const auto& c : cases) {
    auto r = check_object_key(kOwn, c.key, true);
    EXPECT_EQ(r.has_value(), c.refusal == nullptr) << c.key.substr(0, 20);
    if (!r && c.refusal) {
      EXPECT_EQ(r.error().code, c.refusal) << c.key.substr(0, 20);
    }
  }
}

TEST(ObjectKeyRule, WriteRightThenTenantPrefix) {
  // The reader has no tenant and t2 below may write, so the refusals by message each have a single
  // cause.
  ObjectCaller reader{std::nullopt, false, false};
  EXPECT_TRUE(check_object_key(reader, "x", false).has_value());
  EXPECT_EQ(check_object_key(reader, "x", true).error().message, "this credential may only read");
  ObjectCaller t2{"t2", false, true};
  auto r = check_object_key(t2, "tenants/t1/x", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "this credential may only use keys under tenants/t2/");
  // The key rule is checked before anything else.
  EXPECT_EQ(check_object_key(reader, "/x", true).error().code, "InvalidArgument");
}

// Three to 63 characters are allowed. A dash may not stand at either end while a dot may, but not
// two dots in a row; capitals, underscores and bytes outside ASCII are refused.
TEST(BucketNameRule, AcceptsAndRefuses) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"abc", true},  {std::string(63, 'a'), true}, {"my-bucket.2024", true}, {".abc", true},
               {"abc.", true}, {"ab", false},  {std::string(64, 'a'), false}, {"-abc", false},
               {"abc-", false}, {"a..b", false}, {"ABC", false}, {"a_b", false}, {"caf\xc3\xa9", false}};
  for (const auto& c : cases) EXPECT_EQ(check_bucket_name(c.name).has_value(), c.ok) << c.name;
}

TEST(ObjectRecords, DefaultsAndRequiredMembers) {
  auto b = json::decode_json<Bucket>(R"({"name":"b","createdAt":"t"})");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->is_public);
  // The text leaves out metadata, owner and previous, and decoding leaves them empty instead of
  // failing.
  auto o = json::decode_json<ObjectInfo>(
      R"({"bucket":"b","key":"k","version":"v","size":1,"etag":"e","sha256":"s","contentType":"c","lastModified":"t"})");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->metadata.empty());
  EXPECT_FALSE(o->owner);
  EXPECT_TRUE(o->previous.empty());
  // Without an owner the member is written as null, never left out.
  EXPECT_NE(json::encode_json(*o).find("\"owner\":null"), std::string::npos);
  EXPECT_FALSE(json::decode_json<Upload>(
      R"({"id":"i","bucket":"b","key":"k","contentType":"c","startedAt":"t","parts":{}})"));
  Upload u;
  // Ten goes in before two, and the record must still list 2 first: the order is by number, where
  // text order would put 10 ahead of 2.
  u.parts[10] = {"s10", 10, "e10"};
  u.parts[2] = {"s2", 2, "e2"};
  const std::string json = json::encode_json(u);
  EXPECT_NE(json.find(R"("parts":{"2":["s2",2,"e2"],"10":["s10",10,"e10"]})"), std::string::npos) << json;
  auto back = json::decode_json<Upload>(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->parts.at(10).etag, "e10");
  EXPECT_LT(parts_xml(u.parts).find("<PartNumber>2<"), parts_xml(u.parts).find("<PartNumber>10<"));
}

// Names are matched in their exact case, and one that does not match, such as the empty name,
// falls back to 500.
TEST(ObjectErrors, StatusByExactName) {
  EXPECT_EQ(object_error_status("InternalError"), 500);
  EXPECT_EQ(object_error_status(""), 500);
  EXPECT_EQ(object_error_status("nosuchkey"), 500);
  EXPECT_EQ(object_error_status("NoSuchKey"), 404);
  EXPECT_EQ(object_error_status("BucketNotEmpty"), 409);
  EXPECT_EQ(object_error_status("PreconditionFailed"), 412);
}

TEST(ObjectTimeText, MillisecondsAndTheEpochFloor) {
  // The last three digits are the milliseconds: 999 here becomes .999. A time before 1970 is
  // raised to the epoch.
  EXPECT_EQ(time_text_of_ms(1767355200999), "2026-01-02T12:00:00.999Z");
  EXPECT_EQ(time_text_of_ms(-5), "1970-01-01T00:00:00.000Z");
}

TEST(ObjectSummaryTest, CountsCurrentObjects) {
  testing::StoreFixture f;
  auto empty = f.store->summary();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->buckets + empty->objects + empty->bytes, 0u);
  f.make_bucket("bkt");
  ASSERT_TRUE(f.put("bkt", "a", "12345"));
  // Overwrites the same key: the total below counts the 3 current bytes, not 5 + 3 = 8.
  ASSERT_TRUE(f.put("bkt", "a", "123"));
  {
    auto txn = f.store->store().begin_write();
    ASSERT_TRUE(txn);
    // A record that does not decode, written past the object calls: it still counts as an object
    // but adds no bytes, which gives 2 objects and 3 bytes.
    ASSERT_TRUE(txn->insert("objects", "bkt/junk", "not json"));
    ASSERT_TRUE(txn->commit());
  }
  auto s = f.store->summary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->buckets, 1u);
  EXPECT_EQ(s->objects, 2u);
  EXPECT_EQ(s->bytes, 3u);
}

}  // namespace
}  // namespace tarvik::objects
